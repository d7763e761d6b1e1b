// Saving a file of each file system from a failing medium, through its real
// reader and the engine's cache: sectors of the file that cannot be read are
// zeros in the saved file and the save names it with their places; a volume
// image cut short inside a file keeps the part before the cut, named with
// its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "carving/rawanalyser.h"
#include "disks/disks.h"
#include "disks/imagedisk.h"
#include "disks/support_disks.h"
#include "engine/recoverymounter.h"
#include "engine/volumes.h"
#include "foundation/byteorder.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/ext2/ext2volume.h"
#include "fs/fat/fatvolume.h"
#include "fs/hfsplus/hfsvolume.h"
#include "fs/iso9660/isoanalyser.h"
#include "fs/ntfs/ntfsvolume.h"
#include "support/files.h"
#include "support/fixtures.h"
#include "support/items.h"
#include "support/tempdir.h"

using namespace kv;

namespace {

constexpr int64_t kSector = 512;

struct TCase {
    const char* name;
    const char* folder;
    const char* image;
    TFileSystemType type;
    std::function<void()> registerReader;
    const char* path;  // as the reader shows it
    int64_t from;      // file bytes that fail, on one run of the file
    int64_t length;
};

// What a mount of an image's bytes leaves, with the disks under it.
struct TMount {
    std::unique_ptr<kvtest::TMemDisk> raw;
    std::unique_ptr<TCachedDisk> cache;
    std::unique_ptr<TVolume> volume;
};

}  // namespace

class SaveDoubt : public ::testing::TestWithParam<TCase> {
protected:
    void SetUp() override {
        const TCase& c = GetParam();
        c.registerReader();
        // The NTFS fixtures' manifest lists their content, not their sizes.
        const std::string image = dir.file(c.image);
        ASSERT_TRUE(
            kvtest::UnpackXz(kvtest::FixturePath(c.folder, std::string(c.image) + ".xz"), image));
        bytes = kvtest::ReadWholeFile(image);
        ASSERT_EQ(bytes.size() % kSector, 0u);
        TMount healthy = mount({}, bytes.size() / kSector);
        ASSERT_NE(healthy.volume, nullptr);
        TVolumeItem* item = kvtest::FindItem(healthy.volume->getRootItem(), c.path);
        ASSERT_NE(item, nullptr);
        ASSERT_TRUE(kvtest::ReadAll(item, original));
        ASSERT_GE(static_cast<int64_t>(original.size()), c.from + c.length);
    }

    // The image's bytes with the failing sectors and as many sectors as
    // given, through the cache the engine reads with.
    TMount mount(const std::set<uint64_t>& failing, uint64_t sectors) {
        TMount m;
        // An empty disk given the image's bytes: a disk made with its sectors
        // first fills them with its pattern a byte at a time, seconds for
        // 64 MiB in the unoptimised sanitizer build.
        m.raw = std::make_unique<kvtest::TMemDisk>(0);
        m.raw->data.resize(static_cast<size_t>(sectors * kSector));
        std::memcpy(m.raw->data.data(), bytes.data(), m.raw->data.size());
        m.raw->setCount(sectors);
        m.raw->failing = failing;
        m.cache = std::make_unique<TCachedDisk>(m.raw.get(), 1 << 20, 65536);
        TRecoveryMounter mounter(nullptr);
        if (!mounter.mountAs(m.cache.get(), true, GetParam().type, m.volume)) {
            m.volume.reset();
        }
        return m;
    }

    // The first sector of the image that holds the file's bytes [offset,
    // offset + length), found by content: the only place the image holds
    // them (they lie in one allocation unit of the file).
    int64_t sectorOf(int64_t offset, int64_t length) {
        const uint8_t* wanted = original.data() + offset;
        int64_t found = -1;
        for (size_t at = 0; at + static_cast<size_t>(length) <= bytes.size(); at += kSector) {
            if (std::memcmp(bytes.data() + at, wanted, static_cast<size_t>(length)) == 0) {
                EXPECT_EQ(found, -1) << "the file's bytes at " << offset << " are not unique";
                found = static_cast<int64_t>(at) / kSector;
            }
        }
        return found;
    }

    // Saves the file from m; the save's lists and the bytes written.
    void save(TMount& m, TSaveParams& params, std::vector<uint8_t>& written) {
        TVolumeItem* item = kvtest::FindItem(m.volume->getRootItem(), GetParam().path);
        ASSERT_NE(item, nullptr);
        params.CurrentFolder = dir.path() + "/out/";
        params.DestinationFolder = params.CurrentFolder;
        std::filesystem::create_directories(params.CurrentFolder);
        item->saveItem(params);
        written = kvtest::ReadWholeFile(params.CurrentFolder + MakeValidFileName(item->getName()));
    }

    TFileSystemRegistrySnapshot registry;
    kvtest::TTempDir dir;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> original;
};

TEST_P(SaveDoubt, UnreadableSectorsAreNamedWhereTheyAreZeros) {
    const TCase& c = GetParam();
    const int64_t first = sectorOf(c.from, c.length);
    ASSERT_GE(first, 0);
    std::set<uint64_t> failing;
    for (int64_t s = 0; s < c.length / kSector; ++s) {
        failing.insert(static_cast<uint64_t>(first + s));
    }
    TMount m = mount(failing, bytes.size() / kSector);
    ASSERT_NE(m.volume, nullptr);
    std::vector<uint8_t> buffer(1 << 20);
    TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
    std::vector<uint8_t> written;
    save(m, params, written);
    ASSERT_EQ(params.IncompleteFiles.size(), 1u);
    EXPECT_EQ(params.IncompleteFiles[0].Reason,
              std::to_string(c.length / kSector) + " sectors could not be read: bytes " +
                  std::to_string(c.from) + "-" + std::to_string(c.from + c.length - 1) +
                  " are zeros");
    EXPECT_EQ(params.DoubtfulFiles, 1);
    EXPECT_EQ(params.ProcessedFiles, 0);
    EXPECT_EQ(params.ErrorCount, 0);
    std::vector<uint8_t> expected = original;
    std::fill(expected.begin() + c.from, expected.begin() + c.from + c.length, 0);
    EXPECT_EQ(written, expected);
}

// Not a byte of the file can be read: no file of zeros is left under its
// name; it is named as not saved, and the save counts an error.
TEST_P(SaveDoubt, AFileOfWhichNothingCouldBeReadIsNotSaved) {
    // Every sector that holds a piece of the file (a piece the file holds
    // twice fails at both places).
    std::unordered_multimap<std::string_view, uint64_t> sectors;
    for (size_t at = 0; at + kSector <= bytes.size(); at += kSector) {
        sectors.emplace(std::string_view(reinterpret_cast<const char*>(bytes.data() + at), kSector),
                        at / kSector);
    }
    std::set<uint64_t> failing;
    for (int64_t at = 0; at < static_cast<int64_t>(original.size()); at += kSector) {
        const auto length = static_cast<size_t>(std::min<int64_t>(kSector, original.size() - at));
        bool found = false;
        if (length == kSector) {
            const std::string_view piece(reinterpret_cast<const char*>(original.data() + at),
                                         length);
            const auto [from, to] = sectors.equal_range(piece);
            for (auto it = from; it != to; ++it) {
                failing.insert(it->second);
                found = true;
            }
        } else {
            for (size_t s = 0; s + length <= bytes.size(); s += kSector) {
                if (std::memcmp(bytes.data() + s, original.data() + at, length) == 0) {
                    failing.insert(s / kSector);
                    found = true;
                }
            }
        }
        ASSERT_TRUE(found) << "no sector holds the file's bytes at " << at;
    }
    TMount m = mount(failing, bytes.size() / kSector);
    ASSERT_NE(m.volume, nullptr);
    std::vector<uint8_t> buffer(1 << 20);
    TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
    std::vector<uint8_t> written;
    save(m, params, written);
    EXPECT_TRUE(params.IncompleteFiles.empty());
    ASSERT_EQ(params.NotSavedFiles.size(), 1u);
    EXPECT_EQ(params.NotSavedFiles[0].Reason, "nothing of it could be read from the source");
    EXPECT_EQ(params.ErrorCount, 1);
    EXPECT_EQ(params.ProcessedFiles, 0);
    EXPECT_EQ(params.ProcessedBytes, 0);
    EXPECT_TRUE(written.empty());
}

// The image ends inside the file: what lies before the cut is kept.
class SaveCutShort : public SaveDoubt {};

TEST_P(SaveCutShort, KeepsTheFilesBeginning) {
    const TCase& c = GetParam();
    const int64_t cut = sectorOf(c.from, c.length);
    ASSERT_GT(cut, 0);
    TMount m = mount({}, static_cast<uint64_t>(cut));
    ASSERT_NE(m.volume, nullptr);
    std::vector<uint8_t> buffer(1 << 20);
    TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
    std::vector<uint8_t> written;
    save(m, params, written);
    EXPECT_TRUE(params.NotSavedFiles.empty());
    ASSERT_EQ(params.IncompleteFiles.size(), 1u);
    EXPECT_EQ(params.IncompleteFiles[0].Reason,
              "only " + std::to_string(c.from) + " of " + std::to_string(original.size()) +
                  " bytes could be read: the rest of its data lies past the end of the medium");
    EXPECT_EQ(written, std::vector<uint8_t>(original.begin(), original.begin() + c.from));
}

// The cut is made 12,288 bytes into the file.
const TCase kHfsCase{"hfsplus", "hfsplus", "hfsx.img", fsHFS, registerHFSFileSystem,
                     "big.bin", 12288,     4096};

INSTANTIATE_TEST_SUITE_P(Hfs, SaveCutShort, ::testing::Values(kHfsCase),
                         [](const ::testing::TestParamInfo<TCase>& info) {
                             return std::string(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(
    Readers, SaveDoubt,
    ::testing::Values(TCase{"exfat", "exfat", "exfat.img", fsExFAT, registerExFATFileSystem,
                            "Docs/fragA.bin", 65536, 4096},
                      TCase{"ext2", "ext2", "ext2-4k.img", fsEXT2, registerEXT2FileSystem,
                            "docs/sub/deep/deep.bin", 8192, 4096},
                      kHfsCase,
                      TCase{"ntfs", "ntfs", "basic.img", fsNTFS, registerNTFSFileSystem,
                            "frag/fragmented.bin", 40960, 4096},
                      // In one stretch of clusters: read where the size's read
                      // of its record found it.
                      TCase{"ntfs_onerun", "ntfs", "basic.img", fsNTFS, registerNTFSFileSystem,
                            "docs/sub/deep/deepfile.txt", 4096, 4096},
                      TCase{"iso9660", "iso9660", "primary.iso", fsISO, registerISOFileSystem,
                            "DOCS/NUMBERS.TXT", 16384, 2048},
                      TCase{"fat", "fat", "fat16.img", fsFAT, registerFATFileSystem,
                            "Fragmented_file.bin", 12288, 2048}),
    [](const ::testing::TestParamInfo<TCase>& info) { return std::string(info.param.name); });

namespace {

// The volume a scan puts its carved files on: the disk's bytes from 0.
class TCarvedVolume : public TVolume {
public:
    explicit TCarvedVolume(TDisk* disk) : TVolume("TCarvedVolume", disk, nullptr) {}
    bool isAllocationBlockUsed(int64_t) override { return false; }
};

}  // namespace

// A carved file, in one piece or in several, is read from the disk like the
// files of a volume: its unreadable sectors are named the same way.
TEST(SaveDoubtCarved, UnreadableSectorsOfACarvedFileAreNamed) {
    kvtest::TMemDisk disk(200);
    disk.failing = {50, 51, 120};
    TCarvedVolume volume(&disk);
    kvtest::TTempDir dir;
    std::vector<uint8_t> buffer(1 << 20);
    struct TCase {
        const char* name;
        std::vector<TDiskRun> runs;  // none: one run from sector 30
        const char* reason;
    };
    const TCase cases[] = {
        {"one run", {}, "2 sectors could not be read: bytes 10240-11263 are zeros"},
        {"two runs",
         {{30 * kSector, 24 * kSector}, {110 * kSector, 16 * kSector}},
         "3 sectors could not be read: bytes 10240-11263, 17408-17919 are zeros"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TRawVolumeItem item(std::string(c.name) + ".bin", &volume, 40 * kSector, 30 * kSector, 30);
        if (!c.runs.empty()) {
            item.setRuns(c.runs);
        }
        TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
        params.CurrentFolder = dir.path() + "/";
        params.DestinationFolder = params.CurrentFolder;
        item.saveItem(params);
        ASSERT_EQ(params.IncompleteFiles.size(), 1u);
        EXPECT_EQ(params.IncompleteFiles[0].Reason, c.reason);
        EXPECT_EQ(params.DoubtfulFiles, 1);
    }
}

// A medium that stops answering in the middle of a save: a file of which
// only zeros could be had (its direct blocks did not read, nor its indirect
// block) is not kept and not called read in part, however many zeros were
// put in for it; after a few such files, with neither the first, the middle
// nor the last block of the medium answering, the save stops, says so and
// names the files it did not try instead of trying each.
TEST(SaveFromAStoppedMedium, StopsAndNamesTheFilesNotTried) {
    TFileSystemRegistrySnapshot registry;
    registerEXT2FileSystem();
    kvtest::TTempDir dir;
    const std::string image = dir.file("ext3-1k.img");
    ASSERT_TRUE(kvtest::UnpackXz(kvtest::FixturePath("ext2", "ext3-1k.img.xz"), image));
    const std::vector<uint8_t> bytes = kvtest::ReadWholeFile(image);
    kvtest::TMemDisk raw(0);
    raw.data = bytes;
    raw.setCount(bytes.size() / kSector);
    TCachedDisk cache(&raw, 1 << 20, 65536);
    std::unique_ptr<TVolume> volume;
    TRecoveryMounter mounter(nullptr);
    ASSERT_TRUE(mounter.mountAs(&cache, true, fsEXT2, volume));
    // The selection as the user made it, listed while the medium answered:
    // a file past its twelve direct blocks, then a folder of 120 files.
    TVolumeItem* deep = kvtest::FindItem(volume->getRootItem(), "/docs/sub/deep/deep.bin");
    TVolumeItem* many = kvtest::FindItem(volume->getRootItem(), "/many");
    ASSERT_NE(deep, nullptr);
    ASSERT_NE(many, nullptr);
    ASSERT_GT(deep->getSize(), 12 * 1024);
    ASSERT_EQ(many->getChildCount(true), 120u);
    // From now on the medium gives nothing but its inode tables (so that
    // the files' own reads fail, not their inodes); the first, middle and
    // last blocks lie outside them.
    const uint8_t* super = bytes.data() + 1024;
    const uint64_t groups = (GetLE32(super + 4) + GetLE32(super + 32) - 1) / GetLE32(super + 32);
    const uint64_t tableSectors = GetLE32(super + 40) * GetLE16(super + 88) / kSector;
    std::set<uint64_t> tables;
    for (uint64_t group = 0; group < groups; ++group) {
        const uint64_t first = GetLE32(bytes.data() + 2048 + 32 * group + 8) * 1024 / kSector;
        for (uint64_t sector = first; sector < first + tableSectors; ++sector) {
            tables.insert(sector);
        }
    }
    for (uint64_t sector = 0; sector < raw.getBlockCount(); ++sector) {
        if (tables.count(sector) == 0) {
            raw.failing.insert(sector);
        }
    }
    ASSERT_EQ(tables.count(0) + tables.count(raw.getBlockCount() / 2) +
                  tables.count(raw.getBlockCount() - 1),
              0u);
    cache.invalidate();
    TVolumeItemList list;
    list.Add(deep);
    list.Add(many);
    std::vector<uint8_t> buffer(1 << 20);
    TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
    const std::string out = dir.path() + "/out/";
    params.DestinationFolder = out;

    list.saveItems(params);

    EXPECT_TRUE(params.MediumStopped);
    EXPECT_TRUE(params.Cancelled);
    EXPECT_TRUE(params.IncompleteFiles.empty());
    std::vector<std::string> notSaved;
    for (const TSaveFileNote& note : params.NotSavedFiles) {
        notSaved.push_back(note.Path);
        EXPECT_EQ(note.Reason, "nothing of it could be read from the source") << note.Path;
    }
    EXPECT_EQ(notSaved, (std::vector<std::string>{out + "deep.bin", out + "many/file-001.txt",
                                                  out + "many/file-002.txt"}));
    ASSERT_EQ(params.NotTriedFiles.size(), 118u);
    EXPECT_EQ(params.NotTriedFiles.front().Path, out + "many/file-003.txt");
    EXPECT_EQ(params.NotTriedFiles.back().Path, out + "many/file-120.txt");
    std::vector<std::string> written;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(out)) {
        written.push_back(entry.path().string());
    }
    EXPECT_EQ(written, std::vector<std::string>{out + "many"});
}
