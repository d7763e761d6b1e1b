#include "foundation/speedometer.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>
#include <string>

#include "foundation/cmdline.h"

namespace kv {

namespace {

// Rounds half to even, like the rest of the program's rounding, and keeps a
// rate beyond the 64-bit range from becoming undefined behaviour.
uint64_t roundToUInt64(double v) {
    if (!(v > 0)) {
        return 0;
    }
    v = std::nearbyint(v);
    if (v >= 18446744073709551616.0) {
        return UINT64_MAX;
    }
    return static_cast<uint64_t>(v);
}

// Seconds of a span of microseconds, never less than one microsecond. The
// span passes through single precision, as the meter has always computed it.
double spanSeconds(uint64_t microSeconds) {
    const float us = std::max(1.0f, static_cast<float>(microSeconds));
    return static_cast<double>(us) / 1000000.0;
}

constexpr double kMiB = 1024.0 * 1024.0;

}  // namespace

TSpeedoMeter::TSpeedoMeter(TMicrosecondClock clock)
    : TBaseObject("TSpeedoMeter"), stopWatch_(std::move(clock)) {
    Reset();
    SetSnapshotInterval(5);
}

TSpeedoMeter::~TSpeedoMeter() = default;

void TSpeedoMeter::Reset() {
    totalBytes_ = 0;
    totalMicroSeconds_ = 0;
    intervalBytes_ = 0;
    intervalMicroSeconds_ = 0;
    snapshotCount_ = 0;
    maxRate_ = 0;
    minRate_ = kMinRateReset;
}

void TSpeedoMeter::SetSnapshotInterval(int32_t seconds) {
    snapshotInterval_ = seconds;
}

void TSpeedoMeter::Start() {
    stopWatch_.Start();
}

void TSpeedoMeter::AddBytes(uint64_t count) {
    totalBytes_ += count;
    intervalBytes_ += count;
}

void TSpeedoMeter::Update() {
    stopWatch_.Stop();
    const auto elapsed = static_cast<uint64_t>(stopWatch_.ElapsedMicroSeconds());
    totalMicroSeconds_ += elapsed;
    intervalMicroSeconds_ += elapsed;

    // Whole seconds against the interval length; a negative length means
    // every update completes an interval, as 0 does.
    if (static_cast<int64_t>(intervalMicroSeconds_ / 1000000) < snapshotInterval_) {
        return;
    }
    ++snapshotCount_;
    if (intervalMicroSeconds_ == 0) {
        intervalMicroSeconds_ = 1;
    }
    const uint64_t rate =
        roundToUInt64(static_cast<double>(intervalBytes_) / spanSeconds(intervalMicroSeconds_));
    if (rate < minRate_) {
        minRate_ = rate;
    }
    if (rate > maxRate_) {
        maxRate_ = rate;
    }
    intervalBytes_ = 0;
    intervalMicroSeconds_ = 0;
}

void TSpeedoMeter::LogResults() const {
    Log(TLogLevel::REPORT, "Speedometer results");
    Log(TLogLevel::REPORT, "total bytes: %d (%d MB)", totalBytes_,
        roundToUInt64(static_cast<double>(totalBytes_) / kMiB));
    Log(TLogLevel::REPORT, "total seconds: %.2f", static_cast<double>(totalMicroSeconds_) / 1e6);
    const double mean = static_cast<double>(totalBytes_) / spanSeconds(totalMicroSeconds_);
    Log(TLogLevel::REPORT, "bytes per second (mean): %.0f (%.0f MB)", mean, mean / kMiB);
    Log(TLogLevel::REPORT, "snapshot interval: %d seconds", snapshotInterval_);
    if (snapshotCount_ > 0) {
        const auto minRate = static_cast<double>(minRate_);
        const auto maxRate = static_cast<double>(maxRate_);
        Log(TLogLevel::REPORT, "bytes per second (min): %.0f (%.0f MB)", minRate, minRate / kMiB);
        Log(TLogLevel::REPORT, "bytes per second (max): %.0f (%.0f MB)", maxRate, maxRate / kMiB);
    }
}

namespace {

// Whether the command line was already looked at, and what it said.
std::atomic<bool> memStatsSwitchChecked{false};
std::atomic<bool> memStatsSwitchGiven{false};

// A "Key:   value kB" line of /proc/meminfo in bytes; -1 when absent.
int64_t memInfoBytes(const char* key) {
    std::ifstream in("/proc/meminfo");
    int64_t value = 0;
    std::string unit;
    std::string line;
    const std::string wanted = std::string(key) + ":";
    while (std::getline(in, line)) {
        if (line.compare(0, wanted.size(), wanted) != 0) {
            continue;
        }
        try {
            size_t used = 0;
            value = std::stoll(line.substr(wanted.size()), &used);
            unit = line.substr(wanted.size() + used);
        } catch (const std::exception&) {
            return -1;
        }
        const bool kiloBytes = unit.find("kB") != std::string::npos;
        return value < 0 ? -1 : (kiloBytes ? value * 1024 : value);
    }
    return -1;
}

std::mutex modifierLock;
TModifierQuery& modifierQuery() {
    static TModifierQuery query;
    return query;
}

}  // namespace

void GetMemoryStatus(int64_t& totalPhysical, int64_t& freePhysical, int64_t& totalSwap,
                     int64_t& freeSwap) {
    totalPhysical = 0;
    freePhysical = 0;
    totalSwap = 0;
    freeSwap = 0;

    // The machine's memory size and swap usage.
    struct sysinfo info {};
    if (sysinfo(&info) == 0) {
        const auto unit = static_cast<int64_t>(info.mem_unit ? info.mem_unit : 1);
        totalPhysical = static_cast<int64_t>(info.totalram) * unit;
        totalSwap = static_cast<int64_t>(info.totalswap) * unit;
        freeSwap = static_cast<int64_t>(info.freeswap) * unit;
    }

    if (!memStatsSwitchChecked.exchange(true)) {
        memStatsSwitchGiven = ParamExistsExact("-nomemstats");
        if (!memStatsSwitchGiven) {
            globalLogger().Log(TLogLevel::WARNING,
                               "On Rosetta, the next API might crash - use parameter "
                               "'-nomemstats' to skip memory status API");
        }
    }
    if (memStatsSwitchGiven) {
        return;
    }

    // The memory a program can still have: the kernel's estimate counts the
    // page cache and the other memory it gives back on demand. Kernels older
    // than 3.14 do not give it; their free pages are the nearest figure.
    int64_t free = memInfoBytes("MemAvailable");
    if (free < 0) {
        free = memInfoBytes("MemFree");
    }
    if (free >= 0) {
        freePhysical = free;
    }
}

void ResetMemoryStatusSwitch() {
    memStatsSwitchChecked = false;
    memStatsSwitchGiven = false;
}

bool IsModifierDown(bool command) {
    TModifierQuery query;
    {
        std::lock_guard lock(modifierLock);
        query = modifierQuery();
    }
    return query ? query(command) : false;
}

void SetModifierQuery(TModifierQuery query) {
    std::lock_guard lock(modifierLock);
    modifierQuery() = std::move(query);
}

}  // namespace kv
