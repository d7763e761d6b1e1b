/*
 * Runs size counts on one worker thread fed through a single slot, pending_: start fills it, and
 * the run loop takes the job, walks its item and passes the totals to the report callback. lock_
 * guards the slot and the running_ and quit_ flags; cancelled_ is atomic because the walk reads it
 * without that lock. An engine hold taken by start is given back by the worker after its walk, or
 * by the call that drops a waiting job.
 */
#include "dialogs/itemsizecount.h"

#include <exception>

#include "engine/params.h"
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "foundation/logging.h"

namespace kv {

namespace {
constexpr auto kReportInterval = std::chrono::milliseconds(50);
}

TItemSizeCounter::TItemSizeCounter(TReport report) : report_(std::move(report)) {}

TItemSizeCounter::~TItemSizeCounter() {
    {
        std::lock_guard guard(lock_);
        quit_ = true;
        cancelled_ = true;
        if (pending_) {
            release(*pending_);
            pending_.reset();
        }
    }
    wake_.notify_all();
    // Joined outside the lock: run needs lock_ to clear running_ and to see quit_, so joining
    // under it would never return.
    if (thread_.joinable()) {
        thread_.join();
    }
}

void TItemSizeCounter::start(uint64_t job, TVolumeItem* item, TRecovery* engine) {
    if (engine != nullptr) {
        engine->useRootItem(true);
    }
    {
        std::lock_guard guard(lock_);
        if (pending_) {
            release(*pending_);
        }
        pending_ = TJob{job, item, engine};
        // Cancels a running count; with none running it clears a leftover cancel.
        cancelled_ = running_;
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { run(); });
        }
    }
    wake_.notify_all();
}

void TItemSizeCounter::cancel() {
    std::lock_guard guard(lock_);
    cancelled_ = true;
    if (pending_) {
        release(*pending_);
        pending_.reset();
    }
}

void TItemSizeCounter::stop() {
    std::unique_lock guard(lock_);
    cancelled_ = true;
    if (pending_) {
        release(*pending_);
        pending_.reset();
    }
    // running_ falls only after the tree lock and the engine hold are gone. The report callback
    // must not call this, since it runs inside the count being waited for.
    idle_.wait(guard, [this] { return !running_; });
}

bool TItemSizeCounter::busy() const {
    std::lock_guard guard(lock_);
    return running_ || pending_.has_value();
}

void TItemSizeCounter::release(const TJob& job) {
    if (job.engine != nullptr) {
        job.engine->useRootItem(false);
    }
}

void TItemSizeCounter::run() {
    std::unique_lock guard(lock_);
    while (true) {
        wake_.wait(guard, [this] { return quit_ || pending_.has_value(); });
        if (quit_) {
            return;
        }
        const TJob job = *pending_;
        pending_.reset();
        running_ = true;
        // Reset in the same locked step that empties the slot, so a cancel hits either the waiting
        // job or this count.
        cancelled_ = false;
        guard.unlock();
        count(job);
        release(job);
        guard.lock();
        running_ = false;
        idle_.notify_all();
    }
}

void TItemSizeCounter::count(const TJob& job) {
    TCalcOverAllSizeParams params(0);
    params.Recursive = true;
    std::unique_lock<std::recursive_mutex> tree;
    if (job.engine != nullptr) {
        tree = std::unique_lock(job.engine->itemTreeLock());
    }
    params.OnCheckCancel = [this, &tree](TBaseObject*, TGeneralParams*) {
        // Between two items the window thread may load a folder.
        if (tree.owns_lock()) {
            tree.unlock();
            std::this_thread::yield();
            tree.lock();
        }
        return cancelled_.load();
    };
    auto lastReport = std::chrono::steady_clock::now();
    auto totals = [&params] {
        return TSizeTotals{params.TotalBytes, params.FileCount, params.FolderCount};
    };
    params.OnItemDone = [&](TBaseObject*, TGeneralParams*) {
        const auto now = std::chrono::steady_clock::now();
        // With items done 20, 55, 80 and 110 ms after the start, reports go out at 55 and 110.
        if (now - lastReport >= kReportInterval) {
            lastReport = now;
            report_(job.id, totals(), false);
        }
    };
    try {
        job.item->calcOverallSize(params);
    } catch (const std::exception& e) {
        globalLogger().LogFmt(TLogLevel::ERROR, "TItemSizeCounter: count of %s failed: %s",
                              job.item->getName(), e.what());
    }
    report_(job.id, totals(), true);
}

}  // namespace kv
