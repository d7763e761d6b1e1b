// The item and list classes of the tree list control: natural text order,
// the record items (one a column) of a row and their list, the item lists
// with their display-order walks and sorting, the items themselves, and the
// column list. Each reports its changes to the view that owns it.
#include <QFontMetrics>
#include <QPainter>
#include <algorithm>

#include "views/gradientheader.h"
#include "views/treelistviewprivate.h"

namespace kv {

namespace {

bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}
unsigned char lowerAscii(unsigned char c) {
    // Bytes outside A to Z pass unchanged, so the bytes of non-ASCII UTF-8 letters are compared as
    // they are.
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Rows below a list in display order (shown rows, or all).
int rowsBelow(const TTreeListItems& list, bool countCollapsed) {
    // The list itself is not counted, and a collapsed item hides its whole subtree unless
    // countCollapsed is set. Two items, the first expanded with three childless children, give 5.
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
    // On success counter holds the number of rows before the wanted item. An item below a
    // collapsed one is not found unless countCollapsed is set.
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

}  // namespace

// ---------------------------------------------------------------------------
// CompareTextNatural

int CompareTextNatural(const std::string& a, const std::string& b) {
    // Text is compared byte by byte without ASCII case, but digit runs are compared as whole
    // numbers. For "img9" and "img10" the runs are 1 and 2 digits long, so "img9" comes first.
    // Leading zeros count toward the length: "007" comes after "10".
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
            // With equal lengths the first differing digit decides, as it would between the
            // numbers.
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
    // Both sides have advanced by the same number of bytes, so the whole sizes tell whether one
    // has text left. "ABC" and "abc" end here as equal.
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
    // A record item outside a row has no position and gives -1.
    return fParent ? fParent->RecordItems().IndexOf(this) : -1;
}

namespace {

const TTreeListFont* fontOf(const TTreeListRecordItem& recordItem) {
    TTreeListItem* item = recordItem.Parent();
    TTreeListView* view = item ? item->TreeListView() : nullptr;
    if (!view) {
        return nullptr;
    }
    // Being hot belongs to a single record item, being selected to the whole row, so one row can
    // use two fonts at once. Without a view the result is null and the callers fall back to the
    // default font.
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
    // A font was found, so the parent and its view exist and can be used without a check.
    painter.setFont(font->Font);
    painter.setPen(toQColor(font->Color, fParent->TreeListView()->palette()));
}

int TTreeListRecordItem::GetNeededWidth() const {
    // Measured with the font that painting would choose now, so the width can change when the item
    // becomes selected or hot.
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
    // The base class handles the change before the view hears of it.
    TObjectList<TTreeListRecordItem>::Notify(code);
    if (fOwner && fOwner->TreeListView()) {
        fOwner->TreeListView()->recordChange(this, code);
    }
}

// ---------------------------------------------------------------------------
// TTreeListItems

TTreeListItems::~TTreeListItems() = default;

TTreeListItem* TTreeListItems::Add(const QString& caption) {
    // The constructor expands the item, and Append comes last, so the view can be told of the
    // expansion before the item stands in this list.
    auto item = std::make_unique<TTreeListItem>(this, fParent, fView, caption);
    item->SetIndent(fParent ? fParent->Indent() + 1 : 0);
    return Append(std::move(item));
}

int TTreeListItems::GetRealItemCount(bool countCollapsed) const {
    // The count is one more than the number of rows: an empty list gives 1, and the last row's
    // index is the count minus 2.
    return 1 + rowsBelow(*this, countCollapsed);
}

int TTreeListItems::RealIndexOf(const TTreeListItem* item, bool countCollapsed) const {
    // The reverse of GetItemWithRealIndex, provided both get the same countCollapsed. A null or
    // unreachable item gives -1.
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
    // Whole subtrees are skipped by their row count, and the walk goes down only into the one that
    // holds the index. With A expanded over A1 and A2, then B: index 2 becomes 1 after A, which is
    // under 2, so the walk enters A's list and reaches A2. Index 3 becomes 2, skips both children
    // and reaches B.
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
        // The list ended before the index was used up, so it lies past the last row.
        if (!descended) {
            return nullptr;
        }
    }
}

void TTreeListItems::Sort(const std::function<int(TTreeListItem*, TTreeListItem*)>& compare) {
    if (fView) {
        fView->itemsAboutToSort();
    }
    // Each sub list is sorted by its own Sort call, so when they have a view its before and after
    // calls nest inside this list's pair.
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
    // The list passes itself along, since one view serves the lists of all levels. Inserted and
    // Removed carry no position, so a view that needs it must keep it from the call before.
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
    // The caption becomes record item 0, which Text and SetText use.
    fRecordItems.Add(caption);
    // A new row starts expanded, and says so like any expansion.
    Expand();
}

TTreeListItem::~TTreeListItem() {
    // Members are destroyed after this body, so the sub items and record items still exist while
    // the view is told.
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
    // A row may hold fewer record items than there are columns; the absent ones read as empty
    // text.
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
    // The gap is filled with empty record items so that the text lands at its index: with one
    // present and index 3, empty ones go to 1 and 2. A negative index is ignored.
    while (fRecordItems.Count() < index) {
        fRecordItems.Add(QString());
    }
    fRecordItems.Add(text);
}

void TTreeListItem::SetExpand(bool expand) {
    // Setting the same state again does not reach the view. The field changes before the call, so
    // the view already reads the new state.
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
    // The mouse selection is kept apart from the real one, so the view is asked for a repaint and
    // not told of a selection change.
    fMouseSelected = mouseSelected;
    Repaint();
}

void TTreeListItem::SetSelectedAndMouseSelected(bool selected, bool mouseSelected) {
    // A row looks selected during range tracking when exactly one of the two flags is set. Going
    // from both set to both clear changes the selected count by -1 but not the look, so nothing is
    // repainted.
    bool shownBefore = fSelected != fMouseSelected;
    // Compared before fSelected is overwritten, so the count moves only on a real change.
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
        // Tracking over a selected row shows it as unselected. Outside tracking the mouse flag has
        // no effect.
        return fSelected != fMouseSelected;
    }
    return fSelected;
}

int TTreeListItem::GetMaxColumnWidth(int column) const {
    int width = 0;
    if (column >= 0 && column < fRecordItems.Count()) {
        width = fRecordItems.Get(column)->GetNeededWidth();
        if (column == 0) {
            // Column 0 also needs room for the indentation: at indent 2 this adds 2 * LevelWidth +
            // 16.
            width += fIndent * LevelWidth + 16;
        }
    }
    // Collapsed sub items are measured too, so expanding a row does not call for a wider column.
    for (int i = 0; i < fSubItems.Count(); ++i) {
        width = std::max(width, fSubItems.Get(i)->GetMaxColumnWidth(column));
    }
    return width;
}

TTreeListItems* TTreeListItem::rootList() const {
    // The topmost ancestor's owner is the root list; it is null if that item has no owner.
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
    // An item hidden below a collapsed one has no visible index and returns itself.
    if (index < 0) {
        return this;
    }
    // The real item count includes one for the list, hence the 2. With 5 rows the count is 6 and
    // last is 4, so moving 4 on from row 3 stops at row 4.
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
    // Stops at the first row: moving 3 back from row 1 gives row 0.
    return root->GetItemWithRealIndex(std::max(index - n, 0), false);
}

TTreeListItem* TTreeListItem::GetLastVisibleSubSubItem() {
    TTreeListItem* item = this;
    // A collapsed or childless item is its own last visible row.
    while (item->fSubItems.Count() > 0 && item->fExpanded) {
        item = item->fSubItems.Last();
    }
    return item;
}

TTreeListItem* TTreeListItem::GetNextItemIgnoringChildren() {
    TTreeListItem* item = this;
    // When the item is the last of its list, the search goes on with its parent's next sibling.
    // Null means that no ancestor has one either.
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
// TTreeListColumns

const TTreeListColumns::Column& TTreeListColumns::at(int index) const {
    if (index < 0 || index >= Count()) {
        throw EBadIndex("TTreeListColumns: index out of range");
    }
    return fColumns[static_cast<size_t>(index)];
}

int TTreeListColumns::Add(const QString& text, int width) {
    int index = Count();
    // The view is told before and after the change, and the column must already be in fColumns for
    // the second call. The width goes to the view because Column does not store it.
    fView->columnsAboutToInsert(index);
    fColumns.push_back(Column{text, Qt::AlignLeft, -1});
    fView->columnsInserted(index, width);
    return index;
}

void TTreeListColumns::Clear() {
    // An empty list would otherwise announce the removal of columns 0 to -1.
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
    // Called for its range check alone: a bad index throws EBadIndex before anything changes. The
    // other setters do the same.
    at(index);
    fColumns[static_cast<size_t>(index)].text = text;
    fView->columnChanged(index);
}

int TTreeListColumns::Width(int index) const {
    at(index);
    // The header holds the width, so a change made there is seen here at once.
    return fView->Header()->sectionSize(index);
}

void TTreeListColumns::SetWidth(int index, int width) {
    at(index);
    // A negative width is taken as 0.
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
    // Moving a section in the header changes its visual place, not the column's index, so the
    // header has to be asked.
    return fView->Header()->visualIndex(index);
}

}  // namespace kv
