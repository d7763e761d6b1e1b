#include "foundation_gui/drawhelpers.h"

#include <QPainter>
#include <QPixmap>
#include <cmath>

namespace kv {

namespace {

// Round to nearest, halves to even (the default rounding mode).
int32_t roundEven(double value) {
    return static_cast<int32_t>(std::nearbyint(value));
}

}  // namespace

void FitSizeToBox(int32_t width, int32_t height, int32_t& boxWidth, int32_t& boxHeight) {
    if (width <= 0 || height <= 0) {
        boxWidth = 0;
        boxHeight = 0;
        return;
    }
    const double ratio = static_cast<double>(width) / static_cast<double>(height);
    int32_t newWidth = std::min(boxWidth, width);
    int32_t newHeight = roundEven(newWidth / ratio);
    if (newHeight > boxHeight) {
        newWidth = roundEven(boxHeight * ratio);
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
    if (scaled.isNull()) {
        picture = scaled;
        return;
    }
    scaled.fill(Qt::transparent);
    {
        QPainter painter(&scaled);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawPixmap(scaled.rect(), picture);
    }
    picture = scaled;
}

}  // namespace kv
