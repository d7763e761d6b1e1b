// The file allocation table: entry values and their classes, FAT content in
// memory, the two-block window and the chain walks.
#include <gtest/gtest.h>

#include "fs/fat/support_fat.h"

using namespace kv;
using namespace kvtest;

namespace {

TEST(FATEntryClass, ValuesOfEachType) {
    struct Row {
        TFatType type;
        int64_t value;
        TFATEntryClass expected;
    };
    const Row rows[] = {
        {FAT12, 0, fecFree},         {FAT12, 1, fecUsed},           {FAT12, 0xFF0, fecUsed},
        {FAT12, 0xFF1, fecBad},      {FAT12, 0xFF7, fecBad},        {FAT12, 0xFF8, fecEof},
        {FAT12, 0xFFF, fecEof},      {FAT16, 0, fecFree},           {FAT16, 0xFFF0, fecUsed},
        {FAT16, 0xFFF7, fecBad},     {FAT16, 0xFFF8, fecEof},       {FAT32, 0x0FFFFFF0, fecUsed},
        {FAT32, 0x0FFFFFF7, fecBad}, {FAT32, 0x0FFFFFFF, fecEof},   {FAT32, 2, fecUsed},
        {FATnone, 0, fecFree},       {FATnone, 0xFFFFFFF, fecUsed},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(getFATEntryClass(r.type, r.value), r.expected)
            << FATTypeName(r.type) << " " << std::hex << r.value;
    }
    EXPECT_STREQ(FATEntryClassName(fecEof), "eof");
}

TEST(FATEntryClass, EntriesFromABuffer) {
    // FAT12 entries 0..3 = 0xFF8, 0xFFF, 0x123, 0xABC.
    const uint8_t fat12[] = {0xF8, 0xFF, 0xFF, 0x23, 0xC1, 0xAB};
    EXPECT_EQ(getFATEntryFromBuffer(fat12, sizeof fat12, FAT12, 0), 0xFF8u);
    EXPECT_EQ(getFATEntryFromBuffer(fat12, sizeof fat12, FAT12, 1), 0xFFFu);
    EXPECT_EQ(getFATEntryFromBuffer(fat12, sizeof fat12, FAT12, 2), 0x123u);
    EXPECT_EQ(getFATEntryFromBuffer(fat12, sizeof fat12, FAT12, 3), 0xABCu);
    EXPECT_EQ(getFATEntryFromBuffer(fat12, sizeof fat12, FAT12, 4), 0u) << "outside the buffer";
    const uint8_t fat32[] = {0xF8, 0xFF, 0xFF, 0xFF, 0x05, 0x00, 0x00, 0xF0};
    EXPECT_EQ(getFATEntryFromBuffer(fat32, sizeof fat32, FAT32, 1), 5u) << "top 4 bits ignored";
    EXPECT_EQ(getFATEntryFromBuffer(fat32, 7, FAT32, 1), 0u);
    EXPECT_EQ(getFATEntryFromBuffer(fat32, sizeof fat32, FAT16, 3), 0xF000u);
}

TEST(FATEntryClass, BeginningsOfATable) {
    std::vector<uint8_t> b(512, 0);
    const uint8_t fat12[] = {0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    std::copy(std::begin(fat12), std::end(fat12), b.begin());
    EXPECT_TRUE(isFATStart(b.data(), 512, FAT12));
    EXPECT_TRUE(isFATStartAnyType(b.data(), 512));
    EXPECT_FALSE(isFATStart(b.data(), 11, FAT12)) << "too short to tell";

    std::fill(b.begin(), b.end(), 0);
    const uint8_t fat16[] = {0xF8, 0xFF, 0xFF, 0x7F};  // dirty-volume flag cleared
    std::copy(std::begin(fat16), std::end(fat16), b.begin());
    EXPECT_TRUE(isFATStart(b.data(), 512, FAT16));
    EXPECT_FALSE(isFATStart(b.data(), 512, FAT12));
    EXPECT_FALSE(isFATStart(b.data(), 512, FAT32));

    std::fill(b.begin(), b.end(), 0);
    const uint8_t fat32[] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF,
                             0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
    std::copy(std::begin(fat32), std::end(fat32), b.begin());
    EXPECT_TRUE(isFATStart(b.data(), 512, FAT32));
    b[0] = 0xFF;  // not a media byte a FAT begins with
    EXPECT_FALSE(isFATStartAnyType(b.data(), 512));

    // Entries 1 and 2 of FAT32: any end-of-chain value; entry 2 (the root's
    // first cluster) may also link on.
    struct Row {
        uint32_t entry1;
        uint32_t entry2;
        bool start;
    };
    const Row rows[] = {
        {0x0FFFFFFF, 0x0FFFFFF8, true},   // mkfs.fat
        {0x0FFFFFF8, 0xFFFFFFFF, true},   // top bits ignored
        {0x0FFFFFFF, 0x00000003, true},   // a root of two clusters
        {0x0FFFFFFF, 0x00000000, false},  // a free root
        {0x0FFFFFF7, 0x0FFFFFFF, false},  // bad
        {0x00000003, 0x0FFFFFFF, false},  // entry 1 links
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.entry1 << " " << r.entry2);
        std::fill(b.begin(), b.end(), 0);
        kv::PutLE32(&b[0], 0x0FFFFFF8);
        kv::PutLE32(&b[4], r.entry1);
        kv::PutLE32(&b[8], r.entry2);
        EXPECT_EQ(isFATStart(b.data(), 512, FAT32), r.start);
    }
}

// A FAT16 sector whose entries from 2 on link each cluster to the next for
// `links` links.
std::vector<uint8_t> linkedFat16(int links) {
    std::vector<uint8_t> b(512, 0);
    kv::PutLE16(&b[0], 0xFFF8);
    kv::PutLE16(&b[2], 0xFFFF);
    for (int i = 0; i <= links; ++i) {
        kv::PutLE16(&b[2 * (2 + i)], static_cast<uint32_t>(3 + i));
    }
    return b;
}

TEST(FATEntryClass, DetectsAStretchOfEntries) {
    bool start = false;
    uint32_t maxValue = 0;
    TFatType type = FATnone;
    std::vector<uint8_t> b = linkedFat16(33);
    ASSERT_TRUE(detectFATTable(b.data(), 512, start, maxValue, type));
    EXPECT_EQ(type, FAT16);
    EXPECT_TRUE(start);
    EXPECT_EQ(maxValue, 36u) << "the two reserved entries are not counted";

    b = linkedFat16(32);
    EXPECT_FALSE(detectFATTable(b.data(), 512, start, maxValue, type)) << "needs 33 links";

    b = linkedFat16(60);
    kv::PutLE16(&b[2 * 100], 10);  // 10 is used twice: two clusters cannot lead to one
    EXPECT_FALSE(detectFATTable(b.data(), 512, start, maxValue, type));
}

// ---- The table of a mounted volume ------------------------------------------------------

TEST(FATTable, EntryAcrossTwoDiskBlocks) {
    TTinyFat tiny(400);
    // Cluster 341's 12 bits start at byte 511 of the FAT: they straddle the
    // FAT's first two sectors.
    tiny.setFat(340, 0x123);
    tiny.setFat(341, 0xABC);
    tiny.setFat(342, 0x456);
    TMounted m = MountBytes(tiny.image);
    ASSERT_TRUE(m.ok);
    TFAT& fat = *m.volume->fat;
    EXPECT_EQ(fat.getEntry(341), 0xABC);
    EXPECT_EQ(fat.getEntry(340), 0x123);
    EXPECT_EQ(fat.getEntry(342), 0x456);
    fat.useFat = 2;  // the second copy holds the same
    EXPECT_EQ(fat.getEntry(341), 0xABC);
    fat.useFat = 0;
    EXPECT_EQ(fat.getEntry(7), 8);
    EXPECT_EQ(fat.getEntry(341), 342);
}

TEST(FATTable, FirstLookupReadsBlockZero) {
    std::vector<uint8_t> bytes(1024, 0);
    kv::PutLE16(&bytes[2], 0x1234);
    TBytesDisk disk(bytes);
    disk.open(false);
    TFATVolume volume(&disk, nullptr);
    TFAT fat(&volume, FAT16, 0, 512, 1);
    EXPECT_EQ(fat.getEntry(1), 0x1234);
}

TEST(FATTable, EntryInTheLastBlockOfTheDisk) {
    std::vector<uint8_t> bytes(1024, 0);
    kv::PutLE16(&bytes[512 + 10], 0x0BEE);
    TBytesDisk disk(bytes);
    disk.open(false);
    TFATVolume volume(&disk, nullptr);
    TFAT fat(&volume, FAT16, 512, 512, 1);
    EXPECT_EQ(fat.getEntry(5), 0x0BEE) << "the window has no second block there";
}

class FATWalk : public ::testing::Test {
protected:
    void SetUp() override {
        // A live chain 10 11 12 20 21, a looping chain 50 51 50, a chain
        // that leaves the volume at 60.
        tiny.setFat(10, 11);
        tiny.setFat(11, 12);
        tiny.setFat(12, 20);
        tiny.setFat(20, 21);
        tiny.setFat(21, 0xFFF);
        tiny.setFat(50, 51);
        tiny.setFat(51, 50);
        tiny.setFat(60, 0x900);
        m = MountBytes(tiny.image);
        ASSERT_TRUE(m.ok);
        fat = m.volume->fat.get();
    }
    int64_t at(int64_t start, int64_t clusterIndex, uint32_t status = 0, uint32_t date = 0) {
        int64_t cluster = -1;
        if (!fat->findClusterAtOffset(date, status, clusterIndex * 512 + 17, start, cluster)) {
            return -1;
        }
        return cluster;
    }

    TTinyFat tiny{400};
    TMounted m;
    TFAT* fat = nullptr;
};

TEST_F(FATWalk, LiveFileFollowsItsChain) {
    EXPECT_EQ(at(10, 0), 10);
    EXPECT_EQ(at(10, 3), 20);
    EXPECT_EQ(at(10, 4), 21);
    EXPECT_EQ(at(10, 5), -1) << "the chain ends before";
    EXPECT_EQ(at(10, 1), 11) << "going back restarts the walk";
    int64_t run = 0;
    EXPECT_EQ(fat->getContiguousRun(run, 0, 0, 10, 10), 20);
    EXPECT_EQ(run, 3);
    // Cut by the count: still the cluster that follows the run in the chain
    // (10 11 12 20 21), whether the chain goes on next door or jumps.
    const struct {
        int64_t start, maxCount, next, run;
    } cuts[] = {{10, 1, 11, 1}, {10, 2, 12, 2}, {10, 3, 20, 3}, {11, 2, 20, 2}, {12, 1, 20, 1}};
    for (const auto& c : cuts) {
        SCOPED_TRACE(testing::Message() << c.start << " at most " << c.maxCount);
        EXPECT_EQ(fat->getContiguousRun(run, 0, 0, c.maxCount, c.start), c.next);
        EXPECT_EQ(run, c.run);
    }
}

TEST_F(FATWalk, DeletedFileNeverFollowsTheChain) {
    for (uint32_t status : {uint32_t(DELETED), uint32_t(LOST), uint32_t(DELETED | CHECKED)}) {
        EXPECT_EQ(at(10, 3, status), 13);
        int64_t run = 0;
        fat->getContiguousRun(run, 0, status, 8, 10);
        EXPECT_EQ(run, 8);
    }
}

TEST_F(FATWalk, BrokenChainsEnd) {
    // A loop is walked only as far as the offset asks.
    EXPECT_EQ(at(50, 1001), 51);
    EXPECT_EQ(at(60, 1), -1) << "a link out of the volume";
}

TEST_F(FATWalk, DeletedFileSkipsClustersOfOlderLiveFiles) {
    // Live files: one created at 100 in 32..33, one created at 300 in 36.
    tiny.setFat(32, 33);
    tiny.setFat(33, 0xFFF);
    tiny.setFat(36, 0xFFF);
    m = MountBytes(tiny.image);
    fat = m.volume->fat.get();
    TRangeCollection table;
    table.Add(reinterpret_cast<void*>(uintptr_t{100}), 32, 33);
    table.Add(reinterpret_cast<void*>(uintptr_t{300}), 36, 36);
    fat->reverseLookupTable = &table;
    // Created at 200: 32 and 33 are an older file's, 36 a newer one's.
    EXPECT_EQ(at(30, 0, DELETED, 200), 30);
    EXPECT_EQ(at(30, 1, DELETED, 200), 31);
    EXPECT_EQ(at(30, 2, DELETED, 200), 34);
    EXPECT_EQ(at(30, 3, DELETED, 200), 35);
    EXPECT_EQ(at(30, 4, DELETED, 200), 36);
    int64_t run = 0;
    EXPECT_EQ(fat->getContiguousRun(run, 200, DELETED, 8, 30), 34) << "the run ends before 32";
    EXPECT_EQ(run, 2);
    // Created in the same second as the file at 100: that one counts as
    // older (tools write many files in one tick of the entries' clock).
    EXPECT_EQ(at(30, 2, DELETED, 100), 34);
    EXPECT_EQ(at(30, 4, DELETED, 100), 36);
    // Created at 50: nothing is older.
    EXPECT_EQ(at(30, 2, DELETED, 50), 32);
    // A live file is not matched against the table.
    EXPECT_EQ(at(32, 1, 0, 200), 33);
}

}  // namespace
