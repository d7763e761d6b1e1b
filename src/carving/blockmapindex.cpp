/*
 * Candidate maps are picked by their first three little-endian entries and kept in a multimap,
 * since several blocks may open with the same entry.
 */
#include "carving/blockmapindex.h"

#include <algorithm>

#include "foundation/byteorder.h"

namespace kv {

// A zero first entry is refused, so a zeroed block fails; 5000, 5001 passes, 5000, 0, 7 does not.
bool TBlockMapIndex::mayBeMap(const uint8_t* bytes) {
    const uint32_t first = GetLE32(bytes);
    const uint32_t second = GetLE32(bytes + 4);
    // A map of one entry (a file of 13 blocks) lists nothing after it.
    return first != 0 && (second == first + 1 || (second == 0 && GetLE32(bytes + 8) == 0));
}

void TBlockMapIndex::add(uint32_t firstEntry, int64_t diskOffset) {
    // A block noted twice is listed twice.
    blocks_.emplace(firstEntry, diskOffset);
}

std::vector<int64_t> TBlockMapIndex::blocksListing(uint32_t firstEntry) const {
    std::vector<int64_t> offsets;
    const auto [from, to] = blocks_.equal_range(firstEntry);
    for (auto it = from; it != to; ++it) {
        offsets.push_back(it->second);
    }
    // The hash map gives equal keys in no set order.
    std::sort(offsets.begin(), offsets.end());
    return offsets;
}

}  // namespace kv
