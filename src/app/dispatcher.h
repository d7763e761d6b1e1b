// Brings the engine's calls from its worker threads over to the thread of the
// user interface. Calls wait in a queue of our own that the event loop drains
// in batches; the engine drains it too while it waits for a worker to end, so
// a worker blocked in a call that needs an answer never deadlocks against a
// main thread that is joining it.
#pragma once

#include <QObject>
#include <deque>
#include <functional>
#include <mutex>

#include "engine/recovery.h"

namespace kv {

class TQtMainThreadDispatcher : public QObject, public IMainThreadDispatcher {
    Q_OBJECT
public:
    // The thread that creates the dispatcher is the main thread.
    explicit TQtMainThreadDispatcher(QObject* parent = nullptr);
    ~TQtMainThreadDispatcher() override;

    bool isMainThread() const override;
    void runBlocking(const std::function<void()>& call) override;
    void post(std::function<void()> call) override;
    void processPendingEvents() override;

    // On the main thread: a worker's blocking call is running, so that
    // worker waits and the data it shares can be read.
    bool insideBlockingCall() const { return blockingDepth_ > 0; }

private:
    void enqueue(std::function<void()> call);

    std::mutex lock_;
    std::deque<std::function<void()>> queue_;
    // A drain is queued on the event loop and has not started yet.
    bool drainQueued_ = false;
    // Blocking calls under way on the main thread (they can nest).
    int blockingDepth_ = 0;
};

}  // namespace kv
