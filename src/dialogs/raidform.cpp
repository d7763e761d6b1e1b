/*
 * Builds the RAID dialog's window, opens it, sizes it and decides when it may close. The
 * constructor makes the widgets, fills the preset and parity lists and only then connects the
 * handlers, so the filling sets none of them off. execute() clears a flag, and the show event that
 * follows refills the member lists before the disk's members are selected in them. While a probe
 * runs, closing or rejecting only asks it to stop, and the destructor waits for its thread. The
 * minimum height follows the width, because wrapped texts need more lines in a narrow dialog.
 */
#include "dialogs/raidform.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include "dialogs/dialoghelpers.h"
#include "dialogs/raidformhelpers.h"
#include "disks/diskmanager.h"
#include "disks/raiddisk.h"
#include "disks/raidmembers.h"
#include "disks/raidtypes.h"
#include "foundation/environment.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"
#include "foundation/lang.h"
#include "foundation/logging.h"
#include "foundation/soundplayer.h"
#include "foundation_gui/pictures.h"

namespace kv {

using namespace raidform;

namespace {

// Hands the wheel over a member list to the scroll bar of the rows around
// it: scrolling the rows must not change the member that comes under the
// pointer.
class TWheelToRows : public QObject {
public:
    // The scroll area is also the parent, so the filter lives exactly as long as the scroll bar it
    // reaches through the area.
    explicit TWheelToRows(QScrollArea* rows) : QObject(rows), rows_(rows) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Wheel) {
            return QObject::eventFilter(watched, event);
        }
        // sendEvent delivers at once and does not take the event over, so passing on the one that
        // Qt still owns is fine here.
        QCoreApplication::sendEvent(rows_->verticalScrollBar(), event);
        // True ends the delivery: the combo box, which would step to its next entry, does not get
        // the wheel.
        return true;
    }

private:
    QScrollArea* rows_;
};

// The rows in an area that scrolls them up and down, never sideways: as wide
// as the rows need with a scroll bar, and at the least the given height.
QScrollArea* scrollingRows(QWidget& rows, int minHeight) {
    auto* area = named(new QScrollArea(rows.parentWidget()), "ScrollBoxMembers");
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The area takes ownership of the rows here. Their layout must be filled before this function
    // is called, since the minimum width below is read from it.
    area->setWidget(&rows);
    // The scroll bar's width is added because sideways scrolling is off: without it the bar would
    // cover the right end of the rows, with no way to reach it.
    area->setMinimumSize(rows.minimumSizeHint().width() +
                             area->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, area),
                         minHeight);
    return area;
}

}  // namespace

TRAIDForm::TRAIDForm(QWidget* parent) : QDialog(parent) {
    setObjectName("RAIDForm");
    logInfo("TRaidForm.FormCreate");
    // Comes before everything else: the widget pointers have no initial value, and the lines below
    // already use them.
    buildLayout();
    resize(983, 605);
    setMinimumWidth(800);
    showPrepared_ = true;
    expandedWidth_ = 983;
    collapsedWidth_ = 800;
    // The dialog opens in its narrow form, 800 wide with the probe side hidden, and keeps the
    // height set above.
    resize(collapsedWidth_, height());
    PanelProbe->setVisible(false);

    ComboBoxParity->clear();
    for (int i = 0; i < kParityRotationCount; ++i) {
        // Entries are added in the order of the enum, so an entry's index is the rotation's value.
        // The casts between currentIndex and TParityRotation elsewhere in the dialog depend on
        // that.
        ComboBoxParity->addItem(ParityRotationName(static_cast<TParityRotation>(i)));
    }
    ComboBoxParity->setCurrentIndex(static_cast<int>(TParityRotation::backwarddyn));
    if (raidProducts != nullptr) {
        const QSignalBlocker blocker(ComboBoxType);
        // Every product gets an entry, in the list's own order: selectedPreset uses the entry's
        // index as the product's index, so none may be skipped or sorted.
        for (int i = 0; i < raidProducts->getCount(); ++i) {
            ComboBoxType->addItem(qs(raidProducts->getProduct(i)->getDisplayName()));
        }
        ComboBoxType->setCurrentIndex(ComboBoxType->count() > 0 ? 0 : -1);
    }
    connectHandlers();
    // Called by hand, since no signal came from filling the list. lastTypeIndex_ is still -1, so
    // the first preset counts as a change and its defaults reach the fields.
    ComboBoxTypeChange();
    // Needed when there is no preset at all: ComboBoxTypeChange then returns before it updates the
    // controls.
    updateGUIControls();
    logInfo("TRaidForm.FormCreate done");
}

TRAIDForm::~TRAIDForm() {
    cancelProbe_ = true;
    // The join comes before the callback is cleared, because the probe's thread may call it until
    // it ends. The disk is not owned and must still exist at this point.
    joinProbe();
    if (raidDisk_ != nullptr) {
        raidDisk_->OnProbeProgress = nullptr;
    }
}

void TRAIDForm::joinProbe() {
    // Without a started thread, or after an earlier join, this does nothing, so it may be called
    // at any time. Otherwise it blocks until the thread's function returns. A std::thread that is
    // destroyed or assigned over while joinable ends the program.
    if (probeThread_.joinable()) {
        probeThread_.join();
    }
}

void TRAIDForm::buildLayout() {
    setWindowTitle(qs(kv::tr("raid_caption")));
    auto* left = new QWidget(this);
    auto* leftLayout = new QVBoxLayout(left);
    auto* imageRaid = named(new QLabel(left), "ImageRaid");
    LoadPNG4(*imageRaid, "raid");
    LabelIntro = named(new QLabel(qs(kv::tr("raid_about")), left), "LabelIntro");
    LabelIntro->setWordWrap(true);
    auto* top = new QHBoxLayout;
    top->addWidget(imageRaid);
    top->addWidget(LabelIntro, 1);
    leftLayout->addLayout(top);

    auto* form = new QGridLayout;
    LabelType = named(new QLabel("Type:", left), "LabelType");
    ComboBoxType = named(new QComboBox(left), "ComboBoxType");
    // A long product name must not widen the dialog: the list asks for room for a dozen
    // characters, whatever its entries hold.
    ComboBoxType->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    ComboBoxType->setMinimumContentsLength(12);
    LabelNumberDisks = named(new QLabel(qs(kv::tr("raid_disks")), left), "LabelNumberDisks");
    SpinEditComponentCount = named(new QSpinBox(left), "SpinEditComponentCount");
    SpinEditComponentCount->setRange(TRAIDParameters::kMinDisks, TRAIDParameters::kMaxDisks);
    SpinEditComponentCount->setValue(3);
    form->addWidget(LabelType, 0, 0);
    form->addWidget(ComboBoxType, 0, 1);
    form->addWidget(LabelNumberDisks, 1, 0);
    form->addWidget(SpinEditComponentCount, 1, 1);
    leftLayout->addLayout(form);
    // The stretch gives spare height to the member rows, the one part of this side that scrolls.
    leftLayout->addWidget(buildMemberRows(), 1);

    auto* params = new QGridLayout;
    LabelDiskOrder = named(new QLabel(qs(kv::tr("raid_diskorder1")), left), "LabelDiskOrder");
    EditDiskOrder = named(new QLineEdit(left), "EditDiskOrder");
    LabelStripeSize = named(new QLabel(qs(kv::tr("raid_stripesize")), left), "LabelStripeSize");
    EditStripeSize = named(new QLineEdit(left), "EditStripeSize");
    LabelParityRotation =
        named(new QLabel(qs(kv::tr("raid_parityrotation")), left), "LabelParityRotation");
    ComboBoxParity = named(new QComboBox(left), "ComboBoxParity");
    params->addWidget(LabelDiskOrder, 0, 0);
    params->addWidget(EditDiskOrder, 0, 1);
    params->addWidget(LabelStripeSize, 1, 0);
    params->addWidget(EditStripeSize, 1, 1);
    params->addWidget(LabelParityRotation, 2, 0);
    params->addWidget(ComboBoxParity, 2, 1);
    leftLayout->addLayout(params);

    auto* error = new QHBoxLayout;
    ImageError = named(new QLabel(left), "ImageError");
    LoadPNG4(*ImageError, "warn");
    LabelError = named(new QLabel(qs(kv::tr("gui_Error")), left), "LabelError");
    LabelError->setStyleSheet("color: red; font-weight: bold;");
    LabelErrorText = named(new QLabel(left), "LabelErrorText");
    LabelErrorText->setStyleSheet("color: red;");
    LabelErrorText->setWordWrap(true);
    error->addWidget(ImageError);
    error->addWidget(LabelError);
    error->addWidget(LabelErrorText, 1);
    leftLayout->addLayout(error);
    LabelWarningText = named(new QLabel(left), "LabelWarningText");
    LabelWarningText->setStyleSheet("color: #b35900;");
    LabelWarningText->setWordWrap(true);
    leftLayout->addWidget(LabelWarningText);
    LabelEndInfo = named(new QLabel(qs(kv::tr("raid_okinfo")), left), "LabelEndInfo");
    LabelEndInfo->setWordWrap(true);
    leftLayout->addWidget(LabelEndInfo);

    // The buttons run under both sides: in the left side's width they would
    // leave the probe list too little room in a dialog of the minimum width.
    auto* buttons = new QHBoxLayout;
    ButtonHelp = named(new QPushButton("Help", this), "ButtonHelp");
    ButtonProbeOptions =
        named(new QPushButton(qs(kv::tr("raid_options") + " >>"), this), "ButtonProbeOptions");
    ButtonCancel = named(new QPushButton(qs(kv::tr("gui_Cancel")), this), "ButtonCancel");
    ButtonOK = named(new QPushButton(qs(kv::tr("gui_OK")), this), "ButtonOK");
    ButtonOK->setDefault(true);
    buttons->addWidget(ButtonHelp);
    buttons->addWidget(ButtonProbeOptions);
    buttons->addStretch(1);
    buttons->addWidget(ButtonCancel);
    buttons->addWidget(ButtonOK);

    auto* sides = new QHBoxLayout;
    leftLayout->setContentsMargins(0, 0, 0, 0);
    sides->addWidget(left, 1);
    sides->addWidget(buildProbeSide());
    // Becomes the dialog's own layout, the one that layout() returns when the minimum height is
    // worked out.
    auto* main = new QVBoxLayout(this);
    main->addLayout(sides, 1);
    main->addLayout(buttons);
}

QWidget* TRAIDForm::buildMemberRows() {
    auto* box = new QWidget(this);
    auto* grid = new QGridLayout(box);
    grid->setContentsMargins(0, 0, 0, 0);
    LabelChooseDisks = named(new QLabel(qs(kv::tr("raid_choosedisks")), box), "LabelChooseDisks");
    LabelStartSectors =
        named(new QLabel(qs(kv::tr("raid_startsectors")), box), "LabelStartSectors");
    grid->addWidget(LabelChooseDisks, 0, 1);
    grid->addWidget(LabelStartSectors, 0, 2);
    // All rows are made once; the member count later only enables or disables them. Grid row 0
    // holds the headings, so member i stands in row i + 1, and its widgets' names count from 1 as
    // well.
    for (int i = 0; i < kMemberRows; ++i) {
        const std::string n = std::to_string(i + 1);
        grid->addWidget(new QLabel(qs(n + "."), box), i + 1, 0);
        diskCombos[i] = named(new QComboBox(box), ("ComboBoxDisk" + n).c_str());
        diskCombos[i]->setMaxVisibleItems(30);
        // A long disk name does not widen the dialog; the open list shows it
        // whole. Ten characters at the least leave the probe side its room
        // in a dialog of the minimum width.
        diskCombos[i]->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        diskCombos[i]->setMinimumContentsLength(10);
        startSectorEdits[i] = named(new QLineEdit("0", box), ("EditStartSec" + n).c_str());
        grid->addWidget(diskCombos[i], i + 1, 1);
        grid->addWidget(startSectorEdits[i], i + 1, 2);
    }
    grid->setColumnStretch(1, 1);
    // Fourteen rows are taller than the dialog's design height: they scroll,
    // so the dialog fits a small screen; the first rows, which most sets
    // use, show at the least.
    QScrollArea* area =
        scrollingRows(*box, LabelChooseDisks->sizeHint().height() +
                                kMinMemberRowsShown *
                                    (diskCombos[0]->sizeHint().height() + grid->verticalSpacing()));
    // One filter serves all the lists, as it keeps nothing about the combo box an event came from.
    auto* wheel = new TWheelToRows(area);
    for (QComboBox* combo : diskCombos) {
        combo->installEventFilter(wheel);
    }
    return area;
}

void TRAIDForm::connectHandlers() {
    // The type list and the count box report changes made by code too, so code that sets them
    // without wanting the handler must block their signals, as SetRaidDisk does.
    connect(ComboBoxType, &QComboBox::currentIndexChanged, this, [this] { ComboBoxTypeChange(); });
    connect(SpinEditComponentCount, &QSpinBox::valueChanged, this,
            [this] { SpinEditComponentCountChange(); });
    for (QComboBox* combo : diskCombos) {
        // activated comes only from a choice by the user, so selecting members from code does not
        // write them back to the disk. All rows share one handler.
        connect(combo, &QComboBox::activated, this, [this] { ComboBoxDisk1Change(); });
    }
    connect(ButtonOK, &QPushButton::clicked, this, [this] { ButtonOKClick(); });
    connect(ButtonCancel, &QPushButton::clicked, this, [this] { reject(); });
    connect(ButtonHelp, &QPushButton::clicked, this, [this] {
        // Looked up at the click, so OnHelp may be set, or left empty, after the dialog was made.
        if (OnHelp) {
            OnHelp();
        }
    });
    connect(ButtonProbeOptions, &QPushButton::clicked, this, [this] { ButtonProbeOptionsClick(); });
    connect(ButtonStartScan, &QPushButton::clicked, this, [this] { ButtonStartScanClick(); });
    connect(ButtonCancelScan, &QPushButton::clicked, this, [this] { ButtonCancelScanClick(); });
    connect(ListViewCombinations->header(), &QHeaderView::sectionClicked, this,
            [this](int column) { ListViewCombinationsColumnClick(column); });
    connect(ListViewCombinations, &QTreeWidget::itemSelectionChanged, this,
            [this] { ListViewCombinationsSelectItem(); });
}

// ---- Showing ---------------------------------------------------------------------

bool TRAIDForm::execute(bool canCancel) {
    globalLogger().LogFmt(TLogLevel::INFO, "TRAIDForm.execute canCancel=%d", canCancel ? 1 : 0);
    canCancel_ = canCancel;
    // Makes the next show event fill the controls again. exec() shows the dialog, so the flag has
    // to be cleared before it.
    showPrepared_ = false;
    return exec() == QDialog::Accepted;
}

// Showing or hiding a control changes the height the layout needs without a resize, so the minimum
// is refitted here as well as in resizeEvent.
bool TRAIDForm::event(QEvent* event) {
    const bool handled = QDialog::event(event);
    // The layout has been brought up to date (controls shown or hidden).
    if (event->type() == QEvent::LayoutRequest) {
        fitMinimumHeight();
    }
    return handled;
}

void TRAIDForm::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    // Raising the minimum can make the dialog taller and so send another resize event. Its width
    // is the same, the same minimum comes out, and it ends there.
    fitMinimumHeight();
}

int TRAIDForm::minimumHeightAt(int width) const {
    // The layout's own minimum counts a wrapped text as one line: in a
    // narrow dialog the texts take more lines, and the controls would be
    // squeezed at the minimum height.
    const QLayout& main = *layout();
    // With wrapped labels the height depends on the width, and the layout is asked for this width;
    // otherwise its plain minimum holds. The caller may pass a width the dialog does not have yet,
    // as ButtonProbeOptionsClick does.
    return main.hasHeightForWidth() ? main.totalMinimumHeightForWidth(width)
                                    : main.totalMinimumSize().height();
}

void TRAIDForm::fitMinimumHeight() {
    // Resizes during the animation leave the minimum alone; ButtonProbeOptionsClick calls this
    // again once the flag is cleared.
    if (!animating_) {
        setMinimumHeight(minimumHeightAt(width()));
    }
}

void TRAIDForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    FormShow();
}

void TRAIDForm::FormShow() {
    // A show event also comes when a minimized window is restored. Filling the controls again then
    // would throw away what the user typed, so this runs once for each execute().
    if (showPrepared_) {
        return;
    }
    ButtonCancel->setVisible(canCancel_);
    LabelEndInfo->setVisible(canCancel_);
    // Must come before SetRaidDisk: it empties the member lists and sets the start sectors to 0,
    // and SetRaidDisk then selects the members and writes their real start sectors.
    updateAvailableComponents();
    // The same disk is passed again, not as new: its own values are shown instead of preset
    // defaults, and the rows of an earlier probe stay.
    SetRaidDisk(raidDisk_, false);
    ListViewCombinations->clearSelection();
    setInputError("");
    // SetRaidDisk updates the controls only when there is a disk, and the input error has been
    // cleared since.
    updateGUIControls();
    showPrepared_ = true;
}

void TRAIDForm::closeEvent(QCloseEvent* event) {
    if (probing_) {
        // The probe reads the members: the dialog stays until it returned.
        ButtonCancelScanClick();
        // The request is dropped, not postponed: once the probe has returned, the user has to
        // close the dialog again.
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

// Escape and the Cancel button come here without a close event, so the test for a running probe is
// needed here too.
void TRAIDForm::reject() {
    if (probing_) {
        ButtonCancelScanClick();
        return;
    }
    QDialog::reject();
}

void TRAIDForm::updateAvailableComponents() {
    logInfo("TRAIDForm.updateAvailableComponents");
    const bool showFixed = configBool("media", "showFixed", true);
    globalLogger().LogFmt(TLogLevel::INFO, "showFixed=%d", showFixed ? 1 : 0);
    for (int row = 0; row < kMemberRows; ++row) {
        QComboBox* combo = diskCombos[row];
        const QSignalBlocker blocker(combo);
        combo->clear();
        // Stays the first entry, with a null pointer: updateGUIControls falls back on index 0 for
        // a row that has nothing selected.
        combo->addItem("<missing>", QVariant::fromValue<quintptr>(0));
        for (int i = 0; diskManager_ != nullptr && i < diskManager_->getDiskCount(); ++i) {
            TDisk* disk = diskManager_->getDisk(i);
            // A fixed disk left out by the setting takes its partitions with it, since they are
            // added further down in the same pass.
            if (disk == nullptr || (!showFixed && disk->getDiskType() == TDiskType::Fixed)) {
                continue;
            }
            // The entry keeps the bare address of the disk and does not keep the disk alive. The
            // lists are therefore built again each time execute() shows the dialog.
            combo->addItem(qs(Format("%s, %s", disk->getName(), FormatByteSize(disk->getSize()))),
                           QVariant::fromValue(reinterpret_cast<quintptr>(disk)));
            for (int p = 0; p < disk->getPartitionCount(); ++p) {
                TDisk* partition = disk->getPartition(p);
                if (partition == nullptr) {
                    continue;
                }
                combo->addItem(qs(Format("   %s, %s", partition->getName(),
                                         FormatByteSize(partition->getSize()))),
                               QVariant::fromValue(reinterpret_cast<quintptr>(partition)));
            }
        }
        startSectorEdits[row]->setText("0");
    }
}

void TRAIDForm::ButtonProbeOptionsClick() {
    // The present width decides, not a flag: at 800 the dialog expands, while from 973 up it goes
    // back to 800. The ten pixels of slack let a dialog slightly narrower than 983 still count as
    // expanded.
    const bool expand = width() < expandedWidth_ - 10;
    PanelProbe->setVisible(expand);
    // Kept centred at the height the controls need in the new width.
    layout()->activate();
    const int newWidth = expand ? expandedWidth_ : collapsedWidth_;
    animating_ = true;
    // The height only grows: at 605 with 640 needed it becomes 640, and with 580 needed it stays
    // 605.
    AnimateFormResize(*this, newWidth, std::max(height(), minimumHeightAt(newWidth)), true, 3);
    animating_ = false;
    // The animation leaves its target size as the minimum: the dialog stays
    // resizable down to its minimum width, and to the height its controls
    // need, with the probe side shown or not.
    setMinimumWidth(collapsedWidth_);
    fitMinimumHeight();
}

}  // namespace kv

// The meta-object code in this file's own object, so that linking the dialog
// pulls in nothing of the other windows.
#include "moc_raidform.cpp"
