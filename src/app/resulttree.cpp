/*
 * Builds a tree node by node as the view asks for it, taking texts, pictures and child counts from
 * handlers instead of storing them up front. The first question about a node runs OnGetText, whose
 * handler is expected to report the children through setChildCount; these start as blank nodes
 * that are filled the same way. A new count that arrives during such a question is parked and
 * applied later from the event loop, since rows must not change under a running query. While
 * OnCanRead refuses, the last known text and picture are answered and a timer looks again until
 * reading is possible. The view passes Qt's expansion, selection, click and paint events on to
 * handlers that speak of nodes rather than indexes.
 */
#include "app/resulttree.h"

#include <QHelpEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QTimer>
#include <QToolTip>

#include "foundation_gui/pictures.h"

namespace kv {

// The parent keeps ownership; the pointer is good only until the parent's children are cleared.
TResultTreeNode* TResultTreeNode::getChild(int index) const {
    if (index < 0 || index >= getChildCount()) {
        return nullptr;
    }
    return children_[static_cast<size_t>(index)].get();
}

// ---- TResultTreeModel -------------------------------------------------------------

class TResultTreeModel::TQueryScope {
public:
    // A counter rather than a flag, because scopes nest: rowCount opens one and initializeNode a
    // second inside it, and the end of the inner one must not make the outer query look finished.
    explicit TQueryScope(const TResultTreeModel* model) : model_(model) { ++model_->queryDepth_; }
    ~TQueryScope() { --model_->queryDepth_; }
    TQueryScope(const TQueryScope&) = delete;
    TQueryScope& operator=(const TQueryScope&) = delete;

private:
    const TResultTreeModel* model_;
};

TResultTreeModel::TResultTreeModel(QObject* parent) : QAbstractItemModel(parent) {
    // The root has no text or object of its own, so it counts as filled from the start: rowCount
    // never asks OnGetText about it, and its children come from addTopNode.
    root_.initialized_ = true;
}

TResultTreeModel::~TResultTreeModel() = default;

// Without a handler the data can be read at any time. On a refusal the first caller starts the
// waiting and refreshScheduled_ keeps the others from doing so: a repaint that asks for fifty rows
// starts one timer, not fifty.
bool TResultTreeModel::canRead() const {
    if (!OnCanRead || OnCanRead()) {
        return true;
    }
    if (!refreshScheduled_) {
        refreshScheduled_ = true;
        waitUntilReadable();
    }
    return false;
}

void TResultTreeModel::waitUntilReadable() const {
    // Looks again a little later; the view is asked to repaint only once the
    // data can be read, not while a long scan runs.
    QTimer::singleShot(100, this, [this] {
        if (OnCanRead && !OnCanRead()) {
            waitUntilReadable();
            return;
        }
        // Cleared before the handler runs, so that a refusal met during the refresh itself can
        // start a new wait.
        refreshScheduled_ = false;
        if (OnRefreshNeeded) {
            OnRefreshNeeded();
        }
    });
}

// A new node goes to the end and children are otherwise dropped all together, never one by one, so
// index_ stays equal to the node's position without renumbering. The parent_ of a top node stays
// null; it does not point to root_.
TResultTreeNode* TResultTreeModel::addTopNode(TBaseObject* data) {
    const int row = root_.getChildCount();
    beginInsertRows(QModelIndex(), row, row);
    auto node = std::make_unique<TResultTreeNode>();
    node->index_ = row;
    node->data = data;
    TResultTreeNode* added = node.get();
    root_.children_.push_back(std::move(node));
    endInsertRows();
    return added;
}

// Every node pointer given out before is dead after this. The reset makes the view forget its
// indexes, which carry such pointers. The root stays marked as filled.
void TResultTreeModel::clear() {
    beginResetModel();
    root_.children_.clear();
    endResetModel();
}

// Takes one of three ways: the first count of a node fills it silently, a later one during a query
// is parked, and any other is applied and announced at once. A negative count is taken as 0.
void TResultTreeModel::setChildCount(TResultTreeNode* node, int count) {
    if (node == nullptr) {
        return;
    }
    count = std::max(count, 0);
    if (!node->initialized_) {
        // The view has never been told anything about this node's children:
        // the first count needs no announcement.
        node->initialized_ = true;
        node->pendingChildCount_ = -1;
        node->children_.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            auto child = std::make_unique<TResultTreeNode>();
            // Top nodes get null instead of the root, which is how parent() and updateParentStates
            // know where the tree ends.
            child->parent_ = node == &root_ ? nullptr : node;
            child->index_ = i;
            node->children_.push_back(std::move(child));
        }
        return;
    }
    if (queryDepth_ > 0) {
        // Rows must not come or go while the view is painting or laying out.
        node->pendingChildCount_ = count;
        // Only the latest count is kept: if 5 and then 7 arrive before the timer fires, the node
        // goes straight to 7 children.
        schedulePendingChildCounts();
        return;
    }
    // A count parked earlier is now out of date and would otherwise overwrite this newer one when
    // the timer fires.
    node->pendingChildCount_ = -1;
    applyChildCount(node, count);
}

// An equal count keeps the nodes with their marks and expansion. Any other replaces all of them:
// going from 3 to 5 removes rows 0 to 2, then inserts rows 0 to 4 as blank nodes. Pointers to the
// old children, and to what lay below them, are dead afterwards.
void TResultTreeModel::applyChildCount(TResultTreeNode* node, int count) {
    const int current = node->getChildCount();
    if (count == current) {
        return;
    }
    const QModelIndex parentIndex = indexOf(node);
    if (current > 0) {
        // A folder that gains or loses children is sorted again, so the old
        // nodes no longer stand at their objects' positions: all of them are
        // read again, as for a node that was never shown.
        beginRemoveRows(parentIndex, 0, current - 1);
        // The nodes must go between the begin and end calls: the view still looks at the old rows
        // during the first and expects them gone after the second.
        node->children_.clear();
        endRemoveRows();
    }
    if (count > 0) {
        beginInsertRows(parentIndex, 0, count - 1);
        for (int i = 0; i < count; ++i) {
            auto child = std::make_unique<TResultTreeNode>();
            child->parent_ = node == &root_ ? nullptr : node;
            child->index_ = i;
            node->children_.push_back(std::move(child));
        }
        endInsertRows();
    }
}

// A zero timer fires once control is back in the event loop, when the paint or layout that asked
// has ended. Many nodes with parked counts share one timer.
void TResultTreeModel::schedulePendingChildCounts() {
    if (pendingScheduled_) {
        return;
    }
    pendingScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        // Reset before the counts are applied, as inserting rows can make the view ask again and
        // park a further count, which then needs a timer of its own.
        pendingScheduled_ = false;
        applyPendingChildCounts();
    });
}

// A node's own count is applied before its children are collected. The other order would put
// children on the work list that applyChildCount then deletes.
void TResultTreeModel::applyPendingChildCounts() {
    // Walks the nodes rather than keeping a list, so nodes dropped in the
    // meantime cannot be reached.
    std::vector<TResultTreeNode*> work{&root_};
    while (!work.empty()) {
        TResultTreeNode* node = work.back();
        work.pop_back();
        if (node->pendingChildCount_ >= 0) {
            const int count = node->pendingChildCount_;
            node->pendingChildCount_ = -1;
            applyChildCount(node, count);
        }
        for (const auto& child : node->children_) {
            // A node that was never filled cannot have a parked count, since setChildCount parks
            // only for filled ones, and it has no children to walk either.
            if (child->initialized_) {
                work.push_back(child.get());
            }
        }
    }
}

// Drops what is below the node and has it read again, for the case that its object has changed.
// The node itself and its pointer stay.
void TResultTreeModel::resetNode(TResultTreeNode* node) {
    if (node == nullptr) {
        return;
    }
    const int count = node->getChildCount();
    if (count > 0) {
        beginRemoveRows(indexOf(node), 0, count - 1);
        node->children_.clear();
        endRemoveRows();
    }
    // A count parked before the reset describes the old children and must not be applied over the
    // new ones.
    node->pendingChildCount_ = -1;
    // The view has been told the node has no children now; the text handler
    // gives the new count, announced as rows inserted.
    if (OnGetText && queryDepth_ == 0) {
        // No TQueryScope is opened here, so a setChildCount from the handler takes effect at once.
        // Only the count matters; the text is thrown away and asked again on the repaint. If a
        // query is already running this step is left out, and the next display of the node brings
        // the count.
        std::string text;
        OnGetText(node, text);
    }
    invalidateNode(node);
}

void TResultTreeModel::initializeNode(TResultTreeNode* node) {
    if (node == nullptr || node->initialized_) {
        return;
    }
    std::string text;
    if (OnGetText) {
        const TQueryScope scope(this);
        OnGetText(node, text);
    }
    // Set after the handler, because setChildCount takes its silent first way only while the flag
    // is still false. It is set even if no count was given, so a node without children is not
    // asked again as a new one.
    node->initialized_ = true;
}

// The flag decides whether the node has a check box at all. Nodes without it are also passed over
// when marks spread down or are summed up.
void TResultTreeModel::setCheckType(TResultTreeNode* node, bool triState) {
    if (node != nullptr) {
        node->triStateCheckBox_ = triState;
    }
}

// The node's own state comes first, then the nodes below, then those above, and OnChecked last, so
// its handler finds the tree settled. It is called once, for this node only, not for the others
// that changed with it. Mixed is not spread, as it says nothing definite about the children.
void TResultTreeModel::setCheckState(TResultTreeNode* node, TNodeCheckState state) {
    if (node == nullptr) {
        return;
    }
    node->checkState_ = state;
    if (AutoTristateTracking && node->triStateCheckBox_) {
        if (state != TNodeCheckState::Mixed) {
            spreadToChildren(node, state);
        }
        updateParentStates(node);
    }
    invalidateNode(node);
    if (OnChecked) {
        OnChecked(node);
    }
}

// Goes on below a child that already has the state, because its own children may still differ. A
// child without a check box is skipped together with everything under it. Children that have not
// been created yet are not reached.
void TResultTreeModel::spreadToChildren(TResultTreeNode* node, TNodeCheckState state) {
    std::vector<TResultTreeNode*> work{node};
    while (!work.empty()) {
        TResultTreeNode* current = work.back();
        work.pop_back();
        for (const auto& child : current->children_) {
            if (!child->triStateCheckBox_) {
                continue;
            }
            if (child->checkState_ != state) {
                child->checkState_ = state;
                invalidateNode(child.get());
            }
            work.push_back(child.get());
        }
    }
}

// Works upwards from the node, so each level sums up states that are already current. The climb
// ends above the top nodes or at the first parent without a check box.
void TResultTreeModel::updateParentStates(TResultTreeNode* node) {
    for (TResultTreeNode* parent = node->parent_; parent != nullptr; parent = parent->parent_) {
        if (!parent->triStateCheckBox_) {
            break;
        }
        bool anyChecked = false;
        bool anyUnchecked = false;
        bool anyMixed = false;
        for (const auto& child : parent->children_) {
            if (!child->triStateCheckBox_) {
                continue;
            }
            anyChecked |= child->checkState_ == TNodeCheckState::Checked;
            anyUnchecked |= child->checkState_ == TNodeCheckState::Unchecked;
            anyMixed |= child->checkState_ == TNodeCheckState::Mixed;
        }
        if (!anyChecked && !anyUnchecked && !anyMixed) {
            break;
        }
        // Two checked children give Checked and two unchecked ones Unchecked; one of each gives
        // Mixed. A single Mixed child makes the parent Mixed too, and so on up the tree.
        TNodeCheckState state = TNodeCheckState::Mixed;
        if (!anyMixed && !anyUnchecked) {
            state = TNodeCheckState::Checked;
        } else if (!anyMixed && !anyChecked) {
            state = TNodeCheckState::Unchecked;
        }
        parent->checkState_ = state;
        invalidateNode(parent);
    }
}

// The flag is handed to OnGetImageIndex, so an open node can have a different picture; the repaint
// fetches it.
void TResultTreeModel::setExpandedFlag(TResultTreeNode* node, bool expanded) {
    if (node != nullptr && node->expanded_ != expanded) {
        node->expanded_ = expanded;
        invalidateNode(node);
    }
}

void TResultTreeModel::invalidateNode(TResultTreeNode* node) {
    const QModelIndex index = indexOf(node);
    if (index.isValid()) {
        Q_EMIT dataChanged(index, index);
    }
}

// The root is the invalid index, as Qt has it for the top of a model. A null node gives the same
// answer, so callers that only test for validity do nothing for both.
QModelIndex TResultTreeModel::indexOf(TResultTreeNode* node) const {
    if (node == nullptr || node == &root_) {
        return {};
    }
    return createIndex(node->index_, 0, node);
}

// The model is compared first because the pointer inside an index of another model is not one of
// these nodes. An invalid index gives null, not the root; callers that mean the root handle it
// themselves.
TResultTreeNode* TResultTreeModel::nodeOf(const QModelIndex& index) const {
    if (!index.isValid() || index.model() != this) {
        return nullptr;
    }
    return static_cast<TResultTreeNode*>(index.internalPointer());
}

QModelIndex TResultTreeModel::index(int row, int column, const QModelIndex& parent) const {
    if (column != 0) {
        return {};
    }
    const TResultTreeNode* parentNode = parent.isValid() ? nodeOf(parent) : &root_;
    if (parentNode == nullptr) {
        return {};
    }
    TResultTreeNode* child = parentNode->getChild(row);
    return child != nullptr ? createIndex(row, 0, child) : QModelIndex();
}

QModelIndex TResultTreeModel::parent(const QModelIndex& child) const {
    const TResultTreeNode* node = nodeOf(child);
    if (node == nullptr || node->parent_ == nullptr) {
        return {};
    }
    return createIndex(node->parent_->index_, 0, node->parent_);
}

// Counting may create the children: a node not yet filled is filled here, hence the const_cast in
// a const method. If the data cannot be read now, the answer is 0 and the node stays unfilled, so
// a later question tries again.
int TResultTreeModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid() && parent.column() != 0) {
        return 0;
    }
    TResultTreeNode* node =
        parent.isValid() ? nodeOf(parent) : const_cast<TResultTreeNode*>(&root_);
    if (node == nullptr) {
        return 0;
    }
    if (!node->initialized_ && canRead()) {
        // The first question about a node fills it, as painting it would.
        const TQueryScope scope(this);
        const_cast<TResultTreeModel*>(this)->initializeNode(node);
    }
    return node->getChildCount();
}

int TResultTreeModel::columnCount(const QModelIndex& /*parent*/) const {
    return 1;
}

// Asking whether a node can be expanded already fills it, but only one level deep, since the new
// children are blank until they are asked about themselves.
bool TResultTreeModel::hasChildren(const QModelIndex& parent) const {
    return rowCount(parent) > 0;
}

QVariant TResultTreeModel::data(const QModelIndex& index, int role) const {
    TResultTreeNode* node = nodeOf(index);
    if (node == nullptr) {
        return {};
    }
    // Held for the whole switch, as any handler called below may report a new child count, which
    // must then wait until this query is over.
    const TQueryScope scope(this);
    switch (role) {
        case Qt::DisplayRole:
        // The whole text, which the view shows where the row cuts it.
        case Qt::ToolTipRole: {
            // A node that was never read has an empty text here; canRead has already arranged for
            // a refresh once reading is possible.
            if (!canRead()) {
                return QString::fromStdString(node->text_);
            }
            // Asked every time, as the texts change while a scan adds items.
            std::string text;
            if (OnGetText) {
                OnGetText(node, text);
            }
            // Displaying a node counts as filling it, as in initializeNode, and again only after
            // the handler has had its chance to give the first count.
            node->initialized_ = true;
            node->text_ = text;
            return QString::fromStdString(text);
        }
        case Qt::DecorationRole: {
            if (!OnGetImageIndex || Images == nullptr) {
                return {};
            }
            // Starts from the last picture known, which is shown while the data cannot be read. An
            // index outside the list, such as -1, means no picture.
            int image = node->image_;
            if (canRead()) {
                image = OnGetImageIndex(node, node->expanded_);
                node->image_ = image;
            }
            if (image < 0 || image >= Images->count()) {
                return {};
            }
            // The picture as it is also on a selected row; the style would
            // otherwise blend it with the highlight.
            const QPixmap picture = Images->picture(image);
            QIcon icon;
            icon.addPixmap(picture, QIcon::Normal);
            icon.addPixmap(picture, QIcon::Selected);
            return icon;
        }
        case Qt::CheckStateRole:
            // An empty value makes the view draw no box, whereas Unchecked would draw an empty
            // one.
            if (!CheckSupport || !node->triStateCheckBox_) {
                return {};
            }
            switch (node->checkState_) {
                case TNodeCheckState::Checked:
                    return Qt::Checked;
                case TNodeCheckState::Mixed:
                    return Qt::PartiallyChecked;
                default:
                    return Qt::Unchecked;
            }
        default:
            return {};
    }
}

// The path a click on a box takes. It emits nothing itself, as setCheckState repaints each node it
// changes and calls OnChecked.
bool TResultTreeModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    TResultTreeNode* node = nodeOf(index);
    if (node == nullptr || role != Qt::CheckStateRole || !CheckSupport ||
        !node->triStateCheckBox_) {
        return false;
    }
    const auto state = static_cast<Qt::CheckState>(value.toInt());
    setCheckState(node, state == Qt::Checked            ? TNodeCheckState::Checked
                        : state == Qt::PartiallyChecked ? TNodeCheckState::Mixed
                                                        : TNodeCheckState::Unchecked);
    return true;
}

Qt::ItemFlags TResultTreeModel::flags(const QModelIndex& index) const {
    const TResultTreeNode* node = nodeOf(index);
    if (node == nullptr) {
        return Qt::NoItemFlags;
    }
    Qt::ItemFlags result = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (CheckSupport && node->triStateCheckBox_) {
        // A click checks an unchecked or mixed box and unchecks a checked
        // one; the mixed state is only ever set by the program.
        result |= Qt::ItemIsUserCheckable;
    }
    return result;
}

// ---- TResultTreeView --------------------------------------------------------------

TResultTreeView::TResultTreeView(QWidget* parent)
    : QTreeView(parent), model_(new TResultTreeModel(this)) {
    // Must come before the connections below, because setModel creates the selection model they
    // are made to. Setting another model later would leave them on the old one.
    setModel(model_);
    setHeaderHidden(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Lets the view measure one row and use its height for all, so it need not ask for each row's
    // size in a folder with very many children.
    setUniformRowHeights(true);
    connect(this, &QTreeView::expanded, this, [this](const QModelIndex& index) {
        TResultTreeNode* node = model_->nodeOf(index);
        if (node == nullptr) {
            return;
        }
        // Qt sends the signal after the node has opened, so a refusal by the handler is carried
        // out by closing it again. The expanded flag is set only for a node that may stay open.
        bool allowed = true;
        if (OnExpanding) {
            OnExpanding(node, allowed);
        }
        if (!allowed) {
            collapse(index);
            return;
        }
        model_->setExpandedFlag(node, true);
    });
    connect(this, &QTreeView::collapsed, this, [this](const QModelIndex& index) {
        model_->setExpandedFlag(model_->nodeOf(index), false);
    });
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection&, const QItemSelection&) {
                if (OnChange) {
                    OnChange(getFirstSelected());
                }
            });
    // The current node and the selected one are reported separately, and either handler can be
    // given null when there is none.
    connect(selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current, const QModelIndex&) {
                if (OnFocusChanged) {
                    OnFocusChanged(model_->nodeOf(current));
                }
            });
}

TResultTreeNode* TResultTreeView::getFirstSelected() const {
    // One node at most is selected.
    const QModelIndexList rows = selectionModel()->selectedRows();
    return rows.isEmpty() ? nullptr : model_->nodeOf(rows.front());
}

// Moves the current node along with the selection, so both OnFocusChanged and OnChange may fire. A
// null node leaves the selection as it is.
void TResultTreeView::selectNode(TResultTreeNode* node) {
    const QModelIndex index = model_->indexOf(node);
    if (!index.isValid()) {
        return;
    }
    selectionModel()->setCurrentIndex(
        index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// Ends in the same expanded signal as a click of the user, so OnExpanding can refuse this too.
void TResultTreeView::expandNode(TResultTreeNode* node) {
    const QModelIndex index = model_->indexOf(node);
    if (index.isValid()) {
        expand(index);
    }
}

void TResultTreeView::scrollIntoView(TResultTreeNode* node) {
    const QModelIndex index = model_->indexOf(node);
    if (index.isValid()) {
        scrollTo(index);
    }
}

// Compares the width the delegate would like, with check box, picture and text, to the width the
// row has. If it wants 240 and the row gives 180, the text is cut.
bool TResultTreeView::isTextCut(const QModelIndex& index) const {
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.rect = visualRect(index);
    return itemDelegateForIndex(index)->sizeHint(option, index).width() > option.rect.width();
}

bool TResultTreeView::viewportEvent(QEvent* event) {
    if (event->type() != QEvent::ToolTip) {
        return QTreeView::viewportEvent(event);
    }
    // A name shown whole needs no tooltip; one cut short shows all of it.
    const auto* help = static_cast<QHelpEvent*>(event);
    const QModelIndex index = indexAt(help->pos());
    if (index.isValid() && isTextCut(index)) {
        QToolTip::showText(help->globalPos(), model_->data(index, Qt::ToolTipRole).toString(),
                           viewport(), visualRect(index));
    } else {
        QToolTip::hideText();
    }
    // Reported as handled in both cases, so the base class does not go on to show the tooltip text
    // for names that fit.
    return true;
}

void TResultTreeView::paintEvent(QPaintEvent* event) {
    QTreeView::paintEvent(event);
    if (OnAfterPaint) {
        OnAfterPaint(this);
    }
}

void TResultTreeView::mouseReleaseEvent(QMouseEvent* event) {
    // The click is known before a check box it hits changes, so the check
    // handler sees that the user clicked in the tree.
    if (event->button() == Qt::LeftButton && OnClick) {
        OnClick(this);
    }
    // If the click hits a check box, this call leads through setData to setCheckState and
    // OnChecked, which is why OnClick has to come before it.
    QTreeView::mouseReleaseEvent(event);
}

void TResultTreeView::keyPressEvent(QKeyEvent* event) {
    // Space checks the current node as a click on its box does: the user
    // acts in the tree, so the node's children follow its mark.
    if ((event->key() == Qt::Key_Space || event->key() == Qt::Key_Select) && OnClick) {
        OnClick(this);
    }
    QTreeView::keyPressEvent(event);
}

}  // namespace kv
