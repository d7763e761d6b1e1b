// TThumbCollectorThread: the thumbnail browser's background worker. It
// applies item-count changes, serves the browser's newest thumbnail request
// by asking the browser's owner for a picture (OnRequestBitmap, on this
// thread), stores it in the browser's cache and has visible cells repainted
// on the main thread. It sleeps while the queue is empty.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kv {

class TThumbBrowser;

class TThumbCollectorThread {
public:
    explicit TThumbCollectorThread(TThumbBrowser* browser);
    // Starts the thread; the browser calls it once it holds the collector,
    // since the thread reaches the collector through the browser.
    void start();
    // Asks the thread to end and joins it. The browser waits for Finished
    // first (while letting the main thread's events run), so the join does
    // not wait for a call onto the main thread.
    ~TThumbCollectorThread();
    TThumbCollectorThread(const TThumbCollectorThread&) = delete;
    TThumbCollectorThread& operator=(const TThumbCollectorThread&) = delete;

    void setPendingCount(int32_t count);
    void wake();
    void resetWake();
    void terminate();
    bool isTerminated() const { return terminated_.load(); }
    bool isFinished() const { return Finished.load(); }

private:
    void Execute();
    void serveRounds(bool& busy);
    bool applyPendingCount();
    void waitForWork();

    TThumbBrowser* Browser;
    std::atomic<bool> Finished{false};
    std::atomic<bool> terminated_{false};
    int32_t PendingCount = -1;
    std::mutex Lock;
    // The manual-reset wake event: a flag with its condition.
    std::mutex wakeLock_;
    std::condition_variable wakeCondition_;
    bool wakeSignalled_ = false;
    std::thread thread_;
};

}  // namespace kv
