// Keeping the machine awake while a long operation runs.
//
// The engine's worker threads and the diagnostics scan bracket their work
// with StartActivity and StopActivity on the one process-wide object,
// powerManagement. How the system is kept from sleeping is the business of a
// backend that the platform layer registers at start-up (on Linux a logind
// inhibitor lock); without one, the first StartActivity writes one log line
// and nothing else happens.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace kv {

// A held sleep inhibitor: as long as the object lives the system neither
// sleeps nor idles; destroying it releases the inhibitor.
class TSleepInhibitor {
public:
    virtual ~TSleepInhibitor() = default;
};

// The source of inhibitors.
class TSleepInhibitorBackend {
public:
    virtual ~TSleepInhibitorBackend() = default;
    // A new inhibitor for the program "who", giving "why" as the reason; nil
    // when the system gives none (the backend says why in the log).
    virtual std::unique_ptr<TSleepInhibitor> Inhibit(const std::string& who,
                                                     const std::string& why) = 0;
};

class TPowerManagement {
public:
    // The program's name shown to the system as holder of the inhibitor.
    static constexpr const char* kInhibitorWho = "KESTRALVINOX";
    static constexpr const char* kInhibitorWhy = "A recovery operation is running";

    constexpr TPowerManagement() = default;
    ~TPowerManagement();
    TPowerManagement(const TPowerManagement&) = delete;
    TPowerManagement& operator=(const TPowerManagement&) = delete;

    // A long operation starts: takes an inhibitor unless the activity runs
    // already (then nothing happens).
    void StartActivity();
    // The operation has ended: releases the inhibitor held for it.
    void StopActivity();
    // Called with every progress report. The inhibitor taken at the start
    // keeps the machine awake until StopActivity, so there is no idle timer
    // to reset: this only costs the test of a flag.
    void UpdateActivity();

    // True between StartActivity and StopActivity.
    bool isActive() const { return active_.load(std::memory_order_relaxed); }
    // True while an inhibitor is held.
    bool isInhibiting() const;

    // Replaces the backend (nil: back to the default, which gives no
    // inhibitor). An inhibitor held from the old backend is released first.
    void setBackend(std::unique_ptr<TSleepInhibitorBackend> backend);

private:
    mutable std::mutex lock_;
    std::unique_ptr<TSleepInhibitorBackend> backend_;
    std::unique_ptr<TSleepInhibitor> inhibitor_;
    std::atomic<bool> active_{false};
    // The default backend has said once that it keeps nothing awake.
    bool defaultLogged_ = false;
};

// The process's one power-management object.
extern TPowerManagement powerManagement;

// Stops the operating system's update services during long operations; this
// platform has none to stop, so it does nothing.
void stopOSUpdater();

}  // namespace kv
