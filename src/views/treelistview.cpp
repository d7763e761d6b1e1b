#include "views/treelistview.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <algorithm>

#include "foundation/logging.h"
#include "foundation_gui/pictures.h"
#include "views/gradientheader.h"

namespace kv {

namespace {

// Horizontal step per nesting level of the tree column, and the parts of the
// tree column measured from a level's left edge.
constexpr int LevelWidth = 15;
constexpr int ButtonOffset = 5;
constexpr int ButtonSize = 9;
constexpr int LineOffset = 8;
constexpr int TextPad = 3;

// Default colours of a new control.
constexpr TColor DefaultStripedEvenColor = 0xE0FFFF;
constexpr TColor DefaultHotTrackColor = 0xFF0000;
constexpr TColor DefaultColorSearchMark = 0xFFFF00;
constexpr TColor DefaultColorSearchMarkField = 0xFF7F80;

bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}
unsigned char lowerAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Rows below a list in display order (shown rows, or all).
int rowsBelow(const TTreeListItems& list, bool countCollapsed) {
    int count = 0;
    for (int i = 0; i < list.Count(); ++i) {
        const TTreeListItem* item = list.Get(i);
        ++count;
        if (item->Expanded() || countCollapsed) {
            count += rowsBelow(item->SubItems(), countCollapsed);
        }
    }
    return count;
}

// Walks the list's tree in display order; counter holds the rows passed.
bool findRealIndex(const TTreeListItems& list, const TTreeListItem* wanted, bool countCollapsed,
                   int& counter) {
    for (int i = 0; i < list.Count(); ++i) {
        const TTreeListItem* item = list.Get(i);
        if (item == wanted) {
            return true;
        }
        ++counter;
        if (item->Expanded() || countCollapsed) {
            if (findRealIndex(item->SubItems(), wanted, countCollapsed, counter)) {
                return true;
            }
        }
    }
    return false;
}

template <class F>
void forEachItem(TTreeListItems& list, const F& visit) {
    for (int i = 0; i < list.Count(); ++i) {
        TTreeListItem* item = list.Get(i);
        visit(item);
        forEachItem(item->SubItems(), visit);
    }
}

QFont defaultFont() {
    return QApplication::font();
}

}  // namespace

// ---------------------------------------------------------------------------
// CompareTextNatural

int CompareTextNatural(const std::string& a, const std::string& b) {
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        auto ca = lowerAscii(static_cast<unsigned char>(a[i]));
        auto cb = lowerAscii(static_cast<unsigned char>(b[j]));
        if (isDigit(ca) && isDigit(cb)) {
            size_t endA = i;
            while (endA < a.size() && isDigit(static_cast<unsigned char>(a[endA]))) {
                ++endA;
            }
            size_t endB = j;
            while (endB < b.size() && isDigit(static_cast<unsigned char>(b[endB]))) {
                ++endB;
            }
            // Runs are compared by length first, so no run is ever turned
            // into a number that could overflow.
            size_t lengthA = endA - i;
            size_t lengthB = endB - j;
            if (lengthA != lengthB) {
                return lengthA < lengthB ? -1 : 1;
            }
            for (size_t k = 0; k < lengthA; ++k) {
                if (a[i + k] != b[j + k]) {
                    return a[i + k] < b[j + k] ? -1 : 1;
                }
            }
            i = endA;
            j = endB;
            continue;
        }
        if (ca != cb) {
            return ca < cb ? -1 : 1;
        }
        ++i;
        ++j;
    }
    if (a.size() == b.size()) {
        return 0;
    }
    return a.size() < b.size() ? -1 : 1;
}

int CompareTextNatural(const QString& a, const QString& b) {
    return CompareTextNatural(a.toStdString(), b.toStdString());
}

// ---------------------------------------------------------------------------
// TTreeListRecordItem

void TTreeListRecordItem::SetText(const QString& text) {
    fText = text;
    if (fParent) {
        fParent->Repaint();
    }
}

int TTreeListRecordItem::Index() const {
    return fParent ? fParent->RecordItems().IndexOf(this) : -1;
}

namespace {

const TTreeListFont* fontOf(const TTreeListRecordItem& recordItem) {
    TTreeListItem* item = recordItem.Parent();
    TTreeListView* view = item ? item->TreeListView() : nullptr;
    if (!view) {
        return nullptr;
    }
    bool hot = view->HotRecordItem() == &recordItem;
    if (item->SeemsSelected()) {
        return hot ? &view->SelectedHotTrackFont() : &view->SelectedFont();
    }
    return hot ? &view->HotTrackFont() : &view->Font();
}

}  // namespace

void TTreeListRecordItem::SelectFont(QPainter& painter) const {
    const TTreeListFont* font = fontOf(*this);
    if (!font) {
        painter.setFont(defaultFont());
        painter.setPen(Qt::black);
        return;
    }
    painter.setFont(font->Font);
    painter.setPen(toQColor(font->Color, fParent->TreeListView()->palette()));
}

int TTreeListRecordItem::GetNeededWidth() const {
    const TTreeListFont* font = fontOf(*this);
    QFontMetrics metrics(font ? font->Font : defaultFont());
    return metrics.horizontalAdvance(fText);
}

// ---------------------------------------------------------------------------
// TRecordItemList

TTreeListRecordItem* TRecordItemList::Add(const QString& text) {
    return Append(std::make_unique<TTreeListRecordItem>(fOwner, text));
}

void TRecordItemList::Notify(int code) {
    TObjectList<TTreeListRecordItem>::Notify(code);
    if (fOwner && fOwner->TreeListView()) {
        fOwner->TreeListView()->recordChange(this, code);
    }
}

// ---------------------------------------------------------------------------
// TTreeListItems

TTreeListItems::~TTreeListItems() = default;

TTreeListItem* TTreeListItems::Add(const QString& caption) {
    auto item = std::make_unique<TTreeListItem>(this, fParent, fView, caption);
    item->SetIndent(fParent ? fParent->Indent() + 1 : 0);
    return Append(std::move(item));
}

int TTreeListItems::GetRealItemCount(bool countCollapsed) const {
    return 1 + rowsBelow(*this, countCollapsed);
}

int TTreeListItems::RealIndexOf(const TTreeListItem* item, bool countCollapsed) const {
    int counter = 0;
    if (item && findRealIndex(*this, item, countCollapsed, counter)) {
        return counter;
    }
    return -1;
}

TTreeListItem* TTreeListItems::GetItemWithRealIndex(int index, bool countCollapsed) const {
    if (index < 0) {
        return nullptr;
    }
    const TTreeListItems* list = this;
    for (;;) {
        bool descended = false;
        for (int i = 0; i < list->Count(); ++i) {
            TTreeListItem* item = list->Get(i);
            if (index == 0) {
                return item;
            }
            --index;
            if (item->Expanded() || countCollapsed) {
                int below = rowsBelow(item->SubItems(), countCollapsed);
                if (index < below) {
                    list = &item->SubItems();
                    descended = true;
                    break;
                }
                index -= below;
            }
        }
        if (!descended) {
            return nullptr;
        }
    }
}

void TTreeListItems::Sort(const std::function<int(TTreeListItem*, TTreeListItem*)>& compare) {
    if (fView) {
        fView->itemsAboutToSort();
    }
    for (int i = 0; i < Count(); ++i) {
        Get(i)->SubItems().Sort(compare);
    }
    SortObjects(compare);
    if (fView) {
        fView->itemsSorted();
    }
}

void TTreeListItems::Notify(int code) {
    TObjectList<TTreeListItem>::Notify(code);
    if (fView) {
        fView->itemChange(this, code);
    }
}

void TTreeListItems::AboutToInsert(int index) {
    if (fView) {
        fView->itemsAboutToInsert(this, index);
    }
}

void TTreeListItems::Inserted() {
    if (fView) {
        fView->itemsInserted(this);
    }
}

void TTreeListItems::AboutToRemove(int first, int last) {
    if (fView) {
        fView->itemsAboutToRemove(this, first, last);
    }
}

void TTreeListItems::Removed() {
    if (fView) {
        fView->itemsRemoved(this);
    }
}

// ---------------------------------------------------------------------------
// TTreeListItem

TTreeListItem::TTreeListItem(TTreeListItems* owner, TTreeListItem* parent, TTreeListView* view,
                             const QString& caption)
    : fOwner(owner),
      fParent(parent),
      fView(view),
      fSubItems(this, view),
      fRecordItems(this),
      fIndent(parent ? parent->Indent() + 1 : 0) {
    fRecordItems.Add(caption);
    // A new row starts expanded, and says so like any expansion.
    Expand();
}

TTreeListItem::~TTreeListItem() {
    if (fView) {
        fView->itemFreed(this);
    }
}

QString TTreeListItem::Text() const {
    return GetRecordItemText(0);
}

void TTreeListItem::SetText(const QString& text) {
    SetRecordItemText(0, text);
}

QString TTreeListItem::GetRecordItemText(int index) const {
    if (index < 0 || index >= fRecordItems.Count()) {
        return {};
    }
    return fRecordItems.Get(index)->Text();
}

void TTreeListItem::SetRecordItemText(int index, const QString& text) {
    if (index < 0) {
        return;
    }
    if (index < fRecordItems.Count()) {
        fRecordItems.Get(index)->SetText(text);
        return;
    }
    while (fRecordItems.Count() < index) {
        fRecordItems.Add(QString());
    }
    fRecordItems.Add(text);
}

void TTreeListItem::SetExpand(bool expand) {
    if (fExpanded == expand) {
        return;
    }
    fExpanded = expand;
    if (fView) {
        fView->itemExpandChanged(this);
    }
}

void TTreeListItem::SetSelected(bool selected) {
    if (fSelected == selected) {
        return;
    }
    fSelected = selected;
    if (fView) {
        fView->itemSelectChanged(this, selected);
    }
}

void TTreeListItem::SetMouseSelected(bool mouseSelected) {
    if (fMouseSelected == mouseSelected) {
        return;
    }
    fMouseSelected = mouseSelected;
    Repaint();
}

void TTreeListItem::SetSelectedAndMouseSelected(bool selected, bool mouseSelected) {
    bool shownBefore = fSelected != fMouseSelected;
    if (fView && fSelected != selected) {
        fView->itemSelectCountChanged(selected ? 1 : -1);
    }
    fSelected = selected;
    fMouseSelected = mouseSelected;
    if (shownBefore != (fSelected != fMouseSelected)) {
        Repaint();
    }
}

bool TTreeListItem::SeemsSelected() const {
    if (fView && fView->IsTrackingRange()) {
        return fSelected != fMouseSelected;
    }
    return fSelected;
}

int TTreeListItem::GetMaxColumnWidth(int column) const {
    int width = 0;
    if (column >= 0 && column < fRecordItems.Count()) {
        width = fRecordItems.Get(column)->GetNeededWidth();
        if (column == 0) {
            width += fIndent * LevelWidth + 16;
        }
    }
    for (int i = 0; i < fSubItems.Count(); ++i) {
        width = std::max(width, fSubItems.Get(i)->GetMaxColumnWidth(column));
    }
    return width;
}

TTreeListItems* TTreeListItem::rootList() const {
    const TTreeListItem* item = this;
    while (item->fParent) {
        item = item->fParent;
    }
    return item->fOwner;
}

TTreeListItem* TTreeListItem::GetNextVisibleItem(int n) {
    if (n < 0) {
        return GetPrevVisibleItem(-n);
    }
    TTreeListItems* root = rootList();
    int index = root ? root->RealIndexOf(this, false) : -1;
    if (index < 0) {
        return this;
    }
    int last = root->GetRealItemCount(false) - 2;
    return root->GetItemWithRealIndex(std::min(index + n, last), false);
}

TTreeListItem* TTreeListItem::GetPrevVisibleItem(int n) {
    if (n < 0) {
        return GetNextVisibleItem(-n);
    }
    TTreeListItems* root = rootList();
    int index = root ? root->RealIndexOf(this, false) : -1;
    if (index < 0) {
        return this;
    }
    return root->GetItemWithRealIndex(std::max(index - n, 0), false);
}

TTreeListItem* TTreeListItem::GetLastVisibleSubSubItem() {
    TTreeListItem* item = this;
    while (item->fSubItems.Count() > 0 && item->fExpanded) {
        item = item->fSubItems.Last();
    }
    return item;
}

TTreeListItem* TTreeListItem::GetNextItemIgnoringChildren() {
    TTreeListItem* item = this;
    while (item) {
        TTreeListItems* list = item->fOwner;
        int index = list ? list->IndexOf(item) : -1;
        if (index >= 0 && index + 1 < list->Count()) {
            return list->Get(index + 1);
        }
        item = item->fParent;
    }
    return nullptr;
}

void TTreeListItem::Repaint() {
    if (fView) {
        fView->repaintItem(this);
    }
}

// ---------------------------------------------------------------------------
// The model that presents the items to the QTreeView: an index's internal
// pointer is its row's TTreeListItem; columns are the header's sections by
// creation index.

class TTreeListModel : public QAbstractItemModel {
public:
    explicit TTreeListModel(TTreeListView* view) : fView(view) {}

    QModelIndex index(int row, int column, const QModelIndex& parent) const override {
        const TTreeListItems* list = listOf(parent);
        if (!list || row < 0 || row >= list->Count() || column < 0 ||
            column >= fView->fColumns.Count()) {
            return {};
        }
        return createIndex(row, column, list->Get(row));
    }
    QModelIndex parent(const QModelIndex& child) const override {
        if (!child.isValid()) {
            return {};
        }
        return indexOf(itemOf(child)->Parent(), 0);
    }
    int rowCount(const QModelIndex& parent) const override {
        if (parent.column() > 0) {
            return 0;
        }
        const TTreeListItems* list = listOf(parent);
        return list ? list->Count() : 0;
    }
    int columnCount(const QModelIndex&) const override { return fView->fColumns.Count(); }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || role != Qt::DisplayRole) {
            return {};
        }
        return itemOf(index)->GetRecordItemText(index.column());
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || section < 0 || section >= fView->fColumns.Count()) {
            return {};
        }
        if (role == Qt::DisplayRole) {
            return fView->fColumns.Text(section);
        }
        if (role == Qt::TextAlignmentRole) {
            return QVariant::fromValue(fView->fColumns.Alignment(section));
        }
        return {};
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        return index.isValid() ? Qt::ItemIsEnabled : Qt::NoItemFlags;
    }

    static TTreeListItem* itemOf(const QModelIndex& index) {
        return static_cast<TTreeListItem*>(index.internalPointer());
    }
    // The index of an item of this view (none for nullptr).
    QModelIndex indexOf(const TTreeListItem* item, int column) const {
        if (!item || !item->Owner()) {
            return {};
        }
        int row = item->Owner()->IndexOf(item);
        if (row < 0) {
            return {};
        }
        return createIndex(row, column, const_cast<TTreeListItem*>(item));
    }

    // Qt keeps these protected; the view drives them from the lists' hooks.
    void insertRowsBegin(const QModelIndex& parent, int first, int last) {
        beginInsertRows(parent, first, last);
    }
    void insertRowsEnd() { endInsertRows(); }
    void removeRowsBegin(const QModelIndex& parent, int first, int last) {
        beginRemoveRows(parent, first, last);
    }
    void removeRowsEnd() { endRemoveRows(); }
    void insertColumnsBegin(int first, int last) { beginInsertColumns({}, first, last); }
    void insertColumnsEnd() { endInsertColumns(); }
    void removeColumnsBegin(int first, int last) { beginRemoveColumns({}, first, last); }
    void removeColumnsEnd() { endRemoveColumns(); }
    void layoutBegin() { Q_EMIT layoutAboutToBeChanged(); }
    // Rows keep their items through a sort; their positions change.
    void layoutEnd() {
        const QModelIndexList from = persistentIndexList();
        QModelIndexList to;
        to.reserve(from.size());
        for (const QModelIndex& index : from) {
            to.append(indexOf(itemOf(index), index.column()));
        }
        changePersistentIndexList(from, to);
        Q_EMIT layoutChanged();
    }
    void rowChanged(const TTreeListItem* item) {
        int columns = fView->fColumns.Count();
        if (columns == 0) {
            return;
        }
        QModelIndex first = indexOf(item, 0);
        if (first.isValid()) {
            Q_EMIT dataChanged(first, indexOf(item, columns - 1));
        }
    }
    void headerChanged(int section) { Q_EMIT headerDataChanged(Qt::Horizontal, section, section); }

private:
    const TTreeListItems* listOf(const QModelIndex& parent) const {
        if (!parent.isValid()) {
            return &fView->Items();
        }
        return &itemOf(parent)->SubItems();
    }

    TTreeListView* fView;
};

// ---------------------------------------------------------------------------
// The cell painter: picture and text of one cell in the fonts of the control.

class TTreeListDelegate : public QStyledItemDelegate {
public:
    explicit TTreeListDelegate(TTreeListView* view) : QStyledItemDelegate(view), fView(view) {}

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
        // Qt's layout needs a row to have some height; a row height of 0
        // draws nothing and hits nothing.
        return QSize(0, std::max(fView->RowHeight(), 1));
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        TTreeListItem* item = fView->ItemOfIndex(index);
        int column = index.column();
        if (!item || fView->RowHeight() == 0 || column >= item->RecordItems().Count()) {
            return;
        }
        const TTreeListRecordItem* recordItem = item->RecordItems().Get(column);
        const QRect& cell = option.rect;
        int textLeft = cell.left();
        painter->save();
        if (column == 0) {
            // The tree column's text starts just left of Qt's item rectangle,
            // which begins after the level's button.
            textLeft = cell.left() - 2;
            QPixmap picture;
            if (item->ImageBitmap) {
                picture = *item->ImageBitmap;
            } else if (fView->Images() && item->ImageIndex >= 0) {
                picture = fView->Images()->picture(item->ImageIndex);
            }
            if (!picture.isNull()) {
                if (picture.height() > cell.height()) {
                    picture = picture.scaledToHeight(cell.height(), Qt::SmoothTransformation);
                }
                QRect imageClip(cell.left(), cell.top(), cell.width(), cell.height());
                painter->setClipRect(imageClip);
                painter->drawPixmap(cell.left() + 1,
                                    cell.top() + (cell.height() - picture.height()) / 2, picture);
                painter->setClipping(false);
                textLeft = cell.left() - 2 + picture.width() + TextPad;
            }
        }
        QRect textRect(textLeft, cell.top(), cell.right() - textLeft + 1, cell.height());
        if (textRect.width() > 0) {
            painter->setClipRect(textRect);
            recordItem->SelectFont(*painter);
            QFontMetrics metrics = painter->fontMetrics();
            const QString& text = recordItem->Text();
            int width = metrics.horizontalAdvance(text);
            Qt::Alignment alignment = fView->Columns().Alignment(column) & Qt::AlignHorizontal_Mask;
            QRect inner = textRect.adjusted(TextPad, 0, -TextPad, 0);
            QString shown = text;
            if (width + TextPad >= textRect.width()) {
                // A text that does not fit is always shown from its start.
                alignment = Qt::AlignLeft;
                shown = metrics.elidedText(text, Qt::ElideRight, textRect.width() - TextPad);
                inner = textRect.adjusted(TextPad, 0, 0, 0);
            }
            if (alignment != Qt::AlignRight && alignment != Qt::AlignHCenter) {
                alignment = Qt::AlignLeft;
            }
            painter->drawText(inner, alignment | Qt::AlignVCenter | Qt::TextSingleLine, shown);
        }
        painter->restore();
    }

private:
    TTreeListView* fView;
};

// ---------------------------------------------------------------------------
// TTreeListColumns

const TTreeListColumns::Column& TTreeListColumns::at(int index) const {
    if (index < 0 || index >= Count()) {
        throw EBadIndex("TTreeListColumns: index out of range");
    }
    return fColumns[static_cast<size_t>(index)];
}

int TTreeListColumns::Add(const QString& text, int width) {
    int index = Count();
    fView->columnsAboutToInsert(index);
    fColumns.push_back(Column{text, Qt::AlignLeft, -1});
    fView->columnsInserted(index, width);
    return index;
}

void TTreeListColumns::Clear() {
    if (fColumns.empty()) {
        return;
    }
    fView->columnsAboutToRemove(0, Count() - 1);
    fColumns.clear();
    fView->columnsRemoved();
}

QString TTreeListColumns::Text(int index) const {
    return at(index).text;
}

void TTreeListColumns::SetText(int index, const QString& text) {
    at(index);
    fColumns[static_cast<size_t>(index)].text = text;
    fView->columnChanged(index);
}

int TTreeListColumns::Width(int index) const {
    at(index);
    return fView->Header()->sectionSize(index);
}

void TTreeListColumns::SetWidth(int index, int width) {
    at(index);
    fView->Header()->resizeSection(index, std::max(width, 0));
}

Qt::Alignment TTreeListColumns::Alignment(int index) const {
    return at(index).alignment;
}

void TTreeListColumns::SetAlignment(int index, Qt::Alignment alignment) {
    at(index);
    fColumns[static_cast<size_t>(index)].alignment = alignment;
    fView->columnChanged(index);
}

int TTreeListColumns::ImageIndex(int index) const {
    return at(index).imageIndex;
}

void TTreeListColumns::SetImageIndex(int index, int imageIndex) {
    at(index);
    fColumns[static_cast<size_t>(index)].imageIndex = imageIndex;
    fView->columnChanged(index);
}

int TTreeListColumns::DisplayIndex(int index) const {
    at(index);
    return fView->Header()->visualIndex(index);
}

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
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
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
    setHeader(fHeader);
    // The header's own double click would size a column by Qt's measure.
    disconnect(fHeader, &QHeaderView::sectionHandleDoubleClicked, this, nullptr);
    fHeader->setStretchLastSection(false);
    fHeader->setSectionsMovable(false);
    fHeader->setSectionsClickable(true);
    fHeader->setHighlightSections(false);
    fHeader->setMinimumSectionSize(0);
    // The header is as high as the font plus the frame's edges; a row as
    // high as the font.
    int edge = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this);
    QFontMetrics metrics(fFont.Font);
    int fontHeight =
        metrics.height() > 0 ? metrics.height() : metrics.boundingRect("ABC,").height();
    fHeader->setFixedHeight(fontHeight + 2 * edge);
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
    connect(fHeader, &QHeaderView::sectionHandleDoubleClicked, this,
            [this](int section) { headerHandleDoubleClicked(section); });
    // The tree is drawn in the column created first, wherever it is dragged.
    setTreePosition(0);
    connect(fHeader, &QHeaderView::sectionMoved, this, [this](int, int, int) { fullRepaint(); });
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

    QPalette viewportPalette = viewport()->palette();
    viewportPalette.setColor(QPalette::Base, qcolor(fBackGroundColor));
    viewport()->setPalette(viewportPalette);

    fColumns.Add(QString(), 1000);
}

TTreeListView::~TTreeListView() {
    fDestroying = true;
    if (fImagesConnection) {
        disconnect(fImagesConnection);
    }
    // The view lets go of the model before the rows it presents are freed.
    setModel(nullptr);
    fItems.reset();
    fModel.reset();
}

// ---- Properties

void TTreeListView::SetOptions(TTreeListViewOptions options) {
    TTreeListViewOptions old = fOptions;
    fOptions = options;
    if (old.testFlag(tlvoMultiSelect) && !options.testFlag(tlvoMultiSelect)) {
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
    if (!old.testFlag(tlvoSorted) && options.testFlag(tlvoSorted)) {
        Sort();
    }
    if ((old ^ options) & (tlvoStriped | tlvoStripInvisibleItems)) {
        fullRepaint();
    }
}

void TTreeListView::SetRowHeight(int rowHeight) {
    rowHeight = std::max(rowHeight, 0);
    if (rowHeight % 2 != 0) {
        ++rowHeight;
    }
    if (rowHeight == fRowHeight) {
        return;
    }
    fRowHeight = rowHeight;
    scheduleDelayedItemsLayout();
    fullRepaint();
}

void TTreeListView::SetImages(TImageList* images) {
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

template <class T>
bool store(T& field, const T& value) {
    if (field == value) {
        return false;
    }
    field = value;
    return true;
}

}  // namespace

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
    if (selected && !fOptions.testFlag(tlvoMultiSelect)) {
        SetFocused(item);
    }
    fSelectedCount += selected ? 1 : -1;
    if (OnSelect) {
        OnSelect(this, item);
    }
    repaintItem(item);
}

void TTreeListView::EnsureVisible(TTreeListItem* item, int column) {
    if (!item) {
        return;
    }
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
        int left = fHeader->sectionPosition(column);
        int right = left + fHeader->sectionSize(column);
        QScrollBar* bar = horizontalScrollBar();
        int shownWidth = viewport()->width();
        if (left < bar->value()) {
            bar->setValue(left);
        } else if (right > bar->value() + shownWidth) {
            bar->setValue(std::min(left, right - shownWidth));
        }
    }
}

// ---- Updates

void TTreeListView::BeginUpdate() {
    fUpdating = true;
    setUpdatesEnabled(false);
}

void TTreeListView::EndUpdate() {
    fUpdating = false;
    setUpdatesEnabled(true);
    updateGeometries();
    fullRepaint();
    if (fOptions.testFlag(tlvoSorted)) {
        Sort();
    }
}

void TTreeListView::BeginMultipleUpdate() {
    ++fBatchCount;
}

void TTreeListView::EndMultipleUpdate() {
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
    int result = CompareTextNatural(item1->GetRecordItemText(fSortColumn),
                                    item2->GetRecordItemText(fSortColumn));
    if (OnCompareItems) {
        OnCompareItems(this, item1, item2, result);
    }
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
    if (list == fItems.get()) {
        parent = QModelIndex();
        return true;
    }
    if (!list->Parent()) {
        return false;
    }
    parent = IndexOfItem(list->Parent());
    return parent.isValid();
}

void TTreeListView::itemsAboutToInsert(TTreeListItems* list, int index) {
    QModelIndex parent;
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
    TTreeListItem* item = list->Last();
    if (item && item->Expanded()) {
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
    if (item->Selected()) {
        --fSelectedCount;
    }
}

void TTreeListView::itemExpandChanged(TTreeListItem* item) {
    fullRepaint();
    QModelIndex index = IndexOfItem(item);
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
        if (!each->Parent() && each->Owner() != fItems.get()) {
            return {};
        }
    }
    return fModel->indexOf(item, column);
}

TTreeListItem* TTreeListView::ItemOfIndex(const QModelIndex& index) const {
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
    return ItemOfIndex(indexAt(QPoint(std::max(x, 0), y)));
}

TTreeListRecordItem* TTreeListView::GetRecordItemAtPos(int x, int y) const {
    TTreeListItem* item = GetItemAtPos(y);
    if (!item) {
        return nullptr;
    }
    int column = fHeader->logicalIndexAt(x);
    if (column < 0 || column >= item->RecordItems().Count()) {
        return nullptr;
    }
    return item->RecordItems().Get(column);
}

int TTreeListView::VisibleRowCount() const {
    return fRowHeight == 0 ? 0 : viewport()->height() / fRowHeight;
}

int TTreeListView::buttonLeft(const TTreeListItem* item) const {
    return columnViewportPosition(0) + LevelWidth * item->Indent() + ButtonOffset;
}

QPoint TTreeListView::scrolled(const QPoint& pos) const {
    return pos + QPoint(horizontalScrollBar()->value(), verticalScrollBar()->value() * fRowHeight);
}

// ---- Selection rules

void TTreeListView::applySelectionRules(TTreeListItem* target, Qt::KeyboardModifiers modifiers) {
    bool shift = modifiers.testFlag(Qt::ShiftModifier);
    bool command = modifiers.testFlag(Qt::ControlModifier);
    if (!fOptions.testFlag(tlvoMultiSelect) || (!shift && !command)) {
        SetSelected(target);
        fAnchor = fFocused;
        return;
    }
    if (shift) {
        if (!target) {
            return;
        }
        SetFocused(target);
        if (fAnchor) {
            selectRange(fAnchor, target, false);
        }
        EnsureVisible(target);
        return;
    }
    SetFocused(target);
}

void TTreeListView::selectRange(TTreeListItem* from, TTreeListItem* to, bool mouseFlags) {
    // The range runs in display order and takes rows hidden in collapsed
    // items with it.
    int a = fItems->RealIndexOf(from, true);
    int b = fItems->RealIndexOf(to, true);
    if (a < 0 || b < 0) {
        return;
    }
    int low = std::min(a, b);
    int high = std::max(a, b);
    int position = 0;
    BeginMultipleUpdate();
    forEachItem(*fItems, [&](TTreeListItem* item) {
        bool inside = position >= low && position <= high;
        ++position;
        if (mouseFlags) {
            item->SetMouseSelected(inside);
        } else {
            item->SetSelected(inside);
        }
    });
    EndMultipleUpdate();
}

void TTreeListView::endRangeTracking() {
    if (fRangeTracking == RangeNone) {
        return;
    }
    fRangeTracking = RangeNone;
    BeginMultipleUpdate();
    forEachItem(*fItems, [](TTreeListItem* item) {
        if (item->MouseSelected()) {
            item->SetSelectedAndMouseSelected(!item->Selected(), false);
        }
    });
    EndMultipleUpdate();
    fullRepaint();
}

// ---- Mouse

void TTreeListView::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    event->accept();
    bool left = event->button() == Qt::LeftButton;
    bool right = event->button() == Qt::RightButton;
    if (!left && !(right && fOptions.testFlag(tlvoRightMouseSelects))) {
        return;
    }
    endRangeTracking();
    QPoint pos = event->position().toPoint();
    TTreeListItem* item = GetItemAtPos(pos.y());
    if (left && item && fExpandMode == emExpandByClick && item->SubItems().Count() > 0) {
        int bx = buttonLeft(item);
        if (bx < pos.x() && pos.x() < bx + ButtonSize) {
            item->SetExpand(!item->Expanded());
        }
    }
    fMouseDownItem = item;
    fMouseDownPoint = scrolled(pos);
    fDragPoint = fMouseDownPoint;
    Qt::KeyboardModifiers modifiers = event->modifiers();
    if (item && fOptions.testFlag(tlvoMultiSelect) && modifiers.testFlag(Qt::ControlModifier)) {
        item->SetSelected(!item->Selected());
    }
    applySelectionRules(item, modifiers);
}

void TTreeListView::mouseMoveEvent(QMouseEvent* event) {
    event->accept();
    QPoint pos = event->position().toPoint();
    Qt::MouseButtons buttons = event->buttons();
    bool leftOnly = buttons == Qt::LeftButton;
    bool rightOnly = buttons == Qt::RightButton && fOptions.testFlag(tlvoRightMouseSelects);
    if (fOptions.testFlag(tlvoMultiSelect) && fMouseDownItem && (leftOnly || rightOnly)) {
        bool command = event->modifiers().testFlag(Qt::ControlModifier);
        fDragPoint = scrolled(pos);
        QPoint distance = fDragPoint - fMouseDownPoint;
        if (fRangeTracking == RangeNone &&
            distance.x() * distance.x() + distance.y() * distance.y() > 100) {
            fRangeTracking = leftOnly ? RangeLeft : RangeRight;
            fCtrlAtTrackStart = command;
            if (command) {
                // The press toggled the row; the range's toggles take over.
                fMouseDownItem->SetSelected(!fMouseDownItem->Selected());
            }
        }
        if (fRangeTracking != RangeNone) {
            TTreeListItem* under = GetItemAtPos(pos.y());
            if (under) {
                selectRange(fMouseDownItem, under, fCtrlAtTrackStart);
                EnsureVisible(under);
            }
        }
    }
    updateHint(pos);
    if (fOptions.testFlag(tlvoHotTrackRecordTextItems)) {
        TTreeListRecordItem* hot = GetRecordItemAtPos(pos.x(), pos.y());
        if (hot != fHotRecordItem) {
            setHotRecordItem(hot);
            if (hot) {
                viewport()->setCursor(Qt::PointingHandCursor);
            } else {
                viewport()->unsetCursor();
            }
        }
    }
}

void TTreeListView::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    endRangeTracking();
    QPoint pos = event->position().toPoint();
    if (event->button() == Qt::LeftButton) {
        TTreeListItem* item = GetItemAtPos(pos.y());
        if (item && item == fMouseDownItem) {
            if (OnClickAtItem) {
                OnClickAtItem(this, item);
            }
            TTreeListRecordItem* recordItem = GetRecordItemAtPos(pos.x(), pos.y());
            if (recordItem && OnClickAtRecordItem) {
                OnClickAtRecordItem(this, recordItem);
            }
        }
    } else if (event->button() == Qt::RightButton) {
        showPopup();
    }
}

void TTreeListView::mouseDoubleClickEvent(QMouseEvent* event) {
    event->accept();
    QPoint pos = event->position().toPoint();
    if (event->button() == Qt::LeftButton && fExpandMode == emExpandByDoubleClick) {
        TTreeListItem* item = GetItemAtPos(pos.y());
        if (item && item->SubItems().Count() > 0) {
            int bx = buttonLeft(item);
            if (bx < pos.x() && pos.x() < bx + ButtonSize) {
                item->SetExpand(!item->Expanded());
            }
        }
    }
    if (OnDblClick) {
        OnDblClick(this);
    }
}

void TTreeListView::updateHint(const QPoint& pos) {
    if (!fOptions.testFlag(tlvoToolTips)) {
        fHintsOn = false;
        return;
    }
    TTreeListRecordItem* cell = GetRecordItemAtPos(pos.x(), pos.y());
    if (cell && cell->GetNeededWidth() + 10 > fHeader->sectionSize(cell->Index())) {
        viewport()->setToolTip(cell->Text());
        fHintsOn = true;
    } else {
        fHintsOn = false;
    }
}

bool TTreeListView::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        updateHint(help->pos());
        if (fHintsOn) {
            QToolTip::showText(help->globalPos(), viewport()->toolTip(), viewport());
        } else {
            QToolTip::hideText();
        }
        return true;
    }
    if (event->type() == QEvent::Leave) {
        setHotRecordItem(nullptr);
        viewport()->unsetCursor();
    }
    return QTreeView::viewportEvent(event);
}

void TTreeListView::setHotRecordItem(TTreeListRecordItem* recordItem) {
    if (recordItem == fHotRecordItem) {
        return;
    }
    TTreeListRecordItem* old = fHotRecordItem;
    fHotRecordItem = recordItem;
    if (old) {
        repaintItem(old->Parent());
    }
    if (recordItem) {
        repaintItem(recordItem->Parent());
    }
}

void TTreeListView::showPopup() {
    if (PopupMenu) {
        PopupMenu->popup(QCursor::pos());
    }
}

// ---- Keys

void TTreeListView::keyPressEvent(QKeyEvent* event) {
    Qt::KeyboardModifiers modifiers = event->modifiers();
    int key = event->key();
    if (key == Qt::Key_Space && modifiers.testFlag(Qt::ControlModifier)) {
        if (fFocused) {
            if (modifiers.testFlag(Qt::ShiftModifier)) {
                deselectAllBut(fFocused);
                fFocused->SetSelected(true);
            } else {
                fFocused->SetSelected(!fFocused->Selected());
            }
            fAnchor = fFocused;
        }
        event->accept();
        return;
    }
    TTreeListItem* target = nullptr;
    switch (key) {
        case Qt::Key_Up:
            target = fFocused ? fFocused->GetPrevVisibleItem(1) : fItems->First();
            break;
        case Qt::Key_Down:
            target = fFocused ? fFocused->GetNextVisibleItem(1) : fItems->First();
            break;
        case Qt::Key_Home:
            target = fItems->First();
            break;
        case Qt::Key_End:
            target = fItems->Last() ? fItems->Last()->GetLastVisibleSubSubItem() : nullptr;
            break;
        case Qt::Key_PageUp:
            target = fFocused ? fFocused->GetPrevVisibleItem(VisibleRowCount()) : fItems->First();
            break;
        case Qt::Key_PageDown:
            target = fFocused ? fFocused->GetNextVisibleItem(VisibleRowCount()) : fItems->Last();
            break;
        case Qt::Key_Left:
            if (fFocused) {
                if (fFocused->Expanded() && fFocused->SubItems().Count() > 0) {
                    fFocused->Collapse();
                    target = fFocused;
                } else {
                    target = fFocused->Parent() ? fFocused->Parent() : fFocused;
                }
            }
            break;
        case Qt::Key_Right:
            if (fFocused) {
                fFocused->Expand();
                target = fFocused->SubItems().Count() > 0 ? fFocused->SubItems().First() : fFocused;
            }
            break;
        case Qt::Key_Backspace:
            target = fFocused ? fFocused->Parent() : nullptr;
            break;
        default:
            event->ignore();
            return;
    }
    event->accept();
    if (target) {
        applySelectionRules(target, modifiers);
    }
}

void TTreeListView::keyReleaseEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Menu) {
        event->accept();
        showPopup();
        return;
    }
    QTreeView::keyReleaseEvent(event);
}

// ---- Header

void TTreeListView::headerSectionClicked(int logicalIndex) {
    if (!fOptions.testFlag(tlvoSorted)) {
        return;
    }
    if (logicalIndex == fSortColumn) {
        fSortInvert = !fSortInvert;
    } else {
        fSortColumn = logicalIndex;
        fSortInvert = false;
    }
    if (OnUserSortItemsEvent) {
        OnUserSortItemsEvent(this, fSortColumn, fSortInvert);
    }
    Sort();
}

void TTreeListView::headerSectionTracked(int logicalIndex) {
    if (OnHeaderSectionTrack) {
        OnHeaderSectionTrack(this, logicalIndex, fHeader->sectionSize(logicalIndex));
    }
    fullRepaint();
}

void TTreeListView::headerSectionResized(int logicalIndex) {
    if (OnHeaderSectionResize) {
        OnHeaderSectionResize(this, logicalIndex, fHeader->sectionSize(logicalIndex));
    }
    fullRepaint();
}

void TTreeListView::headerHandleDoubleClicked(int logicalIndex) {
    int widest = 0;
    for (int i = 0; i < fItems->Count(); ++i) {
        widest = std::max(widest, fItems->Get(i)->GetMaxColumnWidth(logicalIndex));
    }
    fHeader->resizeSection(logicalIndex, widest + 5);
}

// ---- Painting

void TTreeListView::drawLine(QPainter& painter, TLineMode mode, TColor color, QPoint from,
                             QPoint to) const {
    if (mode == lmNone) {
        return;
    }
    QPen pen(qcolor(color));
    pen.setWidth(0);
    painter.setPen(pen);
    if (mode == lmSolid) {
        painter.drawLine(from, to);
        return;
    }
    // One pixel on every second position, counted from the top (left) of the
    // rows' area, so rows of even height keep the pattern when scrolled.
    if (from.x() == to.x()) {
        int y1 = std::min(from.y(), to.y());
        int y2 = std::max(from.y(), to.y());
        for (int y = y1 + (y1 & 1); y <= y2; y += 2) {
            painter.drawPoint(from.x(), y);
        }
    } else {
        int x1 = std::min(from.x(), to.x());
        int x2 = std::max(from.x(), to.x());
        for (int x = x1 + (x1 & 1); x <= x2; x += 2) {
            painter.drawPoint(x, from.y());
        }
    }
}

void TTreeListView::drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
    TTreeListItem* item = ItemOfIndex(index);
    if (!item || fRowHeight == 0) {
        return;
    }
    const int y = option.rect.top();
    const int height = option.rect.height();
    QRect row(0, y, viewport()->width(), height);
    if (item->SeemsSelected()) {
        painter->fillRect(row, qcolor(fSelectBackColor));
    } else if (fOptions.testFlag(tlvoStriped)) {
        // Every second row in the stripe colour, counted in display order
        // (with tlvoStripInvisibleItems hidden rows count as well).
        int position = fItems->RealIndexOf(item, fOptions.testFlag(tlvoStripInvisibleItems));
        painter->fillRect(row, qcolor(position % 2 == 1 ? fStripedEvenColor : fStripedOddColor));
    }
    QTreeView::drawRow(painter, option, index);
    if (item == fFocused) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = row;
        focus.backgroundColor = qcolor(item->SeemsSelected() ? fSelectBackColor : fBackGroundColor);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, this);
    }
    drawLine(*painter, fHorizontalLineMode, fHorizontalLineColor, QPoint(0, y + height - 1),
             QPoint(viewport()->width() - 1, y + height - 1));
}

void TTreeListView::drawBranches(QPainter* painter, const QRect& rect,
                                 const QModelIndex& index) const {
    TTreeListItem* item = ItemOfIndex(index);
    if (!item || fRowHeight == 0) {
        return;
    }
    const int x0 = rect.left();
    const int cellRight = x0 + fHeader->sectionSize(0) - 1;
    const int top = rect.top();
    const int bottom = rect.top() + rect.height() - 1;
    const int middle = rect.top() + rect.height() / 2;
    const int level = item->Indent();
    if (fRootLineMode != lmNone) {
        // A line at each level whose row (an ancestor, or the item itself)
        // has a sibling after it.
        const TTreeListItem* each = item;
        for (int k = level; k >= 0 && each; --k, each = each->Parent()) {
            const TTreeListItems* list = each->Owner();
            bool last = !list || list->Last() == each;
            int x = x0 + LineOffset + LevelWidth * k;
            if (!last && x <= cellRight) {
                drawLine(*painter, fRootLineMode, fRootLineColor, QPoint(x, top),
                         QPoint(x, bottom));
            }
        }
        int x = x0 + LineOffset + LevelWidth * level;
        if (x <= cellRight) {
            drawLine(*painter, fRootLineMode, fRootLineColor, QPoint(x, top), QPoint(x, middle));
            drawLine(*painter, fRootLineMode, fRootLineColor, QPoint(x, middle),
                     QPoint(std::min(x + 5, cellRight), middle));
        }
    }
    int bx = x0 + LevelWidth * level + ButtonOffset;
    if (item->SubItems().Count() > 0 && bx + ButtonSize - 1 <= cellRight) {
        QRect box(bx, middle - 5, ButtonSize, ButtonSize);
        painter->fillRect(box, qcolor(fButtonColor));
        painter->setPen(QPen(Qt::black, 0));
        painter->drawRect(box.adjusted(0, 0, -1, -1));
        painter->drawLine(bx + 2, middle - 1, bx + 6, middle - 1);
        if (!item->Expanded()) {
            painter->drawLine(bx + 4, middle - 3, bx + 4, middle + 1);
        }
    }
}

void TTreeListView::paintEvent(QPaintEvent* event) {
    QTreeView::paintEvent(event);
    if (fVerticalLineMode == lmNone || fRowHeight == 0) {
        return;
    }
    QPainter painter(viewport());
    int bottom = viewport()->height() - 1;
    for (int visual = 0; visual < fHeader->count(); ++visual) {
        int logical = fHeader->logicalIndex(visual);
        if (fHeader->isSectionHidden(logical)) {
            continue;
        }
        int x = fHeader->sectionViewportPosition(logical) + fHeader->sectionSize(logical) - 1;
        if (x >= 0 && x < viewport()->width()) {
            drawLine(painter, fVerticalLineMode, fVerticalLineColor, QPoint(x, 0),
                     QPoint(x, bottom));
        }
    }
}

}  // namespace kv
