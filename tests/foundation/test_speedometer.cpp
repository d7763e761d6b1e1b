/*
 * Checks the throughput meter, the memory figures and the modifier key query. The meter tests feed
 * byte counts and a hand-moved microsecond clock through Start, AddBytes and Update, then compare
 * totals, snapshot extremes and log lines with worked values. The memory tests reuse the same log
 * capture and compare the results with /proc/meminfo. The command line, the remembered memory
 * switch and the key query are global state, so each is reset after use.
 */
#include "foundation/speedometer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/cmdline.h"
#include "foundation/logging.h"
#include "support/logcapture.h"

using namespace kv;

namespace {

class SpeedoMeterTest : public ::testing::Test {
protected:
    // The capture has to exist before the level is set and the sink cleared, so that each test
    // starts with an empty list.
    void SetUp() override {
        capture_ = std::make_unique<kvtest::TLogCapture>();
        globalLogger().SetLogLevel(TLogLevel::INFO);
        capture_->sink().Clear();
    }
    void TearDown() override { capture_.reset(); }

    // Runs one measurement of the given length on the injected clock.
    void measure(TSpeedoMeter& m, int64_t microSeconds, uint64_t bytes) {
        // Bytes are added before the clock moves, and Update then books both as one measurement.
        // Several calls in a row add up in the same meter.
        m.Start();
        m.AddBytes(bytes);
        now += microSeconds;
        m.Update();
    }

    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            out.push_back(l.second);
        }
        return out;
    }

    // Microseconds. The meters read it through a lambda that captures the fixture, so a change
    // here is seen at their next clock call.
    int64_t now = 1'000'000'000;
    std::unique_ptr<kvtest::TLogCapture> capture_;
    // What reached the global logger since the last clear.
    std::vector<std::pair<TLogLevel, std::string>> lines() const {
        return capture_->sink().Lines();
    }
};

}  // namespace

TEST_F(SpeedoMeterTest, StartsResetWithFiveSecondInterval) {
    TSpeedoMeter m([this] { return now; });
    EXPECT_EQ(m.SnapshotInterval(), 5);
    // The minimum starts very high and the maximum at zero, so the first snapshot replaces both.
    EXPECT_EQ(m.MinRate(), 0x7FFFFFFFFFFFFFFFull);
    EXPECT_EQ(m.MaxRate(), 0u);
    EXPECT_EQ(m.SnapshotCount(), 0u);

    // A zero interval makes the single measurement take a snapshot, which gives Reset extremes and
    // a count to clear.
    m.SetSnapshotInterval(0);
    measure(m, 100, 50);
    m.Reset();
    EXPECT_EQ(m.SnapshotInterval(), 0) << "Reset keeps the interval length";
    EXPECT_EQ(m.TotalBytes(), 0u);
    EXPECT_EQ(m.TotalMicroSeconds(), 0u);
    EXPECT_EQ(m.SnapshotCount(), 0u);
    EXPECT_EQ(m.MinRate(), 0x7FFFFFFFFFFFFFFFull);
    EXPECT_EQ(m.MaxRate(), 0u);
}

TEST_F(SpeedoMeterTest, SnapshotsOnlyWhenTheIntervalFills) {
    TSpeedoMeter m([this] { return now; });
    // One microsecond short of the interval.
    measure(m, 4'999'999, 7'000'000);
    EXPECT_EQ(m.TotalMicroSeconds(), 4'999'999u);
    EXPECT_EQ(m.TotalBytes(), 7'000'000u);
    EXPECT_EQ(m.SnapshotCount(), 0u) << "below 5 s only the totals change";
    EXPECT_EQ(m.MinRate(), TSpeedoMeter::kMinRateReset);
    EXPECT_EQ(m.MaxRate(), 0u);

    // The rest of the interval: 5.0 s with 10,000,000 bytes gives 2,000,000/s.
    measure(m, 1, 3'000'000);
    EXPECT_EQ(m.SnapshotCount(), 1u);
    EXPECT_EQ(m.MinRate(), 2'000'000u);
    EXPECT_EQ(m.MaxRate(), 2'000'000u);
    EXPECT_EQ(m.IntervalBytes(), 0u);
    EXPECT_EQ(m.IntervalMicroSeconds(), 0u);
    EXPECT_EQ(m.TotalMicroSeconds(), 5'000'000u);

    // A faster and a slower interval move only their own extreme.
    measure(m, 5'000'000, 50'000'000);
    EXPECT_EQ(m.MinRate(), 2'000'000u);
    EXPECT_EQ(m.MaxRate(), 10'000'000u);
    // An interval that runs over is taken whole: 8,000,000 bytes in 8 s is one snapshot of
    // 1,000,000/s, not one for each 5 s.
    measure(m, 8'000'000, 8'000'000);
    EXPECT_EQ(m.MinRate(), 1'000'000u);
    EXPECT_EQ(m.MaxRate(), 10'000'000u);
    EXPECT_EQ(m.SnapshotCount(), 3u);

    // An unfinished tail counts in the totals but never as an extreme.
    measure(m, 1'000'000, 1);
    // The tail alone would be 1 byte/s and would replace the minimum if it counted. The total is
    // 7,000,000 + 3,000,000 + 50,000,000 + 8,000,000 + 1.
    EXPECT_EQ(m.SnapshotCount(), 3u);
    EXPECT_EQ(m.MinRate(), 1'000'000u);
    EXPECT_EQ(m.TotalBytes(), 68'000'001u);
}

TEST_F(SpeedoMeterTest, ZeroIntervalSnapshotsEveryUpdateAndZeroTimeCountsAsOneMicrosecond) {
    TSpeedoMeter m([this] { return now; });
    m.SetSnapshotInterval(0);
    measure(m, 0, 10);
    EXPECT_EQ(m.SnapshotCount(), 1u);
    EXPECT_EQ(m.MaxRate(), 10'000'000u) << "10 bytes in 1 microsecond";
    measure(m, 2'000'000, 1'000'000);
    EXPECT_EQ(m.SnapshotCount(), 2u);
    // 1,000,000 bytes in 2 s is slower than the first snapshot, so the minimum moves and the
    // maximum stays.
    EXPECT_EQ(m.MinRate(), 500'000u);
    EXPECT_EQ(m.MaxRate(), 10'000'000u);
}

TEST_F(SpeedoMeterTest, HugeRatesSaturateInsteadOfOverflowing) {
    TSpeedoMeter m([this] { return now; });
    m.SetSnapshotInterval(0);
    // Scaling this count from one microsecond to a second multiplies it by 1,000,000, which does
    // not fit in 64 bits; the rate stops at the largest value.
    measure(m, 0, UINT64_MAX);
    EXPECT_EQ(m.MaxRate(), UINT64_MAX);
}

TEST_F(SpeedoMeterTest, LogResultsWithoutSnapshotWritesFiveLines) {
    TSpeedoMeter m([this] { return now; });
    // Neither Start nor Update is called, so the bytes reach the total while the measured time
    // stays zero. 3 * 1024 * 1024 is the 3145728 in the lines below.
    m.AddBytes(3 * 1024 * 1024);
    capture_->sink().Clear();
    m.LogResults();
    const std::vector<std::string> expected = {
        "TSpeedoMeter > Speedometer results",
        "TSpeedoMeter > total bytes: 3145728 (3 MB)",
        "TSpeedoMeter > total seconds: 0.00",
        // No measured time: the mean is the bytes per microsecond.
        "TSpeedoMeter > bytes per second (mean): 3145728000000 (3000000 MB)",
        "TSpeedoMeter > snapshot interval: 5 seconds",
    };
    EXPECT_EQ(texts(), expected);
    for (const auto& l : lines()) {
        EXPECT_EQ(l.first, TLogLevel::REPORT);
    }
}

TEST_F(SpeedoMeterTest, LogResultsWithSnapshotsAddsMinAndMax) {
    TSpeedoMeter m([this] { return now; });
    // The three measurements add up to 65,536,000 bytes in 12.5 s, hence the mean of 5,242,880.
    // The tail is slower than both snapshots, so a minimum of 2 MB also shows that it was left
    // out.
    measure(m, 5'000'000, 10'485'760);  // 2 MiB/s
    measure(m, 5'000'000, 52'428'800);  // 10 MiB/s
    measure(m, 2'500'000, 2'621'440);   // tail, 1 MiB/s, no snapshot
    capture_->sink().Clear();
    m.LogResults();
    const std::vector<std::string> expected = {
        "TSpeedoMeter > Speedometer results",
        "TSpeedoMeter > total bytes: 65536000 (62 MB)",  // 62.5 rounds to even
        "TSpeedoMeter > total seconds: 12.50",
        "TSpeedoMeter > bytes per second (mean): 5242880 (5 MB)",
        "TSpeedoMeter > snapshot interval: 5 seconds",
        "TSpeedoMeter > bytes per second (min): 2097152 (2 MB)",
        "TSpeedoMeter > bytes per second (max): 10485760 (10 MB)",
    };
    EXPECT_EQ(texts(), expected);
}

namespace {

// Returns bytes, as the figures are in units of 1024, or -1 if the key is not found. The getline
// call takes the rest of each line, so entries with and without a unit both parse.
int64_t memInfo(const std::string& key) {
    std::ifstream in("/proc/meminfo");
    std::string name, unit;
    int64_t value;
    while (in >> name >> value) {
        std::getline(in, unit);
        if (name == key + ":") {
            return value * 1024;
        }
    }
    return -1;
}

// Level and full text must both match, so other warnings in the capture don't disturb the count.
int countWarnings(const std::vector<std::pair<TLogLevel, std::string>>& lines) {
    int n = 0;
    for (const auto& l : lines) {
        if (l.first == TLogLevel::WARNING &&
            l.second ==
                "On Rosetta, the next API might crash - use parameter '-nomemstats' to skip "
                "memory status API") {
            ++n;
        }
    }
    return n;
}

}  // namespace

class MemoryStatusTest : public SpeedoMeterTest {
protected:
    // The switch remembers its answer across calls, so it is reset with the command line or it
    // would carry over into the next test. The base class drops the log capture last.
    void TearDown() override {
        ResetCommandLine();
        ResetMemoryStatusSwitch();
        SpeedoMeterTest::TearDown();
    }
};

TEST_F(MemoryStatusTest, AgreesWithProcMemInfoAndWarnsOnce) {
    SetCommandLine({"prog", "-NOMEMSTATS"});  // the switch is case-sensitive
    ResetMemoryStatusSwitch();
    // Starting at -1 shows that each figure was really written, since zero is a possible result.
    int64_t total = -1, free = -1, swapTotal = -1, swapFree = -1;
    GetMemoryStatus(total, free, swapTotal, swapFree);
    GetMemoryStatus(total, free, swapTotal, swapFree);
    EXPECT_EQ(countWarnings(lines()), 1);

    EXPECT_EQ(total, memInfo("MemTotal"));
    EXPECT_EQ(swapTotal, memInfo("SwapTotal"));
    // Free figures move between two reads; allow for that.
    const int64_t slack = 256 * 1024 * 1024;
    // What a program can have, page cache included, not only the free pages.
    EXPECT_NEAR(static_cast<double>(free), static_cast<double>(memInfo("MemAvailable")), slack);
    EXPECT_NEAR(static_cast<double>(swapFree), static_cast<double>(memInfo("SwapFree")), slack);
    EXPECT_GT(free, 0);
    EXPECT_LE(free, total);
    EXPECT_LE(swapFree, swapTotal);
}

TEST_F(MemoryStatusTest, NoMemStatsSkipsFreeMemoryQuietly) {
    SetCommandLine({"prog", "-x", "-nomemstats"});
    ResetMemoryStatusSwitch();
    int64_t total = -1, free = -1, swapTotal = -1, swapFree = -1;
    GetMemoryStatus(total, free, swapTotal, swapFree);
    // The switch drops the free memory figure to zero, while the totals are still filled in.
    EXPECT_EQ(free, 0);
    EXPECT_EQ(total, memInfo("MemTotal"));
    EXPECT_EQ(swapTotal, memInfo("SwapTotal"));
    EXPECT_EQ(countWarnings(lines()), 0);

    // The answer is remembered from the first call.
    SetCommandLine({"prog"});
    // The switch is gone from the command line, but without a call to ResetMemoryStatusSwitch the
    // first answer still holds.
    GetMemoryStatus(total, free, swapTotal, swapFree);
    EXPECT_EQ(free, 0);
    EXPECT_EQ(countWarnings(lines()), 0);
}

TEST(ModifierKeys, FollowTheInstalledQuery) {
    EXPECT_FALSE(IsModifierDown(true));
    EXPECT_FALSE(IsModifierDown(false));
    // The query returns its own argument, so the two checks show that the flag is passed through
    // unchanged.
    SetModifierQuery([](bool command) { return command; });
    EXPECT_TRUE(IsModifierDown(true));
    EXPECT_FALSE(IsModifierDown(false));
    // An empty function removes the query: the answer is false again, and nothing stays installed
    // for later tests.
    SetModifierQuery({});
    EXPECT_FALSE(IsModifierDown(true));
}
