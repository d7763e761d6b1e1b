// A check shared by the window tests: a tool window opened over the main
// window lies wholly on its screen, centred on the main window where the
// screen leaves room.
#pragma once

#include <gtest/gtest.h>
#include <QRect>
#include <QScreen>
#include <QWidget>
#include <cstdlib>

namespace kv::test {

inline void ExpectPlacedOnScreenOver(const QWidget& tool, const QWidget& main) {
    const QScreen* screen = tool.screen();
    ASSERT_NE(screen, nullptr);
    const QRect area = screen->availableGeometry();
    const QRect frame = tool.frameGeometry();
    EXPECT_TRUE(area.contains(frame))
        << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height() << " on "
        << area.width() << "x" << area.height();
    // Before a window is first shown its frame is guessed (a title bar and
    // borders), so it may stand a few pixels off the exact centre.
    constexpr int kSlack = 16;
    const QPoint offset = frame.center() - main.frameGeometry().center();
    if (frame.left() > area.left() && frame.right() < area.right()) {
        EXPECT_LE(std::abs(offset.x()), kSlack) << offset.x();
    }
    if (frame.top() > area.top() && frame.bottom() < area.bottom()) {
        EXPECT_LE(std::abs(offset.y()), kSlack) << offset.y();
    }
}

}  // namespace kv::test
