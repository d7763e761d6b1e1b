/*
 * Tells whether a range of bytes on a disk is in use by a file system. The volume the caller names
 * is asked first, then the live volume, then the volumes mounted from the disk's partitions; the
 * first yes ends the search. Partition volumes are mounted when a range first touches them and
 * stay with the checker, so later ranges reuse them.
 */
#include "engine/usedblocks.h"

#include <algorithm>
#include <exception>
#include <memory>

#include "disks/disks.h"
#include "engine/recoverymounter.h"
#include "engine/volumes.h"
#include "foundation/logging.h"

namespace kv {

bool isRangeUsedByVolume(TVolume& volume, int64_t diskOfs, int64_t count) {
    const int64_t allocSize = volume.getAllocBlockSize();
    if (allocSize <= 0 || count <= 0) {
        return false;
    }
    const int64_t origin = volume.getDiskOffset() + volume.getFirstAllocBlockOffset();
    const int64_t first = diskOfs - origin;
    const int64_t last = diskOfs + count - 1 - origin;
    if (first < 0 && diskOfs + count > volume.getDiskOffset()) {
        // Between the volume's start and its first allocation block lies the
        // file system itself (boot sector, tables, root folder).
        return true;
    }
    if (last < 0) {
        return false;
    }
    try {
        // Both ends are rounded down to blocks: with blocks of 4096 bytes, first 7424 and last
        // 8423 check blocks 1 and 2.
        for (int64_t block = std::max<int64_t>(first, 0) / allocSize; block <= last / allocSize;
             ++block) {
            if (volume.isAllocationBlockUsed(block)) {
                return true;
            }
        }
    } catch (const std::exception& e) {
        globalLogger().LogFmt(TLogLevel::ERROR, "cannot tell whether %s uses the bytes at %d: %s",
                              volume.getName(), diskOfs, std::string(e.what()));
        // A range that could not be checked counts as used, not as free.
        return true;
    }
    return false;
}

bool isDiskRangeInUse(TDisk& disk, TVolume* volume, int64_t diskOfs, int64_t count) {
    // What this checker mounts goes with it at return; many ranges are cheaper through one kept
    // TUsedRangeCheck.
    TUsedRangeCheck once;
    return once.isDiskRangeInUse(disk, volume, diskOfs, count);
}

TUsedRangeCheck::TUsedRangeCheck() : mounter_(std::make_unique<TRecoveryMounter>(nullptr)) {}

TUsedRangeCheck::~TUsedRangeCheck() = default;

TVolume* TUsedRangeCheck::partitionVolume(TPartition* partition) {
    auto [at, added] = volumes_.try_emplace(partition);
    if (added) {
        TFileSystemType type = fsNone;
        // A failed mount leaves an empty entry under the partition, so it is not tried again for
        // the next range.
        if (!mounter_->automount(partition, false, type, at->second)) {
            at->second.reset();
        }
    }
    return at->second.get();
}

bool TUsedRangeCheck::isDiskRangeInUse(TDisk& disk, TVolume* volume, int64_t diskOfs,
                                       int64_t count) {
    if (volume != nullptr && isRangeUsedByVolume(*volume, diskOfs, count)) {
        return true;
    }
    if (liveVolume_ != nullptr && liveVolume_ != volume && liveVolume_->getDisk() == &disk &&
        isRangeUsedByVolume(*liveVolume_, diskOfs, count)) {
        return true;
    }
    TDisk* whole = disk.getInnermostDisk();
    const int64_t blockSize = whole->getBlockSize();
    if (blockSize <= 0) {
        return false;
    }
    for (int i = 0; i < whole->getPartitionCount(); ++i) {
        auto* partition = dynamic_cast<TPartition*>(whole->getPartition(i));
        if (partition == nullptr) {
            continue;
        }
        const int64_t start = partition->firstBlock * blockSize;
        // lastBlock belongs to the partition, so end is the first byte after it.
        const int64_t end = (partition->lastBlock + 1) * blockSize;
        if (diskOfs + count <= start || diskOfs >= end) {
            continue;
        }
        TVolume* mounted = partitionVolume(partition);
        // The mounted volume counts from its partition's start, unlike the volumes asked above,
        // which take diskOfs as it is.
        if (mounted != nullptr && isRangeUsedByVolume(*mounted, diskOfs - start, count)) {
            return true;
        }
    }
    return false;
}

}  // namespace kv
