// The check of an inode's block map against its size, its sectors and the
// volume: how far the map vouches for the file's blocks.
#include "fs/ext2/ext2structures.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <string>

#include "foundation/format.h"
#include "fs/ext2/ext2blockmaplayout.h"
#include "fs/ext2/ext2volume.h"

namespace kv {

using ext2map::DirectBlocks;
using ext2map::power;

int64_t TEXT2Inode::ownedBlocks() {
    const uint16_t type = mode() & 0xF000;
    if ((type != 0x8000 && type != 0x4000 && type != 0xA000) || isFastSymlink()) {
        return 0;
    }
    // A folder is listed as far as its 32-bit size goes (the high word is
    // another field on folders).
    int64_t blocks =
        type == 0x4000 ? DivRoundUp(size32(), volume->getAllocBlockSize()) : blocksOfSize();
    if (type == 0x8000 && contentSize() > addressableSize()) {
        blocks = std::min(blocks, mappedEnd());
    }
    std::string why;
    return std::min(blocks, checkBlockMap(why));
}

int64_t TEXT2Inode::checkBlockMap(std::string& why) {
    why.clear();
    const int64_t needed = blocksOfSize();
    if (isFastSymlink()) {
        return needed;
    }
    if (perBlock == 0) {
        why = "the volume has no block size";
        return 0;
    }
    TMapCheck check;
    check.needed = needed;
    // The sectors the inode holds, as blocks of the volume; its extended
    // attribute block is among them, so the budget errs on the side of the file.
    check.budget = int64_t{sectors()} * 512 / volume->getAllocBlockSize();
    if (needed <= DirectBlocks) {
        return checkDirectBlocks(check, why);
    }
    for (int i = 0; i < DirectBlocks && i < needed; ++i) {
        if (!checkDataBlock(blockMap(i), check, why)) {
            return i;
        }
    }
    int64_t first = DirectBlocks;
    for (int level = 1; level <= 3 && first < needed; ++level) {
        const uint32_t head = blockMap(DirectBlocks + level - 1);
        if (head != 0) {
            const int64_t end = checkIndexTree(head, level, first, check, why);
            if (end >= 0) {
                return end;
            }
        }
        first += power(perBlock, level);
    }
    // Past the triple tree nothing is addressed: the size was cut to it.
    return std::min(needed, first);
}

int64_t TEXT2Inode::checkDirectBlocks(TMapCheck& check, std::string& why) {
    // Most files need no more than the direct entries: blocks met are kept
    // in place rather than as runs, the same checks in the same order.
    std::array<uint32_t, DirectBlocks> met{};
    size_t metCount = 0;
    for (int i = 0; i < check.needed; ++i) {
        const uint32_t block = blockMap(i);
        if (block == 0) {
            continue;  // a hole holds no block
        }
        if (block >= volume->blockcount) {
            why = Format("block %d lies beyond the volume (%d blocks)", block, volume->blockcount);
            return i;
        }
        if (std::find(met.begin(), met.begin() + static_cast<ptrdiff_t>(metCount), block) !=
            met.begin() + static_cast<ptrdiff_t>(metCount)) {
            why = Format("block %d is mapped twice", block);
            return i;
        }
        met[metCount++] = block;
        if (!countBlock(check, why)) {
            return i;
        }
    }
    return check.needed;
}

bool TEXT2Inode::checkDataBlock(uint32_t block, TMapCheck& check, std::string& why) {
    if (block == 0) {
        return true;  // a hole holds no block
    }
    if (block >= volume->blockcount) {
        why = Format("block %d lies beyond the volume (%d blocks)", block, volume->blockcount);
        return false;
    }
    // Distinct blocks inside the volume also keep the map within its size.
    if (!claim(block, check)) {
        why = Format("block %d is mapped twice", block);
        return false;
    }
    return countBlock(check, why);
}

bool TEXT2Inode::claim(uint32_t block, TMapCheck& check) {
    auto& runs = check.claimed;
    auto next = runs.upper_bound(block);
    if (next != runs.begin()) {
        const auto previous = std::prev(next);
        if (block < previous->second) {
            return false;
        }
        if (previous->second == block) {
            previous->second = uint64_t{block} + 1;
            if (next != runs.end() && next->first == previous->second) {
                previous->second = next->second;
                runs.erase(next);
            }
            return true;
        }
    }
    uint64_t end = uint64_t{block} + 1;
    if (next != runs.end() && next->first == end) {
        end = next->second;
        runs.erase(next);
    }
    runs.emplace(block, end);
    return true;
}

bool TEXT2Inode::countBlock(TMapCheck& check, std::string& why) const {
    if (++check.counted <= check.budget) {
        return true;
    }
    why = Format("its block map names more blocks than its inode holds (%d sectors)", sectors());
    return false;
}

int64_t TEXT2Inode::checkIndexTree(uint32_t pointer, int level, int64_t first, TMapCheck& check,
                                   std::string& why) {
    if (pointer >= volume->blockcount) {
        why = Format("index block %d lies beyond the volume (%d blocks)", pointer,
                     volume->blockcount);
        return first;
    }
    if (!check.seen.insert(pointer).second) {
        why = Format("index block %d is reached twice (a loop in the block map)", pointer);
        return first;
    }
    if (!claim(pointer, check)) {
        why = Format("index block %d is also mapped as data", pointer);
        return first;
    }
    if (!countBlock(check, why)) {
        return first;
    }
    std::vector<uint32_t> entries;
    const TIndexRead read = readIndex(pointer, entries);
    if (read == TIndexRead::failed) {
        why = Format("index block %d cannot be read", pointer);
        return first;
    }
    // What an index block with unreadable sectors maps cannot be told: its
    // range reads as zeros and is named at the read; the rest of the map
    // is still worth checking.
    if (read == TIndexRead::unclean) {
        return -1;
    }
    const int64_t span = power(perBlock, level - 1);
    for (int64_t k = 0; k < perBlock && first + k * span < check.needed; ++k) {
        const uint32_t entry = entries[static_cast<size_t>(k)];
        const int64_t logical = first + k * span;
        if (level == 1) {
            if (!checkDataBlock(entry, check, why)) {
                return logical;
            }
        } else if (entry != 0) {
            const int64_t end = checkIndexTree(entry, level - 1, logical, check, why);
            if (end >= 0) {
                return end;
            }
        }
    }
    return -1;
}

}  // namespace kv
