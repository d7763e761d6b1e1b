// The two preparations of a scan: finding the physical block offset of a
// shifted image, and the list of areas between partitions.
#include <gtest/gtest.h>

#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "engine/support_engine.h"
#include "support/logcapture.h"
#include "support/zerodisk.h"

using namespace kv;
using namespace kvtest;

namespace {

constexpr TFileSystemSet kAllFileSystems = 0x873;

// A disk of the given size that holds nothing.
using TEmptyDisk = TZeroDisk;

std::vector<uint8_t> Shifted(std::vector<uint8_t> bytes, size_t shift) {
    bytes.insert(bytes.begin(), shift, 0);
    return bytes;
}

}  // namespace

TEST(BlockOffsetDetection, ShiftedFat32ImageGivesOffset200AndFreshReads) {
    TLogCapture capture;
    TTempDir dir;
    const std::string path = UnpackEngineFixture("fat32_shift200.img", dir);
    ASSERT_FALSE(path.empty());
    TImageDisk disk(path);
    TRecovery engine;
    ASSERT_TRUE(engine.setDisk(&disk));
    TCachedDisk* cached = engine.getDisk();
    // Block 0 read before the detection sits in the cache unshifted.
    std::vector<uint8_t> block(512);
    ASSERT_TRUE(cached->readBlocks(1, block.data(), 0));
    EXPECT_EQ(block[3], 0);

    engine.blockOffsetDetection(cached);
    EXPECT_EQ(disk.physicalBlockOfs, 200u);
    EXPECT_EQ(cached->physicalBlockOfs, 200u);
    EXPECT_TRUE(capture.sink().Has(
        TLogLevel::INFO, "FAT bootsector at scanBlk=0, ofs=200 found. Stopping detection."));
    EXPECT_TRUE(capture.sink().Has(TLogLevel::REPORT,
                                   "Block offset detection result: stopped at scanBlk=0. "
                                   "Bestofs=200 will be used for the main scan."));
    // The scan that follows reads the volume where it begins.
    ASSERT_TRUE(cached->readBlocks(1, block.data(), 0));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data()) + 3, 8), "MSWIN4.1");
    EXPECT_EQ(block[510], 0x55);
    EXPECT_EQ(block[511], 0xAA);
}

TEST(BlockOffsetDetection, OnlyTheEnabledFileSystemsDecide) {
    TTempDir dir;
    const std::string path = UnpackEngineFixture("fat32.img", dir);
    ASSERT_FALSE(path.empty());
    const std::vector<uint8_t> fat = ReadWholeFile(path);
    TRecovery engine;
    engine.FFileSystems = kAllFileSystems;

    TImageDisk plain(path);
    plain.physicalBlockOfs = 9;
    engine.blockOffsetDetection(&plain);
    EXPECT_EQ(plain.physicalBlockOfs, 0u);

    // The boot sector at byte 3584 of a disk with 4096-byte blocks.
    TBufferDisk big(Shifted(fat, 3584), 4096);
    engine.blockOffsetDetection(&big);
    EXPECT_EQ(big.physicalBlockOfs, 3584u);

    // Without FAT among the file systems the boot sector decides nothing.
    TLogCapture capture;
    engine.FFileSystems = kAllFileSystems & ~fileSystemBit(fsFAT);
    const std::vector<uint8_t> head(fat.begin(), fat.begin() + 1048576);
    TBufferDisk shifted(Shifted(head, 200), 512);
    shifted.physicalBlockOfs = 7;
    engine.blockOffsetDetection(&shifted);
    EXPECT_EQ(shifted.physicalBlockOfs, 7u);
    EXPECT_TRUE(capture.sink().Has(TLogLevel::INFO, "using old physicalofs=7 for the main scan."));
}

TEST(BlockOffsetDetection, Ext2OnLargeBlocksKeepsTheVolumeStart) {
    TLogCapture capture;
    TTempDir dir;
    const std::string path = UnpackEngineFixture("ext2_4k.img", dir);
    ASSERT_FALSE(path.empty());
    const std::vector<uint8_t> ext2 = ReadWholeFile(path);
    TRecovery engine;
    engine.FFileSystems = kAllFileSystems;

    // The superblock lies 1024 bytes into the volume, which starts at 0.
    TBufferDisk aligned(ext2, 4096);
    aligned.physicalBlockOfs = 5;
    engine.blockOffsetDetection(&aligned);
    EXPECT_EQ(aligned.physicalBlockOfs, 0u);
    EXPECT_TRUE(capture.sink().Has(
        TLogLevel::INFO,
        "EXT2/3 superblock found at scanBlk=0, ofs=1024 found. Stopping detection."));

    TBufferDisk shifted(Shifted(ext2, 300), 4096);
    engine.blockOffsetDetection(&shifted);
    EXPECT_EQ(shifted.physicalBlockOfs, 300u);

    TBufferDisk small(Shifted(ext2, 300), 512);
    engine.blockOffsetDetection(&small);
    EXPECT_EQ(small.physicalBlockOfs, 300u);
}

TEST(BlockOffsetDetection, NothingFoundKeepsTheOldOffset) {
    TLogCapture capture;
    TRecovery engine;
    engine.FFileSystems = kAllFileSystems;
    // "H+" followed by zeros is text, not a volume header.
    std::vector<uint8_t> bytes(2000 * 512, 0);
    bytes[4096 + 17] = 'H';
    bytes[4096 + 18] = '+';
    TBufferDisk disk(bytes, 512);
    disk.physicalBlockOfs = 12;
    engine.blockOffsetDetection(&disk);
    EXPECT_EQ(disk.physicalBlockOfs, 12u);
    EXPECT_TRUE(capture.sink().Has(TLogLevel::INFO, "aDisk.physicalBlockOfs=12"));
    EXPECT_TRUE(capture.sink().Has(TLogLevel::INFO, "ofs detection: detectBlkCnt=2000."));
    EXPECT_TRUE(capture.sink().Has(TLogLevel::INFO, "using old physicalofs=12 for the main scan."));
    // The last block of the sample only backs the one before it.
    EXPECT_TRUE(capture.sink().Has(TLogLevel::REPORT, "stopped at scanBlk=1999. Bestofs=-1"));
}

TEST(BlockOffsetDetection, ItemStartsDecideAfterTheFirstThird) {
    TLogCapture capture;
    TRecovery engine;
    engine.FFileSystems = kAllFileSystems;
    // JPEG starts at offset 100 in every 10th block and at offset 300 in
    // every 40th block from block 5; sample of 3000 blocks.
    std::vector<uint8_t> bytes(3000 * 512, 0);
    auto mark = [&](size_t block, size_t offset) {
        bytes[block * 512 + offset] = 0xFF;
        bytes[block * 512 + offset + 1] = 0xD8;
        bytes[block * 512 + offset + 2] = 0xFF;
    };
    for (size_t b = 0; b < 3000; b += 10) {
        mark(b, 100);
    }
    for (size_t b = 5; b < 3000; b += 40) {
        mark(b, 300);
    }
    TBufferDisk disk(bytes, 512);
    engine.blockOffsetDetection(&disk);
    EXPECT_EQ(disk.physicalBlockOfs, 100u);
    // Block 1010 is the first hit past block 1000; every block was counted
    // once: 102 hits at 100, 26 at 300.
    EXPECT_TRUE(capture.sink().Has(
        TLogLevel::INFO, "Bestofs=100. HitsAtBlockOfs[Bestofs]=102, AverageHits=26. Breaking."));
    EXPECT_TRUE(capture.sink().Has(TLogLevel::REPORT, "stopped at scanBlk=1010. Bestofs=100"));
    EXPECT_TRUE(capture.sink().Has(TLogLevel::INFO, "Offset=300, hits=26"));
}

TEST(BlockOffsetDetection, CancelRestoresTheOffsetAndFlagsTheEngine) {
    TManualClock clock;
    clock.step = 3000000;  // every progress call is due
    TRecovery engine(clock.clock());
    engine.FFileSystems = kAllFileSystems;
    TRecordingListener listener;
    listener.progressAnswer = false;
    engine.setListener(&listener);
    TBufferDisk disk(std::vector<uint8_t>(500 * 512, 0), 512);
    disk.physicalBlockOfs = 3;
    engine.blockOffsetDetection(&disk);
    EXPECT_TRUE(engine.isCancelled());
    EXPECT_EQ(disk.physicalBlockOfs, 3u);
    EXPECT_EQ(listener.progress, (std::vector<double>{-1.0}));
}

TEST(QuickScanList, GapsBetweenTheSfdiskPartitions) {
    TLogCapture capture;
    TTempDir dir;
    const std::string path = UnpackEngineFixture("gaps.img", dir);
    ASSERT_FALSE(path.empty());
    TImageDisk disk(path);
    disk.scanPartitionTable();
    ASSERT_EQ(disk.getPartitionCount(), 3);
    TRecovery engine;
    std::vector<TScanRange> list{{1, 2}};
    engine.createQuickScanList(&disk, list);

    // Chunk: 4096 blocks. 2048 blocks before the first partition; exactly
    // 8192 between the first two (scanned whole); 20480 before the third
    // (its two ends); 10 at the end of the disk.
    const std::vector<std::pair<int64_t, int64_t>> expected = {
        {0, 2047}, {6144, 14335}, {18432, 22527}, {34816, 38911}, {81910, 81919}};
    ASSERT_EQ(list.size(), expected.size());
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].first, expected[i].first) << i;
        EXPECT_EQ(list[i].last, expected[i].second) << i;
    }
    EXPECT_TRUE(
        capture.sink().Has(TLogLevel::INFO, "Small empty area exists from block 6144 to 14335"));
    EXPECT_TRUE(
        capture.sink().Has(TLogLevel::INFO, "Wide empty area exists from block 18432 to 38911"));
    EXPECT_TRUE(capture.sink().Has(TLogLevel::INFO, "=> scanning block 81910 to 81919"));
}

TEST(QuickScanList, UnsortedEntriesAndOtherDisks) {
    TLogCapture capture;
    TEmptyDisk disk(100000, 4096);  // chunk: 512 blocks
    auto add = [&](std::unique_ptr<TDisk> part) { ASSERT_TRUE(disk.addPartition(part)); };
    add(std::make_unique<TPartition>("b", &disk, 5000, 5999));
    add(std::make_unique<TPartition>("a", &disk, 100, 1999));
    add(std::make_unique<TPartition>("c", &disk, 6000, 99999));  // adjacent, to the end
    add(std::make_unique<TEmptyDisk>(10, 4096));                 // not a partition
    TRecovery engine;
    std::vector<TScanRange> list;
    engine.createQuickScanList(&disk, list);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].first, 0);
    EXPECT_EQ(list[0].last, 99);
    EXPECT_EQ(list[1].first, 2000);
    EXPECT_EQ(list[1].last, 2511);
    EXPECT_EQ(list[2].first, 4488);
    EXPECT_EQ(list[2].last, 4999);
    EXPECT_TRUE(capture.sink().Has(TLogLevel::INFO, "partition no  0- is not of TPartition type!"));
    EXPECT_TRUE(
        capture.sink().Has(TLogLevel::INFO, "partition no  1- block          100 to         1999"));
    // The disk's own list keeps its order.
    EXPECT_EQ(disk.getPartition(0)->getName(), "b");
}
