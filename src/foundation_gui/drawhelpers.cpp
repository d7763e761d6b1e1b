/*
 * Resolves TColor values to plain RGB and Qt colours, and does the rectangle and size arithmetic
 * for drawing pictures. A colour is either 24-bit RGB or, when clSystemColor is set, an index that
 * systemRole maps to a palette entry. Conversion to QColor and scaling both pass through
 * ColorToRGB first, so the later steps see plain channels only. The overloads without a palette
 * take the application's current one.
 */
#include "foundation_gui/drawhelpers.h"

#include <QColor>
#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QRect>
#include <algorithm>
#include <cmath>

namespace kv {

namespace {

// Round to nearest, halves to even (the default rounding mode), saturated to
// the 32-bit range so that extreme sizes from damaged pictures stay defined.
int32_t roundEven(double value) {
    const double rounded = std::nearbyint(value);
    // Written as a negated test so that NaN, which fails every comparison, also ends here instead
    // of reaching the cast, where it would be undefined.
    if (!(rounded >= static_cast<double>(INT32_MIN))) {
        return INT32_MIN;
    }
    if (rounded > static_cast<double>(INT32_MAX)) {
        return INT32_MAX;
    }
    return static_cast<int32_t>(rounded);
}

// The palette role that stands for a system colour index, with the colour
// group it is taken from.
struct SystemRole {
    QPalette::ColorGroup group;
    QPalette::ColorRole role;
};

// Looks up the palette entry for a system colour index. Returns false and leaves out untouched for
// an index without an entry, such as 25 or anything above 31. Greyed texts (17 and 19) come from
// the disabled group, the others from the active one.
bool systemRole(uint32_t index, SystemRole& out) {
    constexpr QPalette::ColorGroup A = QPalette::Active;
    constexpr QPalette::ColorGroup D = QPalette::Disabled;
    switch (index) {
        case 0:
            out = {A, QPalette::Button};
            return true;  // scroll bar
        case 1:
            out = {A, QPalette::Window};
            return true;  // desktop
        case 2:
            out = {A, QPalette::Highlight};
            return true;  // active caption
        case 3:
            out = {A, QPalette::Window};
            return true;  // inactive caption
        case 4:
            out = {A, QPalette::Window};
            return true;  // menu
        case 5:
            out = {A, QPalette::Base};
            return true;  // window background
        case 6:
            out = {A, QPalette::Mid};
            return true;  // window frame
        case 7:
            out = {A, QPalette::WindowText};
            return true;  // menu text
        case 8:
            out = {A, QPalette::WindowText};
            return true;  // window text
        case 9:
            out = {A, QPalette::HighlightedText};
            return true;  // caption text
        case 10:
            out = {A, QPalette::Window};
            return true;  // active border
        case 11:
            out = {A, QPalette::Window};
            return true;  // inactive border
        case 12:
            out = {A, QPalette::Mid};
            return true;  // application workspace
        case 13:
            out = {A, QPalette::Highlight};
            return true;
        case 14:
            out = {A, QPalette::HighlightedText};
            return true;
        case 15:
            out = {A, QPalette::Button};
            return true;  // button face
        case 16:
            out = {A, QPalette::Dark};
            return true;  // button shadow
        case 17:
            out = {D, QPalette::Text};
            return true;  // grey text
        case 18:
            out = {A, QPalette::ButtonText};
            return true;  // button text
        case 19:
            out = {D, QPalette::WindowText};
            return true;  // inactive caption text
        case 20:
            out = {A, QPalette::Light};
            return true;  // button highlight
        case 21:
            out = {A, QPalette::Shadow};
            return true;  // 3D dark shadow
        case 22:
            out = {A, QPalette::Midlight};
            return true;  // 3D light
        case 23:
            out = {A, QPalette::ToolTipText};
            return true;
        case 24:
            out = {A, QPalette::ToolTipBase};
            return true;
        case 26:
            out = {A, QPalette::Link};
            return true;  // hot light
        case 27:
            out = {A, QPalette::Highlight};
            return true;  // gradient active caption
        case 28:
            out = {A, QPalette::Window};
            return true;  // gradient inactive caption
        case 29:
            out = {A, QPalette::Highlight};
            return true;  // menu highlight
        case 30:
            out = {A, QPalette::Window};
            return true;  // menu bar
        case 31:
            out = {A, QPalette::Window};
            return true;  // form
        default:
            return false;
    }
}

int32_t scaleChannel(uint8_t channel, double factor) {
    // The clamp keeps the later cast to uint8_t from wrapping: 200 * 1.5 gives 300 and becomes
    // 255, and a negative factor gives 0.
    return std::clamp(roundEven(channel * factor), 0, 255);
}

}  // namespace

TColor ColorToRGB(TColor color, const QPalette& palette) {
    // Without the flag the value is a colour already, and only its low 24 bits are kept.
    if ((color & clSystemColor) == 0) {
        return color & 0xFFFFFF;
    }
    SystemRole role{};
    if (!systemRole(color & 0xFF, role)) {
        // An index unknown to systemRole falls back to black, so callers get a usable colour in
        // every case.
        return clBlack;
    }
    return fromQColor(palette.color(role.group, role.role));
}

TColor ColorToRGB(TColor color) {
    // Tested here as well so that the application palette is fetched only for a system colour.
    if ((color & clSystemColor) == 0) {
        return color & 0xFFFFFF;
    }
    return ColorToRGB(color, QGuiApplication::palette());
}

QColor toQColor(TColor color, const QPalette& palette) {
    const TColor rgb = ColorToRGB(color, palette);
    return QColor(Red(rgb), Green(rgb), Blue(rgb));
}

QColor toQColor(TColor color) {
    const TColor rgb = ColorToRGB(color);
    return QColor(Red(rgb), Green(rgb), Blue(rgb));
}

TColor fromQColor(const QColor& color) {
    // A QColor may be held in another model such as HSV, so it is converted before its channels
    // are read. Alpha is dropped.
    const QColor rgb = color.toRgb();
    return RGBToColor(static_cast<uint8_t>(rgb.red()), static_cast<uint8_t>(rgb.green()),
                      static_cast<uint8_t>(rgb.blue()));
}

namespace {

// Expects a colour that ColorToRGB has resolved; scaling the bits of a system colour would alter
// its index instead of its brightness.
TColor scalePlain(TColor rgb, double factor) {
    return RGBToColor(static_cast<uint8_t>(scaleChannel(Red(rgb), factor)),
                      static_cast<uint8_t>(scaleChannel(Green(rgb), factor)),
                      static_cast<uint8_t>(scaleChannel(Blue(rgb), factor)));
}

}  // namespace

TColor ScaleColor(TColor color, double factor) {
    return scalePlain(ColorToRGB(color), factor);
}

TColor ScaleColor(TColor color, double factor, const QPalette& palette) {
    return scalePlain(ColorToRGB(color, palette), factor);
}

TRect NormalizeRect(const TRect& rect) {
    return TRect{std::min(rect.Left, rect.Right), std::min(rect.Top, rect.Bottom),
                 std::max(rect.Left, rect.Right), std::max(rect.Top, rect.Bottom)};
}

bool RectsOverlap(const TRect& a, const TRect& b) {
    const TRect na = NormalizeRect(a);
    const TRect nb = NormalizeRect(b);
    // The comparisons are strict, so rectangles that merely share an edge, such as 0 to 10 and 10
    // to 20, do not overlap.
    return na.Left < nb.Right && na.Right > nb.Left && na.Top < nb.Bottom && na.Bottom > nb.Top;
}

QRect toQRect(const TRect& rect) {
    const TRect n = NormalizeRect(rect);
    return QRect(n.Left, n.Top, n.Right - n.Left, n.Bottom - n.Top);
}

TRect fromQRect(const QRect& rect) {
    // QRect::right() is left + width - 1, whereas Right and Bottom here lie one past the last
    // pixel. The edges are therefore computed from the size, which makes this the inverse of
    // toQRect.
    return TRect{rect.left(), rect.top(), rect.left() + rect.width(), rect.top() + rect.height()};
}

// The box parameters carry the limits in and the resulting size out. Width is limited first, then
// height if still too tall: 400 x 300 in a 200 x 100 box starts as 200 x 150, then the width
// becomes 133 (133.33) and the height 100 (99.75). A picture smaller than the box is not enlarged.
void FitSizeToBox(int32_t width, int32_t height, int32_t& boxWidth, int32_t& boxHeight) {
    if (width <= 0 || height <= 0 || boxWidth <= 0) {
        boxWidth = 0;
        boxHeight = 0;
        return;
    }
    const double ratio = static_cast<double>(width) / static_cast<double>(height);
    int32_t newWidth = std::min(boxWidth, width);
    int32_t newHeight = roundEven(newWidth / ratio);
    if (newHeight > boxHeight) {
        newWidth = roundEven(boxHeight * ratio);
        // A picture squeezed to a width of 2 or less by the height limit is reported as 0 x 0.
        if (newWidth <= 2) {
            boxWidth = 0;
            boxHeight = 0;
            return;
        }
        newHeight = roundEven(newWidth / ratio);
    }
    boxWidth = newWidth;
    boxHeight = newHeight;
}

// Scales the picture in place, up or down, keeping its proportions. The longer side decides which
// parameter is used: an upright or square picture takes height, a wide one takes width, and the
// other side follows. With height 200, a 300 x 400 picture becomes 150 x 200.
void FitBitmapToSize(QPixmap& picture, int32_t width, int32_t height) {
    const int pictureWidth = picture.width();
    const int pictureHeight = picture.height();
    if (pictureWidth <= 0 || pictureHeight <= 0) {
        return;
    }
    int32_t newWidth = 0;
    int32_t newHeight = 0;
    if (pictureHeight >= pictureWidth) {
        newWidth = static_cast<int32_t>(
            std::trunc(static_cast<double>(pictureWidth) / pictureHeight * height));
        newHeight = height;
    } else {
        newWidth = width;
        newHeight = static_cast<int32_t>(
            std::trunc(static_cast<double>(pictureHeight) / pictureWidth * width));
    }
    QPixmap scaled(std::max(newWidth, 0), std::max(newHeight, 0));
    // A side of 0 makes a null pixmap, which cannot be painted on, so the picture becomes null
    // too.
    if (scaled.isNull()) {
        picture = scaled;
        return;
    }
    // A new pixmap starts with undefined content, which would show through the transparent parts
    // of the picture.
    scaled.fill(Qt::transparent);
    {
        // The inner block destroys the painter, and so ends the painting, before the pixmap is
        // assigned to picture.
        QPainter painter(&scaled);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawPixmap(scaled.rect(), picture);
    }
    picture = scaled;
}

}  // namespace kv
