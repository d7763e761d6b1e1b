// The tree list control's core: construction, properties, selection and
// focus, batched updates, sorting, the hooks through which the item and
// column lists report their changes to the model, and model access and hit
// tests.
#include "views/treelistview.h"

#include <QFontMetrics>
#include <QScrollBar>
#include <QStyle>
#include <algorithm>

#include "foundation/logging.h"
#include "foundation_gui/pictures.h"
#include "views/gradientheader.h"
#include "views/treelistviewprivate.h"

namespace kv {

namespace {

// Default colours of a new control.
constexpr TColor DefaultStripedEvenColor = 0xE0FFFF;
constexpr TColor DefaultHotTrackColor = 0xFF0000;
constexpr TColor DefaultColorSearchMark = 0xFFFF00;
constexpr TColor DefaultColorSearchMarkField = 0xFF7F80;

}  // namespace

// ---------------------------------------------------------------------------
// TTreeListView

TTreeListView::TTreeListView(QWidget* parent)
    : QTreeView(parent),
      fColumns(this),
      fItems(std::make_unique<TTreeListItems>(nullptr, this)),
      fModel(std::make_unique<TTreeListModel>(this)),
      fOptions(tlvoToolTips | tlvoRightMouseSelects | tlvoStriped),
      fHorizontalLineColor(clWindowFrame),
      fVerticalLineColor(clWindowFrame),
      fRootLineColor(clWindowFrame),
      fColorSearchMark(DefaultColorSearchMark),
      fColorSearchMarkField(DefaultColorSearchMarkField),
      fSelectBackColor(clHighlight),
      fButtonColor(clWindow),
      fBackGroundColor(clWindow),
      fStripedOddColor(clWindow),
      fStripedEvenColor(DefaultStripedEvenColor) {
    fFont = TTreeListFont{defaultFont(), clWindowText};
    fHotTrackFont = TTreeListFont{defaultFont(), DefaultHotTrackColor};
    fHotTrackFont.Font.setUnderline(true);
    fSelectedFont = TTreeListFont{defaultFont(), clHighlightText};
    fSelectedHotTrackFont = TTreeListFont{defaultFont(), clHighlightText};
    fSelectedHotTrackFont.Font.setBold(true);
    fSelectedHotTrackFont.Font.setUnderline(true);

    resize(200, 200);
    setFocusPolicy(Qt::StrongFocus);
    setContextMenuPolicy(Qt::PreventContextMenu);
    // Qt's own selection stays off because the selected flags live in the rows; painting and
    // counting go by those flags and fSelectedCount.
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Per-item scrolling makes the vertical bar's value a number of rows, while the horizontal bar
    // below counts pixels. scrolled() depends on this difference, so changing either mode means
    // changing that method too.
    setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setUniformRowHeights(true);
    setRootIsDecorated(true);
    setItemsExpandable(true);
    setExpandsOnDoubleClick(false);
    setAnimated(false);
    setIndentation(LevelWidth);
    setMouseTracking(true);

    fHeader = new TGradientHeaderControl(this);
    fHeader->setObjectName("Header");
    // Qt connects the header's signals to the view inside setHeader, so the disconnect that
    // follows has no effect if it is moved before this call.
    setHeader(fHeader);
    // The header's own double click would size a column by Qt's measure.
    disconnect(fHeader, &QHeaderView::sectionHandleDoubleClicked, this, nullptr);
    fHeader->setStretchLastSection(false);
    fHeader->setSectionsMovable(false);
    fHeader->setSectionsClickable(true);
    fHeader->setHighlightSections(false);
    // Without this Qt would hold sections at the style's minimum size, and a column of width 0
    // could not be made.
    fHeader->setMinimumSectionSize(0);
    // The header is as high as the font plus the frame's edges; a row as
    // high as the font.
    int edge = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this);
    QFontMetrics metrics(fFont.Font);
    int fontHeight =
        metrics.height() > 0 ? metrics.height() : metrics.boundingRect("ABC,").height();
    fHeader->setFixedHeight(fontHeight + 2 * edge);
    // Rounded up to an even number, as in SetRowHeight: a font height of 15 gives rows of 16, and
    // 16 stays 16.
    fRowHeight = fontHeight + (fontHeight % 2);

    fDelegate = new TTreeListDelegate(this);
    setItemDelegate(fDelegate);
    setModel(fModel.get());

    fHeader->OnSectionTrack = [this](TGradientHeaderControl*, int section) {
        headerSectionTracked(section);
    };
    fHeader->OnSectionResize = [this](TGradientHeaderControl*, int section) {
        headerSectionResized(section);
    };
    connect(fHeader, &QHeaderView::sectionClicked, this,
            [this](int section) { headerSectionClicked(section); });
    // Must stay after the disconnect above, which drops every link from this signal to the view
    // and would take this one with it.
    connect(fHeader, &QHeaderView::sectionHandleDoubleClicked, this,
            [this](int section) { headerHandleDoubleClicked(section); });
    // The tree is drawn in the column created first, wherever it is dragged.
    setTreePosition(0);
    connect(fHeader, &QHeaderView::sectionMoved, this, [this](int, int, int) { fullRepaint(); });
    // Expansion started by Qt is passed on to the row here. When the row itself started it,
    // fSyncingExpansion is set around setExpanded and the signal is ignored, so the two sides do
    // not call each other in a circle.
    connect(this, &QTreeView::expanded, this, [this](const QModelIndex& index) {
        if (!fSyncingExpansion) {
            if (TTreeListItem* item = ItemOfIndex(index)) {
                item->Expand();
            }
        }
    });
    connect(this, &QTreeView::collapsed, this, [this](const QModelIndex& index) {
        if (!fSyncingExpansion) {
            if (TTreeListItem* item = ItemOfIndex(index)) {
                item->Collapse();
            }
        }
    });
    horizontalScrollBar()->setSingleStep(5);
    // Scrolling puts other cells under a resting mouse, so the hot cell no longer matches the
    // cursor and is dropped before the repaint.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int) {
        setHotRecordItem(nullptr);
        fullRepaint();
        if (OnVScrollBarChange) {
            OnVScrollBarChange(this, verticalScrollBar());
        }
    });
    connect(horizontalScrollBar(), &QScrollBar::valueChanged, this, [this](int) {
        setHotRecordItem(nullptr);
        fullRepaint();
        if (OnHScrollBarChange) {
            OnHScrollBarChange(this, horizontalScrollBar());
        }
    });

    // The palette is set by hand because SetBackGroundColor would see that fBackGroundColor
    // already holds this colour and return without touching the viewport.
    QPalette viewportPalette = viewport()->palette();
    viewportPalette.setColor(QPalette::Base, qcolor(fBackGroundColor));
    viewport()->setPalette(viewportPalette);

    // The first column is added last, since the column hooks need the model attached and the
    // header in place to insert and size its section.
    fColumns.Add(QString(), 1000);
}

TTreeListView::~TTreeListView() {
    // Set before anything is freed: listInModel, IndexOfItem, fullRepaint, repaintItem and the
    // sort hooks test it and then leave the model and the viewport alone.
    fDestroying = true;
    if (fImagesConnection) {
        disconnect(fImagesConnection);
    }
    // The view lets go of the model before the rows it presents are freed.
    setModel(nullptr);
    // Freed by hand to fix the order. Left to the member destructors, the model would go before
    // the rows, because it is declared after them.
    fItems.reset();
    fModel.reset();
}

// ---- Properties

void TTreeListView::SetOptions(TTreeListViewOptions options) {
    TTreeListViewOptions old = fOptions;
    fOptions = options;
    if (old.testFlag(tlvoMultiSelect) && !options.testFlag(tlvoMultiSelect)) {
        // The focused row is spared but not newly selected; with no focused row everything is
        // deselected.
        deselectAllBut(fFocused);
    }
    if (old.testFlag(tlvoHotTrackRecordTextItems) &&
        !options.testFlag(tlvoHotTrackRecordTextItems)) {
        setHotRecordItem(nullptr);
        viewport()->unsetCursor();
    }
    if (!options.testFlag(tlvoToolTips)) {
        fHintsOn = false;
    }
    fHeader->setSectionsMovable(options.testFlag(tlvoColumnsDragable));
    // Sorting runs when the option is switched on. Switching it off leaves the rows in their
    // present order.
    if (!old.testFlag(tlvoSorted) && options.testFlag(tlvoSorted)) {
        Sort();
    }
    // The exclusive or keeps the flags that differ, and the mask keeps the two that matter here.
    // Going from tlvoStriped (16) to tlvoStriped with tlvoSorted (144) differs in 128, which the
    // mask 48 reduces to 0, so there is no repaint from here.
    if ((old ^ options) & (tlvoStriped | tlvoStripInvisibleItems)) {
        fullRepaint();
    }
}

void TTreeListView::SetRowHeight(int rowHeight) {
    // A negative height becomes 0, a permitted value that the hit tests and VisibleRowCount handle
    // as showing no rows.
    rowHeight = std::max(rowHeight, 0);
    if (rowHeight % 2 != 0) {
        ++rowHeight;
    }
    // Compared after rounding, so asking for 15 when the height is already 16 costs no new layout.
    if (rowHeight == fRowHeight) {
        return;
    }
    fRowHeight = rowHeight;
    scheduleDelayedItemsLayout();
    fullRepaint();
}

void TTreeListView::SetImages(TImageList* images) {
    // The old list's link has to go first; otherwise destroying that list later would clear
    // fImages although it points to the new one.
    if (fImagesConnection) {
        disconnect(fImagesConnection);
    }
    fImages = images;
    if (images) {
        fImagesConnection =
            connect(images, &QObject::destroyed, this, [this] { fImages = nullptr; });
    }
}

namespace {

// Assigns only on a real difference and reports whether it did, which lets the setters skip the
// repaint when the same value is set again.
template <class T>
bool store(T& field, const T& value) {
    if (field == value) {
        return false;
    }
    field = value;
    return true;
}

}  // namespace

// Generates setters that store a value and repaint if it changed. SetFont is among them, so a new
// font does not alter fRowHeight, which the constructor measured from the default font; a caller
// that wants other rows uses SetRowHeight.
#define KV_TREELIST_SETTER(Name, Type, field) \
    void TTreeListView::Name(Type value) {    \
        if (store(field, value)) {            \
            fullRepaint();                    \
        }                                     \
    }

KV_TREELIST_SETTER(SetHorizontalLineMode, TLineMode, fHorizontalLineMode)
KV_TREELIST_SETTER(SetHorizontalLineColor, TColor, fHorizontalLineColor)
KV_TREELIST_SETTER(SetVerticalLineMode, TLineMode, fVerticalLineMode)
KV_TREELIST_SETTER(SetVerticalLineColor, TColor, fVerticalLineColor)
KV_TREELIST_SETTER(SetRootLineMode, TLineMode, fRootLineMode)
KV_TREELIST_SETTER(SetRootLineColor, TColor, fRootLineColor)
KV_TREELIST_SETTER(SetExpandMode, TExpandMode, fExpandMode)
KV_TREELIST_SETTER(SetFont, const TTreeListFont&, fFont)
KV_TREELIST_SETTER(SetHotTrackFont, const TTreeListFont&, fHotTrackFont)
KV_TREELIST_SETTER(SetSelectedFont, const TTreeListFont&, fSelectedFont)
KV_TREELIST_SETTER(SetSelectedHotTrackFont, const TTreeListFont&, fSelectedHotTrackFont)
KV_TREELIST_SETTER(SetSelectBackColor, TColor, fSelectBackColor)
KV_TREELIST_SETTER(SetButtonColor, TColor, fButtonColor)
KV_TREELIST_SETTER(SetStripedOddColor, TColor, fStripedOddColor)
KV_TREELIST_SETTER(SetStripedEvenColor, TColor, fStripedEvenColor)

#undef KV_TREELIST_SETTER

void TTreeListView::SetBackGroundColor(TColor color) {
    // Written out rather than generated because the viewport's palette has to follow the colour.
    if (!store(fBackGroundColor, color)) {
        return;
    }
    QPalette viewportPalette = viewport()->palette();
    viewportPalette.setColor(QPalette::Base, qcolor(color));
    viewport()->setPalette(viewportPalette);
    fullRepaint();
}

QColor TTreeListView::qcolor(TColor color) const {
    return toQColor(color, palette());
}

// ---- Selection and focus

void TTreeListView::SetSelected(TTreeListItem* item) {
    globalLogger().Log(TLogLevel::INFO,
                       "TTreeListView.SetSelected=" + (item ? item->Text().toStdString() : ""));
    if (item == fFocused) {
        return;
    }
    BeginMultipleUpdate();
    forEachItem(*fItems, [](TTreeListItem* each) { each->SetSelected(false); });
    if (item) {
        item->SetSelected(true);
    }
    // In single selection itemSelectChanged moves the focus when the row reports its selection,
    // and this call then returns at once. With tlvoMultiSelect, or with no item, the focus moves
    // here.
    SetFocused(item);
    EndMultipleUpdate();
}

void TTreeListView::SetFocused(TTreeListItem* item) {
    if (item == fFocused) {
        return;
    }
    if (fFocused) {
        repaintItem(fFocused);
    }
    // The new focus is stored before OnSelect can run, so a handler reads the new row from
    // Focused(), and a nested SetFocused for the same row ends at the first test.
    fFocused = item;
    if (item) {
        repaintItem(item);
    }
    DoSelect(item);
    EnsureVisible(item);
}

void TTreeListView::DoSelect(TTreeListItem* item) {
    if (item && OnSelect) {
        OnSelect(this, item);
    }
}

void TTreeListView::deselectAllBut(TTreeListItem* keep) {
    BeginMultipleUpdate();
    forEachItem(*fItems, [keep](TTreeListItem* each) {
        if (each != keep) {
            each->SetSelected(false);
        }
    });
    EndMultipleUpdate();
}

void TTreeListView::itemSelectChanged(TTreeListItem* item, bool selected) {
    // In single selection the focus follows the selected row; with tlvoMultiSelect the two are
    // independent and the caller moves the focus.
    if (selected && !fOptions.testFlag(tlvoMultiSelect)) {
        SetFocused(item);
    }
    // Each call shifts the count by one, so a row must report only real changes of its flag; a
    // repeated report would make SelectedCount drift.
    fSelectedCount += selected ? 1 : -1;
    // Fires for deselected rows as well, unlike DoSelect, which is called for the row that gains
    // the focus.
    if (OnSelect) {
        OnSelect(this, item);
    }
    repaintItem(item);
}

void TTreeListView::EnsureVisible(TTreeListItem* item, int column) {
    if (!item) {
        return;
    }
    // Ancestors are opened through the rows, not through Qt, so that the rows' own flags and the
    // view agree.
    for (TTreeListItem* parent = item->Parent(); parent; parent = parent->Parent()) {
        parent->Expand();
    }
    QModelIndex index = IndexOfItem(item);
    if (index.isValid()) {
        // Only the rows scroll here; Qt would also bring the tree column
        // into view.
        int horizontal = horizontalScrollBar()->value();
        scrollTo(index, QAbstractItemView::EnsureVisible);
        horizontalScrollBar()->setValue(horizontal);
    }
    if (column >= 0 && column < fColumns.Count()) {
        // sectionPosition counts from the start of the header's content, in the same pixels as the
        // scroll bar's value, so the two can be compared directly.
        int left = fHeader->sectionPosition(column);
        int right = left + fHeader->sectionSize(column);
        QScrollBar* bar = horizontalScrollBar();
        int shownWidth = viewport()->width();
        if (left < bar->value()) {
            bar->setValue(left);
        } else if (right > bar->value() + shownWidth) {
            // Brings the right edge in but never pushes the left edge out. With 400 pixels shown,
            // a column from 350 to 450 scrolls to 50; one from 300 to 800 is too wide to fit and
            // scrolls to 300, its left edge.
            bar->setValue(std::min(left, right - shownWidth));
        }
    }
}

// ---- Updates

void TTreeListView::BeginUpdate() {
    // A plain flag, not a counter: the first EndUpdate ends the update however many BeginUpdate
    // calls came before. Use the BeginMultipleUpdate pair where calls may nest.
    fUpdating = true;
    setUpdatesEnabled(false);
}

void TTreeListView::EndUpdate() {
    fUpdating = false;
    setUpdatesEnabled(true);
    // Refreshes the scroll ranges after the changes made while painting was off.
    updateGeometries();
    fullRepaint();
    // Sorting once here spares a sort for every row added between the two calls.
    if (fOptions.testFlag(tlvoSorted)) {
        Sort();
    }
}

void TTreeListView::BeginMultipleUpdate() {
    // Batches may nest, and the repaint comes when the outermost one ends. fullRepaint does not
    // look at this counter; requests made inside a batch still reach Qt, which merges them into
    // one paint.
    ++fBatchCount;
}

void TTreeListView::EndMultipleUpdate() {
    // The first test makes an unmatched call harmless to the counter, which cannot fall below 0.
    if (fBatchCount > 0 && --fBatchCount == 0) {
        fullRepaint();
    }
}

void TTreeListView::fullRepaint() {
    if (!fDestroying) {
        viewport()->update();
    }
}

void TTreeListView::repaintItem(TTreeListItem* item) {
    if (!fDestroying && item) {
        fModel->rowChanged(item);
    }
}

// ---- Sorting

int TTreeListView::CompareItems(TTreeListItem* item1, TTreeListItem* item2) {
    // Digit runs compare by value, so "item9" comes before "item10".
    int result = CompareTextNatural(item1->GetRecordItemText(fSortColumn),
                                    item2->GetRecordItemText(fSortColumn));
    // The handler gets the default result by reference and may replace it or leave it.
    if (OnCompareItems) {
        OnCompareItems(this, item1, item2, result);
    }
    // Inversion also applies to a handler's result, so handlers compare as for ascending order. A
    // tie stays 0 either way, and the stable sort then keeps equal rows in their previous order.
    return fSortInvert ? -result : result;
}

void TTreeListView::Sort() {
    BeginMultipleUpdate();
    fItems->Sort([this](TTreeListItem* a, TTreeListItem* b) { return CompareItems(a, b); });
    fullRepaint();
    EndMultipleUpdate();
    if (OnItemsSortedEvent) {
        OnItemsSortedEvent(this);
    }
}

void TTreeListView::itemsAboutToSort() {
    // Sorting a tree sorts its nested lists too, so the depth makes the model announce one layout
    // change around the whole run: 0 to 1 begins it, and deeper calls only count. The counter
    // moves even while destroying, to stay balanced with itemsSorted.
    if (fSortDepth++ == 0 && !fDestroying) {
        fModel->layoutBegin();
    }
}

void TTreeListView::itemsSorted() {
    if (--fSortDepth == 0 && !fDestroying) {
        fModel->layoutEnd();
    }
}

// ---- Hooks of the lists

bool TTreeListView::listInModel(const TTreeListItems* list, QModelIndex& parent) const {
    if (fDestroying) {
        return false;
    }
    // The top-level list has no parent row; an invalid index is how Qt names the root.
    if (list == fItems.get()) {
        parent = QModelIndex();
        return true;
    }
    if (!list->Parent()) {
        return false;
    }
    // A list under a row that cannot be reached from Items gets an invalid index here, so changes
    // in such a detached tree are not announced to the model.
    parent = IndexOfItem(list->Parent());
    return parent.isValid();
}

void TTreeListView::itemsAboutToInsert(TTreeListItems* list, int index) {
    QModelIndex parent;
    // itemsInserted repeats this test to decide whether to finish the insertion, so the list must
    // not be attached or detached between the two calls, or Qt's begin and end would not pair up.
    if (listInModel(list, parent)) {
        fModel->insertRowsBegin(parent, index, index);
    }
}

void TTreeListView::itemsInserted(TTreeListItems* list) {
    QModelIndex parent;
    if (!listInModel(list, parent)) {
        return;
    }
    fModel->insertRowsEnd();
    // Lists grow only by appending, so the row just inserted is the last one.
    TTreeListItem* item = list->Last();
    if (item && item->Expanded()) {
        // The row's flag is already set; the guard stops the expanded signal from being sent back
        // to it.
        fSyncingExpansion = true;
        setExpanded(IndexOfItem(item), true);
        fSyncingExpansion = false;
    }
}

void TTreeListView::itemsAboutToRemove(TTreeListItems* list, int first, int last) {
    QModelIndex parent;
    if (listInModel(list, parent)) {
        fModel->removeRowsBegin(parent, first, last);
    }
}

void TTreeListView::itemsRemoved(TTreeListItems* list) {
    QModelIndex parent;
    // Gives the same answer as before the removal because it depends on the list's parent row,
    // which is not among the rows removed.
    if (listInModel(list, parent)) {
        fModel->removeRowsEnd();
    }
}

void TTreeListView::itemChange(TTreeListItems*, int code) {
    if (code == lcBeginBatch) {
        BeginMultipleUpdate();
    } else if (code == lcEndBatch) {
        EndMultipleUpdate();
    } else {
        fullRepaint();
    }
}

void TTreeListView::recordChange(TRecordItemList* list, int) {
    repaintItem(list->Owner());
}

// Clears the view's plain pointers to a row that is going away. It must run while the row's cells
// still exist, because the hot cell is asked for its parent.
void TTreeListView::itemFreed(TTreeListItem* item) {
    if (fFocused == item) {
        fFocused = nullptr;
    }
    if (fAnchor == item) {
        fAnchor = nullptr;
    }
    if (fMouseDownItem == item) {
        fMouseDownItem = nullptr;
    }
    if (fHotRecordItem && fHotRecordItem->Parent() == item) {
        fHotRecordItem = nullptr;
    }
    // The count is corrected directly, without itemSelectChanged, so no OnSelect is fired for a
    // dying row.
    if (item->Selected()) {
        --fSelectedCount;
    }
}

void TTreeListView::itemExpandChanged(TTreeListItem* item) {
    fullRepaint();
    QModelIndex index = IndexOfItem(item);
    // A row outside the model has nothing to expand in Qt, but its events below still fire.
    if (index.isValid()) {
        fSyncingExpansion = true;
        setExpanded(index, item->Expanded());
        fSyncingExpansion = false;
    }
    if (item->Expanded()) {
        if (OnItemExpanded) {
            OnItemExpanded(this, item);
        }
    } else if (OnItemCollapsed) {
        OnItemCollapsed(this, item);
    }
}

void TTreeListView::syncExpansion(TTreeListItems& list) {
    fSyncingExpansion = true;
    forEachItem(list,
                [this](TTreeListItem* item) { setExpanded(IndexOfItem(item), item->Expanded()); });
    fSyncingExpansion = false;
}

// ---- Hooks of the columns

void TTreeListView::columnsAboutToInsert(int index) {
    fModel->insertColumnsBegin(index, index);
}

void TTreeListView::columnsInserted(int index, int width) {
    fModel->insertColumnsEnd();
    // The section exists only once the insertion has ended, so the width cannot be set earlier.
    // Negative widths become 0.
    fHeader->resizeSection(index, std::max(width, 0));
    // Qt forgets the expansion of rows whose first column comes and goes.
    syncExpansion(*fItems);
}

void TTreeListView::columnsAboutToRemove(int first, int last) {
    fModel->removeColumnsBegin(first, last);
}

void TTreeListView::columnsRemoved() {
    fModel->removeColumnsEnd();
    syncExpansion(*fItems);
}

void TTreeListView::columnChanged(int index) {
    fModel->headerChanged(index);
    fullRepaint();
}

// ---- Model access and hit tests

QModelIndex TTreeListView::IndexOfItem(const TTreeListItem* item, int column) const {
    if (!item || item->TreeListView() != this || fDestroying) {
        return {};
    }
    // Only rows reachable from Items belong to the model.
    for (const TTreeListItem* each = item; each; each = each->Parent()) {
        // Applies to the topmost ancestor alone: if its owner is not Items, the whole branch is
        // detached and has no index.
        if (!each->Parent() && each->Owner() != fItems.get()) {
            return {};
        }
    }
    return fModel->indexOf(item, column);
}

TTreeListItem* TTreeListView::ItemOfIndex(const QModelIndex& index) const {
    // Indexes from another model are refused before itemOf reads them as rows of this one.
    if (!index.isValid() || index.model() != fModel.get()) {
        return nullptr;
    }
    return TTreeListModel::itemOf(index);
}

TTreeListItem* TTreeListView::GetItemAtPos(int y) const {
    if (fRowHeight == 0 || fColumns.Count() == 0 || y < 0 || y >= viewport()->height()) {
        return nullptr;
    }
    // Any column finds the row; take the one shown first.
    int x = fHeader->sectionViewportPosition(fHeader->logicalIndex(0));
    // Scrolled 120 pixels to the right, the first shown column starts at -120, outside the
    // viewport, so x is raised to 0.
    return ItemOfIndex(indexAt(QPoint(std::max(x, 0), y)));
}

TTreeListRecordItem* TTreeListView::GetRecordItemAtPos(int x, int y) const {
    TTreeListItem* item = GetItemAtPos(y);
    if (!item) {
        return nullptr;
    }
    // The logical index survives dragging and so names the cell directly. It is -1 beyond the last
    // section, and a row may hold fewer cells than there are columns; both give no cell.
    int column = fHeader->logicalIndexAt(x);
    if (column < 0 || column >= item->RecordItems().Count()) {
        return nullptr;
    }
    return item->RecordItems().Get(column);
}

int TTreeListView::VisibleRowCount() const {
    // Rows cut off at the bottom are not counted: 210 pixels with rows of 16 give 13.
    return fRowHeight == 0 ? 0 : viewport()->height() / fRowHeight;
}

int TTreeListView::buttonLeft(const TTreeListItem* item) const {
    return columnViewportPosition(0) + LevelWidth * item->Indent() + ButtonOffset;
}

QPoint TTreeListView::scrolled(const QPoint& pos) const {
    // Turns a viewport point into one that stays with the content while scrolling. With the bars
    // at 20 pixels and 3 rows and a row height of 16, (10, 5) becomes (30, 53).
    return pos + QPoint(horizontalScrollBar()->value(), verticalScrollBar()->value() * fRowHeight);
}

}  // namespace kv
