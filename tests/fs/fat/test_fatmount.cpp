// Mounting FAT volumes: the fixture images as the tools describe them, and
// hand-made boot sectors on the edges of what a mount accepts.
#include <gtest/gtest.h>

#include <random>

#include "disks/imagedisk.h"
#include "engine/recoverymounter.h"
#include "foundation/format.h"
#include "fs/fat/support_fat.h"

using namespace kv;
using namespace kvtest;

namespace {

std::string withoutBlanks(std::string text) {
    std::erase(text, ' ');
    return text;
}

class FixtureMount : public ::testing::TestWithParam<const char*> {};

TEST_P(FixtureMount, GeometryAndLabelAsMinfoRecorded) {
    const std::string image = GetParam();
    TTempDir dir;
    const std::string path = UnpackImage(image, dir);
    ASSERT_FALSE(path.empty());
    const auto info = FixtureInfo(image);

    TMounted m = MountDisk(std::make_unique<TImageDisk>(path));
    ASSERT_TRUE(m.ok);
    ASSERT_TRUE(m.volume->fat);
    EXPECT_EQ(FATTypeName(m.volume->fat->fatType), info.at("fattype"));
    EXPECT_EQ(std::to_string(m.volume->getAllocBlockSize()), info.at("clustersize"));
    EXPECT_EQ(std::to_string(m.volume->clusterCount), info.at("clustercount"));
    EXPECT_EQ(m.volume->getAllocBlockCount(), m.volume->clusterCount);
    // The boot sector's label with its blanks dropped; the root's label
    // entries of these images hold the same text.
    EXPECT_EQ(m.volume->getName(), withoutBlanks(info.at("label")));
    EXPECT_TRUE(m.volume->hasFlags(flag_mountSuccess));
    EXPECT_TRUE(m.volume->hasFlags(flag_bsondisk));
    ASSERT_NE(m.root(), nullptr);
    EXPECT_TRUE(m.root()->hasStatus(IS_FS_ROOT));
    EXPECT_EQ(m.root()->getName(), m.volume->getName());
    EXPECT_EQ(m.root()->dataCluster, m.volume->rootDirCluster);
    EXPECT_EQ(m.root()->dataOfs, m.volume->rootDirOfs);
    // Allocation block n of the engine is cluster n.
    EXPECT_EQ(m.volume->getFirstAllocBlockOffset() + 2 * int64_t{m.volume->getAllocBlockSize()},
              m.volume->VolDataOfs);
}

INSTANTIATE_TEST_SUITE_P(Images, FixtureMount,
                         ::testing::Values("fat12.img", "fat16.img", "fat32.img", "fat12root.img"));

TEST(FATMount, EveryLogLineIsWellFormed) {
    // Each line of the reader goes through the format step; a directive that
    // does not fit its argument would turn into the logger's warning.
    TLogCapture capture;
    globalLogger().SetLogLevel(TLogLevel::DEBUG2);
    TTempDir dir;
    const std::string path = UnpackImage("fat12.img", dir);
    ASSERT_FALSE(path.empty());
    TMounted m = MountDisk(std::make_unique<TImageDisk>(path));
    ASSERT_TRUE(m.ok);
    std::map<std::string, TVolumeItem*> items;
    CollectTree(m.root(), "", items);
    std::vector<uint8_t> content;
    ASSERT_TRUE(ReadAll(items.at("Deleted_file_one.txt"), content));
    EXPECT_TRUE(capture.sink().Has(TLogLevel::INFO, "CreateReverseLookupTable - done."));
    EXPECT_TRUE(capture.sink().HasAny("FATVolume::mount sig: 55, AA, media: F0"));
    EXPECT_FALSE(capture.sink().HasAny("Badly formatted"));
}

TEST(FATMount, RegisteredWithTheMounter) {
    TFileSystemRegistrySnapshot snapshot;
    registerFATFileSystem();
    TTempDir dir;
    const std::string path = UnpackImage("fat16.img", dir);
    ASSERT_FALSE(path.empty());
    TImageDisk disk(path);
    TRecoveryMounter mounter(nullptr);
    std::unique_ptr<TVolume> volume;
    ASSERT_TRUE(mounter.mountAs(&disk, true, fsFAT, volume));
    auto* fat = dynamic_cast<TFATVolume*>(volume.get());
    ASSERT_NE(fat, nullptr);
    EXPECT_EQ(fat->getName(), "KVFAT16");
}

// ---- Hand-made boot sectors -------------------------------------------------------------

struct Boot {
    uint32_t bps = 512;
    uint32_t spc = 1;
    uint32_t reserved = 1;
    uint32_t fats = 2;
    uint32_t rootEntries = 512;
    uint32_t fatSectors16 = 16;
    uint32_t fatSectors32 = 0;
    uint32_t rootCluster = 0;
    uint32_t clusters = 1000;
    int64_t totalOverride = -1;  // -1: computed from clusters
    uint8_t media = 0xF8;
    bool signature = true;
    std::string label = "NO NAME    ";

    uint32_t rootSectors() const { return (rootEntries * 32 + bps - 1) / std::max(bps, 1u); }
    uint32_t total() const {
        if (totalOverride >= 0) {
            return static_cast<uint32_t>(totalOverride);
        }
        return reserved + fats * (fatSectors16 + fatSectors32) + rootSectors() + clusters * spc;
    }
    std::vector<uint8_t> sector() const {
        std::vector<uint8_t> b(512, 0);
        b[0] = 0xEB;
        kv::PutLE16(&b[11], bps);
        b[13] = static_cast<uint8_t>(spc);
        kv::PutLE16(&b[14], reserved);
        b[16] = static_cast<uint8_t>(fats);
        kv::PutLE16(&b[17], rootEntries);
        const uint32_t t = total();
        if (t < 0x10000 && fatSectors32 == 0) {
            kv::PutLE16(&b[19], t);
        } else {
            kv::PutLE32(&b[32], t);
        }
        b[21] = media;
        kv::PutLE16(&b[22], fatSectors16);
        kv::PutLE32(&b[36], fatSectors32);
        kv::PutLE32(&b[44], rootCluster);
        const size_t labelAt = fatSectors32 != 0 ? 71 : 43;
        for (size_t i = 0; i < 11; ++i) {
            b[labelAt + i] = i < label.size() ? static_cast<uint8_t>(label[i]) : ' ';
        }
        if (signature) {
            b[510] = 0x55;
            b[511] = 0xAA;
        }
        return b;
    }
};

Boot fat32Boot(uint32_t clusters) {
    Boot b;
    b.reserved = 32;
    b.rootEntries = 0;
    b.fatSectors16 = 0;
    b.fatSectors32 = 1024;
    b.rootCluster = 2;
    b.clusters = clusters;
    return b;
}

struct Case {
    const char* name;
    Boot boot;
    bool lenient;
    bool mounts;
    TFatType type;
    uint32_t clusterSize;
    int64_t clusterCount;  // -1: not checked
};

Boot with(std::function<void(Boot&)> change) {
    Boot b;
    change(b);
    return b;
}

std::vector<Case> cases() {
    return {
        {"4084 clusters: FAT12", with([](Boot& b) { b.clusters = 4084; }), false, true, FAT12, 512,
         4084},
        {"4085 clusters: FAT16", with([](Boot& b) { b.clusters = 4085; }), false, true, FAT16, 512,
         4085},
        {"65524 clusters: FAT16", with([](Boot& b) {
             b.fatSectors16 = 256;
             b.clusters = 65524;
         }),
         false, true, FAT16, 512, 65524},
        {"65525 clusters: FAT32", fat32Boot(65525), false, true, FAT32, 512, 65525},
        {"media F0", with([](Boot& b) { b.media = 0xF0; }), false, true, FAT12, 512, 1000},
        {"media FF", with([](Boot& b) { b.media = 0xFF; }), false, true, FAT12, 512, 1000},
        {"media F1 refused", with([](Boot& b) { b.media = 0xF1; }), false, false, FAT12, 0, -1},
        {"media F7 refused", with([](Boot& b) { b.media = 0xF7; }), false, false, FAT12, 0, -1},
        {"media F1 lenient", with([](Boot& b) { b.media = 0xF1; }), true, true, FAT12, 512, 1000},
        {"no signature", with([](Boot& b) { b.signature = false; }), false, false, FAT12, 0, -1},
        {"no signature lenient", with([](Boot& b) { b.signature = false; }), true, true, FAT12, 512,
         1000},
        {"1024-byte sectors", with([](Boot& b) { b.bps = 1024; }), false, true, FAT12, 1024, 1000},
        {"4096-byte sectors", with([](Boot& b) { b.bps = 4096; }), false, true, FAT12, 4096, 1000},
        {"0-byte sectors", with([](Boot& b) { b.bps = 0; }), false, false, FAT12, 0, -1},
        {"256-byte sectors", with([](Boot& b) { b.bps = 256; }), false, false, FAT12, 0, -1},
        {"520-byte sectors", with([](Boot& b) { b.bps = 520; }), false, false, FAT12, 0, -1},
        {"520-byte sectors lenient", with([](Boot& b) { b.bps = 520; }), true, true, FAT12, 512,
         -1},
        {"3 sectors per cluster", with([](Boot& b) { b.spc = 3; }), false, false, FAT12, 0, -1},
        {"0 sectors per cluster", with([](Boot& b) { b.spc = 0; }), false, false, FAT12, 0, -1},
        {"3 sectors per cluster lenient", with([](Boot& b) { b.spc = 3; }), true, true, FAT12, 4096,
         -1},
        {"128 sectors per cluster", with([](Boot& b) { b.spc = 128; }), false, true, FAT12, 65536,
         1000},
        {"3 FATs", with([](Boot& b) { b.fats = 3; }), false, false, FAT12, 0, -1},
        {"0 FATs", with([](Boot& b) { b.fats = 0; }), false, false, FAT12, 0, -1},
        {"1 FAT", with([](Boot& b) { b.fats = 1; }), false, true, FAT12, 512, 1000},
        {"3 FATs lenient", with([](Boot& b) { b.fats = 3; }), true, true, FAT12, 512, -1},
        {"no sector count", with([](Boot& b) { b.totalOverride = 0; }), false, false, FAT12, 0, -1},
        {"no sector count lenient: the disk's", with([](Boot& b) { b.totalOverride = 0; }), true,
         true, FAT12, 512, 4000 - 1 - 32 - 32},
        {"root larger than the volume", with([](Boot& b) {
             b.rootEntries = 0xFFF0;
             b.totalOverride = 2000;
         }),
         false, false, FAT12, 0, -1},
        {"FAT larger than the volume", with([](Boot& b) {
             b.fatSectors16 = 3000;
             b.totalOverride = 2000;
         }),
         false, false, FAT12, 0, -1},
        {"no data clusters", with([](Boot& b) { b.clusters = 0; }), false, false, FAT12, 0, -1},
        {"no data clusters lenient", with([](Boot& b) { b.clusters = 0; }), true, true, FAT12, 512,
         1 + 32 + 32},
        {"FAT32 root cluster 0", with([](Boot& b) {
             b = fat32Boot(70000);
             b.rootCluster = 0;
         }),
         false, false, FAT32, 0, -1},
        {"FAT32 root cluster past the end", with([](Boot& b) {
             b = fat32Boot(70000);
             b.rootCluster = 70002;
         }),
         false, false, FAT32, 0, -1},
    };
}

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class BootSectorCase : public ::testing::TestWithParam<Case> {};

TEST_P(BootSectorCase, FollowsTheAcceptRules) {
    const Case& c = GetParam();
    // The disk is 4000 blocks (more for the large cases); blocks past the
    // boot sector read as zeros.
    const uint64_t blocks = std::max<uint64_t>(4000, uint64_t{c.boot.total()} * c.boot.bps / 512);
    TBytesDisk disk(c.boot.sector(), blocks);
    disk.open(false);
    TFATVolume volume(&disk, nullptr);
    const bool mounted = volume.mountEx(true, c.lenient, false);
    EXPECT_EQ(mounted, c.mounts);
    EXPECT_EQ(volume.hasFlags(flag_mountSuccess), c.mounts);
    EXPECT_TRUE(volume.hasFlags(flag_bsondisk));
    if (!c.mounts) {
        return;
    }
    ASSERT_TRUE(volume.fat);
    EXPECT_EQ(volume.fat->fatType, c.type);
    EXPECT_EQ(volume.getAllocBlockSize(), c.clusterSize);
    if (c.clusterCount >= 0) {
        EXPECT_EQ(volume.clusterCount, c.clusterCount);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BootSectorCase, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) {
                                     ch = '_';
                                 }
                             }
                             return name;
                         });

TEST(FATMount, FailedFirstReadStillMarksTheBootSectorUse) {
    TBytesDisk disk(Boot().sector(), 4000);
    disk.failReadsFromBlock = 0;
    disk.open(false);
    TFATVolume volume(&disk, nullptr);
    EXPECT_FALSE(volume.mount(true));
    EXPECT_TRUE(volume.hasFlags(flag_bsondisk));
    EXPECT_FALSE(volume.hasFlags(flag_mountSuccess));
    EXPECT_EQ(volume.getRootItem(), nullptr);
}

TEST(FATMount, LabelFromBootSectorRootEntryOrDiskOffset) {
    Boot boot;
    const size_t rootOfs = (boot.reserved + boot.fats * boot.fatSectors16) * 512;

    // A blank between two words is dropped.
    boot.label = "MY DISK";
    {
        TMounted m = MountBytes(boot.sector());
        ASSERT_TRUE(m.ok);
        EXPECT_EQ(m.volume->getName(), "MYDISK");
    }
    // A label entry in the root wins over the boot sector.
    {
        std::vector<uint8_t> bytes = boot.sector();
        bytes.resize(rootOfs + 512, 0);
        const TEntry label = ShortEntry("ROOTLBL", 0x08, 0, 0);
        std::memcpy(bytes.data() + rootOfs, label.data(), 32);
        TMounted m = MountBytes(bytes);
        ASSERT_TRUE(m.ok);
        EXPECT_EQ(m.volume->getName(), "ROOTLBL");
        EXPECT_EQ(m.root()->getName(), "ROOTLBL");
        m.root()->addChildren(0, 0);
        EXPECT_EQ(m.root()->getChildCount(true), 0u) << "a label entry is no item";
    }
    // Neither: the disk offset and the disk's name.
    boot.label = "           ";
    {
        auto disk = std::make_unique<TBytesDisk>(boot.sector(), 4000);
        disk->setName("testdisk");
        TMounted m = MountDisk(std::move(disk));
        ASSERT_TRUE(m.ok);
        EXPECT_EQ(m.volume->getName(), "0 - testdisk");
    }
}

TEST(FATMount, MetadataRangesCoverBootSectorsAndBothFATs) {
    Boot boot = fat32Boot(70000);
    std::vector<uint8_t> bytes = boot.sector();
    kv::PutLE16(&bytes[50], 6);  // backup boot sector
    TBytesDisk disk(bytes, boot.total());
    disk.open(false);
    TFATVolume volume(&disk, nullptr);
    ASSERT_TRUE(volume.mount(false));
    TRangeCollection ranges;
    volume.addMetadataRanges(ranges);
    ASSERT_EQ(ranges.count(), 3u);
    EXPECT_EQ(ranges.items()[0].start, 0);
    EXPECT_EQ(ranges.items()[0].stop, 0);
    EXPECT_EQ(ranges.items()[1].start, 6);
    EXPECT_EQ(ranges.items()[1].stop, 6);
    // Reserved sectors 0..31, the FATs 32..32+2*1024-1.
    EXPECT_EQ(ranges.items()[2].start, 32);
    EXPECT_EQ(ranges.items()[2].stop, 32 + 2 * 1024 - 1);
    EXPECT_EQ(ranges.items()[2].owner, &volume);
}

TEST(FATMount, VolumeFreesItsOwnRootButNotOneATreeTook) {
    {
        // Not taken by a tree: the volume frees it (the sanitizer build
        // reports a leak otherwise).
        TMounted m = MountBytes(TTinyFat().image);
        ASSERT_TRUE(m.ok);
    }
    TMounted m = MountBytes(TTinyFat().image);
    ASSERT_TRUE(m.ok);
    TDummyVolumeItem tree("results", nullptr, true);
    ASSERT_TRUE(tree.addChild(m.root()));
    TVolumeItem* root = m.root();
    m.volume.reset();
    // The tree still holds the root, detached from the freed volume.
    EXPECT_EQ(tree.getChild(0, true), root);
    EXPECT_EQ(root->getVolume(), nullptr);
}

}  // namespace

// A FAT boot sector in front of bytes that are no FAT (random bytes, or a
// RAID set read with the wrong stripe size), or a root none of whose entries
// is valid: the volume mounts and tells that its tables do not look like a
// FAT's. A sound volume, and one whose first FAT copy alone is damaged, tell
// nothing.
TEST(FATMount, TablesThatLookLikeNoFATAreTold) {
    const std::string told =
        "the FAT volume's tables do not look like a FAT: the volume may be damaged or read at "
        "the wrong place";
    auto tells = [&told](const std::vector<uint8_t>& bytes) {
        TMounted m = MountBytes(bytes);
        EXPECT_TRUE(m.ok);
        const std::vector<TVolumeNotice> notices =
            m.ok ? m.volume->notices() : std::vector<TVolumeNotice>();
        return notices.size() == 1 && notices[0].text == told && !notices[0].error;
    };
    TTempDir dir;
    const std::vector<uint8_t> fat16 = ReadWholeFile(UnpackImage("fat16.img", dir));
    ASSERT_GT(fat16.size(), 512u);
    EXPECT_FALSE(tells(fat16));
    std::vector<uint8_t> random = fat16;
    std::mt19937 generator(90);
    for (size_t i = 512; i < random.size(); ++i) {
        random[i] = static_cast<uint8_t>(generator());
    }
    EXPECT_TRUE(tells(random));

    const TTinyFat sound(100);
    EXPECT_FALSE(tells(sound.image));
    TTinyFat firstCopyZeroed = sound;
    std::fill_n(firstCopyZeroed.image.begin() + 512, 8, 0);
    EXPECT_FALSE(tells(firstCopyZeroed.image));
    TTinyFat bothZeroed = firstCopyZeroed;
    std::fill_n(bothZeroed.image.begin() + (1 + sound.fatSectors()) * 512, 8, 0);
    EXPECT_TRUE(tells(bothZeroed.image));

    TTinyFat garbageRoot = sound;
    std::fill_n(garbageRoot.image.begin() + static_cast<std::ptrdiff_t>(sound.rootOffset()), 4 * 32,
                0x01);
    EXPECT_TRUE(tells(garbageRoot.image));
    TTinyFat labelOnly = sound;
    labelOnly.putRoot(0, {ShortEntry("MY DISK    ", 0x08, 0, 0)});
    EXPECT_FALSE(tells(labelOnly.image));
}

// A boot sector whose root folder lies past the end of the medium (a piece
// of a volume, or e2fsprogs' 2 KiB of a crashed disk that begins with a
// floppy's boot sector) leaves none of the volume's files within reach: that
// is told as an error, not a volume read whole with nothing on it.
TEST(FATMount, ARootPastTheMediumEndIsAnError) {
    auto errors = [](const std::vector<uint8_t>& bytes) {
        TMounted m = MountBytes(bytes);
        EXPECT_TRUE(m.ok);
        std::string text;
        for (const TVolumeNotice& notice :
             m.ok ? m.volume->notices() : std::vector<TVolumeNotice>()) {
            text += notice.error ? notice.text : "";
        }
        return text;
    };
    const TTinyFat sound(100);
    EXPECT_EQ(errors(sound.image), "");
    const std::vector<uint8_t> cut(
        sound.image.begin(), sound.image.begin() + static_cast<std::ptrdiff_t>(sound.rootOffset()));
    EXPECT_EQ(errors(cut),
              Format("the FAT volume's root folder lies at byte %d, past the end of the "
                     "medium (%d bytes): none of its files can be reached",
                     sound.rootOffset(), sound.rootOffset()));

    TTempDir dir;
    const std::vector<uint8_t> crashdisk =
        ReadWholeFile(UnpackFixture("e2fsprogs", "f_crashdisk.img", dir));
    ASSERT_EQ(crashdisk.size(), 2048u);
    EXPECT_EQ(errors(crashdisk),
              "the FAT volume's root folder lies at byte 9728, past the end of the medium (2048 "
              "bytes), and its tables end at byte 9728: none of its files can be reached");
}

// The diagnosis asks whether the volume's structures can lie on the medium
// at all: a FAT stated larger than what is left of the medium (or a data
// area that begins past its end) tells nothing of the medium's blocks.
TEST(FATMount, StructuresPastTheMediumEndAreNamedForTheDiagnosis) {
    auto past = [](const std::vector<uint8_t>& bytes) {
        TMounted m = MountBytes(bytes);
        EXPECT_TRUE(m.ok);
        return m.ok ? m.volume->structuresPastMediumEnd() : std::string("not mounted");
    };
    const TTinyFat sound(100);
    EXPECT_EQ(past(sound.image), "");
    // Cut where the root folder begins: the tables are whole, no cluster is.
    const auto cutAt = static_cast<std::ptrdiff_t>(sound.rootOffset());
    EXPECT_EQ(past(std::vector<uint8_t>(sound.image.begin(), sound.image.begin() + cutAt)),
              Format("its data area begins at byte %d, past the medium's end at byte %d",
                     sound.rootOffset() + TTinyFat::kRootEntries * 32, sound.rootOffset()));
    // A sectors-per-FAT field that states more than the medium holds, with a
    // sector count to match (a volume cut short, or both fields damaged).
    std::vector<uint8_t> huge = sound.image;
    PutLE16(huge.data() + 19, 0);
    PutLE32(huge.data() + 32, 1 + 2 * 0xFFFF + 4 + 1000);  // 1000 clusters after the tables
    PutLE16(huge.data() + 22, 0xFFFF);
    EXPECT_EQ(past(huge), Format("its stated FAT (65535 sectors, 2 copies) runs past the medium's "
                                 "end: the tables end at byte %d, the medium at byte %d",
                                 512 + 2 * 65535 * 512, huge.size()));

    TTempDir dir;
    const std::vector<uint8_t> crashdisk =
        ReadWholeFile(UnpackFixture("e2fsprogs", "f_crashdisk.img", dir));
    EXPECT_NE(past(crashdisk).find("runs past the medium's end"), std::string::npos);
}
