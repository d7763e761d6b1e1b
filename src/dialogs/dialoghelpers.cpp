#include "dialogs/dialoghelpers.h"

#include <QFontMetrics>
#include <QWidget>

#include <exception>

#include "foundation/config.h"

namespace kv {

std::string configText(const char* section, const char* key, const char* defaultValue) {
    return globalConfig ? globalConfig->getValue(section, key, defaultValue).asString()
                        : std::string(defaultValue);
}

bool configBool(const char* section, const char* key, bool defaultValue) {
    try {
        return globalConfig ? globalConfig->getValue(section, key, defaultValue).asBool()
                            : defaultValue;
    } catch (const std::exception&) {
        return defaultValue;
    }
}

int64_t configInt(const char* section, const char* key, int64_t defaultValue) {
    return globalConfig ? globalConfig->getInt64(section, key, defaultValue) : defaultValue;
}

void widenForTitle(QWidget& window) {
    // The frame's font is the window manager's; the window's own font, with
    // room for the close button and the frame, is the nearest measure.
    constexpr int kFrameRoom = 110;
    const int needed = window.fontMetrics().horizontalAdvance(window.windowTitle()) + kFrameRoom;
    if (window.width() < needed) {
        window.resize(needed, window.height());
    }
}

}  // namespace kv
