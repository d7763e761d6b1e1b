// TStopWatch: the span between the last Start and the last Stop. Reading a
// span never reads the clock, so callers call Stop first.
#pragma once

#include <cstdint>
#include <functional>

namespace kv {

// A clock in microseconds; tests inject their own.
using TMicrosecondClock = std::function<int64_t()>;

// Monotonic microseconds, so a change of the wall clock cannot make a span
// jump or go negative.
int64_t MonotonicMicroseconds();

class TStopWatch {
public:
    TStopWatch() = default;
    explicit TStopWatch(TMicrosecondClock clock) : clock_(std::move(clock)) {}

    void Start() { start_ = now(); }
    void Stop() { stop_ = now(); }

    // Whole units between the stamps, rounded to the nearest unit, never negative.
    int64_t ElapsedMilliSeconds() const { return rounded(1000); }
    int64_t ElapsedSeconds() const { return rounded(1000000); }
    int64_t ElapsedMicroSeconds() const { return rounded(1); }

private:
    int64_t now() const { return clock_ ? clock_() : MonotonicMicroseconds(); }
    int64_t rounded(int64_t unit) const {
        int64_t span = stop_ >= start_ ? stop_ - start_ : start_ - stop_;
        return (span + unit / 2) / unit;
    }

    TMicrosecondClock clock_;
    int64_t start_ = 0;
    int64_t stop_ = 0;
};

}  // namespace kv
