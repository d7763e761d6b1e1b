/*
 * Checks a collection of block ranges that stays sorted and free of overlaps, first with small
 * cases and then with a long random run against a simple model. Add returns the index where the
 * new or merged range ends up, or -1 if the input is reversed or already lies within one held
 * range. Find returns the index of the range that holds a block and sets the distance to its end.
 * The way the capacity grows is part of the expected behaviour too.
 */
#include "foundation/ranges.h"

#include <gtest/gtest.h>

#include <bitset>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace kv {
namespace {

using Span = std::pair<int64_t, int64_t>;

// Leaves the owners out, so comparisons concern bounds and order alone.
std::vector<Span> Spans(const TRangeCollection& c) {
    std::vector<Span> out;
    for (const TRange& r : c.items()) {
        out.emplace_back(r.start, r.stop);
    }
    return out;
}

// Only the addresses matter, as two distinct owners; the values are never read.
int ownerA, ownerB;

TEST(RangeCollection, AddMergesOverlapsOnly) {
    struct Case {
        std::vector<Span> before;
        Span add;
        int32_t result;
        std::vector<Span> after;
    };
    // Both ends belong to a range, so two ranges merge only if they share a block. {15, 35} shares
    // 15 to 20 with {10, 20} and 30 to 35 with {30, 40}, so all three become {10, 40} at index 1.
    // The last case spans all of int64_t, where a length computed as stop - start would overflow.
    const Case cases[] = {
        {{{1, 5}}, {6, 10}, 1, {{1, 5}, {6, 10}}},           // touching ranges stay apart
        {{{1, 5}}, {5, 10}, 0, {{1, 10}}},                   // one shared block merges
        {{{1, 10}}, {3, 4}, -1, {{1, 10}}},                  // already held
        {{{1, 10}}, {7, 5}, -1, {{1, 10}}},                  // reversed
        {{}, {7, 5}, -1, {}},                                //
        {{{5, 6}, {10, 20}}, {1, 15}, 0, {{1, 20}}},         // swallows one, extends the next
        {{{1, 3}, {5, 6}, {8, 12}}, {2, 10}, 0, {{1, 12}}},  //
        {{{10, 20}}, {1, 30}, 0, {{1, 30}}},                 // swallows all
        {{{1, 2}, {5, 6}, {8, 9}, {50, 60}}, {4, 20}, 1, {{1, 2}, {4, 20}, {50, 60}}},
        {{{1, 2}, {10, 20}, {30, 40}}, {15, 35}, 1, {{1, 2}, {10, 40}}},
        {{{10, 20}}, {20, 20}, -1, {{10, 20}}},
        {{{10, 20}}, {21, 25}, 1, {{10, 20}, {21, 25}}},
        {{{10, 20}}, {0, 9}, 0, {{0, 9}, {10, 20}}},
        {{{INT64_MIN, -5}}, {-5, INT64_MAX}, 0, {{INT64_MIN, INT64_MAX}}},
    };
    for (const auto& c : cases) {
        TRangeCollection ranges;
        for (const auto& [start, stop] : c.before) {
            ranges.Add(&ownerA, start, stop);
        }
        // The ranges in before must be listed sorted and without overlaps, or the test stops here,
        // ahead of the add it is about.
        ASSERT_EQ(Spans(ranges), c.before);
        EXPECT_EQ(ranges.Add(&ownerB, c.add.first, c.add.second), c.result)
            << c.add.first << ".." << c.add.second;
        EXPECT_EQ(Spans(ranges), c.after) << c.add.first << ".." << c.add.second;
    }

    // Out-of-order adds come out sorted.
    TRangeCollection ranges;
    ranges.Add(nullptr, 100, 200);
    EXPECT_EQ(ranges.Add(nullptr, 1, 2), 0);
    EXPECT_EQ(ranges.Add(nullptr, 50, 60), 1);
    EXPECT_EQ(Spans(ranges), (std::vector<Span>{{1, 2}, {50, 60}, {100, 200}}));
}

TEST(RangeCollection, MergeKeepsTheSurvivorsOwner) {
    TRangeCollection ranges;
    ranges.Add(&ownerA, 5, 6);
    ranges.Add(&ownerA, 10, 20);
    ranges.Add(&ownerB, 1, 15);  // [10,20] survives with its start moved
    // {5, 6} lies wholly inside {1, 15} and is dropped, while {10, 20} reaches beyond it and stays
    // on as {1, 20}.
    ASSERT_EQ(ranges.count(), 1u);
    EXPECT_EQ(ranges.items()[0].owner, &ownerA);

    ranges.Add(&ownerB, 0, 30);  // swallowed: a new range with the new owner
    EXPECT_EQ(ranges.items()[0].owner, &ownerB);
    ranges.Add(&ownerA, 25, 40);  // extends [0,30]
    EXPECT_EQ(ranges.items()[0].owner, &ownerB);
    EXPECT_EQ(Spans(ranges), (std::vector<Span>{{0, 40}}));
}

TEST(RangeCollection, FindIndexOfAndCapacity) {
    TRangeCollection ranges;
    int64_t distance = 77;
    // A miss must leave distance alone; 77 is a marker that would reveal a write.
    EXPECT_EQ(ranges.Find(0, distance), -1);
    EXPECT_EQ(distance, 77);

    ranges.Add(nullptr, 10, 20);
    // The distance is stop minus block: 20 - 15 = 5, and 0 at the last block.
    const std::pair<int64_t, int64_t> hits[] = {{10, 10}, {15, 5}, {20, 0}};
    for (const auto& [block, want] : hits) {
        EXPECT_EQ(ranges.Find(block, distance), 0);
        EXPECT_EQ(distance, want);
    }
    distance = 77;
    EXPECT_EQ(ranges.Find(9, distance), -1);
    EXPECT_EQ(ranges.Find(21, distance), -1);
    EXPECT_EQ(distance, 77);

    EXPECT_EQ(ranges.IndexOf(ranges.items()[0]), 0);
    const TRange copy = ranges.items()[0];
    EXPECT_EQ(ranges.IndexOf(copy), -1);  // by identity, not by value

    // Sixteen ranges fit the first capacity; the 17th raises it to 22.
    TRangeCollection many;
    EXPECT_EQ(many.capacity(), 16u);
    for (int64_t i = 0; i < 16; ++i) {
        many.Add(nullptr, i * 10, i * 10 + 1);
    }
    EXPECT_EQ(many.capacity(), 16u);
    // The capacity becomes the needed count times 1.3, rounded to the nearest whole number: 17 ×
    // 1.3 = 22.1 gives 22.
    many.Add(nullptr, 1000, 1001);
    EXPECT_EQ(many.capacity(), 22u);
    EXPECT_EQ(many.count(), 17u);
    // A merge that swallows ranges grows as if they were still there.
    for (int64_t i = 17; i < 22; ++i) {
        // Adds five single blocks from 1700 to 2100, which fills the capacity of 22 exactly.
        many.Add(nullptr, i * 100, i * 100);
    }
    ASSERT_EQ(many.count(), 22u);
    // Swallows the blocks 2000 and 2100 at the indexes 20 and 21, so 22 - 2 + 1 = 21 ranges
    // remain. Room for a 23rd is still made first.
    EXPECT_EQ(many.Add(nullptr, 1999, 2101), 20);
    EXPECT_EQ(many.count(), 21u);
    EXPECT_EQ(many.capacity(), 30u);  // 23 × 1.3 = 29.9

    // SetCapacity never drops ranges.
    many.SetCapacity(4);
    // The request for 4 is raised to the number of ranges held.
    EXPECT_EQ(many.capacity(), 21u);
    EXPECT_EQ(many.count(), 21u);
}

TEST(RangeCollection, AssignCopiesThatOutliveTheSource) {
    TRangeCollection copy;
    {
        auto source = std::make_unique<TRangeCollection>();
        source->Add(&ownerA, 1, 3);
        source->Add(&ownerA, 10, 30);
        source->Add(&ownerA, 50, 50);
        copy.Assign(*source);
        // The copy takes the source's count as its capacity, even though that is below the initial
        // 16.
        EXPECT_EQ(copy.capacity(), 3u);
        source->Add(&ownerB, 0, 100);  // the copy does not follow
    }
    EXPECT_EQ(Spans(copy), (std::vector<Span>{{1, 3}, {10, 30}, {50, 50}}));
    int64_t distance = 0;
    EXPECT_EQ(copy.Find(25, distance), 1);
    EXPECT_EQ(distance, 5);
    EXPECT_EQ(copy.Add(nullptr, 60, 61), 3);  // and it grows beyond the copied capacity
    // Four ranges are needed, and 4 × 1.3 = 5.2 gives 5.
    EXPECT_EQ(copy.capacity(), 5u);
}

TEST(RangeCollection, RandomAddsMatchABlockModel) {
    constexpr int64_t kBlocks = 4096;
    // The fixed seed repeats the same adds in each run, so a failing op number can be reproduced.
    std::mt19937_64 rng(1234);
    TRangeCollection ranges;
    std::bitset<kBlocks> covered;
    // The ranges as a plain list, merged on overlap by brute force.
    std::vector<Span> model;
    for (int op = 0; op < 10'000; ++op) {
        int64_t start = static_cast<int64_t>(rng() % kBlocks);
        // The length offset runs from -2 to 61 on every third op and from -2 to 5 otherwise, so
        // reversed input comes up as well.
        int64_t stop = start + static_cast<int64_t>(rng() % (op % 3 == 0 ? 64 : 8)) - 2;
        // Keeps stop inside the bitset. As start is at most 4095, the limit cannot reverse a range
        // by itself.
        stop = std::min(stop, kBlocks - 1);

        // Expected: -1 when reversed or held by one range; else the union
        // of [start, stop] with every range it overlaps.
        int32_t want = -1;
        if (stop >= start) {
            std::vector<Span> next;
            Span merged{start, stop};
            bool held = false;
            for (const Span& s : model) {
                if (s.first <= start && stop <= s.second) {
                    held = true;
                }
                // Compares with the original bounds and not with merged. That is enough, because
                // the ranges in model are disjoint and growing to the end of one cannot reach
                // another.
                if (s.second < start || s.first > stop) {
                    next.push_back(s);
                } else {
                    merged = {std::min(merged.first, s.first), std::max(merged.second, s.second)};
                }
            }
            if (!held) {
                // next is a filtered copy of the sorted model and so still sorted, which makes the
                // insert position the index that Add should return.
                auto at = std::lower_bound(next.begin(), next.end(), merged);
                want = static_cast<int32_t>(at - next.begin());
                next.insert(at, merged);
                model = std::move(next);
            }
            for (int64_t b = start; b <= stop; ++b) {
                covered.set(static_cast<size_t>(b));
            }
        }
        ASSERT_EQ(ranges.Add(nullptr, start, stop), want) << op;
        ASSERT_EQ(Spans(ranges), model) << op;

        // Asks for all blocks at op 0, 500 and so on, and checks the answers against covered,
        // which knows nothing of merging.
        if (op % 500 == 0) {
            for (int64_t b = 0; b < kBlocks; ++b) {
                int64_t distance = -7;
                const int64_t i = ranges.Find(b, distance);
                if (!covered.test(static_cast<size_t>(b))) {
                    ASSERT_EQ(i, -1) << b;
                    ASSERT_EQ(distance, -7);
                } else {
                    ASSERT_GE(i, 0) << b;
                    const TRange& r = ranges.items()[static_cast<size_t>(i)];
                    ASSERT_TRUE(r.start <= b && b <= r.stop);
                    ASSERT_EQ(distance, r.stop - b);
                }
            }
        }
    }
    // Sorted and disjoint.
    const auto items = ranges.items();
    for (size_t i = 1; i < items.size(); ++i) {
        // Strictly less: neighbours may touch, as 5 and 6 do, but never share a block.
        ASSERT_LT(items[i - 1].stop, items[i].start);
    }
}

}  // namespace
}  // namespace kv
