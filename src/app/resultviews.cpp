// The recover page's views over the engine's results: the folder tree, the
// file list and the thumbnails (resultthumbs.cpp), kept in step with the models,
// with the current item and with each other's check marks.
//
// Check marks live in three places: the items' flags (CHECKED, CHECKEDMIXED),
// the list's check boxes (read from the flags) and the tree nodes' states.
// A check in the list marks the row's item, the node of a sub-folder and the
// folder's own node; a check in the tree marks the node's item and, when the
// user clicked in the tree, every child of that item.
#include "app/resultviews.h"

#include <QAction>
#include <QCheckBox>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QSlider>
#include <QSplitter>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <charconv>
#include <cmath>

#include "app/appconfig.h"
#include "app/dispatcher.h"
#include "app/layouthelpers.h"
#include "app/main.h"
#include "app/mediasel.h"
#include "app/progressfrm.h"
#include "app/resulttree.h"
#include "app/savedest.h"
#include "app/scenarios.h"
#include "app/wizard.h"
#include "app/wizardhelpers.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "foundation/config.h"
#include "foundation/format.h"
#include "foundation/lang.h"
#include "foundation/logging.h"
#include "foundation_gui/drawhelpers.h"
#include "foundation_gui/pictures.h"
#include "views/datetext.h"
#include "views/sysimagelists.h"
#include "views/tablebrowser.h"
#include "views/thumbbrowser.h"

namespace kv {

using namespace layout;
using wizard::qtr;

namespace {

// A null object, or one of another class, comes back as null, so callers test the result before
// they use it.
TVolumeItem* asItem(TBaseObject* object) {
    return dynamic_cast<TVolumeItem*>(object);
}

// The file list's columns: title key, width as a share of the grid's width
// (W / divisor), sort key of a header click (0: none), right-aligned text.
struct TFileListColumn {
    const char* titleKey;
    // The grid's width is divided by this value. Column 0 holds 0.0, which is harmless because its
    // width is set separately and the loop in NewfileListGridResize starts at column 1.
    double divisor;
    // The value is passed to the volume's setSortType and compared with getSortType, so it must
    // stay in step with the engine's sort types and not with the column's position here.
    int sortKey;
    bool rightAligned;
};
constexpr int kFileListColumnCount = 7;
// A column's position in this table is its column number in the grid. Other code uses those
// numbers directly: 1 for the name, 3 for the size, kDateColumn for the date. Moving an entry
// means changing them too.
constexpr TFileListColumn kFileListColumns[kFileListColumnCount] = {
    {"core_checked", 0.0, 0, false},        {"core_Name", 3.4, 1, false},
    {"core_Type", 9.7, 0, false},           {"core_Size", 7.5, 2, true},
    {"core_Datemodified", 4.533, 3, false}, {"core_ID", 9.7, 4, true},
    {"core_Filesystem", 6.2, 0, false}};
// Must equal the position of the core_Datemodified entry in kFileListColumns. If the two drift
// apart, listCellText replaces the text of the wrong column with a date.
constexpr int kDateColumn = 4;
// Width of the check-box column in check-box mode.
constexpr int kCheckBoxColumnWidth = 24;

// The header cells' gradient: a base colour lightened by these factors,
// upper half from the first to the second, lower half from the third to the
// fourth.
constexpr TColor kHeaderBaseColor = 0xC0C9C9;
constexpr double kHeaderShades[4] = {1.25, 1.2, 1.15, 1.1};

// The nine pictures of the 16-pixel list, in the order the image codes map
// to them, and the two big folders of the 128-pixel list.
constexpr const char* kTreePictures[] = {
    "folderclosed",         "folderopen", "folderclosed_mac", "folderlostclosed", "folderlostopen",
    "folderlostclosed_mac", "file",       "filelost",         "foldersearch"};
// These go into the 128-pixel list alone. The 16-pixel list gets kTreePictures, so a position in
// one list does not name the same picture in the other.
constexpr const char* kLargePictures[] = {"folderclosedbig_mac", "folderlostclosedbig_mac"};

// Takes the numbers that getItemCheckState gives out: 0 unchecked, 1 checked, 2 mixed. A number
// outside that range counts as unchecked.
TNodeCheckState nodeStateOf(int state) {
    switch (state) {
        case 1:
            return TNodeCheckState::Checked;
        case 2:
            return TNodeCheckState::Mixed;
        default:
            return TNodeCheckState::Unchecked;
    }
}

// A whole text read as a 64-bit integer (blanks around it allowed); the
// default for anything else.
int64_t textToInt64(const std::string& text, int64_t defaultValue) {
    // Blanks here are spaces alone; a tab or other white space stays in the text and makes the
    // reading fail. An empty or all-blank text gives the default.
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return defaultValue;
    }
    const size_t last = text.find_last_not_of(' ');
    const char* begin = text.data() + first;
    const char* end = text.data() + last + 1;
    // from_chars takes a minus sign but no plus sign, so a leading plus is stepped over first:
    // "+12" reads as 12. A lone "+" leaves nothing to read and gives the default.
    if (*begin == '+') {
        ++begin;
    }
    int64_t value = 0;
    const auto [stop, error] = std::from_chars(begin, end, value);
    // Reading must end exactly at the last non-blank character. "12 34" stops after 12 and "12kB"
    // stops at the k, so both give the default, as does a number too large for 64 bits.
    if (error != std::errc() || stop != end) {
        return defaultValue;
    }
    return value;
}

void fillVertical(QPainter& painter, const QRect& rect, TColor from, TColor to) {
    QLinearGradient gradient(rect.topLeft(), rect.bottomLeft());
    gradient.setColorAt(0, toQColor(from));
    gradient.setColorAt(1, toQColor(to));
    painter.fillRect(rect, gradient);
}

}  // namespace

// ---- Layout ------------------------------------------------------------------------

TResultViews::TResultViews(TForm1& form) : form_(form) {}

// Makes the widgets that the other set-up methods fill, so it has to run before initRecoverPage,
// which uses the tab control, its pages and the check box without testing them for null.
void TResultViews::buildLayout(QWidget* recoverPage) {
    // Recover page: folder tree at the left, list and thumbnails at the right.
    {
        QVBoxLayout* column = columnOf(recoverPage);
        Splitter1_ = named<QSplitter>("Splitter1", Qt::Horizontal, recoverPage);
        PanelTreeViewRecover_ = named<QFrame>("PanelTreeViewRecover", Splitter1_);
        PageControlRecover_ = named<QTabWidget>("PageControlRecover", Splitter1_);
        TabSheetTable_ = named<QWidget>("TabSheetTable");
        TabSheetThumbnails_ = named<QWidget>("TabSheetThumbnails");
        // The two pages are made without a parent; addTab hands them to the tab control. Their
        // titles stay empty until initRecoverPage sets the translated ones.
        PageControlRecover_->addTab(TabSheetTable_, QString());
        PageControlRecover_->addTab(TabSheetThumbnails_, QString());
        PanelTableItems_ = panelOn(TabSheetTable_, "PanelTableItems");
        QVBoxLayout* thumbs = columnOf(TabSheetThumbnails_);
        PanelThumbnails_ = named<QFrame>("PanelThumbnails", TabSheetThumbnails_);
        auto* thumbControls = new QHBoxLayout;
        TrackBarThumbnails_ =
            named<QSlider>("TrackBarThumbnails", Qt::Horizontal, TabSheetThumbnails_);
        CheckBoxThumbnailsAutoEnlarge_ =
            named<QCheckBox>("CheckBoxThumbnailsAutoEnlarge", TabSheetThumbnails_);
        thumbControls->addWidget(TrackBarThumbnails_, 1);
        thumbControls->addWidget(CheckBoxThumbnailsAutoEnlarge_);
        thumbs->addWidget(PanelThumbnails_, 1);
        thumbs->addLayout(thumbControls);
        // Index 1 is the tab control. With the stretch on it, the extra width of a growing window
        // goes to the list and thumbnails, while the folder tree keeps its width.
        Splitter1_->setStretchFactor(1, 1);
        column->addWidget(Splitter1_);
    }
    connect(CheckBoxThumbnailsAutoEnlarge_, &QCheckBox::toggled, this,
            [this] { CheckBoxThumbnailsAutoEnlargeChange(CheckBoxThumbnailsAutoEnlarge_); });
}

// Reads the check-box setting before the views are made, because the grid's handlers, the first
// column's width and the tree's check boxes are all decided from it while they are being set up.
void TResultViews::initRecoverPage() {
    useCheckBoxes_ = cfgBool("main", "useCheckBoxes", false);
    createResultViews();
    // The page's position is looked up each time, so the titles stay right if the tabs are added
    // in another order.
    PageControlRecover_->setTabText(PageControlRecover_->indexOf(TabSheetThumbnails_),
                                    qtr("other_thumbs"));
    PageControlRecover_->setTabText(PageControlRecover_->indexOf(TabSheetTable_),
                                    qtr("other_table"));
    CheckBoxThumbnailsAutoEnlarge_->setText(qtr("other_enableautoenlarge"));
}

// ---- Set-up ------------------------------------------------------------------------

void TResultViews::createRecoveryItemImageLists() {
    // All three lists are made together, so testing the first is enough. A second set would leave
    // views that hold pointers to the old lists showing different pictures from the ones used
    // here.
    if (ImageListRecoveryItem_ != nullptr) {
        return;
    }
    const bool systemIcons = cfgBool("main", "SystemIconsEnabled", true);
    ImageListRecoveryItem_ = new TSystemImageList(this, TIconSizeKind::is16);
    ImageListRecoveryItem_->setObjectName("ImageListRecoveryItem");
    ImageListRecoveryItem_->setSystemIconsEnabled(systemIcons);
    ImageListRecoveryItemLarge_ = new TSystemImageList(this, TIconSizeKind::is128);
    ImageListRecoveryItemLarge_->setObjectName("ImageListRecoveryItemLarge");
    ImageListRecoveryItemLarge_->setSystemIconsEnabled(systemIcons);
    ImageListRecoveryItemJumbo_ = new TSystemImageList(this, TIconSizeKind::is256);
    ImageListRecoveryItemJumbo_->setObjectName("ImageListRecoveryItemJumbo");
}

void TResultViews::createResultViews() {
    // The tree stands for the whole set of views: a second call finds it and returns, so the grid,
    // the tree and the handlers are made once.
    if (resultTree_ != nullptr) {
        return;
    }
    // Has to come before the tree and its model, since the model is given a plain pointer to the
    // 16-pixel list further down and does not own it.
    createRecoveryItemImageLists();

    // The file list.
    useCheckBoxes_ = cfgBool("main", "useCheckBoxes", false);
    NewFileListGrid_ = new TRecoveryDrawGrid(PanelTableItems_);
    NewFileListGrid_->setObjectName("NewFileListGrid");
    initFileListGrid();
    treeClickedLast_ = false;
    gridClickedLast_ = false;

    // The folder tree.
    resultTree_ = new TResultTreeView(PanelTreeViewRecover_);
    resultTree_->setObjectName("resultTree");
    if (PanelTreeViewRecover_->layout() == nullptr) {
        auto* column = new QVBoxLayout(PanelTreeViewRecover_);
        column->setContentsMargins(0, 0, 0, 0);
    }
    PanelTreeViewRecover_->layout()->addWidget(resultTree_);
    {
        // The tree's background takes the panel's window colour, so the tree looks like part of
        // the panel rather than a white field. The palette is copied, changed and set back,
        // because palette() gives a constant reference.
        QPalette palette = resultTree_->palette();
        palette.setColor(QPalette::Base, PanelTreeViewRecover_->palette().color(QPalette::Window));
        resultTree_->setPalette(palette);
    }
    TResultTreeModel* model = resultTree_->model();
    model->OnGetText = [this](TResultTreeNode* node, std::string& text) {
        resultTreeGetText(node, text);
    };
    model->OnGetImageIndex = [this](TResultTreeNode* node, bool expanded) {
        return resultTreeGetImageIndex(node, expanded);
    };
    model->OnChecked = [this](TResultTreeNode* node) { resultTreeChecked(node); };
    // A worker adds and sorts items while a scan runs; the tree reads them
    // only while the worker waits in a call here and shows its last texts
    // otherwise.
    model->OnCanRead = [this] { return resultsReadable(); };
    model->OnRefreshNeeded = [this] {
        // Repainting the viewport makes the view ask the model for texts and pictures again, which
        // replaces the stored answers shown while reading was refused.
        if (resultTree_ != nullptr) {
            resultTree_->viewport()->update();
        }
    };
    resultTree_->OnExpanding = [this](TResultTreeNode* node, bool& allowed) {
        resultTreeExpanding(node, allowed);
    };
    resultTree_->OnAfterPaint = [this](QObject* sender) { resultTreeAfterPaint(sender); };
    resultTree_->OnClick = [this](QObject* sender) { resultTreeClick(sender); };
    resultTree_->OnChange = [this](TResultTreeNode* node) { resultTreeChange(node); };
    resultTree_->OnFocusChanged = [this](TResultTreeNode* node) { resultTreeFocusChanged(node); };
    model->Images = ImageListRecoveryItem_;
    // Without check boxes both switches keep their default of false, so the tree shows no boxes
    // and passes no states between parents and children.
    if (useCheckBoxes_) {
        model->CheckSupport = true;
        model->AutoTristateTracking = true;
    }
    resultTree_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(resultTree_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        // For a scrolling view the signal's position is relative to the viewport, not to the whole
        // widget, so it is the viewport that maps it to the screen.
        form_.PopupMenuBrowse->popup(resultTree_->viewport()->mapToGlobal(pos));
    });

    // Pictures of folders and files ahead of the file-type icons, in the
    // order the image codes expect.
    for (const char* name : kTreePictures) {
        LoadPNG3(*ImageListRecoveryItem_, name);
    }
    for (const char* name : kLargePictures) {
        LoadPNG3(*ImageListRecoveryItemLarge_, name);
    }

    createThumbBrowser();
}

// Connects the grid's events to the methods of this class. The grid keeps no file data: texts come
// from the table model through listCellText, and check marks from the items through
// getItemCheckState.
void TResultViews::initFileListGrid() {
    TRecoveryDrawGrid* grid = NewFileListGrid_;
    if (PanelTableItems_->layout() == nullptr) {
        auto* column = new QVBoxLayout(PanelTableItems_);
        column->setContentsMargins(0, 0, 0, 0);
    }
    PanelTableItems_->layout()->addWidget(grid);
    // Editing is off and whole rows are selected while the user browses.
    // NewfileListGridEditingDone returns the grid to this same state after an edit.
    grid->setEditingEnabled(false);
    grid->autoAdvanceRight = true;
    grid->setColCount(kFileListColumnCount);
    grid->setRowSelect(true);
    grid->setShowGrid(false);
    grid->checkBoxColumn = useCheckBoxes_;
    if (useCheckBoxes_) {
        grid->OnGetCheckboxState = [this](int col, int row, TCheckBoxState& state) {
            // The cast relies on TCheckBoxState having the same numbers as getItemCheckState: 0, 1
            // and 2 for unchecked, checked and mixed. The setter below relies on it in the other
            // direction.
            state = static_cast<TCheckBoxState>(getItemCheckState(col, row));
        };
        grid->OnSetCheckboxState = [this](int col, int row, TCheckBoxState state) {
            // A check box is ticked by a click in the list; the click is
            // known before the mark is set, so the tree does not pass it on.
            NewfileListGridClick();
            setItemCheckState(col, row, static_cast<int>(state));
        };
    }
    grid->OnDblClick = [this] {
        // The action is looked up by name at the time of the double click, so it may be created
        // after the grid. If the form has no such action, the double click does nothing.
        if (auto* open = form_.findChild<QAction*>("ActionOpenItem")) {
            open->trigger();
        }
    };
    grid->OnDrawCell = [this](int col, int row, QPainter& painter, const QRect& rect,
                              TGridDrawState state) {
        NewfileListGridDrawCell(col, row, painter, rect, state);
    };
    grid->OnEditingDone = [this] { NewfileListGridEditingDone(); };
    grid->OnGetCellHint = [this](int col, int row, QString& hint) {
        NewfileListGridCellHint(col, row, hint);
    };
    grid->OnHeaderClick = [this](int col) { NewfileListGridHeaderClick(col); };
    grid->OnKeyDown = [this](int& key, Qt::KeyboardModifiers modifiers) {
        NewfileListGridKeyDown(key, modifiers);
    };
    grid->OnKeyPress = [this](QChar& key) { NewfileListGridKeyPress(key); };
    grid->OnSelectCell = [this](int col, int row, Qt::KeyboardModifiers modifiers,
                                bool& canSelect) {
        NewfileListGridSelectCell(col, row, modifiers, canSelect);
    };
    grid->OnResize = [this] { NewfileListGridResize(); };
    grid->OnClick = [this] { NewfileListGridClick(); };
    grid->PopupMenu = form_.PopupMenuBrowse;
    // Gives the columns their first widths now, without waiting for the grid's first resize event.
    NewfileListGridResize();
}

// ---- Models and the current item ----------------------------------------------------

bool TResultViews::resultsReadable() {
    // Without a recovery, without an active thread, or once that thread is done, nothing changes
    // the items and they can be read at any time.
    TRecoveryThread* thread = form_.recovery ? form_.recovery->getActiveRecoveryThread() : nullptr;
    if (thread == nullptr || thread->isOperationDone() || thread->isFinished()) {
        return true;
    }
    // While a worker is active, reading is allowed just for the length of a call that it made into
    // the form, because it stands still until that call returns.
    return form_.insideEngineCall();
}

// Called for an item the engine has added. The search results folder just updates the count in the
// progress window, if that is open; for other items the tree is painted and its first top node
// opened.
void TResultViews::itemAdded(TVolumeItem* item) {
    if (!form_.treeModel || item == nullptr) {
        return;
    }
    if (form_.recovery && item == form_.recovery->SearchResultsFolder) {
        if (form_.progressForm() != nullptr) {
            form_.progressForm()->setDescription(
                Format(kv::tr("search_itemsfound"), item->getChildCount(true)));
        }
        return;
    }
    if (resultTree_ == nullptr) {
        return;
    }
    // The worker waits for this call to return: the tree is read now, not
    // while the worker changes it.
    resultTree_->viewport()->repaint();
    TResultTreeNode* top = resultTree_->model()->getFirstTopNode();
    // Tested for each added item, so a first top node that is closed is opened again by the next
    // one. Depth 1 opens that node and leaves its sub-folders as they are.
    if (top != nullptr && !top->isExpanded()) {
        resultTree_->scrollIntoView(top);
        expandNodeLevels(top, 1);
    }
}

// ---- File list -----------------------------------------------------------------------

void TResultViews::NewfileListGridResize() {
    TRecoveryDrawGrid* grid = NewFileListGrid_;
    if (grid == nullptr) {
        return;
    }
    const double width = grid->width();
    // Column 0 stays in the grid without check boxes but gets width 0, so the column numbers are
    // the same in both modes.
    grid->setColWidth(0, useCheckBoxes_ ? kCheckBoxColumnWidth : 0);
    for (int col = 1; col < kFileListColumnCount; ++col) {
        // Widths are shares of the full grid width, rounded to the nearest pixel. At 800 pixels
        // the name column gets 800 / 3.4 = 235.3, so 235, and the size column 800 / 7.5 = 106.7,
        // so 107.
        grid->setColWidth(col,
                          static_cast<int>(std::nearbyint(width / kFileListColumns[col].divisor)));
    }
}

// Records that the user last acted in the list. While treeClickedLast_ is false, resultTreeChecked
// does not hand a node's mark on to the children of its item.
void TResultViews::NewfileListGridClick() {
    treeClickedLast_ = false;
    gridClickedLast_ = true;
}

void TResultViews::NewfileListGridEditButtonClick() {
    globalLogger().Log(TLogLevel::INFO, "TForm1.NewfileListGridEditButtonClick");
}

// Paints one cell: row 0 is the header, row 1 shows the model's row 0. The painter's state is
// saved once at the top, so each way out after that has to restore it.
void TResultViews::NewfileListGridDrawCell(int col, int row, QPainter& painter, const QRect& rect,
                                           unsigned /*state*/) {
    if (!form_.tableModel || NewFileListGrid_ == nullptr || col < 0 ||
        col >= kFileListColumnCount) {
        return;
    }
    painter.save();
    if (row == 0) {
        // The header: a two-part gradient and the column's title.
        painter.setPen(toQColor(clWindowText));
        // The halves meet without gap or overlap. For a cell at top 0 with height 25, middle is
        // 12: the upper half has 12 pixels and the lower 24 + 1 - 12 = 13, the + 1 being there
        // because QRect's bottom() is the last pixel inside.
        const int middle = rect.top() + rect.height() / 2;
        const QRect upper(rect.left(), rect.top(), rect.width(), middle - rect.top());
        const QRect lower(rect.left(), middle, rect.width(), rect.bottom() + 1 - middle);
        fillVertical(painter, upper, ScaleColor(kHeaderBaseColor, kHeaderShades[0]),
                     ScaleColor(kHeaderBaseColor, kHeaderShades[1]));
        fillVertical(painter, lower, ScaleColor(kHeaderBaseColor, kHeaderShades[2]),
                     ScaleColor(kHeaderBaseColor, kHeaderShades[3]));
        std::string title;
        // Without check boxes column 0 has no width, so its title is left out.
        if (col != 0 || useCheckBoxes_) {
            title = kv::tr(kFileListColumns[col].titleKey);
        }
        // The title's baseline area starts 20 pixels above the bottom.
        TextRectEllipsis(painter, rect, rect.left() + 5, rect.bottom() + 1 - 20,
                         QString::fromStdString(title), Qt::AlignLeft | Qt::AlignTop);
        painter.restore();
        return;
    }

    const int index = row - 1;
    // The grid can ask for rows the model does not have, for example while the two have different
    // row counts. Such a cell is left unpainted.
    if (index < 0 || index >= form_.tableModel->getRowCount()) {
        painter.restore();
        return;
    }
    // Selection is kept by model row, without the header, so index is passed and not row.
    // DrawCheckBox and getCheckBoxState below take the grid's own row.
    if (NewFileListGrid_->isSelected(index)) {
        painter.fillRect(rect, toQColor(clHighlight));
        painter.setPen(toQColor(clHighlightText));
    } else {
        painter.fillRect(rect, toQColor(clWhite));
        painter.setPen(toQColor(clWindowText));
    }
    int left = rect.left() + 5;
    // One past the last pixel, since QRect's right() is the last pixel inside. This way right -
    // left is a width without a further + 1.
    int right = rect.right() + 1;

    if (col == 0 && useCheckBoxes_) {
        const QRect box(left, rect.top(), right - left, rect.height());
        NewFileListGrid_->DrawCheckBox(painter, col, row, box,
                                       NewFileListGrid_->getCheckBoxState(col, row));
        painter.restore();
        return;
    }
    const std::string text = listCellText(index, col);
    if (col == 1 && ImageListRecoveryItem_ != nullptr) {
        const QPixmap icon = ImageListRecoveryItem_->picture(
            form_.imageCodeToIndex(form_.tableModel->getImageIndex(index)));
        if (!icon.isNull()) {
            painter.drawPixmap(left, rect.top() + (rect.height() - icon.height()) / 2, icon);
        }
        // Moves on by the list's width even when the picture is missing, so the names stay aligned
        // under each other.
        left += ImageListRecoveryItem_->width() + 5;
    }
    right -= 5;
    // A narrow column may have no room left for text. With 16-pixel pictures a name starts 26
    // pixels in and ends 5 before the edge, so a name column of 31 pixels or less shows no text.
    if (right > left) {
        const QRect textRect(left, rect.top(), right - left, rect.height());
        const int y = rect.top() + (rect.height() - painter.fontMetrics().height()) / 2;
        const int alignment = kFileListColumns[col].rightAligned ? Qt::AlignRight : Qt::AlignLeft;
        // Names come from the medium: plain text only.
        TextRectEllipsis(painter, textRect, left, y, QString::fromStdString(text),
                         alignment | Qt::AlignTop | Qt::TextSingleLine);
    }
    painter.restore();
}

// Both the drawing and the hint take their text from here, so the hint measures exactly what the
// cell shows. Here index is the model's row, counted without the header.
std::string TResultViews::listCellText(int index, int col) const {
    std::string text;
    form_.tableModel->getCellText(index, col, text);
    if (col == kDateColumn) {
        // The user's own date format rather than the model's fixed one.
        const auto* item = dynamic_cast<TVolumeItem*>(form_.tableModel->getRowObject(index));
        // A date of 0 means there is none to format; the text the model gave is kept.
        if (item != nullptr && item->getDateModified() != 0) {
            text = LocaleDateTimeText(item->getDateModified());
        }
    }
    return text;
}

// An empty hint means none is shown, so hint is cleared first and each early return leaves it that
// way. It is filled when the cell's text is wider than its room.
void TResultViews::NewfileListGridCellHint(int col, int row, QString& hint) {
    hint.clear();
    if (!form_.tableModel || NewFileListGrid_ == nullptr || col < 0 ||
        col >= kFileListColumnCount || row < 1 || row > form_.tableModel->getRowCount() ||
        (col == 0 && useCheckBoxes_)) {
        return;
    }
    // The room the drawing gives the text: five pixels each side, and the
    // picture before a name.
    int room = NewFileListGrid_->CellRect(col, row).width() - 10;
    if (col == 1 && ImageListRecoveryItem_ != nullptr) {
        room -= ImageListRecoveryItem_->width() + 5;
    }
    const QString text = QString::fromStdString(listCellText(row - 1, col));
    if (NewFileListGrid_->viewport()->fontMetrics().horizontalAdvance(text) > room) {
        hint = text;
    }
}

// Sets the row selection itself, then makes the first selected row's item the current one. A click
// on the header leaves selection and current item alone.
void TResultViews::NewfileListGridSelectCell(int /*col*/, int row, Qt::KeyboardModifiers modifiers,
                                             bool& canSelect) {
    canSelect = true;
    TRecoveryDrawGrid* grid = NewFileListGrid_;
    if (grid == nullptr || row < 1) {
        return;
    }
    const int index = row - 1;
    const bool shift = (modifiers & Qt::ShiftModifier) != 0;
    // The Command key of other systems is Ctrl here.
    const bool command = (modifiers & Qt::ControlModifier) != 0;
    // In check-box mode Shift and Ctrl are ignored and one row is selected at a time, since
    // several files are picked there by their check marks.
    if (!useCheckBoxes_ && shift) {
        const int first = grid->getFirstSelected();
        if (first >= 0 && first != index && index >= 0) {
            const int step = index > first ? 1 : -1;
            // Runs from the first selected row towards the clicked one in either direction. With
            // row 2 selected and row 5 clicked it selects 2, 3 and 4, and the call after the loop
            // adds 5. Rows selected before stay selected.
            for (int i = first; i != index; i += step) {
                grid->setSelection(i, true, false);
            }
            grid->setSelection(index, true, true);
        }
    } else if (!useCheckBoxes_ && command) {
        grid->setSelection(index, !grid->isSelected(index), true);
    } else {
        grid->setAllSelected(false, false);
        grid->setSelection(index, true, true);
    }
    TVolumeItem* item = nullptr;
    // The current item follows the first selected row, not the clicked one: after extending from
    // row 2 to row 5 it is the item of row 2. With nothing selected it becomes null.
    const int first = grid->getFirstSelected();
    if (first >= 0 && form_.tableModel) {
        item = asItem(form_.tableModel->getRowObject(first));
    }
    form_.setCurrItem(item);
    form_.UpdateActionStatus();
}

void TResultViews::NewfileListGridHeaderClick(int col) {
    globalLogger().LogFmt(TLogLevel::DEBUG,
                          "TForm1.NewfileListGridHeaderClick Header column %d for sorting clicked",
                          col);
    if (col < 0 || col >= kFileListColumnCount || kFileListColumns[col].sortKey == 0) {
        return;
    }
    const int key = kFileListColumns[col].sortKey;
    if (TVolume* volume = form_.recovery ? form_.recovery->getAnalyseVolume() : nullptr) {
        // A second click on the same column turns the direction round; a click on another column
        // keeps the present direction. Sorted by name with direction 1, a click on the size column
        // sorts by size, still with direction 1.
        if (volume->getSortType() == key) {
            volume->setSortDirection(volume->getSortDirection() == 0 ? 1 : 0);
        }
        volume->setSortType(key);
    }
    TBaseObject* data = nullptr;
    // The table is rebuilt for the folder selected in the tree. With no node selected the new
    // order is stored in the volume and shows when the next table model is made.
    if (resultTree_ != nullptr && ensureNodeData(resultTree_->getFirstSelected(), data)) {
        if (TVolumeItem* folder = asItem(data)) {
            // The model sorts the folder's children when it is made.
            form_.setTableModel(std::make_unique<TVolumeTableModel>(form_.recovery.get(), folder,
                                                                    ImageListRecoveryItem_));
        }
    }
}

// Stores the edited text in the current item: column 1 as its name, column 3 as its size. The edit
// is over whatever the text, so the grid goes back to browsing before anything is tested.
void TResultViews::NewfileListGridEditingDone() {
    globalLogger().Log(TLogLevel::INFO, "TForm1.NewfileListGridEditingDone");
    TRecoveryDrawGrid* grid = NewFileListGrid_;
    if (grid == nullptr) {
        return;
    }
    grid->setEditingEnabled(false);
    grid->setRowSelect(true);
    if (grid->editor() == nullptr || form_.currentItem == nullptr) {
        return;
    }
    const std::string text = grid->editorText().toStdString();
    // An empty text changes nothing. NewfileListGridKeyDown depends on this to cancel an edit.
    if (text.empty()) {
        return;
    }
    {
        // Other threads read names and sizes under the model lock.
        std::lock_guard guard(form_.modelLock);
        if (grid->Col() == 1) {
            form_.currentItem->setName(text);
        } else if (grid->Col() == 3) {
            // A text that is no whole number yields the item's present size, and a negative number
            // is dropped by the test below.
            const int64_t size = textToInt64(text, form_.currentItem->getSize());
            if (size >= 0) {
                form_.currentItem->setUserSize(size);
            }
        }
    }
    grid->invalidateGrid();
}

void TResultViews::NewfileListGridKeyDown(int& key, Qt::KeyboardModifiers modifiers) {
    TRecoveryDrawGrid* grid = NewFileListGrid_;
    if (grid == nullptr) {
        return;
    }
    // Escape counts without Shift, Ctrl or Alt; the keypad flag is masked out because it tells
    // where the key sits, not that another key is held.
    if (key == Qt::Key_Escape && (modifiers & ~Qt::KeypadModifier) == Qt::NoModifier &&
        grid->editorMode()) {
        // An emptied editor leaves everything as it was when editing ends.
        grid->setEditorText(QString());
        grid->setEditorMode(false);
        key = 0;
    }
}

// Letters typed while a cell is being edited belong to the editor, so the search is left out and
// the key passes on unchanged.
void TResultViews::NewfileListGridKeyPress(QChar& key) {
    if (NewFileListGrid_ == nullptr || NewFileListGrid_->editorMode()) {
        return;
    }
    SelectNextItemBeginningWithChar(key);
    // The list's own keyboard search would move the cursor a second time.
    key = QChar();
}

int TResultViews::getItemCheckState(int /*col*/, int row) {
    if (row < 1 || !form_.tableModel) {
        return 0;
    }
    const TVolumeItem* item = asItem(form_.tableModel->getRowObject(row - 1));
    if (item == nullptr) {
        return 0;
    }
    // The mixed flag is tested first, so an item that has both flags shows as mixed.
    if (item->isCheckedMixed()) {
        return 2;
    }
    return item->isChecked() ? 1 : 0;
}

// Takes a mark set in the list to the item, then to the sub-folder's node and the folder's node.
// Without a selected tree node nothing is marked, since there is no folder whose state could
// follow.
void TResultViews::setItemCheckState(int /*col*/, int row, int state) {
    if (row < 1 || !form_.tableModel || resultTree_ == nullptr) {
        return;
    }
    TResultTreeNode* folderNode = resultTree_->getFirstSelected();
    if (folderNode == nullptr) {
        return;
    }
    TVolumeItem* item = asItem(form_.tableModel->getRowObject(row - 1));
    if (item == nullptr) {
        return;
    }
    // Done before the rows are counted below, so the count includes the new mark. Just state 1
    // checks the item; 0 and 2 both uncheck it.
    item->setChecked(state == 1);

    // A sub-folder's node shows the same mark.
    TResultTreeModel* model = resultTree_->model();
    if (item->isContainer() && item->getIndexInParent() != -1) {
        // Looked up by the item's index in its parent and not by its row, because the list also
        // holds files, for which the tree may have no node at that position.
        if (TResultTreeNode* child = findChildNodeByIndex(folderNode, item->getIndexInParent())) {
            resultTree_->expandNode(folderNode);
            // Setting a node's state calls resultTreeChecked, which writes the flags of that
            // node's item. The list click has cleared treeClickedLast_, so the call does not go on
            // to overwrite the item's children.
            model->setCheckState(child, nodeStateOf(state));
        }
    }

    // The folder's node: checked when every row is, unchecked when none is.
    bool all = true;
    bool none = true;
    const int rows = form_.tableModel->getRowCount();
    for (int r = 0; r < rows; ++r) {
        const TVolumeItem* rowItem = asItem(form_.tableModel->getRowObject(r));
        const bool checked = rowItem != nullptr && rowItem->isChecked();
        // Three rows marked yes, no, yes leave both all and none false, which gives Mixed below;
        // yes, yes, yes keeps all true. A row without an item counts as unchecked.
        all = all && checked;
        none = none && !checked;
    }
    model->setCheckState(folderNode, all    ? TNodeCheckState::Checked
                                     : none ? TNodeCheckState::Unchecked
                                            : TNodeCheckState::Mixed);
}

// Finds the next child of the selected folder whose name starts with the character, ignoring case,
// and wraps round to the top. Works for the thumbnails or the list, whichever has the user's
// attention.
void TResultViews::SelectNextItemBeginningWithChar(QChar ch) {
    globalLogger().Log(TLogLevel::INFO, "TForm1.SelectNextItemBeginningWithChar");
    if (!form_.treeModel || !form_.tableModel || form_.currentItem == nullptr ||
        form_.currentItem->getParent() == nullptr || resultTree_ == nullptr ||
        NewFileListGrid_ == nullptr) {
        return;
    }
    TVolumeItem* folder = getNodeItem(resultTree_->getFirstSelected());
    if (folder == nullptr) {
        return;
    }
    const int count = static_cast<int>(folder->getChildCount(true));
    // The focused thumbnails' selection counts; otherwise the list's.
    const bool onThumbnails = thumbBrowser_ != nullptr && thumbBrowser_->hasFocus();
    const int position =
        onThumbnails ? thumbBrowser_->getFirstSelected() : NewFileListGrid_->getFirstSelected();
    // The selection can lie beyond the folder's children if the views and the folder are out of
    // step; the search is then given up.
    if (position >= count) {
        return;
    }
    const QChar wanted = ch.toUpper();
    int found = -1;
    int fallback = -1;
    // With Ant, Bob, Axe and row 0 selected, "a" meets Ant first and keeps it as the fallback,
    // then finds Axe at 2. Pressed again from row 2, nothing follows, so the fallback 0 is taken.
    // With no selection, a position of -1, the first match wins.
    for (int i = 0; i < count; ++i) {
        const TVolumeItem* child = folder->getChild(static_cast<uint32_t>(i), true);
        if (child == nullptr) {
            continue;
        }
        const QString name = QString::fromStdString(child->getName());
        if (name.isEmpty() || name.front().toUpper() != wanted) {
            continue;
        }
        if (i > position) {
            found = i;
            break;
        }
        if (fallback < 0) {
            fallback = i;
        }
    }
    if (found < 0) {
        found = fallback;
    }
    if (found < 0) {
        return;
    }
    if (onThumbnails) {
        thumbBrowser_->setAllSelected(false);
        thumbBrowser_->setSelected(found, true);
    } else {
        // The child's index is also its thumbnail's index; the list has the header in row 0, so
        // its row is one higher.
        NewFileListGrid_->setRow(found + 1);
        NewFileListGrid_->repaintGrid();
    }
    form_.setCurrItem(folder->getChild(static_cast<uint32_t>(found), true));
}

// ---- Folder tree ---------------------------------------------------------------------

bool TResultViews::ensureNodeData(TResultTreeNode* node, TBaseObject*& data) {
    data = nullptr;
    if (node == nullptr) {
        return false;
    }
    if (node->data == nullptr && form_.treeModel) {
        // Top-level nodes have no parent object and are filled when made.
        TResultTreeNode* parent = node->getParent();
        // Goes up one level and no further: the parent must have been filled already. Going down
        // from a top node, as the view does, meets that condition.
        if (parent != nullptr && parent->data != nullptr) {
            node->data = form_.treeModel->getChild(parent->data, node->getIndex());
        }
    }
    data = node->data;
    return data != nullptr;
}

// Reads what the node holds and does not fill it, unlike ensureNodeData; a node not yet filled
// gives null.
TVolumeItem* TResultViews::getNodeItem(TResultTreeNode* node) {
    return node != nullptr ? asItem(node->data) : nullptr;
}

void TResultViews::resultTreeGetText(TResultTreeNode* node, std::string& text) {
    TBaseObject* data = nullptr;
    if (!form_.treeModel || resultTree_ == nullptr || !ensureNodeData(node, data)) {
        return;
    }
    // The flag lets one round of painting save the status text once. Without it the second node's
    // call would save the waiting text as if it were the original.
    if (!statusTextSaved_) {
        savedStatusText_ = form_.StatusBarPanels[1]->text().toStdString();
        statusTextSaved_ = true;
        form_.setCursor(Qt::WaitCursor);
        form_.StatusBarPanels[1]->setText(
            QString::fromStdString(kv::tr("other_waitForTreeExpanding")));
        // Texts asked outside a paint get their text back all the same.
        QTimer::singleShot(0, this, [this] { resultTreeAfterPaint(resultTree_); });
    }
    TResultTreeModel* model = resultTree_->model();
    // Sent with each request for the text, not just the first, so a folder that has gained or lost
    // sub-folders since then gets its new count when it is painted.
    model->setChildCount(node, form_.treeModel->getChildCount(data));
    form_.treeModel->getText(data, text);
    model->setCheckType(node, true);
}

// Undoes what resultTreeGetText did to status bar and cursor. Runs after each paint, and returns
// at once when nothing was saved.
void TResultViews::resultTreeAfterPaint(QObject* /*sender*/) {
    if (!statusTextSaved_) {
        return;
    }
    form_.StatusBarPanels[1]->setText(QString::fromStdString(savedStatusText_));
    form_.unsetCursor();
    savedStatusText_.clear();
    statusTextSaved_ = false;
}

int TResultViews::resultTreeGetImageIndex(TResultTreeNode* node, bool expanded) {
    TBaseObject* data = nullptr;
    if (!form_.treeModel || !ensureNodeData(node, data)) {
        return -1;
    }
    return form_.imageCodeToIndex(form_.treeModel->getImageIndex(data, expanded));
}

// Copies a node's state into its item's flags. Reached from clicks in the tree as well as from
// setItemCheckState, and treeClickedLast_ tells the two apart.
void TResultViews::resultTreeChecked(TResultTreeNode* node) {
    TBaseObject* data = nullptr;
    ensureNodeData(node, data);
    TVolumeItem* item = asItem(data);
    if (item == nullptr) {
        return;
    }
    const TNodeCheckState state = node->getCheckState();
    // The mixed flag is cleared first and set again just for Mixed; otherwise an item that was
    // mixed would go on showing as mixed after it was checked, because getItemCheckState tests
    // that flag first.
    item->setCheckedMixed(false);
    switch (state) {
        case TNodeCheckState::Unchecked:
            item->setChecked(false);
            break;
        case TNodeCheckState::Checked:
            item->setChecked(true);
            break;
        case TNodeCheckState::Mixed:
            item->setCheckedMixed(true);
            break;
    }
    // Passing the mark on covers the files, which the tree's own tracking does not reach when they
    // have no nodes. A mixed state is not passed on, as it says nothing about a single child.
    if (treeClickedLast_ && state != TNodeCheckState::Mixed) {
        const bool checked = item->isChecked();
        const uint32_t count = item->getChildCount(true);
        for (uint32_t i = 0; i < count; ++i) {
            // Goes one level down. Deeper levels are not touched by this loop.
            if (TVolumeItem* child = item->getChild(i, true)) {
                child->setChecked(checked);
            }
        }
    }
    // The view that shows, thumbnails or list.
    if (thumbBrowser_ != nullptr && PageControlRecover_->currentWidget() == TabSheetThumbnails_) {
        thumbBrowser_->viewport()->update();
    } else if (NewFileListGrid_ != nullptr) {
        NewFileListGrid_->invalidateGrid();
    }
}

void TResultViews::resultTreeClick(QObject* /*sender*/) {
    treeClickedLast_ = true;
    gridClickedLast_ = false;
}

// Shows the selected folder in the list through a new table model and makes the folder the current
// item. When the selection becomes empty, the list keeps showing the last folder.
void TResultViews::resultTreeChange(TResultTreeNode* node) {
    TBaseObject* data = nullptr;
    if (!form_.treeModel || !ensureNodeData(node, data)) {
        return;
    }
    TVolumeItem* folder = asItem(data);
    if (folder == nullptr) {
        return;
    }
    form_.setTableModel(
        std::make_unique<TVolumeTableModel>(form_.recovery.get(), folder, ImageListRecoveryItem_));
    form_.setCurrItem(folder);
}

void TResultViews::resultTreeFocusChanged(TResultTreeNode* /*node*/) {
    // The list's selection is dropped just when the tree has the keyboard focus. A focus change
    // made by the program while the user works in the list leaves the rows selected.
    if (resultTree_ != nullptr && NewFileListGrid_ != nullptr && resultTree_->isVisible() &&
        resultTree_->hasFocus()) {
        NewFileListGrid_->setAllSelected(false, true);
    }
}

// Leaves allowed as it was passed in, so no node is kept closed from here.
void TResultViews::resultTreeExpanding(TResultTreeNode* /*node*/, bool& /*allowed*/) {}

namespace {

// Brings the node's children up to date with the tree model, as painting the
// node would: a node that was never shown gets its children, and a folder
// that gained or lost sub-folders since it was last shown gets them anew.
void refreshChildNodes(TResultTreeView& tree, TTreeModelInterface* treeModel,
                       TResultTreeNode* node) {
    // Runs the text handler for a node that was not filled yet, which sets its data as well as its
    // child count; the test of node->data below depends on that.
    tree.model()->initializeNode(node);
    if (treeModel != nullptr && node->data != nullptr) {
        // A changed count makes the child nodes anew, so pointers to children of this node taken
        // earlier must not be used after this call. The node itself stays.
        tree.model()->setChildCount(node, treeModel->getChildCount(node->data));
    }
}

}  // namespace

// Searches the direct children alone and compares object references, so two items with the same
// name are told apart. Children met on the way get their data filled.
TResultTreeNode* TResultViews::findChildNodeOfItem(TResultTreeNode* parent, TVolumeItem* item) {
    if (parent == nullptr || resultTree_ == nullptr) {
        return nullptr;
    }
    refreshChildNodes(*resultTree_, form_.treeModel.get(), parent);
    for (int i = 0; i < parent->getChildCount(); ++i) {
        TResultTreeNode* child = parent->getChild(i);
        TBaseObject* data = nullptr;
        if (ensureNodeData(child, data) && data == item) {
            return child;
        }
    }
    return nullptr;
}

// Finds the child whose item has this index in its parent. That index is the engine's and can
// differ from the node's position in the tree, so getChild(index) would not do.
TResultTreeNode* TResultViews::findChildNodeByIndex(TResultTreeNode* parent, int index) {
    if (parent == nullptr || index < 0 || resultTree_ == nullptr) {
        return nullptr;
    }
    refreshChildNodes(*resultTree_, form_.treeModel.get(), parent);
    for (int i = 0; i < parent->getChildCount(); ++i) {
        TResultTreeNode* child = parent->getChild(i);
        TBaseObject* data = nullptr;
        if (!ensureNodeData(child, data)) {
            // A child whose data cannot be filled is passed over and the search goes on with its
            // siblings.
            continue;
        }
        const TVolumeItem* item = asItem(data);
        if (item != nullptr && item->getIndexInParent() == index) {
            return child;
        }
    }
    return nullptr;
}

// Depth counts the levels to open: 1 opens the node alone, 2 the node and its children. The
// recursion ends at depth 0, so the calls made for the children of the last level return at once.
void TResultViews::expandNodeLevels(TResultTreeNode* node, int depth) {
    if (node == nullptr || depth < 1 || resultTree_ == nullptr) {
        return;
    }
    resultTree_->expandNode(node);
    // A node that has not been painted yet has no known child count. Filling it here creates the
    // children the loop goes through.
    resultTree_->model()->initializeNode(node);
    for (int i = 0; i < node->getChildCount(); ++i) {
        expandNodeLevels(node->getChild(i), depth - 1);
    }
}

}  // namespace kv
