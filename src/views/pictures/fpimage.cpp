/*
 * Keeps a picture as one array of pixels plus a palette, and raises an exception for a bad size,
 * position or index before memory is touched. A new image is 0 x 0 and refuses every position, so
 * a reader must call SetSize before it stores pixels.
 */
#include "views/pictures/fpimage.h"

#include <algorithm>
#include <string>

namespace kv {

void TFPPalette::SetCount(int count) {
    colors_.resize(static_cast<size_t>(count < 0 ? 0 : count), TFPColor{});
}

const TFPColor& TFPPalette::Color(int index) const {
    if (index < 0 || index >= Count()) {
        throw EBadIndex("Palette index " + std::to_string(index) + " out of range");
    }
    return colors_[static_cast<size_t>(index)];
}

void TFPPalette::SetColor(int index, const TFPColor& color) {
    if (index < 0 || index >= Count()) {
        throw EBadIndex("Palette index " + std::to_string(index) + " out of range");
    }
    colors_[static_cast<size_t>(index)] = color;
}

void TFPCustomImage::SetMaxPixels(int64_t pixels) {
    maxPixels_ = std::clamp<int64_t>(pixels, 0, defaultMaxPixels);
}

void TFPCustomImage::SetSize(int width, int height) {
    // The product is formed in 64 bits: 65536 x 65536 would overflow an int, but here it is 2^32
    // and is refused.
    if (width < 0 || height < 0 || int64_t{width} * height > maxPixels_) {
        throw FPImageException("Invalid image size " + std::to_string(width) + "x" +
                               std::to_string(height));
    }
    // Every pixel is overwritten, even at an unchanged size; alpha is given because a default
    // TFPColor is opaque.
    pixels_.assign(static_cast<size_t>(int64_t{width} * height), TFPColor{0, 0, 0, 0});
    width_ = width;
    height_ = height;
}

size_t TFPCustomImage::IndexOf(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) {
        throw FPImageException("Pixel " + std::to_string(x) + "," + std::to_string(y) +
                               " outside the image");
    }
    // Rows follow each other from the top: in an image 4 wide, (1, 2) is index 9.
    return static_cast<size_t>(int64_t{y} * width_ + x);
}

const TFPColor& TFPCustomImage::Colors(int x, int y) const {
    return pixels_[IndexOf(x, y)];
}

void TFPCustomImage::SetColors(int x, int y, const TFPColor& color) {
    pixels_[IndexOf(x, y)] = color;
}

void TFPCustomImage::SetPixel(int x, int y, int index) {
    // The colour is copied, so later palette changes do not alter pixels already stored.
    pixels_[IndexOf(x, y)] = palette_.Color(index);
}

void TFPCustomImageReader::ImageRead(TStream& stream, TFPCustomImage& image) {
    if (!InternalCheck(stream)) {
        throw FPImageException("Wrong image format");
    }
    InternalRead(stream, image);
}

}  // namespace kv
