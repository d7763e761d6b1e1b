// The wizard's choice control: cell geometry and scrolling, selection and
// hover by the mouse, disabled items, double clicks, and items that outlive a
// cleared list.
#include <gtest/gtest.h>

#include <unistd.h>
#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <filesystem>
#include <memory>
#include <string>

#include "app/chooser.h"
#include "foundation/environment.h"
#include "foundation_gui/drawhelpers.h"
#include "foundation_gui/pictures.h"
#include "foundation_gui/support_logcapture.h"

namespace kv::test_chooser {
namespace {

namespace fs = std::filesystem;

constexpr int H = 80;  // the chooser's height: every cell is H square

// The arrow pictures in the "images" folder beside the test program, unless
// the program's own are there. Tests run in parallel processes: each picture
// is written under a name of its own and moved into place, so no process
// reads a half-written file.
void provideGlyph(const std::string& name) {
    const fs::path folder = fs::path(GetExecutionDir()) / "images";
    fs::create_directories(folder);
    const fs::path target = folder / (name + ".png");
    if (fs::exists(target)) {
        return;
    }
    QImage image(20, 40, QImage::Format_ARGB32);
    image.fill(Qt::darkGray);
    const fs::path temporary = folder / (name + "_" + std::to_string(::getpid()) + ".png");
    ASSERT_TRUE(image.save(QString::fromStdString(temporary.string())));
    fs::rename(temporary, target);
}

class Chooser : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        provideGlyph("chooser_back");
        provideGlyph("chooser_forward");
    }
    void SetUp() override {
        test::LogCapture::instance().clear();
        pictures_ = std::make_unique<TImageList>(48, 48);
        QPixmap red(48, 48);
        red.fill(Qt::red);
        pictures_->add(red);
        chooser_ = std::make_unique<TChooser>();
        chooser_->Images = pictures_.get();
        chooser_->OnChange = [this](TChooser& sender) {
            EXPECT_EQ(&sender, chooser_.get());
            ++changes_;
        };
        chooser_->OnHotChange = [this](TChooser&) { ++hotChanges_; };
        chooser_->OnItemDblClick = [this](TChooser&) { ++doubleClicks_; };
        const std::optional<QPixmap> glyph = LoadPNG1("chooser_back");
        ASSERT_TRUE(glyph.has_value());
        glyph_ = glyph->width();
        first_ = 2 * glyph_;
    }
    // Shown with room for the given number of cells and the extra pixels.
    void showWithCells(int cells, int extra = 0) {
        chooser_->resize(4 * glyph_ + cells * H + extra, H);
        chooser_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(chooser_.get()));
    }
    void addItems(int n) {
        for (int i = 0; i < n; ++i) {
            TChooserItem* item = chooser_->addItem();
            item->Caption = "Choice " + std::to_string(i);
            item->ImageIndex = 0;
            item->Tag = 100 + i;
        }
    }
    // x in the middle of the cell shown at the position.
    int cellX(int shownPosition) const { return first_ + shownPosition * H + H / 2; }
    void click(int x) { QTest::mouseClick(chooser_.get(), Qt::LeftButton, {}, QPoint(x, H / 2)); }
    // Sent directly: the window system drops a move to where the pointer
    // already is, and tests in one process reuse positions.
    void move(int x) {
        const QPointF pos(x, H / 2);
        QMouseEvent event(QEvent::MouseMove, pos, chooser_->mapToGlobal(pos), Qt::NoButton,
                          Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(chooser_.get(), &event);
    }
    QColor pixel(int x, int y) { return chooser_->grab().toImage().pixelColor(x, y); }

    std::unique_ptr<TImageList> pictures_;
    std::unique_ptr<TChooser> chooser_;
    int changes_ = 0;
    int hotChanges_ = 0;
    int doubleClicks_ = 0;
    int glyph_ = 0;  // width of the arrow pictures
    int first_ = 0;  // left edge of the first cell
};

TEST_F(Chooser, CreationResizeAndDestructionAreLogged) {
    showWithCells(3);
    chooser_.reset();
    const std::vector<std::string> lines = test::LogCapture::instance().lines();
    std::vector<std::string> ours;
    for (const std::string& line : lines) {
        if (line.find("TChoose") != std::string::npos || line == "init") {
            ours.push_back(line);
        }
    }
    const std::vector<std::string> expected = {"TChooser.create",      "init",
                                               "TChooser.create done", "TChooser.OnResize",
                                               "TChooser.recalc",      "TChooser destroy"};
    EXPECT_EQ(ours, expected);
}

TEST_F(Chooser, EmptyChooserPaintsOnlyItsBackgroundAndIgnoresTheMouse) {
    showWithCells(3);
    EXPECT_FALSE(chooser_->backButton()->isVisible());
    EXPECT_FALSE(chooser_->forwardButton()->isVisible());
    click(cellX(0));
    move(cellX(1));
    QTest::mouseDClick(chooser_.get(), Qt::LeftButton, {}, QPoint(cellX(0), H / 2));
    EXPECT_EQ(chooser_->Selected, nullptr);
    EXPECT_EQ(chooser_->HotItem, nullptr);
    EXPECT_EQ(changes_ + hotChanges_ + doubleClicks_, 0);
    EXPECT_EQ(pixel(cellX(0), 30), chooser_->palette().color(chooser_->backgroundRole()));
    // Scrolling an empty list keeps the first shown index at 0.
    chooser_->scrollForward();
    EXPECT_EQ(chooser_->FirstVisible, 0);
}

TEST_F(Chooser, ButtonsTakeTheGlyphWidthAndTheFullHeight) {
    showWithCells(3);
    EXPECT_EQ(chooser_->backButton()->geometry(), QRect(0, 0, glyph_, H));
    EXPECT_EQ(chooser_->forwardButton()->geometry(),
              QRect(chooser_->width() - glyph_, 0, glyph_, H));
}

TEST_F(Chooser, AllItemsFitWithoutArrowsAndTheRightEndSelectsTheLast) {
    addItems(3);
    showWithCells(3, 30);
    EXPECT_FALSE(chooser_->backButton()->isVisible());
    EXPECT_FALSE(chooser_->forwardButton()->isVisible());
    click(first_ + 3 * H + 10);  // right of the last cell
    EXPECT_EQ(chooser_->getSelectedIndex(), 2);
    click(first_ - 5);  // just left of the first cell
    EXPECT_EQ(chooser_->getSelectedIndex(), 0);
    EXPECT_EQ(changes_, 2);
    // Clicking the selected item again changes nothing.
    click(cellX(0));
    EXPECT_EQ(changes_, 2);
}

TEST_F(Chooser, ScrollingShowsTheArrowsThatLeadSomewhere) {
    addItems(6);
    showWithCells(4, 40);
    EXPECT_EQ(chooser_->visibleCount(), 4);
    EXPECT_FALSE(chooser_->backButton()->isVisible());
    EXPECT_TRUE(chooser_->forwardButton()->isVisible());

    QTest::mouseClick(chooser_->forwardButton(), Qt::LeftButton);
    EXPECT_EQ(chooser_->FirstVisible, 1);
    EXPECT_TRUE(chooser_->backButton()->isVisible());
    EXPECT_TRUE(chooser_->forwardButton()->isVisible());
    click(cellX(0));
    EXPECT_EQ(chooser_->Selected, chooser_->getItem(1));

    // The gap between the last cell shown and the forward button belongs to
    // the last cell shown, not to the next item out of view.
    click(first_ + 4 * H + 20);
    EXPECT_EQ(chooser_->Selected, chooser_->getItem(4));

    QTest::mouseClick(chooser_->forwardButton(), Qt::LeftButton);
    EXPECT_EQ(chooser_->FirstVisible, 2);
    EXPECT_FALSE(chooser_->forwardButton()->isVisible());
    QTest::mouseClick(chooser_->backButton(), Qt::LeftButton);
    QTest::mouseClick(chooser_->backButton(), Qt::LeftButton);
    EXPECT_EQ(chooser_->FirstVisible, 0);
    EXPECT_FALSE(chooser_->backButton()->isVisible());
}

// The page describes the choice made, or the one under the pointer, and goes
// on with the choice made: the arrows never scroll either out of view, and a
// narrower control keeps the choice shown.
TEST_F(Chooser, TheChoiceMadeStaysInView) {
    addItems(6);
    chooser_->getItem(2)->Enabled = false;
    showWithCells(4, 40);
    move(cellX(0));
    click(cellX(0));
    ASSERT_EQ(chooser_->getSelectedIndex(), 0);
    ASSERT_EQ(chooser_->HotItem, chooser_->getItem(0));
    const auto scroll = [this](QToolButton* arrow) {
        QTest::mouseClick(arrow, Qt::LeftButton);
        return chooser_->getSelectedIndex();
    };
    // Forward: the choice scrolled off at the left gives way to the first
    // enabled one shown; a choice still shown stays.
    EXPECT_EQ(scroll(chooser_->forwardButton()), 1);
    // The pointer is on the arrow, on no choice.
    EXPECT_EQ(chooser_->HotItem, nullptr);
    EXPECT_EQ(hotChanges_, 2);
    EXPECT_EQ(scroll(chooser_->forwardButton()), 3);  // past the disabled one
    EXPECT_EQ(chooser_->FirstVisible, 2);
    click(cellX(3));
    ASSERT_EQ(chooser_->getSelectedIndex(), 5);
    // Back: the one off at the right gives way to the last one shown.
    EXPECT_EQ(scroll(chooser_->backButton()), 4);
    EXPECT_EQ(scroll(chooser_->backButton()), 3);
    EXPECT_EQ(changes_, 6);

    // Narrowed, the view moves to the choice; widened, it shows all again.
    chooser_->resize(4 * glyph_ + 2 * H, H);
    QApplication::processEvents();
    EXPECT_EQ(chooser_->FirstVisible, 2);
    chooser_->resize(4 * glyph_ + 6 * H, H);
    QApplication::processEvents();
    EXPECT_EQ(chooser_->FirstVisible, 0);
    EXPECT_FALSE(chooser_->backButton()->isVisible());
    EXPECT_EQ(chooser_->getSelectedIndex(), 3);
}

TEST_F(Chooser, HoverAndSelectionHighlights) {
    addItems(3);
    showWithCells(3);
    const QColor background = chooser_->palette().color(chooser_->backgroundRole());
    const QColor highlight = chooser_->palette().color(QPalette::Highlight);
    const int insideX = first_ + 5;  // left of the picture, inside the rounded cell
    const int insideY = H / 2;
    EXPECT_EQ(pixel(insideX, insideY), background);

    move(cellX(0));
    EXPECT_EQ(chooser_->HotItem, chooser_->getItem(0));
    EXPECT_EQ(hotChanges_, 1);
    EXPECT_EQ(pixel(insideX, insideY), toQColor(0xE6E6E6));

    chooser_->setSelected(chooser_->getItem(0));
    EXPECT_EQ(changes_, 1);
    // Hovering the selected item keeps the selection's look.
    EXPECT_EQ(pixel(insideX, insideY), highlight);
    EXPECT_EQ(pixel(cellX(0), 10 + 24), QColor(Qt::red));

    // Leaving the control clears the hot item.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(chooser_.get(), &leave);
    EXPECT_EQ(chooser_->HotItem, nullptr);
    EXPECT_EQ(hotChanges_, 2);
}

TEST_F(Chooser, DisabledItemsAreFadedAndOutOfTheMousesReach) {
    addItems(3);
    chooser_->getItem(1)->Enabled = false;
    showWithCells(3);
    const QColor background = chooser_->palette().color(chooser_->backgroundRole());

    // A quarter of the picture's opacity over the background.
    const QColor faded = pixel(cellX(1), 10 + 24);
    EXPECT_NEAR(faded.red(), (255 + 3 * background.red()) / 4, 2);
    EXPECT_NEAR(faded.green(), 3 * background.green() / 4, 2);
    EXPECT_EQ(pictures_->picture(0).toImage().pixelColor(0, 0), QColor(Qt::red));

    move(cellX(0));
    move(cellX(1));
    EXPECT_EQ(chooser_->HotItem, chooser_->getItem(0));
    click(cellX(1));
    EXPECT_EQ(chooser_->Selected, nullptr);
    QTest::mouseDClick(chooser_.get(), Qt::LeftButton, {}, QPoint(cellX(1), H / 2));
    EXPECT_EQ(doubleClicks_, 0);

    // The owner can still select it.
    chooser_->setSelected(chooser_->getItem(1));
    EXPECT_EQ(chooser_->getSelectedIndex(), 1);
    EXPECT_EQ(pixel(first_ + 1 * H + 5, H / 2), chooser_->palette().color(QPalette::Highlight));
}

TEST_F(Chooser, DoubleClickOnlyOnTheSelectedItem) {
    addItems(3);
    showWithCells(3);
    chooser_->setSelected(chooser_->getItem(0));
    test::LogCapture::instance().clear();
    QTest::mouseDClick(chooser_.get(), Qt::LeftButton, {}, QPoint(cellX(0), H / 2));
    EXPECT_EQ(doubleClicks_, 1);
    EXPECT_TRUE(test::LogCapture::instance().contains("TChoose.OnDblClickEvent"));
    // A double click on another item: its first click selects it, the double
    // click that follows is on the selected item.
    QTest::mouseClick(chooser_.get(), Qt::LeftButton, {}, QPoint(cellX(2), H / 2));
    chooser_->setSelected(chooser_->getItem(0));
    QMouseEvent doubleClick(QEvent::MouseButtonDblClick, QPointF(cellX(2), H / 2),
                            chooser_->mapToGlobal(QPointF(cellX(2), H / 2)), Qt::LeftButton,
                            Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(chooser_.get(), &doubleClick);
    EXPECT_EQ(doubleClicks_, 1);
    chooser_->OnItemDblClick = nullptr;
    QTest::mouseDClick(chooser_.get(), Qt::LeftButton, {}, QPoint(cellX(0), H / 2));
    EXPECT_EQ(doubleClicks_, 1);
}

TEST_F(Chooser, ClearedItemsStayReadable) {
    addItems(6);
    showWithCells(4);
    chooser_->scrollForward();
    chooser_->setSelected(chooser_->getItem(3));
    move(cellX(0));
    TChooserItem* selected = chooser_->Selected;
    TChooserItem* hot = chooser_->HotItem;
    ASSERT_NE(hot, nullptr);

    chooser_->clearItems();
    EXPECT_EQ(chooser_->count(), 0);
    EXPECT_EQ(chooser_->getItem(0), nullptr);
    EXPECT_EQ(chooser_->Selected, selected);
    EXPECT_EQ(chooser_->Selected->Tag, 103);
    EXPECT_EQ(hot->Tag, 101);
    EXPECT_EQ(chooser_->getSelectedIndex(), -1);
    EXPECT_EQ(chooser_->FirstVisible, 1);

    addItems(2);
    EXPECT_EQ(chooser_->count(), 2);
    EXPECT_EQ(chooser_->Selected->Tag, 103);
    EXPECT_EQ(chooser_->getSelectedIndex(), -1);
    chooser_->setSelected(nullptr);
    EXPECT_EQ(chooser_->Selected, nullptr);
}

// A window around a chooser and a button before it, which counts the keys
// that reach it from the chooser.
class KeyWindow : public QWidget {
public:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Return) {
            ++returns;
        }
        QWidget::keyPressEvent(event);
    }
    int returns = 0;
};

TEST_F(Chooser, TabReachesTheChoicesArrowsMoveAndSpaceOrEnterChooses) {
    KeyWindow window;
    auto* button = new QPushButton("before", &window);
    button->setGeometry(0, 0, 60, 20);
    auto* chooser = new TChooser(&window);
    chooser->Images = pictures_.get();
    chooser->setGeometry(0, 30, 4 * glyph_ + 4 * H, H);
    std::vector<int> picked;
    chooser->OnChange = [&picked](TChooser& sender) { picked.push_back(sender.Selected->Tag); };
    for (int i = 0; i < 6; ++i) {
        TChooserItem* item = chooser->addItem();
        item->Tag = 100 + i;
        item->Enabled = i != 2;
    }
    chooser->setSelected(chooser->getItem(0));
    picked.clear();
    window.resize(400, 30 + H);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    button->setFocus();

    // Tab reaches the choices, on the one made.
    QTest::keyClick(button, Qt::Key_Tab);
    ASSERT_TRUE(chooser->hasFocus());
    EXPECT_EQ(chooser->focusedIndex(), 0);
    // The arrows move past a disabled choice and scroll the focused one
    // into view, choosing nothing.
    QTest::keyClick(chooser, Qt::Key_Right);
    QTest::keyClick(chooser, Qt::Key_Right);
    EXPECT_EQ(chooser->focusedIndex(), 3);
    QTest::keyClick(chooser, Qt::Key_Down);
    EXPECT_EQ(chooser->focusedIndex(), 4);
    EXPECT_EQ(chooser->FirstVisible, 1);
    QTest::keyClick(chooser, Qt::Key_Right);
    QTest::keyClick(chooser, Qt::Key_Right);  // the last one: it stays
    EXPECT_EQ(chooser->focusedIndex(), 5);
    EXPECT_EQ(chooser->FirstVisible, 2);
    EXPECT_TRUE(picked.empty());
    EXPECT_EQ(chooser->Selected->Tag, 100);

    QTest::keyClick(chooser, Qt::Key_Space);
    EXPECT_EQ(picked, std::vector<int>{105});
    QTest::keyClick(chooser, Qt::Key_Left);
    QTest::keyClick(chooser, Qt::Key_Up);
    EXPECT_EQ(chooser->focusedIndex(), 3);
    EXPECT_EQ(chooser->FirstVisible, 2);
    // Enter chooses the focused choice; on the choice made it goes on to
    // the window (where it presses Continue).
    QTest::keyClick(chooser, Qt::Key_Return);
    EXPECT_EQ(picked, (std::vector<int>{105, 103}));
    EXPECT_EQ(window.returns, 0);
    QTest::keyClick(chooser, Qt::Key_Return);
    EXPECT_EQ(picked, (std::vector<int>{105, 103}));
    EXPECT_EQ(window.returns, 1);
    // Space on the choice made changes nothing; with Ctrl the arrows are
    // the window's.
    QTest::keyClick(chooser, Qt::Key_Space);
    QTest::keyClick(chooser, Qt::Key_Right, Qt::ControlModifier);
    EXPECT_EQ(chooser->focusedIndex(), 3);
    EXPECT_EQ(picked.size(), 2u);

    // Leaving and coming back puts the focus on the choice made again.
    QTest::keyClick(chooser, Qt::Key_Left);
    QTest::keyClick(chooser, Qt::Key_Tab);
    EXPECT_FALSE(chooser->hasFocus());
    button->setFocus();
    QTest::keyClick(button, Qt::Key_Tab);
    ASSERT_TRUE(chooser->hasFocus());
    EXPECT_EQ(chooser->focusedIndex(), 3);
}

TEST_F(Chooser, TheFocusedChoiceShowsItsFocus) {
    addItems(3);
    showWithCells(3);
    chooser_->setSelected(chooser_->getItem(1));
    chooser_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(chooser_.get()));
    const auto cell = [this](int position) {
        return chooser_->grab().toImage().copy(first_ + position * H, 0, H, H);
    };
    chooser_->clearFocus();
    ASSERT_FALSE(chooser_->hasFocus());
    const QImage selectedAlone = cell(1);
    const QImage otherAlone = cell(2);

    chooser_->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(chooser_->hasFocus());
    EXPECT_NE(cell(1), selectedAlone);  // on the selected choice
    EXPECT_EQ(cell(2), otherAlone);
    QTest::keyClick(chooser_.get(), Qt::Key_Right);
    EXPECT_EQ(cell(1), selectedAlone);
    EXPECT_NE(cell(2), otherAlone);  // moved on with the arrow

    chooser_->clearFocus();
    EXPECT_EQ(cell(2), otherAlone);
}

}  // namespace
}  // namespace kv::test_chooser
