// The results grid: its own row selection flags and their repaint rule, the
// owner-drawn rows with the header as row 0, the check-box column toggled by
// any mouse button, cursor moves reported to the owner, header clicks, keys,
// and the in-place editor.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QPainter>
#include <QScrollBar>
#include <QTest>
#include <set>
#include <tuple>
#include <vector>

#include "views/tablebrowser.h"

namespace kv {
namespace {

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
public:
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            ++count;
        }
        return false;
    }
};

// One question the grid put to OnSelectCell, kept so that a test can compare the whole sequence.
// The defaulted equality is what lets EXPECT_EQ compare single calls and whole vectors of them.
struct SelectCall {
    int col, row;
    Qt::KeyboardModifiers modifiers;
    bool operator==(const SelectCall&) const = default;
};

// A grid of seven columns whose owner is the fixture itself: the callbacks draw, answer and store
// for it, and record what they were asked. Callback rows count the header as row 0, while item
// indexes start at 0, so item i is row i + 1 throughout the tests.
class Grid : public ::testing::Test {
protected:
    void SetUp() override {
        grid_.setColCount(7);
        for (int c = 0; c < 7; ++c) {
            grid_.setColWidth(c, 60);
        }
        grid_.setDefaultRowHeight(20);
        grid_.OnDrawCell = [this](int col, int row, QPainter& painter, const QRect& rect,
                                  TGridDrawState state) {
            // A set, so a cell painted several times in the same state counts once. The tests ask
            // whether a cell was drawn, not how often.
            drawn_.insert({col, row, state});
            // Blue marks a selected item. For the header this asks isSelected(-1), which is false,
            // so it comes out white.
            painter.fillRect(rect, grid_.isSelected(row - 1) ? Qt::blue : Qt::white);
        };
        grid_.OnGetCheckboxState = [this](int, int row, TCheckBoxState& state) {
            // For the header, or a row without an entry in checks_, the state stays as the grid
            // passed it in.
            if (row >= 1 && row - 1 < static_cast<int>(checks_.size())) {
                state = checks_[static_cast<size_t>(row - 1)];
            }
        };
        grid_.OnSetCheckboxState = [this](int col, int row, TCheckBoxState state) {
            setCalls_.push_back({col, row, state});
            // Row 2 writes checks_[1]. The entry exists once showWithItems has sized the vector,
            // so tests that toggle boxes call that first.
            checks_[static_cast<size_t>(row - 1)] = state;
        };
        grid_.OnSelectCell = [this](int col, int row, Qt::KeyboardModifiers modifiers,
                                    bool& canSelect) {
            selects_.push_back({col, row, modifiers});
            canSelect = allowSelect_;
        };
        // Seven columns of 60 take 420 pixels, so all of them fit into the width and the clicks
        // land on visible cells.
        grid_.resize(500, 300);
    }
    // Gives the grid n items and as many unchecked boxes, then waits until the window is exposed,
    // because clicks and paints need a window that is on screen. It returns void because
    // ASSERT_TRUE requires that.
    void showWithItems(int n) {
        grid_.setItemCount(n);
        checks_.assign(static_cast<size_t>(n), TCheckBoxState::cbUnchecked);
        grid_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&grid_));
    }
    // The centre of a cell in viewport coordinates, which is why the clicks are sent to the
    // viewport and not to the grid.
    QPoint at(int col, int row) const { return grid_.CellRect(col, row).center(); }
    void click(int col, int row, Qt::MouseButton button = Qt::LeftButton,
               Qt::KeyboardModifiers modifiers = {}) {
        QTest::mouseClick(grid_.viewport(), button, modifiers, at(col, row));
    }

    TRecoveryDrawGrid grid_;
    std::set<std::tuple<int, int, TGridDrawState>> drawn_;
    std::vector<TCheckBoxState> checks_;
    std::vector<std::tuple<int, int, TCheckBoxState>> setCalls_;
    std::vector<SelectCall> selects_;
    bool allowSelect_ = true;
};

TEST_F(Grid, SelectionFlags) {
    grid_.setItemCount(0);
    // Without items there is no header row either: 0 items give 0 rows, while 5 items give 6.
    EXPECT_EQ(grid_.RowCount(), 0);
    EXPECT_EQ(grid_.getFirstSelected(), -1);
    EXPECT_EQ(grid_.getSelectedCount(), 0);

    grid_.setItemCount(5);
    EXPECT_EQ(grid_.RowCount(), 6);
    grid_.setSelected(1, true);
    grid_.setSelected(3, true);
    // Selecting an item twice still counts it once: items 1 and 3 make a count of 2.
    grid_.setSelected(3, true);
    EXPECT_EQ(grid_.getSelectedCount(), 2);
    EXPECT_EQ(grid_.getFirstSelected(), 1);
    EXPECT_EQ(grid_.getNextSelected(1), 3);
    EXPECT_EQ(grid_.getNextSelected(0), 1);
    // The search starts after the given index, so 3, the last selected item, has no successor.
    // Negative indexes also answer -1, so a walk has to begin with getFirstSelected, not with
    // getNextSelected(-1).
    for (int i : {3, 4, 5, -1, -2, 100}) {
        EXPECT_EQ(grid_.getNextSelected(i), -1) << i;
    }
    for (int i : {-1, 5, 0, 2}) {
        EXPECT_FALSE(grid_.isSelected(i)) << i;
    }
    // Indexes outside the list are ignored.
    grid_.setSelected(5, true);
    grid_.setSelected(-7, true);
    EXPECT_EQ(grid_.getSelectedCount(), 2);

    // Shrinking drops the flags past the end; growing adds clear ones.
    grid_.setItemCount(2);
    // Of items 1 and 3, only item 1 lies within the two that remain.
    EXPECT_EQ(grid_.getSelectedCount(), 1);
    grid_.setItemCount(4);
    EXPECT_EQ(grid_.getSelectedCount(), 1);
    // Item 3 was selected before the list shrank; growing again must not bring that flag back.
    EXPECT_FALSE(grid_.isSelected(3));
    grid_.setAllSelected(true, false);
    EXPECT_EQ(grid_.getSelectedCount(), 4);
    // Index -1 addresses all items at once, here to clear them.
    grid_.setSelection(-1, false, false);
    EXPECT_EQ(grid_.getFirstSelected(), -1);
}

TEST_F(Grid, RepaintOnlyWhenAskedAndSomethingChanged) {
    showWithItems(6);
    // Paints still pending from showing the window are delivered before the counter is installed,
    // or they would be counted below.
    QApplication::processEvents();
    PaintCounter paints;
    grid_.viewport()->installEventFilter(&paints);

    grid_.setSelection(-1, true, false);
    EXPECT_EQ(grid_.getSelectedCount(), 6);
    // The flags changed, but the last argument asked for no repaint.
    EXPECT_EQ(paints.count, 0);

    // Nothing changes: no repaint, though asked.
    grid_.setSelection(-1, true, true);
    grid_.setSelected(2, true);
    EXPECT_EQ(paints.count, 0);

    grid_.setSelected(2, false);
    // No events are processed between the call and this check, so the repaint has to happen within
    // setSelected itself.
    EXPECT_EQ(paints.count, 1);
    // Item 2 is row 3 and now white; item 1, in row 2, is still blue. The grab covers the whole
    // grid, header included, so the viewport point is mapped to the grid first.
    EXPECT_EQ(grid_.grab().toImage().pixelColor(grid_.viewport()->mapTo(&grid_, at(4, 3))),
              QColor(Qt::white));
    EXPECT_EQ(grid_.grab().toImage().pixelColor(grid_.viewport()->mapTo(&grid_, at(4, 2))),
              QColor(Qt::blue));
}

TEST_F(Grid, TheOwnerDrawsTheHeaderAsRowZero) {
    showWithItems(3);
    // Drops the calls recorded while the window was shown, so that only the repaint below is
    // judged.
    drawn_.clear();
    grid_.repaintGrid();
    for (int col = 0; col < 7; ++col) {
        EXPECT_EQ(drawn_.count({col, 0, gdFixed}), 1u) << col;
        for (int row = 1; row <= 3; ++row) {
            // Data cells may carry other state flags, so only the absence of gdFixed is checked.
            // Header cells must have exactly gdFixed.
            const bool found = std::any_of(drawn_.begin(), drawn_.end(), [&](const auto& call) {
                return std::get<0>(call) == col && std::get<1>(call) == row &&
                       (std::get<2>(call) & gdFixed) == 0;
            });
            EXPECT_TRUE(found) << col << "," << row;
        }
    }
    for (const auto& call : drawn_) {
        EXPECT_LE(std::get<1>(call), 3);
    }
    EXPECT_TRUE(grid_.horizontalHeader()->isVisible());

    // An empty list shows no header row at all.
    grid_.setItemCount(0);
    drawn_.clear();
    grid_.repaintGrid();
    EXPECT_FALSE(grid_.horizontalHeader()->isVisible());
    EXPECT_TRUE(drawn_.empty());
}

TEST_F(Grid, ColumnWidthsStay) {
    grid_.setColWidth(3, 77);
    grid_.setColWidth(0, 0);
    showWithItems(4);
    // Passing through an empty list hides the header; the widths, including the zero width of
    // column 0, must survive that.
    grid_.setItemCount(0);
    grid_.setItemCount(9);
    EXPECT_EQ(grid_.ColWidth(3), 77);
    EXPECT_EQ(grid_.ColWidth(0), 0);
    EXPECT_EQ(grid_.CellRect(3, 2).width(), 77);
}

TEST_F(Grid, CheckBoxColumnTogglesWithAnyButton) {
    grid_.checkBoxColumn = true;
    showWithItems(4);
    click(0, 2, Qt::RightButton);
    EXPECT_EQ(checks_[1], TCheckBoxState::cbChecked);
    click(0, 2, Qt::LeftButton);
    EXPECT_EQ(checks_[1], TCheckBoxState::cbUnchecked);
    // A grayed box becomes checked, not unchecked. Row 3 is checks_[2].
    checks_[2] = TCheckBoxState::cbGrayed;
    click(0, 3, Qt::MiddleButton);
    EXPECT_EQ(checks_[2], TCheckBoxState::cbChecked);
    const std::vector<std::tuple<int, int, TCheckBoxState>> expected = {
        {0, 2, TCheckBoxState::cbChecked},
        {0, 2, TCheckBoxState::cbUnchecked},
        {0, 3, TCheckBoxState::cbChecked},
    };
    EXPECT_EQ(setCalls_, expected);

    // Other columns and the grid without the switch leave the boxes alone.
    click(1, 2, Qt::RightButton);
    click(1, 2);
    grid_.checkBoxColumn = false;
    click(0, 2, Qt::RightButton);
    click(0, 2);
    EXPECT_EQ(setCalls_.size(), 3u);
    // Reading a state still asks the owner when the column is switched off: row 3 gives
    // checks_[2], left checked above.
    EXPECT_EQ(grid_.getCheckBoxState(0, 3), TCheckBoxState::cbChecked);
}

TEST_F(Grid, DrawCheckBoxShowsTheState) {
    // Each state is painted on a white image of the same size and format, so a difference between
    // two images is a difference in the drawn box.
    const auto draw = [this](TCheckBoxState state) {
        QImage image(24, 20, QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        grid_.DrawCheckBox(painter, 0, 1, QRect(0, 0, 24, 20), state);
        return image;
    };
    const QImage unchecked = draw(TCheckBoxState::cbUnchecked);
    const QImage checked = draw(TCheckBoxState::cbChecked);
    const QImage grayed = draw(TCheckBoxState::cbGrayed);
    EXPECT_NE(unchecked, QImage(24, 20, QImage::Format_ARGB32));
    EXPECT_NE(unchecked, checked);
    EXPECT_NE(unchecked, grayed);
    EXPECT_NE(checked, grayed);
}

TEST_F(Grid, ClicksMoveTheCursorThroughTheOwner) {
    showWithItems(5);
    int clicks = 0;
    int doubleClicks = 0;
    std::vector<int> headerClicks;
    grid_.OnClick = [&] { ++clicks; };
    grid_.OnDblClick = [&] { ++doubleClicks; };
    grid_.OnHeaderClick = [&](int col) { headerClicks.push_back(col); };

    click(2, 3, Qt::LeftButton, Qt::ShiftModifier);
    click(2, 3, Qt::LeftButton, Qt::ControlModifier);  // the cursor's own cell asks again
    EXPECT_EQ(selects_,
              (std::vector<SelectCall>{{2, 3, Qt::ShiftModifier}, {2, 3, Qt::ControlModifier}}));
    EXPECT_EQ(grid_.Col(), 2);
    EXPECT_EQ(grid_.Row(), 3);
    EXPECT_EQ(clicks, 2);

    // A right click outside the selection moves the cursor to its row, as
    // a plain click would, so the menu acts on the row under the pointer;
    // it counts as no click.
    click(4, 5, Qt::RightButton, Qt::ControlModifier);
    // The Control modifier of the right click is not passed on; the owner sees a plain selection.
    EXPECT_EQ(selects_.back(), (SelectCall{4, 5, Qt::NoModifier}));
    EXPECT_EQ(grid_.Row(), 5);
    EXPECT_EQ(clicks, 2);
    // Inside the selection it keeps the selection as it is.
    grid_.setSelected(3, true);  // row 4
    click(1, 4, Qt::RightButton);
    // Still the three calls from before: the right click on the selected row asked nobody.
    EXPECT_EQ(selects_.size(), 3u);
    EXPECT_EQ(grid_.Row(), 5);
    grid_.setSelected(3, false);

    // The owner may refuse the move.
    allowSelect_ = false;
    click(1, 1);
    // The owner was asked about the cell, but the cursor stays in row 5.
    EXPECT_EQ(selects_.back(), (SelectCall{1, 1, Qt::NoModifier}));
    EXPECT_EQ(grid_.Row(), 5);
    allowSelect_ = true;

    QTest::mouseDClick(grid_.viewport(), Qt::LeftButton, {}, at(1, 4));
    EXPECT_EQ(doubleClicks, 1);
    EXPECT_EQ(grid_.Row(), 4);

    // A header click is no cell selection.
    selects_.clear();
    QHeaderView* header = grid_.horizontalHeader();
    // Sections are 60 wide, so 30 past the left edge is the middle of column 3.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(3) + 30, header->height() / 2));
    EXPECT_EQ(headerClicks, std::vector<int>{3});
    EXPECT_TRUE(selects_.empty());
    EXPECT_EQ(grid_.Row(), 4);
    EXPECT_EQ(grid_.Col(), 1);
}

// The list is read by rows: End goes to its last row and Home to its first,
// in the cursor's column, without scrolling sideways.
TEST_F(Grid, HomeAndEndGoToTheFirstAndLastRow) {
    // 40 rows of 20 pixels and 420 pixels of columns exceed this size both ways, so there is
    // something to scroll in either direction.
    grid_.resize(250, 200);
    showWithItems(40);
    grid_.setFocus();
    grid_.setRow(3);
    grid_.setCol(1);
    const int sideways = grid_.horizontalScrollBar()->value();
    QTest::keyClick(&grid_, Qt::Key_End);
    // With the header as row 0, the last of 40 items is row 40.
    EXPECT_EQ(grid_.Row(), 40);
    EXPECT_EQ(grid_.Col(), 1);
    EXPECT_EQ(selects_.back(), (SelectCall{1, 40, Qt::NoModifier}));
    EXPECT_EQ(grid_.horizontalScrollBar()->value(), sideways);
    EXPECT_EQ(grid_.verticalScrollBar()->value(), grid_.verticalScrollBar()->maximum());
    QTest::keyClick(&grid_, Qt::Key_Home);
    EXPECT_EQ(grid_.Row(), 1);
    EXPECT_EQ(grid_.Col(), 1);
    EXPECT_EQ(selects_.back(), (SelectCall{1, 1, Qt::NoModifier}));
    EXPECT_EQ(grid_.verticalScrollBar()->value(), 0);
}

TEST_F(Grid, KeysReachTheOwner) {
    showWithItems(5);
    grid_.setFocus();
    std::vector<int> keysDown;
    QString typed;
    // The key is passed by reference: setting it to 0 tells the grid that the owner has consumed
    // it.
    grid_.OnKeyDown = [&](int& key, Qt::KeyboardModifiers) {
        keysDown.push_back(key);
        if (key == Qt::Key_F5) {
            key = 0;
        }
    };
    grid_.OnKeyPress = [&](QChar& key) { typed += key; };
    grid_.setRow(2);
    // Moving the cursor from code asks the owner as well, without modifiers.
    EXPECT_EQ(selects_.back(), (SelectCall{0, 2, Qt::NoModifier}));

    QTest::keyClick(&grid_, Qt::Key_Down);
    EXPECT_EQ(grid_.Row(), 3);
    EXPECT_EQ(selects_.back().row, 3);
    QTest::keyClick(&grid_, Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(selects_.back(), (SelectCall{0, 4, Qt::ShiftModifier}));
    QTest::keyClicks(&grid_, "ab");
    EXPECT_EQ(typed, QStringLiteral("ab"));
    // A consumed key does nothing more.
    const size_t before = selects_.size();
    QTest::keyClick(&grid_, Qt::Key_F5);
    EXPECT_EQ(selects_.size(), before);
    // The arrow key was offered to the owner too, although the grid acts on it itself.
    EXPECT_EQ(keysDown.front(), Qt::Key_Down);
    EXPECT_EQ(keysDown.back(), Qt::Key_F5);

    // Removing the cursor asks nobody.
    grid_.setRow(-1);
    EXPECT_EQ(grid_.Row(), -1);
    EXPECT_EQ(selects_.size(), before);
}

TEST_F(Grid, ResizeIsReported) {
    int resizes = 0;
    grid_.OnResize = [&] { ++resizes; };
    showWithItems(1);
    // Showing the window may report resizes of its own, so the test counts from here.
    const int shown = resizes;
    grid_.resize(640, 200);
    EXPECT_EQ(resizes, shown + 1);
}

// The same grid with five items and the cursor in column 1, row 3. It records the text and the
// column at the moment an edit is reported as done.
class GridEditor : public Grid {
protected:
    void SetUp() override {
        Grid::SetUp();
        grid_.OnEditingDone = [this] {
            // The marker keeps a missing editor apart from an emptied one, since empty text is a
            // valid result in the Escape test.
            done_.push_back(grid_.editor() != nullptr ? grid_.editorText() : QString("<none>"));
            doneCol_ = grid_.Col();
        };
        showWithItems(5);
        grid_.setFocus();
        grid_.setRow(3);
        grid_.setCol(1);
    }
    // Opens the editor in the cursor's cell. Editing has to be enabled before the mode is switched
    // on, or no editor is created; the text is set last, once there is an editor to hold it.
    void startEdit(const QString& text) {
        grid_.setEditingEnabled(true);
        grid_.setRowSelect(false);
        grid_.setEditorMode(true);
        grid_.setEditorText(text);
    }

    std::vector<QString> done_;
    int doneCol_ = -1;
};

TEST_F(GridEditor, OnlyWithEditingEnabled) {
    grid_.setEditorMode(true);
    EXPECT_FALSE(grid_.editorMode());
    EXPECT_EQ(grid_.editor(), nullptr);
    // Leaving a mode that was never entered reports no finished edit.
    grid_.setEditorMode(false);
    EXPECT_TRUE(done_.empty());
}

TEST_F(GridEditor, EnterEndsTheEditAndTheTextIsRead) {
    grid_.autoAdvanceRight = true;
    startEdit("photo.jpg");
    ASSERT_TRUE(grid_.editorMode());
    QLineEdit* editor = grid_.editor();
    ASSERT_NE(editor, nullptr);
    EXPECT_TRUE(editor->isVisible());
    EXPECT_EQ(editor->geometry(), grid_.CellRect(1, 3));
    EXPECT_EQ(grid_.editorText(), QStringLiteral("photo.jpg"));

    // Puts the caret behind the text, so the typed 2 is appended and gives "photo.jpg2".
    QTest::keyClick(editor, Qt::Key_End);
    QTest::keyClicks(editor, "2");
    QTest::keyClick(editor, Qt::Key_Return);
    EXPECT_EQ(done_, std::vector<QString>{QStringLiteral("photo.jpg2")});
    // Read in the column edited; the cursor moves on afterwards.
    EXPECT_EQ(doneCol_, 1);
    EXPECT_EQ(grid_.Col(), 2);
    EXPECT_FALSE(grid_.editorMode());
    EXPECT_FALSE(editor->isVisible());
    EXPECT_TRUE(grid_.hasFocus());
    // Still readable afterwards.
    EXPECT_EQ(grid_.editorText(), QStringLiteral("photo.jpg2"));
}

TEST_F(GridEditor, EscapeHandledByTheOwner) {
    // The owner empties the editor and leaves editing mode on Escape.
    grid_.OnKeyDown = [this](int& key, Qt::KeyboardModifiers modifiers) {
        if (key == Qt::Key_Escape && modifiers == Qt::NoModifier && grid_.editorMode()) {
            // The text is emptied before the mode ends, because ending it reports the text as it
            // stands. In the other order the owner would read "102477".
            grid_.setEditorText(QString());
            grid_.setEditorMode(false);
            key = 0;
        }
    };
    startEdit("1024");
    QTest::keyClicks(grid_.editor(), "77");
    QTest::keyClick(grid_.editor(), Qt::Key_Escape);
    EXPECT_EQ(done_, std::vector<QString>{QString()});
    EXPECT_FALSE(grid_.editorMode());
}

TEST_F(GridEditor, EscapeWithoutTheOwnerRestoresTheText) {
    startEdit("1024");
    QTest::keyClicks(grid_.editor(), "77");
    QTest::keyClick(grid_.editor(), Qt::Key_Escape);
    // Escape still reports an end of the edit, but with the text from startEdit; the typed 77 is
    // dropped.
    EXPECT_EQ(done_, std::vector<QString>{QStringLiteral("1024")});
}

TEST_F(GridEditor, LeavingTheEditorEndsTheEditOnce) {
    startEdit("name");
    // A click on another cell ends the edit and keeps the text, unlike Escape.
    click(4, 1);
    EXPECT_EQ(done_, std::vector<QString>{QStringLiteral("name")});
    EXPECT_FALSE(grid_.editorMode());
    // Later focus changes are no edits.
    grid_.clearFocus();
    grid_.setFocus();
    click(2, 2);
    // Still the single report from the first click.
    EXPECT_EQ(done_.size(), 1u);
}

}  // namespace
}  // namespace kv
