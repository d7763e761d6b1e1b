// The sector viewer's window: layout, menus, opening and closing a disk, the
// side panel and the selection, dump, search and block-offset commands. The
// binary save of a selection is in diskviewersave.cpp.
#include "dialogs/diskviewer.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QResizeEvent>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>

#include "dialogs/dialoghelpers.h"
#include "dialogs/dialogmessages.h"
#include "dialogs/diskviewerofsfrm.h"
#include "dialogs/diskviewersearchfrm.h"
#include "dialogs/hexeditor.h"
#include "dialogs/saveprogress.h"
#include "dialogs/spin64.h"
#include "disks/disks.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"
#include "foundation/lang.h"
#include "foundation/logging.h"

namespace kv {

namespace {

void logDiskViewerInfo(std::string_view text) {
    globalLogger().Log(TLogLevel::INFO, text);
}

}  // namespace

// The order here matters. buildLayout creates HexEditor and the side panel fields, which have no
// initial value until then, and buildMenus and the callbacks below use them. Either window pointer
// may be null, so each later use of search_ and offsets_ tests it first.
TFormDiskViewer::TFormDiskViewer(TFormSearch* search, TFormOfs* offsets, QWidget* parent)
    : QMainWindow(parent), search_(search), offsets_(offsets) {
    globalLogger().Log(TLogLevel::DEBUG, "TFormDiskViewer.FormCreate");
    setObjectName("FormDiskViewer");
    // This comes before the widgets exist, yet resizeEvent needs them. It works because Qt holds
    // back the resize event of a hidden window until it is shown, when buildLayout has long run.
    resize(1085, 595);
    buildLayout();
    buildMenus();
    // Escape closes the viewer as it closes the program's dialogs.
    connect(new QShortcut(QKeySequence(Qt::Key_Escape), this), &QShortcut::activated, this,
            &QWidget::close);

    // The grid reports back through these two callbacks: cursor moves refill the side panel,
    // selection changes rewrite its selection text. They capture this, which is sound because the
    // grid is a descendant of the viewer and dies with it.
    HexEditor->OnCursorChange = [this](THexEditor*, int64_t offset) { showCursorInfo(offset); };
    HexEditor->OnSelectionChange = [this](THexEditor*, int64_t start, int64_t end) {
        HexEditorSelectionChange(start, end);
    };
    HexEditor->setSearchPos(0);
    HexEditor->setSearchBlockOffset(-1);

    setWindowTitle(qs(kv::tr("diskviewer_caption")));
    LabelByteOfs->setText(qs(kv::tr("diskviewer_byteoffset")));
    LabelBlockOfs->setText(qs(kv::tr("diskviewer_blockoffset")));
    LabelDiskBlock->setText(qs(kv::tr("diskviewer_diskblock")));
    selectionCaption_ = kv::tr("diskviewer_selection");

    // The three windows are linked to each other here: both tools learn their viewer, the search
    // window gets the offset list and the offset list gets the search window. A missing partner is
    // passed on as null.
    if (offsets_) {
        offsets_->setDiskViewer(this);
    }
    if (search_) {
        search_->setDiskViewer(this);
        search_->setOffsetList(offsets_);
    }
    if (offsets_) {
        offsets_->setSearchWindow(search_);
    }
    // The search and offset windows float over the viewer: its own dialogs
    // (Save As, messages) then come up above them, not hidden behind.
    for (QWidget* tool : std::initializer_list<QWidget*>{search_, offsets_}) {
        if (tool != nullptr) {
            // Or-ing in Qt::Tool keeps the tool a separate window although it now has a parent;
            // without a window flag it would be embedded in the viewer. Qt also hides a widget
            // when its parent changes, so the tools start hidden.
            tool->setParent(this, tool->windowFlags() | Qt::Tool);
        }
    }
}

TFormDiskViewer::~TFormDiskViewer() {
    globalLogger().Log(TLogLevel::DEBUG, "TFormDiskViewer.FormDestroy");
    // The windows belong to whoever made them, not to the viewer. Only the
    // children are looked at: a window freed before the viewer is no longer
    // one of them.
    const QObjectList children = this->children();
    // The loop walks a copy of the child list because setParent removes the tool from the
    // original. A tool left in the list would be deleted by QObject's destructor together with the
    // viewer, although its maker still owns it.
    for (QObject* child : children) {
        if (child == search_ || child == offsets_) {
            auto* tool = static_cast<QWidget*>(child);
            tool->setParent(nullptr, tool->windowFlags());
        }
    }
    // FormClose is not used here, since it would call hide() on tool windows that may have been
    // freed already. The rest follows the order of releaseDisk: the grid lets go of the stream,
    // the stream is freed, then the disk it reads from is closed.
    HexEditor->setStopSearch(true);
    HexEditor->setStream(nullptr);
    diskStream_.reset();
    if (disk_) {
        disk_->close();
    }
}

// Builds the caption line on top and, below it, the grid beside the side panel. The signal
// connections come last, once both spin fields have their limits.
void TFormDiskViewer::buildLayout() {
    auto* central = new QWidget(this);
    Panel3 = named(new QLabel(central), "Panel3");
    Panel3->setFixedHeight(24);
    Panel3->setFrameShape(QFrame::StyledPanel);
    Panel1 = named(new QWidget(central), "Panel1");
    HexEditor = new THexEditor(Panel1);
    auto* gridLayout = new QVBoxLayout(Panel1);
    gridLayout->setContentsMargins(0, 0, 0, 0);
    gridLayout->addWidget(HexEditor);

    Panel2 = named(new QWidget(central), "Panel2");
    Panel2->setFixedWidth(kSidePanelWidth);
    LabelByteOfs = named(new QLabel(Panel2), "LabelByteOfs");
    SpinEditCursorOfs = named(new TSpinEdit64(Panel2), "SpinEditCursorOfs");
    SpinEditCursorOfs->SetMaxValue(kMaxCursorOffset);
    SpinEditCursorOfs->SetIncrement(1);
    LabelHexOfs = named(new QLabel(Panel2), "LabelHexOfs");
    LabelBlockOfs = named(new QLabel(Panel2), "LabelBlockOfs");
    LabelBlkOfsVal = named(new QLabel(Panel2), "LabelBlkOfsVal");
    LabelBlkOfsVal->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    LabelDiskBlock = named(new QLabel(Panel2), "LabelDiskBlock");
    SpinEditCursorBlk = named(new TSpinEdit64(Panel2), "SpinEditCursorBlk");
    // The two limits match for 512-byte blocks: block 2^51 times 2^9 bytes is offset 2^60. With
    // larger blocks the highest block numbers exceed the offset limit, which
    // SpinEditCursorBlkChange deals with.
    SpinEditCursorBlk->SetMaxValue(kMaxCursorBlock);
    LabelSelInfo = named(new QLabel(Panel2), "LabelSelInfo");
    LabelSelInfo->setWordWrap(true);
    // The selection text has three lines (caption, range, size), so the label reserves height for
    // them and the panel does not jump when the first selection appears.
    LabelSelInfo->setMinimumHeight(48);
    auto* side = new QVBoxLayout(Panel2);
    side->addWidget(LabelByteOfs);
    side->addWidget(SpinEditCursorOfs);
    side->addWidget(LabelHexOfs);
    auto* blockLine = new QHBoxLayout;
    blockLine->addWidget(LabelBlockOfs);
    blockLine->addWidget(LabelBlkOfsVal);
    side->addLayout(blockLine);
    side->addWidget(LabelDiskBlock);
    side->addWidget(SpinEditCursorBlk);
    side->addWidget(LabelSelInfo);
    side->addStretch();

    // The offsets in the side panel get the digits of the grid's widest
    // offset (100 TiB), not of the highest value they take: the panel can
    // then give way to the grid on a small screen.
    for (TSpinEdit64* edit : {SpinEditCursorOfs, SpinEditCursorBlk}) {
        // With the Ignored policy the layout disregards the width hints of the field, which Qt
        // derives from the highest value. The vertical policy is kept, so the height stays normal.
        edit->setSizePolicy(QSizePolicy::Ignored, edit->sizePolicy().verticalPolicy());
    }
    body_ = new QHBoxLayout;
    // The stretch factor gives the grid the width that the fixed side panel leaves. The layout is
    // kept in body_ because fitSidePanel needs its spacing.
    body_->addWidget(Panel1, 1);
    body_->addWidget(Panel2);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->addWidget(Panel3);
    layout->addLayout(body_, 1);
    setCentralWidget(central);

    // valueChanged also fires when the program itself writes a value, as showCursorInfo does. The
    // handlers therefore test updating_ to tell typing from refreshing.
    connect(SpinEditCursorOfs, &QDoubleSpinBox::valueChanged, this,
            [this] { SpinEditCursorOfsChange(); });
    connect(SpinEditCursorBlk, &QDoubleSpinBox::valueChanged, this,
            [this] { SpinEditCursorBlkChange(); });
}

void TFormDiskViewer::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    fitSidePanel();
}

// Gives the side panel what is left beside a grid at full width, within limits. For example, with
// a window of 1085, margins of 2 and 2, spacing 6 and a grid of 900, room is 175. If least is 163,
// the panel becomes 175 wide; a grid of 800 would leave 275, cut to 200, and a grid of 950 would
// leave 125, raised to 163.
void TFormDiskViewer::fitSidePanel() {
    const QMargins margins = centralWidget()->layout()->contentsMargins();
    const int room =
        width() - margins.left() - margins.right() - body_->spacing() - HexEditor->fullWidth();
    const int digits = QFontMetrics(SpinEditCursorOfs->font()).horizontalAdvance("109951162777600");
    const QMargins side = Panel2->layout()->contentsMargins();
    // The digits, the spin buttons and the frame.
    const int least = digits + side.left() + side.right() + 40;
    // The inner min keeps the lower bound from exceeding the upper one when a large font makes
    // least greater than 200; std::clamp has undefined behaviour with crossed bounds.
    Panel2->setFixedWidth(std::clamp(room, std::min(least, kSidePanelWidth), kSidePanelWidth));
}

// Makes an action owned by the window, with its text looked up by key. The shortcut stays dead
// until the caller adds the action to a menu or to the window itself. An empty key sequence means
// no shortcut.
QAction* TFormDiskViewer::addCommand(const char* name, const char* key,
                                     const QKeySequence& shortcut,
                                     void (TFormDiskViewer::*handler)()) {
    auto* action = new QAction(qs(kv::tr(key)), this);
    action->setObjectName(name);
    action->setShortcut(shortcut);
    connect(action, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
    return action;
}

void TFormDiskViewer::buildMenus() {
    using V = TFormDiskViewer;
    // Main menu. Its items carry the live shortcuts; the pop-up twins of the
    // edit items only show them, since two actions with one shortcut in a
    // window would cancel each other out.
    QMenu* menuSearch = menuBar()->addMenu(qs(kv::tr("diskviewer_menu_search")));
    menuSearch->setObjectName("MenuItemSearch");
    menuSearch->addAction(addCommand("MenuItemSettings", "diskviewer_menu_settings",
                                     QKeySequence("Ctrl+F"), &V::MenuItemSettingsClick));
    menuSearch->addAction(addCommand("MenuItemResults", "diskviewer_menu_results",
                                     QKeySequence("Ctrl+R"), &V::MenuItemResultsClick));
    QMenu* menuEdit = menuBar()->addMenu(qs(kv::tr("diskviewer_menu_edit")));
    menuEdit->setObjectName("MenuItemEdit");
    // One row describes a command that appears in both the Edit menu and the pop-up menu. The two
    // actions differ in name and text but call the same handler.
    struct Twin {
        const char* menuName;
        const char* menuKey;
        const char* popupName;
        const char* popupKey;
        const char* shortcut;
        void (V::*handler)();
    };
    // The row order counts: the pop-up menu is filled by index further down, with rows 0 to 2
    // (selection) before the add-offset command and the remaining rows (dumps and save) after it.
    // A new row must be placed with that split in mind.
    const Twin twins[] = {
        {"MenuItemSetSelStart", "diskviewer_menu_setSelStart", "PMenuItemSelStart",
         "diskviewer_popup_setselstart", "Alt+1", &V::PMenuItemSelStartClick},
        {"MenuItemSetSelEnd", "diskviewer_menu_setSelEnd", "PMenuItemSelEnd",
         "diskviewer_popup_setselend", "Alt+2", &V::PMenuItemSelEndClick},
        {"MenuItemSelectAll", "diskviewer_menu_selectAll", "PMenuItemSelAll",
         "diskviewer_popup_selall", "Ctrl+A", &V::PMenuItemSelAllClick},
        {"MenuItemDumpSelToLog", "diskviewer_menu_dumpSelToLog", "PMenuItemDumpToLog",
         "diskviewer_popup_dumptolog", "Ctrl+L", &V::PMenuItemDumpToLogClick},
        {"MenuItemDumpSelToClipbrd", "diskviewer_menu_dumpSelToClipBrd", "PMenuItemDumpToClipBrd",
         "diskviewer_popup_dumpToClipbrd", "Ctrl+C", &V::PMenuItemDumpToClipBrdClick},
        {"MenuItemCopySelToFile", "diskviewer_menu_copySelToFile", "PMenuItemSaveSelToFile",
         "diskviewer_popup_saveSelAsBinToFile", "Ctrl+S", &V::PMenuItemSaveSelToFileClick},
    };
    std::vector<QAction*> popupTwins;
    for (const Twin& t : twins) {
        menuEdit->addAction(addCommand(t.menuName, t.menuKey, QKeySequence(t.shortcut), t.handler));
        QAction* twin = addCommand(t.popupName, t.popupKey, QKeySequence(), t.handler);
        // QMenu draws the text after a tab in its shortcut column, so the twin shows the keys
        // without owning them.
        twin->setText(twin->text() + "\t" +
                      QKeySequence(t.shortcut).toString(QKeySequence::NativeText));
        popupTwins.push_back(twin);
    }

    // Pop-up menu, also the grid's. Its own commands with shortcuts are
    // added to the window too, so that the shortcuts work without the menu.
    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName("PopupMenu1");
    const auto own = [this](QAction* action) {
        addAction(action);
        PopupMenu1->addAction(action);
    };
    own(addCommand("PMenuItemSetSearchStart", "diskviewer_popup_setsearchstart",
                   QKeySequence("Ctrl+T"), &V::PMenuItemSetSearchStartClick));
    own(addCommand("PMenuItemSearch", "diskviewer_popup_search", QKeySequence(Qt::Key_F3),
                   &V::PMenuItemSearchClick));
    PopupMenu1->addSeparator();
    // The three selection commands; the bound must change if a selection row is added to twins.
    for (size_t i = 0; i < 3; ++i) {
        PopupMenu1->addAction(popupTwins[i]);
    }
    own(addCommand("PMenuItemAddOfs", "diskviewer_popup_addofs", QKeySequence("Ctrl+O"),
                   &V::PMenuItemAddOfsClick));
    for (size_t i = 3; i < popupTwins.size(); ++i) {
        PopupMenu1->addAction(popupTwins[i]);
    }
    PopupMenu1->addSeparator();
    PopupMenu1->addAction(addCommand("PMenuItemSetDiskOfs", "diskviewer_popup_setdiskofs",
                                     QKeySequence(), &V::PMenuItemSetDiskOfsClick));
    PopupMenu1->addAction(addCommand("PMenuItemResetDiskOfs", "diskviewer_popup_resetdiskofs",
                                     QKeySequence(), &V::MenuItemResetDiskOfsClick));
    // With this policy Qt emits customContextMenuRequested instead of calling the grid's own
    // context menu handler. The position arrives in widget coordinates and has to be mapped to the
    // screen for popup().
    HexEditor->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(HexEditor, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { PopupMenu1->popup(HexEditor->mapToGlobal(pos)); });
}

// ---- Opening and closing ---------------------------------------------------------

void TFormDiskViewer::ShowDisk(TDisk* disk) {
    if (!disk) {
        return;
    }
    globalLogger().LogFmt(TLogLevel::INFO, "TFormDiskViewer.ShowDisk: %s", disk->getName());
    // The refusal also holds for the disk that is already shown; the window must be closed before
    // ShowDisk takes effect again.
    if (isVisible()) {
        logDiskViewerInfo(
            "TFormDiskViewer.ShowDisk: second window instance is not allowed! Exiting.");
        return;
    }
    if (disk_) {
        FormClose();  // hidden without closing: give the last disk back first
    }
    disk_ = disk;
    disk_->open(false);
    const int64_t size = disk_->getSize();
    // The caption is more than decoration: getSelectionDump reads it back from Panel3 to name the
    // disk in the header of a dump.
    const std::string caption = disk_->getName() + " / " +
                                FormatByteSize(static_cast<uint64_t>(size)) + " / " +
                                Format("%d", size) + " Bytes";
    Panel3->setText(qs(caption));
    if (offsets_) {
        offsets_->setDiskCaption(caption);
    }
    if (search_) {
        // A start position set on the previous disk has no meaning on this one, so searching
        // begins at offset 0.
        search_->setSearchPos(0);
    }
    diskStream_ = std::make_unique<TDiskStream>(disk_);
    // The grid gets a plain pointer while diskStream_ keeps ownership, so the stream must be
    // detached from the grid before it is replaced or freed.
    HexEditor->setStream(diskStream_.get());
    HexEditor->setBlockSize(static_cast<int32_t>(disk_->getBlockSize()));
    // The side panel tells where the cursor stands from the start.
    showCursorInfo(std::max<int64_t>(HexEditor->SelStart(), 0));
    show();
}

// Closing has two paths. When idle, FormClose gives back the disk and the event goes on to Qt.
// While a save or search is running, the disk is released, the event is ignored and close() is
// tried again every 10 ms until the operation has returned.
void TFormDiskViewer::closeEvent(QCloseEvent* event) {
    // A save or a search runs inside a handler further down the stack and
    // still reads the disk: ask it to stop and close once it has returned.
    if (saving_ || HexEditor->isSearching()) {
        // Both kinds of stop are requested without asking which operation is running: saveState_
        // is the signal for a save, the grid's stop flag the one for a search.
        saveState_ = ssStopRequested;
        HexEditor->setStopSearch(true);
        if (search_ && search_->SearchState() == TFormSearch::ssSearching) {
            search_->setSearchState(TFormSearch::ssIdle);
        }
        // The caller may free the disk as soon as close() returns (a rebuild
        // of the disk list does). The save and the search read nothing more
        // once they see the stop, so the disk is given back now.
        releaseDisk();
        event->ignore();
        // Repeated close requests share one timer. The flag is cleared before close() is called,
        // so that this attempt can start the next timer if the operation is still running. Passing
        // this as context drops the timer if the viewer is destroyed first.
        if (!closePending_) {
            closePending_ = true;
            QTimer::singleShot(10, this, [this] {
                closePending_ = false;
                close();
            });
        }
        return;
    }
    FormClose();
    QMainWindow::closeEvent(event);
}

// Also called directly by ShowDisk, so it must not depend on a close event. After a delayed close
// the disk is already gone, and releaseDisk then finds nothing left to close.
void TFormDiskViewer::FormClose() {
    logDiskViewerInfo("TFormDiskViewer.FormClose");
    HexEditor->setStopSearch(true);
    if (search_) {
        search_->hide();
    }
    if (offsets_) {
        offsets_->hide();
    }
    releaseDisk();
}

// The users go before what they use: grid, stream, disk. Clearing disk_ makes a second call
// harmless and switches off the handlers that test it.
void TFormDiskViewer::releaseDisk() {
    HexEditor->setStream(nullptr);
    diskStream_.reset();
    if (disk_) {
        disk_->close();
        disk_ = nullptr;
    }
}

// ---- Side panel --------------------------------------------------------------------

void TFormDiskViewer::showCursorInfo(int64_t offset) {
    // The block size and shift come from the disk, and the grid's callback can arrive when none is
    // open.
    if (!disk_) {
        return;
    }
    // Without the flag, each SetValue below would run its change handler and move the cursor
    // again; the block field would even pull it back to the start of the block.
    updating_ = true;
    SpinEditCursorOfs->SetValue(offset);
    LabelHexOfs->setText(qs(Format("0x%xh", offset)));
    // The mask and the shift below split the offset into block and remainder, which requires a
    // block size that is a power of two. With 512-byte blocks, offset 1300 gives 1300 & 511 = 276
    // in block 1300 >> 9 = 2.
    LabelBlkOfsVal->setText(
        qs(Format("%d", offset & static_cast<int64_t>(disk_->getBlockSize() - 1))));
    // The value is read back from the offset field, so the block number agrees with what that
    // field accepted.
    SpinEditCursorBlk->SetValue(SpinEditCursorOfs->Value() >> disk_->getBlockShift());
    updating_ = false;
}

// The common path for both spin fields. The offset is not compared with the disk size here;
// selectedRange does that before a dump.
void TFormDiskViewer::setCursorOffset(int64_t offset) {
    showCursorInfo(offset);
    // Set again because showCursorInfo cleared it on return.
    updating_ = true;
    HexEditor->setSelStart(offset);
    // -1 marks the end as unset, so the selection counts as the single byte at offset.
    HexEditor->setSelEnd(-1);
    updating_ = false;
    HexEditor->goToOffset(offset);
}

void TFormDiskViewer::SpinEditCursorOfsChange() {
    if (!updating_) {
        setCursorOffset(SpinEditCursorOfs->Value());
    }
}

void TFormDiskViewer::SpinEditCursorBlkChange() {
    if (!updating_ && disk_) {
        // The highest block numbers of large blocks lie past the highest
        // offset (and past 64 bits): they stop there.
        const uint32_t shift = disk_->getBlockShift();
        // Goes to the first byte of the block: block 3 of 4096 bytes is 3 << 12 = 12288. For this
        // size the cap is 2^60 >> 12 = 2^48; without it, block 2^51 would shift to 2^63, one more
        // than int64_t can hold.
        setCursorOffset(std::min(SpinEditCursorBlk->Value(), kMaxCursorOffset >> shift) << shift);
    }
}

void TFormDiskViewer::HexEditorSelectionChange(int64_t start, int64_t end) {
    if (start >= 0 && end == -1) {
        end = start;
    }
    // Both ends are included and the end may lie before the start: 1023 => 512 counts 511 + 1 =
    // 512 bytes.
    const int64_t count = std::llabs(end - start) + 1;
    LabelSelInfo->setText(
        qs(selectionCaption_ + Format("\r\n %d => %d\r\n%d byte(s) / %s", start, end, count,
                                      FormatByteSize(static_cast<uint64_t>(count)))));
}

// Brings the grid's selection into ascending order for the dump, with both ends included: a start
// of 1023 and an end of 512 give lo 512 and hi 1023. The outputs may be written even when the
// result is false, so callers must test the result first.
bool TFormDiskViewer::selectedRange(int64_t& lo, int64_t& hi) const {
    int64_t start = HexEditor->SelStart();
    int64_t end = HexEditor->SelEnd();
    if (start < 0) {
        return false;
    }
    // After a click only the start is set: the side panel then shows a
    // one-byte selection, and that is what is dumped and saved.
    if (end < 0) {
        end = start;
    }
    // Once sorted, testing hi alone against the stream's size covers the whole range.
    lo = std::min(start, end);
    hi = std::max(start, end);
    // A selection can outlast the disk it was made on: nothing past the end.
    return HexEditor->Stream() && hi < HexEditor->Stream()->Size();
}

// ---- Selection commands ------------------------------------------------------------

void TFormDiskViewer::PMenuItemSelStartClick() {
    HexEditor->setSelectActive(true);
    HexEditor->setSelStart(HexEditor->CursorOffset());
    // Remembered separately because a click made before the end is chosen moves the grid's own
    // selection start.
    rememberedStart_ = HexEditor->CursorOffset();
    HexEditor->viewport()->update();
}

void TFormDiskViewer::PMenuItemSelEndClick() {
    HexEditor->setSelEnd(HexEditor->CursorOffset());
    // Restores the start from the last set-start command. If that command was not used yet, the
    // remembered value is 0 and the selection runs from the beginning of the disk.
    HexEditor->setSelStart(rememberedStart_);
    HexEditor->setSelectActive(false);
    HexEditor->viewport()->update();
}

void TFormDiskViewer::PMenuItemSelAllClick() {
    if (!HexEditor->Stream()) {
        return;
    }
    HexEditor->setSelectActive(true);
    HexEditor->setSelStart(0);
    // The end is inclusive, hence the minus one. On an empty stream it becomes -1, which reads as
    // unset, and selectedRange then rejects offset 0 because it is not below size 0.
    HexEditor->setSelEnd(HexEditor->Stream()->Size() - 1);
    HexEditor->viewport()->update();
    HexEditor->setSelectActive(false);
}

// ---- Dumps -----------------------------------------------------------------------------

std::string TFormDiskViewer::getSelectionDump() {
    // Both failures return an empty string, but only the size limit shows a message; without a
    // usable selection the command does nothing visible.
    int64_t lo = 0;
    int64_t hi = 0;
    if (!selectedRange(lo, hi)) {
        return "";
    }
    const int64_t count = hi - lo + 1;
    // The whole text is built in memory, hence the limit. Exactly 134217728 bytes still pass; one
    // more is refused.
    if (count > kMaxDumpBytes) {
        ShowDialogMessage(kv::tr("gui_Error"),
                          trFmt("diskviewer_dumpSelToLarge", FormatByteSize(kMaxDumpBytes)),
                          TDialogMessageKind::Error);
        return "";
    }
    // The header prints start and end as the grid holds them, so a selection made backwards reads
    // from high to low, while the count and the dumped bytes come from the ordered range.
    return Format("\r\nHexdump of \"%s\", selection area=%d to %d (%d bytes / %s)\r\n",
                  Panel3->text().toStdString(), HexEditor->SelStart(), HexEditor->SelEnd(), count,
                  FormatByteSize(static_cast<uint64_t>(count))) +
           HexEditor->dumpRangeToText(lo, hi);
}

void TFormDiskViewer::PMenuItemDumpToClipBrdClick() {
    logDiskViewerInfo("TFormDiskViewer.PMenuItemDumpToClipBrdClick");
    const std::string text = getSelectionDump();
    // An empty dump leaves the previous clipboard content in place.
    if (!text.empty()) {
        QGuiApplication::clipboard()->setText(qs(text));
    }
}

void TFormDiskViewer::PMenuItemDumpToLogClick() {
    logDiskViewerInfo("TFormDiskViewer.PMenuItemDumpToLogClick");
    const std::string text = getSelectionDump();
    if (!text.empty()) {
        globalLogger().Log(TLogLevel::REPORT, text);
    }
}

// ---- Search, offsets, block offset --------------------------------------------------

void TFormDiskViewer::PMenuItemSetSearchStartClick() {
    logDiskViewerInfo("TFormDiskViewer.PMenuItemSetSearchStartClick");
    if (search_) {
        search_->setSearchPos(HexEditor->CursorOffset());
        globalLogger().LogFmt(TLogLevel::INFO, "formSearch.SearchOfs=%d", search_->getSearchPos());
    }
}

void TFormDiskViewer::PMenuItemSearchClick() {
    logDiskViewerInfo("TFormDiskViewer.PMenuItemSearchClick");
    if (search_) {
        search_->ButtonSearchClick();
    }
}

void TFormDiskViewer::MenuItemSettingsClick() {
    if (search_) {
        // The grid is handed over on first use and a grid that is already set is kept.
        // MenuItemResultsClick does the same for the offset list.
        if (!search_->HexEditor()) {
            search_->setHexEditor(HexEditor);
        }
        search_->show();
    }
}

void TFormDiskViewer::MenuItemResultsClick() {
    if (offsets_) {
        if (!offsets_->HexEditor()) {
            offsets_->setHexEditor(HexEditor);
        }
        offsets_->show();
    }
}

void TFormDiskViewer::PMenuItemAddOfsClick() {
    logDiskViewerInfo("TFormDiskViewer.PMenuItemAddOfsClick");
    globalLogger().LogFmt(TLogLevel::INFO,
                          "TFormDiskViewer.PMenuItemAddOfsClick: adding offset manually: %d",
                          HexEditor->CursorOffset());
    if (offsets_) {
        offsets_->addOffset(HexEditor->CursorOffset(), 1);
    }
}

void TFormDiskViewer::PMenuItemSetDiskOfsClick() {
    logDiskViewerInfo("TFormDiskViewer.PMenuItemSetDiskOfsClick");
    // A negative cursor offset would turn into a huge number in the unsigned cast below.
    if (!disk_ || HexEditor->CursorOffset() < 0) {
        return;
    }
    // Just the position within the block matters: with 512-byte blocks, a cursor at 1300 gives
    // 1300 % 512 = 276.
    const auto o = static_cast<uint32_t>(HexEditor->CursorOffset() % disk_->getBlockSize());
    globalLogger().LogFmt(TLogLevel::INFO, "Setting physical block ofs=%d", o);
    // The shift is applied to the disk object, below the stream, so the grid cannot notice it. The
    // reload at the end has to follow this call, or the grid would go on showing bytes read with
    // the old shift.
    disk_->setPhysicalBlockOfs(o);
    HexEditor->setSelStart(o);
    HexEditor->setSelEnd(o);
    reloadAtZero();
}

void TFormDiskViewer::reloadAtZero() {
    // Every byte moves with the block offset: the page is read again at 0,
    // also when offset 0 is on it already.
    HexEditor->setStream(diskStream_.get());
}

void TFormDiskViewer::MenuItemResetDiskOfsClick() {
    logDiskViewerInfo("TFormDiskViewer.MenuItemResetDiskOfsClick");
    if (!disk_) {
        return;
    }
    // Same sequence as setting an offset: change the disk, select one byte, here at 0, then read
    // the page again.
    disk_->setPhysicalBlockOfs(0);
    HexEditor->setSelStart(0);
    HexEditor->setSelEnd(0);
    reloadAtZero();
}

}  // namespace kv
