/*
 * Decides whether a disk may be written to, restored onto or copied onto, and supplies the chunk
 * arithmetic, positioned file transfers and bad-sector reports that imaging and restoring rely on.
 * The refusal functions return a message ready for the user, and an empty string means no
 * objection was found; the restore and copy checks add same-storage tests to the plain write
 * check. No state is kept here between calls. The bad-sector functions read the list that disk
 * reads fill, so their answers describe only what has been read so far.
 */
#include "engine/disktools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

#include "disks/disks.h"
#include "engine/savepath.h"
#include "foundation/format.h"

namespace kv {

namespace {

// True when `ancestor` is the disk under every wrapper of `disk` or a disk
// that holds it as a partition (at any depth).
bool isWithin(TDisk* disk, TDisk* ancestor) {
    // The comparison is by pointer and wrappers are stripped at each level, so the ancestor must
    // itself be an innermost disk to be found. The depth limit ends a parent chain that loops.
    TDisk* d = disk->getInnermostDisk();
    for (int depth = 0; d != nullptr && depth < 64; ++depth) {
        if (d == ancestor) {
            return true;
        }
        d = d->parentDisk() != nullptr ? d->parentDisk()->getInnermostDisk() : nullptr;
    }
    return false;
}

// A mounted partition of the disk (searched to any depth), or nullptr.
TDisk* mountedPartition(TDisk* disk, int depth) {
    if (depth > 16) {
        return nullptr;
    }
    TDisk* inner = disk->getInnermostDisk();
    const int count = inner->getPartitionCount();
    for (int i = 0; i < count; ++i) {
        TDisk* partition = inner->getPartition(i);
        if (partition == nullptr) {
            continue;
        }
        // A partition's own mount is tested before those nested in it, and the first one found is
        // enough, since the refusal names just one.
        if (!partition->getMountPoint().empty()) {
            return partition;
        }
        if (TDisk* below = mountedPartition(partition, depth + 1)) {
            return below;
        }
    }
    return nullptr;
}

bool holdsSystem(TDisk* disk) {
    // Walks the wrappers one by one instead of jumping to the innermost disk, so the flag counts
    // on whichever layer reports it.
    for (TDisk* d = disk; d != nullptr; d = d->filteredDisk()) {
        if (d->isSystemVolume()) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string DiskWriteRefusal(TDisk* disk) {
    if (disk == nullptr) {
        return "No disk selected to write to.";
    }
    const std::string name = disk->getName();
    // Tested before the mounts: a system disk that is also mounted should bring the advice to
    // start from another disk, not to unmount it.
    if (holdsSystem(disk)) {
        return Format(
            "Cannot write to disk %s: it holds the running system. Start the computer from "
            "another disk to write to it.",
            name);
    }
    const std::string mountPoint = disk->getMountPoint();
    if (!mountPoint.empty()) {
        return Format("Cannot write to disk %s: it is mounted at %s. Unmount it first.", name,
                      mountPoint);
    }
    if (TDisk* partition = mountedPartition(disk, 0)) {
        return Format(
            "Cannot write to disk %s: its partition %s is mounted at %s. Unmount it first.", name,
            partition->getName(), partition->getMountPoint());
    }
    return {};
}

std::string RestoreRefusal(TDisk* disk, const std::string& imageFileName) {
    // Also deals with a null disk, which the lines below dereference.
    if (std::string refusal = DiskWriteRefusal(disk); !refusal.empty()) {
        return refusal;
    }
    TSaveSource image;
    image.imageFile = imageFileName;
    if (SameFileOrDevice(imageFileName, disk->getInnermostDisk()->getDevicePath()) ||
        !IsSavePathSafe(imageFileName, disk) || !IsDiskTargetSafe(disk, image)) {
        return Format("Cannot restore %s onto disk %s: the disk is that image file or holds it.",
                      imageFileName, disk->getName());
    }
    return {};
}

// The shared-storage tests come before the write check, so copying a disk onto itself is reported
// as that even when the disk is mounted.
std::string CopyRefusal(TDisk* source, TDisk* destination) {
    if (source == nullptr || destination == nullptr) {
        return "doCopyDisk: source or destination disk missing";
    }
    // A loop device over the source's image file is the source too.
    if (DisksShareMedium(source, destination) ||
        !IsDiskTargetSafe(destination, SaveSourceOfDisk(source))) {
        return Format(
            "Cannot copy disk %s onto %s: the destination is the source disk or shares its "
            "blocks.",
            source->getName(), destination->getName());
    }
    return DiskWriteRefusal(destination);
}

bool SameFileOrDevice(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) {
        return false;
    }
    struct stat sa {};
    struct stat sb {};
    // A path that cannot be examined counts as different, so false means only that sameness was
    // not shown. Symbolic links are followed.
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) {
        return false;
    }
    // Two device nodes can have different inodes and still lead to one block device, so the device
    // numbers decide. For other files the inode is compared together with its file system, as
    // inode numbers repeat between file systems.
    if (S_ISBLK(sa.st_mode) && S_ISBLK(sb.st_mode)) {
        return sa.st_rdev == sb.st_rdev;
    }
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool DisksShareMedium(TDisk* a, TDisk* b) {
    if (a == nullptr || b == nullptr) {
        return false;
    }
    TDisk* innerA = a->getInnermostDisk();
    TDisk* innerB = b->getInnermostDisk();
    // Asked both ways, because either disk may be the partition of the other. Two sibling
    // partitions do not match here, as neither lies within the other.
    if (isWithin(a, innerB) || isWithin(b, innerA)) {
        return true;
    }
    const std::string pathA = innerA->getDevicePath();
    const std::string pathB = innerB->getDevicePath();
    // Equal text settles it even for paths that stat cannot reach; the second test catches one
    // device under two names.
    return (!pathA.empty() && pathA == pathB) || SameFileOrDevice(pathA, pathB);
}

// The largest whole number of blocks within the burst size, but at least one block: 512-byte
// blocks and a burst of 1300 give 1024, a burst of 100 gives 512. A block size of 0 gives 0, which
// copyDiskToImage rejects if the disk has blocks.
int64_t DiskToolChunkSize(uint32_t blockSize, int64_t burstSize) {
    if (blockSize == 0) {
        return 0;
    }
    const int64_t size = std::max<int64_t>(blockSize, burstSize);
    return size / blockSize * blockSize;
}

namespace {

// Moves size bytes with a positioned read or write call, repeating short and
// interrupted transfers; the bytes moved.
template <typename TPointer, typename TCall>
int64_t transferAt(TPointer data, int64_t size, int64_t offset, TCall call) {
    int64_t done = 0;
    while (done < size) {
        const ssize_t n =
            call(data + done, static_cast<size_t>(size - done), static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero is the end of the file on a read; going on would loop forever. After an error errno
        // is left as the call set it, which WriteSidePiece relies on.
        if (n <= 0) {
            break;
        }
        done += n;
    }
    return done;
}

}  // namespace

// Returns the bytes read, never a negative value: an error or the file's end shows as a count
// below size. The handle's own file position is neither used nor moved.
int64_t ReadFileAt(int handle, void* buffer, int64_t size, int64_t offset) {
    return transferAt(static_cast<uint8_t*>(buffer), size, offset,
                      [handle](uint8_t* at, size_t count, off_t position) {
                          return ::pread(handle, at, count, position);
                      });
}

int64_t WriteFileAt(int handle, const void* buffer, int64_t size, int64_t offset) {
    return transferAt(static_cast<const uint8_t*>(buffer), size, offset,
                      [handle](const uint8_t* at, size_t count, off_t position) {
                          return ::pwrite(handle, at, count, position);
                      });
}

namespace {

// The bad-block list that reads through the disk fill, and where the disk's
// block 0 lies in it: a partition read through its parent lists its bad
// blocks on the parent, in the parent's numbers.
const TBadBlockMan* listOfReads(const TDisk& disk, int64_t& base) {
    TDisk* d = const_cast<TDisk&>(disk).getInnermostDisk();
    base = 0;
    for (int depth = 0; depth < 64 && dynamic_cast<const TPartition*>(d) != nullptr &&
                        d->parentDisk() != nullptr && d->parentDisk() != d;
         ++depth) {
        // Offsets add up on the way: a partition at block 100 of one that starts at block 2048
        // gives a base of 2148.
        base += d->parentBaseBlock();
        d = d->parentDisk()->getInnermostDisk();
    }
    return d->badBlocks();
}

// Each listed range that lies on the disk, in the disk's own block numbers.
template <typename Visit>
void forEachUnreadableRange(const TDisk& disk, Visit visit) {
    int64_t base = 0;
    const TBadBlockMan* list = listOfReads(disk, base);
    const auto last = base + static_cast<int64_t>(disk.getBlockCount()) - 1;
    for (int i = 0; list != nullptr && i < list->getCount(); ++i) {
        const TBadBlockEntry* entry = list->getEntry(i);
        // Clips the entry to the disk: with base 2048 and 1000 blocks, an entry 3000..3100 becomes
        // 3000..3047 and is visited as 952..999. An entry wholly outside ends up with from above
        // to and is skipped.
        const int64_t from = std::max(entry->fromBlock, base);
        const int64_t to = std::min(entry->toBlock, last);
        if (from <= to) {
            visit(from - base, to - base);
        }
    }
}

}  // namespace

int64_t UnreadableSectorCount(const TDisk& disk) {
    int64_t count = 0;
    // Both ends of a range belong to it, hence the added one. A disk without a list counts 0.
    forEachUnreadableRange(disk, [&count](int64_t from, int64_t to) { count += to - from + 1; });
    return count;
}

std::vector<std::string> BadSectorLines(const TDisk& disk) {
    // The image holds zeros where these lie: the list tells which sectors
    // of the image are not the disk's, as a rescue map does.
    const int64_t count = UnreadableSectorCount(disk);
    // The count line is written even when it is 0, so the side file says so outright.
    std::vector<std::string> lines{
        count > 0
            ? Format("Unreadable sectors: %d (written to the image as zeros; listed below)", count)
            : Format("Unreadable sectors: %d", count)};
    forEachUnreadableRange(disk, [&lines](int64_t from, int64_t to) {
        lines.push_back(Format("Unreadable sectors %d..%d", from, to));
    });
    return lines;
}

}  // namespace kv
