#include "kvrecover_listener.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "engine/recoverymounter.h"
#include "foundation/logging.h"

namespace kvtool {
namespace {

// The log names the class that wrote a line ("TMacDisk > ..."); the user is
// told which thing it was.
std::string ForTheUser(const std::string& text) {
    static constexpr const char* kDiskClasses[] = {"TMacDisk", "TDisk", "TCachedDisk", "TImageDisk",
                                                   "TVmdkDisk"};
    for (const char* name : kDiskClasses) {
        const std::string prefix = std::string(name) + " > ";
        if (text.rfind(prefix, 0) == 0) {
            return "disk > " + text.substr(prefix.size());
        }
    }
    return text;
}

}  // namespace

bool TDriverListener::RecoveryProgress(double percent) {
    // The engine reports every two seconds at most; a negative percentage
    // is work whose end is unknown.
    if (!progress_ || percent < 0.0) {
        return true;
    }
    const bool terminal = isatty(STDERR_FILENO) != 0;
    std::fprintf(stderr, "%skvrecover: %5.1f%%%s", terminal ? "\r" : "", percent,
                 terminal ? "" : "\n");
    std::fflush(stderr);
    lineOpen_ = terminal;
    return true;
}

void TDriverListener::RecoveryThreadFinished(kv::TRecoveryThread* thread) {
    // The engine frees the thread after this event; keep what it reached.
    lastSucceeded_ = thread != nullptr && thread->success();
    kv::TBatchListener::RecoveryThreadFinished(thread);
}

int32_t TDriverListener::RecoveryDiskFull(const std::string& fileName, int64_t bytesNeeded) {
    endProgressLine();
    std::cerr << "kvrecover: destination full at " << fileName << " (" << bytesNeeded
              << " bytes needed)\n";
    return 1;
}

void TDriverListener::endProgressLine() {
    if (lineOpen_) {
        std::fputc('\n', stderr);
        lineOpen_ = false;
    }
}

void ShowErrorLogLines() {
    // The log's two top levels: errors, and the report lines that are the
    // result of a tool (an image's facts and its unreadable sectors).
    kv::globalLogger().AddSink(std::make_unique<kv::TCallbackLogSink>(
        kv::TLogLevel::ERROR, [](kv::TLogLevel level, const std::string& text) {
            if (level == kv::TLogLevel::ERROR) {
                // A reader that does not take the disk while the next may is
                // no error of the medium.
                if (!kv::isTryingReaders()) {
                    std::cerr << "kvrecover: error: " << ForTheUser(text) << "\n";
                }
            } else {
                std::cout << "kvrecover: " << text << "\n";
            }
        }));
}

}  // namespace kvtool
