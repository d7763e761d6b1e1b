#include "kvrecover_listener.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "engine/recoverymounter.h"
#include "foundation/logging.h"
#include "kvrecover_names.h"

namespace kvtool {
namespace {

// An image stops where a read of a whole chunk fails (half of its sectors
// or more unreadable). The log's advice names the window's bad-sector
// options; kvrecover has none, so it says what it does offer.
std::string imageStoppedText(const std::string& text) {
    long long block = 0;
    long long count = 0;
    const size_t at = text.find("Disk read error at block=");
    if (at == std::string::npos ||
        text.find("bad sector skipping in the options") == std::string::npos ||
        std::sscanf(text.c_str() + at, "Disk read error at block=%lld, count=%lld", &block,
                    &count) != 2) {
        return "";
    }
    return "the disk could not be read at block " + std::to_string(block) + ": of the " +
           std::to_string(count) +
           " sectors from there, half or more are unreadable, so the image stops there and holds "
           "only what was read before it. --make-image reads each sector as few times as it "
           "can and writes those it cannot read as zeros, listed in the image's _info.txt, but "
           "stops at an unreadable area this large. --diagnose lists the disk's unreadable "
           "areas; --save DIR saves the volume's files straight from the disk, reading only the "
           "sectors they use";
}

// The log names the class that wrote a line ("TMacDisk > ..."); the user is
// told which thing it was.
std::string ForTheUser(const std::string& text) {
    if (std::string stopped = imageStoppedText(text); !stopped.empty()) {
        return stopped;
    }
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

// The engine logs a fatal error's text before it raises it, and the line
// that it was caught repeats it in the program's own terms
// ("EFatalError(...) caught!"): the user has read it already.
bool repeatsAFatalError(const std::string& text) {
    const size_t at = text.find("EFatalError(");
    return at != std::string::npos && text.size() >= 8 &&
           text.compare(text.size() - 8, 8, " caught!") == 0;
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
    std::cerr << "kvrecover: destination full at " << PrintableName(fileName) << " (" << bytesNeeded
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
                // no error of the medium, and neither is a partition of the
                // diagnostics that holds no volume it reads (its own lines
                // tell what was found).
                if (!kv::isTryingReaders() && text.rfind("Mount error on ", 0) != 0 &&
                    !repeatsAFatalError(text)) {
                    std::cerr << "kvrecover: error: " << PrintableName(ForTheUser(text)) << "\n";
                }
            } else {
                std::cout << "kvrecover: " << PrintableName(text) << "\n";
            }
        }));
}

}  // namespace kvtool
