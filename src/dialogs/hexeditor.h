// THexEditor: a read-only hex view of a stream. Each row shows 16 bytes: the
// row's offset in hexadecimal and in decimal, the bytes as hex pairs, a blank
// separator column and the same bytes as characters. Offsets are 64-bit, so a
// whole disk can be shown through a disk stream; the view never holds more
// than the page on screen and reads it again whenever it moves. It keeps a
// byte selection as two offsets, searches the stream chunk by chunk with hit
// and progress events, and turns the page or the selection into text.
//
// The view draws its own 35-column grid on a QAbstractScrollArea: column 0
// the hex offset, 1 the decimal offset, 2-17 the hex cells, 18 the separator,
// 19-34 the character cells; row 0 is the header. Its vertical scroll bar
// runs from 0 to 65535 over the whole stream.
#pragma once

#include <QAbstractScrollArea>
#include <QFont>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kv {

class TStream;

class THexEditor : public QAbstractScrollArea {
    Q_OBJECT
public:
    static constexpr int kColCount = 35;
    static constexpr int kFixedCols = 2;
    static constexpr int kSeparatorCol = 18;
    static constexpr int64_t kSearchChunkSize = 524288;
    static constexpr int64_t kMaxDumpBytes = 134217728;
    static constexpr int kScrollMax = 65535;

    using TCursorEvent = std::function<void(THexEditor* sender, int64_t offset)>;
    using THexSelectionEvent = std::function<void(THexEditor* sender, int64_t start, int64_t end)>;
    using TSearchHitEvent = std::function<void(THexEditor* sender, int64_t offset, int32_t length)>;
    using TSearchProgressEvent =
        std::function<void(THexEditor* sender, int64_t searchPos, int32_t percent)>;

    explicit THexEditor(QWidget* parent = nullptr);
    ~THexEditor() override;

    // ---- Stream (not owned; the owner detaches it before freeing it)
    // The width the grid takes with every column in view: the columns, the
    // vertical scroll bar and the frame.
    int fullWidth() const;
    void setStream(TStream* stream);
    TStream* Stream() const { return stream_; }

    // ---- Fonts of the offset columns, the hex cells and the character cells
    const QFont& FontOffset() const { return fontOffset_; }
    const QFont& FontHex() const { return fontHex_; }
    const QFont& FontData() const { return fontData_; }
    void setFontOffset(const QFont& font);
    void setFontHex(const QFont& font);
    void setFontData(const QFont& font);

    // ---- Page
    int64_t TopOffset() const { return topOffset_; }
    int32_t pageSize() const { return pageSize_; }
    // Rows on screen, the header row included.
    int RowCount() const { return rowCount_; }
    int columnWidth(int col) const { return colWidths_[static_cast<size_t>(col)]; }
    int rowHeight() const { return rowHeight_; }

    // ---- Moving
    void goToOffset(int64_t offset);
    void lineDown();
    void lineUp();
    void pageDown(int64_t n);
    void pageUp(int64_t n);
    void toTop();
    void toBottom();
    int32_t pageStep() const { return pageStep_; }

    // ---- Cursor and selection
    int64_t CursorOffset() const { return cursorOffset_; }
    int cursorCol() const { return cursorCol_; }
    int cursorRow() const { return cursorRow_; }
    // Moves the grid cursor to a cell as the user would; with extend set the
    // selection grows to it (as with Shift or a mouse drag).
    void selectCellAt(int col, int row, bool extend);
    int64_t SelStart() const { return selStart_; }
    int64_t SelEnd() const { return selEnd_; }
    void setSelStart(int64_t offset);
    void setSelEnd(int64_t offset);
    // The grid's range-select state: while on, cursor moves extend the
    // selection.
    bool SelectActive() const { return selectActive_; }
    void setSelectActive(bool on) { selectActive_ = on; }
    // The stream offset of a cell's byte; -1 for a column without a byte.
    int64_t cellOffset(int col, int row) const;
    bool isCellSelected(int col, int row) const;
    // The text the cell shows now.
    std::string cellText(int col, int row) const;

    // ---- Search
    int32_t BlockSize() const { return blockSize_; }
    void setBlockSize(int32_t size) { blockSize_ = size; }
    int32_t SearchBlockOffset() const { return searchBlockOffset_; }
    void setSearchBlockOffset(int32_t offset) { searchBlockOffset_ = offset; }
    bool CaseSensitive() const { return caseSensitive_; }
    void setCaseSensitive(bool on) { caseSensitive_ = on; }
    bool StopSearch() const { return stopSearch_; }
    void setStopSearch(bool stop) { stopSearch_ = stop; }
    bool SearchDone() const { return searchDone_; }
    bool isSearching() const { return searching_; }
    int64_t SearchPos() const { return searchPos_; }
    // Taken only with a stream and 0 <= offset < stream size.
    void setSearchPos(int64_t offset);
    int32_t getSearchProgress() const;
    // Searches from SearchPos for the byte string; returns when the data ends
    // or StopSearch is set (by an event handler).
    void searchData(const std::string& pattern);

    // ---- Text
    // The page on screen, or the selection (empty when an end is unset or
    // outside the stream, or above 128 MiB), as fixed-width text with CR LF
    // line ends, UTF-8 encoded.
    std::string dumpSelectionToText(bool visiblePageOnly);
    // The same dump for the bytes lo..hi, both included.
    std::string dumpRangeToText(int64_t lo, int64_t hi);

    // ---- Events
    TCursorEvent OnCursorChange;
    THexSelectionEvent OnSelectionChange;
    TSearchHitEvent OnSearchHit;
    TSearchProgressEvent OnSearchProgress;

protected:
    virtual void DoSelectionChange();

    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void measure();
    void layout();
    void readPage(int64_t offset);
    void fillPage(std::vector<uint8_t>& page, int64_t offset, int64_t bytes) const;
    int64_t highestTop() const;
    void scrollTo(int64_t top);
    void updateScrollBar();
    void scrollBarAction(int action);
    void moveCursorToOffset(int64_t offset);
    void afterCursorMove(bool extend);
    void moveCursorBy(int dcol, int drow, bool extend);
    bool cellAt(const QPoint& pos, int& col, int& row) const;
    int columnLeft(int col) const;
    int totalWidth() const;
    void paintCell(QPainter& painter, int col, int row, const QRect& rect);
    std::string offsetText(int col, int64_t rowOffset) const;
    std::string byteText(int col, int row, const std::vector<uint8_t>& page, int64_t top,
                         int64_t size) const;
    bool allowedStart(int64_t offset) const;
    void appendDumpPage(std::string& out, const std::vector<uint8_t>& page, int64_t top,
                        int dataRows, int64_t size) const;

    TStream* stream_ = nullptr;
    int64_t topOffset_ = 0;
    int32_t pageSize_ = 0;
    int32_t pageStep_ = 1;
    int rowCount_ = 1;
    int rowHeight_ = 18;
    std::vector<uint8_t> page_;
    std::vector<uint8_t> searchBuffer_;
    int32_t blockSize_ = 512;
    int64_t selStart_ = -1;
    int64_t selEnd_ = -1;
    int64_t cursorOffset_ = -1;
    int cursorCol_ = kFixedCols;
    int cursorRow_ = 1;
    int64_t searchPos_ = 0;
    int32_t searchBlockOffset_ = -1;
    bool caseSensitive_ = true;
    bool stopSearch_ = true;
    bool searchDone_ = false;
    bool searching_ = false;
    QFont fontOffset_;
    QFont fontHex_;
    QFont fontData_;
    std::array<int, kColCount> colWidths_{};
    bool selectActive_ = false;
    bool mouseSelecting_ = false;
    bool internalMove_ = false;
    bool updatingScrollBar_ = false;
};

}  // namespace kv
