// Saving FAT files from a failing medium: sectors that cannot be read inside
// a file come back as zeros, and the save names the file with the places
// that are zeros; a file whose chain ends early keeps the part that was read.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "disks/imagedisk.h"
#include "engine/extents.h"
#include "fs/fat/support_fat.h"

using namespace kv;
using namespace kvtest;

namespace {

constexpr int64_t kBufferSize = 65536;
constexpr const char* kFile = "Fragmented file.bin";

// What a save of one item left: the lists of the save and the file written.
struct TSaved {
    TSaveParams params;
    std::string target;
    std::vector<uint8_t> bytes;
    bool exists = false;
    std::vector<TVolumeNotice> notices;
};

void SaveOne(TVolumeItem* item, const TTempDir& dir, TSaved& out) {
    out.params.CurrentFolder = dir.path() + "/";
    out.params.DestinationFolder = out.params.CurrentFolder;
    item->saveItem(out.params);
    out.target = out.params.CurrentFolder + item->getName();
    out.exists = std::filesystem::exists(out.target);
    out.bytes = ReadWholeFile(out.target);
}

// One item saved alone into a folder of its own.
struct TSavedAlone {
    explicit TSavedAlone(TVolumeItem* item) { SaveOne(item, dir, saved); }
    TTempDir dir;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kBufferSize);
    TSaved saved{TSaveParams(buffer.data(), kBufferSize, 0), {}, {}, false, {}};
};

// The fragmented file of the FAT16 fixture read through the engine's cache
// over a disk whose chosen sectors fail; failing are given as byte ranges of
// the file.
class FailingSectors : public ::testing::Test {
protected:
    virtual const char* imageName() const { return "fat16.img"; }

    void SetUp() override {
        image = UnpackImage(imageName(), dir);
        ASSERT_FALSE(image.empty());
        TMounted healthy = MountDisk(std::make_unique<TImageDisk>(image));
        ASSERT_TRUE(healthy.ok);
        auto* item = dynamic_cast<TFATVolumeItem*>(FindItem(healthy.root(), ShownPath(kFile)));
        ASSERT_NE(item, nullptr);
        ASSERT_TRUE(ReadAll(item, original));
        const int64_t cs = healthy.volume->getAllocBlockSize();
        TExtentList runs(cs);
        ASSERT_TRUE(healthy.volume->getDataRuns(runs, item->getFirstDataCluster(), item->getSize(),
                                                item->getDateCreated(),
                                                static_cast<uint32_t>(item->getStatus())));
        // The disk sector of every 512 bytes of the file.
        for (int64_t at = 0; at < item->getSize(); at += 512) {
            const TExtent* run = runs.find(at / cs);
            ASSERT_NE(run, nullptr);
            const int64_t cluster = run->physical + at / cs - run->logical;
            sectorOf.push_back((healthy.volume->clusterBase() + cluster * cs + at % cs) / 512);
        }
        // The file is stored in more than one piece: doubts of neighbouring
        // pieces must meet in the file's offsets.
        ASSERT_GT(runs.runs().size(), 1u);
        // The sectors of the first FAT that hold the file's chain.
        const TFAT& fat = *healthy.volume->fat;
        for (const TExtent& run : runs.runs()) {
            for (int64_t c = run.physical; c < run.physical + run.length; ++c) {
                fatSectors.insert(
                    static_cast<uint64_t>((fat.fatOfs + fat.entryByteOffset(c)) / 512));
            }
        }
        fatSize = fat.fatSize;
        fatOffset = fat.fatOfs;
        fatSectors.insert(static_cast<uint64_t>(fat.fatOfs / 512));
        ASSERT_EQ(fat.fatCount, 2u);
    }

    // Saves the file from the failing medium.
    void saveWithFailing(const std::vector<std::pair<int64_t, int64_t>>& fileRanges, TSaved& out) {
        std::set<uint64_t> sectors;
        for (const auto& [from, to] : fileRanges) {
            for (int64_t at = from; at < to; at += 512) {
                sectors.insert(static_cast<uint64_t>(sectorOf[at / 512]));
            }
        }
        saveWithFailingSectors(sectors, out);
    }
    // The same with chosen sectors of the disk failing.
    void saveWithFailingSectors(const std::set<uint64_t>& sectors, TSaved& out) {
        const std::vector<uint8_t> bytes = ReadWholeFile(image);
        auto raw = std::make_unique<TMemDisk>(bytes.size() / 512);
        raw->data = bytes;
        raw->failing = sectors;
        TCachedDisk cache(raw.get(), 1 << 20, 65536);
        TMounted m = MountDisk(std::make_unique<TPartition>(
            "p", &cache, 0, static_cast<int64_t>(raw->getBlockCount()) - 1));
        ASSERT_TRUE(m.ok);
        TVolumeItem* item = FindItem(m.root(), ShownPath(kFile));
        ASSERT_NE(item, nullptr);
        std::vector<uint8_t> buffer(kBufferSize);
        out.params.Buffer = buffer.data();
        out.params.BufferSize = kBufferSize;
        SaveOne(item, dir, out);
        out.notices = m.volume->notices();
    }

    TTempDir dir;
    std::string image;
    std::vector<uint8_t> original;
    std::vector<int64_t> sectorOf;
    std::set<uint64_t> fatSectors;
    int64_t fatSize = 0;
    int64_t fatOffset = 0;
};

// The same file on FAT32, whose tables are large enough that a copy failing
// whole makes the cache give up the lines that hold it.
class FailingSectorsFat32 : public FailingSectors {
protected:
    const char* imageName() const override { return "fat32.img"; }
};

}  // namespace

TEST_F(FailingSectors, FileIsNamedWithThePlacesThatAreZeros) {
    struct TCase {
        const char* name;
        std::vector<std::pair<int64_t, int64_t>> failing;  // file byte ranges
        const char* reason;
    };
    const TCase cases[] = {
        {"two clusters in two pieces",
         {{8192, 12288}},
         "8 sectors could not be read: bytes 8192-12287 are zeros"},
        {"one sector", {{0, 512}}, "1 sector could not be read: bytes 0-511 are zeros"},
        {"the first two pieces, the rest read",
         {{0, 12288}},
         "24 sectors could not be read: bytes 0-12287 are zeros"},
        {"more places than are told",
         {{512, 1024}, {4096, 5120}, {8192, 8704}, {12288, 12800}, {19968, 20000}},
         "6 sectors could not be read: bytes 512-1023, 4096-5119, 8192-8703 and 2 more ranges "
         "(2 sectors) are zeros"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TSaved saved{TSaveParams(nullptr, 0, 0), {}, {}, false, {}};
        saveWithFailing(c.failing, saved);
        ASSERT_EQ(saved.params.IncompleteFiles.size(), 1u);
        EXPECT_EQ(saved.params.IncompleteFiles[0].Reason, c.reason);
        EXPECT_TRUE(saved.params.NotSavedFiles.empty());
        EXPECT_EQ(saved.params.ProcessedFiles, 0);
        EXPECT_EQ(saved.params.DoubtfulFiles, 1);
        // Every byte is written: the file's own, zeros where it failed.
        std::vector<uint8_t> expected = original;
        for (const auto& [from, to] : c.failing) {
            const int64_t end =
                std::min<int64_t>((to + 511) / 512 * 512, static_cast<int64_t>(expected.size()));
            std::fill(expected.begin() + from, expected.begin() + end, 0);
        }
        EXPECT_EQ(saved.bytes, expected);
        std::filesystem::remove(saved.target);
    }
}

TEST_F(FailingSectors, HealthyMediumSavesCleanly) {
    TSaved saved{TSaveParams(nullptr, 0, 0), {}, {}, false, {}};
    saveWithFailing({}, saved);
    EXPECT_TRUE(saved.params.IncompleteFiles.empty());
    EXPECT_EQ(saved.params.ProcessedFiles, 1);
    EXPECT_EQ(saved.bytes, original);
}

// The first FAT's sectors that hold a fragmented file's chain fail: the
// second copy holds the same chain and the file is saved whole, unnamed.
// Only when both copies fail is the chain guessed, and the file named; tables
// that could not be read are not told as tables that look like no FAT.
TEST_F(FailingSectors, ChainIsReadFromTheSecondFatWhereTheFirstFails) {
    TSaved saved{TSaveParams(nullptr, 0, 0), {}, {}, false, {}};
    saveWithFailingSectors(fatSectors, saved);
    EXPECT_TRUE(saved.notices.empty());
    EXPECT_TRUE(saved.params.IncompleteFiles.empty());
    EXPECT_TRUE(saved.params.NotSavedFiles.empty());
    EXPECT_EQ(saved.params.ProcessedFiles, 1);
    EXPECT_EQ(saved.bytes, original);

    std::filesystem::remove(saved.target);
    std::set<uint64_t> both = fatSectors;
    for (const uint64_t sector : fatSectors) {
        both.insert(sector + static_cast<uint64_t>(fatSize / 512));
    }
    TSaved guessed{TSaveParams(nullptr, 0, 0), {}, {}, false, {}};
    saveWithFailingSectors(both, guessed);
    EXPECT_TRUE(guessed.notices.empty());
    ASSERT_EQ(guessed.params.IncompleteFiles.size(), 1u);
    // The reason names the table that failed, not a chain that breaks.
    const std::string& reason = guessed.params.IncompleteFiles[0].Reason;
    EXPECT_EQ(reason.rfind("the FAT sector holding its chain at cluster ", 0), 0u) << reason;
    EXPECT_NE(reason.find(" could not be read in any copy; the rest is guessed as contiguous"),
              std::string::npos)
        << reason;
}

// Every sector of the first FAT fails: the cache lines that hold it fail as a
// whole, and the chains are read from the second copy; the file is saved
// whole, unnamed.
TEST_F(FailingSectorsFat32, AFirstFatThatFailsWholeIsReadFromTheSecond) {
    std::set<uint64_t> firstCopy;
    for (int64_t at = fatOffset; at < fatOffset + fatSize; at += 512) {
        firstCopy.insert(static_cast<uint64_t>(at / 512));
    }
    TSaved saved{TSaveParams(nullptr, 0, 0), {}, {}, false, {}};
    saveWithFailingSectors(firstCopy, saved);
    EXPECT_TRUE(saved.notices.empty());
    EXPECT_TRUE(saved.params.IncompleteFiles.empty());
    EXPECT_TRUE(saved.params.NotSavedFiles.empty());
    EXPECT_EQ(saved.params.ProcessedFiles, 1);
    EXPECT_EQ(saved.bytes, original);
}

// A live file whose chain's second link points past the last cluster: the
// first clusters are the file's and are kept, named incomplete.
TEST(FatChainEndsEarly, ThePartReadIsKeptAndNamed) {
    TTinyFat tiny(100);
    tiny.putRoot(0, {ShortEntry("CUT     BIN", 0x20, 10, 3 * 512)});
    tiny.setFat(10, 11);
    tiny.setFat(11, 4000);  // past the last cluster
    tiny.fillCluster(10, 'a');
    tiny.fillCluster(11, 'b');
    TMounted m = MountBytes(tiny.image);
    ASSERT_TRUE(m.ok);
    TVolumeItem* item = FindItem(m.root(), "CUT.BIN");
    ASSERT_NE(item, nullptr);
    TSavedAlone run(item);
    const TSaved& saved = run.saved;
    EXPECT_TRUE(saved.params.NotSavedFiles.empty());
    ASSERT_EQ(saved.params.IncompleteFiles.size(), 1u);
    EXPECT_NE(saved.params.IncompleteFiles[0].Reason.find("1024 of 1536 bytes"), std::string::npos)
        << saved.params.IncompleteFiles[0].Reason;
    std::vector<uint8_t> expected(512, 'a');
    expected.resize(1024, 'b');
    ASSERT_TRUE(saved.exists);
    EXPECT_EQ(saved.bytes, expected);
}

// A live file whose first cluster is 0 or 1 (the FAT's own first entries):
// nothing is read, and the save says why, not that the source failed.
TEST(FatFirstCluster, ZeroOrOneIsNoDataCluster) {
    for (const uint32_t first : {0u, 1u}) {
        SCOPED_TRACE(first);
        TTinyFat tiny(100);
        tiny.putRoot(0, {ShortEntry("NOCLUS  BIN", 0x20, first, 1000)});
        TMounted m = MountBytes(tiny.image);
        ASSERT_TRUE(m.ok);
        TVolumeItem* item = FindItem(m.root(), "NOCLUS.BIN");
        ASSERT_NE(item, nullptr);
        TSavedAlone run(item);
        const TSaved& saved = run.saved;
        EXPECT_TRUE(saved.params.IncompleteFiles.empty());
        ASSERT_EQ(saved.params.NotSavedFiles.size(), 1u);
        EXPECT_EQ(saved.params.NotSavedFiles[0].Reason,
                  "its first cluster (" + std::to_string(first) + ") is not a data cluster");
        EXPECT_EQ(saved.params.ReadErrorCount, 0);
        EXPECT_FALSE(saved.exists);
    }
}

// A volume of 4 KiB clusters that fills its disk, whose data area begins
// within two clusters of the disk's start: its last cluster's number times
// the cluster size lies past the disk's end, the cluster itself on it. A
// file there is read whole; cut off by a disk cut short, the file is named
// for where its data lies, not for reads that failed.
TEST(FatLastCluster, IsReadUpToTheMediumEnd) {
    constexpr uint32_t kClusterSectors = 8;
    constexpr uint32_t kClusters = 10;
    TTinyFat tiny(kClusters * kClusterSectors);
    tiny.image[13] = kClusterSectors;
    const auto clusterAt = [&](uint32_t cluster) {
        return tiny.dataSector() * TTinyFat::kSector +
               size_t{cluster - 2} * kClusterSectors * TTinyFat::kSector;
    };
    const uint32_t last = kClusters + 1;
    ASSERT_EQ(clusterAt(last + 1), tiny.image.size());
    ASSERT_GE(size_t{last} * kClusterSectors * TTinyFat::kSector, tiny.image.size());
    tiny.putRoot(0, {ShortEntry("LAST    BIN", 0x20, last, 4096)});
    tiny.setFat(last, 0xFFF);
    std::vector<uint8_t> original(4096);
    for (size_t i = 0; i < original.size(); ++i) {
        original[i] = static_cast<uint8_t>('a' + i % 26);
    }
    std::copy(original.begin(), original.end(), tiny.image.begin() + clusterAt(last));
    struct TCase {
        const char* name;
        size_t diskBytes;
        const char* notSaved;  // "" when saved whole
    };
    const TCase cases[] = {
        {"whole disk", tiny.image.size(), ""},
        {"disk cut before the cluster", clusterAt(last),
         "its data lies past the end of the medium"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TMounted m = MountBytes(
            {tiny.image.begin(), tiny.image.begin() + static_cast<std::ptrdiff_t>(c.diskBytes)});
        ASSERT_TRUE(m.ok);
        TVolumeItem* item = FindItem(m.root(), "LAST.BIN");
        ASSERT_NE(item, nullptr);
        TSavedAlone run(item);
        const TSaved& saved = run.saved;
        EXPECT_TRUE(saved.params.IncompleteFiles.empty());
        if (*c.notSaved == '\0') {
            EXPECT_TRUE(saved.params.NotSavedFiles.empty());
            EXPECT_EQ(saved.params.ProcessedFiles, 1);
            EXPECT_EQ(saved.bytes, original);
        } else {
            ASSERT_EQ(saved.params.NotSavedFiles.size(), 1u);
            EXPECT_EQ(saved.params.NotSavedFiles[0].Reason, c.notSaved);
            EXPECT_FALSE(saved.exists);
        }
    }
}
