// The program's own generic containers: the vectors TVector, TManagedVector,
// TIDVector and TRecordVector, the ordered TMap and TSet, and the errors they
// raise (EBadIndex, EInvalidOperation from foundation/exceptions.h).
//
// Each module instances the generics for the element types it needs. An
// instance's class name joins the generic's name and the type names with a
// dollar sign ("TVector$TDisk", "TMap$uint64$Pointer"); a module that
// instances a generic on a type of its own declares that type's name with
// KV_DECLARE_TYPE_NAME inside namespace kv. The name is only needed when an
// instance's ClassName() is asked for.
//
// The containers log nothing, take no locks and catch no exceptions.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/exceptions.h"

namespace kv {

// ---------------------------------------------------------------------------
// Instance names

// The name of a type inside an instance name. Left undefined on purpose: an
// instance's ClassName() compiles only once its types have names.
template <typename T>
struct TTypeName;

#define KV_DECLARE_TYPE_NAME(Type, Name)                  \
    template <>                                           \
    struct TTypeName<Type> {                              \
        static constexpr std::string_view value = (Name); \
    };

// An object reference is named after its class.
template <typename T>
requires std::is_class_v<T>
struct TTypeName<T*> : TTypeName<T> {
};

KV_DECLARE_TYPE_NAME(int32_t, "int32")
KV_DECLARE_TYPE_NAME(uint32_t, "uint32")
KV_DECLARE_TYPE_NAME(int64_t, "Int64")
KV_DECLARE_TYPE_NAME(uint64_t, "uint64")
KV_DECLARE_TYPE_NAME(uint16_t, "Word")
KV_DECLARE_TYPE_NAME(void*, "Pointer")
KV_DECLARE_TYPE_NAME(uint8_t*, "puint8")
KV_DECLARE_TYPE_NAME(std::string, "AnsiString")

namespace detail {

inline constexpr std::string_view kDollar = "$";
inline constexpr std::string_view kTVector = "TVector";
inline constexpr std::string_view kTManagedVector = "TManagedVector";
inline constexpr std::string_view kTIDVector = "TIDVector";
inline constexpr std::string_view kTRecordVector = "TRecordVector";
inline constexpr std::string_view kTMap = "TMap";
inline constexpr std::string_view kTSet = "TSet";

// The concatenation of the parts, built at compile time, zero-terminated.
template <const std::string_view&... Parts>
struct TJoinedName {
    static constexpr std::size_t length = (Parts.size() + ... + 0);
    static constexpr std::array<char, length + 1> text = [] {
        std::array<char, length + 1> a{};
        std::size_t at = 0;
        ((std::copy(Parts.begin(), Parts.end(), a.begin() + at), at += Parts.size()), ...);
        return a;
    }();
    static constexpr std::string_view view{text.data(), length};
};

// Checked growth of the 32-bit capacity: doubling stops where the count
// itself could no longer be counted.
inline uint32_t DoubledCapacity(uint32_t capacity) {
    if (capacity > std::numeric_limits<uint32_t>::max() / 2) {
        throw std::bad_alloc();
    }
    return capacity * 2;
}

// Sorts the first n slots so that no item stands before one it belongs
// after. belongsAfter(item, pivot) is the program's comparison: true when the
// item belongs after the pivot, true also for equal items. A bottom-up merge
// sort: O(n log n) whatever the input order, no recursion, and it never
// leaves the slots whatever the comparison answers, so a comparison that is
// not an order at all only gives an odd order, never a crash.
template <typename T, typename BelongsAfter>
void SortSlots(std::vector<T>& slots, std::size_t n, BelongsAfter&& belongsAfter) {
    if (n < 2) {
        return;
    }
    // A right-hand item moves ahead of a left-hand one only when it does not
    // belong after it; items that compare equal keep their order.
    auto before = [&](const T& right, const T& left) { return !belongsAfter(right, left); };
    std::vector<T> buffer(n);
    T* from = slots.data();
    T* to = buffer.data();
    for (std::size_t width = 1; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            const std::size_t mid = std::min(lo + width, n);
            const std::size_t hi = std::min(lo + 2 * width, n);
            std::merge(std::make_move_iterator(from + lo), std::make_move_iterator(from + mid),
                       std::make_move_iterator(from + mid), std::make_move_iterator(from + hi),
                       to + lo, before);
        }
        std::swap(from, to);
    }
    if (from != slots.data()) {
        std::move(from, from + n, slots.data());
    }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// TVector: a growable array of values or object references it does not own.
//
// The storage always has `capacity` slots; items occupy slots 0..count-1.
// get and set check against the capacity, not the count, so slots past the
// count stay reachable and keep the last value stored or moved into them
// (zero until then).
template <typename T>
class TVector {
public:
    // item belongs after pivot; must be true for equal items.
    using TSortCompareMethod = std::function<bool(const T& item, const T& pivot)>;

    // A capacity of 0 would never grow; it is taken as 1.
    explicit TVector(uint32_t capacity) : items_(std::max<uint32_t>(capacity, 1)) {}

    static constexpr const char* ClassName() {
        return detail::TJoinedName<detail::kTVector, detail::kDollar, TTypeName<T>::value>::text
            .data();
    }

    uint32_t count() const { return count_; }
    uint32_t capacity() const { return static_cast<uint32_t>(items_.size()); }

    // Resizes the storage; new slots are zero. Never below the count (and
    // never below 1), so no item is cut off.
    void SetCapacity(uint32_t n) { items_.resize(std::max({n, count_, uint32_t{1}})); }

    uint32_t Add(T item) {
        if (count_ == items_.size()) {
            items_.resize(detail::DoubledCapacity(capacity()));
        }
        items_[count_] = std::move(item);
        return count_++;
    }

    // The last item; its slot keeps the value.
    T Pop() {
        if (count_ == 0) {
            throw EInvalidOperation("vector is empty!");
        }
        --count_;
        return items_[count_];
    }

    // Keeps the storage and the slots' values.
    void Clear() { count_ = 0; }
    bool IsEmpty() const { return count_ == 0; }

    // The first of the items equal to item; index is 0 when there is none.
    bool IndexOf(const T& item, uint32_t& index) const {
        index = 0;
        const auto end = items_.begin() + count_;
        const auto it = std::find(items_.begin(), end, item);
        if (it == end) {
            return false;
        }
        index = static_cast<uint32_t>(it - items_.begin());
        return true;
    }

    void Sort(const TSortCompareMethod& compare) { detail::SortSlots(items_, count_, compare); }

    // Moves the later items down; the slot left at the end keeps its value.
    void RemoveByIdx(uint32_t index) {
        if (index >= count_) {
            throw EBadIndex("Bad index passed to vector set!");
        }
        std::move(items_.begin() + index + 1, items_.begin() + count_, items_.begin() + index);
        --count_;
    }

    const T& get(uint32_t index) const {
        if (index >= items_.size()) {
            throw EBadIndex("Bad index passed to vector get!");
        }
        return items_[index];
    }

    // Stores into any slot below the capacity; the count is unchanged.
    void set(uint32_t index, T item) {
        if (index >= items_.size()) {
            throw EBadIndex("Bad index passed to vector set!");
        }
        items_[index] = std::move(item);
    }

private:
    std::vector<T> items_;
    uint32_t count_ = 0;
};

template <typename T>
struct TTypeName<TVector<T>> {
    static constexpr std::string_view value =
        detail::TJoinedName<detail::kTVector, detail::kDollar, TTypeName<T>::value>::view;
};

// ---------------------------------------------------------------------------
// TManagedVector: a vector of objects that, while ownsItems is true, frees
// every object it removes, replaces or clears. Every operation that vacates a
// slot leaves nil in it, so no object is referred to from two slots.
template <typename T>
class TManagedVector {
public:
    using TSortCompareMethod = std::function<bool(T* item, T* pivot)>;

    explicit TManagedVector(uint32_t capacity) : items_(std::max<uint32_t>(capacity, 1)) {}
    TManagedVector(const TManagedVector&) = delete;
    TManagedVector& operator=(const TManagedVector&) = delete;

    // Frees every object still held, also one stored past the count with set.
    ~TManagedVector() {
        Clear();
        dropSlots(0, items_.size());
    }

    static constexpr const char* ClassName() {
        return detail::TJoinedName<detail::kTManagedVector, detail::kDollar,
                                   TTypeName<T>::value>::text.data();
    }

    // True from creation; while true, dropped items are freed.
    bool ownsItems = true;
    // Set by every operation that changes the items or the storage (not by
    // Pack or Sort); only the vector's owner sets it back to false.
    bool modified = true;

    uint32_t count() const { return count_; }
    uint32_t capacity() const { return static_cast<uint32_t>(items_.size()); }

    // Never below the count (or 1). Objects stored past the count in slots
    // that the storage loses are dropped.
    void SetCapacity(uint32_t n) {
        n = std::max({n, count_, uint32_t{1}});
        dropSlots(n, items_.size());
        items_.resize(n);
        modified = true;
    }

    // Takes the object; when the storage cannot grow it raises and the caller
    // still has it.
    uint32_t Add(T* item) {
        if (count_ == items_.size()) {
            items_.resize(detail::DoubledCapacity(capacity()));
        }
        items_[count_] = item;
        modified = true;
        return count_++;
    }
    uint32_t Add(std::unique_ptr<T> item) {
        if (count_ == items_.size()) {
            items_.resize(detail::DoubledCapacity(capacity()));
        }
        return Add(item.release());
    }

    // Drops the last item; nothing on an empty vector.
    void DeleteLast() {
        if (count_ == 0) {
            return;
        }
        --count_;
        dropSlots(count_, count_ + 1);
        modified = true;
    }

    // Drops items 0..count-1 in order; the storage stays.
    void Clear() {
        const uint32_t n = count_;
        count_ = 0;
        dropSlots(0, n);
        modified = true;
    }

    bool IsEmpty() const { return count_ == 0; }

    bool IndexOf(const T* item, uint32_t& index) const {
        index = 0;
        const auto end = items_.begin() + count_;
        const auto it = std::find(items_.begin(), end, item);
        if (it == end) {
            return false;
        }
        index = static_cast<uint32_t>(it - items_.begin());
        return true;
    }

    void Sort(const TSortCompareMethod& compare) { detail::SortSlots(items_, count_, compare); }

    // Sorts the items stably by a key made once for each (makeKey(item)),
    // ordered by less(key, key): for an order that would cost more worked
    // out anew at every comparison. Items of equal keys keep their order.
    template <typename MakeKey, typename Less>
    void SortByKey(MakeKey&& makeKey, Less&& less) {
        using Key = std::invoke_result_t<MakeKey&, T*>;
        std::vector<Key> keys;
        keys.reserve(count_);
        std::vector<uint32_t> order(count_);
        for (uint32_t i = 0; i < count_; ++i) {
            keys.push_back(makeKey(items_[i]));
            order[i] = i;
        }
        std::stable_sort(order.begin(), order.end(),
                         [&](uint32_t a, uint32_t b) { return less(keys[a], keys[b]); });
        std::vector<T*> sorted(count_);
        for (uint32_t i = 0; i < count_; ++i) {
            sorted[i] = items_[order[i]];
        }
        std::copy(sorted.begin(), sorted.end(), items_.begin());
    }

    // Drops the item at index and moves the later ones down.
    void freeandshift(uint32_t index) {
        if (index >= count_) {
            throw EBadIndex("Bad index passed to vector freeandshift!");
        }
        dropSlots(index, index + 1);
        std::move(items_.begin() + index + 1, items_.begin() + count_, items_.begin() + index);
        items_[count_ - 1] = nullptr;
        --count_;
        modified = true;
    }

    T* get(uint32_t index) const {
        if (index >= items_.size()) {
            throw EBadIndex("Bad index passed to vector get!");
        }
        return items_[index];
    }

    // Drops the slot's item and stores the new one. Storing the item that is
    // already in the slot keeps it (it is not freed).
    void set(uint32_t index, T* item) {
        if (index >= items_.size()) {
            throw EBadIndex("Bad index passed to vector set!");
        }
        if (items_[index] != item) {
            dropSlots(index, index + 1);
            items_[index] = item;
        }
        modified = true;
    }

    // Moves the non-nil items of the whole storage to the front in their
    // order; the count becomes their number. Leaves modified alone.
    void Pack() {
        if (count_ == 0) {
            return;
        }
        std::size_t fill = 0;
        for (std::size_t i = 0; i < items_.size(); ++i) {
            if (items_[i] != nullptr) {
                if (i != fill) {
                    items_[fill] = items_[i];
                    items_[i] = nullptr;
                }
                ++fill;
            }
        }
        count_ = static_cast<uint32_t>(fill);
    }

    // Exactly n items long, capacity n (at least 1); gained slots are nil,
    // objects in the slots that are cut off are dropped.
    void Resize(uint32_t n) {
        const uint32_t cap = std::max(n, uint32_t{1});
        if (cap < items_.size()) {
            dropSlots(cap, items_.size());
        }
        items_.resize(cap);
        count_ = n;
        modified = true;
    }

private:
    // To drop a slot's item: free it when owned, and set the slot to nil.
    void dropSlots(std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to && i < items_.size(); ++i) {
            T* item = std::exchange(items_[i], nullptr);
            if (ownsItems) {
                delete item;
            }
        }
    }

    std::vector<T*> items_;
    uint32_t count_ = 0;
};

template <typename T>
struct TTypeName<TManagedVector<T>> {
    static constexpr std::string_view value =
        detail::TJoinedName<detail::kTManagedVector, detail::kDollar, TTypeName<T>::value>::view;
};

// ---------------------------------------------------------------------------
// TIDVector: a vector that keeps an unsigned 64-bit id beside every item.
template <typename T>
class TIDVector {
public:
    explicit TIDVector(uint32_t capacity)
        : items_(std::max<uint32_t>(capacity, 1)), ids_(items_.size()) {}

    static constexpr const char* ClassName() {
        return detail::TJoinedName<detail::kTIDVector, detail::kDollar, TTypeName<T>::value>::text
            .data();
    }

    uint32_t count() const { return count_; }
    uint32_t capacity() const { return static_cast<uint32_t>(items_.size()); }

    void SetCapacity(uint32_t n) {
        n = std::max({n, count_, uint32_t{1}});
        items_.resize(n);
        ids_.resize(n);
    }

    uint32_t Add(T item, uint64_t id) {
        if (count_ == items_.size()) {
            const uint32_t n = detail::DoubledCapacity(capacity());
            ids_.resize(n);
            items_.resize(n);
        }
        items_[count_] = std::move(item);
        ids_[count_] = id;
        return count_++;
    }

    void Clear() { count_ = 0; }

    const T& get(uint32_t index) const {
        if (index >= items_.size()) {
            throw EBadIndex("Bad index passed to vector get!");
        }
        return items_[index];
    }

    uint64_t getID(uint32_t index) const {
        if (index >= ids_.size()) {
            throw EBadIndex("Bad index passed to vector get!");
        }
        return ids_[index];
    }

    // The first item carrying the id, or -1.
    int64_t IndexOfID(uint64_t id) const {
        const auto end = ids_.begin() + count_;
        const auto it = std::find(ids_.begin(), end, id);
        return it == end ? -1 : static_cast<int64_t>(it - ids_.begin());
    }

private:
    std::vector<T> items_;
    std::vector<uint64_t> ids_;
    uint32_t count_ = 0;
};

// ---------------------------------------------------------------------------
// TRecordVector: records copied in and out by value (strings inside them are
// copied with them).
template <typename T>
class TRecordVector {
public:
    explicit TRecordVector(uint32_t capacity) : items_(std::max<uint32_t>(capacity, 1)) {}

    static constexpr const char* ClassName() {
        return detail::TJoinedName<detail::kTRecordVector, detail::kDollar,
                                   TTypeName<T>::value>::text.data();
    }

    uint32_t count() const { return count_; }
    uint32_t capacity() const { return static_cast<uint32_t>(items_.size()); }

    void SetCapacity(uint32_t n) { items_.resize(std::max({n, count_, uint32_t{1}})); }

    uint32_t Add(const T& item) {
        if (count_ == items_.size()) {
            items_.resize(detail::DoubledCapacity(capacity()));
        }
        items_[count_] = item;
        return count_++;
    }

    void Clear() { count_ = 0; }

    T get(uint32_t index) const {
        if (index >= items_.size()) {
            throw EBadIndex("Bad index passed to vector get!");
        }
        return items_[index];
    }

private:
    std::vector<T> items_;
    uint32_t count_ = 0;
};

// ---------------------------------------------------------------------------
// TMap and TSet: ordered by key. Numbers in numeric order; strings byte by
// byte as unsigned values, a string before the longer ones it starts; object
// references by their full address (identity for equality). A map of objects
// only indexes them: it never frees what keys or values refer to.

// The order of 32-bit unsigned numbers. Object references are pointer-sized
// here and are ordered on their full width by the containers themselves.
bool LessThanUInt32(uint32_t a, uint32_t b);

template <typename K, typename V>
class TMap {
public:
    // The method may change the value it is given; it must not add or remove
    // entries of the map it walks.
    using TMapForEachMethod = std::function<void(const K& key, V& value)>;

    TMap() = default;

    static constexpr const char* ClassName() {
        return detail::TJoinedName<detail::kTMap, detail::kDollar, TTypeName<K>::value,
                                   detail::kDollar, TTypeName<V>::value>::text.data();
    }

    uint32_t count() const { return static_cast<uint32_t>(entries_.size()); }

    // A present key gets the new value; the count stays.
    void Add(const K& key, V value) { entries_.insert_or_assign(key, std::move(value)); }

    const V& get(const K& key) const {
        const auto it = entries_.find(key);
        if (it == entries_.end()) {
            throw EBadIndex("Index not found!");
        }
        return it->second;
    }

    bool Contains(const K& key) const { return entries_.find(key) != entries_.end(); }

    // An absent key changes nothing.
    void Remove(const K& key) { entries_.erase(key); }

    void Clear() { entries_.clear(); }

    // In ascending key order.
    void ForEach(const TMapForEachMethod& method) {
        for (auto it = entries_.begin(); it != entries_.end();) {
            auto& entry = *it++;
            method(entry.first, entry.second);
        }
    }

private:
    std::map<K, V> entries_;
};

template <typename K>
class TSet {
public:
    TSet() = default;

    static constexpr const char* ClassName() {
        return detail::TJoinedName<detail::kTSet, detail::kDollar, TTypeName<K>::value>::text
            .data();
    }

    uint32_t count() const { return static_cast<uint32_t>(keys_.size()); }

    // A present key changes nothing.
    void Add(const K& key) { keys_.insert(key); }
    bool Contains(const K& key) const { return keys_.find(key) != keys_.end(); }

private:
    std::set<K> keys_;
};

}  // namespace kv
