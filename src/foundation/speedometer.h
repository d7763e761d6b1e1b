// Load measurement: the scan's throughput meter, the host's memory figures
// and the state of the Command (Ctrl) and Shift keys.
//
// These belong with the stop watch in spirit; they live in their own header
// because the stop watch sits below the logger, and the meter, being a
// TBaseObject, sits above it.
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/common.h"
#include "foundation/timers.h"

namespace kv {

// Mean, minimum and maximum read rate of a scan. The minimum and maximum are
// taken over whole snapshot intervals only, so a short burst at the start or
// the unfinished tail of a scan never shows as an extreme.
class TSpeedoMeter : public TBaseObject {
public:
    // The clock drives the owned stop watch; tests inject their own.
    explicit TSpeedoMeter(TMicrosecondClock clock = {});
    ~TSpeedoMeter() override;

    void Reset();
    void SetSnapshotInterval(int32_t seconds);
    // Begins one measurement.
    void Start();
    void AddBytes(uint64_t count);
    // Ends the measurement begun by the last Start and folds it into the
    // statistics; does not restart the stop watch.
    void Update();
    // The "Speedometer results" block at REPORT.
    void LogResults() const;

    uint64_t TotalBytes() const { return totalBytes_; }
    uint64_t TotalMicroSeconds() const { return totalMicroSeconds_; }
    uint64_t IntervalBytes() const { return intervalBytes_; }
    uint64_t IntervalMicroSeconds() const { return intervalMicroSeconds_; }
    int32_t SnapshotInterval() const { return snapshotInterval_; }
    uint64_t SnapshotCount() const { return snapshotCount_; }
    uint64_t MinRate() const { return minRate_; }
    uint64_t MaxRate() const { return maxRate_; }

    // The minimum rate after a reset: the largest signed 64-bit value, so the
    // first completed interval always replaces it.
    static constexpr uint64_t kMinRateReset = 0x7FFFFFFFFFFFFFFFull;

private:
    uint64_t totalBytes_ = 0;
    uint64_t totalMicroSeconds_ = 0;
    uint64_t intervalBytes_ = 0;
    uint64_t intervalMicroSeconds_ = 0;
    int32_t snapshotInterval_ = 0;
    uint64_t snapshotCount_ = 0;
    uint64_t minRate_ = kMinRateReset;
    uint64_t maxRate_ = 0;
    TStopWatch stopWatch_;
};

// Total physical memory, the memory still available to programs (free pages
// and what the kernel gives back on demand), total and free swap, in bytes; a figure
// that cannot be obtained stays 0. With "-nomemstats" on the command line the
// free physical memory is not queried (and stays 0).
void GetMemoryStatus(int64_t& totalPhysical, int64_t& freePhysical, int64_t& totalSwap,
                     int64_t& freeSwap);
// Forgets whether the command line was already looked at for "-nomemstats"
// (tests change the command line between calls).
void ResetMemoryStatusSwitch();

// True while the Command key (on this platform: Ctrl) is held when command is
// true, or the Shift key when it is false. The keyboard state belongs to the
// user interface, which installs the query; without one no key is held.
bool IsModifierDown(bool command);
using TModifierQuery = std::function<bool(bool command)>;
void SetModifierQuery(TModifierQuery query);

}  // namespace kv
