// The diagnostics scan over the partitioned fixture disk with failing read
// ranges: partition-table, metadata, used, free, bad and unknown blocks at
// the right disk blocks, volumes followed from partition to partition;
// pause, resume and reset; the burst-size list; no disk change mid-run.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/recoverydiags.h"
#include "engine/recoverymounter.h"
#include "engine/volumes.h"
#include "foundation/ranges.h"
#include "support/logcapture.h"
#include "support/zerodisk.h"
#include "support_diskfile.h"
#include "support_engine.h"

using namespace kv;

namespace {

// A volume on the fixture's first two partitions: 4096-byte allocation
// blocks of which the even ones are used, and metadata in its first four
// disk blocks.
class TDiagsVolume : public TVolume {
public:
    TDiagsVolume(TDisk* disk, TGeneralParams* params) : TVolume("TDiagsVolume", disk, params) {}
    bool mount(bool) override {
        auto* partition = dynamic_cast<TPartition*>(getDisk());
        const bool ok = partition != nullptr &&
                        (partition->firstBlock == 2048 || partition->firstBlock == 14336);
        setAllocBlockSize(4096);
        setFlags(flag_mountSuccess, ok);
        return ok;
    }
    bool isAllocationBlockUsed(int64_t block) override { return block % 2 == 0; }
    bool addMetadataRanges(TRangeCollection& ranges) override {
        ranges.Add(nullptr, 0, 3);
        return true;
    }
};

class DiagsScan : public ::testing::Test {
protected:
    TFileSystemRegistrySnapshot registry;
    kvtest::TTempDir dir;
    std::shared_ptr<kvtest::TFileBlockIO> io = std::make_shared<kvtest::TFileBlockIO>();
    std::unique_ptr<TMacDisk> disk;
    std::vector<std::pair<TDiskBlockKind, int64_t>> events;
    std::map<int64_t, TDiskBlockKind> last;

    void SetUp() override {
        kvtest::RegisterBlindReaders(nullptr);
        registerVolumeFactory(fsFAT, [](TDisk* d, TGeneralParams* p) {
            return std::make_unique<TDiagsVolume>(d, p);
        });
        const std::string image = kvtest::UnpackEngineFixture("gaps.img", dir);
        ASSERT_FALSE(image.empty());
        disk = kvtest::MakeFileDisk(io, dir, "gaps", image);
        io->node(image).badReads = {{5000 * 512, 5004 * 512}, {30000 * 512, 30001 * 512}};
        disk->setAutoSkipBadBlocks(true);
        disk->scanPartitionTable();
        ASSERT_EQ(disk->getPartitionCount(), 3);
    }
    void record(TRecoveryDiags& diags) {
        diags.OnBlockInfo = [this](TRecoveryDiags*, TDiskBlockKind kind, int64_t block) {
            events.emplace_back(kind, block);
            last[block] = kind;
        };
    }
};

TEST_F(DiagsScan, ClassifiesEveryBlockOfAPartitionedDiskWithFailingRanges) {
    kvtest::TLogCapture log;
    TRecoveryDiags diags;
    record(diags);
    diags.setDisk(disk.get());
    diags.setScanBurstSize(1048576);
    diags.automount();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), std::make_pair(dbkPartitionTable, int64_t(0)));

    diags.startScan();

    EXPECT_TRUE(diags.isFinished());
    EXPECT_EQ(last.size(), disk->getBlockCount());
    // Metadata of both volumes at their disk blocks, reported at the mount.
    for (int64_t base : {2048, 14336}) {
        for (int64_t b = base; b < base + 4; ++b) {
            EXPECT_NE(std::find(events.begin(), events.end(), std::make_pair(dbkMetadata, b)),
                      events.end())
                << b;
        }
    }
    auto kindOf = [this](int64_t b) { return last.at(b); };
    // The volume's own blocks stay metadata in the scan too, though the
    // allocation block they lie in is used.
    EXPECT_EQ(kindOf(2048), dbkMetadata);
    EXPECT_EQ(kindOf(2051), dbkMetadata);
    EXPECT_EQ(kindOf(2052), dbkUsed);
    EXPECT_EQ(kindOf(2055), dbkUsed);
    EXPECT_EQ(kindOf(2056), dbkFree);
    EXPECT_EQ(kindOf(6143), dbkFree);  // allocation block 511 of the first volume
    EXPECT_EQ(kindOf(14336 + 16), dbkUsed);
    EXPECT_EQ(kindOf(14336 + 24), dbkFree);
    for (int64_t b : {int64_t(5000), int64_t(5003), int64_t(30000)}) {
        EXPECT_EQ(kindOf(b), dbkBad) << b;
        EXPECT_TRUE(disk->badBlocks()->isBadBlock(b)) << b;
    }
    EXPECT_EQ(kindOf(4999), dbkUsed);  // alloc 368 (disk blocks 4992..4999)
    EXPECT_EQ(kindOf(5004), dbkFree);
    EXPECT_EQ(kindOf(0), dbkUnknown);  // no volume around the table once scanned
    EXPECT_EQ(kindOf(10000), dbkUnknown);
    EXPECT_EQ(kindOf(29999), dbkUnknown);
    EXPECT_EQ(kindOf(40000), dbkUnknown);  // the third partition does not mount
    EXPECT_TRUE(log.sink().HasAny("Unmounting diagnostics volume"));
    EXPECT_EQ(log.sink().Count(TLogLevel::ERROR, "Mount error on"), 1);
    EXPECT_TRUE(log.sink().HasAny("Status: scan finished"));
}

TEST_F(DiagsScan, PauseResumesAtTheNextBlockAndResetStartsAgain) {
    TRecoveryDiags diags;
    int64_t pauseAt = 3000;
    diags.OnBlockInfo = [&](TRecoveryDiags* d, TDiskBlockKind, int64_t block) {
        events.emplace_back(dbkUnknown, block);
        if (block == pauseAt) {
            d->pauseScan();
            // Nothing may swap the disk under the running loop.
            d->setDisk(nullptr);
        }
    };
    diags.setDisk(disk.get());
    diags.setScanBurstSize(512 * 1024);
    diags.startScan();
    EXPECT_TRUE(diags.isPaused());
    EXPECT_FALSE(diags.isFinished());
    EXPECT_EQ(diags.getDisk(), disk.get());
    EXPECT_EQ(diags.getScanBlock(), 3072);  // the end of the burst that held block 3000
    events.clear();
    pauseAt = 9000;
    diags.startScan();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().second, 3072);
    diags.resetScan();
    events.clear();
    pauseAt = -1;
    diags.startScan();
    EXPECT_EQ(events.front().second, 0);
    EXPECT_TRUE(diags.isFinished());
}

TEST(Diags, BurstSizeListOfA512ByteDisk) {
    kvtest::TZeroDisk disk(1000);
    TRecoveryDiags diags;
    diags.setDisk(&disk);
    std::vector<std::string> texts;
    int selected = -1;
    diags.fillScanBurstSizeList(texts, selected);
    ASSERT_EQ(texts.size(), 16u);
    EXPECT_EQ(texts.front(), "512 bytes/ 1 block");
    EXPECT_EQ(texts[1], "1 kB/ 2 blocks");
    EXPECT_EQ(texts.back(), "16384 kB/ 32768 blocks");
    EXPECT_EQ(texts[static_cast<size_t>(selected)], "8192 kB/ 16384 blocks");
    diags.SetSelectedIdxScanBurstSize(1);
    EXPECT_EQ(diags.getScanBurstSize(), 1024);
}

// A volume over a whole disk, as a bare ext2, NTFS or exFAT volume is made:
// 4096-byte allocation blocks of which the even ones are used, metadata in
// the first four disk blocks.
class TBareVolume : public TVolume {
public:
    TBareVolume(TDisk* disk, TGeneralParams* params) : TVolume("TBareVolume", disk, params) {}
    bool mount(bool) override {
        setAllocBlockSize(4096);
        setFlags(flag_mountSuccess, true);
        return true;
    }
    bool isAllocationBlockUsed(int64_t block) override { return block % 2 == 0; }
    bool addMetadataRanges(TRangeCollection& ranges) override {
        ranges.Add(nullptr, 0, 3);
        return true;
    }
};

TEST(Diags, AWholeDiskWithoutPartitionTableIsClassifiedByItsVolume) {
    kvtest::TZeroDisk disk(4096);
    ASSERT_TRUE(disk.isWholePhysicalDisk());
    ASSERT_EQ(disk.getPartitionCount(), 0);
    TFileSystemRegistrySnapshot registry;
    kvtest::RegisterBlindReaders(nullptr);
    registerVolumeFactory(
        fsEXT2, [](TDisk* d, TGeneralParams* p) { return std::make_unique<TBareVolume>(d, p); });
    TRecoveryDiags diags;
    std::map<int64_t, TDiskBlockKind> last;
    diags.OnBlockInfo = [&](TRecoveryDiags*, TDiskBlockKind kind, int64_t block) {
        last[block] = kind;
    };
    diags.setDisk(&disk);
    diags.setScanBurstSize(1 << 20);
    diags.automount();
    diags.startScan();
    EXPECT_TRUE(diags.isFinished());
    std::map<TDiskBlockKind, int64_t> counts;
    for (const auto& [block, kind] : last) {
        ++counts[kind];
    }
    ASSERT_EQ(last.size(), 4096u);
    EXPECT_EQ(counts[dbkUnknown], 0);
    EXPECT_EQ(counts[dbkMetadata], 4);
    EXPECT_EQ(counts[dbkUsed], 2048 - 4);
    EXPECT_EQ(counts[dbkFree], 2048);
    EXPECT_EQ(last[3], dbkMetadata);
    EXPECT_EQ(last[4], dbkUsed);
    EXPECT_EQ(last[8], dbkFree);
    EXPECT_EQ(last[4095], dbkFree);
}

TEST(Diags, AnUnmountableDiskWithoutPartitionsIsUnknownThroughout) {
    kvtest::TZeroDisk disk(300);
    disk.setWholePhysicalDisk(false);
    TFileSystemRegistrySnapshot registry;
    kvtest::RegisterBlindReaders(nullptr);
    TRecoveryDiags diags;
    std::map<int32_t, int> counts;
    diags.OnBlockInfo = [&](TRecoveryDiags*, TDiskBlockKind kind, int64_t) { ++counts[kind]; };
    diags.setDisk(&disk);
    diags.setScanBurstSize(100);  // less than a block: a run still moves a block at a time
    diags.automount();
    diags.startScan();
    EXPECT_EQ(counts[dbkUnknown], 300);
    EXPECT_EQ(counts.size(), 1u);
    EXPECT_TRUE(diags.isFinished());
}

// A bare volume whose structures are metadata from block first to block
// last, as it states them, and that may name them as beyond its medium.
class TStatingVolume : public TVolume {
public:
    static inline int64_t first = 0;
    static inline int64_t last = 0;
    static inline std::string past;

    TStatingVolume(TDisk* disk, TGeneralParams* params) : TVolume("TStatingVolume", disk, params) {}
    bool mount(bool) override {
        setAllocBlockSize(4096);
        setFlags(flag_mountSuccess, true);
        return true;
    }
    bool isAllocationBlockUsed(int64_t) override { return true; }
    bool addMetadataRanges(TRangeCollection& ranges) override {
        ranges.Add(nullptr, first, last);
        return true;
    }
    std::string structuresPastMediumEnd() const override { return past; }
};

struct StatingDiags : ::testing::Test {
    TFileSystemRegistrySnapshot registry;
    void SetUp() override {
        kvtest::RegisterBlindReaders(nullptr);
        registerVolumeFactory(fsEXT2, [](TDisk* d, TGeneralParams* p) {
            return std::make_unique<TStatingVolume>(d, p);
        });
        TStatingVolume::past.clear();
    }
};

// What a volume states of its structures past the medium's last block is
// neither told nor counted: the walk is bounded by the medium, however
// large the structures it states.
TEST_F(StatingDiags, MetadataStatedPastTheDiskEndIsClippedToIt) {
    kvtest::TLogCapture log;
    kvtest::TZeroDisk disk(4096);
    disk.setWholePhysicalDisk(false);  // mounted at once, before a run
    TStatingVolume::first = 4000;
    TStatingVolume::last = 100000;
    TRecoveryDiags diags;
    std::map<TDiskBlockKind, int64_t> told;
    int64_t highest = -1;
    diags.OnBlockInfo = [&](TRecoveryDiags*, TDiskBlockKind kind, int64_t block) {
        ++told[kind];
        highest = std::max(highest, block);
    };
    diags.setDisk(&disk);
    diags.automount();
    EXPECT_EQ(told[dbkMetadata], 96);
    diags.startScan();
    EXPECT_TRUE(diags.isFinished());
    EXPECT_EQ(highest, 4095);
    EXPECT_EQ(told[dbkMetadata], 2 * 96);  // told at the mount, then by the scan
    EXPECT_TRUE(log.sink().Has(TLogLevel::WARNING,
                               "the volume's structures as it states them run 95905 blocks past "
                               "the medium's end (4096 blocks): those are left out"));
}

// A volume whose structures cannot lie on its medium at all is not used:
// its blocks are unknown, the mount error is logged, and why is kept for
// the owner to tell.
TEST_F(StatingDiags, AVolumeWhoseStructuresCannotLieOnTheMediumIsNotUsed) {
    kvtest::TLogCapture log;
    kvtest::TZeroDisk disk(4096);
    TStatingVolume::first = 0;
    TStatingVolume::last = 3;
    TStatingVolume::past = "its stated FAT runs past the medium's end";
    TRecoveryDiags diags;
    std::map<TDiskBlockKind, int64_t> told;
    diags.OnBlockInfo = [&](TRecoveryDiags*, TDiskBlockKind kind, int64_t) { ++told[kind]; };
    diags.setDisk(&disk);
    diags.automount();
    diags.startScan();
    EXPECT_EQ(diags.getVolume(), nullptr);
    EXPECT_EQ(told[dbkUnknown], 4096);
    EXPECT_EQ(told.size(), 1u);
    EXPECT_EQ(log.sink().Count(TLogLevel::ERROR, "Mount error on"), 1);
    ASSERT_EQ(diags.getMountRefusals().size(), 1u);
    EXPECT_EQ(diags.getMountRefusals()[0].type, fsEXT2);
    EXPECT_EQ(diags.getMountRefusals()[0].reason, TStatingVolume::past);
    diags.resetScan();
    EXPECT_TRUE(diags.getMountRefusals().empty());
}

// Telling a large volume's structures block by block takes a while: the
// owner's idle events come meanwhile, and a stop asked for in one ends the
// telling; the disk and the volume cannot be pulled from under it.
TEST_F(StatingDiags, AStopAskedWhileAVolumesStructuresAreToldEndsTheTelling) {
    kvtest::TZeroDisk disk(1 << 22);
    disk.setWholePhysicalDisk(false);
    TStatingVolume::first = 0;
    TStatingVolume::last = (1 << 22) - 1;
    int64_t now = 0;
    TRecoveryDiags diags([&now] { return now += 100000; });  // 100 ms a look
    int64_t told = 0;
    diags.OnBlockInfo = [&](TRecoveryDiags*, TDiskBlockKind, int64_t) { ++told; };
    int idles = 0;
    diags.OnIdle = [&](TRecoveryDiags* d) {
        ++idles;
        EXPECT_TRUE(d->isReportingMetadata());
        d->setDisk(nullptr);
        d->resetScan();
        d->automount();
        if (idles == 2) {
            d->stopScan();
        }
    };
    diags.setDisk(&disk);
    diags.automount();
    EXPECT_EQ(idles, 2);
    EXPECT_GT(told, 0);
    EXPECT_LT(told, int64_t{1} << 22);
    EXPECT_FALSE(diags.isReportingMetadata());
    EXPECT_EQ(diags.getDisk(), &disk);
    EXPECT_NE(diags.getVolume(), nullptr);
}

}  // namespace
