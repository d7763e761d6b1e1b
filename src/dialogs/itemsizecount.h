// The running count of the bytes, files and folders below a found item, on a
// thread of its own so that a large folder never freezes the window that
// asked. One count runs at a time: a new request cancels the running one and
// starts when that has unwound, so two walks never load and free the same
// folders at once. Every report names the request it belongs to; the asker
// drops the reports of a request it has replaced.
//
// With an engine, the walk holds the engine's item tree lock and lets go of
// it between two items only, so the window thread never loads a folder
// while the walk is inside the tree. Whoever is about to free items or to
// start an engine operation on the tree stops the count first (stop), which
// returns once the walk has let go of every item.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace kv {

class TRecovery;
class TVolumeItem;

struct TSizeTotals {
    int64_t bytes = 0;
    int64_t files = 0;
    int64_t folders = 0;
};

class TItemSizeCounter {
public:
    // Called on the counting thread: the running totals of request job, at
    // most every 50 ms, and once more, with finished, when the count ends
    // (completed or cancelled).
    using TReport = std::function<void(uint64_t job, const TSizeTotals& totals, bool finished)>;

    explicit TItemSizeCounter(TReport report);
    // Cancels and waits for the thread.
    ~TItemSizeCounter();
    TItemSizeCounter(const TItemSizeCounter&) = delete;
    TItemSizeCounter& operator=(const TItemSizeCounter&) = delete;

    // Counts item as request job, after the running count (cancelled now)
    // has ended; a request still waiting is dropped. With an engine, its
    // result tree is held in use from now until the count ends, so the tree
    // cannot be replaced under the walk.
    void start(uint64_t job, TVolumeItem* item, TRecovery* engine);
    // Stops the running count at its next item; the totals so far are
    // reported as finished.
    void cancel();
    // Cancels, and waits until no count runs: afterwards the walk touches
    // no item any more.
    void stop();
    // A cancel was asked for and the count has not yet ended (tests).
    bool stopRequested() const { return cancelled_.load(); }
    // A count is running or waiting.
    bool busy() const;

private:
    struct TJob {
        uint64_t id = 0;
        TVolumeItem* item = nullptr;
        TRecovery* engine = nullptr;
    };

    void run();
    void count(const TJob& job);
    static void release(const TJob& job);

    const TReport report_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::optional<TJob> pending_;
    bool running_ = false;
    bool quit_ = false;
    std::atomic<bool> cancelled_{false};
    std::thread thread_;
};

}  // namespace kv
