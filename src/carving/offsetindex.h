// Sorted disk offsets, alone or each with a second offset, kept for every
// file a carving scan found. A node of std::set<int64_t> takes 40 bytes and
// one of std::map<int64_t, int64_t> 48; here an entry takes 8 or 16. A scan
// adds in the disk's order, so an entry goes in at or near the end, and
// the oldest go first when a bound is reached: both cheap in a deque.
// The operations are those of std::set and std::map the scan uses.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <utility>

namespace kv {

class TOffsetSet {
public:
    using const_iterator = std::deque<int64_t>::const_iterator;

    void insert(int64_t offset) {
        const auto at = std::lower_bound(values_.begin(), values_.end(), offset);
        if (at == values_.end() || *at != offset) {
            values_.insert(at, offset);
        }
    }
    const_iterator erase(const_iterator at) { return values_.erase(at); }
    const_iterator upper_bound(int64_t offset) const {
        return std::upper_bound(values_.begin(), values_.end(), offset);
    }
    const_iterator begin() const { return values_.begin(); }
    const_iterator end() const { return values_.end(); }
    size_t size() const { return values_.size(); }
    void clear() { values_.clear(); }

private:
    std::deque<int64_t> values_;
};

class TOffsetMap {
public:
    using value_type = std::pair<int64_t, int64_t>;
    using const_iterator = std::deque<value_type>::const_iterator;

    TOffsetMap() = default;
    // Entries in any order; of equal keys the first is kept.
    TOffsetMap(std::initializer_list<value_type> entries) {
        for (const value_type& entry : entries) {
            if (const auto at = lower_bound(entry.first); at == end() || at->first != entry.first) {
                entries_.insert(at, entry);
            }
        }
    }

    // The value of key, made (0) when it is not there; valid until the
    // next change.
    int64_t& operator[](int64_t key) {
        auto at = std::lower_bound(entries_.begin(), entries_.end(), key, keyBelow);
        if (at == entries_.end() || at->first != key) {
            at = entries_.insert(at, value_type{key, 0});
        }
        return at->second;
    }
    const_iterator erase(const_iterator at) { return entries_.erase(at); }
    const_iterator erase(const_iterator first, const_iterator last) {
        return entries_.erase(first, last);
    }
    const_iterator insert(const_iterator at, value_type entry) {
        return entries_.insert(at, entry);
    }
    const_iterator lower_bound(int64_t key) const {
        return std::lower_bound(entries_.begin(), entries_.end(), key, keyBelow);
    }
    const_iterator upper_bound(int64_t key) const {
        return std::upper_bound(entries_.begin(), entries_.end(), key, keyAbove);
    }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void clear() { entries_.clear(); }

private:
    static bool keyBelow(const value_type& entry, int64_t key) { return entry.first < key; }
    static bool keyAbove(int64_t key, const value_type& entry) { return key < entry.first; }

    std::deque<value_type> entries_;
};

}  // namespace kv
