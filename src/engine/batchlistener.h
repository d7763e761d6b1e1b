// The listener of a caller without a window (the command-line driver, the
// fuzz targets): it lets every operation run, keeps both files when a saved
// name exists already (the engine then renames), stops a save when the
// destination is full, and waits on the calling thread for an operation the
// engine runs on its worker thread.
#pragma once

#include <condition_variable>
#include <mutex>

#include "engine/recovery.h"

namespace kv {

class TBatchListener : public IRecoveryEventListener {
public:
    bool RecoveryProgress(double) override { return true; }
    void RecoveryLogMessage(int32_t, const std::string&) override {}
    void RecoveryThreadFinished(TRecoveryThread*) override;
    void RecoveryItemStatus(const std::string&) override {}
    TOverwriteAnswer RecoveryConfirmOverwrite(const std::string&) override { return oaNo; }
    void diskListChanged() override {}
    void RecoveryItemAdded(TVolumeItem*) override {}
    void RecoveryTranslate(const std::string& key, std::string& text) override { text = key; }
    void RecoveryInfoMsg(const std::string&, int32_t) override {}
    int32_t RecoveryDiskFull(const std::string&, int64_t) override { return 1; }
    void RecoveryStatistics(TRecoveryStatistic*) override {}

    // Runs the operation that start begins on the engine's worker thread and
    // waits until its body has finished; false when start began none.
    bool runOperation(TRecovery& engine, TRecoveryThread* (TRecovery::*start)());
    // For operations started another way: begin before starting, wait after.
    void begin();
    void wait(TRecovery& engine);

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool finished_ = false;
};

}  // namespace kv
