/*
 * Resolves a picture's name to a PNG file, reads it and puts it into the object the caller names;
 * text shortening and the stepped window resize stand apart from that path. The loaders first
 * check that the file exists, which logs a missing one under the loader's own name and ends the
 * call. They differ on a file that exists but does not decode: LoadPNG1 and LoadPNG2 read it
 * directly and give up quietly, the others go through readPictureOrRaise and throw before their
 * target is touched.
 */
#include "foundation_gui/pictures.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QRect>
#include <QScreen>
#include <QToolButton>
#include <QWidget>
#include <cmath>
#include <cstdlib>

#include "foundation/environment.h"
#include "foundation/generalutils.h"
#include "foundation/logging.h"
#include "foundation/unicodestream.h"
#include "foundation_gui/drawhelpers.h"

namespace kv {

int TImageList::add(const QPixmap& picture) {
    pictures_.push_back(picture);
    // The picture was just appended, so the last index is its own: the first picture gets 0.
    return count() - 1;
}

QPixmap TImageList::picture(int index) const {
    if (index < 0 || index >= count()) {
        return {};
    }
    return pictures_[static_cast<size_t>(index)];
}

std::string GetImageResourcePath(const std::string& name) {
    return GetResourceFilePath(name, "png", "images");
}

namespace {

// The path of the picture, or empty after logging the loader's complaint.
std::string existingPicturePath(const char* loader, const std::string& name) {
    const std::string path = GetImageResourcePath(name);
    if (!FileExistsUNC(path)) {
        globalLogger().LogFmt(TLogLevel::ERROR, "%s: \"%s\" (resolved to \"%s\") does not exist!",
                              loader, name, path);
        return {};
    }
    return path;
}

bool readPicture(const std::string& path, QPixmap& picture) {
    return picture.load(QString::fromStdString(path), "PNG");
}

// The picture for the loaders that pass a failure on.
QPixmap readPictureOrRaise(const std::string& path) {
    QPixmap picture;
    if (!readPicture(path, picture)) {
        throw EInvalidGraphic("Could not load the picture " + path);
    }
    return picture;
}

}  // namespace

std::optional<QPixmap> LoadPNG1(const std::string& name) {
    const std::string path = existingPicturePath("LoadPNG1", name);
    if (path.empty()) {
        return std::nullopt;
    }
    QPixmap picture;
    if (!readPicture(path, picture)) {
        return std::nullopt;
    }
    return picture;
}

void LoadPNG2(QPixmap& picture, const std::string& name) {
    const std::string path = existingPicturePath("LoadPNG2", name);
    if (path.empty()) {
        return;
    }
    // Read into a pixmap of its own, because a failed load may already have emptied the one it was
    // called on.
    QPixmap loaded;
    if (readPicture(path, loaded)) {
        picture = loaded;
    }
}

void LoadPNG3(TImageList& list, const std::string& name) {
    const std::string path = existingPicturePath("LoadPNG3", name);
    if (path.empty()) {
        return;
    }
    QPixmap picture = readPictureOrRaise(path);
    // One side too large is enough: a 20x10 picture for a 16x16 list is fitted, a 10x10 one goes
    // in at its own size.
    if (picture.width() > list.width() || picture.height() > list.height()) {
        FitBitmapToSize(picture, list.width(), list.height());
    }
    list.add(picture);
}

void LoadPNG4(QLabel& image, const std::string& name) {
    const std::string path = existingPicturePath("LoadPNG4", name);
    if (path.empty()) {
        return;
    }
    image.setPixmap(readPictureOrRaise(path));
}

void LoadPNG5(QAbstractButton& button, const std::string& name) {
    const std::string path = existingPicturePath("LoadPNG5", name);
    if (path.empty()) {
        return;
    }
    const QPixmap picture = readPictureOrRaise(path);
    button.setIcon(QIcon(picture));
    button.setIconSize(picture.size());
}

void LoadPNG6(QToolButton& button, const std::string& name) {
    const std::string path = existingPicturePath("LoadPNG6", name);
    if (path.empty()) {
        return;
    }
    const QPixmap picture = readPictureOrRaise(path);
    button.setIcon(QIcon(picture));
    button.setIconSize(picture.size());
}

QString EllipsisText(const QFontMetrics& metrics, int right, int x, const QString& text) {
    static const QString dots = QStringLiteral("...");
    QString shown = text;
    QString suffix;
    int width = metrics.horizontalAdvance(shown);
    // Cuts from the end until the rest and the dots fit. If letters were 10 wide and the dots 15
    // together, "abcdef" with 50 to spend would go to "abc..." (45), since "abcd..." takes 55.
    while (x + width > right && !shown.isEmpty()) {
        suffix = dots;
        // Whole characters: a surrogate pair goes as one.
        int cut = 1;
        if (shown.size() >= 2 && shown.at(shown.size() - 1).isLowSurrogate() &&
            shown.at(shown.size() - 2).isHighSurrogate()) {
            cut = 2;
        }
        shown.chop(cut);
        width = metrics.horizontalAdvance(shown + dots);
    }
    return shown + suffix;
}

void TextRectEllipsis(QPainter& painter, const QRect& rect, int x, int y, const QString& text,
                      int textFlags) {
    // QRect::right() is the last column inside, left + width - 1, so 1 is added to get the edge.
    const QString shown = EllipsisText(painter.fontMetrics(), rect.right() + 1, x, text);
    painter.save();
    painter.setClipRect(rect);
    // An x or y beyond the rectangle gives an empty target, not one of negative size.
    const QRect target(x, y, std::max(rect.right() + 1 - x, 0), std::max(rect.bottom() + 1 - y, 0));
    painter.drawText(target, textFlags, shown);
    painter.restore();
}

void AnimateFormResize(QWidget& form, int newWidth, int newHeight, bool centre, int steps) {
    // steps is a divisor below.
    if (steps < 1) {
        steps = 1;
    }
    // A window cannot be resized below its minimum, so the minimum goes down first when the window
    // is to shrink.
    form.setMinimumHeight(std::min(newHeight, form.height()));
    form.setMinimumWidth(std::min(newWidth, form.width()));
    // Enough passes for any size a screen can have; a window system that
    // refuses the size must not keep us here.
    const int maxPasses = steps * 64 + 64;
    for (int pass = 0; pass < maxPasses; ++pass) {
        // The share is taken from what is left, so the steps shrink: with 4 steps and 100 pixels
        // to go they are 25, 19 and 14. With 1 step the first pass makes the whole change.
        const int dx =
            static_cast<int>(std::nearbyint(static_cast<double>(newWidth - form.width()) / steps));
        const int dy = static_cast<int>(
            std::nearbyint(static_cast<double>(newHeight - form.height()) / steps));
        form.resize(form.width() + dx, form.height() + dy);
        if (centre) {
            const QScreen* screen =
                form.screen() ? form.screen() : QGuiApplication::primaryScreen();
            if (screen != nullptr) {
                const QRect area = screen->geometry();
                form.move((area.width() - form.width()) / 2, (area.height() - form.height()) / 2);
            }
        }
        WaitMilliseconds(40);
        if (std::abs(dx) <= 1 && std::abs(dy) <= 1) {
            break;
        }
    }
    form.setMinimumHeight(newHeight);
    form.setMinimumWidth(newWidth);
}

}  // namespace kv
