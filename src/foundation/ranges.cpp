#include "foundation/ranges.h"

#include <algorithm>
#include <cmath>

namespace kv {

TRangeCollection::TRangeCollection() {
    SetCapacity(16);
}

void TRangeCollection::SetCapacity(uint32_t n) {
    capacity_ = std::max(n, count());
    items_.reserve(capacity_);
}

void TRangeCollection::growFor(std::size_t count) {
    if (count > capacity_) {
        // count × 1.3, a half going to the even neighbour (17 gives 22, 5 gives 6).
        capacity_ = static_cast<uint32_t>(std::nearbyint(static_cast<double>(count) * 1.3));
        items_.reserve(capacity_);
    }
}

int32_t TRangeCollection::Add(void* owner, int64_t start, int64_t stop) {
    if (stop < start) {
        return -1;
    }
    // Ranges ending before start and ranges beginning after stop are left
    // alone; the ranges in between, [first, last), all overlap the new one.
    // The first of them may hold start, the last may hold stop, and every
    // other one lies wholly inside [start, stop].
    const auto endsBefore = [](const TRange& r, int64_t v) { return r.stop < v; };
    const auto beginsAfter = [](int64_t v, const TRange& r) { return v < r.start; };
    const auto firstIt = std::lower_bound(items_.begin(), items_.end(), start, endsBefore);
    const auto lastIt = std::upper_bound(firstIt, items_.end(), stop, beginsAfter);
    const std::size_t first = static_cast<std::size_t>(firstIt - items_.begin());
    const std::size_t last = static_cast<std::size_t>(lastIt - items_.begin());

    const bool holdsStart = first < last && items_[first].start <= start;
    const bool holdsStop = first < last && items_[last - 1].stop >= stop;
    const auto at = [this](std::size_t i) {
        return items_.begin() + static_cast<std::ptrdiff_t>(i);
    };

    if (holdsStart && holdsStop) {
        if (last - first == 1) {
            return -1;  // already held
        }
        items_[first].stop = items_[last - 1].stop;
        items_.erase(at(first + 1), at(last));
    } else if (holdsStart) {
        items_[first].stop = stop;
        items_.erase(at(first + 1), at(last));
    } else if (holdsStop) {
        items_[last - 1].start = start;
        items_.erase(at(first), at(last - 1));
    } else {
        // The new range takes the place of those it swallows. The capacity
        // grows as if they were still counted while it is inserted.
        growFor(items_.size() + 1);
        items_.erase(at(first), at(last));
        items_.insert(at(first), TRange(owner, start, stop));
    }
    return static_cast<int32_t>(first);
}

int32_t TRangeCollection::Insert(void* owner, int64_t start, int64_t stop) {
    const auto startsBefore = [](const TRange& r, int64_t v) { return r.start < v; };
    const std::size_t pos = static_cast<std::size_t>(
        std::lower_bound(items_.begin(), items_.end(), start, startsBefore) - items_.begin());
    growFor(items_.size() + 1);
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(pos), TRange(owner, start, stop));
    return static_cast<int32_t>(pos);
}

int32_t TRangeCollection::IndexOf(const TRange& range) const {
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (&items_[i] == &range) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

int64_t TRangeCollection::Find(int64_t block, int64_t& stopDistance) const {
    if (items_.empty()) {
        return -1;
    }
    int64_t low = 0;
    int64_t high = static_cast<int64_t>(items_.size()) - 1;
    while (low <= high) {
        const int64_t mid = low + (high - low + 1) / 2;
        const TRange& r = items_[static_cast<std::size_t>(mid)];
        if (block < r.start) {
            if (mid == 0) {
                return -1;
            }
            high = mid - 1;
        } else if (block <= r.stop) {
            stopDistance = r.stop - block;
            return mid;
        } else {
            low = mid + 1;
        }
    }
    return -1;
}

void TRangeCollection::Assign(const TRangeCollection& source) {
    if (&source != this) {
        items_ = source.items_;
    }
    capacity_ = source.count();
    items_.reserve(capacity_);
}

}  // namespace kv
