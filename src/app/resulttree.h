// The folder tree of the recover page: a tree of nodes in the manner of a
// virtual string tree. The tree keeps its own node objects (parent, position,
// one data reference, child count, check state); it knows nothing of what a
// node shows. The owner fills a node when the tree first needs it: the text
// handler gives the text and sets the node's child count and check type, the
// image handler the picture. Children are node records made when a child
// count is set, their data filled on first use by the owner.
//
// The engine re-parents and sorts items while a view shows them, so a node's
// parent and position are the tree's own and never derived from its data.
#pragma once

#include <QAbstractItemModel>
#include <QTreeView>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/common.h"

namespace kv {

class TImageList;
class TResultTreeModel;

enum class TNodeCheckState { Unchecked = 0, Checked = 1, Mixed = 2 };

class TResultTreeNode {
public:
    // nil for a top-level node.
    TResultTreeNode* getParent() const { return parent_; }
    // The position among its siblings.
    int getIndex() const { return index_; }
    int getChildCount() const { return static_cast<int>(children_.size()); }
    TResultTreeNode* getChild(int index) const;
    TResultTreeNode* getFirstChild() const { return getChild(0); }
    bool isExpanded() const { return expanded_; }
    // The text handler has run for the node at least once, so its child
    // count is known.
    bool isInitialized() const { return initialized_; }
    TNodeCheckState getCheckState() const { return checkState_; }

    // The node's data: one object reference, nil until the owner fills it.
    TBaseObject* data = nullptr;

private:
    friend class TResultTreeModel;

    TResultTreeNode* parent_ = nullptr;
    int index_ = 0;
    bool initialized_ = false;
    bool expanded_ = false;
    bool triStateCheckBox_ = false;
    TNodeCheckState checkState_ = TNodeCheckState::Unchecked;
    // A child count set while the view was asking the model for something,
    // applied once the view is done (-1: none pending).
    int pendingChildCount_ = -1;
    // What the handlers answered last, shown while the owner's data may not
    // be read.
    std::string text_;
    int image_ = -1;
    std::vector<std::unique_ptr<TResultTreeNode>> children_;
};

// The item model the tree view shows: one column of nodes.
class TResultTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    explicit TResultTreeModel(QObject* parent = nullptr);
    ~TResultTreeModel() override;

    // ---- Events, each called only when set
    // The node's text; the handler may set the child count and check type.
    std::function<void(TResultTreeNode* node, std::string& text)> OnGetText;
    // An index into Images, -1 for none.
    std::function<int(TResultTreeNode* node, bool expanded)> OnGetImageIndex;
    // After a node's check state was set (by a click or by the program).
    std::function<void(TResultTreeNode* node)> OnChecked;
    // Whether the owner's data may be read now. While it answers false (a
    // worker thread is changing the results) the model shows what it read
    // last, fills no new node, and asks OnRefreshNeeded a little later so the
    // view asks again.
    std::function<bool()> OnCanRead;
    std::function<void()> OnRefreshNeeded;

    // Pictures of the nodes; not owned.
    TImageList* Images = nullptr;
    // Check boxes are shown and can be clicked.
    bool CheckSupport = false;
    // Checking or unchecking a node gives its child nodes that have a check
    // box the same state, and the parents' states follow their children.
    bool AutoTristateTracking = false;

    // ---- Nodes
    int getTopNodeCount() const { return root_.getChildCount(); }
    TResultTreeNode* getTopNode(int index) const { return root_.getChild(index); }
    TResultTreeNode* getFirstTopNode() const { return root_.getChild(0); }
    // Appends a top-level node holding data.
    TResultTreeNode* addTopNode(TBaseObject* data);
    // Removes every node.
    void clear();
    // Makes the node have count children. The first count makes them; a
    // later, different count makes them anew, empty, since the folder was
    // sorted again when its children changed. While the view is asking the
    // model for something the change waits until it is done.
    void setChildCount(TResultTreeNode* node, int count);
    // Drops the node's children and reads them again through the text
    // handler (after items were taken out of the results).
    void resetNode(TResultTreeNode* node);
    // Runs the text handler once for a node that has not been filled yet.
    void initializeNode(TResultTreeNode* node);
    void setCheckType(TResultTreeNode* node, bool triState);
    // Sets the state (with the tracking of AutoTristateTracking), then
    // calls OnChecked for the node.
    void setCheckState(TResultTreeNode* node, TNodeCheckState state);
    void setExpandedFlag(TResultTreeNode* node, bool expanded);
    // Repaints the node's row.
    void invalidateNode(TResultTreeNode* node);

    QModelIndex indexOf(TResultTreeNode* node) const;
    TResultTreeNode* nodeOf(const QModelIndex& index) const;

    // ---- QAbstractItemModel
    QModelIndex index(int row, int column, const QModelIndex& parent) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent) const override;
    int columnCount(const QModelIndex& parent) const override;
    bool hasChildren(const QModelIndex& parent) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    // Counts the view's calls into the model that are under way.
    class TQueryScope;

    void applyChildCount(TResultTreeNode* node, int count);
    void applyPendingChildCounts();
    void schedulePendingChildCounts();
    void spreadToChildren(TResultTreeNode* node, TNodeCheckState state);
    void updateParentStates(TResultTreeNode* node);
    // OnCanRead's answer; a refusal schedules one refresh, made once the
    // data can be read again.
    bool canRead() const;
    void waitUntilReadable() const;

    TResultTreeNode root_;
    mutable int queryDepth_ = 0;
    bool pendingScheduled_ = false;
    mutable bool refreshScheduled_ = false;
};

// The view of the folder tree, with the events the main window handles.
class TResultTreeView : public QTreeView {
    Q_OBJECT
public:
    explicit TResultTreeView(QWidget* parent = nullptr);

    TResultTreeModel* model() const { return model_; }

    // ---- Events, each called only when set
    std::function<void(QObject* sender)> OnClick;
    std::function<void(QObject* sender)> OnAfterPaint;
    // The selection changed; the first selected node or nil.
    std::function<void(TResultTreeNode* node)> OnChange;
    // The focused node changed; the new one or nil.
    std::function<void(TResultTreeNode* node)> OnFocusChanged;
    // Before a node's children are shown; clearing allowed keeps it closed.
    std::function<void(TResultTreeNode* node, bool& allowed)> OnExpanding;

    TResultTreeNode* getFirstSelected() const;
    // Selects the node alone and focuses it.
    void selectNode(TResultTreeNode* node);
    void expandNode(TResultTreeNode* node);
    void scrollIntoView(TResultTreeNode* node);
    // Removes every node.
    void clear() { model_->clear(); }

protected:
    bool viewportEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // The row is narrower than its text: the view cuts the text short.
    bool isTextCut(const QModelIndex& index) const;

    TResultTreeModel* model_;
};

}  // namespace kv
