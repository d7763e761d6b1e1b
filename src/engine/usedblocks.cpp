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
    if (last < 0) {
        return false;
    }
    try {
        for (int64_t block = std::max<int64_t>(first, 0) / allocSize; block <= last / allocSize;
             ++block) {
            if (volume.isAllocationBlockUsed(block)) {
                return true;
            }
        }
    } catch (const std::exception& e) {
        globalLogger().LogFmt(TLogLevel::ERROR, "cannot tell whether %s uses the bytes at %d: %s",
                              volume.getName(), diskOfs, std::string(e.what()));
        return true;
    }
    return false;
}

bool isDiskRangeInUse(TDisk& disk, TVolume* volume, int64_t diskOfs, int64_t count) {
    if (volume != nullptr && isRangeUsedByVolume(*volume, diskOfs, count)) {
        return true;
    }
    TDisk* whole = disk.getInnermostDisk();
    const int64_t blockSize = whole->getBlockSize();
    if (blockSize <= 0) {
        return false;
    }
    TRecoveryMounter mounter(nullptr);
    for (int i = 0; i < whole->getPartitionCount(); ++i) {
        auto* partition = dynamic_cast<TPartition*>(whole->getPartition(i));
        if (partition == nullptr) {
            continue;
        }
        const int64_t start = partition->firstBlock * blockSize;
        const int64_t end = (partition->lastBlock + 1) * blockSize;
        if (diskOfs + count <= start || diskOfs >= end) {
            continue;
        }
        TFileSystemType type = fsNone;
        std::unique_ptr<TVolume> mounted;
        if (mounter.automount(partition, false, type, mounted) && mounted &&
            isRangeUsedByVolume(*mounted, diskOfs - start, count)) {
            return true;
        }
    }
    return false;
}

}  // namespace kv
