/*
 * Lets a thread block until the engine's worker reports its end, through a flag kept under a
 * mutex.
 */
#include "engine/batchlistener.h"

namespace kv {

void TBatchListener::RecoveryThreadFinished(TRecoveryThread*) {
    std::lock_guard guard(lock_);
    finished_ = true;
    changed_.notify_all();
}

bool TBatchListener::runOperation(TRecovery& engine, TRecoveryThread* (TRecovery::*start)()) {
    // The flag is cleared before the start: a worker may report its end before start returns, and
    // clearing later would wipe that report and leave wait blocked.
    begin();
    if ((engine.*start)() == nullptr) {
        return false;
    }
    wait(engine);
    return true;
}

void TBatchListener::begin() {
    std::lock_guard guard(lock_);
    finished_ = false;
}

void TBatchListener::wait(TRecovery& engine) {
    {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [this] { return finished_; });
    }
    // The body has ended; free the thread.
    engine.waitForActiveRecoveryThread();
}

}  // namespace kv
