// Painting of the thumbnail browser: the whole client area is drawn into a
// back buffer, which is copied to the screen in one operation.
#include <QPainter>
#include <QScrollBar>
#include <algorithm>

#include "foundation_gui/pictures.h"
#include "views/thumbbrowser.h"

namespace kv {

void TThumbBrowser::paintEvent(QPaintEvent* /*event*/) {
    Painting = true;
    RepaintPending = false;
    // With position 45 and cells 130 high and 4 to a row, offset is 450: three whole rows are
    // scrolled away, first is 12, and the top row starts at -60. A client height of 400 then gives
    // (60 + 400 + 129) / 130 = 4 rows, counting the cut ones.
    const int offset = position() * ScrollStep;
    TopOffset = -(offset % ThumbHeight_);
    const int32_t first = Columns_ * (offset / ThumbHeight_);
    FirstVisible = first;
    VisibleRows_ = (-TopOffset + ClientHeightPx + ThumbHeight_ - 1) / ThumbHeight_;
    const int32_t page = Columns_ * VisibleRows_;
    // The last page may be short, and first can lie past the end when the count has shrunk; the
    // outer max turns that negative rest into 0.
    const int32_t visible = std::max(0, std::min(page, ItemCount_ - first));
    VisibleCount = visible;

    if (BackBuffer.isNull() || BackBuffer.width() != ClientWidthPx ||
        BackBuffer.height() != ClientHeightPx) {
        // At least one pixel each way, since a QImage with a zero side is null and cannot be
        // painted on.
        BackBuffer = QImage(std::max(ClientWidthPx, 1), std::max(ClientHeightPx, 1),
                            QImage::Format_ARGB32_Premultiplied);
    }
    QPainter painter(&BackBuffer);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(toQColor(clSilver));
    painter.setBrush(toQColor(clGray));
    painter.drawRect(0, 0, ClientWidthPx - 1, ClientHeightPx - 1);

    // The next page is requested first, so the visible cells (requested
    // below) are served before it.
    for (int32_t index = first + 2 * page - 1; index >= first + page; --index) {
        if (index < ItemCount_) {
            getThumbnail(index, true);
        }
    }
    int32_t index = first;
    int hotColumn = -1;
    int hotRow = -1;
    for (int row = 0; row < VisibleRows_ && index < first + visible; ++row) {
        for (int column = 0; column < Columns_ && index < first + visible; ++column) {
            if (EnlargeHot && index == HotIndex_) {
                hotColumn = column;
                hotRow = row;
            } else {
                drawCell(painter, index, false, column, row);
            }
            ++index;
        }
    }
    // The hot cell was held back in the loop and is drawn now, because its enlarged frame overlaps
    // neighbours that would otherwise be painted over it.
    if (EnlargeHot && hotColumn != -1) {
        drawCell(painter, HotIndex_, true, hotColumn, hotRow);
    }
    if (RubberBandActive) {
        painter.setPen(QPen(toQColor(clRed), 2));
        painter.setBrush(QBrush(toQColor(ScaleColor(clActiveCaption, 1.1)), Qt::DiagCrossPattern));
        painter.drawRect(toQRect(RubberBand));
    }
    painter.end();
    // The paint event of a QAbstractScrollArea belongs to its viewport, so the painter must be
    // opened on that and not on the control itself.
    QPainter screen(viewport());
    screen.drawImage(0, 0, BackBuffer);
    Painting = false;
}

// Besides drawing, this is where the rubber band is tested against the items. Only cells that get
// painted are tested, so a marked item scrolled out of view keeps its mark until the release.
void TThumbBrowser::drawCell(QPainter& painter, int32_t index, bool enlarged, int column, int row) {
    int x = column * ThumbWidth_;
    int y = row * ThumbHeight_ + TopOffset;
    const auto cell = static_cast<size_t>(index);
    if (RubberBandActive && cell < Marked.size()) {
        Marked[cell] = RectsOverlap(TRect{x, y, x + ThumbWidth_, y + ThumbHeight_}, RubberBand);
    }
    const bool highlighted =
        (cell < Selected.size() && Selected[cell]) || (cell < Marked.size() && Marked[cell]);
    TColor brush = highlighted ? clActiveCaption : clSilver;
    painter.setPen(toQColor(ScaleColor(clGray, 1.2)));
    int w = ThumbWidth_;
    int h = ThumbHeight_;
    if (enlarged) {
        brush = ScaleColor(brush, 1.1);
        // A 130 pixel cell grows to 260, while one of 200 is capped at 260 as well. Moving the
        // origin by half the growth, 65 for the first, keeps the cell centred on its place.
        w = std::min(static_cast<int>(std::nearbyint(ThumbWidth_ * 2.0)), MaxThumbSize);
        h = std::min(static_cast<int>(std::nearbyint(ThumbHeight_ * 2.0)), MaxThumbSize);
        x -= (w - ThumbWidth_) / 2;
        y -= (h - ThumbHeight_) / 2;
        // The enlarged cell may stick out of the client area by at most 10 pixels: in column 0 x
        // becomes -65 and is brought back to -10. In an area too narrow for both limits the left
        // one wins.
        x = std::max(std::min(x, ClientWidthPx - w + 10), -10);
        y = std::max(std::min(y, ClientHeightPx - h + 10), -10);
    }
    painter.setBrush(toQColor(brush));
    const QRect frame(x, y, w - w / 30, h - w / 30);
    painter.drawRoundedRect(frame, w / 5, w / 5);
    painter.setPen(Qt::white);
    drawThumbnail(painter, index, highlighted, frame);
    if (ShowCheckBoxes && !enlarged) {
        // The preset state is what gets drawn when DoGetCheckState leaves the variable alone.
        TCheckBoxState state = TCheckBoxState::cbUnchecked;
        DoGetCheckState(index, state);
        const TRect anchor{CheckAnchor_.Left + x, CheckAnchor_.Top + y, CheckAnchor_.Right + x,
                           CheckAnchor_.Bottom + y};
        drawCheckBox(painter, anchor, state);
    }
}

void TThumbBrowser::drawThumbnail(QPainter& painter, int32_t index, bool highlighted,
                                  const QRect& r) {
    if (index >= ItemCount_) {
        return;
    }
    // Shared: stays alive while drawn even when the collector evicts it.
    const TThumbPicture bitmap = getThumbnail(index, true);
    // Margin and font follow the caption height: 36 gives a margin of 6 and 18 pixel text.
    const int m = CaptionHeight_ / 6;
    QFont font = painter.font();
    font.setPixelSize(std::max(1, CaptionHeight_ / 2));
    painter.setFont(font);
    const int left = r.x();
    const int top = r.y();
    const int right = r.x() + r.width();
    const int bottom = r.y() + r.height();
    if (bitmap) {
        const int boxWidth = r.width() - 2 * m;
        const int boxHeight = r.height() - CaptionHeight_ - 2 * m;
        int32_t w = boxWidth;
        int32_t h = boxHeight;
        // w and h go in as the box and come back as the size to draw; half of what is left over on
        // each side centres the picture. The box can shrink to nothing in a small cell, hence the
        // test that follows.
        FitSizeToBox(bitmap->width(), bitmap->height(), w, h);
        if (w > 0 && h > 0) {
            painter.drawImage(
                QRect(left + m + (boxWidth - w) / 2, top + m + (boxHeight - h) / 2, w, h), *bitmap);
        }
    }
    painter.setPen(highlighted ? Qt::white : Qt::black);
    if (OnGetCaption) {
        QString caption;
        OnGetCaption(this, index, caption);
        // A QRect built from two points includes the second one, hence the -1 on both coordinates.
        const QRect strip(QPoint(left + m, bottom - CaptionHeight_),
                          QPoint(right - m - 1, bottom - 1));
        TextRectEllipsis(painter, strip, left + m, bottom - CaptionHeight_, caption,
                         Qt::AlignLeft | Qt::AlignTop);
    }
}

void TThumbBrowser::drawCheckBox(QPainter& painter, const TRect& rect, TCheckBoxState state) {
    const QImage& picture = state == TCheckBoxState::cbChecked     ? CheckedBitmap
                            : state == TCheckBoxState::cbUnchecked ? UncheckedBitmap
                                                                   : GrayedBitmap;
    if (picture.isNull()) {
        return;
    }
    painter.drawImage((rect.Left + rect.Right - picture.width()) / 2,
                      (rect.Top + rect.Bottom - picture.height()) / 2, picture);
}

}  // namespace kv
