#include "foundation_gui/screenfit.h"

#include <algorithm>

#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QWidget>

namespace kv {

namespace {

// What the window manager adds around a window's contents: known once the
// window was shown; before, a title bar and thin borders are allowed for.
QSize frameExtras(const QWidget& window) {
    const QSize extras = window.frameGeometry().size() - window.geometry().size();
    if (extras.width() > 0 || extras.height() > 0) {
        return extras;
    }
    // Generous: a frame guessed too small would leave the window's edge
    // off the screen.
    const int border = 2 * std::max(window.style()->pixelMetric(QStyle::PM_DefaultFrameWidth), 4);
    return {border, border + std::max(window.style()->pixelMetric(QStyle::PM_TitleBarHeight), 24)};
}

int placed(int start, int length, int areaStart, int areaLength) {
    return std::clamp(start, areaStart, areaStart + std::max(areaLength - length, 0));
}

}  // namespace

QRect FittedFrame(QSize frame, QSize leastFrame, QPoint centre, const QRect& available) {
    const QSize size =
        frame.boundedTo(available.size()).expandedTo(leastFrame.boundedTo(available.size()));
    // Its middle on the point, as near as whole pixels allow.
    const int left = centre.x() - size.width() / 2;
    const int top = centre.y() - size.height() / 2;
    return {QPoint(placed(left, size.width(), available.left(), available.width()),
                   placed(top, size.height(), available.top(), available.height())),
            size};
}

void PlaceOnScreen(QWidget& window, QPoint centre) {
    const QScreen* screen = QGuiApplication::screenAt(centre);
    if (screen == nullptr) {
        screen = window.screen() != nullptr ? window.screen() : QGuiApplication::primaryScreen();
    }
    if (screen == nullptr) {
        return;
    }
    const QSize extras = frameExtras(window);
    const QRect frame = FittedFrame(window.size() + extras, window.minimumSizeHint() + extras,
                                    centre, screen->availableGeometry());
    window.resize(frame.size() - extras);
    window.move(frame.topLeft());
}

}  // namespace kv
