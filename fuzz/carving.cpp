// The lost-files scan with the carving analyser and every file-type analyser
// built, over a hostile disk, then the carved files read as a save reads
// them. The engine runs the scan on its worker thread as for the user.
#include <condition_variable>
#include <mutex>

#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "engine/volumes.h"
#include "support/fuzzdisk.h"
#include "support/fuzzenv.h"
#include "support/fuzztree.h"

namespace {

// Lets every operation run and says when the worker's body has ended.
class TListener : public kv::IRecoveryEventListener {
public:
    bool RecoveryProgress(double) override { return true; }
    void RecoveryLogMessage(int32_t, const std::string&) override {}
    void RecoveryThreadFinished(kv::TRecoveryThread*) override {
        std::lock_guard guard(lock_);
        finished_ = true;
        changed_.notify_all();
    }
    void RecoveryItemStatus(const std::string&) override {}
    kv::TOverwriteAnswer RecoveryConfirmOverwrite(const std::string&) override { return kv::oaNo; }
    void diskListChanged() override {}
    void RecoveryItemAdded(kv::TVolumeItem*) override {}
    void RecoveryTranslate(const std::string& key, std::string& text) override { text = key; }
    void RecoveryInfoMsg(const std::string&, int32_t) override {}
    int32_t RecoveryDiskFull(const std::string&, int64_t) override { return 1; }
    void RecoveryStatistics(kv::TRecoveryStatistic*) override {}

    void wait(kv::TRecovery& engine) {
        {
            std::unique_lock guard(lock_);
            changed_.wait(guard, [this] { return finished_; });
        }
        engine.waitForActiveRecoveryThread();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool finished_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvfuzz::InitFuzzProcess();
    // A scan reads every block: the disk stays small so that one input is
    // quick.
    kvfuzz::TFuzzDisk disk(data, size, 4ull << 20);
    TListener listener;
    kv::TRecovery engine;
    engine.setListener(&listener);
    if (!engine.setDisk(&disk)) {
        return 0;
    }
    engine.FScanType = kv::scanLostFiles;
    engine.FFileSystems = kv::fileSystemBit(kv::fsRaw);
    if (engine.startScan() != nullptr) {
        listener.wait(engine);
    }
    kvfuzz::TWalkLimits limits;
    limits.maxItems = 5000;
    limits.maxBytesTotal = 8 << 20;
    kvfuzz::WalkTree(engine.getRootItem(), limits);
    engine.setDisk(nullptr);
    return 0;
}
