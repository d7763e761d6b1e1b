// The worker threads of the engine's operations: one class per operation,
// each running exactly that operation of TRecovery on its own thread. The
// thread classes of the other operations join this module with their
// operations.
#pragma once

#include <memory>
#include <string>
#include <utility>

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

// Runs TRecovery::doSearchItems for its own copy of the search text.
class TSearchItemsThread : public TRecoveryThread {
public:
    // A new search thread for the engine, already running.
    static std::unique_ptr<TSearchItemsThread> create(TRecovery* recovery,
                                                      const std::string& searchText);

    class TKey {
        friend class TSearchItemsThread;
        TKey() = default;
    };
    TSearchItemsThread(TKey, TRecovery* recovery, std::string searchText)
        : TRecoveryThread("TSearchItemsThread", recovery), searchText_(std::move(searchText)) {}

protected:
    void Execute() override;

private:
    std::string searchText_;
};

// Runs TRecovery::doWipe with its own copy of the list of items to wipe.
class TWipeRecoveryThread : public TRecoveryThread {
public:
    // A new wipe thread for the engine, already running.
    static std::unique_ptr<TWipeRecoveryThread> create(TRecovery* recovery,
                                                       const TVolumeItemList& items);

    class TKey {
        friend class TWipeRecoveryThread;
        TKey() = default;
    };
    TWipeRecoveryThread(TKey, TRecovery* recovery, const TVolumeItemList& items);

protected:
    void Execute() override;

private:
    TVolumeItemList items_;
};

}  // namespace kv
