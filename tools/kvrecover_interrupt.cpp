#include "kvrecover_interrupt.h"

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iostream>
#include <string>
#include <string_view>

namespace kvtool {
namespace {

std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onInterrupt(int signal) {
    int none = 0;
    if (caught.compare_exchange_strong(none, signal)) {
        if (signal == SIGHUP) {
            // The terminal or the connection is gone: a write to it must
            // fail, not end the program before the work is wound up.
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            sigaction(SIGPIPE, &ignore, nullptr);
        }
        return;
    }
    if (signal == SIGHUP) {
        // The shell passes its hangup on, and the system hangs up the
        // terminal's jobs again when the shell ends: nobody asked twice.
        return;
    }
    // Asked twice: the user does not want to wait for the work to stop.
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    sigaction(signal, &plain, nullptr);
    raise(signal);
}

// Writes to a descriptor through a buffer of its own (line by line on a
// terminal and for standard error, else in blocks and when flushed). Once
// the terminal hung up, what the descriptor no longer takes goes to the
// system log, a line at a time.
class TFdOrLogBuf : public std::streambuf {
public:
    TFdOrLogBuf(int fd, int priority, bool lineByLine)
        : fd_(fd), priority_(priority), lineByLine_(lineByLine || isatty(fd) != 0) {
        setp(buffer_, buffer_ + sizeof buffer_);
    }
    ~TFdOrLogBuf() override { flush(); }
    TFdOrLogBuf(const TFdOrLogBuf&) = delete;
    TFdOrLogBuf& operator=(const TFdOrLogBuf&) = delete;

protected:
    int overflow(int c) override {
        if (!flush()) {
            return traits_type::eof();
        }
        if (c != traits_type::eof()) {
            *pptr() = static_cast<char>(c);
            pbump(1);
            if (lineByLine_ && c == '\n' && !flush()) {
                return traits_type::eof();
            }
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* text, std::streamsize size) override {
        std::streamsize done = 0;
        while (done < size) {
            if (pptr() == epptr() && !flush()) {
                break;
            }
            const std::streamsize room = std::min<std::streamsize>(epptr() - pptr(), size - done);
            std::copy(text + done, text + done + room, pptr());
            pbump(static_cast<int>(room));
            done += room;
        }
        if (lineByLine_ && std::string_view(text, static_cast<size_t>(done)).find('\n') !=
                               std::string_view::npos) {
            flush();
        }
        return done;
    }
    int sync() override { return flush() ? 0 : -1; }

private:
    // Empties the buffer; false when the bytes are lost (no hangup came:
    // the stream fails as it would without this buffer).
    bool flush() {
        const char* from = pbase();
        const char* end = pptr();
        while (from < end && !lost_) {
            const ssize_t n = ::write(fd_, from, static_cast<size_t>(end - from));
            if (n > 0) {
                from += n;
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (InterruptSignal() == SIGHUP || (n < 0 && errno == EIO)) {
                // The terminal hung up (a terminal that is gone answers
                // EIO, also where the hangup was signalled to others).
                lost_ = true;
            } else {
                setp(buffer_, buffer_ + sizeof buffer_);
                return false;
            }
        }
        if (from < end) {
            toLog(from, end);
        }
        setp(buffer_, buffer_ + sizeof buffer_);
        return true;
    }
    void toLog(const char* from, const char* end) {
        for (; from < end; ++from) {
            if (*from == '\n' || *from == '\r') {
                if (!line_.empty()) {
                    syslog(priority_, "%s", line_.c_str());
                    line_.clear();
                }
            } else {
                line_ += *from;
            }
        }
    }

    int fd_;
    int priority_;
    bool lineByLine_;
    bool lost_ = false;
    std::string line_;
    char buffer_[8192];
};

}  // namespace

void CatchInterrupts() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls are restarted: the reads and writes of the
    // work go on until it stops at its own pace.
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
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

const char* InterruptName(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

TOutputAfterHangup::TOutputAfterHangup()
    : out_(std::make_unique<TFdOrLogBuf>(STDOUT_FILENO, LOG_NOTICE, false)),
      err_(std::make_unique<TFdOrLogBuf>(STDERR_FILENO, LOG_ERR, true)) {
    openlog("kvrecover", LOG_PID, LOG_USER);
    std::cout.flush();
    std::cerr.flush();
    outBefore_ = std::cout.rdbuf(out_.get());
    errBefore_ = std::cerr.rdbuf(err_.get());
}

TOutputAfterHangup::~TOutputAfterHangup() {
    std::cout.flush();
    std::cerr.flush();
    std::cout.rdbuf(outBefore_);
    std::cerr.rdbuf(errBefore_);
    closelog();
}

}  // namespace kvtool
