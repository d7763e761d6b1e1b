// The program's one logger and its sinks. Every part of the system logs
// through globalLogger(): with a level and a text, with a format and
// arguments, or through TBaseObject's object operations.
#pragma once

#include <atomic>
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
enum class TLogLevel : int { NONE = 0, REPORT = 1, ERROR = 2, WARNING = 3, INFO = 4, DEBUG = 5, DEBUG2 = 6 };

extern const char* const LogLevelNames[7];
const char* LogLevelName(TLogLevel level);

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

class TLogger {
public:
    TLogger();
    ~TLogger();
    TLogger(const TLogger&) = delete;
    TLogger& operator=(const TLogger&) = delete;

    void AddSink(std::unique_ptr<TLogSink> sink);
    TLogSink* FindSinkByClassName(std::string_view name) const;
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
    void LogFmtV(TLogLevel level, std::string_view format, std::span<const FmtArg> args);
    template <typename... A>
    void LogFmt(TLogLevel level, std::string_view format, const A&... args) {
        if (!IsEnabled(level)) {
            return;
        }
        const std::array<FmtArg, sizeof...(A)> list{FmtArg(args)...};
        LogFmtV(level, format, std::span<const FmtArg>(list.data(), list.size()));
    }
    void LogHexDump(std::string_view text, const void* buffer, size_t size);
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
    std::atomic<TLogLevel> level_{TLogLevel::NONE};
    std::atomic<bool> enabled_{true};
    mutable std::mutex sinksLock_;
    std::vector<std::shared_ptr<TLogSink>> sinks_;
    std::mutex throttleLock_;
    std::unique_ptr<TStopWatch> throttle_;
    TMicrosecondClock throttleClock_;
};

// The one logger of the program. It always exists (level NONE until the
// start-up configures it); ResetGlobalLogger replaces it with a fresh one.
TLogger& globalLogger();
void ResetGlobalLogger();

}  // namespace kv
