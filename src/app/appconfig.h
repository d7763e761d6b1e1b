// Configuration values as the main window's parts read them (a missing or
// malformed value gives the default, also before the configuration is
// loaded or after it is freed), and the hourglass cursor.
#pragma once

#include <QGuiApplication>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/config.h"
#include "foundation/exceptions.h"

namespace kv {

inline bool cfgBool(std::string_view section, std::string_view key, bool defaultValue) {
    if (!globalConfig) {
        return defaultValue;
    }
    try {
        return globalConfig->getValue(section, key, defaultValue).asBool();
    } catch (const EConvertError&) {
        return defaultValue;
    }
}

inline int64_t cfgInt64(std::string_view section, std::string_view key, int64_t defaultValue) {
    return globalConfig ? globalConfig->getInt64(section, key, defaultValue) : defaultValue;
}

inline std::string cfgString(std::string_view section, std::string_view key,
                             const std::string& defaultValue) {
    return globalConfig ? globalConfig->getValue(section, key, defaultValue).asString()
                        : defaultValue;
}

// Shows the hourglass until the end of the scope, whatever happens.
class TWaitCursor {
public:
    TWaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~TWaitCursor() { QGuiApplication::restoreOverrideCursor(); }
    TWaitCursor(const TWaitCursor&) = delete;
    TWaitCursor& operator=(const TWaitCursor&) = delete;
};

}  // namespace kv
