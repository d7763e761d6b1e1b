// The results grid: the file list of the recover page. Its owner draws every
// cell, the header row included, through OnDrawCell; the grid keeps its own
// selection of rows, one flag per item, independent of its cell cursor, so
// that several items can be selected and drawn highlighted, and it can show a
// check-box column (column 0) whose boxes it draws and toggles on the
// owner's behalf.
//
// Rows are numbered as the owner sees them: row 0 is the header row (shown as
// the grid's fixed header, drawn by the owner with the state gdFixed), item i
// is row i + 1. RowCount is the item count + 1, or 0 for an empty list, which
// shows no header row. Main thread only.
#pragma once

#include <QTableView>
#include <functional>
#include <vector>

class QLineEdit;
class QMenu;

namespace kv {

enum class TCheckBoxState { cbUnchecked = 0, cbChecked = 1, cbGrayed = 2 };

// What a drawn cell is: selected (the cursor's row, or its cell without row
// selection), focused (the cursor's cell while the grid has the focus), fixed
// (a header cell). A set of the flags below.
using TGridDrawState = unsigned;
constexpr TGridDrawState gdSelected = 1;
constexpr TGridDrawState gdFocused = 2;
constexpr TGridDrawState gdFixed = 4;

class TRecoveryDrawGrid : public QTableView {
    Q_OBJECT
public:
    explicit TRecoveryDrawGrid(QWidget* parent = nullptr);
    ~TRecoveryDrawGrid() override;

    // --- Selection flags (item i = row i + 1) ---------------------------------
    // Resizes the flag array to n (new flags false); RowCount becomes n + 1 for
    // n > 0, else 0.
    void setItemCount(int n);
    int itemCount() const { return static_cast<int>(selected_.size()); }
    // The flag of item i; false outside 0 .. n-1.
    bool isSelected(int i) const;
    int getSelectedCount() const { return selectedCount_; }
    // The lowest selected item, -1 when none.
    int getFirstSelected() const;
    // The lowest selected item above i; -1 when i is outside 0 .. n-1 or there
    // is none.
    int getNextSelected(int i) const;
    // setSelection(i, value, true).
    void setSelected(int i, bool value);
    // setSelection(-1, value, repaint).
    void setAllSelected(bool value, bool repaint);
    // Sets the flag of item i, or of every item when i is -1 (other indexes
    // outside the list are ignored). Each changed flag invalidates its row;
    // when any flag changed and repaint is asked, the grid repaints at once.
    void setSelection(int i, bool value, bool repaint);

protected:
    // The view's own selection by rectangle stays as it is beside it.
    using QTableView::setSelection;

public:
    // --- Check-box column -----------------------------------------------------
    // With the switch set, a click with any mouse button on a cell of column 0
    // toggles that cell's check box through OnGetCheckboxState and
    // OnSetCheckboxState.
    bool checkBoxColumn = false;
    // Draws the style's standard check box for the state, centred in the rect.
    void DrawCheckBox(QPainter& painter, int col, int row, const QRect& rect, TCheckBoxState state);
    // The state the owner gives for the cell (OnGetCheckboxState), unchecked
    // when it gives none.
    TCheckBoxState getCheckBoxState(int col, int row) const;
    // Unchecked and grayed become checked, checked becomes unchecked; the new
    // state goes to OnSetCheckboxState and the grid repaints at once.
    void toggleCheckBox(int col, int row);

    // --- Layout -----------------------------------------------------------------
    int RowCount() const { return itemCount() > 0 ? itemCount() + 1 : 0; }
    int ColCount() const;
    void setColCount(int count);
    int ColWidth(int col) const;
    void setColWidth(int col, int width);
    int DefaultRowHeight() const;
    void setDefaultRowHeight(int height);
    int HeaderHeight() const { return headerHeight_; }
    void setHeaderHeight(int height);
    // The cell's rectangle: for row 0 in the header's coordinates, for other
    // rows in the viewport's; empty for a cell that does not exist.
    QRect CellRect(int col, int row) const;
    // The cell under a point of the viewport: false when there is none.
    bool MouseToCell(const QPoint& pos, int& col, int& row) const;

    // --- Cell cursor -------------------------------------------------------------
    // The cursor's column and row (-1 without a cursor).
    int Col() const;
    int Row() const;
    // Moves the cursor (OnSelectCell is asked, with the keyboard's current
    // modifiers) and scrolls it into view; a row outside 1 .. RowCount-1
    // removes the cursor.
    void setCol(int col);
    void setRow(int row);

    // --- Options -----------------------------------------------------------------
    // In-place editing allowed (the editor can be turned on).
    bool editingEnabled() const { return editingEnabled_; }
    void setEditingEnabled(bool on) { editingEnabled_ = on; }
    // Whole-row selection: the cursor's whole row is drawn as selected.
    bool rowSelect() const { return rowSelect_; }
    void setRowSelect(bool on);
    // After an edit ended with Enter the cursor moves one column to the right.
    bool autoAdvanceRight = false;

    // --- In-place editor -----------------------------------------------------------
    // Turns the editor on over the cursor's cell (only while editing is
    // enabled and the cursor is on an item) or off. Turning it off hides it,
    // gives the focus back to the grid and fires OnEditingDone; the editor and
    // its text stay readable until the next edit.
    void setEditorMode(bool on);
    bool editorMode() const { return editorMode_; }
    // The editor, none before the first edit.
    QLineEdit* editor() const { return editor_; }
    QString editorText() const;
    void setEditorText(const QString& text);

    // --- Painting ------------------------------------------------------------------
    void invalidateCell(int col, int row);
    void invalidateGrid();
    // Repaints the cells and the header at once.
    void repaintGrid();

    // The menu shown on a context-menu request; not owned.
    QMenu* PopupMenu = nullptr;

    // --- Events (each called only when set) ---------------------------------------
    // Draws cell (col, row) into rect; row 0 is the header.
    std::function<void(int col, int row, QPainter& painter, const QRect& rect,
                       TGridDrawState state)>
        OnDrawCell;
    std::function<void(int col, int row, TCheckBoxState& state)> OnGetCheckboxState;
    std::function<void(int col, int row, TCheckBoxState state)> OnSetCheckboxState;
    // The cursor is about to move to (col, row), by a left click or the
    // keyboard or setCol/setRow; a mouse click on a cell always asks, also for
    // the cursor's own cell. Clearing canSelect keeps the cursor where it is.
    std::function<void(int col, int row, Qt::KeyboardModifiers modifiers, bool& canSelect)>
        OnSelectCell;
    // A left click in the cells' area; a double click there.
    std::function<void()> OnClick;
    std::function<void()> OnDblClick;
    // A click on the header cell of the column.
    std::function<void(int col)> OnHeaderClick;
    // A key went down in the grid or in its editor; setting key to 0 consumes
    // it. key is a Qt::Key.
    std::function<void(int& key, Qt::KeyboardModifiers modifiers)> OnKeyDown;
    // A character was typed in the grid (outside the editor); setting it to
    // 0 consumes it.
    std::function<void(QChar& key)> OnKeyPress;
    // The grid's size changed.
    std::function<void()> OnResize;
    // An in-place edit ended (Enter, Escape, focus left the editor, or
    // setEditorMode(false)).
    std::function<void()> OnEditingDone;
    // The tooltip of a cell (row from 1) the mouse rests on; none when left
    // empty.
    std::function<void(int col, int row, QString& hint)> OnGetCellHint;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    // Home and End go to the first and the last row, in the cursor's column:
    // the list is read by rows (a table's own Home and End go along the row).
    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
    void scrollContentsBy(int dx, int dy) override;
    void updateGeometries() override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    class Model;
    class Delegate;
    class Header;
    friend class Delegate;
    friend class Header;

    void drawCell(QPainter& painter, const QRect& rect, int col, int row);
    void invalidateRow(int i);
    void pressCell(QMouseEvent* event);
    // Moves the cursor after asking OnSelectCell; false when refused.
    bool moveCursorTo(int col, int row, Qt::KeyboardModifiers modifiers, bool always);
    void placeEditor();
    void endEdit(bool advance);
    void updateHeaderVisibility();

    Model* model_ = nullptr;
    Header* header_ = nullptr;
    Delegate* delegate_ = nullptr;
    std::vector<bool> selected_;
    int selectedCount_ = 0;
    int headerHeight_ = 22;
    bool editingEnabled_ = false;
    bool rowSelect_ = true;
    bool editorMode_ = false;
    bool endingEdit_ = false;
    bool movingCursor_ = false;
    // While Qt's navigation handles a key: its modifiers, for OnSelectCell.
    bool inKeyPress_ = false;
    Qt::KeyboardModifiers keyModifiers_;
    QString editorStartText_;
    QLineEdit* editor_ = nullptr;
    // The cell a mouse button went down on, for the click on its release.
    int pressCol_ = -1;
    int pressRow_ = -1;
    Qt::MouseButton pressButton_ = Qt::NoButton;
};

}  // namespace kv
