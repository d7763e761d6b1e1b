// Where a window opens: wholly on the screen's free area, centred where it
// can be, no larger than the area and no smaller than its least size.
#include <gtest/gtest.h>

#include <QLabel>
#include <QRect>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include "foundation_gui/screenfit.h"

namespace kv {
namespace {

TEST(ScreenFit, FramesLieWhollyOnTheArea) {
    // A 1024x768 screen with a panel of 32 pixels at its top.
    const QRect area(0, 32, 1024, 736);
    struct Case {
        const char* what;
        QSize frame;
        QSize least;
        QPoint centre;
        QRect expected;
    };
    const Case cases[] = {
        {"room to centre", {400, 300}, {100, 100}, {500, 400}, {300, 250, 400, 300}},
        {"off the left edge: moved in", {600, 300}, {100, 100}, {100, 400}, {0, 250, 600, 300}},
        {"off the bottom: moved up", {400, 300}, {100, 100}, {500, 760}, {300, 468, 400, 300}},
        // The sector viewer's 1,085 pixels with its frame, on a main window
        // near the left: as wide as the screen, from its left edge.
        {"wider than the screen", {1095, 625}, {900, 400}, {470, 330}, {0, 32, 1024, 625}},
        {"least size kept", {300, 200}, {500, 300}, {500, 400}, {250, 250, 500, 300}},
        {"least size over the area", {300, 200}, {2000, 300}, {500, 400}, {0, 250, 1024, 300}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FittedFrame(c.frame, c.least, c.centre, area), c.expected);
    }
}

TEST(ScreenFit, AWindowLargerThanItsScreenIsMadeToFit) {
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    column->addWidget(new QLabel("contents"));
    const QRect area = window.screen()->availableGeometry();
    window.resize(area.width() + 300, area.height() + 200);
    PlaceOnScreen(window, area.center());
    window.show();
    const QRect frame = window.frameGeometry();
    EXPECT_TRUE(area.contains(frame))
        << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height() << " on "
        << area.x() << "," << area.y() << " " << area.width() << "x" << area.height();
}

}  // namespace
}  // namespace kv
