// Collects the lines the global logger writes, for tests that check log
// lines. One capture sink is added to the logger the first time; it lives as
// long as the logger.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/logging.h"

namespace kv::test {

class LogCapture {
public:
    static LogCapture& instance() {
        static LogCapture* capture = [] {
            auto* c = new LogCapture;
            globalLogger().AddSink(std::make_unique<TCallbackLogSink>(
                TLogLevel::DEBUG, [c](TLogLevel, const std::string& text) {
                    std::lock_guard guard(c->lock_);
                    c->lines_.push_back(text);
                }));
            return c;
        }();
        return *capture;
    }
    void clear() {
        std::lock_guard guard(lock_);
        lines_.clear();
    }
    std::vector<std::string> lines() {
        std::lock_guard guard(lock_);
        return lines_;
    }
    bool contains(const std::string& line) {
        std::lock_guard guard(lock_);
        for (const std::string& l : lines_) {
            if (l == line) {
                return true;
            }
        }
        return false;
    }

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

}  // namespace kv::test
