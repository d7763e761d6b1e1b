// The scan loop run directly on the test's thread: which blocks the analysers
// see, and how the scan ends, cancels, skips and contains errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "disks/disks.h"
#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "engine/support_engine.h"
#include "engine/support_scan.h"
#include "support/logcapture.h"

using namespace kv;
using namespace kvtest;

namespace {

constexpr int64_t kMiB = 1048576;

// An engine set up for a lost-files scan with the FAT analyser only.
void PrepareScan(TRecovery& engine, TDisk* disk, TScanType type) {
    ASSERT_TRUE(engine.setDisk(disk));
    engine.FScanType = type;
    engine.FFileSystems = fileSystemBit(fsFAT);
}

class TNamedObject : public TBaseObject {
public:
    explicit TNamedObject(const char* name) : TBaseObject(name) {}
};

// A disk of 512-byte blocks that hold their own number, whose raw reads fail
// for the blocks bad() names; with goneOnFailure it says it is gone once a
// read failed, as a device that was pulled out does.
class TFailingDisk : public TDisk {
public:
    TFailingDisk(uint64_t blocks, std::function<bool(uint64_t)> bad, bool goneOnFailure)
        : TDisk("TFailingDisk"), bad_(std::move(bad)), goneOnFailure_(goneOnFailure) {
        setBlockSize(512);
        setBlockCount(blocks);
    }
    bool mediumGone() const override { return goneOnFailure_ && failed_; }

protected:
    bool openImpl(bool) override { return true; }
    void closeImpl() override {}
    bool readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) override {
        auto* out = static_cast<uint8_t*>(buffer);
        std::memset(out, 0, static_cast<size_t>(count) * 512);
        for (uint64_t b = startBlock; b < startBlock + count; ++b) {
            if (bad_(b)) {
                failed_ = true;
                incErrorCounter(1);
                return false;
            }
            std::memcpy(out + (b - startBlock) * 512, &b, sizeof b);
        }
        return true;
    }
    bool writeBlocksImpl(uint32_t, const void*, uint64_t) override { return false; }

private:
    std::function<bool(uint64_t)> bad_;
    bool goneOnFailure_;
    bool failed_ = false;
};

}  // namespace

// A medium whose every read fails from a block on stops the scan once 1000
// engine blocks in a row could not be read, one that says it is gone at its
// first failed read; the scan tells where and counts the rest of its range as
// not read. Bad sectors scattered over the disk never stop it and are each
// counted, nor does a long bad area followed by blocks that read. The
// analysers end either way.
TEST(Scan, AMediumThatStopsAnsweringStopsTheScan) {
    constexpr int64_t kBlocks = 40000;
    constexpr int64_t kFrom = 10000;
    // Three times the run that stops a scan, with readable blocks after it.
    constexpr int64_t kBadArea = 3 * TScanReadWatch::kStopAfterFailedBlocks;
    struct Row {
        const char* name;
        std::function<bool(uint64_t)> bad;
        bool gone;
        int64_t stoppedAt;
        int64_t sectors;
        int64_t minAnalysed;
        int64_t maxAnalysed;
    };
    const auto fromOn = [](uint64_t b) { return b >= static_cast<uint64_t>(kFrom); };
    const Row rows[] = {
        {"stops answering", fromOn, false, kFrom, kBlocks - kFrom, kFrom,
         kFrom + TScanReadWatch::kStopAfterFailedBlocks},
        {"gone", fromOn, true, kFrom, kBlocks - kFrom, kFrom, kFrom},
        {"scattered", [](uint64_t b) { return b % 100 == 7; }, false, -1, kBlocks / 100, kBlocks,
         kBlocks},
        {"bad area",
         [](uint64_t b) {
             return b >= static_cast<uint64_t>(kFrom) &&
                    b < static_cast<uint64_t>(kFrom + kBadArea);
         },
         false, -1, kBadArea, kBlocks, kBlocks},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TFailingDisk disk(kBlocks, row.bad, row.gone);
        TFileSystemRegistrySnapshot registry;
        TScanScript script;
        RegisterScriptAnalyser(fsFAT, &script);
        TRecovery engine;
        PrepareScan(engine, &disk, scanLostFiles);

        engine.doScan();

        EXPECT_EQ(engine.scanUnread().stoppedAt, row.stoppedAt);
        EXPECT_EQ(engine.scanUnread().sectors, row.sectors);
        EXPECT_GE(script.analysed.load(), row.minAnalysed);
        EXPECT_LE(script.analysed.load(), row.maxAnalysed);
        EXPECT_EQ(script.scanEnds.load(), 1);
        EXPECT_FALSE(engine.isCancelled());
    }
}

TEST(Scan, WholeDiskRangeAndShortenedLastRead) {
    TTempDir dir;
    const std::string path = dir.file("disk64.img");
    MakeNumberedImage(path, 64 * kMiB);
    TImageDisk image(path);
    TFileSystemRegistrySnapshot registry;
    TScanScript script;
    script.checkNumberedContent = true;
    RegisterScriptAnalyser(fsFAT, &script);
    constexpr int64_t kBlocks = 64 * kMiB / 512;

    TRecovery engine;
    PrepareScan(engine, &image, scanLostFiles);
    engine.doScan();
    ASSERT_EQ(script.analysed.load(), kBlocks);
    int64_t misplaced = 0;
    for (int64_t i = 0; i < kBlocks; ++i) {
        misplaced += script.offsets[i] != i * 512 ? 1 : 0;
    }
    EXPECT_EQ(misplaced, 0);
    EXPECT_EQ(script.contentMisfits, 0);
    EXPECT_EQ(script.scanBegins.load(), 1);
    EXPECT_EQ(script.scanEnds.load(), 1);
    EXPECT_EQ(script.freed.load(), 1);  // the scan's own analysers go at its end
    ASSERT_NE(engine.getRootItem(), nullptr);
    EXPECT_EQ(engine.getRootItem()->getName(), "Lost");
    EXPECT_TRUE(engine.getRootItem()->isLost());

    // 50 to 100 percent starts at engine block round(count / 2).
    script.clear();
    script.checkNumberedContent = true;
    engine.getScanParams()->setScanRangePercent(*engine.getDisk(), 50, 100);
    engine.doScan();
    ASSERT_EQ(script.analysed.load(), kBlocks / 2);
    EXPECT_EQ(script.offsets.front(), 32 * kMiB);
    EXPECT_EQ(script.offsets.back(), 64 * kMiB - 512);
    EXPECT_EQ(script.contentMisfits, 0);

    // An analyser that looks 4096 bytes ahead: the reads near the end stop
    // at the disk's end.
    script.clear();
    script.checkNumberedContent = true;
    script.preferredSize = 4096;
    engine.getScanParams()->setScanRangePercent(*engine.getDisk(), 0, 100);
    engine.doScan();
    ASSERT_EQ(script.analysed.load(), kBlocks);
    int64_t wrongSizes = 0;
    for (int64_t i = 0; i < kBlocks; ++i) {
        wrongSizes += script.sizes[i] != std::min<int64_t>(4096, 64 * kMiB - i * 512) ? 1 : 0;
    }
    EXPECT_EQ(wrongSizes, 0);
    EXPECT_EQ(script.sizes.back(), 512);
    EXPECT_EQ(script.contentMisfits, 0);

    // One that looks 1 MiB ahead at every sector, over two ranges of the
    // disk: each step sees the disk's own bytes, also after the jump and up
    // to the disk's end.
    for (const auto& [from, to] : {std::pair{0, 5}, std::pair{96, 100}}) {
        SCOPED_TRACE(from);
        script.clear();
        script.checkNumberedContent = true;
        script.preferredSize = 1 << 20;
        engine.getScanParams()->setScanRangePercent(*engine.getDisk(), from, to);
        engine.doScan();
        EXPECT_GT(script.analysed.load(), 0);
        EXPECT_EQ(script.contentMisfits, 0);
        EXPECT_EQ(script.sizes.back(), from == 0 ? 1 << 20 : 512);
    }
}

// Which engine blocks are read, over the skip setting, the scan type and the
// allocation block size. The volume's allocation blocks start 8192 bytes into
// the disk; every third one is free; the analyser needs only free blocks.
TEST(Scan, SkipSettingsScanTypesAndAllocationSizes) {
    constexpr int64_t kDiskBlocks = 8192;
    constexpr int64_t kFirstAlloc = 8192;
    auto used = [](int64_t alloc) { return alloc % 3 != 0; };
    struct Row {
        TScanSetting skip;
        TScanType type;
        uint32_t allocSize;
    };
    std::vector<Row> rows;
    for (TScanSetting skip : {scanSettingYes, scanSettingNo, scanSettingAuto}) {
        for (TScanType type : {scanDeletedFiles, scanLostFiles}) {
            for (uint32_t allocSize : {512u, 4096u}) {
                rows.push_back({skip, type, allocSize});
            }
        }
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message()
                     << "skip=" << row.skip << " type=" << row.type << " alloc=" << row.allocSize);
        TFileSystemRegistrySnapshot registry;
        TVolumeScript volume;
        volume.allocSize = row.allocSize;
        volume.firstAllocOffset = kFirstAlloc;
        volume.used = used;
        RegisterScriptVolume(fsFAT, &volume);
        TScanScript script;
        script.skipUsedBlocks = true;
        script.usedMap = used;
        // Looking ahead over skipped blocks: each step still sees the disk's
        // own bytes.
        script.preferredSize = 3 * 4096;
        script.checkPatternContent = true;
        RegisterScriptAnalyser(fsFAT, &script);
        TPatternDisk disk(kDiskBlocks);
        TRecovery engine;
        PrepareScan(engine, &disk, row.type);
        engine.getScanParams()->SkipUsedAllocBlocks = row.skip;
        engine.doScan();

        // What should be read, from the byte ranges of the blocks.
        const bool deleted = row.type == scanDeletedFiles;
        const bool skipUsed =
            row.skip == scanSettingYes || (row.skip == scanSettingAuto && deleted);
        const int64_t engineSize = deleted ? std::max<int64_t>(512, row.allocSize) : 512;
        const int64_t first = deleted ? kFirstAlloc : 0;
        std::vector<int64_t> expected;
        for (int64_t ofs = first; ofs + engineSize <= kDiskBlocks * 512; ofs += engineSize) {
            bool read = !skipUsed || ofs < kFirstAlloc;
            for (int64_t a = (ofs - kFirstAlloc) / row.allocSize;
                 !read && a <= (ofs + engineSize - 1 - kFirstAlloc) / row.allocSize; ++a) {
                read = !used(a);
            }
            if (read) {
                expected.push_back(ofs);
            }
        }
        EXPECT_EQ(script.offsets, expected);
        EXPECT_EQ(script.skipArgumentMisfits, 0);
        EXPECT_EQ(script.contentMisfits, 0);
        EXPECT_EQ(engine.getRootItem()->getName(), deleted ? "Deleted" : "Lost");
        EXPECT_TRUE(deleted ? engine.getRootItem()->isDeleted() : engine.getRootItem()->isLost());
    }
}

TEST(Scan, CancelStillEndsEveryAnalyserAndLogsTheTotals) {
    TLogCapture capture;
    TFileSystemRegistrySnapshot registry;
    TScanScript fat, ntfs;
    RegisterScriptAnalyser(fsFAT, &fat, "TFatScript");
    RegisterScriptAnalyser(fsNTFS, &ntfs, "TNtfsScript");
    TPatternDisk disk(8192);
    // Every clock read moves one second on: the loop reports progress after
    // a few blocks.
    TManualClock clock;
    clock.step = 1000000;
    TRecovery engine(clock.clock());
    TRecordingListener listener;
    listener.progressAnswer = false;
    engine.setListener(&listener);
    PrepareScan(engine, &disk, scanLostFiles);
    engine.FFileSystems |= fileSystemBit(fsNTFS);
    engine.doScan();

    EXPECT_GT(fat.analysed.load(), 0);
    EXPECT_LT(fat.analysed.load(), 8192);
    EXPECT_EQ(ntfs.analysed.load(), fat.analysed.load());
    EXPECT_EQ(fat.scanEnds.load(), 1);
    EXPECT_EQ(ntfs.scanEnds.load(), 1);
    EXPECT_TRUE(engine.isCancelled());
    EXPECT_TRUE(capture.sink().Has(TLogLevel::INFO, "fireProgressEvent: cancel"));
    EXPECT_TRUE(capture.sink().Has(TLogLevel::INFO, "TotalFilesFound=0"));
    EXPECT_TRUE(capture.sink().Has(TLogLevel::INFO, "TotalFoldersFound=0"));
    EXPECT_TRUE(capture.sink().Has(TLogLevel::REPORT, "scan finished"));
    EXPECT_EQ(listener.infoTexts.back(), "core_done");
}

// Counting the result at a lost-files scan's end lists every folder, which
// may read the medium: the progress window shows it as a stage of its own,
// whose share only grows and ends at 100, and Cancel stops it, leaving the
// counts the analysers made as they went.
TEST(Scan, CountingTheResultShowsItsShareAndStopsOnCancel) {
    class TCancelWhileCounting : public TRecordingListener {
    public:
        bool RecoveryProgress(double percent) override {
            TRecordingListener::RecoveryProgress(percent);
            return !(cancelCounting && !infoTexts.empty() &&
                     infoTexts.back() == "core_countingResult");
        }
        bool cancelCounting = false;
    };
    TFileSystemRegistrySnapshot registry;
    TPatternDisk disk(64);
    TFakeVolume volume(&disk);
    TScanScript script;
    // Root: a file, "a" (two files), "b" (an empty folder and "c" with a
    // file): 4 files and 4 folders, of which the analyser met one file.
    const auto buildTree = [&volume](TRecovery& engine, TAbstractAnalyser& analyser, int64_t call) {
        if (call != 0) {
            return;
        }
        auto add = [&volume](TVolumeItem* parent, const char* name, bool folder) {
            return parent->addNewChild(std::make_unique<TFakeItem>(name, &volume, folder));
        };
        TVolumeItem* root = engine.getRootItem();
        analyser.OnItemFound(&analyser, add(root, "loose", false));
        TVolumeItem* a = add(root, "a", true);
        add(a, "a1", false);
        add(a, "a2", false);
        TVolumeItem* b = add(root, "b", true);
        add(b, "empty", true);
        add(add(b, "c", true), "c1", false);
    };
    RegisterScriptAnalyser(fsFAT, &script);
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "whole");
        script.clear();
        script.onBlock = buildTree;
        // Every clock read moves three seconds on: each folder reports.
        TManualClock clock;
        clock.step = 3000000;
        TRecovery engine(clock.clock());
        TCancelWhileCounting listener;
        listener.cancelCounting = cancel;
        engine.setListener(&listener);
        PrepareScan(engine, &disk, scanLostFiles);
        engine.FCountResultAtScanEnd = true;
        engine.doScan();

        EXPECT_EQ(script.analysed.load(), 64);
        const auto counting =
            std::find(listener.infoTexts.begin(), listener.infoTexts.end(), "core_countingResult");
        ASSERT_NE(counting, listener.infoTexts.end());
        const auto walkStart =
            std::find(listener.progress.rbegin(), listener.progress.rend(), -1.0);
        ASSERT_NE(walkStart, listener.progress.rend());
        const std::vector<double> shares(listener.progress.rbegin(), walkStart);
        EXPECT_EQ(engine.isCancelled(), cancel);
        const TRecoveryStatistic& statistic = *engine.getStatistic();
        if (cancel) {
            EXPECT_EQ(shares.size(), 1u);
            EXPECT_EQ(statistic.TotalFilesFound, 1);
            EXPECT_EQ(statistic.TotalFoldersFound, 0);
            continue;
        }
        // Read back to front: each share at most the one before it.
        ASSERT_GE(shares.size(), 5u);
        EXPECT_TRUE(std::is_sorted(shares.rbegin(), shares.rend()));
        EXPECT_EQ(shares.front(), 100.0);
        EXPECT_GT(shares[1], 0.0);
        EXPECT_LT(shares[1], 100.0);
        EXPECT_EQ(statistic.TotalFilesFound, 4);
        EXPECT_EQ(statistic.TotalFoldersFound, 4);
        EXPECT_EQ(listener.infoTexts.back(), "core_done");
    }
}

TEST(Scan, SkipsGoForwardOnly) {
    TLogCapture capture;
    TFileSystemRegistrySnapshot registry;
    TScanScript script;
    script.onBlock = [](TRecovery& engine, TAbstractAnalyser&, int64_t call) {
        if (call == 100) {
            engine.skipScanToOfs(engine.getScanDiskOfs() - 4096);  // backwards: ignored
        } else if (call == 200) {
            engine.skipScanToOfs(engine.getScanDiskOfs() + 10 * 512);
        } else if (call == 300) {
            engine.skipScanToOfs(int64_t(1) << 40);  // past the disk: the scan ends
        }
    };
    RegisterScriptAnalyser(fsFAT, &script);
    TPatternDisk disk(8192);
    TRecovery engine;
    PrepareScan(engine, &disk, scanLostFiles);
    engine.doScan();

    ASSERT_EQ(script.analysed.load(), 301);
    EXPECT_TRUE(std::is_sorted(script.offsets.begin(), script.offsets.end()));
    EXPECT_EQ(script.offsets[101], script.offsets[100] + 512);
    // The skip lands on the block 10 further; the loop then steps past it.
    EXPECT_EQ(script.offsets[201], script.offsets[200] + 11 * 512);
    EXPECT_TRUE(capture.sink().Has(TLogLevel::DEBUG, "skipScanToOfs from=102400 to=107520"));
    EXPECT_TRUE(capture.sink().Has(TLogLevel::REPORT,
                                   "end reason: FScanEngineBlock >= FScanEngineBlockCount"));
}

TEST(Scan, ExceptionsAreContainedAndCounted) {
    TLogCapture capture;
    TFileSystemRegistrySnapshot registry;
    TScanScript first, second;
    first.throwOnCall = 5;
    second.throwInScanEnd = true;
    RegisterScriptAnalyser(fsNTFS, &first, "TFirstScript");
    RegisterScriptAnalyser(fsFAT, &second, "TSecondScript");
    TPatternDisk disk(256);
    TRecovery engine;
    PrepareScan(engine, &disk, scanLostFiles);
    engine.FFileSystems |= fileSystemBit(fsNTFS);
    engine.doScan();

    EXPECT_EQ(first.analysed.load(), 256);
    EXPECT_EQ(second.analysed.load(), 256);  // called after the first one raised
    EXPECT_EQ(first.scanEnds.load(), 1);
    EXPECT_EQ(second.scanEnds.load(), 1);
    EXPECT_EQ(second.freed.load(), 1);
    EXPECT_EQ(engine.getFatalErrorCounter(), 2);
    EXPECT_TRUE(capture.sink().Has(TLogLevel::ERROR, "Scan Exception in analyser: TFirstScript"));
    EXPECT_TRUE(capture.sink().Has(TLogLevel::ERROR, "Exception in scanEnd (TSecondScript)"));

    // A volume that cannot say which blocks are used: each block inside it
    // counts one error and is read as free; the 8 blocks before its first
    // allocation block are not asked about.
    TVolumeScript volume;
    volume.firstAllocOffset = 4096;
    volume.throwOnUsed = true;
    RegisterScriptVolume(fsFAT, &volume);
    first.clear();
    second.clear();
    engine.getScanParams()->SkipUsedAllocBlocks = scanSettingYes;
    second.skipUsedBlocks = true;
    first.skipUsedBlocks = true;
    engine.doScan();
    EXPECT_EQ(second.analysed.load(), 256);
    EXPECT_EQ(engine.getFatalErrorCounter(), 256 - 8);
    EXPECT_TRUE(capture.sink().Has(
        TLogLevel::ERROR, "Exception in analyseVolume.isAllocationBlockUsed: TScriptVolume"));
}

TEST(Scan, FoundObjectsAreCounted) {
    TFileSystemRegistrySnapshot registry;
    TPatternDisk disk(64);
    TFakeVolume volume(&disk);
    TFakeItem folder("folder", &volume, true);
    TFakeItem file("file", &volume, false);
    // A lost partition a lost-volumes scan found: the volume in it.
    TPartition lost("lost", &disk, 8, 15);
    lost.setLost(true);
    TNamedObject fatDir("TFATDir"), indexBlock("TRcvdIndxBlk"), inode("TEXT2Inode"),
        fileRecord("TFileRecord"), other("TSomethingElse");
    TScanScript script;
    script.onBlock = [&](TRecovery&, TAbstractAnalyser& analyser, int64_t call) {
        if (call != 0) {
            return;
        }
        for (TBaseObject* obj :
             std::vector<TBaseObject*>{&folder, &file, &disk, &volume, &lost, &fatDir, &indexBlock,
                                       &inode, &fileRecord, &other, nullptr}) {
            analyser.OnItemFound(&analyser, obj);
        }
    };
    RegisterScriptAnalyser(fsFAT, &script);
    TRecovery engine;
    PrepareScan(engine, &disk, scanLostFiles);
    engine.doScan();
    const TRecoveryStatistic& statistic = *engine.getStatistic();
    EXPECT_EQ(statistic.TotalFoldersFound, 4);
    EXPECT_EQ(statistic.TotalFilesFound, 2);
    EXPECT_EQ(statistic.TotalDisksFound, 1);
    EXPECT_EQ(statistic.TotalVolumesFound, 2);
}

TEST(Scan, QuickScanReadsOnlyTheAreasNoPartitionCovers) {
    TFileSystemRegistrySnapshot registry;
    TScanScript script;
    RegisterScriptAnalyser(fsFAT, &script);
    TPatternDisk disk(16384);
    std::unique_ptr<TDisk> partition = std::make_unique<TPartition>("p1", &disk, 2048, 16373);
    ASSERT_TRUE(disk.addPartition(partition));
    TRecovery engine;
    PrepareScan(engine, &disk, scanLostVolumes);
    engine.setOption(true, ropt_QuickScan);
    engine.doScan();

    std::vector<int64_t> expected;
    for (int64_t block = 0; block < 2048; ++block) {
        expected.push_back(block * 512);
    }
    for (int64_t block = 16374; block < 16384; ++block) {
        expected.push_back(block * 512);
    }
    EXPECT_EQ(script.offsets, expected);
}

TEST(Scan, WithoutAnalysersNothingIsRead) {
    TLogCapture capture;
    TFileSystemRegistrySnapshot registry;
    TPatternDisk disk(64);
    TRecovery engine;
    PrepareScan(engine, &disk, scanLostFiles);
    engine.FFileSystems = 0;
    engine.doScan();
    EXPECT_EQ(engine.getDisk()->cachedLineCount(), 0u);
    EXPECT_TRUE(capture.sink().Has(TLogLevel::REPORT, "analyseSize: 512"));
    EXPECT_TRUE(capture.sink().Has(TLogLevel::REPORT, "scan finished"));
    EXPECT_FALSE(capture.sink().Has(TLogLevel::REPORT, "scan started"));

    TRecovery noDisk;
    noDisk.doScan();
    EXPECT_TRUE(capture.sink().Has(TLogLevel::ERROR, "error: no disk selected"));
}

namespace {

class TOrderedRawAnalyser : public TRawAnalyserBase {
public:
    TOrderedRawAnalyser(TRecovery* engine, std::vector<std::string>* order)
        : TRawAnalyserBase("TOrderedRawAnalyser", engine), order_(order) {}
    void ScanBegin() override { order_->push_back(ClassName()); }
    void AnalyseBlock(const TScanBlock&) override {}
    void ScanEnd() override {}
    int32_t PreferredAnalyseSize() override { return 512; }
    bool SkipBlock(bool, int64_t) override { return false; }
    void setMimeFilter(const std::string& filter) override { mimeFilter = filter; }
    std::string mimeFilter;

private:
    std::vector<std::string>* order_;
};

}  // namespace

TEST(Scan, AnalyserOrderFollowsTheScanType) {
    TFileSystemRegistrySnapshot registry;
    std::vector<std::string> order;
    const std::vector<std::pair<TFileSystemType, const char*>> types = {
        {fsHFS, "THFS"},   {fsExFAT, "TexFAT"}, {fsFAT, "TFAT"}, {fsEXT2, "TEXT2"},
        {fsNTFS, "TNTFS"}, {fsUDF, "TUDF"},     {fsISO, "TISO"}, {fsFoo, "TFoo"}};
    std::vector<std::unique_ptr<TScanScript>> scripts;
    for (const auto& [type, name] : types) {
        scripts.push_back(std::make_unique<TScanScript>());
        scripts.back()->beginOrder = &order;
        RegisterScriptAnalyser(type, scripts.back().get(), name);
    }
    registerRawAnalyserFactory([&order](TRecovery* engine) {
        return std::make_unique<TOrderedRawAnalyser>(engine, &order);
    });
    TPatternDisk disk(16);
    TRecovery engine;
    PrepareScan(engine, &disk, scanLostFiles);
    engine.FFileSystems = 0xFFF;
    engine.FMimeFilter = "image/jpeg";
    engine.doScan();
    EXPECT_EQ(order, (std::vector<std::string>{"TOrderedRawAnalyser", "TISO", "TUDF", "TNTFS",
                                               "TEXT2", "TFAT", "TexFAT", "THFS", "TFoo"}));
    auto* raw = static_cast<TOrderedRawAnalyser*>(engine.getRawAnalyser());
    EXPECT_EQ(raw->mimeFilter, "image/jpeg");

    order.clear();
    engine.FScanType = scanDeletedFiles;
    engine.FFileSystems = 0xFFF & ~fileSystemBit(fsRaw);
    engine.doScan();
    EXPECT_EQ(order, (std::vector<std::string>{"TNTFS", "TEXT2", "TFAT", "TexFAT", "TFoo"}));
}
