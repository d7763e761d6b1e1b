// The base of the engine's worker threads: the carriers that bring engine
// events to the main thread, pause and the request to terminate.
#include <chrono>

#include "engine/recovery.h"
#include "foundation/powermng.h"

namespace kv {

// The flag stays set until reset, so a wait that begins after the signal returns at once.
void TManualResetEvent::signal() {
    {
        std::lock_guard guard(lock_);
        signalled_ = true;
    }
    // Notified after the guard's scope has ended, so a woken waiter does not run straight into a
    // lock still held here.
    changed_.notify_all();
}

void TManualResetEvent::reset() {
    std::lock_guard guard(lock_);
    signalled_ = false;
}

// Returns when the event is signalled or stop answers true; both are tested before the first sleep
// and after each wake-up. stop runs with the lock held, so it must not call this event's methods.
// The signal is not consumed: the waiter resets it.
void TManualResetEvent::wait(const std::function<bool()>& stop) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return signalled_ || stop(); });
}

// Makes waiters test their stop condition again without signalling. One whose condition is still
// false goes back to sleep.
void TManualResetEvent::wake() {
    // Taking the lock orders the waker's change of the stop condition before
    // the waiter's next test of it.
    { std::lock_guard guard(lock_); }
    changed_.notify_all();
}

// The power activity begins with the object, not with Start, so each way to the end has to stop
// it: a failed Start, RecoveryThreadFinished or the tail of runOperation.
TRecoveryThread::TRecoveryThread(const char* className, TRecovery* recovery)
    : TBaseObject(className), recovery_(recovery) {
    Log(TLogLevel::INFO, "TRecoveryThread.Create");
    powerManagement.StartActivity();
    stopOSUpdater();
    Log(TLogLevel::INFO, "powerManagement.StartActivity / stopOSUpdater: done");
}

TRecoveryThread::~TRecoveryThread() {
    WaitFor();
}

// Reports no failure to the caller: a thread that could not start shows only in the log and in
// finished_, and leaves nothing to join.
void TRecoveryThread::Start() {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        rc = pthread_attr_setstacksize(&attr, StackSize);
        if (rc == 0) {
            rc = pthread_create(&thread_, &attr, &TRecoveryThread::threadEntry, this);
        }
        pthread_attr_destroy(&attr);
    }
    // rc holds the first error of the three steps; if setting the stack size fails, for example,
    // pthread_create is skipped and its error arrives here.
    if (rc != 0) {
        Log(TLogLevel::ERROR, "cannot start the worker thread (error %d)", rc);
        // Nothing runs: the activity ends and the engine need not wait.
        powerManagement.StopActivity();
        finished_ = true;
        return;
    }
    started_ = true;
}

// pthread_create takes a plain function, so the object travels as the argument. An exception
// leaving this function would end the whole process, hence the catch.
void* TRecoveryThread::threadEntry(void* self) {
    auto* thread = static_cast<TRecoveryThread*>(self);
    try {
        thread->Execute();
    } catch (...) {
        // Only a listener that raises from the finished event gets here; the
        // engine must still see the end.
        thread->finished_ = true;
    }
    return nullptr;
}

// Joining a thread twice is undefined, so joined_ lets later calls return at once, as they do when
// Start failed.
void TRecoveryThread::WaitFor() {
    if (started_ && !joined_) {
        pthread_join(thread_, nullptr);
        joined_ = true;
    }
}

// Only a request: the worker learns of it in syncRecoveryProgress. The flag is set before the
// wake, so a paused worker finds its stop condition true.
void TRecoveryThread::Terminate() {
    terminated_ = true;
    pauseEvent_.wake();
}

void TRecoveryThread::pause() {
    // A resume without a pause must not leave the event signalled, or this
    // pause would pass unnoticed.
    pauseEvent_.reset();
    // Set after the reset, because the worker may test it at any moment and go straight to the
    // wait.
    pauseRequested_ = true;
}

// pauseRequested_ is left for the worker to clear. A resume that comes before the worker reaches
// its wait is not lost, since the event stays signalled.
void TRecoveryThread::resume() {
    pauseEvent_.signal();
}

// Runs the operation and turns whatever it throws into a fatal error count and a log line, so the
// closing steps follow success and failure alike. exceptionFormat must take exactly one string.
void TRecoveryThread::runOperation(const std::function<void()>& operation,
                                   std::string_view exceptionFormat) {
    try {
        operation();
    } catch (const std::exception& e) {
        recovery_->incFatalErrorCounter();
        Log(TLogLevel::ERROR, exceptionFormat, std::string(e.what()));
    } catch (...) {
        recovery_->incFatalErrorCounter();
        Log(TLogLevel::ERROR, exceptionFormat, std::string("unknown exception"));
    }
    // From here until finished_ is set the work is over, but the thread is still delivering its
    // finished event.
    operationDone_ = true;
    recovery_->fireRecoveryThreadFinishedEvent(this);
    // Without a listener nobody delivered the finished event; the machine may
    // sleep again all the same.
    if (!activityStopped_) {
        powerManagement.StopActivity();
        activityStopped_ = true;
    }
    // Last, after the listener has been served. If the listener throws, this line is skipped and
    // threadEntry sets the flag instead.
    finished_ = true;
}

// Returns only after the call has run, directly or on the main thread; that is why callers may
// capture locals by reference and read an answer from them.
void TRecoveryThread::syncCall(const std::function<void()>& call) {
    IMainThreadDispatcher* dispatcher = recovery_->getDispatcher();
    if (dispatcher == nullptr || dispatcher->isMainThread()) {
        calledDirectly_ = true;
        call();
        return;
    }
    calledDirectly_ = false;
    dispatcher->runBlocking(call);
}

// Does not wait when called from a worker with a dispatcher, so the call must own its data: the
// callers here capture texts by value.
void TRecoveryThread::postCall(std::function<void()> call) {
    IMainThreadDispatcher* dispatcher = recovery_->getDispatcher();
    if (dispatcher == nullptr || dispatcher->isMainThread()) {
        call();
        return;
    }
    dispatcher->post(std::move(call));
}

// The point where pause and terminate take effect, so an operation reacts only as often as it
// reports progress. False asks it to stop; without a listener the answer is true.
bool TRecoveryThread::syncRecoveryProgress(double percent) {
    if (pauseRequested_) {
        pauseEvent_.wait([this] { return terminated_.load(); });
        pauseEvent_.reset();
        pauseRequested_ = false;
    }
    bool answer = true;
    // Tested after the pause, so a thread terminated while paused answers false without calling
    // the main thread, which may by then be blocked in WaitFor.
    if (terminated_) {
        answer = false;
    } else {
        syncCall([&] {
            if (IRecoveryEventListener* listener = recovery_->getListener()) {
                answer = listener->RecoveryProgress(percent);
            }
        });
    }
    powerManagement.UpdateActivity();
    return answer;
}

void TRecoveryThread::syncRecoveryLogMessage(int32_t level, const std::string& text) {
    if (IRecoveryEventListener* listener = recovery_->getListener()) {
        postCall([listener, level, text] { listener->RecoveryLogMessage(level, text); });
    }
}

// The activity is stopped before the listener is called, so it has ended even if the listener
// throws; activityStopped_ keeps runOperation from stopping it twice.
void TRecoveryThread::RecoveryThreadFinished() {
    Log(TLogLevel::INFO, "TRecoveryThread.RecoveryThreadFinished: powerManagement.StopActivity...");
    powerManagement.StopActivity();
    activityStopped_ = true;
    Log(TLogLevel::INFO, "done");
    syncCall([this] {
        if (IRecoveryEventListener* listener = recovery_->getListener()) {
            listener->RecoveryThreadFinished(this);
        }
    });
}

void TRecoveryThread::syncRecoveryItemStatus(const std::string& text) {
    if (IRecoveryEventListener* listener = recovery_->getListener()) {
        postCall([listener, text] { listener->RecoveryItemStatus(text); });
    }
}

void TRecoveryThread::syncRecoveryInfoMsg(const std::string& text, int32_t code) {
    if (IRecoveryEventListener* listener = recovery_->getListener()) {
        postCall([listener, text, code] { listener->RecoveryInfoMsg(text, code); });
    }
}

// Blocks the worker until the listener has answered; without a listener the answer is 1.
int32_t TRecoveryThread::syncRecoveryDiskFull(const std::string& fileName, int64_t bytesNeeded) {
    int32_t answer = 1;
    syncCall([&] {
        if (IRecoveryEventListener* listener = recovery_->getListener()) {
            answer = listener->RecoveryDiskFull(fileName, bytesNeeded);
        }
    });
    return answer;
}

// The fields are copied one by one, so a new figure reaches the listener only if it is added here
// as well. The copy lives as long as the posted call, and the listener must not keep the pointer.
void TRecoveryThread::syncRecoveryStatistics(TRecoveryStatistic* statistic) {
    IRecoveryEventListener* listener = recovery_->getListener();
    if (listener == nullptr || statistic == nullptr) {
        return;
    }
    // The worker goes on counting: the main thread gets the figures of now.
    auto copy = std::make_shared<TRecoveryStatistic>();
    copy->TotalFilesFound = statistic->TotalFilesFound;
    copy->TotalFoldersFound = statistic->TotalFoldersFound;
    copy->TotalVolumesFound = statistic->TotalVolumesFound;
    copy->TotalDisksFound = statistic->TotalDisksFound;
    copy->TotalBytesFound = statistic->TotalBytesFound;
    copy->CarvedFilesLeftOut = statistic->CarvedFilesLeftOut;
    copy->CarvedBytesLeftOut = statistic->CarvedBytesLeftOut;
    copy->CarvedLeftOutFirst = statistic->CarvedLeftOutFirst;
    copy->CarvedFilesEndUnknown = statistic->CarvedFilesEndUnknown;
    copy->CarvedFilesOpen = statistic->CarvedFilesOpen;
    postCall([listener, copy] { listener->RecoveryStatistics(copy.get()); });
}

// Without a listener the answer is oaYes, so files are overwritten unasked.
TOverwriteAnswer TRecoveryThread::syncRecoveryConfirmOverwrite(const std::string& fileName) {
    TOverwriteAnswer answer = oaYes;
    syncCall([&] {
        if (IRecoveryEventListener* listener = recovery_->getListener()) {
            answer = listener->RecoveryConfirmOverwrite(fileName);
        }
    });
    return answer;
}

void TRecoveryThread::syncDiskListChanged() {
    syncCall([this] {
        if (IRecoveryEventListener* listener = recovery_->getListener()) {
            listener->diskListChanged();
        }
    });
}

// Synchronous because the item itself is passed, not a copy: the worker stands still while the
// listener looks at it.
void TRecoveryThread::syncRecoveryItemAdded(TVolumeItem* item) {
    syncCall([this, item] {
        if (IRecoveryEventListener* listener = recovery_->getListener()) {
            listener->RecoveryItemAdded(item);
        }
    });
}

}  // namespace kv
