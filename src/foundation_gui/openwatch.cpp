/*
 * Runs the desktop's opener as a child process and learns how it ended without blocking the
 * window. A failed start is reported at once; after a good start a repeating timer polls the child
 * from the event loop, and the timer's callback holds the handle, the target and the reporter
 * until the timer is destroyed. Polling ends when the opener has exited or the watch time is over,
 * and a status other than 0 goes to the log and to the reporter as a sentence.
 */
#include "foundation_gui/openwatch.h"

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <memory>
#include <utility>

#include "foundation/format.h"
#include "foundation/logging.h"
#include "foundation_gui/launchers.h"

namespace kv {

namespace {

// The reason an opener's exit status gives, as the user reads it.
std::string statusReason(int32_t status) {
    switch (status) {
        case 3:
            return Format("%s found no program to open it (status 3)", kOpenerProgram);
        case 4:
            return Format("%s could not open it (status 4)", kOpenerProgram);
        case -1:
            return Format("%s was stopped", kOpenerProgram);
        default:
            return Format("%s ended with status %d", kOpenerProgram, status);
    }
}

}  // namespace

void OpenWithDesktop(const std::string& target,
                     std::function<void(const std::string& reason)> failed) {
    globalLogger().LogFmt(TLogLevel::INFO, "executing: %s \"%s\"", kOpenerProgram, target);
    std::shared_ptr<TProcessHandle> child;
    try {
        child = TProcessHandle::Start({kOpenerProgram, target});
    } catch (const EProcessError& e) {
        globalLogger().LogFmt(TLogLevel::ERROR, "%s", e.Message());
        // The reporter may be empty, and calling an empty std::function throws. Here it runs
        // before OpenWithDesktop has returned.
        if (failed) {
            failed(e.Message());
        }
        return;
    }
    // Polled from the event loop: the window stays responsive, and the
    // handle reaps the opener when it is let go still running.
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(50);
    const auto started = std::chrono::steady_clock::now();
    QObject::connect(timer, &QTimer::timeout, timer,
                     [timer, child, started, target, failed = std::move(failed)]() mutable {
                         if (child->running()) {
                             if (std::chrono::steady_clock::now() - started >=
                                 std::chrono::milliseconds(kOpenerWatchMilliseconds)) {
                                 // Still running after the watch time counts as success: polling
                                 // stops and nothing is reported.
                                 timer->stop();
                                 timer->deleteLater();
                             }
                             return;
                         }
                         timer->stop();
                         // Deleting the timer at once would destroy this lambda and its captures
                         // while it runs.
                         timer->deleteLater();
                         const int32_t status = child->exitStatus();
                         if (status == 0) {
                             return;
                         }
                         globalLogger().LogFmt(TLogLevel::ERROR, "%s \"%s\" ended with status %d",
                                               kOpenerProgram, target, status);
                         if (failed) {
                             failed(statusReason(status));
                         }
                     });
    timer->start();
}

}  // namespace kv
