/*
 * Paints the key to the block map: a coloured swatch and a translated name for each block kind,
 * then one for areas not read yet. Each paint measures all the texts first, then walks the entries
 * once with a running position, drawing each and stepping on by row or by column depending on the
 * control's shape. Nothing is kept between paints, so a new size or font takes effect at the next
 * one.
 */
#include "views/graphmaplegend.h"

#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <array>
#include <string>

#include "foundation/lang.h"
#include "views/graphmap.h"

namespace kv {

namespace {

constexpr int Start = 10;
constexpr int Gap = 10;
constexpr int TextGap = 5;
constexpr int EntryGap = 15;

// The six kinds, then the band where no block was read yet.
constexpr int EntryCount = DiskBlockKindCount + 1;
constexpr int UnreadEntry = DiskBlockKindCount;

// The unread entry is tested first because its index, one past the last kind, would get the colour
// of the unknown kind from BlockKindColor.
TColor entryColor(int entry) {
    return entry == UnreadEntry ? UnreadColor : BlockKindColor(entry);
}

std::string entryText(int entry) {
    return tr(entry == UnreadEntry ? "diskdiag_notread" : DiskBlockKindTextKey(entry));
}

struct TLegendTexts {
    std::array<QString, EntryCount> texts;
    int maxW = 0;
    int maxH = 0;
};

// The height is the font's line height, equal for all entries; it also gives the side of the
// square swatch.
TLegendTexts measureTexts(const QFontMetrics& metrics) {
    TLegendTexts result;
    for (int kind = 0; kind < EntryCount; ++kind) {
        result.texts[kind] = QString::fromStdString(entryText(kind));
        result.maxW = std::max(result.maxW, metrics.horizontalAdvance(result.texts[kind]));
        result.maxH = std::max(result.maxH, metrics.height());
    }
    return result;
}

// The kind's swatch at (x, y) and its text after it, on the window colour;
// answers the text's width.
int drawEntry(QPainter& painter, const QPalette& colours, int kind, int x, int y,
              const TLegendTexts& texts) {
    if (texts.maxH > 0) {
        painter.fillRect(QRect(x, y, texts.maxH, texts.maxH), toQColor(entryColor(kind), colours));
    }
    const QFontMetrics metrics(painter.font());
    const QString& text = texts.texts[kind];
    const QRect area(x + texts.maxH + TextGap, y, metrics.horizontalAdvance(text),
                     metrics.height());
    painter.fillRect(area, toQColor(clWindow, colours));
    painter.setPen(toQColor(clWindowText, colours));
    painter.drawText(area, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
    return area.width();
}

}  // namespace

TgraphmapLegend::TgraphmapLegend(QWidget* parent) : QWidget(parent) {}

void TgraphmapLegend::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.fillRect(rect(), toQColor(clWindow, palette()));
    const TLegendTexts texts = measureTexts(QFontMetrics(painter.font()));
    const bool horizontal = width() > height();
    int x = Start;
    int y = Start;
    for (int kind = 0; kind < EntryCount; ++kind) {
        const int w = drawEntry(painter, palette(), kind, x, y, texts);
        if (horizontal) {
            // A row advances by this entry's own text width, while the columns below step by the
            // widest text so that their swatches line up.
            x += texts.maxH + TextGap + w + EntryGap;
            if (x + texts.maxW + Gap > width()) {
                x = Start;
                y += texts.maxH + Gap;
                if (y + texts.maxH > height()) {
                    break;
                }
            }
        } else {
            // Stacked downwards; a new column at the top once the next
            // entry would pass the bottom, as long as a whole column fits.
            y += texts.maxH + Gap;
            // With a text height of 16 and a control 100 high, entries start at 10, 36 and 62; one
            // at 88 would need 114, so it opens a new column.
            if (y + texts.maxH + Gap > height()) {
                y = Start;
                x += texts.maxH + TextGap + texts.maxW + Gap;
                if (x + texts.maxH + TextGap + texts.maxW > width()) {
                    break;
                }
            }
        }
    }
}

}  // namespace kv
