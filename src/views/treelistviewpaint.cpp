// Painting of the tree list control: the cell painter that draws a cell's
// picture and text in the control's fonts, and the view's own drawing of row
// backgrounds, grid lines, the tree's root lines and its expand buttons.
#include <QFontMetrics>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <algorithm>

#include "foundation_gui/pictures.h"
#include "views/gradientheader.h"
#include "views/treelistviewprivate.h"

namespace kv {

// ---------------------------------------------------------------------------
// TTreeListDelegate

QSize TTreeListDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    // Qt's layout needs a row to have some height; a row height of 0
    // draws nothing and hits nothing.
    return QSize(0, std::max(fView->RowHeight(), 1));
}

// Draws only the picture and the text of one cell. The row's background, focus frame and lines
// come from TTreeListView::drawRow, which reaches this method through the base class.
void TTreeListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    TTreeListItem* item = fView->ItemOfIndex(index);
    int column = index.column();
    // A row may hold fewer cells than there are columns; the surplus columns stay blank. The
    // return comes before save(), so save() and restore() stay paired.
    if (!item || fView->RowHeight() == 0 || column >= item->RecordItems().Count()) {
        return;
    }
    const TTreeListRecordItem* recordItem = item->RecordItems().Get(column);
    const QRect& cell = option.rect;
    int textLeft = cell.left();
    painter->save();
    if (column == 0) {
        // The tree column's text starts just left of Qt's item rectangle,
        // which begins after the level's button.
        textLeft = cell.left() - 2;
        QPixmap picture;
        // The item's own bitmap wins over the shared image list, and a negative ImageIndex means
        // no picture from that list.
        if (item->ImageBitmap) {
            picture = *item->ImageBitmap;
        } else if (fView->Images() && item->ImageIndex >= 0) {
            picture = fView->Images()->picture(item->ImageIndex);
        }
        if (!picture.isNull()) {
            // Pictures are only ever shrunk, with their proportions kept: 32 by 32 becomes 20 by
            // 20 in a cell 20 high, while a 16 high picture keeps its size and is centred 2 below
            // the top.
            if (picture.height() > cell.height()) {
                picture = picture.scaledToHeight(cell.height(), Qt::SmoothTransformation);
            }
            QRect imageClip(cell.left(), cell.top(), cell.width(), cell.height());
            painter->setClipRect(imageClip);
            painter->drawPixmap(cell.left() + 1,
                                cell.top() + (cell.height() - picture.height()) / 2, picture);
            painter->setClipping(false);
            textLeft = cell.left() - 2 + picture.width() + TextPad;
        }
    }
    // QRect::right() is left plus width minus 1, hence the + 1 that makes the text area end
    // exactly at the cell's edge. A picture as wide as the column leaves no width, and the text is
    // skipped.
    QRect textRect(textLeft, cell.top(), cell.right() - textLeft + 1, cell.height());
    if (textRect.width() > 0) {
        painter->setClipRect(textRect);
        // The font must be set before the metrics are taken, or the text would be measured in a
        // different font from the one it is drawn in.
        recordItem->SelectFont(*painter);
        QFontMetrics metrics = painter->fontMetrics();
        const QString& text = recordItem->Text();
        int width = metrics.horizontalAdvance(text);
        Qt::Alignment alignment = fView->Columns().Alignment(column) & Qt::AlignHorizontal_Mask;
        QRect inner = textRect.adjusted(TextPad, 0, -TextPad, 0);
        QString shown = text;
        // In an area 100 wide, a text of 100 - TextPad or more takes this branch. It gives up the
        // right padding to gain room, and elidedText() returns the text unchanged if it just fits.
        if (width + TextPad >= textRect.width()) {
            // A text that does not fit is always shown from its start.
            alignment = Qt::AlignLeft;
            shown = metrics.elidedText(text, Qt::ElideRight, textRect.width() - TextPad);
            inner = textRect.adjusted(TextPad, 0, 0, 0);
        }
        // Only right and centre survive as alignments; anything else, such as justified or no flag
        // at all, is drawn from the left.
        if (alignment != Qt::AlignRight && alignment != Qt::AlignHCenter) {
            alignment = Qt::AlignLeft;
        }
        painter->drawText(inner, alignment | Qt::AlignVCenter | Qt::TextSingleLine, shown);
    }
    painter->restore();
}

// ---------------------------------------------------------------------------
// TTreeListView

// ---- Painting

void TTreeListView::drawLine(QPainter& painter, TLineMode mode, TColor color, QPoint from,
                             QPoint to) const {
    if (mode == lmNone) {
        return;
    }
    QPen pen(qcolor(color));
    // Width 0 is Qt's cosmetic pen, one pixel wide under any transformation.
    pen.setWidth(0);
    painter.setPen(pen);
    if (mode == lmSolid) {
        painter.drawLine(from, to);
        return;
    }
    // One pixel on every second position, counted from the top (left) of the
    // rows' area, so rows of even height keep the pattern when scrolled.
    if (from.x() == to.x()) {
        // Only vertical and horizontal lines are supported, with the ends in either order. Adding
        // the lowest bit rounds an odd start up to even, so 7 to 12 draws 8, 10 and 12, and
        // overlapping segments put their dots on the same pixels.
        int y1 = std::min(from.y(), to.y());
        int y2 = std::max(from.y(), to.y());
        for (int y = y1 + (y1 & 1); y <= y2; y += 2) {
            painter.drawPoint(from.x(), y);
        }
    } else {
        int x1 = std::min(from.x(), to.x());
        int x2 = std::max(from.x(), to.x());
        for (int x = x1 + (x1 & 1); x <= x2; x += 2) {
            painter.drawPoint(x, from.y());
        }
    }
}

void TTreeListView::drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
    TTreeListItem* item = ItemOfIndex(index);
    if (!item || fRowHeight == 0) {
        return;
    }
    const int y = option.rect.top();
    const int height = option.rect.height();
    // Spans the full viewport rather than option.rect, so the background and the focus frame also
    // cover the space beside the columns.
    QRect row(0, y, viewport()->width(), height);
    if (item->SeemsSelected()) {
        painter->fillRect(row, qcolor(fSelectBackColor));
    } else if (fOptions.testFlag(tlvoStriped)) {
        // Every second row in the stripe colour, counted in display order
        // (with tlvoStripInvisibleItems hidden rows count as well).
        int position = fItems->RealIndexOf(item, fOptions.testFlag(tlvoStripInvisibleItems));
        // The first row has position 0 and takes the odd colour, the second has position 1 and
        // takes the even one.
        painter->fillRect(row, qcolor(position % 2 == 1 ? fStripedEvenColor : fStripedOddColor));
    }
    // The base call draws the branches and the cells, so the background has to be filled before
    // it, and the focus frame and the bottom line drawn after it to stay on top.
    QTreeView::drawRow(painter, option, index);
    if (item == fFocused) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = row;
        focus.backgroundColor = qcolor(item->SeemsSelected() ? fSelectBackColor : fBackGroundColor);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, this);
    }
    drawLine(*painter, fHorizontalLineMode, fHorizontalLineColor, QPoint(0, y + height - 1),
             QPoint(viewport()->width() - 1, y + height - 1));
}

void TTreeListView::drawBranches(QPainter* painter, const QRect& rect,
                                 const QModelIndex& index) const {
    TTreeListItem* item = ItemOfIndex(index);
    if (!item || fRowHeight == 0) {
        return;
    }
    const int x0 = rect.left();
    // Last pixel of the tree column. Lines and button are checked against it so that a deep level
    // does not spill into the next column.
    const int cellRight = x0 + fHeader->sectionSize(0) - 1;
    const int top = rect.top();
    const int bottom = rect.top() + rect.height() - 1;
    const int middle = rect.top() + rect.height() / 2;
    const int level = item->Indent();
    if (fRootLineMode != lmNone) {
        // A line at each level whose row (an ancestor, or the item itself)
        // has a sibling after it.
        const TTreeListItem* each = item;
        // The level and the item climb together: for an item at level 2 the steps are k = 2 for
        // itself, 1 for its parent and 0 for its grandparent. An item without an owner list counts
        // as last and gets no line.
        for (int k = level; k >= 0 && each; --k, each = each->Parent()) {
            const TTreeListItems* list = each->Owner();
            bool last = !list || list->Last() == each;
            int x = x0 + LineOffset + LevelWidth * k;
            if (!last && x <= cellRight) {
                drawLine(*painter, fRootLineMode, fRootLineColor, QPoint(x, top),
                         QPoint(x, bottom));
            }
        }
        // The item's own elbow: down to the middle of the row, then 5 pixels to the right. For a
        // last sibling the vertical line ends there; for others the loop has already drawn it
        // through to the bottom.
        int x = x0 + LineOffset + LevelWidth * level;
        if (x <= cellRight) {
            drawLine(*painter, fRootLineMode, fRootLineColor, QPoint(x, top), QPoint(x, middle));
            drawLine(*painter, fRootLineMode, fRootLineColor, QPoint(x, middle),
                     QPoint(std::min(x + 5, cellRight), middle));
        }
    }
    // Painted after the root lines so that the button covers them. The clicks in mousePressEvent
    // and mouseDoubleClickEvent are tested against buttonLeft(), which must agree with this
    // position.
    int bx = x0 + LevelWidth * level + ButtonOffset;
    if (item->SubItems().Count() > 0 && bx + ButtonSize - 1 <= cellRight) {
        QRect box(bx, middle - 5, ButtonSize, ButtonSize);
        painter->fillRect(box, qcolor(fButtonColor));
        painter->setPen(QPen(Qt::black, 0));
        // drawRect() with a thin pen reaches one pixel past the given width and height, so the
        // frame is reduced by one to stay on the filled box.
        painter->drawRect(box.adjusted(0, 0, -1, -1));
        painter->drawLine(bx + 2, middle - 1, bx + 6, middle - 1);
        // The second stroke crosses the first at its centre, turning the minus of an open item
        // into a plus for a closed one.
        if (!item->Expanded()) {
            painter->drawLine(bx + 4, middle - 3, bx + 4, middle + 1);
        }
    }
}

void TTreeListView::paintEvent(QPaintEvent* event) {
    // The rows come first, as their backgrounds would otherwise paint over the column lines. The
    // lines span the whole viewport height, including the space below the last row.
    QTreeView::paintEvent(event);
    if (fVerticalLineMode == lmNone || fRowHeight == 0) {
        return;
    }
    QPainter painter(viewport());
    int bottom = viewport()->height() - 1;
    for (int visual = 0; visual < fHeader->count(); ++visual) {
        // Sections are walked in their displayed order, but the header's size, position and hidden
        // queries take the logical index, which differs once columns have been moved.
        int logical = fHeader->logicalIndex(visual);
        if (fHeader->isSectionHidden(logical)) {
            continue;
        }
        // The line sits on the section's last pixel: position 100 and size 50 give 149. Columns
        // whose edge is scrolled out of view are skipped.
        int x = fHeader->sectionViewportPosition(logical) + fHeader->sectionSize(logical) - 1;
        if (x >= 0 && x < viewport()->width()) {
            drawLine(painter, fVerticalLineMode, fVerticalLineColor, QPoint(x, 0),
                     QPoint(x, bottom));
        }
    }
}

}  // namespace kv
