/*
 * Draws a horizontal table header with two-part gradients and reports width changes through two
 * callbacks. Both painting paths, Qt's call for each section and the extra pass that stretches the
 * last one, end in paintGradientSection. The mouse handlers keep fMouseDown and fTracked, which
 * sectionWidthChanged uses to tell a drag from a change made by code.
 */
#include "views/gradientheader.h"

#include <QLinearGradient>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <algorithm>

#include "foundation_gui/drawhelpers.h"

namespace kv {

namespace {

// The gradients are shades of one base colour: the upper half runs from
// 1.25 to 1.2 times it, the lower half from 1.15 to 1.1 times it.
constexpr TColor HeaderBaseColor = 0xC0C9C9;
constexpr TColor HeaderFrameColor = 0x808080;
constexpr int TextLeft = 9;
constexpr int TextFromBottom = 16;

}  // namespace

TGradientHeaderControl::TGradientHeaderControl(QWidget* parent)
    : QHeaderView(Qt::Horizontal, parent) {
    connect(this, &QHeaderView::sectionResized, this,
            [this](int logicalIndex, int oldSize, int newSize) {
                sectionWidthChanged(logicalIndex, oldSize, newSize);
            });
}

void TGradientHeaderControl::paintGradientSection(QPainter& painter, const QRect& rect,
                                                  int logicalIndex) const {
    // Neighbouring sections share their frame line: each spans to its right
    // edge + 1.
    QRect area(rect.left(), 0, rect.width() + 1, height());
    if (area.width() <= 0 || area.height() <= 0) {
        return;
    }
    const QPalette& colours = palette();
    // The lower half takes the odd pixel: a height of 21 splits into 10 and 11.
    int half = area.height() / 2;
    QRect upper(area.left(), area.top(), area.width(), half);
    QRect lower(area.left(), area.top() + half, area.width(), area.height() - half);
    QLinearGradient upperGradient(upper.topLeft(), upper.bottomLeft());
    upperGradient.setColorAt(0, toQColor(ScaleColor(HeaderBaseColor, 1.25), colours));
    upperGradient.setColorAt(1, toQColor(ScaleColor(HeaderBaseColor, 1.2), colours));
    painter.fillRect(upper, upperGradient);
    QLinearGradient lowerGradient(lower.topLeft(), lower.bottomLeft());
    lowerGradient.setColorAt(0, toQColor(ScaleColor(HeaderBaseColor, 1.15), colours));
    lowerGradient.setColorAt(1, toQColor(ScaleColor(HeaderBaseColor, 1.1), colours));
    painter.fillRect(lower, lowerGradient);

    painter.setPen(QPen(toQColor(HeaderFrameColor, colours), 1));
    painter.setBrush(Qt::NoBrush);
    // A one-pixel outline reaches one pixel past the rectangle's width and height, so both are
    // reduced to keep it inside the area.
    painter.drawRect(area.adjusted(0, 0, -1, -1));

    QString text =
        model() ? model()->headerData(logicalIndex, orientation()).toString() : QString();
    if (!text.isEmpty()) {
        painter.save();
        painter.setClipRect(area);
        painter.setPen(colours.color(QPalette::ButtonText));
        // The text is placed from the bottom edge: at a height of 20 it starts at 4 and has 16
        // pixels.
        int top = area.top() + area.height() - TextFromBottom;
        QRect textRect(area.left() + TextLeft, top, std::max(area.width() - TextLeft, 0),
                       area.bottom() - top + 1);
        painter.drawText(textRect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
        painter.restore();
    }
}

void TGradientHeaderControl::paintSection(QPainter* painter, const QRect& rect,
                                          int logicalIndex) const {
    if (painter && rect.isValid()) {
        paintGradientSection(*painter, rect, logicalIndex);
    }
}

void TGradientHeaderControl::paintEvent(QPaintEvent* event) {
    QHeaderView::paintEvent(event);
    // The last section reaches to the header's right end (Qt paints that area
    // as an empty header area otherwise).
    int lastVisual = count() - 1;
    // Hidden sections at the end are passed over in visual order, which can differ from the
    // logical order once sections have been moved.
    while (lastVisual >= 0 && isSectionHidden(logicalIndex(lastVisual))) {
        --lastVisual;
    }
    if (lastVisual < 0) {
        return;
    }
    int last = logicalIndex(lastVisual);
    int left = sectionViewportPosition(last);
    int right = viewport()->width();
    if (left + sectionSize(last) >= right) {
        return;
    }
    // Opened only after the base class has finished painting, so this wider section covers the one
    // already drawn.
    QPainter painter(viewport());
    paintGradientSection(painter, QRect(left, 0, right - left, height()), last);
}

void TGradientHeaderControl::mousePressEvent(QMouseEvent* event) {
    fMouseDown = true;
    fTracked.clear();
    QHeaderView::mousePressEvent(event);
}

void TGradientHeaderControl::mouseReleaseEvent(QMouseEvent* event) {
    // The base class runs while fMouseDown is still set, so a width change it makes on release
    // counts as part of the drag.
    QHeaderView::mouseReleaseEvent(event);
    fMouseDown = false;
    std::vector<int> tracked;
    // The list is emptied before the callbacks run, so a callback that changes widths can't
    // disturb the loop.
    tracked.swap(fTracked);
    for (int section : tracked) {
        if (OnSectionResize) {
            OnSectionResize(this, section);
        }
    }
}

// While the button is down, each change calls OnSectionTrack and the section is noted once;
// OnSectionResize follows on release. Dragging one section through five widths gives five track
// calls and one resize call. With the button up, OnSectionResize is called at once.
void TGradientHeaderControl::sectionWidthChanged(int logicalIndex, int, int) {
    if (fMouseDown) {
        if (std::find(fTracked.begin(), fTracked.end(), logicalIndex) == fTracked.end()) {
            fTracked.push_back(logicalIndex);
        }
        if (OnSectionTrack) {
            OnSectionTrack(this, logicalIndex);
        }
        return;
    }
    if (OnSectionResize) {
        OnSectionResize(this, logicalIndex);
    }
}

}  // namespace kv
