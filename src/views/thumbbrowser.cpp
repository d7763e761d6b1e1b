/*
 * Lays out thumbnails in a vertically scrolled grid, keeps one selection flag per item, and serves
 * pictures from a cache that a collector thread works with. getThumbnail answers from the cache or
 * queues the missing index and wakes the collector; peekRequest and popRequest hand out queued
 * indexes, and storeThumbnail puts a picture into the cache. ThumbLock guards the cache and the
 * placeholder, QueueLock the queue; where both are held, ThumbLock is taken first, and new code
 * must keep that order. Layout values come from Resize, which has to run after a change of item
 * count, thumbnail size or viewport size.
 */
#include "views/thumbbrowser.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleOptionButton>
#include <QThread>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "foundation/logging.h"
#include "foundation_gui/pictures.h"
#include "views/thumbcollector.h"

namespace kv {

namespace {

// Rounded to the nearest integer, halves to the even neighbour.
int roundEven(double value) {
    // nearbyint follows the current floating-point rounding mode, by default to nearest even: 2.5
    // gives 2, 3.5 gives 4.
    return static_cast<int>(std::nearbyint(value));
}

// The band at the top and bottom edge in which the view creeps while the
// pointer rests there.
constexpr int kEdgeBand = 40;
constexpr int kCheckPictureSize = 13;

}  // namespace

TThumbBrowser::TThumbBrowser(QWidget* parent) : QAbstractScrollArea(parent) {
    globalLogger().Log(TLogLevel::INFO, "TThumbBrowser.create");
    setObjectName("thumbBrowser");
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    // The back buffer covers the whole area: no background erasing.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    // Without tracking, move events arrive only while a button is held, and the pointer's position
    // could not be followed for hovering.
    viewport()->setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    verticalScrollBar()->setSingleStep(1);
    // Moves by the user and by setPosition both end up here, as does a value cut down by a smaller
    // range in Resize.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (value != LastScrollPos) {
            LastScrollPos = value;
            viewport()->update();
        }
    });
    makeCheckBoxPictures();
    // The member is set before the thread starts, because the queue methods reach the collector
    // through it to wake it or reset its wake.
    Collector = std::make_unique<TThumbCollectorThread>(this);
    Collector->start();
    Timer = new QTimer(this);
    Timer->setInterval(100);
    connect(Timer, &QTimer::timeout, this, [this] { timerTick(); });
    Timer->start();
}

// The collector is stopped first, while the cache, the queue and the locks still exist; only then
// is the shared state emptied.
TThumbBrowser::~TThumbBrowser() {
    globalLogger().Log(TLogLevel::INFO, "TThumbBrowser.destroy");
    terminateCollectorThread();
    setThumbCountInternal(0);
    ItemCount_ = 0;
    Selected.clear();
    Marked.clear();
}

// The two arrays run in parallel: the state at index i is drawn into the picture at index i. The
// fill is needed because a new QImage has undefined pixels.
void TThumbBrowser::makeCheckBoxPictures() {
    const QStyle::State states[] = {QStyle::State_Off, QStyle::State_On, QStyle::State_NoChange};
    QImage* pictures[] = {&UncheckedBitmap, &CheckedBitmap, &GrayedBitmap};
    for (int i = 0; i < 3; ++i) {
        QImage picture(kCheckPictureSize, kCheckPictureSize, QImage::Format_ARGB32_Premultiplied);
        picture.fill(Qt::transparent);
        QPainter painter(&picture);
        QStyleOptionButton option;
        option.rect = picture.rect();
        option.state = states[i] | QStyle::State_Enabled;
        style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &option, &painter, this);
        *pictures[i] = picture;
    }
}

// ---- Items and layout ----------------------------------------------------------------

void TThumbBrowser::setThumbCount(int32_t count) {
    globalLogger().LogFmt(TLogLevel::INFO, "TThumbBrowser.setThumbCount (%d)", count);
    if (Collector) {
        Collector->setPendingCount(count);
        Collector->wake();
    }
    setPosition(0);
}

void TThumbBrowser::setThumbSize(int32_t size) {
    globalLogger().LogFmt(TLogLevel::INFO, "TThumbBrowser.setThumbSize sz=%d", size);
    // The lower bound also protects Resize, indexAt and isInCheckBox, which divide by the
    // thumbnail size.
    size = std::clamp(size, MinThumbSize, MaxThumbSize);
    ThumbWidth_ = size;
    ThumbHeight_ = size;
    Resize();
}

void TThumbBrowser::Resize() {
    ClientWidthPx = viewport()->width();
    ClientHeightPx = viewport()->height();
    VisibleRows_ = 0;
    // Rounded, not cut off: 600 px with 160 px thumbnails is 3.75 and gives 4 columns. At least
    // one column is kept, as the row count below divides by it.
    Columns_ = std::max(1, roundEven(static_cast<double>(ClientWidthPx) / ThumbWidth_));
    const int rowsShown = roundEven(static_cast<double>(ClientHeightPx) / ThumbHeight_);
    // Rounds up, so that a partly filled last row counts: 10 items in 4 columns give 13 / 4 = 3
    // rows.
    const int rows = (ItemCount_ + Columns_ - 1) / Columns_;
    const int maximum = roundEven(
        static_cast<double>((rows - rowsShown) * ThumbHeight_ + ClientHeightPx % ThumbHeight_) /
        ScrollStep);
    // One scroll bar unit stands for ScrollStep pixels, and a page is one row of thumbnails. The
    // maximum is negative when fewer rows exist than fit, hence the floor of 0.
    verticalScrollBar()->setRange(0, std::max(0, maximum));
    verticalScrollBar()->setPageStep(roundEven(static_cast<double>(ThumbHeight_) / ScrollStep));
    // For a size of 160 the caption is 160 / 6 = 26 high, the check box starts at 160 - 26 - 20 =
    // 114 and covers x 2 to 13 and y 114 to 125 within the cell; Right and Bottom are exclusive.
    CaptionHeight_ = std::clamp(ThumbWidth_ / 6, 16, 30);
    const int top = ThumbHeight_ - CaptionHeight_ - 20;
    CheckAnchor_ = TRect{2, top, 2 + 12, top + 12};
    BackBuffer = QImage();
    requestRepaint();
}

void TThumbBrowser::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    Resize();
}

// Drops every selection and mark, even when the count stays the same; a negative count is taken as
// 0. Both flag arrays always get the length ItemCount_, and Resize then adapts the scroll range.
void TThumbBrowser::applyItemCount(int32_t count) {
    ItemCount_ = std::max(count, 0);
    Selected.assign(static_cast<size_t>(ItemCount_), false);
    Marked.assign(static_cast<size_t>(ItemCount_), false);
    Resize();
}

int TThumbBrowser::position() const {
    return verticalScrollBar()->value();
}

int TThumbBrowser::maxPosition() const {
    return verticalScrollBar()->maximum();
}

void TThumbBrowser::setPosition(int value) {
    verticalScrollBar()->setValue(std::clamp(value, 0, maxPosition()));
}

// ---- Selection -----------------------------------------------------------------------

int32_t TThumbBrowser::getSelectedCount() const {
    return static_cast<int32_t>(std::count(Selected.begin(), Selected.end(), true));
}

int32_t TThumbBrowser::getFirstSelected() const {
    auto it = std::find(Selected.begin(), Selected.end(), true);
    return it == Selected.end() ? -1 : static_cast<int32_t>(it - Selected.begin());
}

int32_t TThumbBrowser::getNextSelected(int32_t index) const {
    if (index < 0 || index >= static_cast<int32_t>(Selected.size())) {
        return -1;
    }
    // For the last valid index the search starts at end(), finds nothing and gives -1, which ends
    // a loop begun with getFirstSelected.
    auto it = std::find(Selected.begin() + index + 1, Selected.end(), true);
    return it == Selected.end() ? -1 : static_cast<int32_t>(it - Selected.begin());
}

bool TThumbBrowser::isSelected(int32_t index) const {
    return index >= 0 && index < static_cast<int32_t>(Selected.size()) &&
           Selected[static_cast<size_t>(index)];
}

// Passes no selNotify, so OnSelected is not called. An index of -1 reaches changeSelection
// unchanged and sets all items.
void TThumbBrowser::setSelected(int32_t index, bool state) {
    changeSelection(index, selRepaint | (state ? selSet : 0));
}

// Index -1 addresses all items, other indexes outside the list are ignored without notice or
// repaint. selToggle overrides selSet. With selNotify, OnSelected is called even if the flag did
// not change; for a single item it gets the resulting flag, for -1 it is called once with the
// selSet bit, also when toggling. FocusedIndex_ follows only a single item that ends up selected.
void TThumbBrowser::changeSelection(int32_t index, int flags) {
    const bool state = (flags & selSet) != 0;
    const bool toggle = (flags & selToggle) != 0;
    auto apply = [&](size_t i) {
        if (Selected[i] == state && !toggle) {
            return;
        }
        Selected[i] = toggle ? !Selected[i] : state;
    };
    if (index == -1) {
        for (size_t i = 0; i < Selected.size(); ++i) {
            apply(i);
        }
        if ((flags & selNotify) && OnSelected) {
            OnSelected(this, -1, state);
        }
    } else {
        if (index < 0 || index >= static_cast<int32_t>(Selected.size())) {
            return;
        }
        apply(static_cast<size_t>(index));
        const bool now = Selected[static_cast<size_t>(index)];
        if (now) {
            FocusedIndex_ = index;
        }
        if ((flags & selNotify) && OnSelected) {
            OnSelected(this, index, now);
        }
    }
    if (flags & selRepaint) {
        requestRepaint();
    }
}

// ---- Geometry ------------------------------------------------------------------------

bool TThumbBrowser::isIndexVisible(int32_t index) const {
    const int32_t first = FirstVisible.load();
    // With a VisibleCount of 0 the upper bound lies below the lower one, so no index is visible.
    return index >= first && index <= first + VisibleCount.load() - 1;
}

int32_t TThumbBrowser::indexAt(int x, int y) const {
    // Both bounds matter: a point right of the last column would count as the first item of the
    // next row, and a small negative y would be truncated to row 0.
    if (x < 0 || x >= Columns_ * ThumbWidth_ || y - TopOffset < 0) {
        return -1;
    }
    // TopOffset is the y where the row of FirstVisible begins. With 4 columns of 160 px, TopOffset
    // 0 and FirstVisible 8, the point (330, 170) gives 1 * 4 + 8 + 2 = 14.
    const int32_t i =
        ((y - TopOffset) / ThumbHeight_) * Columns_ + FirstVisible.load() + x / ThumbWidth_;
    return i < ItemCount_ ? i : -1;
}

// Tests only the place within a cell, so it is also true in an empty cell after the last item;
// indexAt tells whether an item is there.
bool TThumbBrowser::isInCheckBox(int x, int y) const {
    if (x < 0 || x >= Columns_ * ThumbWidth_ || y - TopOffset < 0) {
        return false;
    }
    const int cx = x % ThumbWidth_;
    const int cy = (y - TopOffset) % ThumbHeight_;
    return cx >= CheckAnchor_.Left && cx < CheckAnchor_.Right && cy >= CheckAnchor_.Top &&
           cy < CheckAnchor_.Bottom;
}

// ---- Cache and queue -----------------------------------------------------------------

TThumbPicture TThumbBrowser::getThumbnail(int32_t index, bool request) {
    std::lock_guard guard(ThumbLock);
    TThumbPicture picture = Cache.get(index);
    if (!picture && request && index >= 0 && index < Cache.count()) {
        requestThumbnail(index);
    }
    return picture;
}

bool TThumbBrowser::storeThumbnail(int32_t index, TThumbPicture bitmap) {
    std::lock_guard guard(ThumbLock);
    return Cache.store(index, std::move(bitmap));
}

void TThumbBrowser::requestThumbnail(int32_t index) {
    std::lock_guard guard(QueueLock);
    Queue.request(index);
    if (Collector) {
        Collector->wake();
    }
}

int32_t TThumbBrowser::peekRequest() {
    std::lock_guard guard(QueueLock);
    const int32_t index = Queue.peek();
    // The wake is reset under the same lock that requestThumbnail holds while it queues and wakes.
    // Otherwise a request arriving between the empty peek and the reset would lose its wake-up.
    if (index == -1 && Collector) {
        Collector->resetWake();
    }
    return index;
}

int32_t TThumbBrowser::popRequest() {
    std::lock_guard guard(QueueLock);
    const int32_t index = Queue.pop();
    if (index == -1 && Collector) {
        Collector->resetWake();
    }
    return index;
}

void TThumbBrowser::removeRequest(int32_t index) {
    std::lock_guard guard(QueueLock);
    Queue.remove(index);
}

std::vector<int32_t> TThumbBrowser::queuedRequests() {
    std::lock_guard guard(QueueLock);
    return Queue.entries();
}

std::array<int32_t, ThumbCacheSize> TThumbBrowser::cacheOrder() {
    std::lock_guard guard(ThumbLock);
    return Cache.order();
}

// ThumbLock is held across both steps, so getThumbnail cannot queue an index of the old list
// between emptying the queue and resetting the cache.
void TThumbBrowser::setThumbCountInternal(int32_t count) {
    std::lock_guard guard(ThumbLock);
    while (popRequest() != -1) {
    }
    Cache.reset(count);
}

void TThumbBrowser::setPlaceholder(const QImage& picture) {
    std::lock_guard guard(ThumbLock);
    // A null image removes the placeholder. Whoever still holds the former picture keeps it alive
    // through its shared pointer.
    Placeholder = picture.isNull() ? nullptr : std::make_shared<const QImage>(picture);
}

TThumbPicture TThumbBrowser::placeholder() {
    std::lock_guard guard(ThumbLock);
    return Placeholder;
}

// Must run on the browser's own thread, whose events it processes while waiting; other handlers,
// timerTick included, can therefore run before it returns. A second call finds no collector and
// does nothing.
void TThumbBrowser::terminateCollectorThread() {
    TLogger& log = globalLogger();
    log.Log(TLogLevel::INFO, "TThumbBrowser.terminateCollectorThread");
    if (!Collector) {
        return;
    }
    log.Log(TLogLevel::INFO, "TThumbBrowser: terminating thread");
    Collector->terminate();
    log.Log(TLogLevel::INFO, "TThumbBrowser: waiting for collector thread to finish");
    while (!Collector->isFinished()) {
        // Repeated on each round, since an empty peekRequest or popRequest may have reset an
        // earlier wake.
        Collector->wake();
        // The collector may be waiting for a call onto this thread.
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Collector.reset();
    log.Log(TLogLevel::INFO, "TThumbBrowser: collector thread finished");
}

void TThumbBrowser::DoGetCheckState(int32_t index, TCheckBoxState& state) {
    if (OnGetCheckState) {
        OnGetCheckState(this, index, state);
    }
}

void TThumbBrowser::DoSetCheckState(int32_t index, TCheckBoxState state) {
    if (OnSetCheckState) {
        OnSetCheckState(this, index, state);
    }
}

void TThumbBrowser::toggleCheck(int32_t index) {
    // Grayed is the answer when no handler is set or the handler leaves the state alone; like
    // unchecked, it turns into checked.
    TCheckBoxState state = TCheckBoxState::cbGrayed;
    DoGetCheckState(index, state);
    DoSetCheckState(index, state == TCheckBoxState::cbChecked ? TCheckBoxState::cbUnchecked
                                                              : TCheckBoxState::cbChecked);
}

// ---- Main-thread calls of the collector ----------------------------------------------

void TThumbBrowser::requestRepaint() {
    // During painting the wish is only noted; timerTick asks again on its next tick, up to about
    // 100 ms later.
    if (Painting) {
        RepaintPending = true;
        return;
    }
    // Qt merges the updates asked for in one turn of the event loop.
    viewport()->update();
}

void TThumbBrowser::busyOn() {
    if (OnBusyChanged) {
        OnBusyChanged(this, true);
    }
}

void TThumbBrowser::busyOff() {
    if (OnBusyChanged) {
        OnBusyChanged(this, false);
    }
}

// Returns only after fn has finished, so fn may refer to the caller's locals. A caller on another
// thread must not hold ThumbLock or QueueLock, or both threads block as soon as the main thread
// wants that lock.
void TThumbBrowser::runOnMainThread(const std::function<void()>& fn) {
    // A blocking queued call to the own thread would wait for itself forever, so fn is called
    // directly there.
    if (QThread::currentThread() == thread()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(this, fn, Qt::BlockingQueuedConnection);
}

void TThumbBrowser::timerTick() {
    if (RepaintPending) {
        requestRepaint();
    }
    if (!MouseInside) {
        return;
    }
    // Each tick moves one scroll unit, about ten a second. In a viewport 600 high the bands are y
    // below 40 and above 560; where they overlap in a very low one, scrolling up wins.
    if (LastMouseY < kEdgeBand) {
        setPosition(position() - 1);
        // The content moves under a resting pointer without any mouse event, so the item below it
        // has to be looked up again.
        HotIndex_ = indexAt(LastMouseX, LastMouseY);
        requestRepaint();
    } else if (LastMouseY > viewport()->height() - kEdgeBand) {
        setPosition(position() + 1);
        HotIndex_ = indexAt(LastMouseX, LastMouseY);
        requestRepaint();
    }
}

}  // namespace kv
