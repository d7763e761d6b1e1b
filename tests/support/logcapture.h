// Collects what the global logger writes, so tests can check the lines the
// code under test logs. Thread-safe: recovery and scan threads log too.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/logging.h"

namespace kvtest {

class TCaptureSink : public kv::TLogSink {
public:
    explicit TCaptureSink(kv::TLogLevel level = kv::TLogLevel::DEBUG2) : kv::TLogSink(level) {}
    const char* ClassName() const override { return "TCaptureSink"; }
    void Write(kv::TLogLevel level, const std::string& text) override {
        std::lock_guard lock(lock_);
        lines_.emplace_back(level, text);
    }
    // How many lines of this level contain the text.
    int Count(kv::TLogLevel level, const std::string& part) const {
        std::lock_guard lock(lock_);
        return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
            return l.first == level && l.second.find(part) != std::string::npos;
        }));
    }
    bool Has(kv::TLogLevel level, const std::string& part) const { return Count(level, part) > 0; }
    // Any line of any level that contains the text.
    bool HasAny(const std::string& part) const {
        std::lock_guard lock(lock_);
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const auto& l) { return l.second.find(part) != std::string::npos; });
    }
    // Every line with its level, in the order written.
    std::vector<std::pair<kv::TLogLevel, std::string>> Lines() const {
        std::lock_guard lock(lock_);
        return lines_;
    }
    // The text of every line, in the order written.
    std::vector<std::string> Texts() const {
        std::lock_guard lock(lock_);
        std::vector<std::string> texts;
        for (const auto& l : lines_) {
            texts.push_back(l.second);
        }
        return texts;
    }
    // Every line as "LEVEL: text", in the order written.
    std::vector<std::string> ShownLines() const {
        std::lock_guard lock(lock_);
        std::vector<std::string> shown;
        for (const auto& l : lines_) {
            shown.push_back(Shown(l));
        }
        return shown;
    }
    // Whether a line reads exactly "LEVEL: text" (the level's name, as the
    // log file shows it).
    bool HasLine(const std::string& line) const {
        std::lock_guard lock(lock_);
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const auto& l) { return Shown(l) == line; });
    }
    // How many lines, shown as "LEVEL: text", begin with prefix.
    size_t CountStarting(const std::string& prefix) const {
        std::lock_guard lock(lock_);
        return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
            return Shown(l).rfind(prefix, 0) == 0;
        }));
    }
    void Clear() {
        std::lock_guard lock(lock_);
        lines_.clear();
    }

private:
    static std::string Shown(const std::pair<kv::TLogLevel, std::string>& line) {
        return std::string(kv::LogLevelName(line.first)) + ": " + line.second;
    }

    mutable std::mutex lock_;
    std::vector<std::pair<kv::TLogLevel, std::string>> lines_;
};

// Installs a fresh global logger with a capture sink (of the given level) for
// the life of the object.
class TLogCapture {
public:
    explicit TLogCapture(kv::TLogLevel level = kv::TLogLevel::DEBUG2) {
        kv::ResetGlobalLogger();
        auto sink = std::make_unique<TCaptureSink>(level);
        sink_ = sink.get();
        kv::globalLogger().AddSink(std::move(sink));
    }
    ~TLogCapture() { kv::ResetGlobalLogger(); }
    TLogCapture(const TLogCapture&) = delete;
    TLogCapture& operator=(const TLogCapture&) = delete;
    TCaptureSink& sink() { return *sink_; }

private:
    TCaptureSink* sink_;
};

}  // namespace kvtest
