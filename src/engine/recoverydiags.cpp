#include "engine/recoverydiags.h"

#include <algorithm>
#include <cstdlib>
#include <span>

#include "disks/disks.h"
#include "engine/recoverymounter.h"
#include "engine/volumes.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"
#include "foundation/logging.h"
#include "foundation/powermng.h"
#include "foundation/ranges.h"

namespace kv {

namespace {

template <typename... A>
void logDiags(TLogLevel level, std::string_view format, const A&... args) {
    globalLogger().LogFmt(level, format, args...);
}

constexpr int kPowerUpdateEvery = 120;

}  // namespace

const char* DiskBlockKindTextKey(int32_t kind) {
    static const char* const keys[DiskBlockKindCount] = {
        "diskdiag_unknownblocktype", "diskdiag_useddiskblock", "diskdiag_fsblock",
        "diskdiag_freediskblock",    "diskdiag_badblock",      "diskdiag_pttable"};
    return kind >= 0 && kind < DiskBlockKindCount ? keys[kind] : keys[0];
}

TRecoveryDiags::TRecoveryDiags(TMicrosecondClock clock)
    : progressWatch_(clock), idleWatch_(clock) {}

TRecoveryDiags::~TRecoveryDiags() {
    forgetVolume();
}

void TRecoveryDiags::setDisk(TDisk* disk) {
    if (busy()) {
        logDiags(TLogLevel::ERROR, "TRecoveryDiags.setDisk refused: a scan is running");
        return;
    }
    forgetVolume();
    Disk = disk;
    resetScan();
}

void TRecoveryDiags::setScanBurstSize(int64_t bytes) {
    if (busy()) {
        logDiags(TLogLevel::ERROR, "TRecoveryDiags.setScanBurstSize refused: a scan is running");
        return;
    }
    scanBurstSize = bytes;
    logDiags(TLogLevel::INFO, "Setting scanBurstSize to %d bytes", bytes);
}

void TRecoveryDiags::fillScanBurstSizeList(std::vector<std::string>& strings, int& selectedIndex) {
    strings.clear();
    BurstSizeList.clear();
    selectedIndex = 0;
    auto text = [](int64_t size, int64_t blockSize) {
        const int64_t blocks = size / blockSize;
        const char* unit = blocks == 1 ? "block" : "blocks";
        return size > 1023 ? Format("%d kB/ %d %s", size / 1024, blocks, unit)
                           : Format("%d bytes/ %d %s", size, blocks, unit);
    };
    if (Disk == nullptr) {
        strings.push_back(text(scanBurstSize, 512));
        return;
    }
    const int64_t blockSize = Disk->getBlockSize();
    for (int i = 0; i < BurstSizeListLength; ++i) {
        const int64_t size = blockSize << i;
        strings.push_back(text(size, blockSize));
        BurstSizeList.push_back(size);
        if (size == scanBurstSize) {
            selectedIndex = i;
        }
    }
}

void TRecoveryDiags::SetSelectedIdxScanBurstSize(int index) {
    if (index < 0 || index >= static_cast<int>(BurstSizeList.size())) {
        logDiags(TLogLevel::ERROR, "TRecoveryDiags.SetSelectedIdxScanBurstSize: wrong idx=%d",
                 index);
        return;
    }
    setScanBurstSize(BurstSizeList[static_cast<size_t>(index)]);
}

void TRecoveryDiags::forgetVolume() {
    // The volume holds an open on its disk, which it gives back when freed.
    Volume.reset();
    MountedDisk = nullptr;
    metadata_.Assign(TRangeCollection());
    askedAllocBlock_ = -1;
}

void TRecoveryDiags::resetScan() {
    if (Disk == nullptr) {
        return;
    }
    if (busy()) {
        logDiags(TLogLevel::ERROR, "TRecoveryDiags.resetScan refused: a scan is running");
        return;
    }
    logDiags(TLogLevel::INFO, "Resetting diagnostics scan");
    ScanBlock = 0;
    MountRefusals.clear();
    forgetVolume();
    PartitionIndex = 0;
    MountFailed = false;
    Paused = false;
    VolumeChanged = false;
    BlocksPerAllocBlock = 1;
    LastProgressBlock = -1;
}

void TRecoveryDiags::blockInfo(TDiskBlockKind kind, int64_t block) {
    if (OnBlockInfo) {
        OnBlockInfo(this, kind, block);
    }
}

void TRecoveryDiags::reportBadBlocks() {
    if (Disk == nullptr || Disk->badBlocks() == nullptr) {
        return;
    }
    const TBadBlockMan& list = *Disk->badBlocks();
    for (int i = 0; i < list.getCount(); ++i) {
        const TBadBlockEntry* entry = list.getEntry(i);
        for (int64_t b = entry->fromBlock; b <= entry->toBlock; ++b) {
            blockInfo(dbkBad, b);
        }
    }
}

void TRecoveryDiags::automount() {
    if (Disk == nullptr || reportingMetadata_) {
        return;
    }
    reportBadBlocks();
    // Only a whole disk that lists partitions has a partition table: on a
    // bare volume or a partition the parser's table block is the volume's
    // boot sector (FAT and NTFS ones end with the table's signature), which
    // the volume tells as its own.
    const bool hasTable = Disk->isWholePhysicalDisk() && Disk->getPartitionCount() > 0;
    for (const TRange& range :
         hasTable ? Disk->partitionTableRanges().items() : std::span<const TRange>()) {
        for (int64_t b = range.start; b <= range.stop; ++b) {
            blockInfo(dbkPartitionTable, b);
        }
    }
    if (!Disk->isWholePhysicalDisk()) {
        logDiags(TLogLevel::INFO, "automounting logical disk %s", Disk->getName());
        mountVolume();
    }
}

bool TRecoveryDiags::isBlockInDisk(TDisk* disk) {
    if (disk == nullptr) {
        return false;
    }
    if (disk->isWholePhysicalDisk()) {
        return ScanBlock < static_cast<int64_t>(disk->getBlockCount());
    }
    // Drive letters do not exist here; a mount point is never one.
    if (auto* partition = dynamic_cast<TPartition*>(disk)) {
        if (partition->firstBlock <= ScanBlock && ScanBlock <= partition->lastBlock) {
            VolumeBaseBlock = partition->firstBlock;
            return true;
        }
        return false;
    }
    const int64_t base = disk->parentBaseBlock();
    if (base <= ScanBlock && ScanBlock < base + static_cast<int64_t>(disk->getBlockCount())) {
        VolumeBaseBlock = base;
        return true;
    }
    return false;
}

void TRecoveryDiags::mountVolume() {
    if (Volume && MountedDisk != nullptr) {
        const int64_t relative = ScanBlock - VolumeBaseBlock;
        if (relative >= 0 && static_cast<int64_t>(MountedDisk->getBlockCount()) > relative) {
            return;
        }
    }
    if (Volume) {
        logDiags(TLogLevel::INFO, "Unmounting diagnostics volume \"%s\", partition nr. %d",
                 Volume->getName(), PartitionIndex);
        forgetVolume();
        VolumeChanged = true;
    }
    VolumeBaseBlock = 0;
    TDisk* candidate = nullptr;
    // A disk without a partition table may hold one volume over the whole
    // disk (a bare ext2, NTFS or exFAT): it is mounted as a logical disk's.
    if (Disk->isWholePhysicalDisk() && Disk->getPartitionCount() > 0) {
        // Every partition is looked at: a table need not list its entries
        // in disk order, and the volume of the blocks under the scan is the
        // one in the partition that holds them. A failed mount is not tried
        // again while the scan stays in that partition.
        const int count = Disk->getPartitionCount();
        int found = -1;
        for (int i = 0; i < count && found < 0; ++i) {
            found = isBlockInDisk(Disk->getPartition(i)) ? i : -1;
        }
        if (found < 0 || found != PartitionIndex) {
            MountFailed = false;
        }
        if (found < 0) {
            return;
        }
        TDisk* partition = Disk->getPartition(found);
        if (partition == MountedDisk || MountFailed) {
            return;
        }
        candidate = partition;
        PartitionIndex = found;
    } else if (!Volume && !MountFailed) {
        candidate = Disk;
    }
    if (candidate != nullptr) {
        tryMount(candidate);
    }
}

void TRecoveryDiags::mountFailed(TDisk* candidate) {
    forgetVolume();
    MountFailed = true;
    VolumeChanged = false;
    VolumeBaseBlock = 0;
    BlocksPerAllocBlock = 1;
    logDiags(TLogLevel::ERROR, "Mount error on %s", candidate->getName());
    if (OnVolumeMount) {
        OnVolumeMount(this, candidate, false);
    }
}

void TRecoveryDiags::tryMount(TDisk* candidate) {
    logDiags(TLogLevel::INFO, "Trying to mount disk \"%s\" (partition nr. %d) at physical block %d",
             candidate->getName(), PartitionIndex, ScanBlock);
    TRecoveryMounter mounter(nullptr);
    TFileSystemType type = fsNone;
    std::unique_ptr<TVolume> volume;
    if (!mounter.automount(candidate, false, type, volume) || !volume) {
        mountFailed(candidate);
        return;
    }
    // A volume whose own structures cannot lie on the medium tells nothing
    // of its blocks: walking what it states would take as long as the
    // structures it states are large, however small the medium.
    if (std::string why = volume->structuresPastMediumEnd(); !why.empty()) {
        logDiags(TLogLevel::WARNING, "%s volume on %s not used: %s", FileSystemName(type),
                 candidate->getName(), why);
        MountRefusals.push_back({VolumeBaseBlock, type, std::move(why)});
        volume.reset();
        mountFailed(candidate);
        return;
    }
    Volume = std::move(volume);
    VolumeType = type;
    MountedDisk = candidate;
    MountFailed = false;
    VolumeChanged = true;
    askedAllocBlock_ = -1;
    // A volume whose allocation block is smaller than a disk block still
    // answers per disk block.
    BlocksPerAllocBlock = std::max<int64_t>(
        1, Volume->getAllocBlockSize() / std::max<uint32_t>(candidate->getBlockSize(), 1));
    takeMetadataRanges(static_cast<int64_t>(candidate->getBlockCount()));
    reportMetadata();
    logDiags(TLogLevel::INFO, "Mount success: disk blocks per allocation block=%d; BlockCount=%d",
             BlocksPerAllocBlock, candidate->getBlockCount());
    if (OnVolumeMount) {
        OnVolumeMount(this, candidate, true);
    }
}

void TRecoveryDiags::takeMetadataRanges(int64_t blockCount) {
    TRangeCollection stated;
    Volume->addMetadataRanges(stated);
    // What the volume states beyond its medium's last block is no block of
    // the medium: it is neither reported nor counted.
    metadata_.Assign(TRangeCollection());
    int64_t beyond = 0;
    for (const TRange& range : stated.items()) {
        const int64_t first = std::max<int64_t>(range.start, 0);
        const int64_t last = std::min<int64_t>(range.stop, blockCount - 1);
        if (range.stop >= blockCount) {
            beyond += range.stop - std::max(range.start, blockCount) + 1;
        }
        if (first <= last) {
            metadata_.Add(range.owner, first, last);
        }
    }
    if (beyond > 0) {
        logDiags(TLogLevel::WARNING,
                 "the volume's structures as it states them run %d blocks past the medium's end "
                 "(%d blocks): those are left out",
                 beyond, blockCount);
    }
}

void TRecoveryDiags::reportMetadata() {
    // The volume counts in blocks of its own disk; the events carry blocks
    // of the scanned disk. A large volume's structures take a while to tell
    // block by block: the owner gets its idle events meanwhile, and a stop
    // asked for in one ends the telling (the scan still tells each block's
    // kind as it reads it).
    reportingMetadata_ = true;
    if (!Running) {
        idleWatch_.Start();
    }
    for (const TRange& range : metadata_.items()) {
        for (int64_t b = range.start; b <= range.stop && !StopRequested; ++b) {
            blockInfo(dbkMetadata, b + VolumeBaseBlock);
            if ((b & 0xFFFF) == 0) {
                idleIfDue();
            }
        }
    }
    reportingMetadata_ = false;
}

void TRecoveryDiags::idleIfDue() {
    idleWatch_.Stop();
    if (idleWatch_.ElapsedMilliSeconds() >= IdleIntervalMs) {
        if (OnIdle) {
            OnIdle(this);
        }
        idleWatch_.Start();
    }
}

TDiskBlockKind TRecoveryDiags::volumeBlockKind(int64_t block) {
    const int64_t relative = block - VolumeBaseBlock;
    if (!Volume || MountedDisk == nullptr || relative < 0 ||
        relative >= static_cast<int64_t>(MountedDisk->getBlockCount())) {
        return dbkUnknown;
    }
    // The volume's structures stay metadata whatever the allocation table
    // says about the allocation blocks they share.
    int64_t stopDistance = 0;
    if (metadata_.Find(relative, stopDistance) >= 0) {
        return dbkMetadata;
    }
    // Allocation block 0 lies at the volume's first allocation block offset
    // (on FAT two clusters before the data area); what lies before it is
    // the file system's own.
    const int64_t allocByte = relative * static_cast<int64_t>(MountedDisk->getBlockSize()) -
                              Volume->getDiskOffset() - Volume->getFirstAllocBlockOffset();
    if (allocByte < 0) {
        return dbkMetadata;
    }
    // Asked once per allocation block, also when a burst or a resumed run
    // begins inside one.
    const int64_t allocBlock = allocByte / std::max<int64_t>(Volume->getAllocBlockSize(), 1);
    if (allocBlock != askedAllocBlock_) {
        askedUsed_ = Volume->isAllocationBlockUsed(allocBlock);
        askedAllocBlock_ = allocBlock;
    }
    return askedUsed_ ? dbkUsed : dbkFree;
}

void TRecoveryDiags::classifyBurst(int64_t first, int64_t n, bool readOk) {
    if (!OnBlockInfo) {
        return;
    }
    const TBadBlockMan* bad = Disk->badBlocks();
    const bool anyBad = bad != nullptr && bad->getCount() > 0;
    for (int64_t b = first; b < first + n; ++b) {
        TDiskBlockKind kind;
        if (anyBad && bad->isBadBlock(b)) {
            kind = dbkBad;
        } else if (!readOk) {
            kind = dbkUnknown;
        } else {
            kind = volumeBlockKind(b);
        }
        OnBlockInfo(this, kind, b);
    }
}

void TRecoveryDiags::startScan() {
    if (busy() || Disk == nullptr) {
        return;
    }
    logDiags(TLogLevel::INFO, "Stopping powerManagement shutdown, stopping OS update services");
    powerManagement.StartActivity();
    stopOSUpdater();
    Running = true;
    Paused = false;
    StopRequested = false;
    const int64_t blockSize = std::max<uint32_t>(Disk->getBlockSize(), 1);
    BurstBlocks = std::max<int64_t>(1, scanBurstSize / blockSize);
    std::vector<uint8_t> buffer(static_cast<size_t>(BurstBlocks * blockSize));
    logDiags(TLogLevel::DEBUG, "Allocating scan buffer (%d bytes)", buffer.size());
    const bool autoAdd = Disk->autoAddBadBlocks();
    Disk->setAutoAddBadBlocks(true);
    if (Disk->badBlocks() != nullptr) {
        Disk->badBlocks()->changed = false;
    }
    logDiags(TLogLevel::INFO,
             Disk->isWholePhysicalDisk() ? "starting diagnostics scan on physical disk %s"
                                         : "Starting diagnostics scan on logical disk %s",
             Disk->getName());
    if (OnScanStarted) {
        OnScanStarted(this);
    }
    const int64_t blockCount = static_cast<int64_t>(Disk->getBlockCount());
    logDiags(TLogLevel::INFO, "Disk size=%s",
             FormatByteSize(static_cast<uint64_t>(Disk->getSize())));
    logDiags(TLogLevel::INFO, "Current scanblock is %d of %d", ScanBlock, blockCount);
    progressWatch_.Start();
    idleWatch_.Start();
    const bool opened = Disk->open(false);
    while (ScanBlock < blockCount && !StopRequested) {
        if (Disk->isWholePhysicalDisk()) {
            mountVolume();
        }
        const int64_t n = burstLength(blockCount);
        const bool readOk = opened && Disk->readBlocks(static_cast<uint32_t>(n), buffer.data(),
                                                       static_cast<uint64_t>(ScanBlock));
        classifyBurst(ScanBlock, n, readOk);
        afterBurst();
        ScanBlock += n;
    }
    if (opened) {
        Disk->close();
    }
    powerManagement.StopActivity();
    Disk->setAutoAddBadBlocks(autoAdd);
    logDiags(TLogLevel::DEBUG, "Freeing scan buffer");
    endRun();
}

namespace {

// The blocks of the scanned disk that a partition spans, [first, after).
bool partitionBlocks(TDisk* disk, int64_t& first, int64_t& after) {
    if (auto* partition = dynamic_cast<TPartition*>(disk)) {
        first = partition->firstBlock;
        after = partition->lastBlock + 1;
        return true;
    }
    if (disk == nullptr) {
        return false;
    }
    first = disk->parentBaseBlock();
    after = first + static_cast<int64_t>(disk->getBlockCount());
    return true;
}

}  // namespace

int64_t TRecoveryDiags::burstLength(int64_t blockCount) const {
    int64_t end = std::min(ScanBlock + BurstBlocks, blockCount);
    // A burst never crosses the start or end of a partition: the blocks
    // after it belong to another volume (or none), which is mounted only
    // when the next burst begins.
    if (Disk->isWholePhysicalDisk()) {
        for (int i = 0; i < Disk->getPartitionCount(); ++i) {
            int64_t first = 0;
            int64_t after = 0;
            if (!partitionBlocks(Disk->getPartition(i), first, after)) {
                continue;
            }
            for (const int64_t boundary : {first, after}) {
                if (boundary > ScanBlock && boundary < end) {
                    end = boundary;
                }
            }
        }
    }
    return end - ScanBlock;
}

void TRecoveryDiags::afterBurst() {
    if (Disk->badBlocks() != nullptr) {
        Disk->badBlocks()->changed = false;
    }
    idleIfDue();
    progressWatch_.Stop();
    if (progressWatch_.ElapsedMilliSeconds() < ProgressIntervalMs) {
        return;
    }
    const int64_t blockCount = static_cast<int64_t>(Disk->getBlockCount());
    SpeedMB = LastProgressBlock == -1
                  ? 0
                  : static_cast<int32_t>((std::llabs(ScanBlock - LastProgressBlock) *
                                          static_cast<int64_t>(Disk->getBlockSize())) >>
                                         20);
    LastProgressBlock = ScanBlock;
    if (++progressCount_ % kPowerUpdateEvery == 0) {
        powerManagement.UpdateActivity();
        logDiags(TLogLevel::INFO, "Scan progress %d/%d (%d percent)", ScanBlock, blockCount,
                 blockCount > 0 ? ScanBlock * 100 / blockCount : 0);
    }
    if (!StopRequested && OnProgress) {
        OnProgress(this, SpeedMB, ScanBlock, blockCount);
    }
    progressWatch_.Start();
}

void TRecoveryDiags::endRun() {
    const int64_t blockCount = static_cast<int64_t>(Disk->getBlockCount());
    if (OnStateChanged) {
        OnStateChanged(this);
    }
    logDiags(TLogLevel::INFO, "Scan engine stopped at block %d/%d (%d percent)", ScanBlock,
             blockCount, blockCount > 0 ? ScanBlock * 100 / blockCount : 100);
    Finished = ScanBlock >= blockCount - 1;
    if (Finished) {
        Paused = false;
    }
    // Cleared before the last events, so their handlers may start a new run.
    Running = false;
    if (Paused && !Finished) {
        logDiags(TLogLevel::INFO, "Status: pause");
        if (OnScanPaused) {
            OnScanPaused(this);
        }
    } else if (Finished) {
        logDiags(TLogLevel::INFO, "Status: scan finished");
        if (OnFinished) {
            OnFinished(this);
        }
    }
}

void TRecoveryDiags::pauseScan() {
    if (!Running) {
        // Before a run only the telling of the structures goes on: it ends.
        StopRequested = StopRequested || reportingMetadata_;
        return;
    }
    logDiags(TLogLevel::INFO, "Pausing scan...");
    StopRequested = true;
    Paused = true;
}

void TRecoveryDiags::stopScan() {
    if (!Running) {
        StopRequested = StopRequested || reportingMetadata_;
        return;
    }
    logDiags(TLogLevel::INFO, "Stopping scan...");
    StopRequested = true;
}

}  // namespace kv
