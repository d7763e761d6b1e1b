#include "foundation/logging.h"

#include "foundation/exceptions.h"
#include "foundation/timers.h"

namespace kv {

const char* const LogLevelNames[7] = {"NONE", "REPORT", "ERROR", "WARNING", "INFO", "DEBUG", "DEBUG2"};

const char* LogLevelName(TLogLevel level) {
    int i = static_cast<int>(level);
    return i >= 0 && i < 7 ? LogLevelNames[i] : "NONE";
}

void TLogSink::Log(TLogLevel level, const std::string& text) {
    if (level <= this->level() && enabled()) {
        Write(level, text);
    }
}

TLogger::TLogger() = default;

TLogger::~TLogger() {
    enabled_ = false;
}

void TLogger::AddSink(std::unique_ptr<TLogSink> sink) {
    if (!sink) {
        return;
    }
    if (sink->level() > level()) {
        level_ = sink->level();
    }
    std::lock_guard lock(sinksLock_);
    sinks_.push_back(std::shared_ptr<TLogSink>(std::move(sink)));
}

TLogSink* TLogger::FindSinkByClassName(std::string_view name) const {
    std::lock_guard lock(sinksLock_);
    for (const auto& s : sinks_) {
        if (name == s->ClassName()) {
            return s.get();
        }
    }
    return nullptr;
}

void TLogger::SetLogLevel(TLogLevel level) {
    LogFmt(TLogLevel::INFO, "setting loglevel=%s", LogLevelName(level));
    level_ = level;
    std::lock_guard lock(sinksLock_);
    for (const auto& s : sinks_) {
        s->setLevel(level);
    }
}

void TLogger::Log(TLogLevel level, std::string_view text) {
    if (!IsEnabled(level)) {
        return;
    }
    std::vector<std::shared_ptr<TLogSink>> sinks;
    {
        std::lock_guard lock(sinksLock_);
        sinks = sinks_;
    }
    const std::string line(text);
    for (const auto& s : sinks) {
        s->Log(level, line);
    }
}

void TLogger::LogFmtV(TLogLevel level, std::string_view format, std::span<const FmtArg> args) {
    if (!IsEnabled(level)) {
        return;
    }
    std::string text;
    try {
        text = FormatV(format, args);
    } catch (const EConvertError&) {
        Log(TLogLevel::WARNING, "Badly formatted log message -- \"" + std::string(format) + "\"!");
        return;
    } catch (const Exception& e) {
        Log(TLogLevel::WARNING, std::string("Unhandled ") + e.ClassName() +
                                    " exception while logging -- \"" + e.Message() + "\"!");
        return;
    } catch (const std::exception& e) {
        Log(TLogLevel::WARNING,
            std::string("Unhandled exception while logging -- \"") + e.what() + "\"!");
        return;
    }
    Log(level, text);
}

void TLogger::LogHexDump(std::string_view text, const void* /*buffer*/, size_t /*size*/) {
    if (!IsEnabled(TLogLevel::DEBUG)) {
        return;
    }
    Log(TLogLevel::DEBUG, text);
}

void TLogger::LogFmtThrottledV(TLogLevel, int32_t, std::string_view, std::span<const FmtArg>) {}

void TLogger::FlushFileSinks() {}
void TLogger::ReopenFileSinks() {}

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
