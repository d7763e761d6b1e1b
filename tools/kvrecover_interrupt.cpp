#include "kvrecover_interrupt.h"

#include <signal.h>

#include <atomic>

namespace kvtool {
namespace {

std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onInterrupt(int signal) {
    int none = 0;
    if (!caught.compare_exchange_strong(none, signal)) {
        // Asked twice: the user does not want to wait for the work to stop.
        struct sigaction plain {};
        plain.sa_handler = SIG_DFL;
        sigemptyset(&plain.sa_mask);
        sigaction(signal, &plain, nullptr);
        raise(signal);
    }
}

}  // namespace

void CatchInterrupts() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls are restarted: the reads and writes of the
    // work go on until it stops at its own pace.
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGINT, SIGTERM}) {
        // A signal the caller ignores stays ignored (a job started in the
        // background of a script, nohup).
        struct sigaction before {};
        if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) {
            continue;
        }
        sigaction(signal, &action, nullptr);
    }
}

int InterruptSignal() {
    return caught.load();
}

int InterruptedStatus() {
    return 128 + caught.load();
}

}  // namespace kvtool
