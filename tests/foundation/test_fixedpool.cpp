// The pool of room for objects of one size: room handed out never
// overlaps, is aligned for any object (or as asked), and room given back
// serves again, from several threads at once and across the pool's blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/bufferpool.h"
#include "foundation/fixedpool.h"

using namespace kv;

TEST(FixedSizePool, RoomIsAlignedApartAndServesAgain) {
    // An odd size, so that rounding is needed, and more objects than one
    // block of the pool holds.
    constexpr size_t kSize = 299;
    constexpr size_t kPerThread = 5000;
    TFixedSizePool pool(kSize);
    EXPECT_EQ(pool.size(), kSize);
    std::vector<std::vector<uint8_t*>> taken(4);
    auto work = [&pool](std::vector<uint8_t*>& mine, uint8_t mark) {
        for (size_t round = 0; round < 2; ++round) {
            for (size_t i = 0; i < kPerThread; ++i) {
                auto* room = static_cast<uint8_t*>(pool.take());
                std::memset(room, mark, kSize);
                mine.push_back(room);
            }
            // Half of it back between the rounds: the second round takes it again.
            if (round == 0) {
                for (size_t i = 0; i < kPerThread / 2; ++i) {
                    pool.give(mine.back());
                    mine.pop_back();
                }
            }
        }
    };
    std::vector<std::thread> threads;
    for (size_t t = 0; t < taken.size(); ++t) {
        threads.emplace_back(work, std::ref(taken[t]), static_cast<uint8_t>(t + 1));
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::vector<uint8_t*> all;
    size_t misaligned = 0;
    size_t overwritten = 0;  // by another thread
    for (size_t t = 0; t < taken.size(); ++t) {
        for (uint8_t* room : taken[t]) {
            misaligned += reinterpret_cast<uintptr_t>(room) % alignof(std::max_align_t) != 0;
            overwritten += !std::all_of(room, room + kSize, [&](uint8_t b) { return b == t + 1; });
            all.push_back(room);
        }
    }
    EXPECT_EQ(all.size(), taken.size() * kPerThread * 3 / 2);
    EXPECT_EQ(misaligned, 0u);
    EXPECT_EQ(overwritten, 0u);
    std::sort(all.begin(), all.end());
    size_t overlapping = 0;
    for (size_t i = 1; i < all.size(); ++i) {
        overlapping += all[i] - all[i - 1] < static_cast<ptrdiff_t>(kSize);
    }
    EXPECT_EQ(overlapping, 0u);
    for (uint8_t* room : all) {
        pool.give(room);
    }
}

// A pool asked for a smaller alignment packs its objects that close: a
// class of 8-byte fields takes its own size, not one rounded up to 16.
TEST(FixedSizePool, RoomTakesTheAlignmentAsked) {
    const struct {
        size_t size;
        size_t alignment;
        size_t apart;  // between two objects taken one after the other
    } cases[] = {
        {136, 8, 136},
        {136, alignof(std::max_align_t), 144},
        {3, 1, sizeof(void*)},  // room enough to list it when given back
        {20, 4, 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        TFixedSizePool pool(c.size, c.alignment);
        auto* first = static_cast<uint8_t*>(pool.take());
        auto* second = static_cast<uint8_t*>(pool.take());
        EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % c.alignment, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(second) % c.alignment, 0u);
        if (!BuiltWithAddressSanitizer()) {  // there every object is allocated alone
            EXPECT_EQ(second - first, static_cast<ptrdiff_t>(c.apart));
        }
        pool.give(first);
        pool.give(second);
    }
}
