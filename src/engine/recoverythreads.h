// The worker threads of the engine's operations: one class per operation,
// each running exactly that operation of TRecovery on its own thread. The
// thread classes of the other operations join this module with their
// operations.
#pragma once

#include <memory>

#include "engine/recovery.h"
#include "engine/volumes.h"

namespace kv {

// Runs TRecovery::doScan with the scan settings made before the start.
class TScanRecoveryThread : public TRecoveryThread {
public:
    // A new scan thread for the engine, already running.
    static std::unique_ptr<TScanRecoveryThread> create(TRecovery* recovery);

    // Only create makes one (the key is create's), so no scan thread exists
    // that was not started.
    class TKey {
        friend class TScanRecoveryThread;
        TKey() = default;
    };
    TScanRecoveryThread(TKey, TRecovery* recovery)
        : TRecoveryThread("TScanRecoveryThread", recovery) {}

protected:
    void Execute() override;
};

// Runs TRecovery::doSave with its own copy of the list of items to save.
class TSaveRecoveryThread : public TRecoveryThread {
public:
    // A new save thread for the engine, already running.
    static std::unique_ptr<TSaveRecoveryThread> create(TRecovery* recovery,
                                                       const TVolumeItemList& items);

    class TKey {
        friend class TSaveRecoveryThread;
        TKey() = default;
    };
    TSaveRecoveryThread(TKey, TRecovery* recovery, const TVolumeItemList& items);

protected:
    void Execute() override;

private:
    TVolumeItemList items_;
};

}  // namespace kv
