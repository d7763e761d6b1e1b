/*
 * Checks a stopwatch on a hand-set microsecond clock.
 */
#include "foundation/timers.h"

#include <gtest/gtest.h>

using kv::TStopWatch;

TEST(StopWatch, RoundsToNearestUnitAndNeverNegative) {
    int64_t now = 0;
    TStopWatch w([&] { return now; });
    EXPECT_EQ(w.ElapsedSeconds(), 0);
    EXPECT_EQ(w.ElapsedMilliSeconds(), 0);
    EXPECT_EQ(w.ElapsedMicroSeconds(), 0);

    struct Case {
        int64_t spanUs, seconds, millis;
    };
    // Halves round up: 1,500,000 us gives 2 s, and 500 us gives 1 ms where 499 gives 0.
    const Case cases[] = {{1'400'000, 1, 1400}, {1'500'000, 2, 1500}, {499, 0, 0}, {500, 0, 1}};
    for (const auto& c : cases) {
        now = 10'000'000;
        w.Start();
        now += c.spanUs;
        w.Stop();
        EXPECT_EQ(w.ElapsedSeconds(), c.seconds) << c.spanUs;
        EXPECT_EQ(w.ElapsedMilliSeconds(), c.millis) << c.spanUs;
        EXPECT_EQ(w.ElapsedMicroSeconds(), c.spanUs);
    }
    // Stop before Start: the absolute span.
    now = 5'000'000;
    // Stop reads 5 s and Start then 8 s; the difference of -3 is reported as 3.
    w.Stop();
    now = 8'000'000;
    w.Start();
    EXPECT_EQ(w.ElapsedSeconds(), 3);
}
