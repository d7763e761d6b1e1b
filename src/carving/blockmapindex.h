// The Linux kernel, writing an ext2/3 file, puts the file's indirect blocks
// apart from its data (in the block group's run of small allocations),
// while its data goes on from the 12th block to the 13th. So a carved
// file's block map is not where the layout of mke2fs puts it, right after
// its 12th block: it is a block somewhere on the volume whose first entry
// is the file's 13th block, and its double indirect block one whose first
// entry is that indirect block. The scan notes every block that may be such
// a map as it reads it, keyed by its first entry, so that a file's map is
// found by the block its data goes on at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace kv {

class TBlockMapIndex {
public:
    // Whether the bytes at the start of a block (at least 12) look like the
    // start of a block map: a first entry, then the one after it or none.
    static bool mayBeMap(const uint8_t* bytes);

    // Notes the block at diskOffset, whose first entry is firstEntry.
    void add(uint32_t firstEntry, int64_t diskOffset);

    // The disk offsets of the blocks noted whose first entry is firstEntry,
    // in the disk's order.
    std::vector<int64_t> blocksListing(uint32_t firstEntry) const;

    void clear() { blocks_.clear(); }
    size_t size() const { return blocks_.size(); }

private:
    std::unordered_multimap<uint32_t, int64_t> blocks_;
};

}  // namespace kv
