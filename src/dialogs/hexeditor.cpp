// The hex view's page, scrolling, cursor, selection and drawing. The search
// and the text dump are in hexeditorsearch.cpp.
#include "dialogs/hexeditor.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <new>

#include "foundation/format.h"
#include "foundation/stream.h"

namespace kv {

namespace {

// Keeps one page of stream bytes in memory and turns it into a grid of cells with a cursor and a
// selection. Scrolling, jumps and relayouts load bytes through readPage, which also sets
// topOffset_; cell offsets, cell texts and the scroll bar position are then worked out from that
// top. measure must run before layout, because layout divides the viewport height by the row
// height to get the page size. Keys, mouse and wheel end in selectCellAt, which decides whether a
// move restarts the selection, extends it or leaves it alone. Painting takes its bytes from the
// loaded page and never reads the stream's data itself.
constexpr uint8_t kFillByte = 0x23;  // '#', shown for bytes that could not be read

bool isHexCol(int col) {
    return col >= 2 && col <= 17;
}
bool isCharCol(int col) {
    return col >= 19 && col <= 34;
}
// Holds only for hex and character columns, so callers test the column first. Columns 7 and 24
// both give 5, the same byte in either pane; the separator, column 18, would give -1.
int byteIndexOfCol(int col) {
    return isHexCol(col) ? col - 2 : col - 19;
}

}  // namespace

THexEditor::THexEditor(QWidget* parent) : QAbstractScrollArea(parent) {
    setObjectName("HexEditor");
    setFocusPolicy(Qt::StrongFocus);
    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fontOffset_ = fixed;
    fontHex_ = fixed;
    fontData_ = fixed;
    verticalScrollBar()->setRange(0, kScrollMax);
    verticalScrollBar()->setSingleStep(1);
    verticalScrollBar()->setPageStep(1);
    // actionTriggered arrives before the slider's new position becomes its value, so
    // scrollBarAction can still replace the position with one that fits the new top.
    connect(verticalScrollBar(), &QScrollBar::actionTriggered, this,
            [this](int action) { scrollBarAction(action); });
    horizontalScrollBar()->setSingleStep(16);
    try {
        searchBuffer_.resize(kSearchChunkSize);
    } catch (const std::bad_alloc&) {
        searchBuffer_.clear();  // searchData then has nothing to do
    }
    measure();
    layout();
}

THexEditor::~THexEditor() = default;

// ---- Stream, fonts and layout -----------------------------------------------

void THexEditor::setStream(TStream* stream) {
    stream_ = stream;
    if (!stream_) {
        return;
    }
    stream_->Seek(0, TSeekOrigin::soBeginning);
    // The top has to be reset before layout, which reads the page at topOffset_; otherwise the new
    // stream would open at the old stream's position.
    topOffset_ = 0;
    layout();
    viewport()->update();
}

void THexEditor::setFontOffset(const QFont& font) {
    fontOffset_ = font;
    measure();
    layout();
    viewport()->update();
}

void THexEditor::setFontHex(const QFont& font) {
    fontHex_ = font;
    measure();
    layout();
    viewport()->update();
}

void THexEditor::setFontData(const QFont& font) {
    fontData_ = font;
    measure();
    layout();
    viewport()->update();
}

// Derives the column widths and the row height from the three fonts and the widget's own font. It
// must run again after a font change, and layout after it, since the number of rows that fit
// depends on rowHeight_.
void THexEditor::measure() {
    const QFontMetrics fo(fontOffset_);
    const QFontMetrics fh(fontHex_);
    const QFontMetrics fd(fontData_);
    colWidths_[0] = fo.horizontalAdvance("640000000000") + 2;
    colWidths_[1] = fo.horizontalAdvance("109951162777600") + 2;
    // The hex headings keep the grid's own font, the character headings use
    // the offset font. A pane's columns are as wide as its widest heading
    // needs: a two-digit index over a one-character column would otherwise
    // run into its neighbours. One width per pane keeps the bytes evenly
    // spaced.
    const auto widestHeading = [](const QFontMetrics& metrics) {
        int widest = 0;
        for (int index = 0; index < 16; ++index) {
            widest = std::max(widest, metrics.horizontalAdvance(QString::number(index)));
        }
        return widest;
    };
    const int hexWidth = std::max(fh.horizontalAdvance("AA"), widestHeading(QFontMetrics(font())));
    const int charWidth = std::max(fd.horizontalAdvance("W"), widestHeading(fo));
    for (int c = 2; c < kColCount; ++c) {
        // Only the separator keeps this default width: the loop starts after the two offset
        // columns, and both byte panes override it.
        int width = fd.horizontalAdvance("W");
        if (isHexCol(c)) {
            width = hexWidth;
        } else if (isCharCol(c)) {
            width = charWidth;
        }
        colWidths_[static_cast<size_t>(c)] = width + 4;
    }
    const int textHeight = std::max({fo.boundingRect("640000000000109951162777600").height(),
                                     fh.boundingRect("AA").height(), fd.height()});
    rowHeight_ = textHeight + 4;
}

// Works out how many rows fit, then reloads the page at the current top. A viewport 400 high with
// rows of 18 gives 396 / 18 = 22 rows, the header among them, so 21 data rows and a page of 336
// bytes. Without a stream only the header row is left.
void THexEditor::layout() {
    if (stream_) {
        // At least one data row, so that every page moves the view on.
        rowCount_ = std::max(2, (viewport()->height() - 4) / std::max(1, rowHeight_));
        pageSize_ = (rowCount_ - 1) * 16;
        const int64_t size = stream_->Size();
        // A hundredth of the stream, counted in pages, is the step for Ctrl with Page Up or Page
        // Down. With 336-byte pages a stream of 1073741824 bytes has 3195660 full pages, so the
        // step is 31956; below 200 pages it is 1.
        pageStep_ = static_cast<int32_t>(std::max<int64_t>(1, (size / pageSize_) / 100));
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    } else {
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        rowCount_ = 1;
        pageSize_ = 0;
        topOffset_ = 0;
    }
    // A smaller window may have fewer rows than before, so the cursor is pulled back onto the last
    // data row.
    cursorRow_ = std::clamp(cursorRow_, 1, std::max(1, rowCount_ - 1));
    horizontalScrollBar()->setRange(0, std::max(0, totalWidth() - viewport()->width()));
    horizontalScrollBar()->setPageStep(std::max(1, viewport()->width()));
    if (stream_) {
        readPage(topOffset_);
        updateScrollBar();
    }
}

// Needs a stream and a page of at least the given number of bytes. The whole page is filled first,
// so whatever a short or failed read does not deliver keeps the fill byte instead of data from the
// previous page.
void THexEditor::fillPage(std::vector<uint8_t>& page, int64_t offset, int64_t bytes) const {
    std::fill(page.begin(), page.end(), kFillByte);
    if (bytes <= 0) {
        return;
    }
    // A failed read leaves the fill byte, so unread bytes show as 23 and #.
    try {
        if (stream_->Seek(offset, TSeekOrigin::soBeginning) == offset) {
            stream_->Read(page.data(), bytes);
        }
    } catch (const std::exception&) {
    }
}

// Sets topOffset_ to the offset after clamping it into the stream, so callers may pass a value
// that is negative or past the end. For an empty stream the top becomes 0 and the page holds only
// fill bytes.
void THexEditor::readPage(int64_t offset) {
    if (!stream_ || pageSize_ <= 0) {
        return;
    }
    const int64_t size = stream_->Size();
    offset = std::max<int64_t>(0, std::min(offset, size - 1));
    topOffset_ = offset;
    try {
        page_.resize(static_cast<size_t>(pageSize_));
    } catch (const std::bad_alloc&) {
        // With an empty page byteText finds no byte for any cell and shows the marks for absent
        // bytes, so drawing goes on without memory for the page.
        page_.clear();
        return;
    }
    // Near the end only the remaining bytes are requested: at offset 992 of a 1000-byte stream
    // that is 8 bytes, whatever the page size.
    fillPage(page_, offset, std::min<int64_t>(pageSize_, size - offset));
}

// ---- Scrolling ----------------------------------------------------------------

int64_t THexEditor::highestTop() const {
    // The top at which the stream's last byte falls into the last cell of the page. For 1000 bytes
    // and a 336-byte page it is 664; a stream shorter than a page gives 0.
    return std::max<int64_t>(0, stream_->Size() - pageSize_);
}

// An unchanged top returns early, so holding a key at either end of the stream does not read the
// same page over and over.
void THexEditor::scrollTo(int64_t top) {
    if (!stream_ || top == topOffset_) {
        return;
    }
    readPage(top);
    updateScrollBar();
    viewport()->update();
}

void THexEditor::lineDown() {
    if (stream_) {
        scrollTo(std::min(topOffset_ + 16, highestTop()));
    }
}

void THexEditor::lineUp() {
    if (stream_) {
        scrollTo(std::max<int64_t>(topOffset_ - 16, 0));
    }
}

void THexEditor::pageDown(int64_t n) {
    if (stream_) {
        scrollTo(std::min(topOffset_ + n * pageSize_, highestTop()));
    }
}

void THexEditor::pageUp(int64_t n) {
    if (stream_) {
        scrollTo(std::max<int64_t>(topOffset_ - n * pageSize_, 0));
    }
}

void THexEditor::toTop() {
    scrollTo(0);
}

void THexEditor::toBottom() {
    if (stream_) {
        // The difference is negative for a stream shorter than a page; readPage then clamps it to
        // 0.
        scrollTo(stream_->Size() - pageSize_);
    }
}

// Maps the top to its share of the whole stream, so a top at half the stream puts the thumb near
// 32768. An empty stream is left out because its size is the divisor.
void THexEditor::updateScrollBar() {
    if (!stream_) {
        return;
    }
    const int64_t size = stream_->Size();
    if (size <= 0) {
        return;
    }
    const long double pos = std::nearbyint(static_cast<long double>(topOffset_) /
                                           static_cast<long double>(size) * kScrollMax);
    // While this flag is set scrollBarAction ignores what the bar reports, so a position written
    // by the view is not taken for a scroll by the user.
    updatingScrollBar_ = true;
    verticalScrollBar()->setValue(static_cast<int>(pos));
    updatingScrollBar_ = false;
}

// Steps and pages move the view by rows and pages of the stream, not by the slider's own units,
// because one unit of 65536 positions can stand for a great many bytes on a large disk.
void THexEditor::scrollBarAction(int action) {
    if (!stream_ || updatingScrollBar_) {
        return;
    }
    switch (action) {
        case QAbstractSlider::SliderSingleStepAdd:
            lineDown();
            break;
        case QAbstractSlider::SliderSingleStepSub:
            lineUp();
            break;
        case QAbstractSlider::SliderPageStepAdd:
            pageDown(1);
            break;
        case QAbstractSlider::SliderPageStepSub:
            pageUp(1);
            break;
        case QAbstractSlider::SliderToMinimum:
            toTop();
            break;
        case QAbstractSlider::SliderToMaximum:
            toBottom();
            break;
        case QAbstractSlider::SliderMove: {
            const long double span =
                static_cast<long double>(std::max<int64_t>(0, stream_->Size() - pageSize_));
            // The thumb's range is spread over the tops up to the last full page, and the result
            // is cut down to a row start. With 1000000 bytes and a 336-byte page, position 1000
            // gives 1000 * 999664 / 65535, rounded to 15254, and so top 15248.
            const auto top = static_cast<int64_t>(
                std::nearbyint(verticalScrollBar()->sliderPosition() * span / kScrollMax));
            scrollTo(top & ~int64_t{15});
            return;  // the thumb stays where the user holds it
        }
        default:
            return;
    }
    // The slider takes the position that matches the new top, not the step
    // it would have made by itself.
    const int64_t size = stream_->Size();
    // This is also needed when nothing scrolled: at the end of the stream scrollTo returns early,
    // and the thumb would otherwise keep the step the slider made.
    if (size > 0) {
        verticalScrollBar()->setSliderPosition(static_cast<int>(std::nearbyint(
            static_cast<long double>(topOffset_) / static_cast<long double>(size) * kScrollMax)));
    }
}

// The distances are not needed, because paintEvent reads the horizontal position afresh and draws
// everything visible.
void THexEditor::scrollContentsBy(int, int) {
    viewport()->update();
}

// An offset already on the page changes nothing, not even the cursor. Otherwise its row becomes
// the first data row: offset 1000 gives top 992, and the cursor goes to the ninth byte of row 1.
void THexEditor::goToOffset(int64_t offset) {
    if (!stream_) {
        return;
    }
    if (offset >= topOffset_ && offset < topOffset_ + pageSize_) {
        return;
    }
    // The page comes first, since moveCursorToOffset accepts only offsets inside the page that
    // topOffset_ describes.
    readPage(offset & ~int64_t{15});
    updateScrollBar();
    moveCursorToOffset(offset);
    viewport()->update();
}

// ---- Cursor and selection ------------------------------------------------------

int64_t THexEditor::cellOffset(int col, int row) const {
    // The header row, the offset columns, the separator and cells past the end of the stream have
    // no byte and give -1. With top 4096, row 3 and column 7 the result is 4096 + 32 + 5 = 4133.
    if (!stream_ || row < 1 || !(isHexCol(col) || isCharCol(col))) {
        return -1;
    }
    const int64_t offset = topOffset_ + (row - 1) * 16 + byteIndexOfCol(col);
    return offset < stream_->Size() ? offset : -1;
}

// Both ends belong to the selection and may be in either order, as after a drag upwards. With only
// one end set nothing is selected. Since the test is on offsets, a selected byte lights up in both
// panes.
bool THexEditor::isCellSelected(int col, int row) const {
    if (selStart_ == -1 || selEnd_ == -1) {
        return false;
    }
    const int64_t offset = cellOffset(col, row);
    return offset != -1 && offset >= std::min(selStart_, selEnd_) &&
           offset <= std::max(selStart_, selEnd_);
}

void THexEditor::DoSelectionChange() {
    if (OnSelectionChange) {
        OnSelectionChange(this, selStart_, selEnd_);
    }
}

// Moves the cursor along if the offset is on the page, which setSelEnd does not do. An unchanged
// offset raises no event.
void THexEditor::setSelStart(int64_t offset) {
    if (offset == selStart_) {
        return;
    }
    selStart_ = offset;
    moveCursorToOffset(offset);
    DoSelectionChange();
    viewport()->update();
}

void THexEditor::setSelEnd(int64_t offset) {
    if (offset == selEnd_) {
        return;
    }
    selEnd_ = offset;
    DoSelectionChange();
    viewport()->update();
}

// Has three cases. A plain move starts a new selection at the cell's byte and clears the end; an
// extending move leaves the ends to afterCursorMove; a move made by moveCursorToOffset changes
// only the cursor. Column and row are clamped to the data cells, so callers may overshoot.
void THexEditor::selectCellAt(int col, int row, bool extend) {
    if (rowCount_ < 2) {
        return;
    }
    col = std::clamp(col, kFixedCols, kColCount - 1);
    row = std::clamp(row, 1, rowCount_ - 1);
    extend = extend || selectActive_;
    cursorOffset_ = cellOffset(col, row);
    if (!extend && !internalMove_) {
        // On the separator or past the end of the stream there is no byte, so the previous start
        // stays and is what the cursor event reports.
        if (cursorOffset_ != -1) {
            selStart_ = cursorOffset_;
        }
        selEnd_ = -1;
        // The handler runs before cursorCol_ and cursorRow_ are updated, while cursorOffset_ is
        // already the new one.
        if (OnCursorChange) {
            OnCursorChange(this, selStart_);
        }
    }
    cursorCol_ = col;
    cursorRow_ = row;
    afterCursorMove(extend && !internalMove_);
}

// The first extending move without a start sets the start, and later ones move the end.
// setSelStart calls moveCursorToOffset in turn, which finds the cursor already on that cell and
// stops there, so the calls do not go round in a circle.
void THexEditor::afterCursorMove(bool extend) {
    cursorOffset_ = cellOffset(cursorCol_, cursorRow_);
    if (extend && cursorOffset_ != -1) {
        if (selStart_ == -1) {
            setSelStart(cursorOffset_);
        } else {
            setSelEnd(cursorOffset_);
        }
    }
    viewport()->update();
}

// Keeps the cursor in its current pane. With top 4096, offset 4133 is 37 bytes in, so row 3 and
// column 7, or column 24 in the character pane. On the separator there is no pane to keep, and the
// cursor stays put.
void THexEditor::moveCursorToOffset(int64_t offset) {
    if (!stream_ || offset < topOffset_ || offset >= topOffset_ + pageSize_) {
        return;
    }
    const int64_t rel = offset - topOffset_;
    int col = 0;
    if (isHexCol(cursorCol_)) {
        col = static_cast<int>(rel % 16) + 2;
    } else if (isCharCol(cursorCol_)) {
        col = static_cast<int>(rel % 16) + 19;
    } else {
        return;
    }
    const int row = static_cast<int>(rel / 16) + 1;
    if (col == cursorCol_ && row == cursorRow_) {
        // The same cell over a new page: its byte is the new one.
        cursorOffset_ = cellOffset(col, row);
        return;
    }
    // Without this flag selectCellAt would treat the move as a user's click and overwrite the
    // selection that is just being set.
    internalMove_ = true;
    selectCellAt(col, row, false);
    internalMove_ = false;
}

void THexEditor::moveCursorBy(int dcol, int drow, bool extend) {
    if (rowCount_ < 2) {
        return;
    }
    const int row = cursorRow_ + drow;
    // At the first or last data row the page moves and the cursor stays on
    // its row, now over the next bytes.
    if (row < 1) {
        lineUp();
    } else if (row > rowCount_ - 1) {
        lineDown();
    }
    // Columns do not wrap into the next row: the clamp in selectCellAt holds the cursor at the
    // first hex cell on the left and the last character cell on the right.
    selectCellAt(cursorCol_ + dcol, row, extend);
}

// ---- Keys and mouse ------------------------------------------------------------

bool THexEditor::event(QEvent* e) {
    // Tab belongs to the grid (the other pane), not to the focus chain.
    if (e->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(e);
        // Without a stream Tab falls through to the base class and moves the focus as usual.
        // Shift+Tab arrives as a different key, Key_Backtab, and so always goes there.
        if (key->key() == Qt::Key_Tab && stream_) {
            keyPressEvent(key);
            return true;
        }
    }
    return QAbstractScrollArea::event(e);
}

void THexEditor::keyPressEvent(QKeyEvent* e) {
    if (!stream_) {
        e->ignore();
        return;
    }
    const bool ctrl = e->modifiers() & Qt::ControlModifier;
    const bool shift = e->modifiers() & Qt::ShiftModifier;
    switch (e->key()) {
        case Qt::Key_Tab:
            if (isHexCol(cursorCol_)) {
                // The panes lie 17 columns apart, so the cursor lands on the same byte in the
                // other one, for example from column 7 to 24.
                selectCellAt(cursorCol_ + 17, cursorRow_, false);
            } else if (isCharCol(cursorCol_)) {
                selectCellAt(cursorCol_ - 17, cursorRow_, false);
            } else {
                // This leaves the separator, from which the next column is the first character
                // cell.
                selectCellAt(cursorCol_ + 1, cursorRow_, false);
            }
            break;
        case Qt::Key_PageUp:
            pageUp(ctrl ? pageStep_ : 1);
            // The cursor stays on its cell, but the cell now covers another byte, so selecting it
            // again updates the cursor offset and the selection.
            selectCellAt(cursorCol_, cursorRow_, shift);
            break;
        case Qt::Key_PageDown:
            pageDown(ctrl ? pageStep_ : 1);
            selectCellAt(cursorCol_, cursorRow_, shift);
            break;
        case Qt::Key_Home:
        case Qt::Key_End:
            if (!ctrl) {
                e->ignore();
                return;
            }
            if (e->key() == Qt::Key_Home) {
                toTop();
            } else {
                toBottom();
            }
            selectCellAt(cursorCol_, cursorRow_, shift);
            break;
        case Qt::Key_Up:
            moveCursorBy(0, -1, shift);
            break;
        case Qt::Key_Down:
            moveCursorBy(0, 1, shift);
            break;
        case Qt::Key_Left:
            moveCursorBy(-1, 0, shift);
            break;
        case Qt::Key_Right:
            moveCursorBy(1, 0, shift);
            break;
        default:
            e->ignore();
            return;
    }
    e->accept();
}

// Sets col and row even when it returns false, which mouseMoveEvent relies on during a drag. Right
// of the grid col is the last column, and row may lie below the last one.
bool THexEditor::cellAt(const QPoint& pos, int& col, int& row) const {
    row = pos.y() / std::max(1, rowHeight_);
    const int x = pos.x() + horizontalScrollBar()->value();
    int left = 0;
    for (int c = 0; c < kColCount; ++c) {
        const int w = colWidths_[static_cast<size_t>(c)];
        if (x >= left && x < left + w) {
            col = c;
            return row < rowCount_;
        }
        left += w;
    }
    col = kColCount - 1;
    return false;
}

void THexEditor::mousePressEvent(QMouseEvent* e) {
    setFocus(Qt::MouseFocusReason);
    int col = 0;
    int row = 0;
    if (e->button() != Qt::LeftButton || !stream_ || !cellAt(e->position().toPoint(), col, row) ||
        row < 1 || col < kFixedCols) {
        QAbstractScrollArea::mousePressEvent(e);
        return;
    }
    // A plain press puts the selection start here, and the drag that follows only moves the end.
    selectCellAt(col, row, e->modifiers() & Qt::ShiftModifier);
    mouseSelecting_ = true;
}

void THexEditor::mouseMoveEvent(QMouseEvent* e) {
    if (!mouseSelecting_ || !stream_) {
        QAbstractScrollArea::mouseMoveEvent(e);
        return;
    }
    int col = 0;
    int row = 0;
    // The result is not checked, because a drag may leave the grid and selectCellAt clamps the
    // cell.
    cellAt(e->position().toPoint(), col, row);
    // On the first and last data rows, or beyond them, each mouse move also scrolls one row, which
    // lets a drag select more than one page.
    if (row <= 1) {
        lineUp();
    } else if (row >= rowCount_ - 1) {
        lineDown();
    }
    selectCellAt(col, row, true);
}

void THexEditor::mouseReleaseEvent(QMouseEvent* e) {
    mouseSelecting_ = false;
    QAbstractScrollArea::mouseReleaseEvent(e);
}

void THexEditor::wheelEvent(QWheelEvent* e) {
    if (!stream_) {
        QAbstractScrollArea::wheelEvent(e);
        return;
    }
    const int dy = e->angleDelta().y();
    if (dy != 0) {
        // The wheel moves the cursor one row per event, however large the turn, so the page
        // scrolls only once the cursor is on its first or last data row.
        moveCursorBy(0, dy > 0 ? -1 : 1, false);
    }
    e->accept();
}

void THexEditor::resizeEvent(QResizeEvent* e) {
    QAbstractScrollArea::resizeEvent(e);
    layout();
}

// ---- Cell texts and drawing ------------------------------------------------------

std::string THexEditor::offsetText(int col, int64_t rowOffset) const {
    return col == 0 ? Format("%12xh", rowOffset) : Format("%15dd", rowOffset);
}

// Page, top and size are passed in, so the text can be made for a page other than the one on
// screen. A cell past the stream or the page shows ## or #, while a byte that could not be read is
// present and shows the fill byte as 23 and #.
std::string THexEditor::byteText(int col, int row, const std::vector<uint8_t>& page, int64_t top,
                                 int64_t size) const {
    const int64_t index = static_cast<int64_t>(row - 1) * 16 + byteIndexOfCol(col);
    const bool present =
        top + index < size && index < static_cast<int64_t>(page.size()) && index >= 0;
    if (!present) {
        return isHexCol(col) ? "##" : "#";
    }
    const uint8_t b = page[static_cast<size_t>(index)];
    // The character is the raw byte, not UTF-8; paintCell decodes it as Latin-1, which maps each
    // byte to exactly one character.
    return isHexCol(col) ? Format("%.2x", b) : std::string(1, static_cast<char>(b));
}

std::string THexEditor::cellText(int col, int row) const {
    if (row == 0) {
        if (col < kFixedCols) {
            return "";
        }
        return col == kSeparatorCol ? " " : std::to_string(byteIndexOfCol(col));
    }
    if (col < kFixedCols) {
        return offsetText(col, topOffset_ + static_cast<int64_t>(row - 1) * 16);
    }
    if (col == kSeparatorCol) {
        return " ";
    }
    return byteText(col, row, page_, topOffset_, stream_ ? stream_->Size() : 0);
}

int THexEditor::columnLeft(int col) const {
    int left = 0;
    for (int c = 0; c < col; ++c) {
        left += colWidths_[static_cast<size_t>(c)];
    }
    return left;
}

int THexEditor::totalWidth() const {
    return columnLeft(kColCount);
}

int THexEditor::fullWidth() const {
    return totalWidth() + verticalScrollBar()->sizeHint().width() + 2 * frameWidth();
}

// Draws in layers: background, grid lines, cursor frame, text, and last the block line, so that no
// later step of the cell covers it.
void THexEditor::paintCell(QPainter& painter, int col, int row, const QRect& rect) {
    const QPalette& pal = palette();
    const bool fixed = row == 0 || col < kFixedCols;
    const bool isCursor = stream_ && col == cursorCol_ && row == cursorRow_ && row > 0;
    QColor background = fixed ? pal.color(QPalette::Button) : pal.color(QPalette::Base);
    if (!fixed && isCellSelected(col, row)) {
        background = pal.color(QPalette::Highlight).lighter(150);
    }
    painter.fillRect(rect, background);
    painter.setPen(pal.color(QPalette::Mid));
    painter.drawLine(rect.topRight(), rect.bottomRight());
    painter.drawLine(rect.bottomLeft(), rect.bottomRight());
    if (isCursor) {
        painter.setPen(QPen(pal.color(QPalette::Highlight), 1, Qt::SolidLine));
        // drawRect with a one-pixel pen reaches one pixel beyond the rectangle's width and height,
        // so the frame is made smaller to stay within the cell.
        painter.drawRect(rect.adjusted(0, 0, -1, -1));
    }

    const std::string text = cellText(col, row);
    if (!text.empty()) {
        if (col < kFixedCols || (row == 0 && isCharCol(col))) {
            painter.setFont(fontOffset_);
        } else if (row > 0 && isHexCol(col)) {
            painter.setFont(fontHex_);
        } else if (row > 0 && isCharCol(col)) {
            painter.setFont(fontData_);
        } else {
            painter.setFont(font());
        }
        painter.setPen(Qt::black);
        QString shown = QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
        // Control characters have no glyph: they are drawn as nothing rather
        // than as the font's empty boxes.
        for (QChar& ch : shown) {
            if (ch.unicode() < 32 || (ch.unicode() >= 0x7F && ch.unicode() < 0xA0)) {
                ch = QChar(' ');
            }
        }
        painter.save();
        // The clip keeps wide glyphs out of the neighbouring cells; restore removes it again
        // before the block line is drawn.
        painter.setClipRect(rect);
        painter.drawText(rect.adjusted(2, 2, 0, 0),
                         Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, shown);
        painter.restore();
    }

    // Block starts show as a red line across the row.
    const int64_t rowOffset = topOffset_ + static_cast<int64_t>(row - 1) * 16;
    // The test for a positive block size also guards the division. With 512-byte blocks and top
    // 496, row 2 starts at 512 and gets the line.
    if (row >= 1 && stream_ && blockSize_ > 0 && rowOffset % blockSize_ == 0) {
        painter.setPen(Qt::red);
        painter.drawLine(rect.topLeft(), rect.topRight());
    }
}

void THexEditor::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    painter.fillRect(viewport()->rect(), palette().color(QPalette::Window));
    const int hx = horizontalScrollBar()->value();
    for (int row = 0; row < rowCount_; ++row) {
        const int top = row * rowHeight_;
        if (top > viewport()->height()) {
            break;
        }
        int left = -hx;
        for (int col = 0; col < kColCount; ++col) {
            const int w = colWidths_[static_cast<size_t>(col)];
            // Columns scrolled out of view are skipped, but left still advances past them so that
            // the following ones land in the right place.
            if (left + w >= 0 && left <= viewport()->width()) {
                paintCell(painter, col, row, QRect(left, top, w, rowHeight_));
            }
            left += w;
        }
    }
}

}  // namespace kv
