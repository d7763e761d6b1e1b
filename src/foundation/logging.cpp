#include "foundation/logging.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <typeinfo>

#include "foundation/exceptions.h"
#include "foundation/formatappend.h"
#include "foundation/generalutils.h"
#include "foundation/textreader.h"
#include "foundation/timers.h"
#include "foundation/unicodestream.h"

namespace kv {

const char* const LogLevelNames[7] = {"NONE", "REPORT", "ERROR", "WARNING",
                                      "INFO", "DEBUG",  "DEBUG2"};

const char* LogLevelName(TLogLevel level) {
    int i = static_cast<int>(level);
    return i >= 0 && i < 7 ? LogLevelNames[i] : "NONE";
}

std::string ExceptionClassName(const std::exception& e) {
    if (const auto* own = dynamic_cast<const Exception*>(&e)) {
        return own->ClassName();
    }
    int status = 0;
    const char* mangled = typeid(e).name();
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

namespace {

// The log file is opened with sharing allowed, so the report window and the
// user can read it while the program writes.
constexpr uint16_t kModeAppend = fmOpenReadWrite | fmShareDenyNone;
constexpr uint16_t kModeCreate = fmCreate | fmShareDenyNone;

// Appends the message so that it cannot break the line format: a line break
// (LF or CR LF) continues on a new line indented by two blanks, any other
// control character (C0, DEL, and the C1 range encoded in UTF-8) becomes
// "#" and its decimal code.
void AppendLogText(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size());
    size_t plainStart = 0;
    auto flush = [&](size_t end) { out.append(text.data() + plainStart, end - plainStart); };
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t consumed = 1;
        std::string_view replacement;
        char code[8];
        if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            replacement = "\n  ";
            consumed = c == '\r' ? 2 : 1;
        } else if (c < 32 || c == 127) {
            int n = std::snprintf(code, sizeof code, "#%u", static_cast<unsigned>(c));
            replacement = std::string_view(code, static_cast<size_t>(n));
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            int n = std::snprintf(code, sizeof code, "#%u",
                                  static_cast<unsigned>(static_cast<unsigned char>(text[i + 1])));
            replacement = std::string_view(code, static_cast<size_t>(n));
            consumed = 2;
        } else {
            continue;
        }
        flush(i);
        out += replacement;
        i += consumed - 1;
        plainStart = i + 1;
    }
    flush(text.size());
}

// "hh:nn:ss", local time, 24-hour.
void AppendTimeOfDay(std::string& out) {
    const time_t now = std::time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) == nullptr) {
        out += "00:00:00";
        return;
    }
    const int parts[3] = {local.tm_hour, local.tm_min, local.tm_sec};
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            out += ':';
        }
        out += static_cast<char>('0' + parts[i] / 10 % 10);
        out += static_cast<char>('0' + parts[i] % 10);
    }
}

// The calling thread's kernel id as 8 upper-case hexadecimal digits, so lines
// of different threads can be told apart and matched with system tools.
const std::string& ThreadIdText() {
    thread_local const std::string text = Format("%.8x", static_cast<uint32_t>(gettid()));
    return text;
}

void AppendPadded(std::string& out, std::string_view s, size_t width) {
    out += s;
    if (s.size() < width) {
        out.append(width - s.size(), ' ');
    }
}

// Stdout is one stream for every console sink, so they share one lock.
std::mutex& ConsoleLock() {
    static std::mutex lock;
    return lock;
}

// A callback that logs again reaches the other sinks, but no callback sink a
// second time on the same thread.
thread_local bool insideLogCallback = false;

}  // namespace

void TLogSink::Log(TLogLevel level, const std::string& text) {
    if (level <= this->level() && enabled()) {
        Write(level, text);
    }
}

// ---- TConsoleLogSink ---------------------------------------------------------

TConsoleLogSink::TConsoleLogSink(TLogLevel level, bool detailed)
    : TLogSink(level), detailed_(detailed) {}

void TConsoleLogSink::Write(TLogLevel level, const std::string& text) {
    try {
        std::string line;
        line.reserve(text.size() + 40);
        std::lock_guard lock(ConsoleLock());
        if (detailed_) {
            AppendTimeOfDay(line);
            line += "  ";
            AppendPadded(line, ThreadIdText(), 8);
            line += "  ";
            AppendPadded(line, LogLevelName(level), 8);
            line += ":  ";
        } else {
            line += LogLevelName(level);
            line += ": ";
        }
        AppendLogText(line, text);
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    } catch (const std::exception&) {
        // A closed or full console must not stop the program or the other sinks.
    }
}

// ---- TTextFileLogSink --------------------------------------------------------

TTextFileLogSink::TTextFileLogSink(TLogLevel level, std::string fileName, bool append,
                                   bool constantFlush)
    : TLogSink(level),
      fileName_(std::move(fileName)),
      constantFlush_(constantFlush),
      append_(append) {
    if (!FileExistsUNC(fileName_)) {
        append_ = false;
        // The log lists every name the program recovers: a new log file is
        // readable by its owner only. Creating it here first fixes the mode;
        // the writer then opens the same file.
        int fd = ::open(fileName_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
        }
    }
    try {
        writer_ =
            std::make_unique<TTextReaderWriter>(fileName_, append_ ? kModeAppend : kModeCreate);
    } catch (const std::exception&) {
        writer_.reset();
    }
    const bool open = writer_ && !writer_->OpenFailed();
    setEnabled(open);
    if (!open) {
        return;
    }
    try {
        if (append_) {
            writer_->SeekToEnd();
        }
    } catch (const std::exception&) {
    }
    if (constantFlush_) {
        Write(TLogLevel::WARNING,
              "constant flush is active! consider to turn it off if speed is an issue!");
    }
}

TTextFileLogSink::~TTextFileLogSink() {
    std::lock_guard lock(lock_);
    try {
        if (writer_ && !writer_->OpenFailed()) {
            writer_->Flush();
        }
        writer_.reset();
    } catch (const std::exception&) {
    }
}

void TTextFileLogSink::Write(TLogLevel level, const std::string& text) {
    try {
        std::string body;
        AppendLogText(body, text);
        std::string line;
        line.reserve(body.size() + 32);
        std::lock_guard lock(lock_);
        if (!writer_ || writer_->OpenFailed()) {
            return;
        }
        // The stamp is taken under the lock so the file's times never go back.
        AppendTimeOfDay(line);
        line += "  ";
        AppendPadded(line, ThreadIdText(), 8);
        line += "  ";
        AppendPadded(line, LogLevelName(level), 8);
        line += ": ";
        line += body;
        writer_->WriteLine(line);
        if (constantFlush_) {
            writer_->Flush();
        }
    } catch (const std::exception&) {
        // A full disk must not stop the program or the other sinks.
    }
}

void TTextFileLogSink::Flush() {
    std::lock_guard lock(lock_);
    try {
        if (writer_ && !writer_->OpenFailed()) {
            writer_->Flush();
        }
    } catch (const std::exception&) {
    }
}

void TTextFileLogSink::Reopen() {
    std::lock_guard lock(lock_);
    try {
        writer_.reset();
        writer_ = std::make_unique<TTextReaderWriter>(fileName_, kModeAppend);
        const bool open = !writer_->OpenFailed();
        setEnabled(open);
        if (open) {
            writer_->SeekToEnd();
        }
    } catch (const std::exception&) {
    }
}

// ---- TCallbackLogSink --------------------------------------------------------

TCallbackLogSink::TCallbackLogSink(TLogLevel level, TLogCallback callback)
    : TLogSink(level), callback_(std::move(callback)) {}

void TCallbackLogSink::Write(TLogLevel level, const std::string& text) {
    if (!callback_ || insideLogCallback) {
        return;
    }
    insideLogCallback = true;
    struct Leave {
        ~Leave() { insideLogCallback = false; }
    } leave;
    try {
        callback_(level, text);
    } catch (const std::exception&) {
        // The receiver's trouble must not reach the code that logged.
    }
}

// ---- TLogger -----------------------------------------------------------------

TLogger::TLogger() : published_(std::make_shared<const SinkList>()) {}

TLogger::~TLogger() {
    enabled_ = false;
    throttle_.reset();
    published_.reset();
    for (auto& s : sinks_) {
        s.reset();
    }
    sinks_.clear();
}

std::shared_ptr<const TLogger::SinkList> TLogger::snapshot() const {
    std::lock_guard lock(sinksLock_);
    return published_;
}

void TLogger::AddSink(std::unique_ptr<TLogSink> sink) {
    if (!sink) {
        return;
    }
    std::lock_guard lock(sinksLock_);
    if (sink->level() > level()) {
        level_ = sink->level();
    }
    auto list = std::make_shared<SinkList>(*published_);
    list->push_back(sink.get());
    sinks_.push_back(std::move(sink));
    published_ = std::move(list);
}

TLogSink* TLogger::FindSinkByClassName(std::string_view name) const {
    for (TLogSink* s : *snapshot()) {
        if (name == s->ClassName()) {
            return s;
        }
    }
    return nullptr;
}

void TLogger::SetLogLevel(TLogLevel level) {
    LogFmt(TLogLevel::INFO, "setting loglevel=%s", LogLevelName(level));
    std::lock_guard lock(sinksLock_);
    level_ = level;
    for (TLogSink* s : *published_) {
        s->setLevel(level);
    }
}

namespace {

// The text of the line being logged, kept per thread with its capacity from
// one line to the next: a line then costs no allocation of its own. A line
// logged while another is handed to the sinks (by a sink) gets a string of
// its own, and one far longer than a usual line is not kept.
constexpr size_t kKeptLineCapacity = 4096;
constexpr size_t kFirstLineCapacity = 256;

struct TThreadLine {
    std::string text;
    bool busy = false;
};
thread_local TThreadLine threadLine;

class TLineText {
public:
    TLineText() : shared_(!threadLine.busy) {
        if (shared_) {
            threadLine.busy = true;
            threadLine.text.clear();
            threadLine.text.reserve(kFirstLineCapacity);
        }
    }
    ~TLineText() {
        if (!shared_) {
            return;
        }
        threadLine.busy = false;
        if (threadLine.text.capacity() > kKeptLineCapacity) {
            // A new string first, so that a line's run of a fuzz input ends
            // with as many blocks as it started with.
            std::string usual;
            usual.reserve(kFirstLineCapacity);
            threadLine.text.swap(usual);
        }
    }
    TLineText(const TLineText&) = delete;
    TLineText& operator=(const TLineText&) = delete;

    std::string& text() { return shared_ ? threadLine.text : own_; }

private:
    const bool shared_;
    std::string own_;
};

}  // namespace

void TLogger::Log(TLogLevel level, std::string_view text) {
    if (!IsEnabled(level)) {
        return;
    }
    const auto sinks = snapshot();
    if (threadLine.busy && text.data() == threadLine.text.data() &&
        text.size() == threadLine.text.size()) {
        // The line this thread has just formatted: handed on as it is.
        for (TLogSink* s : *sinks) {
            s->Log(level, threadLine.text);
        }
        return;
    }
    TLineText line;
    line.text().assign(text);
    for (TLogSink* s : *sinks) {
        s->Log(level, line.text());
    }
}

void TLogger::LogFmtV(TLogLevel level, std::string_view format, std::span<const FmtArg> args) {
    if (!IsEnabled(level)) {
        return;
    }
    TLineText line;
    std::string& text = line.text();
    try {
        FormatAppend(text, format, args);
    } catch (const EConvertError&) {
        Log(TLogLevel::WARNING, "Badly formatted log message -- \"" + std::string(format) + "\"!");
        return;
    } catch (const std::exception& e) {
        Log(TLogLevel::WARNING, "Unhandled " + ExceptionClassName(e) +
                                    " exception while logging -- \"" + e.what() + "\"!");
        return;
    }
    Log(level, text);  // handed on as formatted, not copied
}

void TLogger::LogHexDump(std::string_view text, const void* buffer, size_t size) {
    if (!IsEnabled(TLogLevel::DEBUG)) {
        return;
    }
    Log(TLogLevel::DEBUG, text);
    Log(TLogLevel::DEBUG, HexDump(buffer, buffer ? size : 0));
}

void TLogger::LogFmtThrottledV(TLogLevel level, int32_t intervalSeconds, std::string_view format,
                               std::span<const FmtArg> args) {
    if (!enabled_.load(std::memory_order_relaxed)) {
        return;
    }
    if (level > this->level() && level != TLogLevel::ERROR) {
        return;
    }
    {
        std::lock_guard lock(throttleLock_);
        if (!throttle_) {
            // The clock is looked up on every reading, always under
            // throttleLock_, so SetThrottleClock also reaches a running watch.
            throttle_ = std::make_unique<TStopWatch>(
                [this] { return throttleClock_ ? throttleClock_() : MonotonicMicroseconds(); });
            throttle_->Start();
            return;
        }
        throttle_->Stop();
        if (throttle_->ElapsedSeconds() < static_cast<int64_t>(intervalSeconds)) {
            return;
        }
        throttle_->Start();
    }
    // Formatted and written outside the throttle's lock: a callback sink may
    // log a throttled message itself.
    LogFmtV(level, format, args);
}

void TLogger::FlushFileSinks() {
    for (TLogSink* s : *snapshot()) {
        if (auto* file = dynamic_cast<TTextFileLogSink*>(s)) {
            file->Flush();
        }
    }
}

void TLogger::ReopenFileSinks() {
    for (TLogSink* s : *snapshot()) {
        if (auto* file = dynamic_cast<TTextFileLogSink*>(s)) {
            file->Reopen();
        }
    }
}

void TLogger::SetThrottleClock(TMicrosecondClock clock) {
    std::lock_guard lock(throttleLock_);
    throttleClock_ = std::move(clock);
}

namespace {
std::unique_ptr<TLogger>& loggerSlot() {
    static std::unique_ptr<TLogger> logger = std::make_unique<TLogger>();
    return logger;
}
}  // namespace

TLogger& globalLogger() {
    return *loggerSlot();
}

void ResetGlobalLogger() {
    loggerSlot() = std::make_unique<TLogger>();
}

}  // namespace kv
