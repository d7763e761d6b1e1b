// The shape of the classic block map, shared by the inode's fields, the
// map's walk and its check. Internal to the ext2 reader: only its sources
// include it.
#pragma once

#include <cstdint>

namespace kv::ext2map {

// Entries 0..11 of the block map are direct; 12, 13, 14 head the indirect trees.
inline constexpr int DirectBlocks = 12;

constexpr int64_t power(int64_t base, int exponent) {
    int64_t result = 1;
    for (int i = 0; i < exponent; ++i) {
        result *= base;
    }
    return result;
}

}  // namespace kv::ext2map
