// The tree list: a tree of rows with one text per column, shown under a
// gradient header with striped rows, tree lines, single or multiple
// selection, hot tracking and tooltips for cut texts.
//
// The rows are plain objects (TTreeListItem) kept in owning lists
// (TTreeListItems for rows, TRecordItemList for the cells of a row) that tell
// the control when they change. The control is a QTreeView over a small model
// that presents those lists; selection, focus, anchor and expansion live in
// the items, and the control's mouse and key handling applies its own rules to
// them (Qt's selection model is not used). Main thread only.
#pragma once

#include <QFont>
#include <QPoint>
#include <QString>
#include <QTreeView>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/exceptions.h"
#include "foundation_gui/drawhelpers.h"

class QMenu;
class QPainter;
class QPixmap;
class QScrollBar;

namespace kv {

class TImageList;
class TGradientHeaderControl;
class TTreeListItem;
class TTreeListModel;
class TTreeListView;

// Change codes the owning lists send to their notification.
constexpr int lcBeginBatch = 0;  // a batch of changes starts
constexpr int lcEndBatch = 1;    // the batch ends
constexpr int lcAdded = 2;       // an object was appended
constexpr int lcDeleted = 3;     // an object was deleted (and freed)
constexpr int lcCleared = 4;     // the list was cleared (objects freed)
constexpr int lcSorted = 8;      // the list was sorted

// An ordered list that owns its objects: clearing, deleting and destroying
// free them. A change notification runs after every change.
template <class T>
class TObjectList {
public:
    using TListChangeEvent = std::function<void(TObjectList<T>& list, int code)>;

    TObjectList() = default;
    TObjectList(const TObjectList&) = delete;
    TObjectList& operator=(const TObjectList&) = delete;
    // Frees the objects in list order, without notifications.
    virtual ~TObjectList() { freeAll(); }

    int Count() const { return static_cast<int>(fObjects.size()); }
    // The object at index; EBadIndex outside the list.
    T* Get(int index) const {
        if (index < 0 || index >= Count()) {
            throw EBadIndex("TObjectList: index out of range");
        }
        return fObjects[static_cast<size_t>(index)].get();
    }
    T* operator[](int index) const { return Get(index); }
    T* First() const { return fObjects.empty() ? nullptr : fObjects.front().get(); }
    T* Last() const { return fObjects.empty() ? nullptr : fObjects.back().get(); }
    // -1 when the object is not in this list.
    int IndexOf(const T* object) const {
        for (size_t i = 0; i < fObjects.size(); ++i) {
            if (fObjects[i].get() == object) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    // Frees every object, then notifies lcCleared.
    void Clear() {
        if (!fObjects.empty()) {
            AboutToRemove(0, Count() - 1);
            freeAll();
            Removed();
        }
        Notify(lcCleared);
    }
    // Frees the object at index, then notifies lcDeleted; EBadIndex outside
    // the list.
    void Delete(int index) {
        Get(index);
        AboutToRemove(index, index);
        std::unique_ptr<T> gone = std::move(fObjects[static_cast<size_t>(index)]);
        fObjects.erase(fObjects.begin() + index);
        gone.reset();
        Removed();
        Notify(lcDeleted);
    }

    TListChangeEvent OnChange;

protected:
    // Appends the object (taking ownership), notifies lcAdded and returns it.
    T* Append(std::unique_ptr<T> object) {
        T* raw = object.get();
        AboutToInsert(Count());
        fObjects.push_back(std::move(object));
        Inserted();
        Notify(lcAdded);
        return raw;
    }
    // Stable merge sort: compare(a, b) > 0 puts b before a; on a tie or a
    // negative result the earlier object stays first. Any comparison is safe
    // (no strict weak ordering needed). Notifies lcSorted.
    void SortObjects(const std::function<int(T*, T*)>& compare) {
        std::vector<std::unique_ptr<T>> buffer(fObjects.size());
        mergeSort(0, fObjects.size(), buffer, compare);
        Notify(lcSorted);
    }

    virtual void Notify(int code) {
        if (OnChange) {
            OnChange(*this, code);
        }
    }
    // Hooks around structural changes, for a model that must be told before.
    virtual void AboutToInsert(int /*index*/) {}
    virtual void Inserted() {}
    virtual void AboutToRemove(int /*first*/, int /*last*/) {}
    virtual void Removed() {}

    std::vector<std::unique_ptr<T>> fObjects;

private:
    void freeAll() {
        // The list is emptied before the objects go, so that nothing reached
        // from a going object's destructor sees a half-freed list.
        std::vector<std::unique_ptr<T>> gone;
        gone.swap(fObjects);
        for (auto& object : gone) {
            object.reset();
        }
    }
    void mergeSort(size_t first, size_t last, std::vector<std::unique_ptr<T>>& buffer,
                   const std::function<int(T*, T*)>& compare) {
        if (last - first < 2) {
            return;
        }
        size_t middle = first + (last - first) / 2;
        mergeSort(first, middle, buffer, compare);
        mergeSort(middle, last, buffer, compare);
        size_t left = first;
        size_t right = middle;
        size_t out = first;
        while (left < middle && right < last) {
            if (compare(fObjects[left].get(), fObjects[right].get()) > 0) {
                buffer[out++] = std::move(fObjects[right++]);
            } else {
                buffer[out++] = std::move(fObjects[left++]);
            }
        }
        while (left < middle) {
            buffer[out++] = std::move(fObjects[left++]);
        }
        while (right < last) {
            buffer[out++] = std::move(fObjects[right++]);
        }
        for (size_t i = first; i < last; ++i) {
            fObjects[i] = std::move(buffer[i]);
        }
    }
};

// One cell of a row.
class TTreeListRecordItem {
public:
    TTreeListRecordItem(TTreeListItem* parent, const QString& text)
        : fParent(parent), fText(text) {}

    TTreeListItem* Parent() const { return fParent; }
    const QString& Text() const { return fText; }
    // Stores the text and repaints the owning row.
    void SetText(const QString& text);
    // The position of this cell in its row's RecordItems.
    int Index() const;

    // Sets the painter's font and pen to the font this cell is drawn with: the
    // selected fonts when the row seems selected, the hot-track fonts when
    // this is the control's hot cell, else the control's Font. Without a
    // control the application's font in black.
    void SelectFont(QPainter& painter) const;
    // The width of the text in that font.
    int GetNeededWidth() const;

private:
    TTreeListItem* fParent;
    QString fText;
};

// The cells of a row; record item 0 is the tree column's text.
class TRecordItemList : public TObjectList<TTreeListRecordItem> {
public:
    explicit TRecordItemList(TTreeListItem* owner) : fOwner(owner) {}
    TTreeListItem* Owner() const { return fOwner; }
    TTreeListRecordItem* Add(const QString& text);

protected:
    void Notify(int code) override;

private:
    TTreeListItem* fOwner;
};

// A list of rows: the control's top-level rows, or the sub-items of a row.
class TTreeListItems : public TObjectList<TTreeListItem> {
public:
    TTreeListItems(TTreeListItem* parent, TTreeListView* view) : fParent(parent), fView(view) {}
    ~TTreeListItems() override;

    TTreeListItem* Parent() const { return fParent; }
    TTreeListView* TreeListView() const { return fView; }

    // A new row with the caption as record item 0, appended and returned.
    TTreeListItem* Add(const QString& caption);
    TTreeListItem* Add(const std::string& caption) { return Add(QString::fromStdString(caption)); }
    TTreeListItem* Add(const char* caption) { return Add(QString::fromUtf8(caption)); }

    // 1 + the number of rows in display order below this list (shown rows,
    // or every row with countCollapsed); callers subtract the extra 1.
    int GetRealItemCount(bool countCollapsed) const;
    // The row's position in display order among shown rows (every row with
    // countCollapsed); -1 when it is not in this list's tree or hidden.
    int RealIndexOf(const TTreeListItem* item, bool countCollapsed) const;
    // The row at that position in display order; none outside.
    TTreeListItem* GetItemWithRealIndex(int index, bool countCollapsed) const;
    // Sorts every row's sub-items, then this list, stably; compare(a, b) > 0
    // puts b first.
    void Sort(const std::function<int(TTreeListItem*, TTreeListItem*)>& compare);

protected:
    void Notify(int code) override;
    void AboutToInsert(int index) override;
    void Inserted() override;
    void AboutToRemove(int first, int last) override;
    void Removed() override;

private:
    friend class TTreeListItem;
    TTreeListItem* fParent;
    TTreeListView* fView;
};

// One row.
class TTreeListItem {
public:
    TTreeListItem(TTreeListItems* owner, TTreeListItem* parent, TTreeListView* view,
                  const QString& caption);
    ~TTreeListItem();
    TTreeListItem(const TTreeListItem&) = delete;
    TTreeListItem& operator=(const TTreeListItem&) = delete;

    // The caller's object for the row; never owned.
    void* Data = nullptr;
    // Index into the control's Images.
    int ImageIndex = 0;
    // Drawn instead of the Images entry when set; not owned.
    const QPixmap* ImageBitmap = nullptr;

    TTreeListItems& SubItems() { return fSubItems; }
    const TTreeListItems& SubItems() const { return fSubItems; }
    TRecordItemList& RecordItems() { return fRecordItems; }
    const TRecordItemList& RecordItems() const { return fRecordItems; }

    int Indent() const { return fIndent; }
    void SetIndent(int indent) { fIndent = indent; }
    TTreeListItem* Parent() const { return fParent; }
    TTreeListView* TreeListView() const { return fView; }
    // The list that owns this row.
    TTreeListItems* Owner() const { return fOwner; }

    // Record item 0's text; setting it creates record item 0 when missing.
    QString Text() const;
    void SetText(const QString& text);
    QString GetRecordItemText(int index) const;
    // Writes the text at that column, appending empty cells up to it first.
    void SetRecordItemText(int index, const QString& text);
    void SetRecordItemText(int index, const std::string& text) {
        SetRecordItemText(index, QString::fromStdString(text));
    }
    void SetRecordItemText(int index, const char* text) {
        SetRecordItemText(index, QString::fromUtf8(text));
    }

    bool Expanded() const { return fExpanded; }
    void SetExpand(bool expand);
    void Expand() { SetExpand(true); }
    void Collapse() { SetExpand(false); }

    bool Selected() const { return fSelected; }
    void SetSelected(bool selected);
    bool MouseSelected() const { return fMouseSelected; }
    void SetMouseSelected(bool mouseSelected);
    // Both flags at once (the end of a mouse range): repaints only when the
    // shown state changes.
    void SetSelectedAndMouseSelected(bool selected, bool mouseSelected);
    // Selected, or Selected xor MouseSelected while the control tracks a
    // mouse range.
    bool SeemsSelected() const;

    // The widest text needed in that column over this row and all rows below
    // it (collapsed ones too); column 0 adds the indent and the button.
    int GetMaxColumnWidth(int column) const;
    // n steps forward (backward) over shown rows in display order; stops at
    // the first or last row.
    TTreeListItem* GetNextVisibleItem(int n = 1);
    TTreeListItem* GetPrevVisibleItem(int n = 1);
    TTreeListItem* GetLastVisibleSubSubItem();
    // The next sibling, else the parent's next sibling, and so on.
    TTreeListItem* GetNextItemIgnoringChildren();

    // Asks the control to repaint this row.
    void Repaint();

private:
    friend class TTreeListView;
    TTreeListItems* rootList() const;

    TTreeListItems* fOwner;
    TTreeListItem* fParent;
    TTreeListView* fView;
    TTreeListItems fSubItems;
    TRecordItemList fRecordItems;
    int fIndent = 0;
    bool fExpanded = false;
    bool fSelected = false;
    bool fMouseSelected = false;
};

// Natural order of texts: ASCII letters without regard to case, digit runs by
// their value (a shorter run is smaller, so "7" < "007"), other characters as
// bytes of their UTF-8 form. -1, 0 or 1.
int CompareTextNatural(const QString& a, const QString& b);
int CompareTextNatural(const std::string& a, const std::string& b);

enum TTreeListViewOption : uint32_t {
    tlvoMultiSelect = 1u << 0,
    tlvoToolTips = 1u << 1,
    tlvoRightMouseSelects = 1u << 2,
    tlvoHotTrackRecordTextItems = 1u << 3,
    tlvoStriped = 1u << 4,
    tlvoStripInvisibleItems = 1u << 5,
    tlvoColumnsDragable = 1u << 6,
    tlvoSorted = 1u << 7,
    tlvoAlwaysFullRepaint = 1u << 8,
};
using TTreeListViewOptions = QFlags<TTreeListViewOption>;
Q_DECLARE_OPERATORS_FOR_FLAGS(TTreeListViewOptions)

enum TLineMode { lmNone, lmSolid, lmDot };
enum TExpandMode { emExpandByClick, emExpandByDoubleClick, emExpandNot };

// A font with its colour.
struct TTreeListFont {
    QFont Font;
    TColor Color = 0;
    bool operator==(const TTreeListFont& other) const {
        return Font == other.Font && Color == other.Color;
    }
};

// The columns are the header's sections. Each column keeps the index it was
// created with (dragging does not change it); that index names the record
// item it shows and is the index every method here takes.
class TTreeListColumns {
public:
    explicit TTreeListColumns(TTreeListView* view) : fView(view) {}
    int Count() const { return static_cast<int>(fColumns.size()); }
    // Appends a column; returns its creation index.
    int Add(const QString& text, int width);
    int Add(const std::string& text, int width) { return Add(QString::fromStdString(text), width); }
    int Add(const char* text, int width) { return Add(QString::fromUtf8(text), width); }
    void Clear();
    QString Text(int index) const;
    void SetText(int index, const QString& text);
    int Width(int index) const;
    void SetWidth(int index, int width);
    Qt::Alignment Alignment(int index) const;
    void SetAlignment(int index, Qt::Alignment alignment);
    // The header picture's index into the control's Images (-1: none). Kept
    // for the callers; the gradient header draws only the text.
    int ImageIndex(int index) const;
    void SetImageIndex(int index, int imageIndex);
    // The column's position on screen (changes when sections are dragged).
    int DisplayIndex(int index) const;

private:
    friend class TTreeListModel;
    struct Column {
        QString text;
        Qt::Alignment alignment = Qt::AlignLeft;
        int imageIndex = -1;
    };
    const Column& at(int index) const;
    TTreeListView* fView;
    std::vector<Column> fColumns;
};

class TTreeListView : public QTreeView {
    Q_OBJECT
public:
    using TItemEvent = std::function<void(TTreeListView* sender, TTreeListItem* item)>;
    using TRecordItemEvent =
        std::function<void(TTreeListView* sender, TTreeListRecordItem* recordItem)>;
    using TCompareItemsEvent = std::function<void(TTreeListView* sender, TTreeListItem* item1,
                                                  TTreeListItem* item2, int& result)>;
    using TUserSortItemsEvent =
        std::function<void(TTreeListView* sender, int& sortColumn, bool& invert)>;
    using TNotifyEvent = std::function<void(TTreeListView* sender)>;
    using TScrollBarEvent = std::function<void(TTreeListView* sender, QScrollBar* bar)>;
    using TSectionEvent = std::function<void(TTreeListView* sender, int column, int width)>;

    explicit TTreeListView(QWidget* parent = nullptr);
    ~TTreeListView() override;

    // ---- Properties
    TTreeListViewOptions Options() const { return fOptions; }
    void SetOptions(TTreeListViewOptions options);
    TTreeListColumns& Columns() { return fColumns; }
    TTreeListItems& Items() { return *fItems; }
    TGradientHeaderControl* Header() const { return fHeader; }
    // Always even: an odd value is raised by 1.
    int RowHeight() const { return fRowHeight; }
    void SetRowHeight(int rowHeight);
    // Not owned; dropped when the list is destroyed.
    TImageList* Images() const { return fImages; }
    void SetImages(TImageList* images);

    TLineMode HorizontalLineMode() const { return fHorizontalLineMode; }
    void SetHorizontalLineMode(TLineMode mode);
    TColor HorizontalLineColor() const { return fHorizontalLineColor; }
    void SetHorizontalLineColor(TColor color);
    TLineMode VerticalLineMode() const { return fVerticalLineMode; }
    void SetVerticalLineMode(TLineMode mode);
    TColor VerticalLineColor() const { return fVerticalLineColor; }
    void SetVerticalLineColor(TColor color);
    TLineMode RootLineMode() const { return fRootLineMode; }
    void SetRootLineMode(TLineMode mode);
    TColor RootLineColor() const { return fRootLineColor; }
    void SetRootLineColor(TColor color);
    TColor ColorSearchMark() const { return fColorSearchMark; }
    void SetColorSearchMark(TColor color) { fColorSearchMark = color; }
    TColor ColorSearchMarkField() const { return fColorSearchMarkField; }
    void SetColorSearchMarkField(TColor color) { fColorSearchMarkField = color; }
    TExpandMode ExpandMode() const { return fExpandMode; }
    void SetExpandMode(TExpandMode mode);

    const TTreeListFont& Font() const { return fFont; }
    void SetFont(const TTreeListFont& font);
    const TTreeListFont& HotTrackFont() const { return fHotTrackFont; }
    void SetHotTrackFont(const TTreeListFont& font);
    const TTreeListFont& SelectedFont() const { return fSelectedFont; }
    void SetSelectedFont(const TTreeListFont& font);
    const TTreeListFont& SelectedHotTrackFont() const { return fSelectedHotTrackFont; }
    void SetSelectedHotTrackFont(const TTreeListFont& font);

    TColor SelectBackColor() const { return fSelectBackColor; }
    void SetSelectBackColor(TColor color);
    TColor ButtonColor() const { return fButtonColor; }
    void SetButtonColor(TColor color);
    TColor BackGroundColor() const { return fBackGroundColor; }
    void SetBackGroundColor(TColor color);
    TColor StripedOddColor() const { return fStripedOddColor; }
    void SetStripedOddColor(TColor color);
    TColor StripedEvenColor() const { return fStripedEvenColor; }
    void SetStripedEvenColor(TColor color);

    // Shown at the cursor on a right button release and on the context-menu
    // key; not owned.
    QMenu* PopupMenu = nullptr;

    // ---- State
    TTreeListItem* Focused() const { return fFocused; }
    TTreeListItem* Anchor() const { return fAnchor; }
    int SelectedCount() const { return fSelectedCount; }
    int SortColumn() const { return fSortColumn; }
    bool SortInverted() const { return fSortInvert; }
    TTreeListRecordItem* HotRecordItem() const { return fHotRecordItem; }
    // True while a mouse drag selects a range.
    bool IsTrackingRange() const { return fRangeTracking != RangeNone; }
    bool IsUpdating() const { return fUpdating; }

    // ---- Operations
    // Deselects every row, selects and focuses the item (none: nothing
    // selected); does nothing when the item already is the focused row.
    void SetSelected(TTreeListItem* item);
    void SetFocused(TTreeListItem* item);
    // Expands the item's ancestors and scrolls the item into view; with a
    // column (>= 0) also scrolls that column into view.
    void EnsureVisible(TTreeListItem* item, int column = -1);
    void BeginUpdate();
    void EndUpdate();
    void BeginMultipleUpdate();
    void EndMultipleUpdate();
    // Sorts Items by the sort column with the default comparison.
    void Sort();
    // Fires OnSelect for the item when it is not none.
    void DoSelect(TTreeListItem* item);
    // The default comparison of two rows for the current sort column.
    int CompareItems(TTreeListItem* item1, TTreeListItem* item2);

    // Hit tests in viewport coordinates: the row at y, the cell at (x, y).
    TTreeListItem* GetItemAtPos(int y) const;
    TTreeListRecordItem* GetRecordItemAtPos(int x, int y) const;
    // The rows that fit the viewport.
    int VisibleRowCount() const;
    // The model row of an item (for tests and painting).
    QModelIndex IndexOfItem(const TTreeListItem* item, int column = 0) const;
    TTreeListItem* ItemOfIndex(const QModelIndex& index) const;

    // ---- Events (fired only when set)
    TItemEvent OnSelect;
    TItemEvent OnClickAtItem;
    TRecordItemEvent OnClickAtRecordItem;
    TItemEvent OnItemExpanded;
    TItemEvent OnItemCollapsed;
    TCompareItemsEvent OnCompareItems;
    TUserSortItemsEvent OnUserSortItemsEvent;
    TNotifyEvent OnItemsSortedEvent;
    TScrollBarEvent OnVScrollBarChange;
    TScrollBarEvent OnHScrollBarChange;
    TSectionEvent OnHeaderSectionResize;
    TSectionEvent OnHeaderSectionTrack;
    // Any double click on the rows' area.
    TNotifyEvent OnDblClick;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                 const QModelIndex& index) const override;
    void drawBranches(QPainter* painter, const QRect& rect,
                      const QModelIndex& index) const override;
    void paintEvent(QPaintEvent* event) override;

private:
    friend class TTreeListItem;
    friend class TTreeListItems;
    friend class TRecordItemList;
    friend class TTreeListRecordItem;
    friend class TTreeListColumns;
    friend class TTreeListModel;
    friend class TTreeListDelegate;

    enum RangeMode { RangeNone, RangeLeft, RangeRight };

    // Called by the items and lists.
    void itemsAboutToInsert(TTreeListItems* list, int index);
    void itemsInserted(TTreeListItems* list);
    void itemsAboutToRemove(TTreeListItems* list, int first, int last);
    void itemsRemoved(TTreeListItems* list);
    void itemsAboutToSort();
    void itemsSorted();
    void itemChange(TTreeListItems* list, int code);
    void recordChange(TRecordItemList* list, int code);
    void itemFreed(TTreeListItem* item);
    void itemExpandChanged(TTreeListItem* item);
    void itemSelectChanged(TTreeListItem* item, bool selected);
    void itemSelectCountChanged(int delta) { fSelectedCount += delta; }
    void repaintItem(TTreeListItem* item);
    void fullRepaint();
    // Called by the columns.
    void columnsAboutToInsert(int index);
    void columnsInserted(int index, int width);
    void columnsAboutToRemove(int first, int last);
    void columnsRemoved();
    void columnChanged(int index);

    bool listInModel(const TTreeListItems* list, QModelIndex& parent) const;
    void syncExpansion(TTreeListItems& list);
    void deselectAllBut(TTreeListItem* keep);
    void applySelectionRules(TTreeListItem* target, Qt::KeyboardModifiers modifiers);
    void selectRange(TTreeListItem* from, TTreeListItem* to, bool mouseFlags);
    void endRangeTracking();
    void updateHint(const QPoint& pos);
    void setHotRecordItem(TTreeListRecordItem* recordItem);
    void headerSectionClicked(int logicalIndex);
    void headerSectionTracked(int logicalIndex);
    void headerSectionResized(int logicalIndex);
    void headerHandleDoubleClicked(int logicalIndex);
    void showPopup();
    QPoint scrolled(const QPoint& pos) const;
    // Left edge of the expand button of the item's row, in viewport
    // coordinates.
    int buttonLeft(const TTreeListItem* item) const;
    QColor qcolor(TColor color) const;
    void drawLine(QPainter& painter, TLineMode mode, TColor color, QPoint from, QPoint to) const;

    TTreeListColumns fColumns;
    std::unique_ptr<TTreeListItems> fItems;
    std::unique_ptr<TTreeListModel> fModel;
    TGradientHeaderControl* fHeader = nullptr;
    TTreeListViewOptions fOptions;
    int fRowHeight = 0;
    TImageList* fImages = nullptr;
    QMetaObject::Connection fImagesConnection;
    QAbstractItemDelegate* fDelegate = nullptr;
    TLineMode fHorizontalLineMode = lmNone;
    TColor fHorizontalLineColor;
    TLineMode fVerticalLineMode = lmDot;
    TColor fVerticalLineColor;
    TLineMode fRootLineMode = lmDot;
    TColor fRootLineColor;
    TColor fColorSearchMark;
    TColor fColorSearchMarkField;
    TExpandMode fExpandMode = emExpandByClick;
    TTreeListFont fFont;
    TTreeListFont fHotTrackFont;
    TTreeListFont fSelectedFont;
    TTreeListFont fSelectedHotTrackFont;
    TColor fSelectBackColor;
    TColor fButtonColor;
    TColor fBackGroundColor;
    TColor fStripedOddColor;
    TColor fStripedEvenColor;

    TTreeListItem* fFocused = nullptr;
    TTreeListItem* fAnchor = nullptr;
    TTreeListItem* fMouseDownItem = nullptr;
    TTreeListRecordItem* fHotRecordItem = nullptr;
    int fSelectedCount = 0;
    int fSortColumn = 0;
    bool fSortInvert = false;
    QPoint fMouseDownPoint;
    QPoint fDragPoint;
    RangeMode fRangeTracking = RangeNone;
    bool fUpdating = false;
    int fBatchCount = 0;
    int fSortDepth = 0;
    bool fDestroying = false;
    bool fSyncingExpansion = false;
    bool fHintsOn = false;
    bool fCtrlAtTrackStart = false;
};

}  // namespace kv
