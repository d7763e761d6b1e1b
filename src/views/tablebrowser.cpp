/*
 * Runs a Qt table view as a grid whose contents, check boxes and permission to move the cursor
 * come from the owner's callbacks. Grid row 0 is the header and data rows start at 1, while
 * selection flags and model rows count from 0. Painting by the delegate and the header meets in
 * drawCell. The cursor is Qt's current index: moves by code or mouse ask the owner in
 * moveCursorTo, moves by Qt's keys ask in currentChanged, and movingCursor_ keeps the second from
 * asking again. One line edit, created on first use, follows the cursor cell until endEdit closes
 * it.
 */
#include "views/tablebrowser.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <algorithm>

namespace kv {

// The rows and columns Qt's view walks; it holds no data, the owner draws.
// Model row m is grid row m + 1.
class TRecoveryDrawGrid::Model : public QAbstractTableModel {
public:
    explicit Model(QObject* parent) : QAbstractTableModel(parent) {}

    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : rows_;
    }
    int columnCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : columns_;
    }
    QVariant data(const QModelIndex&, int) const override { return {}; }
    // Cells must be enabled and selectable for Qt's own navigation to stop on them, though Qt's
    // selection is not used.
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
    }

    // Rows and columns change by insertion and removal, never by a reset,
    // so that the column widths stay.
    void setRows(int rows) {
        // Qt takes inclusive ranges, and the count must change between the begin and end calls:
        // going from 3 to 5 rows announces 3 to 4. An unchanged count signals nothing.
        if (rows > rows_) {
            beginInsertRows(QModelIndex(), rows_, rows - 1);
            rows_ = rows;
            endInsertRows();
        } else if (rows < rows_) {
            beginRemoveRows(QModelIndex(), rows, rows_ - 1);
            rows_ = rows;
            endRemoveRows();
        }
    }
    void setColumns(int columns) {
        if (columns > columns_) {
            beginInsertColumns(QModelIndex(), columns_, columns - 1);
            columns_ = columns;
            endInsertColumns();
        } else if (columns < columns_) {
            beginRemoveColumns(QModelIndex(), columns, columns_ - 1);
            columns_ = columns;
            endRemoveColumns();
        }
    }
    int rows() const { return rows_; }
    int columns() const { return columns_; }

private:
    int rows_ = 0;
    int columns_ = 0;
};

// Hands every data cell to the grid's drawing.
class TRecoveryDrawGrid::Delegate : public QStyledItemDelegate {
public:
    explicit Delegate(TRecoveryDrawGrid* grid) : QStyledItemDelegate(grid), grid_(grid) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        // Qt counts data rows from 0, the owner from 1, as row 0 is the header.
        grid_->drawCell(*painter, option.rect, index.column(), index.row() + 1);
    }
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
        return QSize(grid_->ColWidth(0), grid_->DefaultRowHeight());
    }

private:
    TRecoveryDrawGrid* grid_;
};

// The header row (row 0), drawn by the owner like the other rows, with the
// fixed cells' lines on the right and bottom.
class TRecoveryDrawGrid::Header : public QHeaderView {
public:
    explicit Header(TRecoveryDrawGrid* grid) : QHeaderView(Qt::Horizontal, grid), grid_(grid) {}

    QSize sizeHint() const override {
        // The height comes from the grid, so after a change setHeaderHeight has to tell the layout
        // that this hint is different.
        return QSize(QHeaderView::sizeHint().width(), grid_->HeaderHeight());
    }

protected:
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override {
        if (!rect.isValid()) {
            return;
        }
        grid_->drawCell(*painter, rect, logicalIndex, 0);
        // The lines are drawn after the owner's cell, or a background filled by the owner would
        // cover them. Save and restore keep the pen from leaking into the next section.
        painter->save();
        painter->setPen(palette().color(QPalette::Mid));
        painter->drawLine(rect.topRight(), rect.bottomRight());
        painter->drawLine(rect.bottomLeft(), rect.bottomRight());
        painter->restore();
    }

private:
    TRecoveryDrawGrid* grid_;
};

TRecoveryDrawGrid::TRecoveryDrawGrid(QWidget* parent) : QTableView(parent) {
    // All three get the grid as parent and are freed with it; the view does not take ownership of
    // a model or delegate by itself.
    model_ = new Model(this);
    header_ = new Header(this);
    delegate_ = new Delegate(this);
    setModel(model_);
    setHorizontalHeader(header_);
    // A press on a header cell is a header click, not a move of the cursor
    // into that column as Qt's table view makes it.
    disconnect(header_, SIGNAL(sectionPressed(int)), this, SLOT(selectColumn(int)));
    // This signal comes when the pointer is dragged over the header with the button down, and
    // would move the cursor just as the press does.
    disconnect(header_, SIGNAL(sectionEntered(int)), this, SLOT(_q_selectColumn(int)));
    setCornerButtonEnabled(false);
    setItemDelegate(delegate_);

    header_->setSectionsClickable(true);
    header_->setSectionResizeMode(QHeaderView::Interactive);
    header_->setStretchLastSection(false);
    // Lets a column shrink to width 0, the lowest value setColWidth passes on.
    header_->setMinimumSectionSize(0);
    header_->setHighlightSections(false);
    // The callback is tested at the click, so the owner may set or change it after construction.
    connect(header_, &QHeaderView::sectionClicked, this, [this](int col) {
        if (OnHeaderClick) {
            OnHeaderClick(col);
        }
    });
    // Resizing one column also shifts those after it, so an open editor is put back over its cell.
    connect(header_, &QHeaderView::sectionResized, this, [this] { placeEditor(); });

    QHeaderView* rows = verticalHeader();
    rows->hide();
    rows->setMinimumSectionSize(1);
    rows->setSectionResizeMode(QHeaderView::Fixed);
    rows->setDefaultSectionSize(20);

    // The selection lives in selected_ alone; Qt supplies just the cursor. Its own edit triggers
    // are off too, since editing starts through setEditorMode.
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setShowGrid(false);
    setWordWrap(false);
    setTabKeyNavigation(false);
    setFocusPolicy(Qt::StrongFocus);
    updateHeaderVisibility();
}

TRecoveryDrawGrid::~TRecoveryDrawGrid() = default;

// --- Selection flags ---------------------------------------------------------

void TRecoveryDrawGrid::setItemCount(int n) {
    n = std::max(n, 0);
    // Item n - 1 sits in grid row n, so a cursor row above n is about to vanish: with 5 items
    // left, row 6 goes. The edit ends before the rows do, so OnEditingDone still finds its row.
    if (editorMode_ && Row() > n) {
        endEdit(false);
    }
    // Flags about to be cut off are taken from the count first, as selectedCount_ must equal the
    // number of set flags.
    for (size_t i = static_cast<size_t>(n); i < selected_.size(); ++i) {
        if (selected_[i]) {
            --selectedCount_;
        }
    }
    selected_.resize(static_cast<size_t>(n), false);
    // Qt moves or drops the cursor with the rows; that is no move of the
    // user's to ask the owner about.
    movingCursor_ = true;
    model_->setRows(n);
    movingCursor_ = false;
    updateHeaderVisibility();
}

bool TRecoveryDrawGrid::isSelected(int i) const {
    return i >= 0 && i < itemCount() && selected_[static_cast<size_t>(i)];
}

int TRecoveryDrawGrid::getFirstSelected() const {
    if (selectedCount_ == 0) {
        return -1;
    }
    const auto it = std::find(selected_.begin(), selected_.end(), true);
    return it == selected_.end() ? -1 : static_cast<int>(it - selected_.begin());
}

int TRecoveryDrawGrid::getNextSelected(int i) const {
    // An index outside the list, -1 included, ends the walk. With items 1 and 3 selected,
    // getFirstSelected gives 1, then this gives 3, then -1.
    if (i < 0 || i >= itemCount() || selectedCount_ == 0) {
        return -1;
    }
    const auto it = std::find(selected_.begin() + (i + 1), selected_.end(), true);
    return it == selected_.end() ? -1 : static_cast<int>(it - selected_.begin());
}

void TRecoveryDrawGrid::setSelected(int i, bool value) {
    setSelection(i, value, true);
}

void TRecoveryDrawGrid::setAllSelected(bool value, bool repaint) {
    setSelection(-1, value, repaint);
}

// An index of -1 stands for all items; any other index outside the list changes nothing.
void TRecoveryDrawGrid::setSelection(int i, bool value, bool repaint) {
    bool changed = false;
    const auto set = [&](int item) {
        // Only a real change touches the count, so setting a flag twice does not count it twice.
        if (selected_[static_cast<size_t>(item)] != value) {
            selected_[static_cast<size_t>(item)] = value;
            selectedCount_ += value ? 1 : -1;
            changed = true;
            invalidateRow(item);
        }
    };
    if (i == -1) {
        for (int item = 0; item < itemCount(); ++item) {
            set(item);
        }
    } else if (i >= 0 && i < itemCount()) {
        set(i);
    }
    // Without repaint, the changed rows are merely queued for Qt's next paint pass, which suits a
    // caller making several changes in a row.
    if (changed && repaint) {
        repaintGrid();
    }
}

void TRecoveryDrawGrid::invalidateRow(int i) {
    // Takes an item index, which is the model row as it stands, not a grid row.
    const QRect first = visualRect(model_->index(i, 0));
    if (first.isValid() && first.intersects(viewport()->rect())) {
        viewport()->update(QRect(0, first.top(), viewport()->width(), first.height()));
    }
}

// --- Check boxes -------------------------------------------------------------

void TRecoveryDrawGrid::DrawCheckBox(QPainter& painter, int, int, const QRect& rect,
                                     TCheckBoxState state) {
    QStyleOptionButton option;
    option.initFrom(this);
    const int w = style()->pixelMetric(QStyle::PM_IndicatorWidth, &option, this);
    const int h = style()->pixelMetric(QStyle::PM_IndicatorHeight, &option, this);
    // Centres the box: in a cell at left 10 and 40 wide, a 16 pixel box starts at 10 + 24 / 2 =
    // 22.
    option.rect =
        QRect(rect.left() + (rect.width() - w) / 2, rect.top() + (rect.height() - h) / 2, w, h);
    // initFrom copies focus and hover from the whole grid, which would otherwise show on every box
    // at once.
    option.state &= ~(QStyle::State_HasFocus | QStyle::State_MouseOver);
    switch (state) {
        case TCheckBoxState::cbChecked:
            option.state |= QStyle::State_On;
            break;
        case TCheckBoxState::cbGrayed:
            option.state |= QStyle::State_NoChange;
            break;
        case TCheckBoxState::cbUnchecked:
            option.state |= QStyle::State_Off;
            break;
    }
    style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &option, &painter, this);
}

TCheckBoxState TRecoveryDrawGrid::getCheckBoxState(int col, int row) const {
    // This value stands when there is no callback or the callback leaves the state alone.
    TCheckBoxState state = TCheckBoxState::cbUnchecked;
    if (OnGetCheckboxState) {
        OnGetCheckboxState(col, row, state);
    }
    return state;
}

void TRecoveryDrawGrid::toggleCheckBox(int col, int row) {
    // The state is asked from the owner and never stored here. A grayed box becomes checked, like
    // an unchecked one.
    const TCheckBoxState state = getCheckBoxState(col, row) == TCheckBoxState::cbChecked
                                     ? TCheckBoxState::cbUnchecked
                                     : TCheckBoxState::cbChecked;
    if (OnSetCheckboxState) {
        OnSetCheckboxState(col, row, state);
    }
    invalidateCell(col, row);
    repaintGrid();
}

// --- Layout ------------------------------------------------------------------

int TRecoveryDrawGrid::ColCount() const {
    return model_->columns();
}

void TRecoveryDrawGrid::setColCount(int count) {
    // Removing columns can make Qt move the cursor; the flag stops currentChanged from asking the
    // owner about it.
    movingCursor_ = true;
    model_->setColumns(std::max(count, 0));
    movingCursor_ = false;
}

int TRecoveryDrawGrid::ColWidth(int col) const {
    return header_->sectionSize(col);
}

void TRecoveryDrawGrid::setColWidth(int col, int width) {
    if (col >= 0 && col < ColCount()) {
        header_->resizeSection(col, std::max(width, 0));
    }
}

int TRecoveryDrawGrid::DefaultRowHeight() const {
    return verticalHeader()->defaultSectionSize();
}

void TRecoveryDrawGrid::setDefaultRowHeight(int height) {
    verticalHeader()->setDefaultSectionSize(std::max(height, 1));
}

void TRecoveryDrawGrid::setHeaderHeight(int height) {
    headerHeight_ = std::max(height, 1);
    // Announces the header's new size hint; the call after it lays out header and viewport again
    // with that height.
    header_->updateGeometry();
    updateGeometries();
}

QRect TRecoveryDrawGrid::CellRect(int col, int row) const {
    // A cell outside the grid gives an empty rectangle, which callers detect with isValid.
    if (col < 0 || col >= ColCount() || row < 0 || row >= RowCount()) {
        return {};
    }
    if (row == 0) {
        // This rectangle is in the header's coordinates, the one for data rows in the table
        // viewport's, so each must be used with its own widget.
        return QRect(header_->sectionViewportPosition(col), 0, header_->sectionSize(col),
                     header_->height());
    }
    return visualRect(model_->index(row - 1, col));
}

bool TRecoveryDrawGrid::MouseToCell(const QPoint& pos, int& col, int& row) const {
    // The position is in the table's viewport, which excludes the header, so a hit has a row of at
    // least 1.
    const QModelIndex index = indexAt(pos);
    if (!index.isValid()) {
        col = -1;
        row = -1;
        return false;
    }
    col = index.column();
    row = index.row() + 1;
    return true;
}

void TRecoveryDrawGrid::updateHeaderVisibility() {
    header_->setVisible(RowCount() > 0);
}

// --- Cursor ------------------------------------------------------------------

int TRecoveryDrawGrid::Col() const {
    const QModelIndex current = currentIndex();
    return current.isValid() ? current.column() : -1;
}

int TRecoveryDrawGrid::Row() const {
    const QModelIndex current = currentIndex();
    return current.isValid() ? current.row() + 1 : -1;
}

// Asks the owner, then moves. With always set, the owner is asked even when the cursor is already
// there, so a press on the current cell still reaches it. Returns false only for a refusal.
bool TRecoveryDrawGrid::moveCursorTo(int col, int row, Qt::KeyboardModifiers modifiers,
                                     bool always) {
    if (!always && col == Col() && row == Row()) {
        return true;
    }
    bool canSelect = true;
    if (OnSelectCell) {
        OnSelectCell(col, row, modifiers, canSelect);
    }
    if (!canSelect) {
        return false;
    }
    // setCurrentIndex ends up in currentChanged, which without the flag would ask the owner a
    // second time for the same move.
    movingCursor_ = true;
    setCurrentIndex(model_->index(row - 1, col));
    movingCursor_ = false;
    return true;
}

void TRecoveryDrawGrid::setCol(int col) {
    if (col < 0 || col >= ColCount()) {
        return;
    }
    const int row = Row();
    if (row < 1) {
        // Without a cursor row only the column is remembered by Qt's cursor
        // once a row is set; nothing to move.
        return;
    }
    moveCursorTo(col, row, QGuiApplication::keyboardModifiers(), false);
}

void TRecoveryDrawGrid::setRow(int row) {
    // A row outside the data rows removes the cursor, without asking the owner.
    if (row < 1 || row >= RowCount()) {
        movingCursor_ = true;
        setCurrentIndex(QModelIndex());
        movingCursor_ = false;
        return;
    }
    // Without a cursor the move starts in column 0; a grid with no columns then leaves everything
    // as it is.
    const int col = std::max(Col(), 0);
    if (col >= ColCount()) {
        return;
    }
    moveCursorTo(col, row, QGuiApplication::keyboardModifiers(), false);
}

void TRecoveryDrawGrid::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
    if (!movingCursor_ && current.isValid()) {
        // A move by Qt's own keyboard navigation: the owner may refuse it.
        bool canSelect = true;
        if (OnSelectCell) {
            // During a key press the event's own modifiers count, since the keyboard's state may
            // have changed by the time the event is handled.
            const Qt::KeyboardModifiers modifiers =
                inKeyPress_ ? keyModifiers_ : QGuiApplication::keyboardModifiers();
            OnSelectCell(current.column(), current.row() + 1, modifiers, canSelect);
        }
        if (!canSelect) {
            // Going back enters this method again; the flag lets that inner call pass without
            // asking about the old cell.
            movingCursor_ = true;
            setCurrentIndex(previous);
            movingCursor_ = false;
            return;
        }
    }
    QTableView::currentChanged(current, previous);
    // Both whole rows are redrawn, because with row selection on the highlight covers every cell
    // of the cursor's row.
    if (previous.isValid()) {
        invalidateRow(previous.row());
    }
    if (current.isValid()) {
        invalidateRow(current.row());
    }
    // The cursor has already moved, so OnEditingDone sees the new cell in Col() and Row(), not the
    // edited one.
    if (editorMode_ && current != previous) {
        endEdit(false);
    }
}

void TRecoveryDrawGrid::setRowSelect(bool on) {
    rowSelect_ = on;
    invalidateGrid();
}

// --- Drawing -----------------------------------------------------------------

void TRecoveryDrawGrid::drawCell(QPainter& painter, const QRect& rect, int col, int row) {
    // With the cursor at column 2, row 5 and row selection on, column 0 of row 5 gets gdSelected;
    // column 2 gets gdFocused as well while the grid has the focus. Header cells get gdFixed
    // alone.
    TGridDrawState state = 0;
    if (row == 0) {
        state |= gdFixed;
    } else if (row == Row()) {
        if (rowSelect_ || col == Col()) {
            state |= gdSelected;
        }
        if (col == Col() && hasFocus()) {
            state |= gdFocused;
        }
    }
    if (OnDrawCell) {
        // Clipping keeps the owner from drawing over neighbouring cells, and restoring drops
        // whatever it changed on the shared painter.
        painter.save();
        painter.setClipRect(rect, Qt::IntersectClip);
        OnDrawCell(col, row, painter, rect, state);
        painter.restore();
    }
}

void TRecoveryDrawGrid::invalidateCell(int col, int row) {
    // The header has a viewport of its own, which an update of the table's viewport does not
    // reach.
    if (row == 0) {
        header_->viewport()->update(CellRect(col, 0));
        return;
    }
    const QRect rect = CellRect(col, row);
    if (rect.isValid()) {
        viewport()->update(rect);
    }
}

void TRecoveryDrawGrid::invalidateGrid() {
    viewport()->update();
    header_->viewport()->update();
}

// Paints before returning, whereas invalidateGrid queues the work for the event loop.
void TRecoveryDrawGrid::repaintGrid() {
    viewport()->repaint();
    if (header_->isVisible()) {
        header_->viewport()->repaint();
    }
}

// --- Mouse -------------------------------------------------------------------

void TRecoveryDrawGrid::pressCell(QMouseEvent* event) {
    // Focus comes first: focusInEvent may put a missing cursor on the first cell, and the pressed
    // cell must win over that.
    if (focusPolicy() != Qt::NoFocus && !hasFocus()) {
        setFocus(Qt::MouseFocusReason);
    }
    int col = -1;
    int row = -1;
    pressButton_ = event->button();
    if (!MouseToCell(event->position().toPoint(), col, row)) {
        // Forgets any earlier cell, so a release after a press on empty space cannot toggle a
        // check box.
        pressCol_ = -1;
        pressRow_ = -1;
        return;
    }
    pressCol_ = col;
    pressRow_ = row;
    if (event->button() == Qt::LeftButton) {
        // The modifiers go along so that the owner can tell a plain click from one with Ctrl or
        // Shift held.
        moveCursorTo(col, row, event->modifiers(), true);
    } else if (event->button() == Qt::RightButton && !isSelected(row - 1)) {
        // The menu that follows acts on the row under the pointer, as in a
        // file manager; a right click inside the selection keeps it whole.
        moveCursorTo(col, row, Qt::NoModifier, true);
    }
}

void TRecoveryDrawGrid::mousePressEvent(QMouseEvent* event) {
    // Ended before the press moves the cursor, so OnEditingDone still sees the edited cell if the
    // edit was open until now.
    if (editorMode_) {
        endEdit(false);
    }
    pressCell(event);
    event->accept();
}

void TRecoveryDrawGrid::mouseDoubleClickEvent(QMouseEvent* event) {
    // Qt sends the double click in place of the second press.
    pressCell(event);
    event->accept();
    // By now pressCell has moved the cursor, unless the owner refused, so the handler can use
    // Col() and Row().
    if (event->button() == Qt::LeftButton && OnDblClick) {
        OnDblClick();
    }
}

void TRecoveryDrawGrid::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    // Only the release of the button pressed last counts; one of another button is dropped.
    if (event->button() != pressButton_) {
        return;
    }
    pressButton_ = Qt::NoButton;
    int col = -1;
    int row = -1;
    const bool onCell = MouseToCell(event->position().toPoint(), col, row);
    // Press and release must hit the same cell in column 0. Pressing one box and letting go over
    // another changes neither.
    if (onCell && checkBoxColumn && col == 0 && col == pressCol_ && row == pressRow_) {
        toggleCheckBox(col, row);
    }
    // Empty space inside the viewport counts as well. A double click gives OnClick, OnDblClick and
    // OnClick again, as its second release also arrives here.
    if (event->button() == Qt::LeftButton &&
        viewport()->rect().contains(event->position().toPoint()) && OnClick) {
        OnClick();
    }
}

void TRecoveryDrawGrid::mouseMoveEvent(QMouseEvent* event) {
    // No drag selection: the owner keeps the selection.
    event->accept();
}

void TRecoveryDrawGrid::contextMenuEvent(QContextMenuEvent* event) {
    if (PopupMenu != nullptr) {
        // popup returns at once, so the event is finished while the menu is still open.
        PopupMenu->popup(event->globalPos());
        event->accept();
        return;
    }
    QTableView::contextMenuEvent(event);
}

// --- Keyboard ----------------------------------------------------------------

void TRecoveryDrawGrid::keyPressEvent(QKeyEvent* event) {
    int key = event->key();
    // The owner sees the key first and swallows it by setting it to 0. Any other change is without
    // effect, as the code below reads the event again.
    if (OnKeyDown) {
        OnKeyDown(key, event->modifiers());
        if (key == 0) {
            event->accept();
            return;
        }
    }
    const QString text = event->text();
    // Printable text without Ctrl or Alt goes to OnKeyPress and stops here, so Qt's search by
    // typed letters never starts.
    const bool typed = !text.isEmpty() && text.front().isPrint() &&
                       !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier));
    if (typed) {
        QChar ch = text.front();
        if (OnKeyPress) {
            OnKeyPress(ch);
        }
        event->accept();
        return;
    }
    switch (event->key()) {
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
        case Qt::Key_Home:
        case Qt::Key_End:
            // Marks the move as coming from this event while Qt works out the target and calls
            // currentChanged.
            inKeyPress_ = true;
            keyModifiers_ = event->modifiers();
            QTableView::keyPressEvent(event);
            inKeyPress_ = false;
            return;
        default:
            // Ignored keys travel on to the parent widget, which lets Enter or Escape reach a
            // surrounding dialog.
            event->ignore();
    }
}

QModelIndex TRecoveryDrawGrid::moveCursor(CursorAction cursorAction,
                                          Qt::KeyboardModifiers modifiers) {
    // Home and End go to the first and last row and keep the column, where Qt would move within
    // the row. With 10 rows and the cursor in column 2, End gives model row 9, column 2.
    if (cursorAction != MoveHome && cursorAction != MoveEnd) {
        return QTableView::moveCursor(cursorAction, modifiers);
    }
    const int rows = model_->rowCount();
    if (rows == 0) {
        return QModelIndex();
    }
    const int col = currentIndex().isValid() ? currentIndex().column() : 0;
    return model_->index(cursorAction == MoveHome ? 0 : rows - 1, col);
}

void TRecoveryDrawGrid::focusInEvent(QFocusEvent* event) {
    // Qt puts a missing cursor on the first cell when the grid gets the focus;
    // the cursor simply starts there, no move of the user's.
    movingCursor_ = true;
    QTableView::focusInEvent(event);
    movingCursor_ = false;
}

// --- Editor ------------------------------------------------------------------

void TRecoveryDrawGrid::setEditorMode(bool on) {
    if (!on) {
        if (editorMode_) {
            endEdit(false);
        }
        return;
    }
    // An edit needs a cursor cell, and a second request during an edit must not overwrite the text
    // kept for Escape.
    if (editorMode_ || !editingEnabled_ || Row() < 1 || Col() < 0) {
        return;
    }
    if (editor_ == nullptr) {
        editor_ = new QLineEdit(viewport());  // a child: freed with the grid
        editor_->setObjectName(QStringLiteral("GridEditor"));
        editor_->setFrame(false);
        // The filter brings the line edit's keys and loss of focus to eventFilter; without it
        // neither Enter nor Escape would end the edit.
        editor_->installEventFilter(this);
    }
    // Set before placeEditor, which does nothing while no edit is on.
    editorMode_ = true;
    editorStartText_ = editor_->text();
    placeEditor();
    editor_->show();
    editor_->setFocus(Qt::OtherFocusReason);
}

QString TRecoveryDrawGrid::editorText() const {
    return editor_ != nullptr ? editor_->text() : QString();
}

void TRecoveryDrawGrid::setEditorText(const QString& text) {
    // Until the first edit has created the line edit, the text is ignored.
    if (editor_ == nullptr) {
        return;
    }
    editor_->setText(text);
    if (editorMode_) {
        // Text the owner supplies during the edit becomes the text Escape returns to.
        editorStartText_ = text;
        editor_->selectAll();
    }
}

void TRecoveryDrawGrid::placeEditor() {
    if (editor_ == nullptr || !editorMode_) {
        return;
    }
    const QRect rect = CellRect(Col(), Row());
    // If the cell has no rectangle, the editor keeps its last place.
    if (rect.isValid()) {
        editor_->setGeometry(rect);
    }
}

void TRecoveryDrawGrid::endEdit(bool advance) {
    // Hiding the editor or moving the focus sends FocusOut, which calls this method again; these
    // flags make OnEditingDone run once per edit.
    if (!editorMode_ || endingEdit_) {
        return;
    }
    endingEdit_ = true;
    editorMode_ = false;
    // Read before hiding, because a hidden widget loses the focus. The grid takes it back only
    // from the editor, not from a widget the user went to.
    const bool editorHadFocus = editor_ != nullptr && editor_->hasFocus();
    if (editor_ != nullptr) {
        editor_->hide();
    }
    if (editorHadFocus) {
        setFocus(Qt::OtherFocusReason);
    }
    if (OnEditingDone) {
        OnEditingDone();
    }
    endingEdit_ = false;
    // Done last, so the owner has stored the text before the cursor moves. With 4 columns, column
    // 2 advances to 3 and column 3 stays; setCol still asks the owner.
    if (advance && autoAdvanceRight && Col() + 1 < ColCount()) {
        setCol(Col() + 1);
    }
}

bool TRecoveryDrawGrid::viewportEvent(QEvent* event) {
    if (event->type() != QEvent::ToolTip) {
        return QTableView::viewportEvent(event);
    }
    const auto* help = static_cast<QHelpEvent*>(event);
    int col = -1;
    int row = -1;
    QString hint;
    if (OnGetCellHint && MouseToCell(help->pos(), col, row) && row > 0) {
        OnGetCellHint(col, row, hint);
    }
    if (hint.isEmpty()) {
        QToolTip::hideText();
    } else {
        // The cell's rectangle makes the tip vanish once the pointer leaves that cell.
        QToolTip::showText(help->globalPos(), hint, viewport(), CellRect(col, row));
    }
    // Handled in either case, so Qt does not look for a tip in the model.
    return true;
}

bool TRecoveryDrawGrid::eventFilter(QObject* watched, QEvent* event) {
    if (watched == editor_ && editor_ != nullptr) {
        if (event->type() == QEvent::KeyPress) {
            auto* keyEvent = static_cast<QKeyEvent*>(event);
            int key = keyEvent->key();
            // Keys typed in the editor pass through the same owner callback as those of the grid,
            // with 0 again meaning swallowed.
            if (OnKeyDown) {
                OnKeyDown(key, keyEvent->modifiers());
                if (key == 0) {
                    return true;
                }
            }
            if (!editorMode_) {
                // The owner ended the edit from its key handler.
                return true;
            }
            switch (keyEvent->key()) {
                case Qt::Key_Return:
                case Qt::Key_Enter:
                    endEdit(true);
                    return true;
                case Qt::Key_Escape:
                    // Cancelled: the text the edit started with is kept.
                    editor_->setText(editorStartText_);
                    // OnEditingDone runs after a cancel too; with the start text put back first,
                    // the owner reads the unchanged value.
                    endEdit(false);
                    return true;
                default:
                    break;
            }
        } else if (event->type() == QEvent::FocusOut) {
            // Leaving the editor by mouse or Tab ends the edit and keeps the typed text. After
            // endEdit has begun this call does nothing.
            endEdit(false);
        }
    }
    // FocusOut and ordinary keys go on, so the line edit still handles them itself.
    return QTableView::eventFilter(watched, event);
}

// --- Geometry ----------------------------------------------------------------

void TRecoveryDrawGrid::resizeEvent(QResizeEvent* event) {
    QTableView::resizeEvent(event);
    // Called after Qt's own handling, so the owner can fit columns to the new viewport size.
    if (OnResize) {
        OnResize();
    }
}

void TRecoveryDrawGrid::scrollContentsBy(int dx, int dy) {
    QTableView::scrollContentsBy(dx, dy);
    // Placed after Qt has shifted the contents, since the cell's rectangle depends on the new
    // scroll position.
    placeEditor();
}

void TRecoveryDrawGrid::updateGeometries() {
    QTableView::updateGeometries();
    // Header height and scroll bars can move the cells here without any scrolling, so an open
    // editor is placed again.
    placeEditor();
}

}  // namespace kv
