// The scan-region page and the carved-file size limits of the options
// window: byte quantities of the engine's scan parameters, each shown two
// ways that are kept in step (a percentage on a track bar and a byte offset;
// a size edit with a menu of common sizes and a readable size label).
#include <QAction>
#include <QCheckBox>
#include <QEvent>
#include <QFocusEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>
#include <charconv>
#include <string_view>
#include <tuple>

#include "dialogs/dialoghelpers.h"
#include "dialogs/optionsform.h"
#include "dialogs/spin64.h"
#include "disks/disks.h"
#include "engine/recovery.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"
#include "foundation/lang.h"

namespace kv {

namespace {

constexpr int64_t kMB = 1048576;
constexpr int64_t kGB = 1073741824;

// a * b div c without overflow for the sizes of disks.
int64_t mulDiv(int64_t a, int64_t b, int64_t c) {
    // The product is formed in 128 bits because 2^60 * 100 is about 1.15e20, past the 9.2e18 that
    // int64_t holds. The quotient is truncated toward zero, and c must not be zero, so callers
    // test the bar's maximum or the disk size first.
    return static_cast<int64_t>(static_cast<__int128>(a) * b / c);
}

// The range of 0 to 100 makes the bar's value the percentage itself, which trackBarChanged prints
// unconverted. The range has to come before the value: Qt's default maximum is 99, so a starting
// position of 100 would be clipped.
QSlider* percentBar(QWidget* parent, const char* name, int position) {
    auto* bar = named(new QSlider(Qt::Horizontal, parent), name);
    bar->setRange(0, 100);
    bar->setValue(position);
    bar->setTickPosition(QSlider::NoTicks);
    return bar;
}

// The maximum set here holds only until a disk is known; the load and change handlers then replace
// it with the disk's size.
TSpinEdit64* offsetEdit(QWidget* parent, const char* name) {
    auto* edit = named(new TSpinEdit64(parent), name);
    edit->SetMaxValue(TOptionsForm::kMaxByteValue);
    edit->SetIncrement(1);
    return edit;
}

}  // namespace

void TOptionsForm::buildScanRegionPage() {
    TabSheetScanRegion = addPage("TabSheetScanRegion");
    auto* column = new QVBoxLayout(TabSheetScanRegion);
    Label1 = named(new QLabel(TabSheetScanRegion), "Label1");
    Label1->setWordWrap(true);
    column->addWidget(Label1);
    auto* grid = new QGridLayout();
    column->addLayout(grid);
    LabelScanRegionStart = named(new QLabel(TabSheetScanRegion), "LabelScanRegionStart");
    LabelScanRegionStop = named(new QLabel(TabSheetScanRegion), "LabelScanRegionStop");
    TrackBarScanRegionStart = percentBar(TabSheetScanRegion, "TrackBarScanRegionStart", 0);
    TrackBarScanRegionStop = percentBar(TabSheetScanRegion, "TrackBarScanRegionStop", 100);
    LabelScanRegionStartValue =
        named(new QLabel("0%", TabSheetScanRegion), "LabelScanRegionStartValue");
    LabelScanRegionStopValue =
        named(new QLabel("100%", TabSheetScanRegion), "LabelScanRegionStopValue");
    LabelOfsStart = named(new QLabel(TabSheetScanRegion), "LabelOfsStart");
    LabelOfsStop = named(new QLabel(TabSheetScanRegion), "LabelOfsStop");
    SpinEditStart = offsetEdit(TabSheetScanRegion, "SpinEditStart");
    SpinEditStop = offsetEdit(TabSheetScanRegion, "SpinEditStop");
    int row = 0;
    // Each end of the region takes two grid rows, the bar above its byte offset: start fills rows
    // 0 and 1, stop rows 2 and 3.
    for (auto [caption, bar, value, ofsLabel, edit] :
         {std::tuple{LabelScanRegionStart, TrackBarScanRegionStart, LabelScanRegionStartValue,
                     LabelOfsStart, SpinEditStart},
          std::tuple{LabelScanRegionStop, TrackBarScanRegionStop, LabelScanRegionStopValue,
                     LabelOfsStop, SpinEditStop}}) {
        grid->addWidget(caption, row, 0);
        grid->addWidget(bar, row, 1);
        grid->addWidget(value, row, 2);
        grid->addWidget(ofsLabel, row + 1, 0);
        grid->addWidget(edit, row + 1, 1);
        row += 2;
    }
    grid->setColumnStretch(1, 1);
    column->addStretch(1);
}

void TOptionsForm::translateScanRegionPage() {
    TabSheetScanRegion->setWindowTitle(qs(kv::tr("opt_tabSheetScanRegion")));
    Label1->setText(qs(kv::tr("opt_tabSheetScanRegion_lbltop")));
    LabelScanRegionStart->setText(qs(kv::tr("opt_tabSheetScanRegion_lblstart")));
    LabelScanRegionStop->setText(qs(kv::tr("opt_tabSheetScanRegion_lblStop")));
    LabelOfsStart->setText(qs(kv::tr("diskviewer_byteoffset")));
    LabelOfsStop->setText(qs(kv::tr("diskviewer_byteoffset")));
}

// Both size edits must already exist, since the one menu is attached to each of them here. Which
// edit a chosen size goes to is decided at the click, by focus.
void TOptionsForm::buildSizeMenu() {
    PopupMenuRawSizes = named(new QMenu(this), "PopupMenuRawSizes");
    MenuItemUserDef = PopupMenuRawSizes->addAction("user defined");
    MenuItemUserDef->setObjectName("MenuItemUserDef");
    MenuItemUserDef->setCheckable(true);
    const auto addSizes = [this](const char* unit, int count) {
        PopupMenuRawSizes->addSeparator();
        // Sizes double from 1, so a count of 10 gives 1MB to 512MB and a count of 7 gives 1GB to
        // 64GB.
        for (int i = 0, n = 1; i < count; ++i, n *= 2) {
            const std::string caption = std::to_string(n) + unit;
            QAction* item = PopupMenuRawSizes->addAction(qs(caption));
            // The object name carries the size: sizeOfMenuItem parses "MenuItem512MB" back into
            // bytes, so changing this pattern means changing that parser too.
            item->setObjectName(qs("MenuItem" + caption));
            item->setCheckable(true);
            sizeMenuItems.push_back(item);
        }
    };
    addSizes("MB", 10);
    addSizes("GB", 7);
    connect(PopupMenuRawSizes, &QMenu::triggered, this,
            [this](QAction* item) { MenuItemSizeClick(item); });
    for (TSpinEdit64* edit : {SpinEditMinLostFileSize, SpinEditMaxLostFileSize}) {
        edit->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(edit, &QWidget::customContextMenuRequested, this, [this, edit](const QPoint& at) {
            PopupMenuRawSizes->popup(edit->mapToGlobal(at));
        });
        edit->installEventFilter(this);
        if (auto* line = edit->findChild<QLineEdit*>()) {
            // The inner line edit would otherwise open its own text menu. With NoContextMenu Qt
            // passes the request on to the spin box, whose custom menu is the size menu.
            line->setContextMenuPolicy(Qt::NoContextMenu);
            // The mouse is over the inner line edit for most of the control's area, so it needs
            // the filter as well as the spin box around it.
            line->installEventFilter(this);
        }
    }
}

// The minimum and maximum labels are not set here because their text contains the current size;
// sizeEdited writes them.
void TOptionsForm::translateRawGroup() {
    GroupBoxRaw->setTitle(qs(kv::tr("opt_tabSheetScanOptions_grpraw")));
    LabelLimitLostFileSize->setText(qs(kv::tr("opt_tabSheetScanOptions_cbMaxLostFileSize")));
    CheckBoxConcatVideoPieces->setText(qs(kv::tr("opt_tabSheetScanOptions_cbAutoConcatVideos")));
}

// Bar and offset edit each have a handler that sets the other, so a change would echo back;
// trackBarSync is what stops the echo.
void TOptionsForm::connectRegionHandlers() {
    connect(TrackBarScanRegionStart, &QSlider::valueChanged, this,
            [this] { TrackBarScanRegionStartChange(); });
    connect(TrackBarScanRegionStop, &QSlider::valueChanged, this,
            [this] { TrackBarScanRegionStopChange(); });
    connect(SpinEditStart, &QDoubleSpinBox::valueChanged, this, [this] { SpinEditStartChange(); });
    connect(SpinEditStop, &QDoubleSpinBox::valueChanged, this, [this] { SpinEditStopChange(); });
    connect(SpinEditMinLostFileSize, &QDoubleSpinBox::valueChanged, this,
            [this] { SpinEditMinLostFileSizeChange(); });
    connect(SpinEditMaxLostFileSize, &QDoubleSpinBox::valueChanged, this,
            [this] { SpinEditMaxLostFileSizeChange(); });
}

// ---- Scan region ----------------------------------------------------------------

void TOptionsForm::trackBarChanged(QSlider* bar, TSpinEdit64* edit, QLabel* label) {
    // With no engine or no disk there is nothing to convert to bytes, and the label shows the
    // percentage alone.
    std::string suffix;
    TDisk* disk = recoveryEngine != nullptr ? recoveryEngine->getDisk() : nullptr;
    if (disk != nullptr) {
        const int64_t size = disk->getSize();
        edit->SetMaxValue(size);
        // The flag is false when the bar is being moved by offsetChanged. The typed offset then
        // stays as it is, and only the label is rewritten.
        if (trackBarSync && bar->maximum() > 0) {
            // The offset follows the bar; the bar is not placed again from
            // the truncated offset, which could move it a step back.
            const bool wasSync = trackBarSync;
            // For a disk of 150 bytes, position 1 gives offset 1 (150 * 1 / 100), and converting
            // that back gives 100 * 1 / 150 = 0, so the bar would drop to 0 under the user's hand.
            trackBarSync = false;
            edit->SetValue(mulDiv(size, bar->value(), bar->maximum()));
            trackBarSync = wasSync;
        }
        // This reads the edit after any update above, so the label shows the exact offset and not
        // one recomputed from the percentage. A negative value is raised to 0, as the unsigned
        // cast would turn it into a huge size.
        suffix = " / " + FormatByteSize(static_cast<uint64_t>(std::max<int64_t>(edit->Value(), 0)));
    }
    label->setText(qs(Format("%d%%", bar->value()) + suffix));
}

void TOptionsForm::offsetChanged(QSlider* bar, TSpinEdit64* edit) {
    TDisk* disk = recoveryEngine != nullptr ? recoveryEngine->getDisk() : nullptr;
    // A false flag means trackBarChanged is setting this offset from the bar, so there is nothing
    // to send back.
    if (disk == nullptr || !trackBarSync) {
        return;
    }
    const int64_t size = disk->getSize();
    edit->SetMaxValue(size);
    if (size <= 0) {
        return;  // no percentage of an empty disk
    }
    // Moving the bar runs trackBarChanged at once. On a disk of 1000 bytes an offset of 337 puts
    // the bar at 33; without the flag the edit would then be overwritten with 330.
    trackBarSync = false;
    bar->setValue(static_cast<int>(mulDiv(bar->maximum(), edit->Value(), size)));
    trackBarSync = true;
}

void TOptionsForm::TrackBarScanRegionStartChange() {
    trackBarChanged(TrackBarScanRegionStart, SpinEditStart, LabelScanRegionStartValue);
}

void TOptionsForm::TrackBarScanRegionStopChange() {
    trackBarChanged(TrackBarScanRegionStop, SpinEditStop, LabelScanRegionStopValue);
}

void TOptionsForm::SpinEditStartChange() {
    offsetChanged(TrackBarScanRegionStart, SpinEditStart);
}

void TOptionsForm::SpinEditStopChange() {
    offsetChanged(TrackBarScanRegionStop, SpinEditStop);
}

void TOptionsForm::LoadScanRegionFromEngine() {
    trackBarSync = true;
    TDisk* disk = recoveryEngine != nullptr ? recoveryEngine->getDisk() : nullptr;
    if (disk == nullptr) {
        return;
    }
    const TScanParams& params = *recoveryEngine->getScanParams();
    const int64_t size = disk->getSize();
    // The engine's 0..0 stands for the whole disk, and is shown as such.
    const bool wholeDisk = params.ScanStartOfs == 0 && params.ScanEndOfs == 0;
    // Each maximum is set before its value, so that a limit left from a smaller disk cannot clip
    // the new offset.
    SpinEditStart->SetMaxValue(size);
    SpinEditStart->SetValue(params.ScanStartOfs);
    SpinEditStop->SetMaxValue(size);
    SpinEditStop->SetValue(wholeDisk ? size : params.ScanEndOfs);
    // The handlers are called directly because Qt sends no valueChanged when a value is set to
    // what it already was, and the bars must be placed in that case too. A stop equal to the disk
    // size puts its bar at 100.
    SpinEditStartChange();
    SpinEditStopChange();
}

// An engine must be set before this is called; a missing disk is tolerated. A start beyond the
// stop is dropped without a message and the engine keeps its previous range, while equal offsets
// are passed on.
void TOptionsForm::applyScanRange() {
    TDisk* disk = recoveryEngine->getDisk();
    const int64_t start = SpinEditStart->Value();
    const int64_t stop = SpinEditStop->Value();
    if (disk != nullptr && start >= 0 && start <= stop) {
        recoveryEngine->getScanParams()->setScanRangeOfs(*disk, start, stop);
    }
}

// ---- Carved-file size limits ------------------------------------------------------

int64_t TOptionsForm::sizeOfMenuItem(const QAction* item) {
    const std::string name = item->objectName().toStdString();
    constexpr std::string_view prefix = "MenuItem";
    // The name needs the prefix, at least one digit and a two-letter unit. "MenuItemUserDef" is
    // long enough to pass, but it ends in no known unit and has no digits, so it still yields 0.
    if (name.size() < prefix.size() + 3 || name.compare(0, prefix.size(), prefix) != 0) {
        return 0;
    }
    const std::string_view unit(name.data() + name.size() - 2, 2);
    const int64_t factor = unit == "MB" ? kMB : unit == "GB" ? kGB : 0;
    int64_t count = 0;
    const char* first = name.data() + prefix.size();
    const char* last = name.data() + name.size() - 2;
    const auto [end, ec] = std::from_chars(first, last, count);
    // Everything between prefix and unit must be a number. "MenuItem64GB" gives 64 * 1073741824 =
    // 68719476736, whereas stray characters after the digits give 0.
    return ec == std::errc() && end == last ? count * factor : 0;
}

// setChecked does not emit the menu's triggered signal, so clearing the marks cannot lead back
// into MenuItemSizeClick.
void TOptionsForm::UncheckSizeMenu() {
    MenuItemUserDef->setChecked(false);
    for (QAction* item : sizeMenuItems) {
        item->setChecked(false);
    }
}

void TOptionsForm::MenuItemSizeClick(QAction* item) {
    const int64_t size = sizeOfMenuItem(item);
    UncheckSizeMenu();
    // The user-defined entry has no size of its own, so neither edit is changed.
    if (size == 0) {
        return;
    }
    // This tells sizeEdited that the coming change is a menu choice; otherwise it would move the
    // mark to the user-defined entry.
    sizeFromMenu = true;
    MenuItemUserDef->setChecked(false);
    // Qt has already toggled the clicked entry by now, so picking one that was checked would have
    // left it unchecked; the mark is therefore set explicitly.
    item->setChecked(true);
    // The menu applies to the size edit that has the focus; its change
    // handler runs once, here.
    for (auto [edit, change] :
         {std::pair{SpinEditMinLostFileSize, &TOptionsForm::SpinEditMinLostFileSizeChange},
          std::pair{SpinEditMaxLostFileSize, &TOptionsForm::SpinEditMaxLostFileSizeChange}}) {
        if (edit->hasFocus()) {
            {
                // Were the signal let through, the handler would run twice: the first run clears
                // sizeFromMenu, and the second would take the size for a typed one and move the
                // mark. The direct call also covers a size equal to the old one, for which Qt
                // sends no signal.
                const QSignalBlocker quiet(edit);
                edit->SetValue(size);
            }
            (this->*change)();
            break;
        }
    }
    // If neither edit had the focus, no handler has cleared the flag, and the next typed size
    // would pass for a menu choice.
    sizeFromMenu = false;
}

void TOptionsForm::sizeEdited(TSpinEdit64* edit, QLabel* label, const char* key) {
    if (!sizeFromMenu) {
        UncheckSizeMenu();
        MenuItemUserDef->setChecked(true);
    }
    label->setText(
        qs(trFmt(key, FormatByteSize(static_cast<uint64_t>(std::max<int64_t>(edit->Value(), 0))))));
    // The flag is good for one change only; the next edit counts as typed unless the menu sets it
    // again.
    sizeFromMenu = false;
}

void TOptionsForm::SpinEditMinLostFileSizeChange() {
    sizeEdited(SpinEditMinLostFileSize, LabelRawMin, "opt_tabSheetScanOptions_lblRawMin");
}

void TOptionsForm::SpinEditMaxLostFileSizeChange() {
    sizeEdited(SpinEditMaxLostFileSize, LabelRawMax, "opt_tabSheetScanOptions_lblRawMax");
}

// The two edits share one set of check marks, so a mark left from the other edit is removed when
// this one is entered.
void TOptionsForm::SpinEditMinLostFileSizeEnter() {
    UncheckSizeMenu();
}

void TOptionsForm::SpinEditMaxLostFileSizeEnter() {
    UncheckSizeMenu();
}

void TOptionsForm::LoadSizeLimitsFromEngine() {
    if (recoveryEngine == nullptr) {
        return;
    }
    const TScanParams& params = *recoveryEngine->getScanParams();
    // The values are set with signals blocked and each handler is then called once, so the labels
    // are written even when a limit has not changed. These count as typed sizes, which leaves the
    // user-defined entry checked.
    for (auto [edit, value, change] : {std::tuple{SpinEditMaxLostFileSize, params.MaxLostFileSize,
                                                  &TOptionsForm::SpinEditMaxLostFileSizeChange},
                                       std::tuple{SpinEditMinLostFileSize, params.MinLostFileSize,
                                                  &TOptionsForm::SpinEditMinLostFileSizeChange}}) {
        {
            const QSignalBlocker quiet(edit);
            // The limits are unsigned: a value with the top bit set is its
            // unsigned magnitude (which the edit's maximum then bounds).
            edit->setValue(static_cast<double>(static_cast<uint64_t>(value)));
        }
        (this->*change)();
    }
}

bool TOptionsForm::eventFilter(QObject* watched, QEvent* event) {
    for (TSpinEdit64* edit : {SpinEditMinLostFileSize, SpinEditMaxLostFileSize}) {
        // An event belongs to an edit if it comes from the spin box itself or from a direct child
        // such as its line edit.
        if (watched != edit && watched->parent() != edit) {
            continue;
        }
        if (event->type() == QEvent::MouseMove || event->type() == QEvent::Enter) {
            // A right click then opens the size menu for the edit under the
            // mouse.
            edit->setFocus(Qt::MouseFocusReason);
        } else if (event->type() == QEvent::FocusIn && watched == edit &&
                   static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason) {
            // Closing the size menu gives the focus back: that is no entering
            // of the edit, and must not clear the entry just checked.
            if (edit == SpinEditMinLostFileSize) {
                // Only the spin box's own FocusIn gets here, not one of its line edit, so a single
                // entry is not handled twice.
                SpinEditMinLostFileSizeEnter();
            } else {
                SpinEditMaxLostFileSizeEnter();
            }
        }
        break;
    }
    // The filter only observes: the event goes on to the base class, and typing, focus and mouse
    // handling in the edits continue as usual.
    return QDialog::eventFilter(watched, event);
}

}  // namespace kv
