// Small helpers the tool windows share: Qt text from our strings, widgets
// named for the tests and the style sheet, and settings read with a default
// when there is no configuration or the stored value is not of the kind.
#pragma once

#include <QString>

#include <cstdint>
#include <string>

class QWidget;

namespace kv {

inline QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

template <typename W>
W* named(W* widget, const char* name) {
    widget->setObjectName(name);
    return widget;
}

std::string configText(const char* section, const char* key, const char* defaultValue);
bool configBool(const char* section, const char* key, bool defaultValue);
int64_t configInt(const char* section, const char* key, int64_t defaultValue);

// The title as a window manager shows it: with the application's name.
QString shownWindowTitle(const QWidget& window);
// The width a window needs for its title to fit beside the frame's buttons.
int widthForTitle(const QWidget& window);
// Widens a small window so that its title fits beside the frame's buttons.
void widenForTitle(QWidget& window);

}  // namespace kv
