// The hex view: search hits, text dumps, paging over a huge disk that must
// read only the rows on screen, selection and cursor.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTest>
#include <cstring>
#include <string>
#include <vector>

#include "dialogs/hexeditor.h"
#include "disks/disks.h"
#include "foundation/stream.h"

namespace test_hexeditor {

namespace {

using kv::THexEditor;

struct TMemStream {
    kv::TMemoryStream stream;
    explicit TMemStream(const std::string& bytes) {
        stream.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
        stream.SetPosition(0);
    }
};

std::vector<int64_t> searchAll(THexEditor& grid, const std::string& pattern) {
    std::vector<int64_t> hits;
    grid.OnSearchHit = [&](THexEditor*, int64_t offset, int32_t length) {
        EXPECT_EQ(length, static_cast<int32_t>(pattern.size()));
        hits.push_back(offset);
    };
    grid.setStopSearch(false);
    grid.searchData(pattern);
    return hits;
}

// Data rows of a dump: the lines after a line of "=" up to the next empty
// line or header.
int countDataRows(const std::string& dump) {
    int rows = 0;
    size_t start = 0;
    while (start < dump.size()) {
        size_t end = dump.find("\r\n", start);
        if (end == std::string::npos) {
            end = dump.size();
        }
        const std::string line = dump.substr(start, end - start);
        // Data rows start with the hex offset followed by "h".
        if (line.size() > 13 && line[12] == 'h') {
            ++rows;
        }
        start = end + 2;
    }
    return rows;
}

TEST(HexEditorSearch, HitsAreThoseOfOneScanWithoutOverlap) {
    struct Case {
        std::string data;
        std::string pattern;
        std::vector<int64_t> hits;
    };
    const std::vector<Case> cases = {
        {"AAAB", "AAB", {1}}, {"AAAA", "AA", {0, 2}}, {"xyzxyz", "xyz", {0, 3}},
        {"abc", "abcd", {}},  {"abc", "q", {}},
    };
    for (const Case& c : cases) {
        TMemStream mem(c.data);
        THexEditor grid;
        grid.setStream(&mem.stream);
        EXPECT_EQ(searchAll(grid, c.pattern), c.hits) << c.data << " / " << c.pattern;
        EXPECT_TRUE(grid.SearchDone());
    }
}

TEST(HexEditorSearch, OccurrenceAcrossTheChunkBoundaryIsFoundOnce) {
    std::string data(1048576, '\0');
    const std::string pattern = "KESTREL";
    // Starts 3 bytes before the 512 KiB boundary, so the first chunk holds
    // only a part of it.
    const size_t at = THexEditor::kSearchChunkSize - 3;
    std::memcpy(&data[at], pattern.data(), pattern.size());
    std::memcpy(&data[900000], pattern.data(), pattern.size());
    TMemStream mem(data);
    THexEditor grid;
    grid.setStream(&mem.stream);
    int progressEvents = 0;
    grid.OnSearchProgress = [&](THexEditor*, int64_t, int32_t) { ++progressEvents; };
    EXPECT_EQ(searchAll(grid, pattern), (std::vector<int64_t>{static_cast<int64_t>(at), 900000}));
    EXPECT_GE(progressEvents, 2);
    // The unexamined tail is shorter than the pattern.
    EXPECT_EQ(grid.SearchPos(), static_cast<int64_t>(data.size() - pattern.size() + 1));
}

TEST(HexEditorSearch, BlockOffsetCaseAndRestart) {
    std::string data(4096, '.');
    for (size_t at : {100u, 512u, 1030u, 2048u}) {
        std::memcpy(&data[at], "Key", 3);
    }
    TMemStream mem(data);
    THexEditor grid;
    grid.setStream(&mem.stream);

    grid.setSearchBlockOffset(0);
    EXPECT_EQ(searchAll(grid, "Key"), (std::vector<int64_t>{512, 2048}));
    grid.setSearchBlockOffset(6);
    grid.setSearchPos(1);
    EXPECT_EQ(searchAll(grid, "Key"), (std::vector<int64_t>{1030}));

    grid.setSearchBlockOffset(-1);
    grid.setSearchPos(0);
    EXPECT_TRUE(searchAll(grid, "KEY").empty()) << "exact by default";
    grid.setCaseSensitive(false);
    grid.setSearchPos(0);
    EXPECT_EQ(searchAll(grid, "KEY"), (std::vector<int64_t>{100, 512, 1030, 2048}));
    // The search rests at the start of the tail shorter than the pattern; a
    // position outside the data is not taken.
    EXPECT_EQ(grid.SearchPos(), 4096 - 3 + 1);
    grid.setSearchPos(5000);
    EXPECT_EQ(grid.SearchPos(), 4096 - 3 + 1);
}

TEST(HexEditorSearch, BlockOffsetNoStartCanHaveFindsNothing) {
    // Starting just before a block boundary, where a wrongly wrapped
    // remainder would step back in front of the chunk read.
    std::string data(2048, 'K');
    TMemStream mem(data);
    THexEditor grid;
    grid.setStream(&mem.stream);
    for (const int32_t offset : {-5, 512, 4000}) {
        grid.setSearchBlockOffset(offset);
        grid.setSearchPos(510);
        EXPECT_TRUE(searchAll(grid, "KK").empty()) << offset;
        EXPECT_TRUE(grid.SearchDone()) << offset;
    }
}

TEST(HexEditorSearch, SearchFromTheEndStartsAgainAtZero) {
    TMemStream mem("....key");
    THexEditor grid;
    grid.setStream(&mem.stream);
    EXPECT_EQ(searchAll(grid, "key"), (std::vector<int64_t>{4}));
    EXPECT_EQ(grid.SearchPos(), 7);
    EXPECT_EQ(searchAll(grid, "key"), (std::vector<int64_t>{4}));
}

TEST(HexEditorSearch, HandlerThatStopsLeavesThePositionAfterTheHit) {
    TMemStream mem("..ab..ab..");
    THexEditor grid;
    grid.setStream(&mem.stream);
    std::vector<int64_t> hits;
    grid.OnSearchHit = [&](THexEditor* g, int64_t offset, int32_t) {
        hits.push_back(offset);
        g->setStopSearch(true);
    };
    grid.setStopSearch(false);
    grid.searchData("ab");
    EXPECT_EQ(grid.SearchPos(), 4);
    EXPECT_FALSE(grid.SearchDone());
    grid.setStopSearch(false);
    grid.searchData("ab");
    EXPECT_EQ(hits, (std::vector<int64_t>{2, 6}));
}

TEST(HexEditorDump, OneAndThirtyTwoBytesGiveOneAndTwoRows) {
    std::string data(256, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i);
    }
    TMemStream mem(data);
    THexEditor grid;
    grid.resize(900, 400);
    grid.setStream(&mem.stream);

    grid.setSelStart(40);
    grid.setSelEnd(40);
    const std::string one = grid.dumpSelectionToText(false);
    EXPECT_EQ(countDataRows(one), 1) << one;
    // The row starts at the selection: its first hex cell is byte 40 (0x28).
    EXPECT_NE(one.find("28h"), std::string::npos);

    grid.setSelStart(100);
    grid.setSelEnd(69);  // backwards: the same 32 bytes
    const std::string two = grid.dumpSelectionToText(false);
    EXPECT_EQ(countDataRows(two), 2) << two;
    EXPECT_EQ(two.find("\r\n"), 0u);
    EXPECT_NE(two.find("\r\n===="), std::string::npos);

    // An unset end, an end outside the data or a selection above 128 MiB
    // dump nothing.
    grid.setSelEnd(-1);
    EXPECT_EQ(grid.dumpSelectionToText(false), "");
    grid.setSelEnd(256);
    EXPECT_EQ(grid.dumpSelectionToText(false), "");
}

TEST(HexEditorDump, LongSelectionPagesRepeatTheHeader) {
    TMemStream mem(std::string(4096, 'z'));
    THexEditor grid;
    grid.resize(900, 200);
    grid.setStream(&mem.stream);
    const int rows = grid.RowCount() - 1;
    ASSERT_GE(rows, 1);
    const std::string dump = grid.dumpRangeToText(0, 4095);
    EXPECT_EQ(countDataRows(dump), 256);
    size_t headers = 0;
    for (size_t at = dump.find("\r\n===="); at != std::string::npos;
         at = dump.find("\r\n====", at + 1)) {
        ++headers;
    }
    EXPECT_EQ(headers, static_cast<size_t>((256 + rows - 1) / rows));
}

// Every heading fits its column, in the font it is drawn with (the offset
// font over the characters, the grid's font over the hex pairs), also when
// the character font is narrower than the offset font; the columns of a
// pane share one width.
TEST(HexEditorPage, EachHeadingFitsItsColumn) {
    THexEditor grid;
    QFont narrow = grid.FontData();
    narrow.setPointSizeF(narrow.pointSizeF() * 0.6);
    for (const QFont& data : {grid.FontData(), narrow}) {
        grid.setFontData(data);
        for (int col = THexEditor::kFixedCols; col < THexEditor::kColCount; ++col) {
            const QFont& font = col > THexEditor::kSeparatorCol ? grid.FontOffset() : grid.font();
            const int textWidth =
                QFontMetrics(font).horizontalAdvance(QString::fromStdString(grid.cellText(col, 0)));
            EXPECT_LE(textWidth + 2, grid.columnWidth(col)) << "column " << col;
            // The bytes of a pane stay evenly spaced.
            if (col > THexEditor::kFixedCols && col != THexEditor::kSeparatorCol &&
                col != THexEditor::kSeparatorCol + 1) {
                EXPECT_EQ(grid.columnWidth(col), grid.columnWidth(col - 1)) << "column " << col;
            }
        }
    }
}

TEST(HexEditorPage, WithoutAStreamOnlyTheHeaderShows) {
    THexEditor grid;
    grid.resize(900, 400);
    grid.show();
    EXPECT_EQ(grid.RowCount(), 1);
    EXPECT_EQ(grid.pageSize(), 0);
    EXPECT_EQ(grid.cellText(2, 0), "0");
    EXPECT_EQ(grid.cellText(34, 0), "15");
    EXPECT_EQ(grid.dumpSelectionToText(true), "");
    EXPECT_FALSE(grid.verticalScrollBar()->isVisible());
    // Keys do nothing without data.
    QTest::keyClick(&grid, Qt::Key_Down);
    EXPECT_EQ(grid.TopOffset(), 0);
}

TEST(HexEditorPage, ShortStreamShowsNoByteMarksAndRedBlockLines) {
    TMemStream mem(std::string(20, 'Q'));
    THexEditor grid;
    grid.resize(900, 300);
    grid.setStream(&mem.stream);
    grid.setBlockSize(16);
    ASSERT_GE(grid.RowCount(), 4);
    EXPECT_EQ(grid.cellText(0, 1), "           0h");
    EXPECT_EQ(grid.cellText(1, 2), "             16d");
    EXPECT_EQ(grid.cellText(2, 1), "51");
    EXPECT_EQ(grid.cellText(19, 1), "Q");
    EXPECT_EQ(grid.cellText(6, 2), "##");  // byte 20: past the end
    EXPECT_EQ(grid.cellText(23, 2), "#");
    EXPECT_EQ(grid.cellText(2, 3), "##");
    grid.toBottom();
    EXPECT_EQ(grid.TopOffset(), 0);

    // Rows at a multiple of the block size have a red top line.
    const QImage image = grid.viewport()->grab().toImage();
    const int x = grid.columnWidth(0) + grid.columnWidth(1) + 5;
    EXPECT_EQ(image.pixelColor(x, grid.rowHeight() * 2), QColor(Qt::red));
    grid.setBlockSize(32);
    const QImage image32 = grid.viewport()->grab().toImage();
    EXPECT_NE(image32.pixelColor(x, grid.rowHeight() * 2), QColor(Qt::red));
}

// A disk of any size whose reads are counted: every block reads as its
// number's low byte.
class TCountingDisk : public kv::TDisk {
public:
    explicit TCountingDisk(uint64_t blocks) : kv::TDisk("TCountingDisk") {
        setBlockSize(512);
        setBlockCount(blocks);
    }
    uint64_t blocksRead = 0;
    uint64_t lastBlock = 0;

protected:
    bool openImpl(bool) override { return true; }
    void closeImpl() override {}
    bool readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) override {
        auto* out = static_cast<uint8_t*>(buffer);
        for (uint32_t i = 0; i < count; ++i) {
            std::memset(out + static_cast<size_t>(i) * 512,
                        static_cast<int>((startBlock + i) & 0xFF), 512);
        }
        blocksRead += count;
        lastBlock = startBlock + count - 1;
        return true;
    }
    bool writeBlocksImpl(uint32_t, const void*, uint64_t) override { return false; }
};

TEST(HexEditorPage, PagingATebibyteDiskReadsOnlyTheVisibleRows) {
    const uint64_t blocks = (uint64_t{1} << 40) / 512;
    TCountingDisk disk(blocks);
    kv::TDiskStream stream(&disk);
    THexEditor grid;
    grid.resize(900, 500);
    grid.show();
    QApplication::processEvents();
    grid.setStream(&stream);
    const int64_t page = grid.pageSize();
    ASSERT_GT(page, 0);
    // A page spans at most this many blocks.
    const uint64_t blocksPerPage = static_cast<uint64_t>(page) / 512 + 2;
    const auto step = [&](const char* what, auto&& move) {
        disk.blocksRead = 0;
        move();
        EXPECT_LE(disk.blocksRead, blocksPerPage) << what;
        EXPECT_EQ(disk.lastBlock, static_cast<uint64_t>(grid.TopOffset() + page - 1) / 512) << what;
    };
    step("bottom", [&] { grid.toBottom(); });
    EXPECT_EQ(grid.TopOffset(), static_cast<int64_t>(blocks * 512) - page);
    EXPECT_EQ(grid.cellText(2, grid.RowCount() - 1), "FF");
    EXPECT_EQ(grid.verticalScrollBar()->value(), THexEditor::kScrollMax);
    step("page up", [&] { grid.pageUp(1); });
    step("ctrl+page up", [&] { QTest::keyClick(&grid, Qt::Key_PageUp, Qt::ControlModifier); });
    step("thumb", [&] {
        grid.verticalScrollBar()->setSliderPosition(32768);
        grid.verticalScrollBar()->triggerAction(QAbstractSlider::SliderMove);
    });
    EXPECT_NEAR(static_cast<double>(grid.TopOffset()), 0.5 * static_cast<double>(blocks * 512),
                1e-4 * static_cast<double>(blocks * 512));
    EXPECT_EQ(grid.TopOffset() % 16, 0);
    step("go to", [&] { grid.goToOffset(int64_t{700} * 1000 * 1000 * 1000 + 5); });
    EXPECT_EQ(grid.TopOffset(), int64_t{700} * 1000 * 1000 * 1000);
    step("top", [&] { QTest::keyClick(&grid, Qt::Key_Home, Qt::ControlModifier); });
    EXPECT_EQ(grid.TopOffset(), 0);
    // A repaint reads nothing.
    disk.blocksRead = 0;
    grid.viewport()->grab();
    EXPECT_EQ(disk.blocksRead, 0u);
}

TEST(HexEditorSelection, ClicksShiftAndKeysMoveCursorAndSelection) {
    std::string data(1024, 'a');
    TMemStream mem(data);
    THexEditor grid;
    grid.resize(900, 300);
    grid.setStream(&mem.stream);
    std::vector<int64_t> cursor;
    int selectionEvents = 0;
    grid.OnCursorChange = [&](THexEditor*, int64_t offset) { cursor.push_back(offset); };
    grid.OnSelectionChange = [&](THexEditor*, int64_t, int64_t) { ++selectionEvents; };

    grid.selectCellAt(5, 2, false);  // byte 16 + 3
    EXPECT_EQ(grid.CursorOffset(), 19);
    EXPECT_EQ(grid.SelStart(), 19);
    EXPECT_EQ(grid.SelEnd(), -1);
    EXPECT_EQ(cursor.back(), 19);
    EXPECT_EQ(selectionEvents, 0);

    QTest::keyClick(&grid, Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyClick(&grid, Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(grid.SelStart(), 19);
    EXPECT_EQ(grid.SelEnd(), 36);
    EXPECT_TRUE(grid.isCellSelected(2 + 3, 2));
    EXPECT_TRUE(grid.isCellSelected(19 + 4, 3));
    EXPECT_FALSE(grid.isCellSelected(2 + 5, 3));

    // Tab goes to the same byte in the other pane.
    QTest::keyClick(&grid, Qt::Key_Tab);
    EXPECT_EQ(grid.cursorCol(), 2 + 4 + 17);
    EXPECT_EQ(grid.CursorOffset(), 36);
    QTest::keyClick(&grid, Qt::Key_Tab);
    EXPECT_EQ(grid.cursorCol(), 2 + 4);

    // Down on the last row moves the page one line.
    grid.selectCellAt(2, grid.RowCount() - 1, false);
    const int64_t before = grid.CursorOffset();
    QTest::keyClick(&grid, Qt::Key_Down);
    EXPECT_EQ(grid.TopOffset(), 16);
    EXPECT_EQ(grid.CursorOffset(), before + 16);

    // Going to a byte off the page brings its row to the top and puts the
    // cursor on it.
    grid.goToOffset(1000);
    EXPECT_EQ(grid.TopOffset(), 992);
    EXPECT_EQ(grid.CursorOffset(), 1000);
}

TEST(HexEditorSelection, MouseDragSelectsFromPressToRelease) {
    TMemStream mem(std::string(1024, 'm'));
    THexEditor grid;
    grid.resize(900, 300);
    grid.show();
    QApplication::processEvents();
    grid.setStream(&mem.stream);
    const auto centre = [&](int col, int row) {
        int left = 0;
        for (int c = 0; c < col; ++c) {
            left += grid.columnWidth(c);
        }
        return QPoint(left + grid.columnWidth(col) / 2,
                      row * grid.rowHeight() + grid.rowHeight() / 2);
    };
    QTest::mousePress(grid.viewport(), Qt::LeftButton, {}, centre(2 + 5, 1));
    EXPECT_EQ(grid.SelStart(), 5);
    EXPECT_EQ(grid.SelEnd(), -1);
    QMouseEvent move(QEvent::MouseMove, centre(19 + 2, 3),
                     grid.viewport()->mapToGlobal(centre(19 + 2, 3)), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(grid.viewport(), &move);
    QTest::mouseRelease(grid.viewport(), Qt::LeftButton, {}, centre(19 + 2, 3));
    EXPECT_EQ(grid.SelStart(), 5);
    EXPECT_EQ(grid.SelEnd(), 34);
    EXPECT_EQ(grid.cursorCol(), 19 + 2);
    // A plain click afterwards collapses the selection to the clicked byte.
    QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, centre(2, 2));
    EXPECT_EQ(grid.SelStart(), 16);
    EXPECT_EQ(grid.SelEnd(), -1);
}

}  // namespace

}  // namespace test_hexeditor
