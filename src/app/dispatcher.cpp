/*
 * Runs calls from other threads on the dispatcher's own thread. Both post and runBlocking call
 * directly when already there, and otherwise go through enqueue. processPendingEvents then empties
 * the queue, started by the event loop or by a direct call.
 */
#include "app/dispatcher.h"

#include <QThread>
#include <exception>
#include <future>

namespace kv {

TQtMainThreadDispatcher::TQtMainThreadDispatcher(QObject* parent) : QObject(parent) {}

TQtMainThreadDispatcher::~TQtMainThreadDispatcher() = default;

bool TQtMainThreadDispatcher::isMainThread() const {
    return QThread::currentThread() == thread();
}

void TQtMainThreadDispatcher::enqueue(std::function<void()> call) {
    bool queueDrain = false;
    {
        std::lock_guard guard(lock_);
        queue_.push_back(std::move(call));
        // One queued drain serves many calls: three added before it runs cause one event. The flag
        // falls only when the queue is seen empty under this lock.
        if (!drainQueued_) {
            drainQueued_ = true;
            queueDrain = true;
        }
    }
    if (queueDrain) {
        QMetaObject::invokeMethod(
            this, [this] { processPendingEvents(); }, Qt::QueuedConnection);
    }
}

void TQtMainThreadDispatcher::runBlocking(const std::function<void()>& call) {
    if (isMainThread()) {
        call();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    enqueue([this, call, done] {
        ++blockingDepth_;
        try {
            call();
            // Lowered before the promise is set, so the count no longer includes this call when
            // the worker resumes.
            --blockingDepth_;
            done->set_value();
        } catch (...) {
            --blockingDepth_;
            done->set_exception(std::current_exception());
        }
    });
    finished.get();
}

void TQtMainThreadDispatcher::post(std::function<void()> call) {
    if (isMainThread()) {
        call();
        return;
    }
    enqueue(std::move(call));
}

void TQtMainThreadDispatcher::processPendingEvents() {
    if (!isMainThread()) {
        return;
    }
    for (;;) {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard guard(lock_);
            if (queue_.empty()) {
                drainQueued_ = false;
                return;
            }
            // Swapped out so that calls run without the lock and can enqueue more.
            batch.swap(queue_);
        }
        for (std::function<void()>& call : batch) {
            call();
        }
    }
}

}  // namespace kv
