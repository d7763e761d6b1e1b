// The program's one logger and its sinks. Every part of the system logs
// through globalLogger(): with a level and a text, with a format and
// arguments, or through TBaseObject's object operations.
//
// Threads: the main thread and the engine's workers log at the same time.
// The sink list is published as an immutable snapshot, so logging never holds
// the logger's lock while a sink writes; each file or console sink writes whole
// lines under its own lock; callback sinks run on the logging thread without
// any lock held, and a callback that logs again does not reach the callback
// sinks a second time (no deadlock, no endless recursion).
//
// Text from damaged media ends up in messages, so the file and console sinks
// never let a message break the line format: control characters are written
// as "#nn" (decimal code) and a line break inside a message continues on a
// new line that starts with two blanks, which no real log line does.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/format.h"
#include "foundation/timers.h"

namespace kv {

class TTextReaderWriter;

// A lower value is more important. A message passes a logger or a sink when
// its level is less than or equal to theirs.
enum class TLogLevel : int {
    NONE = 0,
    REPORT = 1,
    ERROR = 2,
    WARNING = 3,
    INFO = 4,
    DEBUG = 5,
    DEBUG2 = 6
};

extern const char* const LogLevelNames[7];
const char* LogLevelName(TLogLevel level);

// The class name an exception shows in log lines: its own ClassName() for the
// program's exceptions, the demangled type name for any other.
std::string ExceptionClassName(const std::exception& e);

using TLogCallback = std::function<void(TLogLevel, const std::string&)>;

class TLogSink {
public:
    explicit TLogSink(TLogLevel level) : level_(level) {}
    virtual ~TLogSink() = default;
    TLogSink(const TLogSink&) = delete;
    TLogSink& operator=(const TLogSink&) = delete;

    virtual const char* ClassName() const { return "TLogSink"; }

    // The entry the logger calls: filters by the sink's level and enabled flag.
    void Log(TLogLevel level, const std::string& text);
    virtual void Write(TLogLevel level, const std::string& text) = 0;

    TLogLevel level() const { return level_.load(std::memory_order_relaxed); }
    void setLevel(TLogLevel level) { level_.store(level, std::memory_order_relaxed); }
    bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
    void setEnabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }

private:
    std::atomic<TLogLevel> level_;
    std::atomic<bool> enabled_{true};
};

// Standard output: "LEVEL: text", or when detailed the same columns as the
// log file.
class TConsoleLogSink : public TLogSink {
public:
    TConsoleLogSink(TLogLevel level, bool detailed);
    const char* ClassName() const override { return "TConsoleLogSink"; }
    void Write(TLogLevel level, const std::string& text) override;
    bool detailed() const { return detailed_; }

private:
    const bool detailed_;
};

// The log file: one line per message, "hh:nn:ss  TTTTTTTT  LEVEL   : text".
// A file that cannot be opened leaves the sink disabled; it then drops every
// message without a word until a Reopen succeeds.
class TTextFileLogSink : public TLogSink {
public:
    TTextFileLogSink(TLogLevel level, std::string fileName, bool append, bool constantFlush);
    ~TTextFileLogSink() override;
    const char* ClassName() const override { return "TTextFileLogSink"; }
    void Write(TLogLevel level, const std::string& text) override;

    // Forces the written lines to the disk.
    void Flush();
    // Closes the file and opens it again for appending (after it was moved
    // or read by someone else).
    void Reopen();

    const std::string& fileName() const { return fileName_; }
    bool append() const { return append_; }
    bool constantFlush() const { return constantFlush_; }

private:
    std::mutex lock_;
    std::unique_ptr<TTextReaderWriter> writer_;
    const std::string fileName_;
    const bool constantFlush_;
    bool append_;
};

// Hands every message, without time, thread or level prefix, to a callback on
// the logging thread.
class TCallbackLogSink : public TLogSink {
public:
    TCallbackLogSink(TLogLevel level, TLogCallback callback);
    const char* ClassName() const override { return "TCallbackLogSink"; }
    void Write(TLogLevel level, const std::string& text) override;

private:
    const TLogCallback callback_;
};

class TLogger {
public:
    TLogger();
    ~TLogger();
    TLogger(const TLogger&) = delete;
    TLogger& operator=(const TLogger&) = delete;

    // Takes ownership; raises the logger's level to the sink's, never lowers it.
    void AddSink(std::unique_ptr<TLogSink> sink);
    // The first sink whose class name equals the name exactly; null when none.
    TLogSink* FindSinkByClassName(std::string_view name) const;
    // Logs "setting loglevel=..." (against the old level), then sets the level
    // of the logger and of every sink.
    void SetLogLevel(TLogLevel level);
    TLogLevel level() const { return level_.load(std::memory_order_relaxed); }
    // True when a message of this level would pass the logger: call sites test
    // it before building expensive arguments.
    bool IsEnabled(TLogLevel level) const {
        return enabled_.load(std::memory_order_relaxed) && level <= this->level();
    }

    void EnterMethod() {}
    void LeaveMethod() {}

    void Log(TLogLevel level, std::string_view text);
    // The text always passes the format step; a bad format becomes the WARNING
    // "Badly formatted log message -- "<format>"!" and is never raised.
    void LogFmtV(TLogLevel level, std::string_view format, std::span<const FmtArg> args);
    template <typename... A>
    void LogFmt(TLogLevel level, std::string_view format, const A&... args) {
        if (!IsEnabled(level)) {
            return;
        }
        const std::array<FmtArg, sizeof...(A)> list{FmtArg(args)...};
        LogFmtV(level, format, std::span<const FmtArg>(list.data(), list.size()));
    }
    // At DEBUG only: the text, then the hex dump of the buffer.
    void LogHexDump(std::string_view text, const void* buffer, size_t size);
    // At most one message per interval, with one throttle shared by all
    // throttled messages; the very first throttled call is swallowed. ERROR
    // messages pass the throttle whatever the logger's level (LogFmt still
    // tests it).
    void LogFmtThrottledV(TLogLevel level, int32_t intervalSeconds, std::string_view format,
                          std::span<const FmtArg> args);
    template <typename... A>
    void LogFmtThrottled(TLogLevel level, int32_t intervalSeconds, std::string_view format,
                         const A&... args) {
        const std::array<FmtArg, sizeof...(A)> list{FmtArg(args)...};
        LogFmtThrottledV(level, intervalSeconds, format,
                         std::span<const FmtArg>(list.data(), list.size()));
    }

    void FlushFileSinks();
    void ReopenFileSinks();

    // Replaces the clock of the throttle stop watch (tests).
    void SetThrottleClock(TMicrosecondClock clock);

private:
    using SinkList = std::vector<TLogSink*>;
    std::shared_ptr<const SinkList> snapshot() const;

    std::atomic<TLogLevel> level_{TLogLevel::NONE};
    std::atomic<bool> enabled_{true};
    mutable std::mutex sinksLock_;
    // Owned sinks in the order of addition; they live as long as the logger.
    std::vector<std::unique_ptr<TLogSink>> sinks_;
    // What Log walks: replaced as a whole when a sink is added, so a walk in
    // progress never sees the list change under it.
    std::shared_ptr<const SinkList> published_;
    std::mutex throttleLock_;
    std::unique_ptr<TStopWatch> throttle_;
    TMicrosecondClock throttleClock_;
};

// The one logger of the program. It always exists (level NONE until the
// start-up configures it); ResetGlobalLogger replaces it with a fresh one.
TLogger& globalLogger();
void ResetGlobalLogger();

}  // namespace kv
