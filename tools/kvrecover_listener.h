// The command-line driver's answers to the engine: it lets every operation
// run (see TBatchListener), keeps the success of the operation that ended,
// shows progress on standard error and says when the destination is full.
#pragma once

#include <cstdint>
#include <string>

#include "engine/batchlistener.h"

namespace kvtool {

class TDriverListener : public kv::TBatchListener {
public:
    // progress: write a progress line on standard error while work runs.
    explicit TDriverListener(bool progress) : progress_(progress) {}

    bool RecoveryProgress(double percent) override;
    void RecoveryThreadFinished(kv::TRecoveryThread* thread) override;
    int32_t RecoveryDiskFull(const std::string& fileName, int64_t bytesNeeded) override;

    // Whether the operation that ended last succeeded (a disk tool's result,
    // false after a cancel).
    bool lastSucceeded() const { return lastSucceeded_; }
    // Ends the progress line so that the next output starts on a line of its
    // own.
    void endProgressLine();

private:
    bool progress_;
    bool lineOpen_ = false;
    bool lastSucceeded_ = false;
};

// Shows the program's ERROR lines on standard error ("kvrecover: error: ")
// and its REPORT lines on standard output ("kvrecover: ") for the rest of
// the run, so that a refusal the engine only logs, and a tool's report,
// reach the user. A disk's class name is shown as "disk"; the reasons of
// readers that did not take a disk while others were tried are left out.
void ShowErrorLogLines();

}  // namespace kvtool
