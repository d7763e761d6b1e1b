// Drawing helpers without a class, shared by the windows and the views:
// fitting a size proportionally into a box, shrinking a picture in place,
// rectangle normalising and overlap, and the program's colour values with
// their shading.
#pragma once

#include <cstdint>

class QColor;
class QPalette;
class QPixmap;
class QRect;

namespace kv {

// A colour as the program writes it: $BBGGRR, blue in the most significant of
// the three bytes ($0000FF is red). Values from $80000000 upwards name a
// system colour by its index in the low byte; they are turned into plain RGB
// (ColorToRGB) before any arithmetic.
using TColor = uint32_t;

constexpr TColor clBlack = 0x000000;
constexpr TColor clMaroon = 0x000080;
constexpr TColor clGreen = 0x008000;
constexpr TColor clNavy = 0x800000;
constexpr TColor clGray = 0x808080;
constexpr TColor clSilver = 0xC0C0C0;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clLime = 0x00FF00;
constexpr TColor clYellow = 0x00FFFF;
constexpr TColor clBlue = 0xFF0000;
constexpr TColor clFuchsia = 0xFF00FF;
constexpr TColor clWhite = 0xFFFFFF;

// System colours, by the index the platform gives them.
constexpr TColor clSystemColor = 0x80000000;
constexpr TColor clScrollBar = clSystemColor + 0;
constexpr TColor clBackground = clSystemColor + 1;
constexpr TColor clActiveCaption = clSystemColor + 2;
constexpr TColor clInactiveCaption = clSystemColor + 3;
constexpr TColor clMenu = clSystemColor + 4;
constexpr TColor clWindow = clSystemColor + 5;
constexpr TColor clWindowFrame = clSystemColor + 6;
constexpr TColor clMenuText = clSystemColor + 7;
constexpr TColor clWindowText = clSystemColor + 8;
constexpr TColor clCaptionText = clSystemColor + 9;
constexpr TColor clActiveBorder = clSystemColor + 10;
constexpr TColor clInactiveBorder = clSystemColor + 11;
constexpr TColor clAppWorkspace = clSystemColor + 12;
constexpr TColor clHighlight = clSystemColor + 13;
constexpr TColor clHighlightText = clSystemColor + 14;
constexpr TColor clBtnFace = clSystemColor + 15;
constexpr TColor clBtnShadow = clSystemColor + 16;
constexpr TColor clGrayText = clSystemColor + 17;
constexpr TColor clBtnText = clSystemColor + 18;
constexpr TColor clInactiveCaptionText = clSystemColor + 19;
constexpr TColor clBtnHighlight = clSystemColor + 20;
constexpr TColor cl3DDkShadow = clSystemColor + 21;
constexpr TColor cl3DLight = clSystemColor + 22;
constexpr TColor clInfoText = clSystemColor + 23;
constexpr TColor clInfoBk = clSystemColor + 24;
constexpr TColor clHotLight = clSystemColor + 26;
constexpr TColor clGradientActiveCaption = clSystemColor + 27;
constexpr TColor clGradientInactiveCaption = clSystemColor + 28;
constexpr TColor clMenuHighlight = clSystemColor + 29;
constexpr TColor clMenuBar = clSystemColor + 30;
constexpr TColor clForm = clSystemColor + 31;

// The colour of the three channels (each 0..255).
constexpr TColor RGBToColor(uint8_t red, uint8_t green, uint8_t blue) {
    return static_cast<TColor>(red) | (static_cast<TColor>(green) << 8) |
           (static_cast<TColor>(blue) << 16);
}
constexpr uint8_t Red(TColor color) {
    return static_cast<uint8_t>(color & 0xFF);
}
constexpr uint8_t Green(TColor color) {
    return static_cast<uint8_t>((color >> 8) & 0xFF);
}
constexpr uint8_t Blue(TColor color) {
    return static_cast<uint8_t>((color >> 16) & 0xFF);
}

// Plain RGB ($BBGGRR) for any colour: a system colour becomes the current
// shade of its role in the palette (the application's palette when none is
// given); an index the palette has no role for gives black.
TColor ColorToRGB(TColor color);
TColor ColorToRGB(TColor color, const QPalette& palette);
// The same as a Qt colour (opaque).
QColor toQColor(TColor color);
QColor toQColor(TColor color, const QPalette& palette);
// A Qt colour as a plain RGB colour value; alpha is dropped.
TColor fromQColor(const QColor& color);

// Each of red, green and blue of the colour (system colours first made
// plain) multiplied by the factor, rounded to the nearest integer (halves to
// even) and clamped to 0..255. A factor above 1 lightens, below 1 darkens.
TColor ScaleColor(TColor color, double factor);
TColor ScaleColor(TColor color, double factor, const QPalette& palette);

// A rectangle as the drawing code gives it: right and bottom lie just outside
// it, and nothing orders left against right or top against bottom (a rubber
// band dragged up and to the left).
struct TRect {
    int32_t Left = 0;
    int32_t Top = 0;
    int32_t Right = 0;
    int32_t Bottom = 0;

    friend bool operator==(const TRect&, const TRect&) = default;
};

// The rectangle with left <= right and top <= bottom.
TRect NormalizeRect(const TRect& rect);
// Whether the two rectangles, each normalised first, share an area; rectangles
// that only touch along an edge do not overlap.
bool RectsOverlap(const TRect& a, const TRect& b);
// Conversions to and from Qt's rectangles (whose right and bottom lie inside
// them); the rectangle is normalised for Qt.
QRect toQRect(const TRect& rect);
TRect fromQRect(const QRect& rect);

// Scales (width, height) proportionally into the box (boxWidth, boxHeight)
// without enlarging it and writes the result into the box arguments. An empty
// source (a side of 0 or less) or an empty box gives 0 by 0, as does a fitted
// width of 2 or less. Rounding is to the nearest integer, halves to even.
// Safe on any thread.
void FitSizeToBox(int32_t width, int32_t height, int32_t& boxWidth, int32_t& boxHeight);

// Replaces the picture by a copy scaled to the given width (a picture wider
// than tall) or height (a picture at least as tall as wide), the other side
// following from the aspect ratio, truncated. The new picture has a
// transparent background. A picture with a side of 0 or less is left alone.
// Main thread only.
void FitBitmapToSize(QPixmap& picture, int32_t width, int32_t height);

}  // namespace kv
