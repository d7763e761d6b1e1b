// Drawing helpers without a class, shared by the windows and the views:
// fitting a size proportionally into a box and shrinking a picture in place.
#pragma once

#include <cstdint>

class QPixmap;

namespace kv {

// Scales (width, height) proportionally into the box (boxWidth, boxHeight)
// without enlarging it and writes the result into the box arguments. An empty
// source (a side of 0 or less) gives 0 by 0, as does a fitted width of 2 or
// less. Rounding is to the nearest integer, halves to even. Safe on any
// thread.
void FitSizeToBox(int32_t width, int32_t height, int32_t& boxWidth, int32_t& boxHeight);

// Replaces the picture by a copy scaled to the given width (a picture wider
// than tall) or height (a picture at least as tall as wide), the other side
// following from the aspect ratio, truncated. The new picture has a
// transparent background. A picture with a side of 0 or less is left alone.
// Main thread only.
void FitBitmapToSize(QPixmap& picture, int32_t width, int32_t height);

}  // namespace kv
