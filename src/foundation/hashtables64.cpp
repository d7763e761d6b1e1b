/*
 * Keeps entries in one flat slot array indexed by Hash and resolves clashes by stepping to the
 * next slot, wrapping at the end. Lookups go through FindSlot, while Add searches for itself
 * because it may grow the table first and may reuse deleted slots. Searches, insertions and walks
 * share one cursor, so a nested search moves an outer walk unless the cursor and search start are
 * saved around it. A change of capacity re-adds the used slots, which makes saved positions and
 * value cell pointers stale.
 */
#include "foundation/hashtables64.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace kv {

namespace {
// Together with the power-of-two rule this makes 134,217,728 the largest usable capacity; growing
// from there raises.
constexpr uint32_t kMaxCapacity = 0xAAAAAAA;
}

THashTable64::THashTable64(uint32_t capacity) {
    SetCapacity(capacity);
}

THashTable64::~THashTable64() = default;

// 8 slots give 6.4, rounded to 6, so Add grows such a table when the sixth entry arrives.
int64_t THashTable64::loadLimit(uint32_t capacity) const {
    return static_cast<int64_t>(std::nearbyint(static_cast<double>(capacity) * maximumLoad_));
}

int64_t THashTable64::Hash(int64_t key) const {
    if (key < 0) {
        throw EHashTableError("Keys must be positive");
    }
    // The slot order (and so the order of First/Next) follows the extended
    // precision product.
    const long double product =
        static_cast<long double>(key) * static_cast<long double>(multiplier_);
    // Only the fraction picks the slot: with 8 slots, key 1 gives 0.618 * 8 = 4.94 and so slot 4,
    // key 2 gives 0.236 * 8 = 1.89 and so slot 1.
    const long double fraction = product - std::floor(product);
    return static_cast<int64_t>(fraction * static_cast<long double>(capacity_)) & (capacity_ - 1);
}

void THashTable64::SetCapacity(uint32_t capacity) {
    // Probing wraps with a mask, so only a power of two works.
    if (count_ >= loadLimit(capacity) || capacity > kMaxCapacity ||
        !std::has_single_bit(capacity)) {
        throw EHashTableError("Invalid capacity");
    }
    if (capacity == capacity_) {
        return;
    }
    // Allocated before anything changes, so a failed allocation leaves the table as it was. The
    // new slots start with key 0, a valid key, so Clear must mark them empty before entries are
    // re-added.
    std::vector<TSlot> old(capacity);
    old.swap(slots_);
    const int64_t oldCount = count_;
    capacity_ = capacity;
    cursor_ = -1;
    Clear();
    // Deleted marks are left behind here. The entries were checked to fit below the load limit, so
    // Add does not call Grow from inside this loop.
    for (const TSlot& slot : old) {
        if (count_ >= oldCount) {
            break;
        }
        if (slot.key >= 0) {
            Add(slot.key, slot.value);
        }
    }
}

void THashTable64::Grow() {
    SetCapacity(capacity_ * 2);
}

void THashTable64::Clear() {
    std::fill(slots_.begin(), slots_.end(), TSlot{kEmpty, std::numeric_limits<THashValue>::max()});
    count_ = 0;
    cursor_ = -1;
}

// Deleted slots are stepped over because the key may lie behind them. Callers must compare the key
// of the slot they get, since it may be empty or, after a full round, hold something else.
int64_t THashTable64::FindSlot(int64_t key) const {
    const int64_t home = Hash(key);
    int64_t slot = home;
    for (uint32_t step = 0; step < capacity_; ++step) {
        const int64_t k = slots_[static_cast<size_t>(slot)].key;
        if (k == key || k == kEmpty) {
            return slot;
        }
        slot = nextSlot(slot);
    }
    return home;
}

THashValue THashTable64::Find(int64_t key) {
    if (key < 0) {
        return 0;
    }
    cursor_ = FindSlot(key);
    const TSlot& slot = slots_[static_cast<size_t>(cursor_)];
    return slot.key == key ? slot.value : 0;
}

void THashTable64::Put(int64_t key, THashValue value) {
    if (key < 0) {
        return;
    }
    TSlot& slot = slots_[static_cast<size_t>(FindSlot(key))];
    if (slot.key == key) {
        slot.value = value;
    } else {
        Add(key, value);
    }
}

THashValue* THashTable64::Add(int64_t key, THashValue value) {
    if (key < 0) {
        return nullptr;
    }
    if (count_ + 1 >= loadLimit(capacity_)) {
        Grow();
    }
    const int64_t home = Hash(key);
    ++count_;
    cursor_ = home;
    // Stops at a deleted slot as well as an empty one, so a new duplicate can land ahead of an
    // older entry of the same key. The load limit leaves a free slot, which ends the loop.
    while (slots_[static_cast<size_t>(cursor_)].key >= 0) {
        ++collisions_;
        cursor_ = nextSlot(cursor_);
    }
    TSlot& slot = slots_[static_cast<size_t>(cursor_)];
    slot.key = key;
    slot.value = value;
    ++insertions_;
    return &slot.value;
}

THashValue THashTable64::Remove(int64_t key) {
    cursor_ = FindSlot(key);
    TSlot& slot = slots_[static_cast<size_t>(cursor_)];
    if (slot.key != key) {
        return 0;
    }
    slot.key = kDeleted;
    --count_;
    return slot.value;
}

bool THashTable64::cursorOnUsedSlot() const {
    return cursor_ >= 0 && cursor_ < static_cast<int64_t>(capacity_) &&
           slots_[static_cast<size_t>(cursor_)].key >= 0;
}

THashValue THashTable64::GetCurrentValue() const {
    return cursorOnUsedSlot() ? slots_[static_cast<size_t>(cursor_)].value : 0;
}

void THashTable64::SetCurrentValue(THashValue value) {
    if (cursorOnUsedSlot()) {
        slots_[static_cast<size_t>(cursor_)].value = value;
    }
}

THashValue THashTable64::First() {
    cursor_ = -1;
    return Next();
}

THashValue THashTable64::Next() {
    const int64_t end = capacity_;
    cursor_ = std::max<int64_t>(cursor_, -1);
    while (++cursor_ < end) {
        const TSlot& slot = slots_[static_cast<size_t>(cursor_)];
        if (slot.key >= 0) {
            return slot.value;
        }
    }
    cursor_ = end;
    return 0;
}

THashValue THashTable64::FindFirst(int64_t key) {
    const THashValue value = Find(key);
    searchStart_ = cursor_;
    return value;
}

THashValue THashTable64::FindNext(int64_t key) {
    // Without this test, -2 would match a deleted slot.
    if (key < 0) {
        return 0;
    }
    // At most one round: a search start that is not a slot of this table (set
    // back from before a growth) must not make the walk endless.
    for (uint32_t step = 0; step < capacity_; ++step) {
        cursor_ = nextSlot(cursor_);
        if (cursor_ == searchStart_) {
            return 0;
        }
        const TSlot& slot = slots_[static_cast<size_t>(cursor_)];
        if (slot.key == kEmpty) {
            return 0;
        }
        if (slot.key == key) {
            return slot.value;
        }
    }
    return 0;
}

// The cursor stays on the deleted slot, so Next and FindNext can carry on from it in the middle of
// a walk.
THashValue THashTable64::DeleteCurrent() {
    if (!cursorOnUsedSlot()) {
        return 0;
    }
    TSlot& slot = slots_[static_cast<size_t>(cursor_)];
    slot.key = kDeleted;
    --count_;
    return slot.value;
}

void THashTable64::setCursor(int64_t cursor) {
    cursor_ = std::clamp<int64_t>(cursor, -1, capacity_);
}

}  // namespace kv
