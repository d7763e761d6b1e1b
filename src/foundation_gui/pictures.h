// The program's pictures come from PNG files in the "images" resource folder,
// not from images compiled into the program. The loaders put such a file into
// the kind of object a window needs: a free pixmap, an image list, an image
// label, a button's glyph. Two drawing functions complete the module: text cut
// with "..." to fit a rectangle, and a window resized in visible steps. Main
// thread only.
#pragma once

#include <QObject>
#include <QPixmap>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/exceptions.h"

class QAbstractButton;
class QFontMetrics;
class QLabel;
class QPainter;
class QRect;
class QToolButton;
class QWidget;

namespace kv {

// A picture file that exists but cannot be read as a picture.
KV_DECLARE_EXCEPTION(EInvalidGraphic, Exception)

// A list of pictures of one size, as toolbars, choosers and trees use them.
class TImageList : public QObject {
    Q_OBJECT
public:
    TImageList(int width, int height, QObject* parent = nullptr)
        : QObject(parent), width_(width), height_(height) {}

    int width() const { return width_; }
    int height() const { return height_; }
    int count() const { return static_cast<int>(pictures_.size()); }
    // Appends the picture as it is; returns its index.
    int add(const QPixmap& picture);
    // An empty pixmap for an index outside the list.
    QPixmap picture(int index) const;
    void clear() { pictures_.clear(); }

private:
    int width_;
    int height_;
    std::vector<QPixmap> pictures_;
};

// The path of "<name>.png" in the "images" resource folder; empty (after the
// resource lookup has logged why) when it is missing.
std::string GetImageResourcePath(const std::string& name);

// A new pixmap holding the picture, or none when the file is missing (logged)
// or cannot be read (not logged).
std::optional<QPixmap> LoadPNG1(const std::string& name);
// Loads the file into the given pixmap; a file that cannot be read leaves it
// as it was, silently.
void LoadPNG2(QPixmap& picture, const std::string& name);
// Appends the picture to the list, first shrunk to the list's size with
// FitBitmapToSize when it is wider or taller.
void LoadPNG3(TImageList& list, const std::string& name);
// The picture becomes the image label's picture.
void LoadPNG4(QLabel& image, const std::string& name);
// The picture becomes the button's glyph.
void LoadPNG5(QAbstractButton& button, const std::string& name);
void LoadPNG6(QToolButton& button, const std::string& name);
// LoadPNG3 to LoadPNG6: a missing file is logged and leaves the target as it
// was; a file that cannot be read raises EInvalidGraphic.

// What TextRectEllipsis draws: the text when x plus its width stays within
// right, else the longest front part of it (whole characters) that fits
// together with "...", followed by "..."; "..." alone when nothing fits.
QString EllipsisText(const QFontMetrics& metrics, int right, int x, const QString& text);
// Draws EllipsisText at (x, y), clipped to the rectangle, with the Qt text
// flags given; y is the top of the text.
void TextRectEllipsis(QPainter& painter, const QRect& rect, int x, int y, const QString& text,
                      int textFlags);

// Resizes the window toward the new size in steps: each pass moves a 1/steps
// share of the remaining difference (rounded, halves to even) and waits 40 ms
// while the user interface runs; it ends when a step moves one pixel or less
// in both directions. The minimum size is lowered during the animation and
// set to the new size at the end, which brings a growing window to its full
// size. With centre, the window stays centred on its screen. A window system
// that refuses a size cannot keep the loop going: the passes are bounded.
void AnimateFormResize(QWidget& form, int newWidth, int newHeight, bool centre, int steps);

}  // namespace kv
