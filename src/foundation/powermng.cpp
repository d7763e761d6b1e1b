#include "foundation/powermng.h"

#include "foundation/logging.h"

namespace kv {

constinit TPowerManagement powerManagement;

TPowerManagement::~TPowerManagement() {
    // Runs at process exit, possibly after the logger: releases without a word.
    std::lock_guard guard(lock_);
    inhibitor_.reset();
    backend_.reset();
}

void TPowerManagement::StartActivity() {
    std::lock_guard guard(lock_);
    if (active_.load(std::memory_order_relaxed)) {
        return;
    }
    active_.store(true, std::memory_order_relaxed);
    if (backend_) {
        inhibitor_ = backend_->Inhibit(kInhibitorWho, kInhibitorWhy);
    } else if (!defaultLogged_) {
        defaultLogged_ = true;
        globalLogger().Log(TLogLevel::INFO,
                           "powerManagement: no sleep inhibitor on this system; the machine may "
                           "sleep during long operations");
    }
}

void TPowerManagement::StopActivity() {
    std::unique_ptr<TSleepInhibitor> released;
    {
        std::lock_guard guard(lock_);
        active_.store(false, std::memory_order_relaxed);
        released = std::move(inhibitor_);
    }
}

void TPowerManagement::UpdateActivity() {}

bool TPowerManagement::isInhibiting() const {
    std::lock_guard guard(lock_);
    return inhibitor_ != nullptr;
}

void TPowerManagement::setBackend(std::unique_ptr<TSleepInhibitorBackend> backend) {
    // Declared in this order so the old inhibitor goes before its backend.
    std::unique_ptr<TSleepInhibitorBackend> old;
    std::unique_ptr<TSleepInhibitor> released;
    {
        std::lock_guard guard(lock_);
        released = std::move(inhibitor_);
        old = std::move(backend_);
        backend_ = std::move(backend);
        // A running activity keeps its meaning under the new backend.
        if (active_.load(std::memory_order_relaxed) && backend_) {
            inhibitor_ = backend_->Inhibit(kInhibitorWho, kInhibitorWhy);
        }
    }
}

void stopOSUpdater() {}

}  // namespace kv
