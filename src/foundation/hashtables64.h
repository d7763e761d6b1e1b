// THashTable64: an open-addressing hash table from non-negative 64-bit keys
// to pointer-sized values (numbers or object references), in which a key may
// occur more than once. One array of fixed-size slots, multiplicative
// hashing, linear probing, growth by doubling at 80 % load; removal marks a
// slot deleted so probe chains stay intact.
//
// A value of 0 cannot be told apart from "absent" or "no further entry":
// store no 0 that must be found again.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/exceptions.h"

namespace kv {

using THashValue = uintptr_t;

class THashTable64 {
public:
    // Raises EHashTableError "Invalid capacity" unless capacity is a power of two.
    explicit THashTable64(uint32_t capacity);
    virtual ~THashTable64();
    THashTable64(const THashTable64&) = delete;
    THashTable64& operator=(const THashTable64&) = delete;

    // The value of the first slot holding key; 0 when absent or key < 0.
    virtual THashValue Find(int64_t key);
    // SetCapacity with twice the capacity.
    virtual void Grow();
    // The home slot of key; raises EHashTableError "Keys must be positive"
    // for a negative key.
    virtual int64_t Hash(int64_t key) const;
    // Replaces the value of the first slot holding key, else adds the entry.
    virtual void Put(int64_t key, THashValue value);
    // Count 0, cursor invalid, every slot empty.
    virtual void Clear();
    // The value under the cursor when it lies on a used slot, else 0.
    virtual THashValue GetCurrentValue() const;
    virtual void SetCurrentValue(THashValue value);
    // The value of the first used slot, 0 when there is none.
    virtual THashValue First();
    // Inserts without looking for an equal key; returns the stored value
    // cell (valid until the table next grows), nil for a negative key.
    virtual THashValue* Add(int64_t key, THashValue value);
    // The value of the next used slot after the cursor, 0 at the end.
    virtual THashValue Next();
    // Marks the first slot holding key deleted and returns its value; 0 when
    // absent. Raises for a negative key.
    virtual THashValue Remove(int64_t key);

    // Raises EHashTableError "Invalid capacity" when the entries would not
    // fit below the maximum load, for a capacity above 178,956,970 and for
    // one that is not a power of two.
    void SetCapacity(uint32_t capacity);
    // The slot holding key, or the first empty slot of its probe sequence
    // (the home slot when a whole round finds neither).
    int64_t FindSlot(int64_t key) const;
    // Find, remembering where it stopped for FindNext.
    THashValue FindFirst(int64_t key);
    // The next entry of the same key after the cursor; 0 when there is none.
    THashValue FindNext(int64_t key);
    // Marks the slot under the cursor deleted and returns its value; 0 (and
    // nothing changes) when the cursor is not on a used slot.
    THashValue DeleteCurrent();

    int64_t count() const { return count_; }
    uint32_t capacity() const { return capacity_; }
    int64_t collisions() const { return collisions_; }
    int64_t insertions() const { return insertions_; }

    // The walk position, so that a walk survives a nested search in the same
    // table: save both before the nested work and set them back after it.
    int64_t cursor() const { return cursor_; }
    void setCursor(int64_t cursor);
    int64_t searchStart() const { return searchStart_; }
    void setSearchStart(int64_t searchStart) { searchStart_ = searchStart; }

private:
    struct TSlot {
        int64_t key;
        THashValue value;
    };
    static constexpr int64_t kEmpty = -1;
    static constexpr int64_t kDeleted = -2;

    bool cursorOnUsedSlot() const;
    int64_t nextSlot(int64_t slot) const { return (slot + 1) & (capacity_ - 1); }
    // Round(capacity × maximum load), half to even.
    int64_t loadLimit(uint32_t capacity) const;

    double multiplier_ = 0.6180339887498949;  // fractional part of the golden ratio
    std::vector<TSlot> slots_;
    int64_t count_ = 0;
    uint32_t capacity_ = 0;
    double maximumLoad_ = 0.8;
    int64_t cursor_ = -1;
    int64_t collisions_ = 0;
    int64_t insertions_ = 0;
    int64_t searchStart_ = -1;
};

}  // namespace kv
