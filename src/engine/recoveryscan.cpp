// The scan: its parameters, the analysers' base and the engine's scan loop.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "disks/disks.h"
#include "engine/recovery.h"
#include "engine/recoverythreads.h"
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

void TRecovery::onItemFound(TAbstractAnalyser* /*sender*/, TBaseObject* obj) {
    if (obj == nullptr) {
        return;
    }
    TRecoveryStatistic& statistic = *FStatistic;
    if (auto* item = dynamic_cast<TVolumeItem*>(obj)) {
        if (item->isContainer()) {
            ++statistic.TotalFoldersFound;
        } else {
            ++statistic.TotalFilesFound;
        }
    } else if (dynamic_cast<TDisk*>(obj) != nullptr) {
        ++statistic.TotalDisksFound;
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

void TRecovery::doScan() {
    Log(TLogLevel::REPORT, "-------------- doScan: scanType=%s ----------------",
        std::string(ScanTypeName(FScanType)));
    if (!FDisk) {
        Log(TLogLevel::ERROR, "error: no disk selected");
        return;
    }

    resetFatalErrorCounter();
    FCancelled = false;
    FDisk->invalidate();
    openDiskAsVolume(false);
    TCachedDisk* disk = FDisk.get();
    TVolume* volume = AnalyseVolume.get();

    bool skipUsed = FScanParams->SkipUsedAllocBlocks == scanSettingYes;
    FScanParams->Options = FOptions;
    FScanParams->reset();
    const bool carving = (FFileSystems & fileSystemBit(fsRaw)) != 0 && FRawAnalyser != nullptr;

    const uint32_t blockSize = disk->getBlockSize();
    const auto blockCount = static_cast<int64_t>(disk->getBlockCount());
    const bool mounted = volume != nullptr && volume->hasFlags(flag_mountSuccess);
    scanEngineBlockSize = static_cast<int32_t>(blockSize);
    if (FScanType == scanDeletedFiles && !carving && mounted) {
        scanEngineBlockSize =
            static_cast<int32_t>(std::max<uint32_t>(blockSize, volume->getAllocBlockSize()));
    }

    if (volume != nullptr) {
        Log(TLogLevel::REPORT, "analysevolume: name=%s, class=%s, diskOffset=%d", volume->getName(),
            volume->ClassName(), volume->getDiskOffset());
        Log(TLogLevel::REPORT, "allocBlocksize=%d, mskipUsedScanBlocks=%d",
            volume->getAllocBlockSize(), skipUsed ? 1 : 0);
    }
    TDisk* volumeDisk =
        volume != nullptr && volume->getDisk() != nullptr ? volume->getDisk() : disk;
    Log(TLogLevel::REPORT, "analyservolume.disk: name=%s, mountPoint=%s, devicePath=%s",
        volumeDisk->getName(), volumeDisk->getMountPoint(), volumeDisk->getDevicePath());
    Log(TLogLevel::REPORT, "analyservolume.disk: size=%d bytes / %s ", volumeDisk->getSize(),
        FormatByteSize(static_cast<uint64_t>(std::max<int64_t>(volumeDisk->getSize(), 0))));
    Log(TLogLevel::REPORT, "analyservolume.disk: physicalBlockOfs=%d, blockSize=%d",
        volumeDisk->physicalBlockOfs, volumeDisk->getBlockSize());
    if (TDisk* inner = volumeDisk->getInnermostDisk(); inner->badBlocks) {
        Log(TLogLevel::REPORT,
            "analyservolume.disk: autoAddBadBlocks=%d, autoSkipBadBlocks=%d, "
            "badBlockTable.Count=%d",
            volumeDisk->autoAddBadBlocks ? 1 : 0, volumeDisk->autoSkipBadBlocks ? 1 : 0,
            static_cast<int64_t>(inner->badBlocks->getCount()));
    }

    ScanEngineFirstDiskBlock = 0;
    if (FScanType == scanDeletedFiles && volume != nullptr && blockSize > 0) {
        ScanEngineFirstDiskBlock =
            std::clamp<int64_t>(volume->getFirstAllocBlockOffset() / blockSize, 0, blockCount);
    }
    diskBlocksPerScanEngineBlock =
        std::max<int32_t>(static_cast<int32_t>(blockSize ? scanEngineBlockSize / blockSize : 1), 1);
    FScanEngineBlockCount = (blockCount - ScanEngineFirstDiskBlock) / diskBlocksPerScanEngineBlock;
    const uint32_t allocSize = volume != nullptr ? volume->getAllocBlockSize() : 0;
    const int64_t allocPerEngine = allocSize ? scanEngineBlockSize / allocSize : 0;
    const int64_t enginePerAlloc = allocSize ? allocSize / scanEngineBlockSize : 0;
    // Allocation blocks asked about per engine block. An allocation block
    // larger than the engine block still decides about the engine blocks
    // inside it, so it is asked about once for each.
    const int64_t allocsToAsk = std::max<int64_t>(allocPerEngine, 1);

    std::unique_ptr<TVolumeItem> root;
    if (FScanType == scanDeletedFiles) {
        if (FScanParams->SkipUsedAllocBlocks == scanSettingAuto) {
            skipUsed = true;
        }
    } else if (FScanParams->SkipUsedAllocBlocks == scanSettingAuto) {
        skipUsed = false;
    }
    const std::string rootName = translate(FScanType == scanDeletedFiles ? "Deleted" : "Lost");
    if (volume != nullptr) {
        volume->createRootItem(rootName);
        root = volume->releaseRootItem();
    } else {
        root = std::make_unique<TDummyVolumeItem>(rootName, nullptr, true);
        root->setStatus(IS_FS_ROOT, true);
    }
    root->setStatus(FScanType == scanDeletedFiles ? DELETED : LOST, true);
    setRootItem(std::move(root));

    const int64_t totalBytes = static_cast<int64_t>(blockSize) * blockCount;
    TSpeedoMeter speedometer(FClock);
    std::vector<TAbstractAnalyser*> analysers;
    analysers.reserve(16);
    std::vector<std::unique_ptr<TAbstractAnalyser>> owned;
    createScanAnalysers(carving, analysers, owned);

    int64_t start = 0;
    int64_t end = FScanEngineBlockCount - 1;
    const int64_t diskSize = disk->getSize();
    if (FScanParams->ScanStartOfs == 0 && FScanParams->ScanEndOfs == 0) {
        FScanParams->ScanEndOfs = diskSize;
    }
    if (FScanParams->ScanStartOfs < FScanParams->ScanEndOfs && diskSize > 0) {
        const auto count = static_cast<double>(FScanEngineBlockCount);
        const auto size = static_cast<double>(diskSize);
        start = std::llround(static_cast<double>(FScanParams->ScanStartOfs) * count / size);
        end = std::llround(static_cast<double>(FScanParams->ScanEndOfs) * count / size) - 1;
        // The fields are public: a start before the disk would read before it.
        start = std::max<int64_t>(start, 0);
    }

    TDisk* innermost = disk->getInnermostDisk();
    Log(TLogLevel::INFO, "scanDisk.PartitionList.Size = %d",
        static_cast<int64_t>(innermost->getPartitionCount()));
    std::vector<TScanRange> quickList;
    size_t quickIndex = 0;
    if (hasOption(ropt_QuickScan) && FScanType == scanLostVolumes &&
        innermost->getPartitionCount() > 0) {
        createQuickScanList(innermost, quickList);
        if (!quickList.empty()) {
            end = FScanEngineBlockCount - 1;
            start = quickList[0].first / diskBlocksPerScanEngineBlock;
        }
    }

    FBytesScanned = 0;
    ScanEngineBlock = start;
    updateScanPosition();
    Log(TLogLevel::REPORT, "skipUsedScanBlocks: %d", skipUsed ? 1 : 0);
    Log(TLogLevel::REPORT, "disk.BlockSize (bytes): %d", blockSize);
    Log(TLogLevel::REPORT, "disk.Size (bytes): %d", diskSize);
    Log(TLogLevel::REPORT, "diskBlocksPerScanEngineBlock (blocks): %d",
        diskBlocksPerScanEngineBlock);
    Log(TLogLevel::REPORT, "scanEngineBlockSize (bytes): %d", scanEngineBlockSize);
    Log(TLogLevel::REPORT, "scanEngineBlockCount (allocblocks): %d", FScanEngineBlockCount);
    Log(TLogLevel::REPORT, "scanEngineBlock (allocblocks): %d", ScanEngineBlock);
    Log(TLogLevel::REPORT, "scanDiskOfs (bytes): %d", ScanDiskOfs);
    Log(TLogLevel::REPORT, "scanDiskBlock (blocks): %d", ScanDiskBlock);
    Log(TLogLevel::REPORT, "ScanEngineFirstDiskBlock (blocks): %d", ScanEngineFirstDiskBlock);
    Log(TLogLevel::REPORT, "scanEngineStartBlock (allocblocks): %d", start);
    Log(TLogLevel::REPORT, "scanEngineEndBlock (allocblocks): %d", end);
    Log(TLogLevel::REPORT, "scanRange in ofs: %d-%d", FScanParams->ScanStartOfs,
        FScanParams->ScanEndOfs);
    Log(TLogLevel::REPORT, "scanRange in percent: %d-%d",
        diskSize > 0 ? FScanParams->ScanStartOfs * 100 / diskSize : 0,
        diskSize > 0 ? FScanParams->ScanEndOfs * 100 / diskSize : 0);
    Log(TLogLevel::REPORT, "AllocBlocksPerScanEngineBlock: %d", allocPerEngine);
    Log(TLogLevel::REPORT, "ScanEngineBlocksPerAllocBlock: %d", enginePerAlloc);

    int64_t analyseSize = scanEngineBlockSize;
    for (TAbstractAnalyser* analyser : analysers) {
        const int32_t preferred = analyser->PreferredAnalyseSize();
        Log(TLogLevel::REPORT, "Analyser %s: preferred analyse size: %d",
            std::string(analyser->ClassName()), preferred);
        analyseSize = std::max<int64_t>(analyseSize, preferred);
        analyser->OnItemFound = [this](TAbstractAnalyser* sender, TBaseObject* obj) {
            onItemFound(sender, obj);
        };
    }
    // The cache hands out at most this much at once.
    analyseSize = std::min<int64_t>(analyseSize, TDisk::kMaxByteRead);
    Log(TLogLevel::REPORT, "analyseSize: %d", analyseSize);

    fireProgressEvent(true, -1.0);
    if (hasOption(ropt_AutoBlockOffsetDetection)) {
        fireRecoveryInfoMsg(translate("blockOffsetDetection"), 1);
        blockOffsetDetection(disk);
    }

    FScanStopWatch.Start();
    FStatistic->reset();
    fireRecoveryStatistics(FStatistic.get());
    speedometer.Start();

    if (!analysers.empty()) {
        Log(TLogLevel::INFO, "start scan: calling analysers.scanbegin");
        fireRecoveryInfoMsg(translate("analyserScanBegin"), 1);
        for (TAbstractAnalyser* analyser : analysers) {
            analyser->ScanBegin();
        }
        fireRecoveryInfoMsg(translate("scanning"), 1);
        Log(TLogLevel::REPORT, "------------ scan started ------------");

        const uint32_t blockShift = disk->getBlockShift();
        auto readSize = static_cast<uint32_t>(analyseSize);
        // The volume's answers for the allocation blocks of the current
        // engine block: -1 not asked yet, else 0 or 1.
        std::vector<int8_t> usedCache(static_cast<size_t>(allocsToAsk));
        bool done = false;
        while (ScanEngineBlock < FScanEngineBlockCount && !done) {
            if (ScanEngineBlock > end) {
                Log(TLogLevel::REPORT,
                    "end reason: FScanEngineBlock > ScanEngineEndBlock (%d > %d).", ScanEngineBlock,
                    end);
                break;
            }
            try {
                const int64_t firstAlloc = engineBlockToAllocBlock(volume, ScanEngineBlock);
                const bool insideVolume = firstAlloc >= 0;
                if (volume != nullptr) {
                    std::fill(usedCache.begin(), usedCache.end(), -1);
                }
                auto isUsed = [&](int64_t j) {
                    if (usedCache[j] < 0) {
                        usedCache[j] = volume->isAllocationBlockUsed(firstAlloc + j) ? 1 : 0;
                    }
                    return usedCache[j] != 0;
                };
                bool used = false;
                if (volume != nullptr && insideVolume) {
                    try {
                        for (int64_t j = 0; j < allocsToAsk && !used; ++j) {
                            used = isUsed(j);
                        }
                    } catch (const std::exception&) {
                        used = false;
                        // Asked again below, where an exception ends only this block.
                        std::fill(usedCache.begin(), usedCache.end(), 0);
                        incFatalErrorCounter();
                        Log(TLogLevel::ERROR,
                            "Exception in analyseVolume.isAllocationBlockUsed: %s",
                            std::string(volume->ClassName()));
                    }
                }
                FBlockUsed = used;

                bool allFinished = true;
                // A block outside the volume belongs to no allocation block:
                // nothing in it is in use.
                bool mustRead = !skipUsed || (volume != nullptr && !insideVolume);
                for (TAbstractAnalyser* analyser : analysers) {
                    if (analyser->Finished) {
                        continue;
                    }
                    allFinished = false;
                    if (mustRead) {
                        continue;
                    }
                    for (int64_t j = 0; j < allocsToAsk; ++j) {
                        const bool blockUsed = volume != nullptr && isUsed(j);
                        if (!analyser->SkipBlock(blockUsed, firstAlloc + j)) {
                            mustRead = true;
                            break;
                        }
                    }
                }

                if (mustRead && !allFinished) {
                    if (ScanDiskOfs + static_cast<int64_t>(readSize) > totalBytes) {
                        readSize =
                            static_cast<uint32_t>(std::max<int64_t>(totalBytes - ScanDiskOfs, 0));
                    }
                    if (!disk->getOfsData(readSize, FDataBlock,
                                          static_cast<uint64_t>(ScanDiskOfs)) &&
                        (FDataBlock.memory() == nullptr || FDataBlock.getSize() != readSize)) {
                        // Nothing could be had: the analysers see zeros, never
                        // the bytes of an earlier block.
                        if (FDataBlock.alloc(1, readSize)) {
                            std::memset(FDataBlock.memory(), 0, readSize);
                        }
                    }
                    for (TAbstractAnalyser* analyser : analysers) {
                        if (analyser->Finished) {
                            continue;
                        }
                        try {
                            analyser->AnalyseBlock();
                        } catch (const std::exception&) {
                            incFatalErrorCounter();
                            Log(TLogLevel::ERROR, "Scan Exception in analyser: %s",
                                std::string(analyser->ClassName()));
                        }
                    }
                }

                speedometer.AddBytes(static_cast<uint64_t>(scanEngineBlockSize));

                if (FBytesScanned % 4096 == 0) {
                    FScanStopWatch.Stop();
                    if (FScanStopWatch.ElapsedMilliSeconds() >= kScanEventIntervalMs) {
                        fireRecoveryStatistics(FStatistic.get());
                        speedometer.Update();
                        const double percent =
                            static_cast<double>(ScanEngineBlock - start) /
                            static_cast<double>(std::max<int64_t>(end - start, 1)) * 100.0;
                        if (!fireProgressEvent(true, percent)) {
                            Log(TLogLevel::INFO, "fireProgressEvent: cancel");
                            FCancelled = true;
                            break;
                        }
                        FScanStopWatch.Start();
                        speedometer.Start();
                    }
                }
            } catch (const std::exception&) {
                incFatalErrorCounter();
                Log(TLogLevel::ERROR,
                    "Exception in recovery loop at ScanDiskBlock=%d, ScanDiskOfs=%d", ScanDiskBlock,
                    ScanDiskOfs);
            }

            ++ScanEngineBlock;
            FBytesScanned += scanEngineBlockSize;
            ScanDiskBlock =
                ScanEngineBlock * diskBlocksPerScanEngineBlock + ScanEngineFirstDiskBlock;
            ScanDiskOfs = ScanDiskBlock << blockShift;

            if (!quickList.empty()) {
                const TScanRange& range = quickList[quickIndex];
                if (ScanEngineBlock < range.first / diskBlocksPerScanEngineBlock ||
                    ScanEngineBlock > range.last / diskBlocksPerScanEngineBlock) {
                    if (++quickIndex < quickList.size()) {
                        skipScanToOfs(quickList[quickIndex].first *
                                      static_cast<int64_t>(blockSize));
                    } else {
                        done = true;
                    }
                }
            }
        }

        if (ScanEngineBlock >= FScanEngineBlockCount) {
            Log(TLogLevel::REPORT,
                "end reason: FScanEngineBlock >= FScanEngineBlockCount (%d >= %d)", ScanEngineBlock,
                FScanEngineBlockCount);
        }
        Log(TLogLevel::REPORT,
            "end of scan; ScanCanTerminate=%d, ScanEngineBlock=%d, scanDiskBlock=%d, "
            "scanDiskOfs=%d",
            done ? 1 : 0, ScanEngineBlock, ScanDiskBlock, ScanDiskOfs);
        Log(TLogLevel::REPORT, "DiskErrorCounter: %d", disk->getErrorCounter());
        speedometer.Update();
        speedometer.LogResults();
        fireRecoveryStatistics(FStatistic.get());
        quickList.clear();

        Log(TLogLevel::INFO, "stopping %d analysers", static_cast<int64_t>(analysers.size()));
        fireRecoveryInfoMsg(translate("analyserScanEnd"), 1);
        size_t next = 0;
        for (TAbstractAnalyser* analyser : analysers) {
            try {
                analyser->ScanEnd();
            } catch (const std::exception&) {
                incFatalErrorCounter();
                Log(TLogLevel::ERROR, "Exception in scanEnd (%s)",
                    std::string(analyser->ClassName()));
            }
            if (analyser != FRawAnalyser.get()) {
                // owned holds the others in list order.
                owned[next++].reset();
            }
        }
        fireRecoveryInfoMsg(translate("done"), 1);
        Log(TLogLevel::INFO, "all analysers stopped");
    }

    Log(TLogLevel::REPORT, "--------------- scan finished -----------------");
    analysers.clear();
    owned.clear();
    FStatistic->logStatistic();
    if (globalLogger().IsEnabled(TLogLevel::DEBUG) && innermost->badBlocks) {
        Log(TLogLevel::DEBUG, "%s", innermost->badBlocks->getAsText());
    }
    dumpResultTree();
}

}  // namespace kv
