// The tree list control on screen: its look when new, row height, the
// expand button, the key and mouse selection rules, header sorting, cut
// texts with their tooltips, and the gradient header.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHelpEvent>
#include <QImage>
#include <QMouseEvent>
#include <QPixmap>
#include <QScrollBar>
#include <QTest>
#include <QToolTip>
#include <cstdlib>
#include <memory>
#include <vector>

#include "foundation_gui/drawhelpers.h"
#include "foundation_gui/pictures.h"
#include "views/gradientheader.h"
#include "views/treelistview.h"

namespace kv {
namespace {

// Gradients land on whole pixels: allow a small step either way.
::testing::AssertionResult near(const QColor& actual, TColor expected) {
    // Each of the red, green and blue channels may differ from the wanted value by up to 3, so a
    // wanted 240 accepts 237 to 243. Alpha is not compared. On failure both colours are named in
    // the message, because a bare false would not show how far off the pixel was.
    QColor want = toQColor(expected);
    if (std::abs(actual.red() - want.red()) <= 3 && std::abs(actual.green() - want.green()) <= 3 &&
        std::abs(actual.blue() - want.blue()) <= 3) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << actual.name().toStdString() << " is not near " << want.name().toStdString();
}

// The fixture is built anew for each TEST_F, so options, handlers, rows and selection never carry
// over from one test to the next. The helpers turn items into viewport points and send events
// there. The view stays hidden until showView(), which lets a test fill it before the first
// layout.
class TreeListViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        view = std::make_unique<TTreeListView>();
        view->resize(400, 300);
    }

    // Columns as the volume lists have them.
    void threeColumns(int w0 = 300, int w1 = 120, int w2 = 100) {
        // The columns must be cleared first, because a new control already has one column 1000
        // wide. With the default widths the sum is 520, more than the 400 of the view, so column 2
        // starts beyond the right edge until the view is scrolled.
        view->Columns().Clear();
        view->Columns().Add("vol_volumes", w0);
        view->Columns().Add("vol_type", w1);
        view->Columns().Add("vol_size", w2);
    }
    void showView() {
        view->show();
        // Painting and hit tests need a laid out window, so this waits for it to be exposed.
        // ASSERT_TRUE returns from the enclosing function without a value, which is why the helper
        // has to be void.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }
    QPoint rowPoint(TTreeListItem* item, int x = 200) {
        // Only the vertical centre comes from the row's rectangle, and x is the caller's choice.
        // The result is in viewport coordinates and depends on the current layout, so work it out
        // again after expanding, sorting or scrolling. The row must be a shown one, as a row
        // inside a collapsed parent has no place on screen.
        QRect rect = view->visualRect(view->IndexOfItem(item));
        return QPoint(x, rect.center().y());
    }
    // The default x of 200 lies in column 0 for both the default 1000 wide column and
    // threeColumns() with its 300, and well to the right of a top-level row's expand button. A
    // test with narrower columns hits another cell there.
    void click(TTreeListItem* item, Qt::KeyboardModifiers modifiers = {}, int x = 200) {
        QTest::mouseClick(view->viewport(), Qt::LeftButton, modifiers, rowPoint(item, x));
    }
    void key(Qt::Key k, Qt::KeyboardModifiers modifiers = {}) {
        QTest::keyClick(view.get(), k, modifiers);
    }
    // The rows are asked one by one and the control's own count is not used, so tests can check
    // SelectedCount() separately. The walk also enters collapsed items, so a selected hidden row
    // would show up in the result.
    std::vector<TTreeListItem*> selected() {
        std::vector<TTreeListItem*> out;
        for (int i = 0; i < view->Items().Count(); ++i) {
            collect(view->Items().Get(i), out);
        }
        return out;
    }
    // A parent is added before its sub-items, so the result is in display order whatever order the
    // rows were selected in. The vectors expected by the tests rely on this.
    void collect(TTreeListItem* item, std::vector<TTreeListItem*>& out) {
        if (item->Selected()) {
            out.push_back(item);
        }
        for (int i = 0; i < item->SubItems().Count(); ++i) {
            collect(item->SubItems().Get(i), out);
        }
    }
    void moveMouse(const QPoint& pos, Qt::MouseButtons buttons = {},
                   Qt::KeyboardModifiers modifiers = {}) {
        // A move changes no button, so the button argument is NoButton and the held ones go into
        // buttons, which is what makes it a drag. sendEvent delivers at once, so the control has
        // handled the move when this returns, and the real pointer stays where it is.
        QMouseEvent move(QEvent::MouseMove, pos, view->viewport()->mapToGlobal(pos), Qt::NoButton,
                         buttons, modifiers);
        QApplication::sendEvent(view->viewport(), &move);
    }
    // Asks for the tooltip at the point; the text shown, or empty.
    QString tooltipAt(const QPoint& pos) {
        // A tooltip hides with a delay; start from none shown.
        QToolTip::hideText();
        // A tooltip left over from an earlier call would make isVisible() true for a cell that
        // shows none. EXPECT_TRUE is used since ASSERT_TRUE cannot return from a function with a
        // result.
        EXPECT_TRUE(QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 3000));
        moveMouse(pos);
        QHelpEvent help(QEvent::ToolTip, pos, view->viewport()->mapToGlobal(pos));
        QApplication::sendEvent(view->viewport(), &help);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    }

    std::unique_ptr<TTreeListView> view;
};

TEST_F(TreeListViewTest, NewControlDefaults) {
    // The comparison is exact, so a further default option fails here. Multi-select, sorting and
    // hot tracking are off at the start, which is why the tests that need them add the flag to the
    // current options.
    EXPECT_EQ(view->Options(), tlvoToolTips | tlvoRightMouseSelects | tlvoStriped);
    ASSERT_EQ(view->Columns().Count(), 1);
    EXPECT_EQ(view->Columns().Width(0), 1000);
    EXPECT_EQ(view->RowHeight() % 2, 0);
    EXPECT_GT(view->RowHeight(), 0);
    EXPECT_EQ(view->Focused(), nullptr);
    EXPECT_EQ(view->SortColumn(), 0);
    EXPECT_FALSE(view->SortInverted());
    EXPECT_EQ(view->StripedEvenColor(), 0xE0FFFFu);
    EXPECT_EQ(view->SelectBackColor(), clHighlight);
    EXPECT_EQ(view->HotTrackFont().Color, 0xFF0000u);
    EXPECT_TRUE(view->HotTrackFont().Font.underline());
    EXPECT_TRUE(view->SelectedHotTrackFont().Font.bold());
}

TEST_F(TreeListViewTest, NewControlPaintsStripesDottedColumnLinesAndNoRowLines) {
    view->Columns().Clear();
    view->Columns().Add("one", 100);
    view->Columns().Add("two", 100);
    TTreeListItem* first = view->Items().Add("a");
    TTreeListItem* second = view->Items().Add("b");
    view->Items().Add("c");
    showView();
    QImage image = view->viewport()->grab().toImage();

    // Column 1 spans x 100 to 199 and the rows have text in column 0 only, so the pixels at 150
    // show the bare row background.
    const int x = 150;  // an empty spot of column 1
    const int y0 = view->visualRect(view->IndexOfItem(first)).center().y();
    const int y1 = view->visualRect(view->IndexOfItem(second)).center().y();
    const QColor plain = toQColor(clWindow, view->palette());
    const QColor stripe = toQColor(0xE0FFFF);
    // Stripes count from zero: row 0 keeps the window colour and row 1 gets the stripe.
    EXPECT_EQ(image.pixelColor(x, y0), plain);
    EXPECT_EQ(image.pixelColor(x, y1), stripe);
    // No line under a row: its last pixel line has the row's colour.
    const int lastLineOfFirst = view->visualRect(view->IndexOfItem(first)).bottom();
    EXPECT_EQ(image.pixelColor(x, lastLineOfFirst), plain);
    // A dotted line at column 0's right edge: every second pixel is drawn.
    const int lineX = view->header()->sectionViewportPosition(0) + 99;
    const int rowTop = view->visualRect(view->IndexOfItem(second)).top();
    // Neighbouring pixels must differ and pixels two apart must match, which proves a period of
    // two without fixing whether the dots sit on odd or even lines. The last pixel read is rowTop
    // + 9, so the row has to be at least 10 high for the loop to stay inside it.
    for (int y = rowTop + 2; y < rowTop + 8; ++y) {
        EXPECT_NE(image.pixelColor(lineX, y), image.pixelColor(lineX, y + 1)) << y;
        EXPECT_EQ(image.pixelColor(lineX, y), image.pixelColor(lineX, y + 2)) << y;
    }
}

TEST_F(TreeListViewTest, StripesCanCountRowsHiddenInCollapsedItems) {
    TTreeListItem* a = view->Items().Add("a");
    a->SubItems().Add("hidden");
    TTreeListItem* b = view->Items().Add("b");
    a->Collapse();
    showView();
    const QColor stripe = toQColor(0xE0FFFF);
    // The view is grabbed again on each call, because the options change between the calls and an
    // image taken earlier would show the old colours.
    auto colourOfB = [&] { return view->viewport()->grab().toImage().pixelColor(rowPoint(b)); };
    EXPECT_EQ(colourOfB(), stripe);  // the second shown row
    // Without this option the shown rows are a = 0 and b = 1, so b is striped. With it the hidden
    // row takes number 1 and b becomes 2, an even row without a stripe.
    view->SetOptions(view->Options() | tlvoStripInvisibleItems);
    EXPECT_NE(colourOfB(), stripe);  // the third row when hidden ones count
    view->SetOptions(view->Options() & ~TTreeListViewOptions(tlvoStriped));
    // Once expanded, this sub-item is row 1 under either way of counting and would be striped, so
    // a plain pixel here shows that removing tlvoStriped took effect.
    a->Expand();
    EXPECT_NE(view->viewport()->grab().toImage().pixelColor(rowPoint(a->SubItems().Get(0))),
              stripe);
}

TEST_F(TreeListViewTest, HotTrackingMarksTheCellUnderThePointer) {
    threeColumns();
    TTreeListItem* item = view->Items().Add("disk");
    item->SetRecordItemText(1, "type");
    showView();
    const QPoint typeCell(view->header()->sectionViewportPosition(1) + 10, rowPoint(item).y());
    moveMouse(typeCell);
    EXPECT_EQ(view->HotRecordItem(), nullptr);  // off by default

    view->SetOptions(view->Options() | tlvoHotTrackRecordTextItems);
    moveMouse(typeCell);
    EXPECT_EQ(view->HotRecordItem(), item->RecordItems().Get(1));
    EXPECT_EQ(view->viewport()->cursor().shape(), Qt::PointingHandCursor);
    // The list has a single row, so three row heights further down is empty space. Leaving the row
    // has to reset both the hot cell and the cursor.
    moveMouse(QPoint(typeCell.x(), rowPoint(item).y() + 3 * view->RowHeight()));
    EXPECT_EQ(view->HotRecordItem(), nullptr);
    EXPECT_EQ(view->viewport()->cursor().shape(), Qt::ArrowCursor);

    // The cell is made hot again first, so that the next check shows the option change alone
    // dropping it, with no mouse move in between.
    moveMouse(typeCell);
    view->SetOptions(view->Options() & ~TTreeListViewOptions(tlvoHotTrackRecordTextItems));
    EXPECT_EQ(view->HotRecordItem(), nullptr);
    // A freed row takes its hot cell with it.
    view->SetOptions(view->Options() | tlvoHotTrackRecordTextItems);
    moveMouse(typeCell);
    ASSERT_NE(view->HotRecordItem(), nullptr);
    view->Items().Clear();
    EXPECT_EQ(view->HotRecordItem(), nullptr);
}

TEST_F(TreeListViewTest, ImagesAreDroppedWhenTheListGoes) {
    auto images = std::make_unique<TImageList>(16, 16);
    // The test keeps ownership of the image list and the control only refers to it. Destroying the
    // list must therefore reset the control's pointer, or the paint of the row below would use
    // freed memory.
    view->SetImages(images.get());
    EXPECT_EQ(view->Images(), images.get());
    images.reset();
    EXPECT_EQ(view->Images(), nullptr);
    view->Items().Add("row");
    view->grab();
}

TEST_F(TreeListViewTest, RowHeightIsAlwaysEven) {
    // An odd height is rounded up, 31 to 32, and an even one is kept.
    view->SetRowHeight(31);
    EXPECT_EQ(view->RowHeight(), 32);
    view->SetRowHeight(32);
    EXPECT_EQ(view->RowHeight(), 32);
    TTreeListItem* item = view->Items().Add("row");
    showView();
    EXPECT_EQ(view->visualRect(view->IndexOfItem(item)).height(), 32);
    // No rows fit a height of 0: nothing is hit.
    view->SetRowHeight(0);
    EXPECT_EQ(view->GetItemAtPos(5), nullptr);
    EXPECT_EQ(view->VisibleRowCount(), 0);
}

TEST_F(TreeListViewTest, ClickOnExpandButtonExpandsAndSelects) {
    threeColumns();
    TTreeListItem* disk = view->Items().Add("disk");
    disk->SubItems().Add("partition");
    TTreeListItem* other = view->Items().Add("other");
    disk->Collapse();
    std::vector<TTreeListItem*> expanded;
    // The handler is set after the rows are added, because each new row reports itself as
    // expanded. That way the list holds just the expansion caused by the click.
    view->OnItemExpanded = [&](TTreeListView*, TTreeListItem* item) { expanded.push_back(item); };
    showView();
    EXPECT_EQ(view->GetItemAtPos(rowPoint(other).y()), other);

    // The button of a top-level row spans x 5..13 of the tree column.
    click(disk, {}, view->header()->sectionViewportPosition(0) + 9);
    EXPECT_TRUE(disk->Expanded());
    EXPECT_TRUE(view->isExpanded(view->IndexOfItem(disk)));
    EXPECT_EQ(expanded, std::vector<TTreeListItem*>{disk});
    EXPECT_TRUE(disk->Selected());
    EXPECT_EQ(view->Focused(), disk);
    // The partition row now lies between the two.
    EXPECT_EQ(view->GetItemAtPos(rowPoint(disk).y() + view->RowHeight())->Text(), "partition");

    // A click on the text only selects.
    click(disk, {}, 200);
    EXPECT_TRUE(disk->Expanded());
}

TEST_F(TreeListViewTest, ShiftExtendsAndCommandMovesFocusOnly) {
    threeColumns();
    // Qt passes the Command key of macOS as ControlModifier, so the Command steps below send that
    // modifier.
    view->SetOptions(view->Options() | tlvoMultiSelect);
    TTreeListItem* a = view->Items().Add("a");
    TTreeListItem* b = view->Items().Add("b");
    TTreeListItem* c = view->Items().Add("c");
    TTreeListItem* d = view->Items().Add("d");
    showView();

    click(a);
    EXPECT_EQ(selected(), std::vector<TTreeListItem*>{a});
    EXPECT_EQ(view->Anchor(), a);

    key(Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_EQ(selected(), (std::vector<TTreeListItem*>{a, b}));
    EXPECT_EQ(view->Focused(), b);

    // The focus can move away from the selection: c is focused while a and b stay selected. The
    // anchor matters for later ranges and is moved by the Space key below, not by this step.
    key(Qt::Key_Down, Qt::ControlModifier);
    EXPECT_EQ(view->Focused(), c);
    EXPECT_EQ(selected(), (std::vector<TTreeListItem*>{a, b}));

    // Command+Space adds the focused row; Shift then ranges from it.
    key(Qt::Key_Space, Qt::ControlModifier);
    EXPECT_EQ(selected(), (std::vector<TTreeListItem*>{a, b, c}));
    EXPECT_EQ(view->SelectedCount(), 3);
    EXPECT_EQ(view->Anchor(), c);

    // Command+click toggles a row and focuses it.
    click(d, Qt::ControlModifier);
    EXPECT_EQ(selected(), (std::vector<TTreeListItem*>{a, b, c, d}));
    // Toggling takes b out of the selection and still focuses it, so the focused row need not be a
    // selected one in multi-select mode.
    click(b, Qt::ControlModifier);
    EXPECT_EQ(selected(), (std::vector<TTreeListItem*>{a, c, d}));
    EXPECT_EQ(view->Focused(), b);
    // Shift+click selects exactly anchor..target (the anchor stayed at c).
    click(a, Qt::ShiftModifier);
    EXPECT_EQ(selected(), (std::vector<TTreeListItem*>{a, b, c}));
    EXPECT_EQ(view->Focused(), a);

    // Without multi-select only the focused row stays selected.
    view->SetOptions(view->Options() & ~TTreeListViewOptions(tlvoMultiSelect));
    EXPECT_EQ(selected(), std::vector<TTreeListItem*>{a});
    EXPECT_EQ(view->SelectedCount(), 1);
}

TEST_F(TreeListViewTest, SingleSelectKeysFollowTheKeyTable) {
    threeColumns();
    TTreeListItem* a = view->Items().Add("a");
    TTreeListItem* a1 = a->SubItems().Add("a1");
    TTreeListItem* a1x = a1->SubItems().Add("a1x");
    TTreeListItem* b = view->Items().Add("b");
    TTreeListItem* b1 = b->SubItems().Add("b1");
    std::vector<TTreeListItem*> reported;
    view->OnSelect = [&](TTreeListView*, TTreeListItem* item) {
        // OnSelect also fires when a row loses its selection, so the item's state is checked and
        // only rows that became selected are recorded.
        if (item->Selected()) {
            reported.push_back(item);
        }
    };
    showView();

    key(Qt::Key_Down);  // nothing focused: the first row
    EXPECT_EQ(view->Focused(), a);
    EXPECT_EQ(selected(), std::vector<TTreeListItem*>{a});
    key(Qt::Key_End);
    EXPECT_EQ(view->Focused(), b1);
    key(Qt::Key_Backspace);
    EXPECT_EQ(view->Focused(), b);
    key(Qt::Key_Left);  // collapses b, stays
    EXPECT_FALSE(b->Expanded());
    EXPECT_EQ(view->Focused(), b);
    key(Qt::Key_Left);  // top level: stays
    EXPECT_EQ(view->Focused(), b);
    // With b collapsed, the row shown above it is a1x, the deepest row of the first branch, and
    // not the sibling a.
    key(Qt::Key_Up);
    EXPECT_EQ(view->Focused(), a1x);
    key(Qt::Key_Left);  // leaf: to the parent
    EXPECT_EQ(view->Focused(), a1);
    key(Qt::Key_Left);
    EXPECT_FALSE(a1->Expanded());
    key(Qt::Key_Right);  // expands and moves to the first sub-item at once
    EXPECT_TRUE(a1->Expanded());
    EXPECT_EQ(view->Focused(), a1x);
    key(Qt::Key_Right);  // no sub-items: stays
    EXPECT_EQ(view->Focused(), a1x);
    key(Qt::Key_Home);
    EXPECT_EQ(view->Focused(), a);
    key(Qt::Key_PageDown);
    EXPECT_EQ(view->Focused(), b);  // the last shown row: b is collapsed
    key(Qt::Key_PageUp);
    EXPECT_EQ(view->Focused(), a);
    EXPECT_EQ(selected(), std::vector<TTreeListItem*>{a});
    EXPECT_EQ(reported.back(), a);
}

TEST_F(TreeListViewTest, MouseDragSelectsARange) {
    threeColumns();
    view->SetOptions(view->Options() | tlvoMultiSelect);
    TTreeListItem* a = view->Items().Add("a");
    TTreeListItem* b = view->Items().Add("b");
    TTreeListItem* c = view->Items().Add("c");
    view->Items().Add("d");
    showView();

    QTest::mousePress(view->viewport(), Qt::LeftButton, {}, rowPoint(a));
    // The left button has to be reported as held, since range tracking starts from a move during a
    // press. The release ends the tracking and leaves the selected range in place.
    moveMouse(rowPoint(b), Qt::LeftButton);
    EXPECT_TRUE(view->IsTrackingRange());
    moveMouse(rowPoint(c), Qt::LeftButton);
    QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, rowPoint(c));
    EXPECT_FALSE(view->IsTrackingRange());
    EXPECT_EQ(selected(), (std::vector<TTreeListItem*>{a, b, c}));
}

TEST_F(TreeListViewTest, HeaderClicksSortAndReverse) {
    // Three columns of 100 fit in the 400 wide view, so the header section of each can be clicked
    // without scrolling.
    threeColumns(100, 100, 100);
    view->SetOptions(view->Options() | tlvoSorted);
    // Column 0 ascends while column 1 descends, so the two sorts give opposite orders. Natural
    // order makes column 1 file1, file2, file10, which reads "zyx"; a plain text comparison would
    // put file10 before file2 and give "zxy".
    const char* rows[][2] = {{"x", "file10"}, {"y", "file2"}, {"z", "file1"}};
    for (auto& row : rows) {
        view->Items().Add(row[0])->SetRecordItemText(1, row[1]);
    }
    int sorted = 0;
    std::vector<std::pair<int, bool>> asked;
    view->OnItemsSortedEvent = [&](TTreeListView*) { ++sorted; };
    view->OnUserSortItemsEvent = [&](TTreeListView*, int& column, bool& invert) {
        asked.emplace_back(column, invert);
    };
    showView();
    auto order = [&] {
        QString out;
        for (int i = 0; i < view->Items().Count(); ++i) {
            out += view->Items().Get(i)->Text();
        }
        return out;
    };
    auto clickHeader = [&](int column) {
        QHeaderView* header = view->header();
        // A point 20 pixels into the section keeps clear of the separators, where a press would
        // start a resize and not a sort.
        QPoint pos(header->sectionViewportPosition(column) + 20, header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, pos);
    };

    clickHeader(1);
    EXPECT_EQ(order(), "zyx");  // file1, file2, file10
    clickHeader(1);
    EXPECT_EQ(order(), "xyz");
    clickHeader(0);  // another column: ascending again
    // The order is the same as after the previous click, so it proves nothing alone. The checks of
    // the column and direction show that the sort really moved to column 0 and is ascending again.
    EXPECT_EQ(order(), "xyz");
    EXPECT_EQ(view->SortColumn(), 0);
    EXPECT_FALSE(view->SortInverted());
    EXPECT_EQ(asked, (std::vector<std::pair<int, bool>>{{1, false}, {1, true}, {0, false}}));
    EXPECT_EQ(sorted, 3);

    // The handler may change the sort; rows stay reachable through the model.
    view->OnUserSortItemsEvent = [](TTreeListView*, int& column, bool& invert) {
        column = 1;
        invert = false;
    };
    clickHeader(2);
    EXPECT_EQ(order(), "zyx");
    TTreeListItem* firstRow = view->Items().Get(0);
    EXPECT_EQ(view->ItemOfIndex(view->model()->index(0, 0, {})), firstRow);
    EXPECT_EQ(view->GetItemAtPos(rowPoint(firstRow).y()), firstRow);
}

TEST_F(TreeListViewTest, CutTextIsElidedAndShownAsTooltip) {
    threeColumns(150, 60, 100);
    const QString longText = "a very long type text that cannot fit";
    TTreeListItem* item = view->Items().Add("disk");
    item->SetRecordItemText(1, longText);
    item->SetRecordItemText(2, "");
    TTreeListItem* shortRow = view->Items().Add("other");
    shortRow->SetRecordItemText(1, "ok");
    showView();

    QImage image = view->viewport()->grab().toImage();
    const int y = rowPoint(item).y();
    const int column2 = view->header()->sectionViewportPosition(2);
    // The text stays inside its cell: column 2 (empty) shows no text pixels.
    const QColor background = image.pixelColor(column2 + 50, y);
    for (int x = column2 + 2; x < column2 + 40; ++x) {
        for (int dy = -4; dy <= 4; ++dy) {
            ASSERT_EQ(image.pixelColor(x, y + dy), background) << x << "," << y + dy;
        }
    }
    // ...and it is drawn up to near the cell's end (the ellipsis).
    bool inkNearEnd = false;
    // The range ends at column2 - 3, which leaves out the column line on the cell's last pixel.
    // Otherwise that line could count as ink and the check would pass without any text.
    for (int x = column2 - 15; x < column2 - 2; ++x) {
        for (int dy = -4; dy <= 4; ++dy) {
            inkNearEnd = inkNearEnd || image.pixelColor(x, y + dy) != background;
        }
    }
    EXPECT_TRUE(inkNearEnd);

    const QPoint cell(view->header()->sectionViewportPosition(1) + 20, y);
    EXPECT_EQ(tooltipAt(cell), longText);
    EXPECT_EQ(tooltipAt(rowPoint(shortRow, cell.x())), QString());
    view->SetOptions(view->Options() & ~TTreeListViewOptions(tlvoToolTips));
    EXPECT_EQ(tooltipAt(cell), QString());
}

TEST_F(TreeListViewTest, HorizontalScrollKeepsColumnsUnderThePointer) {
    threeColumns(300, 300, 600);
    TTreeListItem* item = view->Items().Add("first");
    const QString wide = QString("third column ").repeated(30);
    item->SetRecordItemText(1, "second");
    item->SetRecordItemText(2, wide);
    std::vector<TTreeListRecordItem*> clicked;
    view->OnClickAtRecordItem = [&](TTreeListView*, TTreeListRecordItem* cell) {
        clicked.push_back(cell);
    };
    showView();
    // The columns add up to 1200 in a 400 wide view, so 600 is within reach. The scroll bar clamps
    // larger values, hence the assertion. At this offset viewport x 10 is content x 610, inside
    // column 2, which starts at 600.
    view->horizontalScrollBar()->setValue(600);
    ASSERT_EQ(view->horizontalScrollBar()->value(), 600);

    const QPoint pos(10, rowPoint(item).y());
    EXPECT_EQ(view->GetRecordItemAtPos(pos.x(), pos.y()), item->RecordItems().Get(2));
    EXPECT_EQ(tooltipAt(pos), wide);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, pos);
    EXPECT_EQ(clicked, std::vector<TTreeListRecordItem*>{item->RecordItems().Get(2)});
    EXPECT_TRUE(item->Selected());
}

TEST_F(TreeListViewTest, UpdatesAndFocusSurviveRefills) {
    threeColumns();
    int selects = 0;
    view->OnSelect = [&](TTreeListView*, TTreeListItem*) { ++selects; };
    showView();
    // A refill as the volume page does it: clear, add, select, end.
    for (int round = 0; round < 2; ++round) {
        view->BeginUpdate();
        view->Items().Clear();
        EXPECT_EQ(view->Focused(), nullptr);
        TTreeListItem* disk = view->Items().Add("disk");
        disk->SetRecordItemText(1, "vol_disk");
        disk->SetRecordItemText(2, "1 GB");
        TTreeListItem* part = disk->SubItems().Add("part");
        view->SetSelected(part);
        view->EndUpdate();
        EXPECT_EQ(view->Focused(), part);
        EXPECT_EQ(view->SelectedCount(), 1);
        EXPECT_TRUE(view->isExpanded(view->IndexOfItem(disk)));
        view->grab();
    }
    EXPECT_GT(selects, 0);
    // Double clicks reach the handler.
    int doubleClicks = 0;
    view->OnDblClick = [&](TTreeListView*) { ++doubleClicks; };
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, rowPoint(view->Items().Get(0)));
    EXPECT_EQ(doubleClicks, 1);
}

TEST_F(TreeListViewTest, SeparatorDoubleClickFitsTheWidestText) {
    threeColumns(300, 40, 100);
    TTreeListItem* disk = view->Items().Add("disk");
    disk->SetRecordItemText(1, "short");
    TTreeListItem* part = disk->SubItems().Add("part");
    part->SetRecordItemText(1, "a much longer type text");
    // The widest text sits in the hidden sub-item. The expected width is taken from that cell, so
    // fitting a column must measure rows inside collapsed parents too.
    disk->Collapse();
    showView();
    QHeaderView* header = view->header();
    // This is the last pixel of section 1, here 300 + 40 - 1 = 339, where the header takes a
    // double click as one on the separator.
    const int separator = header->sectionViewportPosition(1) + header->sectionSize(1) - 1;
    QTest::mouseDClick(header->viewport(), Qt::LeftButton, {},
                       QPoint(separator, header->height() / 2));
    EXPECT_EQ(view->Columns().Width(1), part->RecordItems().Get(1)->GetNeededWidth() + 5);
}

TEST(GradientHeader, SectionsShowTheTwoPartGradientAndFrame) {
    TTreeListView view;
    view.Columns().Clear();
    view.Columns().Add("Name", 120);
    view.Columns().Add("", 80);
    view.resize(400, 200);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    TGradientHeaderControl* header = view.Header();
    // Header() and header() must give the same object, the first merely with the more specific
    // type. The cast makes the two pointers comparable as base pointers.
    ASSERT_EQ(static_cast<QHeaderView*>(header), view.header());
    QImage image = header->viewport()->grab().toImage();
    const int h = image.height();
    const int x = 140;  // inside the text-less second section
    // Top of the upper half and bottom of the lower half.
    EXPECT_TRUE(near(image.pixelColor(x, 1), 0xF0FBFB));
    EXPECT_TRUE(near(image.pixelColor(x, h - 2), 0xD3DDDD));
    // Upper half lighter than the lower half, each darkening downwards.
    EXPECT_GT(image.pixelColor(x, h / 2 - 1).lightness(), image.pixelColor(x, h / 2).lightness());
    // The grey frame at the top, the bottom and the sections' borders.
    const QColor frame = toQColor(0x808080);
    EXPECT_EQ(image.pixelColor(x, 0), frame);
    EXPECT_EQ(image.pixelColor(x, h - 1), frame);
    EXPECT_EQ(image.pixelColor(120, h / 2), frame);
    // The last section reaches the header's end.
    EXPECT_TRUE(near(image.pixelColor(300, 1), 0xF0FBFB));
}

TEST(GradientHeader, ReportsTrackAndResize) {
    TTreeListView view;
    view.Columns().Clear();
    view.Columns().Add("Name", 120);
    view.resize(400, 200);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    std::vector<int> tracks;
    std::vector<int> resizes;
    view.OnHeaderSectionTrack = [&](TTreeListView*, int, int width) { tracks.push_back(width); };
    view.OnHeaderSectionResize = [&](TTreeListView*, int, int width) { resizes.push_back(width); };
    // The handlers were set after the window was up, so resizes from the first layout are not
    // recorded. A width set by code reports one resize and no track, since tracking belongs to a
    // drag.
    view.Columns().SetWidth(0, 150);
    EXPECT_EQ(resizes, std::vector<int>{150});
    EXPECT_TRUE(tracks.empty());

    QWidget* target = view.header()->viewport();
    const int y = view.header()->height() / 2;
    // After SetWidth the column spans 0 to 149, so the press lands on its last pixel and grabs the
    // separator.
    QTest::mousePress(target, Qt::LeftButton, {}, QPoint(149, y));
    QMouseEvent move(QEvent::MouseMove, QPointF(180, y), target->mapToGlobal(QPointF(180, y)),
                     Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(target, &move);
    QTest::mouseRelease(target, Qt::LeftButton, {}, QPoint(180, y));
    ASSERT_FALSE(tracks.empty());
    EXPECT_EQ(tracks.back(), view.Columns().Width(0));
    // One report comes from SetWidth and one from the whole drag. The track reports follow the
    // drag, and the last of them must agree with the final width.
    EXPECT_EQ(resizes.size(), 2u);
    EXPECT_EQ(resizes.back(), view.Columns().Width(0));
    EXPECT_GT(view.Columns().Width(0), 150);
}

}  // namespace
}  // namespace kv
