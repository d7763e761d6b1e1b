// TThumbBrowser: the thumbnail view of the result page. A custom-drawn grid
// with one cell per item of the current folder: a scaled picture, a caption
// under it and, when enabled, a check box. The control knows nothing about
// found files: it has an item count and asks its owner, through events, for
// each item's picture, caption and check state. Pictures are made in the
// background by the control's own collector thread, which asks the owner
// through OnRequestBitmap; at most ThumbCacheSize of them are kept, and the
// missing ones of the visible page (and of the page after it) are requested
// while painting, newest first.
//
// Locks: ThumbLock guards the cache, QueueLock the request queue; ThumbLock
// is taken first when both are needed. The per-item selection and marks are
// touched on the main thread only: a count change empties cache and queue on
// the collector thread and resizes them on the main thread, in the same
// blocking call that lays the control out again.
#pragma once

#include <QAbstractScrollArea>
#include <QImage>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation_gui/drawhelpers.h"
#include "views/tablebrowser.h"
#include "views/thumbcache.h"

class QTimer;

namespace kv {

class TThumbCollectorThread;

class TThumbBrowser : public QAbstractScrollArea {
    Q_OBJECT
public:
    // changeSelection flags.
    static constexpr int selRepaint = 1;
    static constexpr int selSet = 2;
    static constexpr int selNotify = 4;
    static constexpr int selToggle = 8;
    static constexpr int ScrollStep = 10;
    static constexpr int MinThumbSize = 80;
    static constexpr int MaxThumbSize = 260;
    // Scroll positions one wheel notch moves.
    static constexpr int kWheelStep = 4;

    // bitmap is null on entry; a null bitmap on return means none.
    using TThumbRequestBitmapEvent =
        std::function<void(TThumbCollectorThread* sender, int32_t index, QImage& bitmap)>;
    using TThumbCaptionEvent =
        std::function<void(TThumbBrowser* sender, int32_t index, QString& caption)>;
    using TThumbSelectedEvent =
        std::function<void(TThumbBrowser* sender, int32_t index, bool selected)>;
    using TThumbIndexEvent = std::function<void(TThumbBrowser* sender, int32_t index)>;
    using TBusyChangedEvent = std::function<void(TThumbBrowser* sender, bool busy)>;
    using TThumbGetCheckStateEvent =
        std::function<void(TThumbBrowser* sender, int32_t index, TCheckBoxState& state)>;
    using TThumbSetCheckStateEvent =
        std::function<void(TThumbBrowser* sender, int32_t index, TCheckBoxState state)>;

    explicit TThumbBrowser(QWidget* parent = nullptr);
    ~TThumbBrowser() override;

    // ---- Items and layout
    // Hands the count to the collector and scrolls to the top; the control
    // shows the old count until the collector has applied it.
    void setThumbCount(int32_t count);
    // Clamped to MinThumbSize..MaxThumbSize.
    void setThumbSize(int32_t size);
    int32_t ItemCount() const { return ItemCount_; }
    int32_t ThumbWidth() const { return ThumbWidth_; }
    int32_t ThumbHeight() const { return ThumbHeight_; }
    int32_t Columns() const { return Columns_; }
    int32_t VisibleRows() const { return VisibleRows_; }
    int32_t CaptionHeight() const { return CaptionHeight_; }
    TRect CheckAnchor() const { return CheckAnchor_; }
    int32_t FocusedIndex() const { return FocusedIndex_; }
    int32_t HotIndex() const { return HotIndex_; }
    // Lays the control out for its size, item count and cell size.
    void Resize();

    // ---- Selection
    int32_t getSelectedCount() const;
    int32_t getFirstSelected() const;
    int32_t getNextSelected(int32_t index) const;
    // Fires no OnSelected; index -1 means every item.
    void setSelected(int32_t index, bool state);
    void setAllSelected(bool state) { setSelected(-1, state); }
    void changeSelection(int32_t index, int flags);
    bool isSelected(int32_t index) const;

    // ---- Geometry
    bool isIndexVisible(int32_t index) const;
    int32_t indexAt(int x, int y) const;
    bool isInCheckBox(int x, int y) const;

    // ---- Cache and queue (any thread)
    // The cached thumbnail or nil; with request set a missing one is queued.
    TThumbPicture getThumbnail(int32_t index, bool request);
    bool storeThumbnail(int32_t index, TThumbPicture bitmap);
    void requestThumbnail(int32_t index);
    int32_t peekRequest();
    int32_t popRequest();
    void removeRequest(int32_t index);
    std::vector<int32_t> queuedRequests();
    std::array<int32_t, ThumbCacheSize> cacheOrder();
    // The collector's part of a count change: queue and cache emptied for the
    // new count.
    void setThumbCountInternal(int32_t count);
    // The main thread's part: item count, selection and marks, then Resize.
    void applyItemCount(int32_t count);

    void terminateCollectorThread();

    // ---- Owner's settings
    bool ShowCheckBoxes = false;
    bool EnlargeHot = false;
    void setPlaceholder(const QImage& picture);
    TThumbPicture placeholder();

    TThumbRequestBitmapEvent OnRequestBitmap;
    TThumbCaptionEvent OnGetCaption;
    TThumbSelectedEvent OnSelected;
    TThumbIndexEvent OnItemClick;
    TThumbIndexEvent OnDoubleClicked;
    TBusyChangedEvent OnBusyChanged;
    TThumbGetCheckStateEvent OnGetCheckState;
    TThumbSetCheckStateEvent OnSetCheckState;
    // Keys go on to these after the control's own handling.
    std::function<void(int& key, Qt::KeyboardModifiers modifiers)> OnKeyDown;
    std::function<void(QChar& key)> OnKeyPress;

    virtual void DoGetCheckState(int32_t index, TCheckBoxState& state);
    virtual void DoSetCheckState(int32_t index, TCheckBoxState state);

    // ---- Used by the collector
    void requestRepaint();
    void busyOn();
    void busyOff();
    // Runs fn on the main thread and waits for it.
    void runOnMainThread(const std::function<void()>& fn);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void timerTick();
    void drawCell(QPainter& painter, int32_t index, bool enlarged, int column, int row);
    void drawThumbnail(QPainter& painter, int32_t index, bool highlighted, const QRect& r);
    void drawCheckBox(QPainter& painter, const TRect& rect, TCheckBoxState state);
    void toggleCheck(int32_t index);
    void mouseUpHandling();
    void setPosition(int position);
    int position() const;
    int maxPosition() const;
    bool handleCommandKey(int key, bool allSelected);
    bool handleShiftKey(int key);
    bool handlePlainKey(int key);
    void selectForward(int32_t step);
    void selectBackward(int32_t step);
    void scrollAfterKey(int key);
    void makeCheckBoxPictures();

    QImage BackBuffer;
    std::vector<bool> Selected;
    std::vector<bool> Marked;
    int32_t ClientWidthPx = 0;
    int32_t ClientHeightPx = 0;
    int32_t ItemCount_ = 0;
    int32_t ThumbHeight_ = 130;
    int32_t ThumbWidth_ = 130;
    int32_t VisibleRows_ = 0;
    int32_t Columns_ = 0;
    int32_t FocusedIndex_ = -1;
    int LastScrollPos = -1;
    int32_t TopOffset = 0;
    // Read by the collector to decide on a repaint.
    std::atomic<int32_t> FirstVisible{0};
    std::atomic<int32_t> VisibleCount{0};
    int32_t HotIndex_ = -1;
    TRect RubberBand;
    bool RubberBandActive = false;
    bool RepaintPending = false;
    bool Painting = false;
    bool ButtonDown = false;
    int LastMouseX = 0;
    int LastMouseY = 0;
    bool MouseInside = false;
    TThumbPicture Placeholder;
    QTimer* Timer = nullptr;
    QImage CheckedBitmap;
    QImage UncheckedBitmap;
    QImage GrayedBitmap;
    int32_t CaptionHeight_ = 0;
    TRect CheckAnchor_;

    std::mutex ThumbLock;
    std::mutex QueueLock;
    TThumbCache Cache;
    TThumbRequestQueue Queue;
    std::unique_ptr<TThumbCollectorThread> Collector;
};

}  // namespace kv
