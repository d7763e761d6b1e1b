// Private to the tree list control's source files: the geometry of the tree
// column, the helpers that walk an item tree, the model that presents the
// items to the QTreeView, and the cell painter the view installs.
#pragma once

#include <QAbstractItemModel>
#include <QApplication>
#include <QFont>
#include <QStyledItemDelegate>

#include "views/treelistview.h"

namespace kv {

namespace {

// Horizontal step per nesting level of the tree column, and the parts of the
// tree column measured from a level's left edge.
constexpr int LevelWidth = 15;
constexpr int ButtonOffset = 5;
constexpr int ButtonSize = 9;
constexpr int LineOffset = 8;
constexpr int TextPad = 3;

template <class F>
void forEachItem(TTreeListItems& list, const F& visit) {
    for (int i = 0; i < list.Count(); ++i) {
        TTreeListItem* item = list.Get(i);
        visit(item);
        forEachItem(item->SubItems(), visit);
    }
}

inline QFont defaultFont() {
    return QApplication::font();
}

}  // namespace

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

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

private:
    TTreeListView* fView;
};

}  // namespace kv
