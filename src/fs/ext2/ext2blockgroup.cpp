// A block group of ext2 and ext3: its descriptor table and bitmaps, and
// the inodes of its table.
#include "fs/ext2/ext2structures.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/format.h"
#include "fs/ext2/ext2volume.h"

namespace kv {

// The quotient is rounded up only when a remainder is left: 8193 blocks at 8 per byte give 1024 +
// 1 = 1025 bytes, 8192 give 1024. The divisor must not be zero.
int64_t DivRoundUp(int64_t a, int64_t b) {
    // Without adding first: a size read from the medium may be near the top
    // of its 64 bits.
    return a / b + (a % b > 0 ? 1 : 0);
}

// ---- TEXT2Bitmap ---------------------------------------------------------------------

TEXT2Bitmap::TEXT2Bitmap(int64_t size) : TBaseObject("TEXT2Bitmap") {
    // A negative size gives an empty bitmap and one above MaxSize is cut there; isSet answers
    // false for the bits that are missing.
    size = std::clamp<int64_t>(size, 0, MaxSize);
    Log(TLogLevel::DEBUG, "allocating bitmap (%d bytes)", size);
    data_.assign(static_cast<size_t>(size), 0);
}

// Bits count from the lowest of each byte: bit 10 is byte 1, shifted right by 2. The negative
// check stands by itself because -1 / 8 is 0 and would pass the size check.
bool TEXT2Bitmap::isSet(int64_t bit) const {
    if (bit < 0 || bit / 8 >= size()) {
        return false;
    }
    return (data_[static_cast<size_t>(bit / 8)] >> (bit % 8)) & 1;
}

// ---- TEXT2BlockGroup -----------------------------------------------------------------

TEXT2BlockGroup::TEXT2BlockGroup(TEXT2Volume* owner, uint32_t group)
    : TBaseObject("TEXT2BlockGroup"), volume(owner), number(group) {
    Log(TLogLevel::DEBUG, "reading block group %d", group);
    if (volume->inodeSize < 128) {
        RaiseError(EFatalError(Format("invalid inode size %d", volume->inodeSize)));
    }
    const int64_t blockSize = volume->getAllocBlockSize();

    // This must come before getDescriptor below: the group numbered sbGroup looks itself up in the
    // table read here. A group without a superblock copy keeps descriptors empty and relies on
    // that group's.
    if (volume->groupHasSuperblock(group)) {
        if (!volume->readDescriptorTable(group, descriptors)) {
            RaiseError(EFatalError(Format("cannot read block group %d", group)));
        }
        dumpDescriptors();
    }

    TEXT2GroupDescriptor descriptor;
    if (!getDescriptor(group, descriptor)) {
        RaiseError(EFatalError(Format("cannot get group decriptor for group %d", group)));
    }

    if (group == volume->groupCount - 1) {
        Log(TLogLevel::DEBUG, "this is the last blockgroup - limiting blocks/inodes");
    }
    inodesInGroup = volume->inodesInGroup(group);

    // Unreadable bitmaps stay zero: every block and inode of the group then
    // reads as free. Each is read once, by itself: a cache line would read
    // the inode table after them, which listings read in runs of their own.
    blockBitmap = std::make_unique<TEXT2Bitmap>(DivRoundUp(volume->blocksPerGroup, 8));
    (void)ReadEXT2Alone(*volume, blockBitmap->data(), blockBitmap->size(),
                        int64_t{descriptor.blockBitmap} * blockSize);
    inodeBitmap = std::make_unique<TEXT2Bitmap>(DivRoundUp(volume->inodesPerGroup, 8));
    (void)ReadEXT2Alone(*volume, inodeBitmap->data(), inodeBitmap->size(),
                        int64_t{descriptor.inodeBitmap} * blockSize);
}

bool TEXT2BlockGroup::getDescriptor(uint32_t group, TEXT2GroupDescriptor& descriptor) {
    if (group >= volume->groupCount) {
        return false;
    }
    const std::vector<TEXT2GroupDescriptor>* table = &descriptors;
    // Holds the other group alive while table points into its descriptors.
    std::shared_ptr<TEXT2BlockGroup> holder;
    // The sbGroup group uses its own table, since its constructor comes through here and would
    // otherwise ask the volume for the group still being built. When that group cannot be had,
    // this group's own table serves.
    if (number != volume->sbGroup) {
        holder = volume->getBlockGroup(volume->sbGroup);
        if (holder) {
            table = &holder->descriptors;
        }
    }
    if (group >= table->size()) {
        return false;
    }
    descriptor = (*table)[group];
    return true;
}

// Inode numbers start at 1, so 0 is refused. The inode table is the one of this group, whatever
// inodeNo is passed, so the caller has to pick the group that holds it.
bool TEXT2BlockGroup::readInode(uint32_t inodeNo, std::optional<TEXT2Inode>& into,
                                const TEXT2InodeFilter& wanted, TEXT2InodeRead how) {
    into.reset();
    if (inodeNo == 0 || volume->inodesPerGroup == 0) {
        return false;
    }
    TEXT2GroupDescriptor descriptor;
    return getDescriptor(number, descriptor) &&
           ReadEXT2Inode(*volume, descriptor.inodeTable, inodesInGroup, inodeNo, into, wanted, how);
}

void TEXT2BlockGroup::dumpDescriptors() const {
    if (!globalLogger().IsEnabled(TLogLevel::DEBUG)) {
        return;
    }
    Log(TLogLevel::DEBUG, "--------- group descriptors of group %d ----------", number);
    Log(TLogLevel::DEBUG,
        "group  block_bitmap  inode_bitmap  inode_table  free_blocks  free_inodes  used_dirs");
    const uint32_t limit = std::min<uint32_t>(volume->groupCount, 10);
    Log(TLogLevel::DEBUG, "limiting to %d", limit);
    for (uint32_t i = 0; i < limit && i < descriptors.size(); ++i) {
        const TEXT2GroupDescriptor& d = descriptors[i];
        Log(TLogLevel::DEBUG, "%6d  %10d  %10d  %10d  %10d  %10d  %10d", i, d.blockBitmap,
            d.inodeBitmap, d.inodeTable, d.freeBlocks, d.freeInodes, d.usedDirs);
    }
}

// Answers the inode's byte offset within the volume, or -1 when it cannot be placed; MakeItems
// then makes that entry's item last, outside the held runs. With 8192 inodes per group, inode 8195
// has index 8194 % 8192 = 2, so at 256 bytes each it lies 512 bytes into its table.
int64_t TEXT2Volume::inodeOffset(uint32_t n) {
    if (n == 0 || n > inodescount || inodesPerGroup == 0) {
        return -1;
    }
    const uint32_t group = groupOfInode(n);
    const uint32_t index = (n - 1) % inodesPerGroup;
    TEXT2GroupDescriptor descriptor;
    // The descriptor is taken from sbGroup's group, so the inode's own group, with its two bitmap
    // reads, is not requested for an offset alone.
    const std::shared_ptr<TEXT2BlockGroup> table =
        canBuildGroup(group) ? getBlockGroup(sbGroup) : nullptr;
    if (!table || !table->getDescriptor(group, descriptor) || index >= inodesInGroup(group)) {
        return -1;
    }
    // Widened before multiplying: table block 2000000 at 4096 bytes is already past 32 bits.
    return int64_t{descriptor.inodeTable} * getAllocBlockSize() + int64_t{index} * inodeSize;
}

}  // namespace kv
