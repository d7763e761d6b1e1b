// The scan on its worker thread: start, events on the main thread, pause,
// errors, termination and keep-awake.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "engine/recovery.h"
#include "engine/recoverythreads.h"
#include "engine/support_engine.h"
#include "engine/support_scan.h"
#include "engine/support_threads.h"
#include "foundation/powermng.h"
#include "support/logcapture.h"

using namespace kv;
using namespace kvtest;
using namespace std::chrono_literals;

namespace {

// A gate the worker waits at (in an analyser's ScanBegin) until the test
// opens it.
class TGate {
public:
    // The flag is raised before the wait, so a test that sees it knows the worker has arrived in
    // ScanBegin. The function holds a bare pointer to the gate, which must therefore outlive the
    // scans that use it. Once opened the gate stays open: a later scan with the same waiter passes
    // without stopping.
    std::function<void()> waiter() {
        return [this] {
            reached = true;
            future_.wait();
        };
    }
    // To be called once per gate; a promise throws when its value is set a second time.
    void open() { promise_.set_value(); }
    std::atomic<bool> reached{false};

private:
    // Must stay declared before future_, whose initialiser takes the future from it.
    std::promise<void> promise_;
    std::shared_future<void> future_ = promise_.get_future().share();
};

// Sends every log line to the engine, as the main window's callback sink
// does. The engine is cleared before it goes.
class TLogForwarding {
public:
    explicit TLogForwarding(TRecovery* engine)
        : engine_(std::make_shared<std::atomic<TRecovery*>>(engine)) {
        // The sink gets its own share of the atomic pointer, so it can still look at it after this
        // object is gone; it then finds null and drops the line.
        auto target = engine_;
        globalLogger().AddSink(std::make_unique<TCallbackLogSink>(
            TLogLevel::INFO, [target](TLogLevel level, const std::string& text) {
                if (TRecovery* e = target->load()) {
                    e->fireRecoveryLogMessage(static_cast<int32_t>(level), text);
                }
            }));
    }
    ~TLogForwarding() { engine_->store(nullptr); }

private:
    std::shared_ptr<std::atomic<TRecovery*>> engine_;
};

// Counts sleep locks: taken is how many were ever handed out, live how many are held now. Both
// counters are shared, so a test can keep them after it has given the backend away.
class TCountingInhibitors : public TSleepInhibitorBackend {
public:
    struct TLock : TSleepInhibitor {
        // The count follows the lock's lifetime: up when it is made, down when its owner lets the
        // unique_ptr go.
        explicit TLock(std::atomic<int>* live) : live_(live) { ++*live_; }
        ~TLock() override { --*live_; }
        std::atomic<int>* live_;
    };
    std::unique_ptr<TSleepInhibitor> Inhibit(const std::string&, const std::string&) override {
        ++*taken;
        return std::make_unique<TLock>(live.get());
    }
    std::shared_ptr<std::atomic<int>> taken = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);
};

// Engine, listener and dispatcher for a lost-files scan with one scripted
// analyser. Members are destroyed engine first, listener last.
struct TThreadFixture {
    explicit TThreadFixture(TDisk* disk, int64_t clockStepMicroseconds = 100000) {
        clock.step = clockStepMicroseconds;
        RegisterScriptAnalyser(fsFAT, &script);
        engine = std::make_unique<TRecovery>(clock.clock());
        engine->setListener(&listener);
        engine->setDispatcher(&dispatcher);
        // EXPECT and not ASSERT, because a fatal assertion returns from the function, which a
        // constructor does not allow.
        EXPECT_TRUE(engine->setDisk(disk));
        engine->FScanType = scanLostFiles;
        engine->FFileSystems = fileSystemBit(fsFAT);
    }

    TLogCapture capture;
    TFileSystemRegistrySnapshot registry;
    TThreadListener listener;
    TQueueDispatcher dispatcher;
    TManualClock clock;
    TScanScript script;
    // Declared last and so destroyed first, while the script, clock, dispatcher and listener it
    // was given still exist.
    std::unique_ptr<TRecovery> engine;
};

}  // namespace

TEST(RecoveryThreads, StartScanReturnsAtOnceAndEventsArriveOnTheMainThread) {
    TPatternDisk disk(4096);
    TThreadFixture f(&disk);
    TLogForwarding forwarding(f.engine.get());
    TGate gate;
    f.script.onScanBegin = gate.waiter();

    TRecoveryThread* thread = f.engine->startScan();
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(f.engine->getActiveRecoveryThread(), thread);
    // The worker cannot get past ScanBegin while the gate is shut, so this holds however the two
    // threads are timed.
    EXPECT_EQ(f.script.analysed.load(), 0);
    EXPECT_FALSE(thread->isFinished());
    gate.open();
    ASSERT_TRUE(f.dispatcher.runUntil([&] { return thread->isFinished(); }));

    EXPECT_EQ(f.script.analysed.load(), 4096);
    EXPECT_EQ(f.listener.finishedEvents.load(), 1);
    // The finished event comes before isFinished() turns true. Waiting for the flag therefore
    // guarantees that the event has already been counted.
    EXPECT_FALSE(f.listener.finishedFlagAtEvent.load());
    // A finished thread stays the engine's active one until this call, which also frees it: the
    // thread pointer must not be used afterwards.
    f.engine->waitForActiveRecoveryThread();
    EXPECT_EQ(f.engine->getActiveRecoveryThread(), nullptr);
    EXPECT_TRUE(f.capture.sink().Has(TLogLevel::INFO, "TScanRecoveryThread.execute - end of life"));

    const std::vector<TThreadListener::Call> calls = f.listener.calls();
    for (const char* name : {"progress", "statistics", "info", "log", "finished"}) {
        EXPECT_GT(f.listener.count(name), 0) << name;
    }
    int offMain = 0;
    for (const TThreadListener::Call& call : calls) {
        offMain += call.thread != std::this_thread::get_id() ? 1 : 0;
    }
    EXPECT_EQ(offMain, 0);
}

TEST(RecoveryThreads, PauseHoldsTheWorkerAtItsNextProgressReport) {
    TPatternDisk disk(65536);
    TThreadFixture f(&disk);
    TGate gate;
    f.script.onScanBegin = gate.waiter();

    TRecoveryThread* thread = f.engine->startScan();
    // Pausing only once the worker is at the gate makes sure the request is in place before its
    // first report.
    ASSERT_TRUE(f.dispatcher.runUntil([&] { return gate.reached.load(); }));
    thread->pause();
    gate.open();
    // The report hands over the statistics, then asks for progress: there
    // the worker stops.
    ASSERT_TRUE(f.dispatcher.runUntil([&] { return f.listener.count("statistics") >= 2; }));
    const int64_t analysedAtPause = f.script.analysed.load();
    const int progressAtPause = f.listener.count("progress");
    // Events go on being served for 200 ms, so a worker that was still moving would change the
    // counts compared below.
    f.dispatcher.runFor(200ms);
    EXPECT_EQ(f.script.analysed.load(), analysedAtPause);
    EXPECT_EQ(f.listener.count("progress"), progressAtPause);
    // Shows that the worker was stopped midway and had not simply run out of blocks.
    EXPECT_LT(analysedAtPause, 65536);

    thread->resume();
    ASSERT_TRUE(f.dispatcher.runUntil([&] { return thread->isFinished(); }));
    EXPECT_EQ(f.script.analysed.load(), 65536);
    EXPECT_GT(f.listener.count("progress"), progressAtPause);

    // A pause taken back before the next report does not stop the worker.
    f.script.clear();
    TGate second;
    f.script.onScanBegin = second.waiter();
    // The worker is held at the second gate, so the pause and the resume both come before it can
    // report. The count starts afresh after clear(): 65536 again, not twice that.
    thread = f.engine->startScan();
    thread->pause();
    thread->resume();
    second.open();
    ASSERT_TRUE(f.dispatcher.runUntil([&] { return thread->isFinished(); }));
    EXPECT_EQ(f.script.analysed.load(), 65536);
}

TEST(RecoveryThreads, AnExceptionInScanBeginIsCountedAndTheEndStillReported) {
    TPatternDisk disk(64);
    TThreadFixture f(&disk);
    f.script.throwInScanBegin = true;

    TRecoveryThread* thread = f.engine->startScan();
    ASSERT_TRUE(f.dispatcher.runUntil([&] { return thread->isFinished(); }));
    EXPECT_EQ(f.engine->getFatalErrorCounter(), 1);
    EXPECT_EQ(f.listener.finishedEvents.load(), 1);
    EXPECT_TRUE(f.capture.sink().Has(TLogLevel::ERROR,
                                     "TScanRecoveryThread > TScanRecoveryThread exception: boom"));
    // The analyser is freed even though its ScanBegin threw, and no block ever reached it.
    EXPECT_EQ(f.script.freed.load(), 1);
    EXPECT_EQ(f.script.analysed.load(), 0);
}

TEST(RecoveryThreads, EndlessScansEndOnANewStartAndOnTheEnginesDestruction) {
    // 2^40 blocks are far more than a test can scan, so only a stop from outside ends the run. The
    // cast matters: shifting a plain int by 40 is undefined.
    TEndlessDisk disk(uint64_t(1) << 40);
    TThreadFixture f(&disk, 1000);

    TRecoveryThread* first = f.engine->startScan();
    ASSERT_TRUE(f.dispatcher.runUntil([&] { return f.script.analysed.load() > 100000; }));
    // A new start ends and frees the running scan first.
    TRecoveryThread* second = f.engine->startScan();
    EXPECT_NE(second, nullptr);
    // Checked without serving the dispatcher in between: the first scan's end and its finished
    // event must both have happened inside startScan().
    EXPECT_EQ(f.script.scanEnds.load(), 1);
    EXPECT_EQ(f.listener.finishedEvents.load(), 1);
    (void)first;

    // The second scan has to have begun, or destroying the engine might leave no ScanEnd to count.
    ASSERT_TRUE(f.dispatcher.runUntil([&] { return f.script.scanBegins == 2; }));
    f.engine.reset();
    EXPECT_EQ(f.script.scanEnds.load(), 2);
    EXPECT_EQ(f.listener.finishedEvents.load(), 2);
}

TEST(RecoveryThreads, AThirdThreadMayLogThroughoutAnOperation) {
    TEndlessDisk disk(uint64_t(1) << 40);
    TThreadFixture f(&disk, 1000);
    TLogForwarding forwarding(f.engine.get());
    std::atomic<bool> stop{false};
    std::atomic<int64_t> lines{0};
    std::thread third([&] {
        while (!stop) {
            globalLogger().Log(TLogLevel::INFO, "a line from the third thread");
            ++lines;
        }
    });

    for (int round = 0; round < 3; ++round) {
        TRecoveryThread* thread = f.engine->startScan();
        // Taken anew in each round, so that the wait asks for over 100 lines logged during this
        // very scan.
        const int64_t linesBefore = lines.load();
        ASSERT_TRUE(f.dispatcher.runUntil(
            [&] { return f.script.analysed.load() > 20000 && lines.load() > linesBefore + 100; }));
        f.script.analysed = 0;
        // The endless scan is still going, so the wait below has to end it rather than collect a
        // finished thread.
        EXPECT_FALSE(thread->isFinished());
        // Ends the scan and frees its thread while the third thread logs.
        f.engine->waitForActiveRecoveryThread();
    }
    // The flag comes before the join, which would otherwise never return; a std::thread destroyed
    // without a join ends the program.
    stop = true;
    third.join();
    EXPECT_EQ(f.listener.finishedEvents.load(), 3);
    EXPECT_GT(f.listener.count("log"), 100);
}

TEST(RecoveryThreads, AScanKeepsTheMachineAwakeWhileItRuns) {
    auto backend = std::make_unique<TCountingInhibitors>();
    // The counters are copied out first, since the backend pointer is empty after the move.
    auto taken = backend->taken;
    auto live = backend->live;
    powerManagement.setBackend(std::move(backend));
    {
        TPatternDisk disk(256);
        TThreadFixture f(&disk);
        TGate gate;
        f.script.onScanBegin = gate.waiter();
        TRecoveryThread* thread = f.engine->startScan();
        // Read straight after the start, with nothing waited for: the lock is already held when
        // startScan() returns.
        EXPECT_EQ(live->load(), 1);
        gate.open();
        ASSERT_TRUE(f.dispatcher.runUntil([&] { return thread->isFinished(); }));
        EXPECT_EQ(live->load(), 0);

        // Without a listener nobody hears of the end; the lock goes all the same.
        f.engine->setListener(nullptr);
        // The gate is open by now, so this scan does not wait in ScanBegin.
        thread = f.engine->startScan();
        ASSERT_TRUE(f.dispatcher.runUntil([&] { return thread->isFinished(); }));
        EXPECT_EQ(live->load(), 0);
        // Two scans, one lock each: progress reports take no further ones.
        EXPECT_EQ(taken->load(), 2);
    }
    // powerManagement is global, so the counting backend is taken out again, after the block above
    // has destroyed the engine.
    powerManagement.setBackend(nullptr);
}
