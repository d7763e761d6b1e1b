// The inode: one read from its group's inode table, its fields, and the
// reading of its content as runs of blocks through the engine's extent
// reader.
#include "fs/ext2/ext2structures.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "disks/disks.h"
#include "engine/doubtedplace.h"
#include "engine/extents.h"
#include "foundation/byteorder.h"
#include "foundation/format.h"
#include "fs/ext2/ext2blockmaplayout.h"
#include "fs/ext2/ext2volume.h"

namespace kv {

using ext2map::DirectBlocks;

bool ReadEXT2Alone(TEXT2Volume& volume, uint8_t* buffer, int64_t count, int64_t offset) {
    const int64_t sector = volume.getDisk() != nullptr ? volume.getDisk()->getBlockSize() : 0;
    const int64_t absolute = volume.getDiskOffset() + offset;
    const int64_t from = sector > 0 ? absolute - absolute % sector : 0;
    if (sector <= 0 || from < volume.getDiskOffset()) {
        return volume.read(buffer, count, offset);
    }
    const int64_t to = DivRoundUp(absolute + count, sector) * sector;
    std::vector<uint8_t> sectors(static_cast<size_t>(to - from));
    if (!volume.readAside(sectors.data(), to - from, from - volume.getDiskOffset())) {
        return false;
    }
    std::memcpy(buffer, sectors.data() + (absolute - from), static_cast<size_t>(count));
    return true;
}

void TEXT2HeldInodes::hold(TEXT2Volume& volume, int64_t first, int64_t end) {
    bytes_.resize(static_cast<size_t>(end - first));
    first_ = first;
    if (!ReadEXT2Alone(volume, bytes_.data(), end - first, first) ||
        !volume.getDisk()->lastReadWasClean()) {
        // Each inode is read again by itself, and named as its read tells.
        bytes_.clear();
    }
}

bool TEXT2HeldInodes::copy(int64_t offset, uint8_t* buffer, int64_t count) const {
    if (offset < first_ || offset - first_ + count > static_cast<int64_t>(bytes_.size())) {
        return false;
    }
    std::memcpy(buffer, bytes_.data() + (offset - first_), static_cast<size_t>(count));
    return true;
}

bool ReadEXT2Inode(TEXT2Volume& volume, uint32_t inodeTable, uint32_t inodesInGroup,
                   uint32_t inodeNo, std::optional<TEXT2Inode>& into,
                   const TEXT2InodeFilter& wanted, TEXT2InodeRead how) {
    into.reset();
    if (inodeNo == 0 || volume.inodesPerGroup == 0) {
        return false;
    }
    const uint32_t index = (inodeNo - 1) % volume.inodesPerGroup;
    if (index >= inodesInGroup) {
        return false;
    }
    // A walk reads every inode of the volume: the usual sizes (128 and 256
    // bytes) are read on the stack, not into a buffer made for each.
    std::array<uint8_t, 256> usual{};
    std::vector<uint8_t> larger;
    std::span<uint8_t> buffer(usual.data(), std::min<size_t>(volume.inodeSize, usual.size()));
    if (volume.inodeSize > usual.size()) {
        larger.resize(volume.inodeSize);
        buffer = larger;
    }
    const int64_t offset =
        int64_t{inodeTable} * volume.getAllocBlockSize() + int64_t{index} * volume.inodeSize;
    const auto size = static_cast<int64_t>(buffer.size());
    const bool held =
        size >= TEXT2Inode::RawSize && volume.heldInodes.copy(offset, buffer.data(), size);
    if (size < TEXT2Inode::RawSize ||
        !(held || (how == TEXT2InodeRead::alone ? ReadEXT2Alone(volume, buffer.data(), size, offset)
                                                : volume.read(buffer.data(), size, offset)))) {
        return false;
    }
    // Zeros for sectors that failed would pass for a free inode, or one
    // whose file is empty; bytes read whole but in doubt are the inode's,
    // named as such.
    const bool clean = held || volume.getDisk()->lastReadWasClean();
    const std::string doubt = clean ? std::string() : LastReadDoubtWords(*volume.getDisk());
    if (!clean && doubt.empty()) {
        volume.Log(TLogLevel::DEBUG, "inode %d cannot be read (byte %d of the volume)", inodeNo,
                   offset);
        return false;
    }
    if (wanted && !wanted(buffer.data())) {
        return false;
    }
    into.emplace(buffer.data(), &volume, inodeNo);
    if (!doubt.empty()) {
        into->notePlaceDoubt("its inode", doubt, offset / volume.getAllocBlockSize());
    }
    return true;
}

// ---- TEXT2Inode ----------------------------------------------------------------------

TEXT2Inode::TEXT2Inode(const uint8_t* rawInode, TEXT2Volume* owner, uint32_t inodeNo)
    : TBaseObject("TEXT2Inode"), volume(owner), number(inodeNo) {
    std::memcpy(raw.data(), rawInode, RawSize);
    // The cache is allocated by the first index read: most inodes a scan
    // reads never need one.
    perBlock = volume->getAllocBlockSize() / 4;
}

void TEXT2Inode::notePlaceDoubt(const char* what, const std::string& words, int64_t block) {
    if (placeDoubt.empty()) {
        placeDoubt = Format("%s lies %s (block %d)", what, words, block);
    }
}

uint16_t TEXT2Inode::rawMode(const uint8_t* raw) {
    return GetLE16(raw);
}
uint32_t TEXT2Inode::rawSize32(const uint8_t* raw) {
    return GetLE32(raw + 4);
}
uint32_t TEXT2Inode::rawBlockMap(const uint8_t* raw, int i) {
    return GetLE32(raw + 40 + 4 * i);
}
uint16_t TEXT2Inode::mode() const {
    return rawMode(raw.data());
}
uint16_t TEXT2Inode::uid() const {
    return GetLE16(raw.data() + 2);
}
uint32_t TEXT2Inode::size32() const {
    return rawSize32(raw.data());
}
uint32_t TEXT2Inode::atime() const {
    return GetLE32(raw.data() + 8);
}
uint32_t TEXT2Inode::ctime() const {
    return GetLE32(raw.data() + 12);
}
uint32_t TEXT2Inode::mtime() const {
    return GetLE32(raw.data() + 16);
}
uint32_t TEXT2Inode::dtime() const {
    return GetLE32(raw.data() + 20);
}
uint16_t TEXT2Inode::gid() const {
    return GetLE16(raw.data() + 24);
}
uint16_t TEXT2Inode::linkCount() const {
    return GetLE16(raw.data() + 26);
}
uint32_t TEXT2Inode::flags() const {
    return GetLE32(raw.data() + 32);
}
uint32_t TEXT2Inode::blockMap(int i) const {
    return rawBlockMap(raw.data(), i);
}
uint32_t TEXT2Inode::fileACL() const {
    return GetLE32(raw.data() + 104);
}
uint64_t TEXT2Inode::size64() const {
    return (uint64_t{GetLE32(raw.data() + 108)} << 32) | size32();
}
uint64_t TEXT2Inode::contentSize() const {
    if (isSymlink()) {
        return linkTargetSize();
    }
    return (flags() & FlagHashedIndex) ? size32() : size64();
}

uint64_t TEXT2Inode::linkTargetSize() const {
    const uint64_t block = volume != nullptr ? volume->getAllocBlockSize() : 0;
    const uint64_t size = size64();
    if (size <= block) {
        return size;
    }
    // A stray high word (the 64-bit size is a regular file's) leaves the
    // true size in the low word.
    return size32() <= block ? size32() : block;
}

uint64_t TEXT2Inode::addressableSize() const {
    const uint64_t blockSize = volume != nullptr ? volume->getAllocBlockSize() : 0;
    const uint64_t p = blockSize / 4;
    return (DirectBlocks + p + p * p + p * p * p) * blockSize;
}

uint32_t TEXT2Inode::sectors() const {
    return GetLE32(raw.data() + 28);
}

bool TEXT2Inode::isFastSymlink() const {
    // The target text is kept in the 60 bytes of the block map when it fits.
    const uint64_t size = linkTargetSize();
    return isSymlink() && size > 0 && size < 60;
}

int64_t TEXT2Inode::readAt(void* buffer, int64_t count, int64_t offset, TExtentReadResult* account,
                           bool aside) {
    const int64_t blockSize = volume->getAllocBlockSize();
    const uint64_t size = contentSize();
    if (buffer == nullptr || count <= 0 || offset < 0 || blockSize <= 0 ||
        static_cast<uint64_t>(offset) >= size) {
        return 0;
    }
    count = static_cast<int64_t>(
        std::min<uint64_t>(static_cast<uint64_t>(count), size - static_cast<uint64_t>(offset)));
    auto* out = static_cast<uint8_t*>(buffer);
    if (isFastSymlink()) {
        std::memcpy(out, raw.data() + 40 + offset, static_cast<size_t>(count));
        return count;
    }
    TExtentList runs(blockSize);
    TByteDoubts mapDoubts;
    addRuns(runs, offset / blockSize, (offset + count - 1) / blockSize, offset, offset + count,
            mapDoubts);
    // Block n lies at n x block size of the volume, and never before it.
    TExtentReader reader(volume->getDisk(), volume->getDiskOffset(), volume->getDiskOffset());
    if (aside) {
        reader.readAside();
    }
    TExtentReadResult result = reader.read(runs, out, count, offset);
    const int64_t leading = result.leading;
    if (!mapDoubts.empty()) {
        result.doubts.addAll(mapDoubts);
        result.clean = false;
    }
    lastReadClean_ = result.clean;
    if (account != nullptr) {
        *account = std::move(result);
    }
    return leading;
}

void TEXT2Inode::addRuns(TExtentList& runs, int64_t first, int64_t last, int64_t from, int64_t to,
                         TByteDoubts& doubts) {
    const int64_t blockSize = volume->getAllocBlockSize();
    for (int64_t n = first; n <= last; ++n) {
        uint32_t block = 0;
        const TLookup found = lookupBlock(n, block);
        if (found == TLookup::failed) {
            return;  // the read ends before this block
        }
        if (found == TLookup::unreadable) {
            // What the block maps is not known: zeros, and said so.
            const int64_t end = std::min(last + 1, unreadMap_.first + unreadMap_.count);
            if (!runs.addSparse(n, end - n)) {
                return;
            }
            TByteDoubt doubt;
            doubt.offset = std::max(n * blockSize, from);
            doubt.length = std::min(end * blockSize, to) - doubt.offset;
            doubt.reason = Format("its block map could not be read (block %d)", unreadMap_.block);
            doubt.bytes = TDisk::kZerosPhrase;
            doubts.add(doubt);
            n = end - 1;
            continue;
        }
        if (found == TLookup::hole) {
            // The whole range of a missing index block at once: a sparse
            // file of gigabytes would otherwise read the index blocks above
            // it again for each of its blocks.
            const int64_t end = std::min(last + 1, std::max(holeEnd_, n + 1));
            if (!runs.addSparse(n, end - n)) {
                return;
            }
            n = end - 1;
            continue;
        }
        if (!runs.add(n, block, 1)) {
            return;
        }
    }
}

int64_t TEXT2Inode::blocksOfSize() const {
    const auto blockSize = static_cast<uint64_t>(volume->getAllocBlockSize());
    if (blockSize == 0) {
        return 0;
    }
    const uint64_t size = contentSize();
    return static_cast<int64_t>(
        std::min<uint64_t>(size / blockSize + (size % blockSize != 0), uint64_t{1} << 62));
}

}  // namespace kv
