// Collects what the engine logs, so tests can check the lines a Part asks for.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/logging.h"

namespace kvtest {

class TCaptureSink : public kv::TLogSink {
public:
    TCaptureSink() : kv::TLogSink(kv::TLogLevel::DEBUG2) {}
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
    void Clear() {
        std::lock_guard lock(lock_);
        lines_.clear();
    }

private:
    mutable std::mutex lock_;
    std::vector<std::pair<kv::TLogLevel, std::string>> lines_;
};

// Installs a fresh global logger with a capture sink for the life of the
// object.
class TLogCapture {
public:
    TLogCapture() {
        kv::ResetGlobalLogger();
        auto sink = std::make_unique<TCaptureSink>();
        sink_ = sink.get();
        kv::globalLogger().AddSink(std::move(sink));
    }
    ~TLogCapture() { kv::ResetGlobalLogger(); }
    TCaptureSink& sink() { return *sink_; }

private:
    TCaptureSink* sink_;
};

}  // namespace kvtest
