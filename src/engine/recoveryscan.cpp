// The scan: its parameters, the analysers' base and the engine's scan loop.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <tuple>

#include "disks/cachesize.h"
#include "disks/disks.h"
#include "engine/recovery.h"
#include "engine/recoverythreads.h"
#include "engine/scansaver.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "foundation/format.h"
#include "foundation/speedometer.h"

namespace kv {

TScanParams::TScanParams(TRecoveryOptions options) : TGeneralParams("TScanParams", options) {}

void TScanParams::setScanRangePercent(const TDisk& disk, uint8_t startPercent, uint8_t endPercent) {
    Log(TLogLevel::DEBUG, "setScanRangePercent %d-%d%%", startPercent, endPercent);
    const int64_t size = disk.getSize();
    // size * percent div 100 without the product overflowing on huge disks.
    auto share = [size](int64_t percent) {
        return (size / 100) * percent + (size % 100) * percent / 100;
    };
    setScanRangeOfs(disk, share(startPercent), share(endPercent));
}

void TScanParams::setScanRangeOfs(const TDisk& disk, int64_t startOfs, int64_t endOfs) {
    Log(TLogLevel::DEBUG, "setScanRangeOfs %d-%d%%", startOfs, endOfs);
    if (startOfs >= endOfs) {
        return;
    }
    const int64_t size = disk.getSize();
    const int64_t start = std::clamp<int64_t>(startOfs, 0, size);
    const int64_t end = std::min(endOfs, size);
    // A range wholly outside the disk would come out empty, which the scan
    // takes for "the whole disk".
    if (start >= end) {
        return;
    }
    ScanStartOfs = start;
    ScanEndOfs = end;
}

TAbstractAnalyser::~TAbstractAnalyser() {
    Finished = true;
    Log(TLogLevel::INFO, "freeing %s", ClassName());
}

// ---- The scan ---------------------------------------------------------------------------

namespace {

// The file-system analysers of a scan, in the order they see each block.
constexpr TFileSystemType kDeletedFilesAnalysers[] = {fsNTFS, fsEXT2, fsFAT, fsExFAT, fsFoo};
constexpr TFileSystemType kOtherScanAnalysers[] = {fsISO, fsUDF,   fsNTFS, fsEXT2,
                                                   fsFAT, fsExFAT, fsHFS,  fsFoo};

// The interval of the scan's statistics and progress events.
constexpr int64_t kScanEventIntervalMs = 2000;

// Reader objects that the analysers report and that count as found folders
// or files. The engine links no reader, so it knows them by class name.
bool isFoundFolderRecord(const char* name) {
    return std::strcmp(name, "TFATDir") == 0 || std::strcmp(name, "TRcvdIndxBlk") == 0 ||
           std::strcmp(name, "TEXT2Inode") == 0;
}
bool isFoundFileRecord(const char* name) {
    return std::strcmp(name, "TFileRecord") == 0;
}

}  // namespace

TRecoveryThread* TRecovery::startScan() {
    if (!checkDiskOpen("scan")) {
        return nullptr;
    }
    return startRecoveryThread([this] { return TScanRecoveryThread::create(this); });
}

void TRecovery::updateScanPosition() {
    ScanDiskBlock = ScanEngineBlock * diskBlocksPerScanEngineBlock + ScanEngineFirstDiskBlock;
    ScanDiskOfs = FDisk ? ScanDiskBlock << FDisk->getBlockShift() : 0;
}

int64_t TRecovery::engineBlockToAllocBlock(TVolume* volume, int64_t engineBlock) {
    const uint32_t allocSize = volume != nullptr ? volume->getAllocBlockSize() : 0;
    if (allocSize == 0) {
        return engineBlock;
    }
    if (!FDisk || diskBlocksPerScanEngineBlock <= 0) {
        // No scan geometry yet: engine blocks count from the volume's start.
        return engineBlock * scanEngineBlockSize / allocSize;
    }
    // Allocation block 0 lies at the volume's first allocation block offset,
    // which is not where engine block 0 lies in every scan.
    const int64_t diskByte =
        (engineBlock * diskBlocksPerScanEngineBlock + ScanEngineFirstDiskBlock) *
        static_cast<int64_t>(FDisk->getBlockSize());
    const int64_t relative =
        diskByte - volume->getDiskOffset() - volume->getFirstAllocBlockOffset();
    return relative < 0 ? -1 : relative / allocSize;
}

void TRecovery::skipScanToOfs(int64_t ofs) {
    const int64_t unit =
        FDisk ? static_cast<int64_t>(FDisk->getBlockSize()) * diskBlocksPerScanEngineBlock : 0;
    if (unit <= 0 || ofs <= ScanDiskOfs) {
        Log(TLogLevel::DEBUG, "skipScanToOfs from=%d to=%d ignored", ScanDiskOfs, ofs);
        return;
    }
    const int64_t from = ScanDiskOfs;
    ScanEngineBlock = std::min(ScanEngineBlock + (ofs - ScanDiskOfs) / unit, FScanEngineBlockCount);
    updateScanPosition();
    Log(TLogLevel::DEBUG, "skipScanToOfs from=%d to=%d", from, ScanDiskOfs);
}

void TRecovery::onItemFound(TAbstractAnalyser* sender, TBaseObject* obj) {
    if (obj == nullptr) {
        return;
    }
    TRecoveryStatistic& statistic = *FStatistic;
    if (auto* item = dynamic_cast<TVolumeItem*>(obj)) {
        if (item->isContainer()) {
            ++statistic.TotalFoldersFound;
        } else {
            ++statistic.TotalFilesFound;
            if (FScanSaver && sender != nullptr && sender == FRawAnalyser.get()) {
                saveWhileScanning(*item, FRawAnalyser->mayDoubtItemLater());
            }
        }
    } else if (auto* disk = dynamic_cast<TDisk*>(obj)) {
        // A lost partition a scan found stands for the volume in it: the
        // user looks for volumes, and reads "1 disks" as a disk found.
        ++(disk->isLost() ? statistic.TotalVolumesFound : statistic.TotalDisksFound);
    } else if (dynamic_cast<TVolume*>(obj) != nullptr) {
        ++statistic.TotalVolumesFound;
    }
    const char* name = obj->ClassName();
    if (isFoundFolderRecord(name)) {
        ++statistic.TotalFoldersFound;
    } else if (isFoundFileRecord(name)) {
        ++statistic.TotalFilesFound;
    }
}

void TRecovery::createScanAnalysers(bool carving, std::vector<TAbstractAnalyser*>& analysers,
                                    std::vector<std::unique_ptr<TAbstractAnalyser>>& owned) {
    if (carving) {
        analysers.push_back(FRawAnalyser.get());
        if (!FMimeFilter.empty()) {
            FRawAnalyser->setMimeFilter(FMimeFilter);
        }
        FRawAnalyser->UseSigMatcher = hasOption(ropt_UseSigMatcherInRawAnalyser);
    }
    auto add = [&](TFileSystemType type) {
        if ((FFileSystems & fileSystemBit(type)) == 0 || !hasAnalyserFactory(type)) {
            return;
        }
        if (std::unique_ptr<TAbstractAnalyser> analyser = createAnalyserInstance(type, this)) {
            analysers.push_back(analyser.get());
            owned.push_back(std::move(analyser));
        }
    };
    if (FScanType == scanDeletedFiles) {
        for (TFileSystemType type : kDeletedFilesAnalysers) {
            add(type);
        }
    } else {
        for (TFileSystemType type : kOtherScanAnalysers) {
            add(type);
        }
    }
}

void TRecovery::dumpResultTree() {
    if (!globalLogger().IsEnabled(TLogLevel::DEBUG)) {
        return;
    }
    // The top levels only: the dump loads the folders it shows.
    TVolumeTreeModel model(this);
    dumpTreeModel(model, ResultTreeDumpDepth, TLogLevel::DEBUG);
}

namespace {

// When the analysers want more than a step (a cluster at sector steps), the
// bytes they see stay here from step to step, so a step reads only its own
// block and the bytes it adds at the end: copying the whole wish again at
// every step made a scan's time grow with the wish.
class TScanWindow {
public:
    // The count bytes at disk offset ofs, of which the first own bytes (the
    // step's block) are read last: what the disk says of its last read (its
    // doubts) is then what it says of them. Valid until the next read.
    uint8_t* read(TCachedDisk& disk, int64_t ofs, int64_t count, int64_t own) {
        if (size_ < 2 * count) {
            grow(2 * count);
        }
        if (first_ < 0 || ofs < first_ || ofs > first_ + held_) {
            // Not where the last step left off (a skip, a new range): anew.
            first_ = ofs;
            held_ = 0;
        } else if (ofs - first_ + count > size_) {
            // The bytes held from this step on move to the front.
            const int64_t skip = ofs - first_;
            held_ -= skip;
            std::memmove(bytes_.get(), bytes_.get() + skip, static_cast<size_t>(held_));
            first_ = ofs;
        }
        const int64_t at = ofs - first_;
        const int64_t missing = at + count - held_;
        if (missing > 0) {
            readInto(disk, bytes_.get() + held_, missing, first_ + held_);
            held_ += missing;
        }
        readInto(disk, bytes_.get() + at, std::min(own, count), ofs);
        return bytes_.get() + at;
    }

private:
    // Only the bytes held are kept; the rest is written before it is read,
    // so the buffer is not cleared first.
    void grow(int64_t size) {
        auto larger = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(size));
        if (held_ > 0) {
            std::memcpy(larger.get(), bytes_.get(), static_cast<size_t>(held_));
        }
        bytes_ = std::move(larger);
        size_ = size;
    }

    // count bytes at a disk offset; zeros when none could be had, never the
    // bytes of an earlier read.
    void readInto(TCachedDisk& disk, uint8_t* to, int64_t count, int64_t offset) {
        if (!disk.getOfsData(static_cast<uint32_t>(count), piece_, static_cast<uint64_t>(offset)) &&
            (piece_.memory() == nullptr || piece_.getSize() != count)) {
            std::memset(to, 0, static_cast<size_t>(count));
            return;
        }
        std::memcpy(to, piece_.memory(), static_cast<size_t>(count));
    }

    std::unique_ptr<uint8_t[]> bytes_;
    int64_t size_ = 0;
    // bytes_[0] is the byte at disk offset first_; held_ bytes are read.
    int64_t first_ = -1;
    int64_t held_ = 0;
    // What the cache hands out for the bytes read.
    TDataBlock piece_;
};

}  // namespace

// What one scan works with; its steps share it.
struct TRecovery::TScanRun {
    explicit TScanRun(TMicrosecondClock clock) : speedometer(clock) {}

    TCachedDisk* disk = nullptr;
    // The volume that answers which allocation blocks are used; may be nil.
    TVolume* volume = nullptr;
    TDisk* innermost = nullptr;
    bool carving = false;
    bool skipUsed = false;
    uint32_t blockSize = 0;
    int64_t blockCount = 0;
    int64_t totalBytes = 0;
    int64_t allocPerEngine = 0;
    int64_t enginePerAlloc = 0;
    // Allocation blocks asked about per engine block. An allocation block
    // larger than the engine block still decides about the engine blocks
    // inside it, so it is asked about once for each.
    int64_t allocsToAsk = 1;
    // First and last engine block of the range.
    int64_t start = 0;
    int64_t end = 0;
    std::vector<TScanRange> quickList;
    size_t quickIndex = 0;
    // The quick-scan list is done.
    bool done = false;
    int64_t analyseSize = 0;
    uint32_t readSize = 0;
    // The bytes the analysers see when they want more than a step.
    TScanWindow window;
    // The volume's answers for the allocation blocks of the current engine
    // block: -1 not asked yet, else 0 or 1.
    std::vector<int8_t> usedCache;
    std::vector<TAbstractAnalyser*> analysers;
    // The analysers the scan made (all but the carving analyser), in list
    // order.
    std::vector<std::unique_ptr<TAbstractAnalyser>> owned;
    TSpeedoMeter speedometer;
    TScanReadWatch reads;
};

void TRecovery::doScan() {
    Log(TLogLevel::REPORT, "-------------- doScan: scanType=%s ----------------",
        std::string(ScanTypeName(FScanType)));
    if (!checkDiskOpen("scan")) {
        return;
    }

    resetFatalErrorCounter();
    FCancelled = false;
    FScanUnread = {};
    FScanUnreadFolders.clear();
    FDisk->invalidate();
    openDiskAsVolume(false);
    TScanRun run(FClock);
    run.disk = FDisk.get();
    run.volume = AnalyseVolume.get();
    run.skipUsed = FScanParams->SkipUsedAllocBlocks == scanSettingYes;
    FScanParams->Options = FOptions;
    FScanParams->reset();
    run.carving = (FFileSystems & fileSystemBit(fsRaw)) != 0 && FRawAnalyser != nullptr;

    prepareScanGeometry(run);
    // Deleted entries are looked for in a mounted volume's own structures:
    // without one, 0 items found would pass for a volume without deleted
    // files.
    const bool noVolume = FScanType == scanDeletedFiles && AnalyseVolumeFSType == fsNone;
    if (noVolume) {
        Log(TLogLevel::ERROR,
            "deleted-files scan: no file system could be mounted on %s, so its deleted files "
            "cannot be listed; a lost-files scan searches the whole disk",
            run.disk->getName());
    }
    createScanRoot(run);
    run.analysers.reserve(16);
    createScanAnalysers(run.carving, run.analysers, run.owned);
    prepareScanRange(run);
    logScanSetup(run);
    prepareAnalysers(run);

    fireProgressEvent(true, -1.0);
    if (hasOption(ropt_AutoBlockOffsetDetection)) {
        fireRecoveryInfoMsg(translate("blockOffsetDetection"), 1);
        blockOffsetDetection(run.disk);
    }

    FScanStopWatch.Start();
    FStatistic->reset();
    FBlockMapVolumes.clear();
    fireRecoveryStatistics(FStatistic.get());
    run.speedometer.Start();

    if (!run.analysers.empty()) {
        std::optional<TCacheSizeAtLeast> carvingCache;
        if (run.carving) {
            carvingCache.emplace(run.disk, FCarvingScanCacheSize);
        }
        Log(TLogLevel::INFO, "start scan: calling analysers.scanbegin");
        fireRecoveryInfoMsg(translate("analyserScanBegin"), 1);
        for (TAbstractAnalyser* analyser : run.analysers) {
            analyser->ScanBegin();
        }
        fireRecoveryInfoMsg(translate("scanning"), 1);
        Log(TLogLevel::REPORT, "------------ scan started ------------");
        beginSaveWhileScanning(run.carving);
        scanBlocks(run);
        // The window dies with the run: nothing may point into it.
        FDataBlock.release();
        endScanAnalysers(run);
        endSaveWhileScanning();
        if (FScanType == scanDeletedFiles) {
            walkScanResult(true);
        } else if (FScanType == scanLostFiles && FCountResultAtScanEnd && !FCancelled) {
            walkScanResult(false);
        }
    }

    Log(TLogLevel::REPORT, "--------------- scan finished -----------------");
    // Carving may still have found files; a scan that found nothing at all
    // on a disk without a volume did not succeed.
    if (noVolume && (!run.carving || FStatistic->TotalFilesFound == 0)) {
        incFatalErrorCounter();
    }
    run.analysers.clear();
    run.owned.clear();
    FStatistic->logStatistic();
    if (globalLogger().IsEnabled(TLogLevel::DEBUG) && run.innermost->badBlocks()) {
        Log(TLogLevel::DEBUG, "%s", run.innermost->badBlocks()->getAsText());
    }
    dumpResultTree();
}

void TRecovery::prepareScanGeometry(TScanRun& run) {
    TVolume* volume = run.volume;
    run.blockSize = run.disk->getBlockSize();
    run.blockCount = static_cast<int64_t>(run.disk->getBlockCount());
    const bool mounted = volume != nullptr && volume->hasFlags(flag_mountSuccess);
    scanEngineBlockSize = static_cast<int32_t>(run.blockSize);
    if (FScanType == scanDeletedFiles && !run.carving && mounted) {
        scanEngineBlockSize =
            static_cast<int32_t>(std::max<uint32_t>(run.blockSize, volume->getAllocBlockSize()));
    }
    logAnalyseVolume(run);

    ScanEngineFirstDiskBlock = 0;
    if (FScanType == scanDeletedFiles && volume != nullptr && run.blockSize > 0) {
        ScanEngineFirstDiskBlock = std::clamp<int64_t>(
            volume->getFirstAllocBlockOffset() / run.blockSize, 0, run.blockCount);
    }
    diskBlocksPerScanEngineBlock = std::max<int32_t>(
        static_cast<int32_t>(run.blockSize ? scanEngineBlockSize / run.blockSize : 1), 1);
    FScanEngineBlockCount =
        (run.blockCount - ScanEngineFirstDiskBlock) / diskBlocksPerScanEngineBlock;
    const uint32_t allocSize = volume != nullptr ? volume->getAllocBlockSize() : 0;
    run.allocPerEngine = allocSize ? scanEngineBlockSize / allocSize : 0;
    run.enginePerAlloc = allocSize ? allocSize / scanEngineBlockSize : 0;
    run.allocsToAsk = std::max<int64_t>(run.allocPerEngine, 1);
    run.usedCache.assign(static_cast<size_t>(run.allocsToAsk), -1);
    run.totalBytes = static_cast<int64_t>(run.blockSize) * run.blockCount;

    if (FScanType == scanDeletedFiles) {
        if (FScanParams->SkipUsedAllocBlocks == scanSettingAuto) {
            run.skipUsed = true;
        }
    } else if (FScanParams->SkipUsedAllocBlocks == scanSettingAuto) {
        run.skipUsed = false;
    }
}

void TRecovery::logAnalyseVolume(const TScanRun& run) {
    TVolume* volume = run.volume;
    if (volume != nullptr) {
        Log(TLogLevel::REPORT, "analysevolume: name=%s, class=%s, diskOffset=%d", volume->getName(),
            volume->ClassName(), volume->getDiskOffset());
        Log(TLogLevel::REPORT, "allocBlocksize=%d, mskipUsedScanBlocks=%d",
            volume->getAllocBlockSize(), run.skipUsed ? 1 : 0);
    }
    TDisk* volumeDisk =
        volume != nullptr && volume->getDisk() != nullptr ? volume->getDisk() : run.disk;
    Log(TLogLevel::REPORT, "analyservolume.disk: name=%s, mountPoint=%s, devicePath=%s",
        volumeDisk->getName(), volumeDisk->getMountPoint(), volumeDisk->getDevicePath());
    Log(TLogLevel::REPORT, "analyservolume.disk: size=%d bytes / %s ", volumeDisk->getSize(),
        FormatByteSize(static_cast<uint64_t>(std::max<int64_t>(volumeDisk->getSize(), 0))));
    Log(TLogLevel::REPORT, "analyservolume.disk: physicalBlockOfs=%d, blockSize=%d",
        volumeDisk->physicalBlockOfs(), volumeDisk->getBlockSize());
    if (TDisk* inner = volumeDisk->getInnermostDisk(); inner->badBlocks()) {
        Log(TLogLevel::REPORT,
            "analyservolume.disk: autoAddBadBlocks=%d, autoSkipBadBlocks=%d, "
            "badBlockTable.Count=%d",
            volumeDisk->autoAddBadBlocks() ? 1 : 0, volumeDisk->autoSkipBadBlocks() ? 1 : 0,
            static_cast<int64_t>(inner->badBlocks()->getCount()));
    }
}

void TRecovery::createScanRoot(const TScanRun& run) {
    std::unique_ptr<TVolumeItem> root;
    const std::string rootName = translate(FScanType == scanDeletedFiles ? "Deleted" : "Lost");
    if (run.volume != nullptr) {
        run.volume->createRootItem(rootName);
        root = run.volume->releaseRootItem();
    } else {
        root = std::make_unique<TDummyVolumeItem>(rootName, nullptr, true);
        root->setStatus(IS_FS_ROOT, true);
    }
    root->setStatus(FScanType == scanDeletedFiles ? DELETED : LOST, true);
    setRootItem(std::move(root));
}

void TRecovery::prepareScanRange(TScanRun& run) {
    run.start = 0;
    run.end = FScanEngineBlockCount - 1;
    const int64_t diskSize = run.disk->getSize();
    if (FScanParams->ScanStartOfs == 0 && FScanParams->ScanEndOfs == 0) {
        FScanParams->ScanEndOfs = diskSize;
    }
    if (FScanParams->ScanStartOfs < FScanParams->ScanEndOfs && diskSize > 0) {
        const auto count = static_cast<double>(FScanEngineBlockCount);
        const auto size = static_cast<double>(diskSize);
        run.start = std::llround(static_cast<double>(FScanParams->ScanStartOfs) * count / size);
        run.end = std::llround(static_cast<double>(FScanParams->ScanEndOfs) * count / size) - 1;
        // The fields are public: a start before the disk would read before it.
        run.start = std::max<int64_t>(run.start, 0);
    }

    run.innermost = run.disk->getInnermostDisk();
    Log(TLogLevel::INFO, "scanDisk.PartitionList.Size = %d",
        static_cast<int64_t>(run.innermost->getPartitionCount()));
    if (hasOption(ropt_QuickScan) && FScanType == scanLostVolumes &&
        run.innermost->getPartitionCount() > 0) {
        createQuickScanList(run.innermost, run.quickList);
        if (!run.quickList.empty()) {
            run.end = FScanEngineBlockCount - 1;
            run.start = run.quickList[0].first / diskBlocksPerScanEngineBlock;
        }
    }

    FBytesScanned = 0;
    ScanEngineBlock = run.start;
    updateScanPosition();
}

void TRecovery::logScanSetup(const TScanRun& run) {
    const int64_t diskSize = run.disk->getSize();
    Log(TLogLevel::REPORT, "skipUsedScanBlocks: %d", run.skipUsed ? 1 : 0);
    Log(TLogLevel::REPORT, "disk.BlockSize (bytes): %d", run.blockSize);
    Log(TLogLevel::REPORT, "disk.Size (bytes): %d", diskSize);
    Log(TLogLevel::REPORT, "diskBlocksPerScanEngineBlock (blocks): %d",
        diskBlocksPerScanEngineBlock);
    Log(TLogLevel::REPORT, "scanEngineBlockSize (bytes): %d", scanEngineBlockSize);
    Log(TLogLevel::REPORT, "scanEngineBlockCount (allocblocks): %d", FScanEngineBlockCount);
    Log(TLogLevel::REPORT, "scanEngineBlock (allocblocks): %d", ScanEngineBlock);
    Log(TLogLevel::REPORT, "scanDiskOfs (bytes): %d", ScanDiskOfs);
    Log(TLogLevel::REPORT, "scanDiskBlock (blocks): %d", ScanDiskBlock);
    Log(TLogLevel::REPORT, "ScanEngineFirstDiskBlock (blocks): %d", ScanEngineFirstDiskBlock);
    Log(TLogLevel::REPORT, "scanEngineStartBlock (allocblocks): %d", run.start);
    Log(TLogLevel::REPORT, "scanEngineEndBlock (allocblocks): %d", run.end);
    Log(TLogLevel::REPORT, "scanRange in ofs: %d-%d", FScanParams->ScanStartOfs,
        FScanParams->ScanEndOfs);
    Log(TLogLevel::REPORT, "scanRange in percent: %d-%d",
        diskSize > 0 ? FScanParams->ScanStartOfs * 100 / diskSize : 0,
        diskSize > 0 ? FScanParams->ScanEndOfs * 100 / diskSize : 0);
    Log(TLogLevel::REPORT, "AllocBlocksPerScanEngineBlock: %d", run.allocPerEngine);
    Log(TLogLevel::REPORT, "ScanEngineBlocksPerAllocBlock: %d", run.enginePerAlloc);
}

void TRecovery::prepareAnalysers(TScanRun& run) {
    run.analyseSize = scanEngineBlockSize;
    for (TAbstractAnalyser* analyser : run.analysers) {
        const int32_t preferred = analyser->PreferredAnalyseSize();
        Log(TLogLevel::REPORT, "Analyser %s: preferred analyse size: %d",
            std::string(analyser->ClassName()), preferred);
        run.analyseSize = std::max<int64_t>(run.analyseSize, preferred);
        analyser->OnItemFound = [this](TAbstractAnalyser* sender, TBaseObject* obj) {
            onItemFound(sender, obj);
        };
    }
    // The cache hands out at most this much at once.
    run.analyseSize = std::min<int64_t>(run.analyseSize, TDisk::kMaxByteRead);
    run.readSize = static_cast<uint32_t>(run.analyseSize);
    Log(TLogLevel::REPORT, "analyseSize: %d", run.analyseSize);
}

void TRecovery::scanBlocks(TScanRun& run) {
    while (ScanEngineBlock < FScanEngineBlockCount && !run.done) {
        if (ScanEngineBlock > run.end) {
            Log(TLogLevel::REPORT, "end reason: FScanEngineBlock > ScanEngineEndBlock (%d > %d).",
                ScanEngineBlock, run.end);
            break;
        }
        bool goOn = true;
        try {
            goOn = scanBlock(run);
        } catch (const std::exception&) {
            incFatalErrorCounter();
            Log(TLogLevel::ERROR, "Exception in recovery loop at ScanDiskBlock=%d, ScanDiskOfs=%d",
                ScanDiskBlock, ScanDiskOfs);
        }
        if (!goOn) {
            break;
        }
        advanceScan(run);
    }

    if (FScanSaver && run.reads.stoppedAt() >= 0) {
        // The files still found at the scan's end (the one open then runs
        // to the disk's end) keep only what reads.
        FScanSaver->mediumStopped();
    }
    if (ScanEngineBlock >= FScanEngineBlockCount) {
        Log(TLogLevel::REPORT, "end reason: FScanEngineBlock >= FScanEngineBlockCount (%d >= %d)",
            ScanEngineBlock, FScanEngineBlockCount);
    }
    Log(TLogLevel::REPORT,
        "end of scan; ScanCanTerminate=%d, ScanEngineBlock=%d, scanDiskBlock=%d, "
        "scanDiskOfs=%d",
        run.done ? 1 : 0, ScanEngineBlock, ScanDiskBlock, ScanDiskOfs);
    Log(TLogLevel::REPORT, "DiskErrorCounter: %d", run.disk->getErrorCounter());
    const int64_t rangeFirst = run.start * diskBlocksPerScanEngineBlock + ScanEngineFirstDiskBlock;
    FScanUnread = run.reads.finish(rangeFirst, scanRangeEnd(run), run.innermost->badBlocks());
    if (FScanUnread.sectors > 0) {
        Log(TLogLevel::REPORT, "%d sectors could not be read; the scan did not see them",
            FScanUnread.sectors);
    }
    run.speedometer.Update();
    run.speedometer.LogResults();
    fireRecoveryStatistics(FStatistic.get());
    run.quickList.clear();
}

bool TRecovery::isScanAllocBlockUsed(TScanRun& run, int64_t firstAlloc, int64_t index) {
    int8_t& answer = run.usedCache[static_cast<size_t>(index)];
    if (answer < 0) {
        answer = run.volume->isAllocationBlockUsed(firstAlloc + index) ? 1 : 0;
    }
    return answer != 0;
}

bool TRecovery::scanBlock(TScanRun& run) {
    TVolume* volume = run.volume;
    const int64_t firstAlloc = engineBlockToAllocBlock(volume, ScanEngineBlock);
    const bool insideVolume = firstAlloc >= 0;
    if (volume != nullptr) {
        std::fill(run.usedCache.begin(), run.usedCache.end(), -1);
    }
    bool used = false;
    if (volume != nullptr && insideVolume) {
        try {
            for (int64_t j = 0; j < run.allocsToAsk && !used; ++j) {
                used = isScanAllocBlockUsed(run, firstAlloc, j);
            }
        } catch (const std::exception&) {
            used = false;
            // Asked again below, where an exception ends only this block.
            std::fill(run.usedCache.begin(), run.usedCache.end(), 0);
            incFatalErrorCounter();
            Log(TLogLevel::ERROR, "Exception in analyseVolume.isAllocationBlockUsed: %s",
                std::string(volume->ClassName()));
        }
    }
    FBlockUsed = used;

    bool allFinished = true;
    // A block outside the volume belongs to no allocation block: nothing in
    // it is in use.
    bool mustRead = !run.skipUsed || (volume != nullptr && !insideVolume);
    for (TAbstractAnalyser* analyser : run.analysers) {
        if (analyser->Finished) {
            continue;
        }
        allFinished = false;
        if (mustRead) {
            continue;
        }
        for (int64_t j = 0; j < run.allocsToAsk; ++j) {
            const bool blockUsed = volume != nullptr && isScanAllocBlockUsed(run, firstAlloc, j);
            if (!analyser->SkipBlock(blockUsed, firstAlloc + j)) {
                mustRead = true;
                break;
            }
        }
    }
    if (mustRead && !allFinished) {
        readScanBlock(run);
        if (!watchScanRead(run)) {
            return false;
        }
        analyseScanBlock(run);
        if (int64_t block = -1; FScanSaver && FScanSaver->foundMediumStopped(block)) {
            // The body of a file found could not be read on, at a block the
            // scan read before: it would read no further. It saw this block,
            // so what it did not see begins after it; after its last block
            // it saw everything, and the save tells of the stop.
            const int64_t next = ScanDiskBlock + diskBlocksPerScanEngineBlock;
            if (next < scanRangeEnd(run)) {
                run.reads.stopAt(next);
                Log(TLogLevel::ERROR,
                    "end reason: the medium stopped answering (the body of a file found could "
                    "not be read from block %d); the scan stops at block %d",
                    block, next);
                return false;
            }
        }
    }
    run.speedometer.AddBytes(static_cast<uint64_t>(scanEngineBlockSize));
    return reportScanProgress(run);
}

void TRecovery::readScanBlock(TScanRun& run) {
    if (ScanDiskOfs + static_cast<int64_t>(run.readSize) > run.totalBytes) {
        run.readSize = static_cast<uint32_t>(std::max<int64_t>(run.totalBytes - ScanDiskOfs, 0));
    }
    if (static_cast<int64_t>(run.readSize) > scanEngineBlockSize) {
        uint8_t* bytes = run.window.read(*run.disk, ScanDiskOfs, run.readSize, scanEngineBlockSize);
        FDataBlock.setPtr(bytes, 1, run.readSize);
        return;
    }
    if (!run.disk->getOfsData(run.readSize, FDataBlock, static_cast<uint64_t>(ScanDiskOfs)) &&
        (FDataBlock.memory() == nullptr || FDataBlock.getSize() != run.readSize)) {
        // Nothing could be had: the analysers see zeros, never the bytes of
        // an earlier block.
        if (FDataBlock.alloc(1, run.readSize)) {
            std::memset(FDataBlock.memory(), 0, run.readSize);
        }
    }
}

bool TRecovery::watchScanRead(TScanRun& run) {
    bool gone = false;
    const auto askGone = [&] { return gone = MediumGone(run.disk); };
    if (!run.reads.noteRead(static_cast<uint64_t>(ScanDiskBlock),
                            static_cast<uint64_t>(diskBlocksPerScanEngineBlock),
                            run.disk->lastReadDoubts(), askGone)) {
        return true;
    }
    if (!gone && readsFurtherOn(run)) {
        Log(TLogLevel::WARNING,
            "no block could be read from block %d to block %d, but blocks further on read: the "
            "scan reads on through the bad area",
            run.reads.stoppedAt(), ScanDiskBlock + diskBlocksPerScanEngineBlock - 1);
        run.reads.resume();
        return true;
    }
    Log(TLogLevel::ERROR,
        "end reason: the medium stopped answering at block %d (%s); the scan stops at block %d",
        run.reads.stoppedAt(), gone ? "it is gone" : "no block of a long run could be read",
        ScanDiskBlock);
    return false;
}

int64_t TRecovery::scanRangeEnd(const TScanRun& run) const {
    return std::min((run.end + 1) * diskBlocksPerScanEngineBlock + ScanEngineFirstDiskBlock,
                    run.blockCount);
}

bool TRecovery::readsFurtherOn(TScanRun& run) {
    const int64_t rangeEnd = scanRangeEnd(run);
    const int64_t from = ScanDiskBlock + diskBlocksPerScanEngineBlock;
    if (from >= rangeEnd) {
        return false;
    }
    std::vector<int64_t> probes;
    const int64_t step = TScanReadWatch::kStopAfterFailedBlocks * diskBlocksPerScanEngineBlock;
    for (int64_t distance = step; from + distance < rangeEnd - 1; distance *= 2) {
        probes.push_back(from + distance);
    }
    probes.push_back(rangeEnd - 1);
    std::vector<uint8_t> buffer(run.disk->getBlockSize());
    for (const int64_t block : probes) {
        if (run.disk->readBlocks(1, buffer.data(), static_cast<uint64_t>(block)) &&
            run.disk->lastReadWasWhole()) {
            return true;
        }
        if (MediumGone(run.disk)) {
            return false;
        }
    }
    return false;
}

void TRecovery::walkScanResult(bool noteUnread) {
    TVolumeItem* root = FRootItem.get();
    if (root == nullptr) {
        return;
    }
    // The analysers count what they meet: entries of a folder met twice,
    // not those of a FAT12/16 root (which lies before the clusters), nor
    // the live files of the volume beside the deleted ones. The result is
    // what the user sees and saves: each file and folder below the root
    // once, as a save of all of them counts them.
    //
    // Listing a folder may read the medium, which on a large or slow disk
    // takes long: the walk reports how far it is and stops when the user
    // cancels, leaving the analysers' counts. How far: each folder holds a
    // share of the whole, split evenly among its entries, and the shares
    // of the entries done add up (never going back, 100 at the end).
    fireRecoveryInfoMsg(translate("countingResult"), 1);
    fireProgressEvent(true, -1.0);
    struct TPending {
        TVolumeItem* folder;
        std::string path;
        size_t depth;
        double share;
    };
    int64_t files = 0;
    int64_t folders = 0;
    double done = 0.0;
    constexpr size_t kMaxDepth = 4096;
    std::vector<TPending> pending{{root, std::string(), 0, 1.0}};
    while (!pending.empty()) {
        if (!fireProgress(std::min(done * 100.0, 100.0))) {
            Log(TLogLevel::INFO, "counting the scan's result: cancel");
            FCancelled = true;
            return;
        }
        const TPending entry = std::move(pending.back());
        pending.pop_back();
        TVolumeItem* folder = entry.folder;
        if (folder->hasStatus(SKIPFOREACH) || entry.depth > kMaxDepth) {
            done += entry.share;
            continue;
        }
        {
            const std::lock_guard tree(FItemTreeLock);
            if (folder->getChildCount(true) == 0) {
                folder->addChildren(0, 0);
            }
        }
        const std::string reason = noteUnread ? folder->unreadEntriesReason() : std::string();
        if (!reason.empty()) {
            FScanUnreadFolders.push_back((entry.path.empty() ? folder->getName() : entry.path) +
                                         ": " + reason);
            Log(TLogLevel::ERROR, "%s", FScanUnreadFolders.back());
        }
        const uint32_t count = folder->getChildCount(true);
        if (count == 0) {
            done += entry.share;
            continue;
        }
        const double share = entry.share / count;
        for (uint32_t i = count; i-- > 0;) {
            TVolumeItem* child = folder->getChild(i, true);
            if (child == nullptr || !child->isContainer()) {
                files += child != nullptr ? 1 : 0;
                done += share;
                continue;
            }
            ++folders;
            pending.push_back(
                {child, entry.path.empty() ? child->getName() : entry.path + "/" + child->getName(),
                 entry.depth + 1, share});
        }
    }
    FStatistic->TotalFilesFound = files;
    FStatistic->TotalFoldersFound = folders;
    fireProgressEvent(true, 100.0);
    fireRecoveryInfoMsg(translate("done"), 1);
}

void TRecovery::analyseScanBlock(TScanRun& run) {
    // Every analyser sees the position of the bytes it gets, also when one
    // before it has moved the scan on.
    const TScanBlock block{ScanDiskOfs, ScanDiskBlock, FDataBlock};
    for (TAbstractAnalyser* analyser : run.analysers) {
        if (analyser->Finished) {
            continue;
        }
        try {
            analyser->AnalyseBlock(block);
        } catch (const std::exception&) {
            incFatalErrorCounter();
            Log(TLogLevel::ERROR, "Scan Exception in analyser: %s",
                std::string(analyser->ClassName()));
        }
    }
}

bool TRecovery::reportScanProgress(TScanRun& run) {
    if (FBytesScanned % 4096 != 0) {
        return true;
    }
    FScanStopWatch.Stop();
    if (FScanStopWatch.ElapsedMilliSeconds() < kScanEventIntervalMs) {
        return true;
    }
    fireRecoveryStatistics(FStatistic.get());
    run.speedometer.Update();
    const double percent = static_cast<double>(ScanEngineBlock - run.start) /
                           static_cast<double>(std::max<int64_t>(run.end - run.start, 1)) * 100.0;
    if (!fireProgressEvent(true, percent)) {
        Log(TLogLevel::INFO, "fireProgressEvent: cancel");
        FCancelled = true;
        return false;
    }
    FScanStopWatch.Start();
    run.speedometer.Start();
    return true;
}

void TRecovery::advanceScan(TScanRun& run) {
    ++ScanEngineBlock;
    FBytesScanned += scanEngineBlockSize;
    updateScanPosition();
    if (run.quickList.empty()) {
        return;
    }
    const TScanRange& range = run.quickList[run.quickIndex];
    if (ScanEngineBlock < range.first / diskBlocksPerScanEngineBlock ||
        ScanEngineBlock > range.last / diskBlocksPerScanEngineBlock) {
        if (++run.quickIndex < run.quickList.size()) {
            skipScanToOfs(run.quickList[run.quickIndex].first *
                          static_cast<int64_t>(run.blockSize));
        } else {
            run.done = true;
        }
    }
}

void TRecovery::endScanAnalysers(TScanRun& run) {
    Log(TLogLevel::INFO, "stopping %d analysers", static_cast<int64_t>(run.analysers.size()));
    fireRecoveryInfoMsg(translate("analyserScanEnd"), 1);
    size_t next = 0;
    for (TAbstractAnalyser* analyser : run.analysers) {
        try {
            analyser->ScanEnd();
        } catch (const std::exception&) {
            incFatalErrorCounter();
            Log(TLogLevel::ERROR, "Exception in scanEnd (%s)", std::string(analyser->ClassName()));
        }
        if (analyser != FRawAnalyser.get()) {
            // owned holds the others in list order.
            run.owned[next++].reset();
        }
    }
    fireRecoveryInfoMsg(translate("done"), 1);
    Log(TLogLevel::INFO, "all analysers stopped");
}

}  // namespace kv
