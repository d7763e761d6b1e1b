// Test doubles for the worker threads: a main-thread dispatcher that is a
// plain queue run by the test's own thread, and a listener that notes on
// which thread each call arrived.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/recovery.h"

namespace kvtest {

// The thread that constructs it is the main thread. Calls handed over from
// other threads wait in a queue until the main thread runs them.
class TQueueDispatcher : public kv::IMainThreadDispatcher {
public:
    TQueueDispatcher() : mainThread_(std::this_thread::get_id()) {}

    bool isMainThread() const override { return std::this_thread::get_id() == mainThread_; }

    void runBlocking(const std::function<void()>& call) override {
        if (isMainThread()) {
            call();
            return;
        }
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> result = done->get_future();
        post([call, done] {
            try {
                call();
                done->set_value();
            } catch (...) {
                done->set_exception(std::current_exception());
            }
        });
        result.get();
    }

    void post(std::function<void()> call) override {
        {
            std::lock_guard guard(lock_);
            queue_.push_back(std::move(call));
        }
        arrived_.notify_all();
    }

    void processPendingEvents() override {
        while (true) {
            std::function<void()> call;
            {
                std::lock_guard guard(lock_);
                if (queue_.empty()) {
                    return;
                }
                call = std::move(queue_.front());
                queue_.pop_front();
            }
            call();
        }
    }

    // The main loop: runs handed-over calls until done() holds; false when
    // it did not hold within the limit (a hang, not a speed measure).
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            processPendingEvents();
            if (done()) {
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::unique_lock guard(lock_);
            arrived_.wait_for(guard, std::chrono::milliseconds(5),
                              [this] { return !queue_.empty(); });
        }
    }

    // Runs the main loop for a while: for checking that something does NOT
    // happen meanwhile.
    void runFor(std::chrono::milliseconds span) {
        runUntil([] { return false; }, span);
    }

private:
    const std::thread::id mainThread_;
    std::mutex lock_;
    std::condition_variable arrived_;
    std::deque<std::function<void()>> queue_;
};

// Records each call and the thread it came on; thread-safe, since log lines
// may arrive from any thread when no operation runs.
class TThreadListener : public kv::IRecoveryEventListener {
public:
    struct Call {
        std::string name;
        std::thread::id thread;
    };

    bool RecoveryProgress(double) override {
        note("progress");
        if (onProgress) {
            onProgress();
        }
        return progressAnswer.load();
    }
    void RecoveryLogMessage(int32_t, const std::string& text) override {
        note("log");
        std::lock_guard guard(lock_);
        logLines.push_back(text);
    }
    void RecoveryThreadFinished(kv::TRecoveryThread* thread) override {
        note("finished");
        finishedFlagAtEvent = thread->isFinished();
        ++finishedEvents;
    }
    void RecoveryItemStatus(const std::string&) override { note("status"); }
    kv::TOverwriteAnswer RecoveryConfirmOverwrite(const std::string&) override {
        note("overwrite");
        return kv::oaYes;
    }
    void diskListChanged() override { note("disklist"); }
    void RecoveryItemAdded(kv::TVolumeItem*) override { note("itemadded"); }
    void RecoveryTranslate(const std::string& key, std::string& text) override { text = key; }
    void RecoveryInfoMsg(const std::string&, int32_t) override { note("info"); }
    int32_t RecoveryDiskFull(const std::string&, int64_t) override {
        note("diskfull");
        return 1;
    }
    void RecoveryStatistics(kv::TRecoveryStatistic*) override { note("statistics"); }

    std::vector<Call> calls() {
        std::lock_guard guard(lock_);
        return calls_;
    }
    int count(const std::string& name) {
        std::lock_guard guard(lock_);
        int n = 0;
        for (const Call& c : calls_) {
            n += c.name == name ? 1 : 0;
        }
        return n;
    }

    std::atomic<bool> progressAnswer{true};
    std::function<void()> onProgress;
    std::atomic<int> finishedEvents{0};
    std::atomic<bool> finishedFlagAtEvent{true};
    std::vector<std::string> logLines;

private:
    void note(const char* name) {
        std::lock_guard guard(lock_);
        calls_.push_back({name, std::this_thread::get_id()});
    }

    std::mutex lock_;
    std::vector<Call> calls_;
};

}  // namespace kvtest
