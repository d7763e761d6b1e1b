#include "kvrecover_listener.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "engine/recoveryutils.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"
#include "foundation/logging.h"
#include "kvrecover_interrupt.h"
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

// A copy onto a smaller disk is refused with the program's own terms for
// the two sizes; the user is told which disk is too small.
std::string copyTooSmallText(const std::string& text) {
    long long destination = 0;
    long long source = 0;
    const size_t at = text.find("destDisk.size < srcDisk.Size (");
    if (at == std::string::npos ||
        std::sscanf(text.c_str() + at, "destDisk.size < srcDisk.Size (%lld < %lld)", &destination,
                    &source) != 2) {
        return "";
    }
    return "the disk to copy onto is too small: it holds " + std::to_string(destination) +
           " bytes, the source " + std::to_string(source) +
           "; nothing was written. Copy onto a disk at least as large";
}

// The log names the class that wrote a line ("TMacDisk > ..."); that is the
// program's business, not the user's.
std::string withoutClass(const std::string& text) {
    const size_t mark = text.find(" > ");
    if (mark == std::string::npos || mark < 2 || text[0] != 'T' ||
        !std::isupper(static_cast<unsigned char>(text[1]))) {
        return text;
    }
    const bool name =
        std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(mark),
                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
    return name ? text.substr(mark + 3) : text;
}

std::string ForTheUser(const std::string& logged) {
    const std::string text = withoutClass(logged);
    if (std::string stopped = imageStoppedText(text); !stopped.empty()) {
        return stopped;
    }
    if (std::string small = copyTooSmallText(text); !small.empty()) {
        return small;
    }
    return text;
}

// A write the disk refused is logged as it happens, a line per write (and
// a device that takes none refuses every block); the user is told once, by
// the count of blocks not written and where they lie.
bool oneOfManyWriteErrors(const std::string& text) {
    long long count = 0;
    long long block = 0;
    return std::sscanf(text.c_str(), "error writing %lld blocks at block %lld", &count, &block) ==
               2 ||
           text.rfind("Error writing to disk at block ", 0) == 0;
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

void TDriverListener::watch(const kv::TRecovery* engine, TWork work) {
    engine_ = engine;
    work_ = work;
    item_.clear();
    stage_.clear();
}

namespace {

// The item's name, cut at its start to fit a terminal's line.
std::string shortItem(const std::string& item) {
    constexpr size_t kLongest = 50;
    const std::string shown = PrintableName(item);
    if (shown.size() <= kLongest) {
        return shown;
    }
    size_t from = shown.size() - kLongest;
    // Not inside a UTF-8 sequence.
    while (from < shown.size() && (static_cast<unsigned char>(shown[from]) & 0xc0) == 0x80) {
        ++from;
    }
    return "..." + shown.substr(from);
}

// The scan's stage, from the engine's text key.
std::string stageText(const std::string& key) {
    if (key == "blockOffsetDetection") {
        return " (finding where the volume's blocks start)";
    }
    if (key == "analyserScanBegin") {
        return " (starting)";
    }
    if (key == "analyserScanEnd") {
        return " (putting together what was found)";
    }
    if (key == "countingResult") {
        return " (counting what was found)";
    }
    return key.empty() || key == "scanning" ? "" : " (" + PrintableName(key) + ")";
}

std::string bytesText(int64_t bytes) {
    return kv::FormatByteSize(static_cast<uint64_t>(std::max<int64_t>(bytes, 0)));
}

}  // namespace

std::string TDriverListener::progressText(double percent) const {
    const std::string share = percent >= 0.0 ? kv::Format("%5.1f%%", percent) : "";
    if (engine_ == nullptr || work_ == TWork::tool) {
        return share;
    }
    std::string text;
    if (work_ == TWork::scan) {
        const kv::TRecoveryStatistic* found = engine_->getStatistic();
        // Once the medium is read, the result's folders are listed and
        // counted, which has a share of its own.
        const char* done = stage_ == "countingResult" ? " counted" : " scanned";
        text = (percent >= 0.0 ? share + done : "scanning" + stageText(stage_)) +
               kv::Format(", %d files found",
                          found != nullptr ? found->filesFoundSoFar() : int64_t{0});
    } else {
        const kv::TSaveParams* save = engine_->getSaveParams();
        const kv::TCalcOverAllSizeParams* count = engine_->getCalcParams();
        if (percent < 0.0 && save->ProcessedFiles == 0 && save->ProcessedBytes == 0) {
            // The selection is counted first; on a slow medium that is long.
            return kv::Format("counting what to save: %d files, %s so far", count->FileCount,
                              bytesText(count->TotalBytes));
        }
        text = (percent >= 0.0 ? share + " saved, " : "saved ") +
               kv::Format("%d files, %s", save->ProcessedFiles, bytesText(save->ProcessedBytes));
    }
    if (!item_.empty()) {
        text += "; now " + shortItem(item_);
    }
    return text;
}

bool TDriverListener::RecoveryProgress(double percent) {
    if (InterruptSignal() != 0) {
        // The window's Cancel, pressed by a signal.
        return false;
    }
    // The engine reports every two seconds at most; a negative percentage
    // is work whose end is unknown, of which a scan or a save tells what it
    // has done so far.
    if (!progress_ || (percent < 0.0 && (engine_ == nullptr || work_ == TWork::tool))) {
        return true;
    }
    const bool terminal = isatty(STDERR_FILENO) != 0;
    if (terminalOnly_ && !terminal) {
        return true;
    }
    const std::string text = "kvrecover: " + progressText(percent);
    // A shorter line than the last one covers its end with blanks.
    const size_t pad = terminal && lineLength_ > text.size() ? lineLength_ - text.size() : 0;
    std::fprintf(stderr, "%s%s%s%s", terminal ? "\r" : "", text.c_str(),
                 std::string(pad, ' ').c_str(), terminal ? "" : "\n");
    std::fflush(stderr);
    lineOpen_ = terminal;
    lineLength_ = text.size();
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
        lineLength_ = 0;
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
                const std::string shown = ForTheUser(text);
                if (!kv::isTryingReaders() && shown.rfind("Mount error on ", 0) != 0 &&
                    !repeatsAFatalError(shown) && !oneOfManyWriteErrors(shown)) {
                    std::cerr << "kvrecover: error: " << PrintableName(shown) << "\n";
                }
            } else {
                std::cout << "kvrecover: " << PrintableName(withoutClass(text)) << "\n";
            }
        }));
}

}  // namespace kvtool
