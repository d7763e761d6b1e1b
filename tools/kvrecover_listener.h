// The command-line driver's answers to the engine: it lets every operation
// run (see TBatchListener), keeps the success of the operation that ended,
// shows progress on standard error and says when the destination is full.
#pragma once

#include <cstdint>
#include <string>

#include "engine/batchlistener.h"

namespace kvtool {

// What the progress line tells of: a disk tool's share done, or a scan's
// or a save's, with what they have done so far when the share is unknown.
enum class TWork { tool, scan, save };

class TDriverListener : public kv::TBatchListener {
public:
    // progress: write a progress line on standard error while work runs;
    // terminalOnly: only when standard error is a terminal (the lines of a
    // recovery's output are for scripts to read).
    explicit TDriverListener(bool progress, bool terminalOnly = false)
        : progress_(progress), terminalOnly_(terminalOnly) {}

    // The engine whose counters the progress line reads, and the work it
    // is doing now.
    void watch(const kv::TRecovery* engine, TWork work);

    bool RecoveryProgress(double percent) override;
    void RecoveryThreadFinished(kv::TRecoveryThread* thread) override;
    void RecoveryItemStatus(const std::string& text) override { item_ = text; }
    void RecoveryInfoMsg(const std::string& text, int32_t) override { stage_ = text; }
    int32_t RecoveryDiskFull(const std::string& fileName, int64_t bytesNeeded) override;

    // Whether the operation that ended last succeeded (a disk tool's result,
    // false after a cancel).
    bool lastSucceeded() const { return lastSucceeded_; }
    // Ends the progress line so that the next output starts on a line of its
    // own.
    void endProgressLine();

private:
    // The line's text after "kvrecover: ".
    std::string progressText(double percent) const;

    bool progress_;
    bool terminalOnly_;
    bool lineOpen_ = false;
    size_t lineLength_ = 0;
    bool lastSucceeded_ = false;
    const kv::TRecovery* engine_ = nullptr;
    TWork work_ = TWork::tool;
    std::string item_;
    std::string stage_;
};

// Shows the program's ERROR lines on standard error ("kvrecover: error: ")
// and its REPORT lines on standard output ("kvrecover: ") for the rest of
// the run, so that a refusal the engine only logs, and a tool's report,
// reach the user. The class that logged a line is not named; the reasons
// of readers that did not take a disk while others were tried are left out,
// and so are the lines of single failed writes (the count of blocks not
// written is told once).
void ShowErrorLogLines();

}  // namespace kvtool
