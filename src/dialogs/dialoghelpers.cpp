#include "dialogs/dialoghelpers.h"

#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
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

QString shownWindowTitle(const QWidget& window) {
    // Window managers show the application's display name after the title.
    QString shown = window.windowTitle();
    const QString app = QGuiApplication::applicationDisplayName();
    if (!app.isEmpty() && !shown.endsWith(app)) {
        shown += QStringLiteral(" \u2014 ") + app;
    }
    return shown;
}

int widthForTitle(const QWidget& window) {
    // The frame's font is the window manager's, commonly a bold one; the
    // window's own font made bold, with room for the icon, the three frame
    // buttons and the frame, is the nearest measure.
    constexpr int kFrameRoom = 110;
    QFont bold = window.font();
    bold.setBold(true);
    return QFontMetrics(bold).horizontalAdvance(shownWindowTitle(window)) + kFrameRoom;
}

void widenForTitle(QWidget& window) {
    const int needed = widthForTitle(window);
    if (window.width() < needed) {
        window.resize(needed, window.height());
    }
}

}  // namespace kv
