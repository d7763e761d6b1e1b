// Colour values, colour shading and rectangle overlap of the drawing helpers
// (the size fitting is covered with the picture loaders).
#include <gtest/gtest.h>

#include <QColor>
#include <QGuiApplication>
#include <QPalette>
#include <QRect>
#include <cmath>
#include <limits>

#include "foundation_gui/drawhelpers.h"

namespace kv {
namespace {

TEST(DrawHelpers, ColourValuesAreBlueGreenRed) {
    EXPECT_EQ(toQColor(clRed), QColor(255, 0, 0));
    EXPECT_EQ(toQColor(0x000080), QColor(128, 0, 0));
    EXPECT_EQ(toQColor(0x123456), QColor(0x56, 0x34, 0x12));
    EXPECT_EQ(fromQColor(QColor(0x56, 0x34, 0x12)), 0x123456u);
    EXPECT_EQ(RGBToColor(1, 2, 3), 0x030201u);
}

TEST(DrawHelpers, SystemColoursFollowThePalette) {
    QPalette palette;
    palette.setColor(QPalette::Active, QPalette::Base, QColor(1, 2, 3));
    palette.setColor(QPalette::Active, QPalette::WindowText, QColor(4, 5, 6));
    palette.setColor(QPalette::Active, QPalette::Highlight, QColor(7, 8, 9));
    palette.setColor(QPalette::Active, QPalette::HighlightedText, QColor(10, 11, 12));
    palette.setColor(QPalette::Active, QPalette::Mid, QColor(13, 14, 15));
    palette.setColor(QPalette::Active, QPalette::Button, QColor(100, 110, 120));
    EXPECT_EQ(ColorToRGB(clWindow, palette), 0x030201u);
    EXPECT_EQ(ColorToRGB(clWindowText, palette), 0x060504u);
    EXPECT_EQ(ColorToRGB(clHighlight, palette), 0x090807u);
    EXPECT_EQ(ColorToRGB(clHighlightText, palette), 0x0C0B0Au);
    EXPECT_EQ(ColorToRGB(clWindowFrame, palette), 0x0F0E0Du);
    // The system colour is made plain before it is scaled.
    EXPECT_EQ(ScaleColor(clBtnFace, 0.5, palette), RGBToColor(50, 55, 60));
    // An index without a role is black; plain colours pass unchanged.
    EXPECT_EQ(ColorToRGB(clSystemColor + 200, palette), clBlack);
    EXPECT_EQ(ColorToRGB(0xABCDEF, palette), 0xABCDEFu);

    // Without a palette argument the application's palette is used.
    EXPECT_EQ(toQColor(clHighlight), QGuiApplication::palette().color(QPalette::Highlight));
}

TEST(DrawHelpers, ScaleColor) {
    struct Case {
        TColor color;
        double factor;
        TColor expected;
    };
    const Case cases[] = {
        {0x808080, 1.2, 0x9A9A9A},                              // 153.6 rounds to 154
        {0xF0FBFB, 0.9, 0xD8E2E2},  {0xC0C0C0, 1.2, 0xE6E6E6},  // the chooser's hover colour
        {0xC0C9C9, 1.25, 0xF0FBFB}, {0xC0C9C9, 1.1, 0xD3DDDD},
        {0xFFFFFF, 1.5, 0xFFFFFF},   // white stays white when lightened
        {0x0A0A0A, 0.25, 0x020202},  // 2.5 rounds to the even 2
        {0x0E0E0E, 0.25, 0x040404},  // 3.5 rounds to the even 4
        {0x102030, -1.0, 0x000000}, {0x102030, 1e300, 0xFFFFFF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ScaleColor(c.color, c.factor), c.expected)
            << std::hex << c.color << " x " << c.factor;
    }
    for (double factor : {0.0, 0.5, 1.0, 7.0, std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_EQ(ScaleColor(clBlack, factor), clBlack) << factor;
    }
}

TEST(DrawHelpers, RectsOverlapIgnoresTheOrderOfCorners) {
    const TRect a{10, 10, 20, 20};
    struct Case {
        TRect b;
        bool overlap;
    };
    const Case cases[] = {
        {{15, 15, 25, 25}, true},  {{0, 0, 30, 30}, true},  // encloses
        {{12, 12, 13, 13}, true},                           // inside
        {{20, 10, 30, 20}, false},                          // touches the right edge
        {{10, 20, 20, 30}, false},                          // touches the bottom edge
        {{0, 0, 10, 10}, false},                            // touches a corner
        {{21, 0, 30, 30}, false},
    };
    for (const Case& c : cases) {
        const TRect& b = c.b;
        const TRect flipped{b.Right, b.Bottom, b.Left, b.Top};
        const TRect flippedA{a.Right, a.Top, a.Left, a.Bottom};
        EXPECT_EQ(RectsOverlap(a, b), c.overlap) << b.Left << "," << b.Top;
        EXPECT_EQ(RectsOverlap(b, a), c.overlap) << b.Left << "," << b.Top;
        EXPECT_EQ(RectsOverlap(a, flipped), c.overlap) << b.Left << "," << b.Top;
        EXPECT_EQ(RectsOverlap(flippedA, flipped), c.overlap) << b.Left << "," << b.Top;
    }
    EXPECT_EQ(NormalizeRect(TRect{30, 40, 10, 5}), (TRect{10, 5, 30, 40}));
    EXPECT_EQ(NormalizeRect(TRect{1, 2, 3, 4}), (TRect{1, 2, 3, 4}));
}

TEST(DrawHelpers, QtRectanglesKeepTheirArea) {
    EXPECT_EQ(toQRect(TRect{30, 40, 10, 5}), QRect(10, 5, 20, 35));
    EXPECT_EQ(fromQRect(QRect(10, 5, 20, 35)), (TRect{10, 5, 30, 40}));
}

TEST(DrawHelpers, FitSizeToBoxWithAnEmptyBoxGivesNothing) {
    int32_t bw = 0;
    int32_t bh = 100;
    FitSizeToBox(640, 480, bw, bh);
    EXPECT_EQ(bw, 0);
    EXPECT_EQ(bh, 0);
    bw = -5;
    bh = 100;
    FitSizeToBox(640, 480, bw, bh);
    EXPECT_EQ(bw, 0);
    EXPECT_EQ(bh, 0);
    // A picture one pixel wide and very tall fits as nothing.
    bw = 100;
    bh = 1000000;
    FitSizeToBox(1, std::numeric_limits<int32_t>::max(), bw, bh);
    EXPECT_EQ(bw, 0);
    EXPECT_EQ(bh, 0);
}

}  // namespace
}  // namespace kv
