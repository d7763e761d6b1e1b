// The thumbnail browser: its cache and request queue, its layout for the
// cell size, selections by mouse and keyboard with their notifications, check
// squares, and the collector thread that fills the cache off the main thread
// and is stopped safely while it works.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <QTest>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "views/thumbbrowser.h"
#include "views/thumbcache.h"
#include "views/thumbcollector.h"

namespace kv {
namespace {

TThumbPicture picture(int size = 64) {
    auto image = std::make_shared<QImage>(size, size, QImage::Format_ARGB32);
    image->fill(Qt::red);
    return image;
}

TEST(ThumbCache, FullOrderEvictsSlotZeroAndFetchedComesLast) {
    TThumbCache cache;
    cache.reset(300);
    for (int i = 0; i < ThumbCacheSize; ++i) {
        ASSERT_TRUE(cache.store(i, picture()));
    }
    // The order filled from its last slot: the 200th store sits in slot 0.
    EXPECT_EQ(cache.order()[0], 199);
    EXPECT_TRUE(cache.store(200, picture()));
    EXPECT_EQ(cache.get(199), nullptr);
    EXPECT_NE(cache.get(198), nullptr);  // now the newest
    EXPECT_TRUE(cache.store(201, picture()));
    EXPECT_EQ(cache.get(197), nullptr);
    EXPECT_NE(cache.get(198), nullptr);
    EXPECT_NE(cache.get(201), nullptr);
    // Out of range, and a replaced picture keeps the count.
    EXPECT_FALSE(cache.store(300, picture()));
    EXPECT_TRUE(cache.store(201, picture(32)));
    EXPECT_EQ(cache.get(201)->width(), 32);
    EXPECT_EQ(std::count(cache.order().begin(), cache.order().end(), 201), 1);
}

TEST(ThumbCache, EvictedPictureStaysAliveForItsHolder) {
    TThumbCache cache;
    cache.reset(ThumbCacheSize + 1);
    for (int i = 0; i < ThumbCacheSize; ++i) {
        cache.store(i, picture());
    }
    const TThumbPicture drawn = cache.get(0);
    // Fill until index 0 is the victim again.
    for (int i = 1; i <= ThumbCacheSize; ++i) {
        cache.store(i, picture());
    }
    EXPECT_EQ(cache.get(0), nullptr);
    EXPECT_EQ(drawn->width(), 64);
}

TEST(ThumbQueue, ReRequestMovesToTheEndWithoutGrowing) {
    TThumbRequestQueue queue;
    for (int i : {1, 2, 3}) {
        queue.request(i);
    }
    queue.request(1);
    EXPECT_EQ(queue.entries(), (std::vector<int32_t>{2, 3, 1}));
    EXPECT_EQ(queue.peek(), 1);
    queue.remove(3);
    EXPECT_EQ(queue.pop(), 1);
    EXPECT_EQ(queue.pop(), 2);
    EXPECT_EQ(queue.pop(), -1);
}

// A browser shown with a viewport of exactly width x height pixels.
class Browser : public ::testing::Test {
protected:
    // The browser goes first: its handlers refer to the test's state.
    void TearDown() override { browser_.reset(); }
    void show(int width, int height, int count) {
        browser_ = std::make_unique<TThumbBrowser>();
        browser_->OnRequestBitmap = [](TThumbCollectorThread*, int32_t, QImage& bitmap) {
            bitmap = QImage(64, 64, QImage::Format_ARGB32);
            bitmap.fill(Qt::blue);
        };
        browser_->OnSelected = [this](TThumbBrowser*, int32_t index, bool selected) {
            selections_.emplace_back(index, selected);
        };
        browser_->resize(width + 50, height);
        browser_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(browser_.get()));
        const int extra = browser_->width() - browser_->viewport()->width();
        browser_->resize(width + extra, height);
        QCoreApplication::processEvents();
        ASSERT_EQ(browser_->viewport()->size(), QSize(width, height));
        setCount(count);
    }
    void setCount(int count) {
        browser_->setThumbCount(count);
        ASSERT_TRUE(QTest::qWaitFor([&] { return browser_->ItemCount() == count; }));
        browser_->viewport()->repaint();
    }
    QPoint cellCentre(int index) const {
        const int columns = browser_->Columns();
        return QPoint((index % columns) * browser_->ThumbWidth() + 40,
                      (index / columns) * browser_->ThumbHeight() + 40);
    }
    void click(int index, Qt::KeyboardModifiers modifiers = {}) {
        QTest::mouseClick(browser_->viewport(), Qt::LeftButton, modifiers, cellCentre(index));
    }

    std::unique_ptr<TThumbBrowser> browser_;
    std::vector<std::pair<int32_t, bool>> selections_;
};

TEST_F(Browser, ColumnsAndCaptionFollowTheCellSize) {
    struct Case {
        int width;
        int size;
        int columns;
        int caption;
    };
    // 4.5 and 5.5 columns round to the even neighbour.
    const Case cases[] = {{650, 130, 5, 21}, {585, 130, 4, 21}, {715, 130, 6, 21},
                          {640, 50, 8, 16},  {640, 180, 4, 30}, {1000, 300, 4, 30}};
    show(650, 260, 10);
    for (const Case& c : cases) {
        const int extra = browser_->width() - browser_->viewport()->width();
        browser_->resize(c.width + extra, 260);
        QCoreApplication::processEvents();
        browser_->setThumbSize(c.size);
        EXPECT_EQ(browser_->Columns(), c.columns) << c.width << " px, cells of " << c.size;
        EXPECT_EQ(browser_->CaptionHeight(), c.caption) << c.size;
        EXPECT_EQ(browser_->ThumbWidth(), std::clamp(c.size, 80, 260));
    }
}

TEST_F(Browser, ScrollRangeCountsWholeRows) {
    // 10 items on 4 columns make 3 rows; two rows fit, so one row (130 px,
    // 13 positions) is left to scroll.
    show(520, 260, 10);
    EXPECT_EQ(browser_->Columns(), 4);
    EXPECT_EQ(browser_->verticalScrollBar()->maximum(), 13);
    // One wheel notch: 4 positions, never past the end.
    QWheelEvent down(QPointF(10, 10), browser_->viewport()->mapToGlobal(QPointF(10, 10)), QPoint(),
                     QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    for (int expected : {4, 8, 12, 13}) {
        QApplication::sendEvent(browser_->viewport(), &down);
        EXPECT_EQ(browser_->verticalScrollBar()->value(), expected);
    }
}

TEST_F(Browser, ShiftClickSelectsAndDeselectsTheRangeInOrder) {
    show(650, 400, 12);
    click(3);
    EXPECT_EQ(selections_, (std::vector<std::pair<int32_t, bool>>{{-1, false}, {3, true}}));
    selections_.clear();
    click(7, Qt::ShiftModifier);
    EXPECT_EQ(selections_,
              (std::vector<std::pair<int32_t, bool>>{{4, true}, {5, true}, {6, true}, {7, true}}));
    selections_.clear();
    click(5, Qt::ShiftModifier);
    EXPECT_EQ(selections_, (std::vector<std::pair<int32_t, bool>>{{7, false}, {6, false}}));
    EXPECT_EQ(browser_->getSelectedCount(), 3);
    EXPECT_EQ(browser_->getFirstSelected(), 3);
    EXPECT_EQ(browser_->getNextSelected(5), -1);
    // Command-click toggles one item; on empty space it changes nothing.
    selections_.clear();
    click(4, Qt::ControlModifier);
    click(13, Qt::ControlModifier);
    EXPECT_EQ(selections_, (std::vector<std::pair<int32_t, bool>>{{4, false}}));
}

// A right click selects the thumbnail under the pointer for the menu that
// follows, unless it is selected already: then the selection stays whole.
TEST_F(Browser, RightClickSelectsTheThumbnailUnderThePointer) {
    show(650, 400, 12);
    click(3);
    click(5, Qt::ShiftModifier);
    selections_.clear();
    QTest::mouseClick(browser_->viewport(), Qt::RightButton, {}, cellCentre(4));
    EXPECT_TRUE(selections_.empty());
    EXPECT_EQ(browser_->getSelectedCount(), 3);
    QTest::mouseClick(browser_->viewport(), Qt::RightButton, {}, cellCentre(9));
    EXPECT_EQ(selections_, (std::vector<std::pair<int32_t, bool>>{{-1, false}, {9, true}}));
    EXPECT_EQ(browser_->getSelectedCount(), 1);
    EXPECT_EQ(browser_->getFirstSelected(), 9);
    EXPECT_TRUE(browser_->hasFocus());
}

TEST_F(Browser, CommandAToggleSelectsAllWithOneNotification) {
    show(650, 400, 12);
    QTest::keyClick(browser_.get(), Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(browser_->getSelectedCount(), 12);
    QTest::keyClick(browser_.get(), Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(browser_->getSelectedCount(), 0);
    EXPECT_EQ(selections_, (std::vector<std::pair<int32_t, bool>>{{-1, true}, {-1, false}}));
}

TEST_F(Browser, KeysMoveTheFocusAndExtendTheSelection) {
    show(650, 400, 12);  // 5 columns
    click(1);
    selections_.clear();
    QTest::keyClick(browser_.get(), Qt::Key_Down);
    EXPECT_EQ(browser_->FocusedIndex(), 6);
    EXPECT_EQ(selections_, (std::vector<std::pair<int32_t, bool>>{{-1, false}, {6, true}}));
    selections_.clear();
    QTest::keyClick(browser_.get(), Qt::Key_Down, Qt::ShiftModifier);
    // Down with Shift: the next row's span, clipped to the last item.
    EXPECT_EQ(selections_, (std::vector<std::pair<int32_t, bool>>{
                               {7, true}, {8, true}, {9, true}, {10, true}, {11, true}}));
    QTest::keyClick(browser_.get(), Qt::Key_End);
    EXPECT_EQ(browser_->FocusedIndex(), 11);
    EXPECT_EQ(browser_->getSelectedCount(), 1);
}

TEST_F(Browser, RubberBandOnlyAddsToTheSelection) {
    show(650, 400, 12);
    click(0);
    selections_.clear();
    QWidget* area = browser_->viewport();
    QTest::mousePress(area, Qt::LeftButton, {}, QPoint(135, 40));
    selections_.clear();  // the press itself clears and selects 1
    QTest::mouseMove(area, QPoint(300, 60));
    area->repaint();  // marks are taken while the cells are drawn
    QTest::mouseRelease(area, Qt::LeftButton, {}, QPoint(300, 60));
    EXPECT_EQ(selections_, (std::vector<std::pair<int32_t, bool>>{{2, true}}));
    EXPECT_TRUE(browser_->isSelected(1));
    EXPECT_TRUE(browser_->isSelected(2));
    EXPECT_FALSE(browser_->isSelected(3));
}

TEST_F(Browser, DoubleClickEndsTheDragWithoutMovingTheView) {
    show(650, 400, 40);  // 5 columns, 8 rows
    std::vector<int32_t> opened;
    browser_->OnDoubleClicked = [&](TThumbBrowser*, int32_t index) { opened.push_back(index); };
    browser_->verticalScrollBar()->setValue(10);
    // Sent directly, so no timer tick runs before the pointer has arrived.
    const QPointF at(200, 200);
    const QPointF global = browser_->viewport()->mapToGlobal(at);
    auto send = [&](QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons held) {
        QMouseEvent event(type, at, global, button, held, Qt::NoModifier);
        QApplication::sendEvent(browser_->viewport(), &event);
    };
    QEnterEvent enter(at, at, global);
    QApplication::sendEvent(browser_.get(), &enter);
    send(QEvent::MouseMove, Qt::NoButton, Qt::NoButton);
    send(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton);
    send(QEvent::MouseButtonDblClick, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton);
    ASSERT_FALSE(opened.empty());
    // The pointer rests mid-view, far from the edge bands: several timer
    // ticks later the view has not crept.
    QTest::qWait(350);
    EXPECT_EQ(browser_->verticalScrollBar()->value(), 10);
}

TEST_F(Browser, CheckSquareTogglesWithoutSelecting) {
    show(650, 400, 12);
    browser_->ShowCheckBoxes = true;
    std::map<int32_t, TCheckBoxState> states{{2, TCheckBoxState::cbGrayed}};
    browser_->OnGetCheckState = [&](TThumbBrowser*, int32_t index, TCheckBoxState& state) {
        if (states.count(index) != 0) {
            state = states[index];
        }
    };
    browser_->OnSetCheckState = [&](TThumbBrowser*, int32_t index, TCheckBoxState state) {
        states[index] = state;
    };
    const TRect anchor = browser_->CheckAnchor();
    const QPoint inSquare(2 * browser_->ThumbWidth() + anchor.Left + 3, anchor.Top + 3);
    QTest::mouseClick(browser_->viewport(), Qt::LeftButton, {}, inSquare);
    EXPECT_EQ(states[2], TCheckBoxState::cbChecked);
    QTest::mouseClick(browser_->viewport(), Qt::LeftButton, {}, inSquare);
    EXPECT_EQ(states[2], TCheckBoxState::cbUnchecked);
    EXPECT_TRUE(selections_.empty());
    EXPECT_EQ(browser_->getSelectedCount(), 0);
    // Its handlers read the map of this test: the browser goes before it (its
    // end paints once more).
    browser_.reset();
}

TEST_F(Browser, CollectorFillsTheVisibleCellsOffTheMainThread) {
    browser_ = std::make_unique<TThumbBrowser>();
    const std::thread::id mainThread = std::this_thread::get_id();
    std::atomic<int> onMainThread{0};
    std::vector<bool> busy;
    browser_->OnRequestBitmap = [&](TThumbCollectorThread*, int32_t index, QImage& bitmap) {
        if (std::this_thread::get_id() == mainThread) {
            ++onMainThread;
        }
        if (index != 3) {  // no picture for 3: the placeholder stands in
            bitmap = QImage(64, 64, QImage::Format_ARGB32);
            bitmap.fill(Qt::blue);
        }
    };
    browser_->OnBusyChanged = [&](TThumbBrowser*, bool on) { busy.push_back(on); };
    QImage placeholder(32, 32, QImage::Format_ARGB32);
    placeholder.fill(Qt::gray);
    browser_->setPlaceholder(placeholder);
    browser_->resize(700, 300);
    browser_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(browser_.get()));
    browser_->setThumbCount(8);
    ASSERT_TRUE(QTest::qWaitFor([&] { return browser_->getThumbnail(7, false) != nullptr; }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return busy.size() == 2; }));
    EXPECT_EQ(busy, (std::vector<bool>{true, false}));
    EXPECT_EQ(onMainThread.load(), 0);
    EXPECT_EQ(browser_->getThumbnail(0, false)->size(), QSize(64, 64));
    // The placeholder, fitted into 260 x 260 (which never enlarges).
    EXPECT_EQ(browser_->getThumbnail(3, false)->pixelColor(5, 5), QColor(Qt::gray));
    EXPECT_EQ(browser_->getThumbnail(3, false)->size(), QSize(32, 32));
    EXPECT_TRUE(browser_->queuedRequests().empty());
    // A new count empties the cache.
    browser_->setThumbCount(2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return browser_->ItemCount() == 2; }));
    EXPECT_EQ(browser_->getThumbnail(7, false), nullptr);
    // Goes before the locals its handlers write to.
    browser_.reset();
}

TEST_F(Browser, ItemWithoutAnyPictureIsAskedForOnce) {
    // No bitmap from the owner and no placeholder: the cell stays empty, and
    // repainting it must not send the item back to the collector for ever.
    browser_ = std::make_unique<TThumbBrowser>();
    std::atomic<int> served{0};
    browser_->OnRequestBitmap = [&](TThumbCollectorThread*, int32_t, QImage&) { ++served; };
    browser_->resize(700, 300);
    browser_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(browser_.get()));
    browser_->setThumbCount(3);
    ASSERT_TRUE(QTest::qWaitFor([&] { return served.load() >= 3; }));
    QTest::qWait(300);
    browser_->viewport()->repaint();
    QTest::qWait(100);
    EXPECT_EQ(served.load(), 3);
    EXPECT_TRUE(browser_->queuedRequests().empty());
    browser_.reset();
}

TEST_F(Browser, DestructionWaitsForTheRequestBeingServed) {
    std::atomic<bool> entered{false};
    std::atomic<bool> returned{false};
    std::atomic<int> served{0};
    auto browser = std::make_unique<TThumbBrowser>();
    browser->OnRequestBitmap = [&](TThumbCollectorThread*, int32_t, QImage& bitmap) {
        entered = true;
        ++served;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        bitmap = QImage(64, 64, QImage::Format_ARGB32);
        returned = true;
    };
    browser->resize(700, 300);
    browser->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(browser.get()));
    browser->setThumbCount(20);
    ASSERT_TRUE(QTest::qWaitFor([&] { return entered.load(); }));
    browser.reset();
    EXPECT_TRUE(returned.load());
    // Nothing further was served after the one in hand.
    EXPECT_EQ(served.load(), 1);
}

}  // namespace
}  // namespace kv
