// Sets of 64-bit block numbers: TRangeCollection keeps disjoint closed
// ranges [start, stop] sorted by start and merges a new range with the ranges
// it overlaps. Ranges that only touch ([1,5] and [6,10]) stay separate.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kv {

// A closed interval of block numbers and the object that declared it (a disk
// or a volume; stored, never read by the collection).
struct TRange {
    TRange(void* owner, int64_t start, int64_t stop) : start(start), stop(stop), owner(owner) {}

    int64_t start;
    int64_t stop;
    void* owner;
};

// The collection holds its ranges by value: a merge drops the ranges it makes
// redundant, destroying the collection drops the rest, and Assign copies, so
// a copy outlives its source and no range is shared or freed twice.
class TRangeCollection {
public:
    TRangeCollection();

    uint32_t count() const { return static_cast<uint32_t>(items_.size()); }
    uint32_t capacity() const { return capacity_; }
    // The ranges in ascending order of start; valid until the next change.
    std::span<const TRange> items() const { return items_; }

    // Room for n ranges without allocation; never below the count.
    void SetCapacity(uint32_t n);

    // Adds [start, stop] and merges it with every range it overlaps; in a
    // merge the surviving range keeps its owner. Returns the index of the
    // range that now holds [start, stop], or -1 when stop < start or one
    // range already holds it all (nothing changes then).
    int32_t Add(void* owner, int64_t start, int64_t stop);

    // Puts a new range at its sorted place without merging; returns its index.
    int32_t Insert(void* owner, int64_t start, int64_t stop);

    // The index of that very range object among the items, or -1.
    int32_t IndexOf(const TRange& range) const;

    // The index of the range holding block, with stopDistance set to the
    // range's stop minus block (0: the block is the range's last); -1 when no
    // range holds it, stopDistance then unchanged.
    int64_t Find(int64_t block, int64_t& stopDistance) const;

    // Becomes a copy of source, with the capacity set to source's count.
    void Assign(const TRangeCollection& source);

private:
    // Raises the capacity to count × 1.3 when count ranges no longer fit.
    void growFor(std::size_t count);

    std::vector<TRange> items_;
    uint32_t capacity_ = 0;
};

}  // namespace kv
