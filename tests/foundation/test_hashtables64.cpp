/*
 * Checks THashTable64, which maps non-negative 64-bit keys to values, allows several entries per
 * key and uses the value 0 for "nothing found". Searches and walks move one cursor kept in the
 * table, and the calls that read, change or delete the current entry act on it. The tests cover
 * duplicate keys, refused keys, growth, the cursor and tables full of deleted slots, and end with
 * a long random run against a standard multimap.
 */
#include "foundation/hashtables64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

namespace kv {
namespace {

// Passes only if the call throws EHashTableError with exactly this text. An exception of another
// type is not caught here and fails the test through the framework.
template <typename F>
void ExpectHashError(F&& f, const char* message) {
    try {
        f();
        ADD_FAILURE() << "expected " << message;
    } catch (const EHashTableError& e) {
        EXPECT_STREQ(e.what(), message);
    }
}

// The walk ends at the first 0, so it works only for entries with other values. It moves the
// table's cursor and search start, which matters to a caller in the middle of its own walk.
std::vector<THashValue> ValuesOfKey(THashTable64& t, int64_t key) {
    std::vector<THashValue> out;
    for (THashValue v = t.FindFirst(key); v != 0; v = t.FindNext(key)) {
        out.push_back(v);
    }
    return out;
}

// A multiset, because the walk follows the slots, whose order depends on hash and capacity and not
// on insertion.
std::multiset<THashValue> AllValues(THashTable64& t) {
    std::multiset<THashValue> out;
    for (THashValue v = t.First(); v != 0; v = t.Next()) {
        out.insert(v);
    }
    return out;
}

TEST(HashTable64, DuplicateKeys) {
    THashTable64 t(4);
    t.Add(5, 1);
    t.Add(5, 2);
    EXPECT_EQ(t.count(), 2);
    EXPECT_EQ(t.Find(5), 1u);
    EXPECT_EQ(t.FindFirst(5), 1u);
    EXPECT_EQ(t.FindNext(5), 2u);
    EXPECT_EQ(t.FindNext(5), 0u);
    EXPECT_EQ(t.Find(6), 0u);

    // Remove takes the first entry of the key and leaves the second, which Find then reaches.
    EXPECT_EQ(t.Remove(5), 1u);
    EXPECT_EQ(t.count(), 1);
    EXPECT_EQ(t.Find(5), 2u);
    EXPECT_EQ(ValuesOfKey(t, 5), (std::vector<THashValue>{2}));
    EXPECT_EQ(t.Remove(5), 2u);
    EXPECT_EQ(t.Remove(5), 0u);
    EXPECT_EQ(t.count(), 0);

    // Put replaces the first entry of a key and adds an absent one.
    t.Add(9, 10);
    t.Add(9, 11);
    // Only the value 10 becomes 12. The second entry of key 9 keeps its 11 and its place.
    t.Put(9, 12);
    t.Put(8, 13);
    EXPECT_EQ(t.count(), 3);
    EXPECT_EQ(ValuesOfKey(t, 9), (std::vector<THashValue>{12, 11}));
    EXPECT_EQ(t.Find(8), 13u);

    // Add hands back the stored value cell.
    THashValue* cell = t.Add(7, 1);
    ASSERT_NE(cell, nullptr);
    *cell = 99;
    EXPECT_EQ(t.Find(7), 99u);
}

TEST(HashTable64, NegativeKeys) {
    THashTable64 t(4);
    EXPECT_EQ(t.Find(-1), 0u);
    // Add and Put ignore a negative key and Find reports a miss, whereas Remove, Hash and FindSlot
    // raise. The insertion counter must not move either.
    EXPECT_EQ(t.Add(-1, 5), nullptr);
    t.Put(-3, 5);
    EXPECT_EQ(t.count(), 0);
    EXPECT_EQ(t.insertions(), 0);
    EXPECT_EQ(t.FindNext(-2), 0u);  // never matches a deleted slot's mark
    ExpectHashError([&] { t.Remove(-1); }, "Keys must be positive");
    ExpectHashError([&] { t.Hash(-1); }, "Keys must be positive");
    ExpectHashError([&] { t.FindSlot(INT64_MIN); }, "Keys must be positive");
    EXPECT_GE(t.Hash(0), 0);
    // The largest key must still give a slot from 0 to 3, without a negative result from an
    // overflow.
    const int64_t top = t.Hash(INT64_MAX);
    EXPECT_TRUE(top >= 0 && top < 4);
}

TEST(HashTable64, HashIsTheScaledFractionOfTheGoldenRatio) {
    THashTable64 t(1024);
    for (int64_t key : {int64_t{0}, int64_t{1}, int64_t{2}, int64_t{1000}, int64_t{123456789}}) {
        const long double p = static_cast<long double>(key) * 0.6180339887498949L;
        // Only the fraction of the product counts, scaled to the capacity: key 2 gives 1.236...,
        // and 0.236... × 1024 = 241.7, so slot 241.
        EXPECT_EQ(t.Hash(key), static_cast<int64_t>((p - std::floor(p)) * 1024)) << key;
    }
    EXPECT_EQ(t.Hash(1), 632);  // 0.618... × 1024
}

TEST(HashTable64, GrowsAtEightyPercentLoad) {
    THashTable64 t(4);
    // Two entries stay below the limit of Round(0.8 × 4) = 3, so the capacity is still 4 after
    // them.
    t.Add(1, 1);
    t.Add(2, 2);
    EXPECT_EQ(t.capacity(), 4u);
    t.Add(3, 3);  // count + 1 reaches Round(3.2)
    EXPECT_EQ(t.capacity(), 8u);
    EXPECT_EQ(t.insertions(), 5);  // the two entries were added again

    // Every later doubling comes on the insertion that would bring the count
    // to Round(0.8 × capacity).
    for (int64_t key = 4; key <= 2000; ++key) {
        const uint32_t before = t.capacity();
        t.Add(key * 7919, static_cast<THashValue>(key));
        // The keys run without gaps, so key is also the count after this insertion. At capacity 8
        // the limit is Round(6.4) = 6, and key 6 makes it 16.
        const bool grows = key >= std::nearbyint(before * 0.8);
        ASSERT_EQ(t.capacity(), grows ? before * 2 : before) << key;
    }
    EXPECT_EQ(t.count(), 2000);
    for (int64_t key = 4; key <= 2000; ++key) {
        ASSERT_EQ(t.Find(key * 7919), static_cast<THashValue>(key));
    }

    // Capacities the table cannot take.
    ExpectHashError([&] { t.SetCapacity(2048); }, "Invalid capacity");  // 2000 ≥ Round(1638.4)
    ExpectHashError([&] { t.SetCapacity(1u << 28); }, "Invalid capacity");  // above 0xAAAAAAA
    ExpectHashError([&] { t.SetCapacity(3000); }, "Invalid capacity");      // not a power of two
    ExpectHashError([] { THashTable64 bad(0); }, "Invalid capacity");
    // The refused calls must leave the table as it was. The last doubling came at key 1638, from
    // 2048 to 4096.
    EXPECT_EQ(t.capacity(), 4096u);
    THashTable64 three(4);
    for (int64_t key : {1, 2}) {
        three.Add(key, 1);
    }
    // Three entries cannot be had at capacity 4, since the third would double it. The table is
    // widened first, and going back is then refused because 3 is not below Round(3.2).
    three.SetCapacity(16);
    three.Add(3, 1);
    ExpectHashError([&] { three.SetCapacity(4); }, "Invalid capacity");

    // Shrinking carries the entries that are left over.
    t.Clear();
    EXPECT_EQ(t.First(), 0u);
    t.Add(10, 1);
    t.Add(10, 2);
    t.Add(20, 3);
    t.Remove(20);
    // Two live entries are below the limit of 3, so capacity 4 is accepted. Both have the same
    // key, and their order must survive the move.
    t.SetCapacity(4);
    EXPECT_EQ(t.count(), 2);
    EXPECT_EQ(ValuesOfKey(t, 10), (std::vector<THashValue>{1, 2}));
}

TEST(HashTable64, CursorOperations) {
    THashTable64 t(16);
    for (THashValue v = 1; v <= 6; ++v) {
        t.Add(static_cast<int64_t>(v * 100), v);
    }
    EXPECT_EQ(AllValues(t), (std::multiset<THashValue>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(t.GetCurrentValue(), 0u);  // the walk ran off the end
    EXPECT_EQ(t.Next(), 0u);

    // A hit puts the cursor on the found entry, which is what the next calls read, overwrite and
    // delete.
    EXPECT_EQ(t.Find(300), 3u);
    EXPECT_EQ(t.GetCurrentValue(), 3u);
    t.SetCurrentValue(33);
    EXPECT_EQ(t.Find(300), 33u);
    EXPECT_EQ(t.DeleteCurrent(), 33u);
    EXPECT_EQ(t.count(), 5);
    // The cursor now lies on a deleted slot: nothing more to delete or read.
    EXPECT_EQ(t.DeleteCurrent(), 0u);
    EXPECT_EQ(t.GetCurrentValue(), 0u);
    // Writing through a cursor on a deleted slot must have no effect, or the entry would come back
    // without being counted.
    t.SetCurrentValue(44);
    EXPECT_EQ(t.count(), 5);
    EXPECT_EQ(AllValues(t), (std::multiset<THashValue>{1, 2, 4, 5, 6}));

    EXPECT_EQ(t.Find(777), 0u);  // a miss leaves the cursor on an empty slot
    EXPECT_EQ(t.DeleteCurrent(), 0u);
    // A position outside the 16 slots counts as no entry, for reading as well as for walking on.
    t.setCursor(1'000'000);
    EXPECT_EQ(t.GetCurrentValue(), 0u);
    EXPECT_EQ(t.Next(), 0u);
    t.setCursor(INT64_MIN);
    EXPECT_EQ(t.DeleteCurrent(), 0u);
    EXPECT_EQ(t.count(), 5);

    t.Clear();
    EXPECT_EQ(t.count(), 0);
    EXPECT_EQ(t.First(), 0u);
    EXPECT_EQ(t.Find(100), 0u);
}

TEST(HashTable64, NestedWalkSurvivesThroughSavedCursor) {
    THashTable64 t(4);
    for (THashValue v = 1; v <= 5; ++v) {
        t.Add(1, v);
        t.Add(2, 100 + v);
    }
    std::vector<THashValue> outer;
    for (THashValue v = t.FindFirst(1); v != 0; v = t.FindNext(1)) {
        outer.push_back(v);
        // The inner walk overwrites the cursor and the search start. Both are saved and put back,
        // so that FindNext(1) goes on from the outer entry.
        const int64_t cursor = t.cursor();
        const int64_t start = t.searchStart();
        EXPECT_EQ(ValuesOfKey(t, 2).size(), 5u);
        t.setCursor(cursor);
        t.setSearchStart(start);
    }
    EXPECT_EQ(outer, (std::vector<THashValue>{1, 2, 3, 4, 5}));
}

TEST(HashTable64, SearchesEndOnATableWithoutEmptySlots) {
    // Make every slot a deleted one: each key lands on its home slot.
    THashTable64 t(8);
    std::set<int64_t> marked;
    // Add leaves the cursor on the new entry's slot, which is noted before Remove turns it into a
    // deleted one. At most one entry is live at a time, below the limit of Round(6.4) = 6, so the
    // table does not grow and lose its marks.
    for (int64_t key = 0; marked.size() < 8; ++key) {
        t.Add(key, 1);
        marked.insert(t.cursor());
        t.Remove(key);
    }
    EXPECT_EQ(t.count(), 0);
    // No empty slot is left to stop a search, so a miss has to end once the search has been all
    // the way round.
    EXPECT_EQ(t.Find(12345), 0u);
    EXPECT_EQ(t.FindFirst(12345), 0u);
    EXPECT_EQ(t.FindNext(12345), 0u);
    t.setSearchStart(-1);  // a saved position that is no slot
    EXPECT_EQ(t.FindNext(12345), 0u);
    EXPECT_EQ(t.First(), 0u);

    t.Add(77, 5);  // reuses a deleted slot
    EXPECT_EQ(t.Find(77), 5u);
    EXPECT_EQ(ValuesOfKey(t, 77), (std::vector<THashValue>{5}));
}

TEST(HashTable64, RandomOperationsMatchAMultimapModel) {
    THashTable64 t(4);
    std::unordered_multimap<int64_t, THashValue> model;
    std::mt19937_64 rng(99);
    // Starts at 1 and only goes up, so no value is 0 and each one names a single entry in the
    // model.
    THashValue nextValue = 1;

    const auto modelValues = [&](int64_t key) {
        std::multiset<THashValue> out;
        auto [b, e] = model.equal_range(key);
        for (auto it = b; it != e; ++it) {
            out.insert(it->second);
        }
        return out;
    };
    // Removes exactly the entry with this key and value, and returns false if the model has none,
    // which means that the table gave back something it should not hold.
    const auto eraseOne = [&](int64_t key, THashValue value) {
        auto [b, e] = model.equal_range(key);
        for (auto it = b; it != e; ++it) {
            if (it->second == value) {
                model.erase(it);
                return true;
            }
        }
        return false;
    };

    for (int op = 0; op < 100'000; ++op) {
        // One key in 16 comes from the whole non-negative range; the shift clears the sign bit.
        // The others lie below 700, so duplicates, hits and removals are frequent.
        const int64_t key =
            rng() % 16 == 0 ? static_cast<int64_t>(rng() >> 1) : static_cast<int64_t>(rng() % 700);
        switch (rng() % 8) {
            case 0:
            case 1:
            case 2:
                t.Add(key, nextValue);
                model.emplace(key, nextValue++);
                break;
            case 3: {
                // Find shows which entry Put is about to replace, so that the same one can be
                // taken out of the model.
                const THashValue old = t.Find(key);
                t.Put(key, nextValue);
                if (old != 0) {
                    ASSERT_TRUE(eraseOne(key, old));
                }
                model.emplace(key, nextValue++);
                break;
            }
            case 4: {
                const THashValue got = t.Remove(key);
                if (model.count(key) == 0) {
                    ASSERT_EQ(got, 0u);
                } else {
                    // The model keeps no order among equal keys, so it follows the table's choice
                    // and only checks that the value belonged to the key.
                    ASSERT_TRUE(eraseOne(key, got)) << op;
                }
                break;
            }
            case 5: {
                const auto values = ValuesOfKey(t, key);
                ASSERT_EQ(std::multiset<THashValue>(values.begin(), values.end()), modelValues(key))
                    << op;
                break;
            }
            case 6: {
                // Delete one entry of the key: walk onto it, then DeleteCurrent.
                const auto values = ValuesOfKey(t, key);
                if (values.empty()) {
                    ASSERT_EQ(model.count(key), 0u);
                    break;
                }
                const THashValue target = values[rng() % values.size()];
                // Collecting the values has moved the cursor, so the walk starts again. The target
                // was among those values, so the loop reaches it, and the cursor then lies on the
                // entry to delete.
                THashValue v = t.FindFirst(key);
                while (v != target) {
                    v = t.FindNext(key);
                }
                ASSERT_EQ(t.DeleteCurrent(), target);
                ASSERT_TRUE(eraseOne(key, target));
                break;
            }
            default: {
                const THashValue got = t.Find(key);
                const auto values = modelValues(key);
                if (values.empty()) {
                    ASSERT_EQ(got, 0u);
                } else {
                    ASSERT_EQ(values.count(got), 1u);
                }
            }
        }
        ASSERT_EQ(t.count(), static_cast<int64_t>(model.size())) << op;
        // Comparing the complete contents costs a walk over the table, so it is done once in 1000
        // operations; the count is compared after each one.
        if (op % 1000 == 0) {
            std::multiset<THashValue> all;
            for (const auto& kv : model) {
                all.insert(kv.second);
            }
            ASSERT_EQ(AllValues(t), all);
        }
    }
    EXPECT_GT(t.capacity(), 4u);
}

}  // namespace
}  // namespace kv
