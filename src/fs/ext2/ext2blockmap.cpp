// The walk of an inode's block map: the lookup of one logical block, the
// search for mapped blocks and holes, the count of mapped blocks and the
// visit of every block the map names.
#include "fs/ext2/ext2structures.h"

#include <algorithm>
#include <bit>
#include <map>
#include <set>
#include <vector>

#include "disks/disks.h"
#include "engine/doubtedplace.h"
#include "foundation/byteorder.h"
#include "fs/ext2/ext2blockmaplayout.h"
#include "fs/ext2/ext2volume.h"

namespace kv {

using ext2map::DirectBlocks;
using ext2map::power;

TEXT2Inode::TIndexRead TEXT2Inode::readIndex(uint32_t pointer, std::vector<uint32_t>& entries) {
    const int64_t blockSize = volume->getAllocBlockSize();
    entries.resize(perBlock);
    // A map's blocks lie among the file's data: a walk of the map (a listing
    // checks each file's) that read a cache line for each read the data.
    if (pointer >= volume->blockcount ||
        !volume->readAside(entries.data(), blockSize, int64_t{pointer} * blockSize)) {
        return TIndexRead::failed;
    }
    if (!volume->getDisk()->lastReadWasClean()) {
        const std::string doubt = LastReadDoubtWords(*volume->getDisk());
        if (doubt.empty()) {
            return TIndexRead::unclean;
        }
        notePlaceDoubt("its block map", doubt, pointer);
    }
    if constexpr (std::endian::native == std::endian::big) {
        for (uint32_t& entry : entries) {
            entry = GetLE32(reinterpret_cast<const uint8_t*>(&entry));
        }
    }
    return TIndexRead::read;
}

TEXT2Inode::TLookup TEXT2Inode::lookupBlock(int64_t n, uint32_t& block) {
    block = 0;
    holeEnd_ = n + 1;
    auto checked = [this, &block](uint32_t pointer) {
        block = pointer;
        if (pointer == 0) {
            return TLookup::hole;
        }
        return pointer < volume->blockcount ? TLookup::found : TLookup::failed;
    };
    if (n < 0 || perBlock == 0) {
        return TLookup::failed;
    }
    if (n < DirectBlocks) {
        return checked(blockMap(static_cast<int>(n)));
    }
    if (cachedFirst != 0 && n >= cachedFirst && n < cachedFirst + perBlock) {
        return checked(cache[static_cast<size_t>(n - cachedFirst)]);
    }

    // Walk from the inode's block map: idx is the first logical block the
    // pointer in hand covers, level the index levels below that pointer.
    int64_t idx = DirectBlocks;
    int level = 1;
    int depth = 0;
    int64_t bufidx = 0;
    for (;;) {
        const uint32_t pointer = depth == 0 ? blockMap(DirectBlocks + static_cast<int>(bufidx))
                                            : cache[static_cast<size_t>(bufidx)];
        const int64_t span = power(perBlock, level);
        Log(TLogLevel::DEBUG,
            "getBlockByOfs: findidx=%d, idx=%d, level=%d, rightcount=%d, depth=%d, bufidx=%d, "
            "block=%d",
            n, idx, level, span, depth, bufidx, pointer);
        if (idx == n && level == 0) {
            Log(TLogLevel::DEBUG, "getBlockByOfs: found");
            return checked(pointer);
        }
        if (idx + span > n) {
            Log(TLogLevel::DEBUG, "getBlockByOfs: going down");
            // A missing index block leaves its whole range unwritten.
            if (pointer == 0) {
                holeEnd_ = idx + span;
                return TLookup::hole;
            }
            cachedFirst = 0;
            const TIndexRead read = readIndex(pointer, cache);
            if (read == TIndexRead::failed) {
                return TLookup::failed;
            }
            if (read == TIndexRead::unclean) {
                unreadMap_ = {pointer, idx, span};
                return TLookup::unreadable;
            }
            --level;
            ++depth;
            // Only a leaf index block maps data blocks directly; an upper
            // level kept as the cache would answer index blocks as data.
            if (level == 0) {
                cachedFirst = idx;
            }
            const int64_t below = power(perBlock, level);
            bufidx = (n - idx) / below;
            idx += bufidx * below;
            continue;
        }
        Log(TLogLevel::DEBUG, "getBlockByOfs: going right");
        // Inside an index block the entry is chosen directly, so only the
        // inode's three tree heads are passed by going right.
        idx += span;
        ++bufidx;
        ++level;
        if (depth != 0 || bufidx > 2) {
            return TLookup::failed;  // beyond what the block map can address
        }
    }
}

int64_t TEXT2Inode::nextMappedBlock(int64_t n, int64_t end) {
    n = std::max<int64_t>(n, 0);
    for (; n < end && n < DirectBlocks; ++n) {
        if (blockMap(static_cast<int>(n)) != 0) {
            return n;
        }
    }
    std::set<uint64_t> empty;
    int64_t first = DirectBlocks;
    for (int level = 1; level <= 3 && n < end; ++level) {
        const int64_t span = power(perBlock, level);
        if (n < first + span) {
            const int64_t found =
                firstMappedInTree(blockMap(DirectBlocks + level - 1), level, first, n, end, empty);
            if (found < end) {
                return found;
            }
            n = first + span;
        }
        first += span;
    }
    // Past the triple tree nothing is addressed: no hole either, the read fails there.
    return std::min(n, end);
}

int64_t TEXT2Inode::firstMappedInTree(uint32_t pointer, int level, int64_t first, int64_t n,
                                      int64_t end, std::set<uint64_t>& empty) {
    const int64_t from = std::max(first, n);
    if (pointer == 0) {
        return end;
    }
    if (level == 0) {
        return from;
    }
    const uint64_t key = (uint64_t{pointer} << 2) | static_cast<uint64_t>(level);
    if (empty.count(key) != 0) {
        return end;
    }
    std::vector<uint32_t> entries;
    if (readIndex(pointer, entries) != TIndexRead::read) {
        return from;  // what the tree maps cannot be told: no known hole
    }
    const int64_t span = power(perBlock, level - 1);
    const int64_t start = (from - first) / span;
    for (int64_t k = start; k < perBlock && first + k * span < end; ++k) {
        const uint32_t entry = entries[static_cast<size_t>(k)];
        const int64_t found = firstMappedInTree(entry, level - 1, first + k * span, n, end, empty);
        if (found < end) {
            return found;
        }
    }
    if (start == 0 && first + perBlock * span <= end) {
        empty.insert(key);
    }
    return end;
}

int64_t TEXT2Inode::mappedEnd() {
    if (perBlock == 0) {
        return 0;
    }
    // From the triple tree down to the direct entries: the first block
    // found from the end is the last one.
    std::set<uint64_t> empty;
    const int64_t treeFirst[3] = {DirectBlocks, DirectBlocks + perBlock,
                                  DirectBlocks + perBlock + power(perBlock, 2)};
    for (int level = 3; level >= 1; --level) {
        const int64_t last = lastMappedInTree(blockMap(DirectBlocks + level - 1), level,
                                              treeFirst[level - 1], empty);
        if (last >= 0) {
            return last + 1;
        }
    }
    for (int n = DirectBlocks - 1; n >= 0; --n) {
        if (blockMap(n) != 0) {
            return n + 1;
        }
    }
    return 0;
}

int64_t TEXT2Inode::lastMappedInTree(uint32_t pointer, int level, int64_t first,
                                     std::set<uint64_t>& empty) {
    if (pointer == 0) {
        return -1;
    }
    if (level == 0) {
        return first;
    }
    const uint64_t key = (uint64_t{pointer} << 2) | static_cast<uint64_t>(level);
    if (empty.count(key) != 0) {
        return -1;
    }
    std::vector<uint32_t> entries;
    if (readIndex(pointer, entries) != TIndexRead::read) {
        return first;
    }
    const int64_t span = power(perBlock, level - 1);
    for (int64_t k = perBlock - 1; k >= 0; --k) {
        const int64_t last =
            lastMappedInTree(entries[static_cast<size_t>(k)], level - 1, first + k * span, empty);
        if (last >= 0) {
            return last;
        }
    }
    empty.insert(key);
    return -1;
}

int64_t TEXT2Inode::countMappedBlocks(int64_t end) {
    int64_t count = 0;
    for (int64_t n = 0; n < end && n < DirectBlocks; ++n) {
        count += blockMap(static_cast<int>(n)) != 0 ? 1 : 0;
    }
    std::map<uint64_t, int64_t> counted;
    int64_t first = DirectBlocks;
    for (int level = 1; level <= 3 && first < end; ++level) {
        count += countInTree(blockMap(DirectBlocks + level - 1), level, first, end, counted);
        first += power(perBlock, level);
    }
    // Past the triple tree nothing is addressed, and nothing is a known hole.
    return count + std::max<int64_t>(end - first, 0);
}

int64_t TEXT2Inode::countInTree(uint32_t pointer, int level, int64_t first, int64_t end,
                                std::map<uint64_t, int64_t>& counted) {
    const int64_t span = power(perBlock, level);
    const int64_t reach = std::min(span, end - first);
    if (pointer == 0 || reach <= 0) {
        return 0;
    }
    if (level == 0) {
        return 1;
    }
    const bool whole = reach == span;
    const uint64_t key = (uint64_t{pointer} << 2) | static_cast<uint64_t>(level);
    if (whole) {
        if (const auto it = counted.find(key); it != counted.end()) {
            return it->second;
        }
    }
    std::vector<uint32_t> entries;
    if (readIndex(pointer, entries) != TIndexRead::read) {
        return reach;  // what the tree maps cannot be told: no known hole
    }
    const int64_t below = span / perBlock;
    int64_t count = 0;
    for (int64_t k = 0; k < perBlock && first + k * below < end; ++k) {
        const uint32_t entry = entries[static_cast<size_t>(k)];
        count += countInTree(entry, level - 1, first + k * below, end, counted);
    }
    if (whole) {
        counted[key] = count;
    }
    return count;
}

int64_t TEXT2Inode::nextHoleBlock(int64_t n, int64_t end) {
    for (n = std::max<int64_t>(n, 0); n < end; ++n) {
        uint32_t block = 0;
        if (lookupBlock(n, block) == TLookup::hole) {
            return n;
        }
    }
    return end;
}

bool TEXT2Inode::getBlockByOfs(uint32_t& block, int64_t offset) {
    block = 0;
    const int64_t blockSize = volume->getAllocBlockSize();
    if (offset < 0 || blockSize <= 0) {
        return false;
    }
    return lookupBlock(offset / blockSize, block) == TLookup::found;
}

void TEXT2Inode::forEachBlock(int64_t limit, const TBlockVisitor& visit) {
    if (perBlock == 0) {
        return;
    }
    for (int n = 0; n < DirectBlocks && n < limit; ++n) {
        if (blockMap(n) != 0) {
            visit(n, blockMap(n));
        }
    }
    int64_t first = DirectBlocks;
    for (int level = 1; level <= 3 && first < limit; ++level) {
        forEachBlockInTree(blockMap(DirectBlocks + level - 1), level, first, limit, visit);
        first += power(perBlock, level);
    }
}

void TEXT2Inode::forEachBlockInTree(uint32_t pointer, int level, int64_t first, int64_t limit,
                                    const TBlockVisitor& visit) {
    if (pointer == 0 || first >= limit) {
        return;
    }
    visit(first, pointer);
    std::vector<uint32_t> entries;
    if (level == 0 || readIndex(pointer, entries) != TIndexRead::read) {
        return;
    }
    const int64_t span = power(perBlock, level - 1);
    for (int64_t k = 0; k < perBlock && first + k * span < limit; ++k) {
        forEachBlockInTree(entries[static_cast<size_t>(k)], level - 1, first + k * span, limit,
                           visit);
    }
}

}  // namespace kv
