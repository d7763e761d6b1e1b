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

namespace {

void logInfo(const std::string& text) {
    globalLogger().Log(TLogLevel::INFO, text);
}

// The whole text as a signed 32-bit number; false when it is not one.
bool parseInt32(const QString& text, int32_t& value) {
    const std::string s = text.trimmed().toStdString();
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// The order the preset gives count members (1-2-...-count without one).
std::string defaultDiskOrderText(const TRAIDProduct* preset, int count) {
    return preset != nullptr ? preset->defaultDiskOrderText(count)
                             : TRAIDProduct().defaultDiskOrderText(count);
}

TDisk* entryDisk(const QComboBox* combo, int index) {
    return reinterpret_cast<TDisk*>(combo->itemData(index).value<quintptr>());
}

int indexOfItemObject(const QComboBox* combo, const TDisk* disk) {
    for (int i = 0; i < combo->count(); ++i) {
        if (entryDisk(combo, i) == disk) {
            return i;
        }
    }
    return -1;
}

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr int64_t kRowsRefreshMs = 250;

// Hands the wheel over a member list to the scroll bar of the rows around
// it: scrolling the rows must not change the member that comes under the
// pointer.
class TWheelToRows : public QObject {
public:
    explicit TWheelToRows(QScrollArea* rows) : QObject(rows), rows_(rows) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Wheel) {
            return QObject::eventFilter(watched, event);
        }
        QCoreApplication::sendEvent(rows_->verticalScrollBar(), event);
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
    area->setWidget(&rows);
    area->setMinimumSize(rows.minimumSizeHint().width() +
                             area->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, area),
                         minHeight);
    return area;
}

}  // namespace

TRAIDForm::TRAIDForm(QWidget* parent) : QDialog(parent) {
    setObjectName("RAIDForm");
    logInfo("TRaidForm.FormCreate");
    buildLayout();
    resize(983, 605);
    setMinimumWidth(800);
    showPrepared_ = true;
    expandedWidth_ = 983;
    collapsedWidth_ = 800;
    resize(collapsedWidth_, height());
    PanelProbe->setVisible(false);

    ComboBoxParity->clear();
    for (int i = 0; i < kParityRotationCount; ++i) {
        ComboBoxParity->addItem(ParityRotationName(static_cast<TParityRotation>(i)));
    }
    ComboBoxParity->setCurrentIndex(static_cast<int>(TParityRotation::backwarddyn));
    if (raidProducts != nullptr) {
        const QSignalBlocker blocker(ComboBoxType);
        for (int i = 0; i < raidProducts->getCount(); ++i) {
            ComboBoxType->addItem(qs(raidProducts->getProduct(i)->getDisplayName()));
        }
        ComboBoxType->setCurrentIndex(ComboBoxType->count() > 0 ? 0 : -1);
    }
    connectHandlers();
    ComboBoxTypeChange();
    updateGUIControls();
    logInfo("TRaidForm.FormCreate done");
}

TRAIDForm::~TRAIDForm() {
    cancelProbe_ = true;
    joinProbe();
    if (raidDisk_ != nullptr) {
        raidDisk_->OnProbeProgress = nullptr;
    }
}

void TRAIDForm::joinProbe() {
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
    auto* wheel = new TWheelToRows(area);
    for (QComboBox* combo : diskCombos) {
        combo->installEventFilter(wheel);
    }
    return area;
}

void TRAIDForm::connectHandlers() {
    connect(ComboBoxType, &QComboBox::currentIndexChanged, this, [this] { ComboBoxTypeChange(); });
    connect(SpinEditComponentCount, &QSpinBox::valueChanged, this,
            [this] { SpinEditComponentCountChange(); });
    for (QComboBox* combo : diskCombos) {
        connect(combo, &QComboBox::activated, this, [this] { ComboBoxDisk1Change(); });
    }
    connect(ButtonOK, &QPushButton::clicked, this, [this] { ButtonOKClick(); });
    connect(ButtonCancel, &QPushButton::clicked, this, [this] { reject(); });
    connect(ButtonHelp, &QPushButton::clicked, this, [this] {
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
    showPrepared_ = false;
    return exec() == QDialog::Accepted;
}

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
    fitMinimumHeight();
}

int TRAIDForm::minimumHeightAt(int width) const {
    // The layout's own minimum counts a wrapped text as one line: in a
    // narrow dialog the texts take more lines, and the controls would be
    // squeezed at the minimum height.
    const QLayout& main = *layout();
    return main.hasHeightForWidth() ? main.totalMinimumHeightForWidth(width)
                                    : main.totalMinimumSize().height();
}

void TRAIDForm::fitMinimumHeight() {
    if (!animating_) {
        setMinimumHeight(minimumHeightAt(width()));
    }
}

void TRAIDForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    FormShow();
}

void TRAIDForm::FormShow() {
    if (showPrepared_) {
        return;
    }
    ButtonCancel->setVisible(canCancel_);
    LabelEndInfo->setVisible(canCancel_);
    updateAvailableComponents();
    SetRaidDisk(raidDisk_, false);
    ListViewCombinations->clearSelection();
    setInputError("");
    updateGUIControls();
    showPrepared_ = true;
}

void TRAIDForm::closeEvent(QCloseEvent* event) {
    if (probing_) {
        // The probe reads the members: the dialog stays until it returned.
        ButtonCancelScanClick();
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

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
        combo->addItem("<missing>", QVariant::fromValue<quintptr>(0));
        for (int i = 0; diskManager_ != nullptr && i < diskManager_->getDiskCount(); ++i) {
            TDisk* disk = diskManager_->getDisk(i);
            if (disk == nullptr || (!showFixed && disk->getDiskType() == TDiskType::Fixed)) {
                continue;
            }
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

// ---- The RAID disk ---------------------------------------------------------------

void TRAIDForm::SetRaidDisk(TRAIDDisk* disk, bool isNew) {
    logInfo("TRAIDForm.SetRaidDisk");
    if (disk != raidDisk_ && probing_) {
        // The probe reads the disk being replaced: it ends first.
        cancelProbe_ = true;
        joinProbe();
        probing_ = false;
        probeDone_ = true;
    }
    if (disk != raidDisk_) {
        ListViewCombinations->clear();
        rows_.clear();
        lastCombinationIndex_ = -1;
        if (raidDisk_ != nullptr) {
            raidDisk_->OnProbeProgress = nullptr;
        }
    }
    raidDisk_ = disk;
    if (disk == nullptr) {
        return;
    }
    disk->OnProbeProgress = [this, disk](bool& cancel, double percent) {
        ProbeProgress(*disk, cancel, percent);
    };
    if (raidProducts != nullptr) {
        const int preset = raidProducts->indexOfID(disk->productID());
        if (preset >= 0) {
            const QSignalBlocker blocker(ComboBoxType);
            ComboBoxType->setCurrentIndex(preset);
        }
    }
    lastTypeIndex_ = -1;
    if (isNew) {
        ComboBoxTypeChange();
    }
    const TRAIDParameters& params = disk->params();
    EditStripeSize->setText(QString::number(params.stripeSectors()));
    {
        const QSignalBlocker blocker(SpinEditComponentCount);
        SpinEditComponentCount->setValue(params.diskCount());
    }
    SpinEditComponentCountChange();
    for (int i = 0; i < params.diskCount() && i < kMemberRows; ++i) {
        startSectorEdits[i]->setText(QString::number(params.getFirstSector(i)));
        TDisk* member = disk->getMember(i, false);
        globalLogger().LogFmt(
            TLogLevel::INFO, "cp1_obj=%s",
            Format("%.8X", static_cast<uint64_t>(reinterpret_cast<uintptr_t>(member))));
        const int index = indexOfItemObject(diskCombos[i], member);
        diskCombos[i]->setCurrentIndex(index);
        globalLogger().LogFmt(TLogLevel::INFO, "cp2_idx=%d", index);
    }
    ComboBoxParity->setCurrentIndex(static_cast<int>(params.parityRotation()));
    EditDiskOrder->setText(qs(params.getDiskOrderStr()));
    updateGUIControls();
}

const TRAIDProduct* TRAIDForm::selectedPreset() const {
    return raidProducts != nullptr ? raidProducts->getProduct(ComboBoxType->currentIndex())
                                   : nullptr;
}

bool TRAIDForm::UpdateRAIDParams() {
    logInfo("UpdateRAIDParams");
    setInputError("");
    if (raidDisk_ == nullptr) {
        return false;
    }
    const TRAIDProduct* preset = selectedPreset();
    const TRAIDType type = preset != nullptr ? preset->raidType : TRAIDType::RAID0;
    TRAIDParameters params;
    params.assign(raidDisk_->params());
    if (params.diskCount() == 0) {
        params.assign(TRAIDParameters(type, SpinEditComponentCount->value(), 63, 128,
                                      TParityRotation::backwarddyn));
    }
    params.setDiskCount(SpinEditComponentCount->value());
    bool ok = true;
    for (int i = 0; i < params.diskCount() && i < kMemberRows; ++i) {
        const int entry = diskCombos[i]->currentIndex();
        if (entry < 0) {
            continue;
        }
        raidDisk_->setMember(i, entryDisk(diskCombos[i], entry));
        int32_t sector = 0;
        if (!parseInt32(startSectorEdits[i]->text(), sector) || sector < 0 ||
            !params.setFirstSector(i, sector)) {
            setInputError(trFmt("raid_error_startsector", i + 1));
            ok = false;
            break;
        }
    }
    if (ok) {
        params.setParityRotation(static_cast<TParityRotation>(ComboBoxParity->currentIndex()));
        int32_t stripe = 0;
        if (type != TRAIDType::JBOD) {
            if (!parseInt32(EditStripeSize->text(), stripe) || stripe <= 0 ||
                !params.setStripeSectors(stripe)) {
                setInputError(kv::tr("raid_error_stripesize"));
                ok = false;
            }
        }
        params.setRAIDType(type);
        const std::string order = EditDiskOrder->text().toStdString();
        if (const int repeated = RepeatedOrderNumber(order); ok && repeated != 0) {
            setInputError(trFmt("raid_error_orderrepeat", repeated));
            ok = false;
        }
        params.setDiskOrderStr(order);
        // The disk remembers its preset: the next showing selects it again
        // instead of the preset the disk was made with.
        if (preset != nullptr) {
            raidDisk_->setProductID(preset->id);
        }
    }
    // What was read before a refused value still reaches the disk, as the
    // members chosen so far do.
    raidDisk_->setParameters(params);
    if (ok && !memberError().empty()) {
        setInputError(memberError());
        ok = false;
    }
    return ok;
}

void TRAIDForm::setInputError(const std::string& text) {
    inputError_ = text;
}

namespace {

std::string memberIssueText(const TRAIDMemberIssue& issue) {
    switch (issue.kind) {
        case TRAIDMemberIssue::Kind::sameDisk:
            return trFmt("raid_error_samedisk", issue.member, issue.name, issue.other);
        case TRAIDMemberIssue::Kind::emptyMember:
            return trFmt("raid_error_emptymember", issue.member, issue.name);
        case TRAIDMemberIssue::Kind::firstSectorPastEnd:
            return trFmt("raid_error_firstsectorpastend", issue.firstSector, issue.member,
                         issue.name, issue.memberBlocks);
        case TRAIDMemberIssue::Kind::shortMember:
            return trFmt(issue.parity ? "raid_warn_shortmember_parity" : "raid_warn_shortmember",
                         issue.member, issue.name, issue.cutBlocks);
        case TRAIDMemberIssue::Kind::otherArray:
        case TRAIDMemberIssue::Kind::otherRole:
        case TRAIDMemberIssue::Kind::sameBytes:
        case TRAIDMemberIssue::Kind::staleMember:
        case TRAIDMemberIssue::Kind::impossibleRole:
            // Told with the parity warnings when OK is pressed.
            return issue.describe();
    }
    return "";
}

}  // namespace

std::string TRAIDForm::memberError() const {
    if (raidDisk_ == nullptr) {
        return "";
    }
    for (const TRAIDMemberIssue& issue : CheckRAIDMembers(*raidDisk_)) {
        if (issue.isError()) {
            return memberIssueText(issue);
        }
    }
    return "";
}

std::string TRAIDForm::memberWarning() const {
    if (raidDisk_ == nullptr) {
        return "";
    }
    for (const TRAIDMemberIssue& issue : CheckRAIDMembers(*raidDisk_)) {
        if (!issue.isError()) {
            return memberIssueText(issue);
        }
    }
    return "";
}

// ---- Enabling --------------------------------------------------------------------

int TRAIDForm::chosenMembers() const {
    int chosen = 0;
    for (int i = 0; i < SpinEditComponentCount->value() && i < kMemberRows; ++i) {
        if (diskCombos[i]->currentIndex() >= 0 &&
            entryDisk(diskCombos[i], diskCombos[i]->currentIndex()) != nullptr) {
            ++chosen;
        }
    }
    return chosen;
}

void TRAIDForm::updateGUIControls() {
    logInfo("TRAIDForm.updateGUIControls");
    const bool idle = !probing_;
    const int count = SpinEditComponentCount->value();
    const TRAIDProduct* preset = selectedPreset();
    const bool isJBOD = preset != nullptr && preset->raidType == TRAIDType::JBOD;

    for (QWidget* w : std::initializer_list<QWidget*>{
             SpinEditComponentCount, ComboBoxParity, EditStripeSize, ComboBoxType, EditDiskOrder}) {
        w->setEnabled(idle);
    }
    for (int i = 0; i < kMemberRows; ++i) {
        diskCombos[i]->setEnabled(idle && i < count);
        startSectorEdits[i]->setEnabled(idle && i < count);
    }

    std::string error = inputError_;
    if (error.empty() && raidDisk_ != nullptr &&
        (raidDisk_->validationFlags() & TRAIDDisk::kMixedBlockSizes) != 0) {
        error = kv::tr("raid_error_sameblocksize");
    }
    if (error.empty()) {
        error = memberError();
    }
    if (error.empty()) {
        error = probeError_;
    }
    LabelErrorText->setText(qs(error));
    for (QWidget* w : std::initializer_list<QWidget*>{LabelError, LabelErrorText, ImageError}) {
        w->setVisible(!error.empty());
    }
    std::string warning = memberWarning();
    if (warning.empty() && !parityWarning_.empty() && parityWarnedFor_ == setKey()) {
        warning = parityWarning_;
    }
    if (warning.empty() && !probeNotice_.empty()) {
        warning = trFmt("raid_notice_probe", probeNotice_);
    }
    LabelWarningText->setText(qs(warning));
    LabelWarningText->setVisible(!warning.empty());

    for (int i = 0; i < count && i < kMemberRows; ++i) {
        if (diskCombos[i]->currentIndex() < 0 && diskCombos[i]->count() > 0) {
            const QSignalBlocker blocker(diskCombos[i]);
            diskCombos[i]->setCurrentIndex(0);
        }
    }
    const int chosen = chosenMembers();
    // Without a preset nothing can be probed or accepted.
    // A set is only readable with every member, or, with parity, with all
    // but one (which is rebuilt from the others).
    const int missing = std::min(count, kMemberRows) - chosen;
    const int mayMiss = preset != nullptr && preset->raidType == TRAIDType::RAID5 ? 1 : 0;
    ButtonOK->setEnabled(preset != nullptr && idle && chosen >= 1 && missing <= mayMiss &&
                         memberError().empty());
    if (ButtonCancel->isVisibleTo(this)) {
        ButtonCancel->setEnabled(idle);
    }
    updateProbeControls(isJBOD, chosen, preset);

    for (QWidget* w : std::initializer_list<QWidget*>{LabelStripeSize, LabelParityRotation,
                                                      EditStripeSize, ComboBoxParity}) {
        w->setVisible(!isJBOD);
    }
}

void TRAIDForm::updateProbeControls(bool isJBOD, int chosen, const TRAIDProduct* preset) {
    const bool idle = !probing_;
    LabelProgressStatus->setVisible(probing_);
    ProgressBar1->setVisible(probing_);
    LabelChooseCombination->setVisible(probeDone_);
    ListViewCombinations->setVisible(probing_ || probeDone_);
    LabelNearTie->setVisible(probeDone_ && !probing_ && rows_.size() >= 2 &&
                             std::any_of(rows_.begin(), rows_.end(),
                                         [](const TCombinationRow& r) { return r.nearTie; }));
    LabelProbedCombinations->setVisible(probing_ || probeDone_);

    ButtonStartScan->setEnabled(idle && chosen >= 1 && preset != nullptr && preset->allowProbe &&
                                !isJBOD);
    ButtonCancelScan->setEnabled(probing_ && !cancelProbe_);
    EditProbeStartSectors->setEnabled(!isJBOD && idle);
    EditProbeStripeSizes->setEnabled(!isJBOD && idle);
    CheckBoxProbeDiskOrder->setEnabled(!isJBOD && idle);
    const TRAIDType type = preset != nullptr ? preset->raidType : TRAIDType::RAID0;
    for (int i = 0; i < kParityRotationCount; ++i) {
        const bool forType = i == 0 ? type == TRAIDType::RAID0 : type == TRAIDType::RAID5;
        probeRotationBoxes[i]->setEnabled(forType && idle);
    }
}

// ---- Handlers of the left side ---------------------------------------------------

void TRAIDForm::ComboBoxTypeChange() {
    logInfo("TRAIDForm.ComboBoxTypeChange");
    const int index = ComboBoxType->currentIndex();
    const TRAIDProduct* preset = selectedPreset();
    if (preset == nullptr || index == lastTypeIndex_) {
        return;
    }
    lastTypeIndex_ = index;
    logInfo("TRAIDForm.ComboBoxTypeChange idx=" + preset->id);
    for (QLineEdit* edit : startSectorEdits) {
        edit->setText(QString::number(preset->defaultFirstSector));
    }
    EditStripeSize->setText(QString::number(preset->defaultStripeSize));
    ComboBoxParity->setCurrentIndex(static_cast<int>(preset->defaultParityRotation));
    EditProbeStartSectors->setText(qs(preset->probeFirstSectors));
    EditProbeStripeSizes->setText(qs(preset->probeStripeSizes));
    for (int i = 0; i < kParityRotationCount; ++i) {
        probeRotationBoxes[i]->setChecked(preset->probeParityRotations.test(i));
    }
    CheckBoxProbeDiskOrder->setChecked(preset->probeDiskOrder);
    EditDiskOrder->setText(qs(preset->defaultDiskOrderText(SpinEditComponentCount->value())));
    updateGUIControls();
}

void TRAIDForm::SpinEditComponentCountChange() {
    logInfo("TRAIDForm.SpinEditComponentCountChange");
    EditDiskOrder->setText(
        qs(defaultDiskOrderText(selectedPreset(), SpinEditComponentCount->value())));
    updateGUIControls();
}

void TRAIDForm::ComboBoxDisk1Change() {
    logInfo("TRAIDForm.ComboBoxDisk1Change");
    UpdateRAIDParams();
    updateGUIControls();
}

void TRAIDForm::ButtonOKClick() {
    logInfo("TRAIDForm.ButtonOKClick");
    if (!UpdateRAIDParams()) {
        // The dialog stays open with the error shown.
        updateGUIControls();
        return;
    }
    // Members that do not belong together are told before the set is read:
    // the first OK shows the warning, the next one reads the set as it is.
    const std::string key = setKey();
    if (parityWarnedFor_ != key) {
        std::vector<std::string> texts;
        doubtedMembers_.clear();
        std::vector<TRAIDMemberIssue> issues = CheckRAIDMemberContents(*raidDisk_);
        if (leaveOutMember(issues)) {
            return;
        }
        for (const TRAIDMemberIssue& issue : issues) {
            texts.push_back(issue.describe());
            for (const int member : issue.doubtedMembers()) {
                doubtedMembers_.push_back(member);
            }
        }
        for (const std::string& text : CheckRAIDParity(*raidDisk_).warnings()) {
            texts.push_back(text);
        }
        std::string warning;
        for (const std::string& text : texts) {
            warning += (warning.empty() ? "" : "; ") + text;
        }
        if (!warning.empty()) {
            globalLogger().Log(TLogLevel::WARNING, "TRAIDForm.ButtonOKClick: " + warning);
            parityWarning_ = trFmt("raid_warn_parity", warning);
            parityWarnedFor_ = key;
            updateGUIControls();
            return;
        }
    }
    raidDisk_->setDoubtedMembers(parityWarnedFor_ == key ? doubtedMembers_ : std::vector<int>());
    accept();
}

bool TRAIDForm::leaveOutMember(std::vector<TRAIDMemberIssue>& issues) {
    const int slot = ChooseMemberToLeaveOut(*raidDisk_, issues);
    TDisk* disk = slot > 0 ? raidDisk_->getMember(slot - 1, false) : nullptr;
    // A member the user chose again after it was left out is read.
    if (disk == nullptr || disk == leftOutDisk_) {
        for (TRAIDMemberIssue& issue : issues) {
            issue.leftOut = false;
        }
        return false;
    }
    leftOutDisk_ = disk;
    const std::string text = issues.front().describe();
    globalLogger().Log(TLogLevel::WARNING, "TRAIDForm.ButtonOKClick: " + text);
    // The row shows the member missing; choosing its disk again puts it back.
    diskCombos[slot - 1]->setCurrentIndex(0);
    UpdateRAIDParams();
    parityWarning_ = trFmt("raid_warn_leftout", text);
    parityWarnedFor_ = setKey();
    doubtedMembers_.clear();
    updateGUIControls();
    return true;
}

std::string TRAIDForm::setKey() const {
    if (raidDisk_ == nullptr) {
        return "";
    }
    const TRAIDParameters& p = raidDisk_->params();
    std::string key =
        Format("%d %d %d %s", static_cast<int64_t>(p.raidType()),
               static_cast<int64_t>(p.parityRotation()), p.stripeSectors(), p.getDiskOrderStr());
    for (int i = 0; i < p.diskCount(); ++i) {
        const TDisk* member = raidDisk_->getMember(i, false);
        key += Format(" %p:%d", static_cast<const void*>(member), p.getFirstSector(i));
    }
    return key;
}

void TRAIDForm::ButtonProbeOptionsClick() {
    const bool expand = width() < expandedWidth_ - 10;
    PanelProbe->setVisible(expand);
    // Kept centred at the height the controls need in the new width.
    layout()->activate();
    const int newWidth = expand ? expandedWidth_ : collapsedWidth_;
    animating_ = true;
    AnimateFormResize(*this, newWidth, std::max(height(), minimumHeightAt(newWidth)), true, 3);
    animating_ = false;
    // The animation leaves its target size as the minimum: the dialog stays
    // resizable down to its minimum width, and to the height its controls
    // need, with the probe side shown or not.
    setMinimumWidth(collapsedWidth_);
    fitMinimumHeight();
}

// ---- The probe -------------------------------------------------------------------

void TRAIDForm::ButtonStartScanClick() {
    logInfo("TRAIDForm.ButtonStartScanClick");
    if (probing_ || raidDisk_ == nullptr) {
        return;
    }
    const bool valuesTaken = UpdateRAIDParams();
    if (!valuesTaken) {
        updateGUIControls();
        return;
    }
    joinProbe();
    cancelProbe_ = false;
    probing_ = true;
    probeDone_ = false;
    lastCombinationIndex_ = -1;
    ListViewCombinations->clear();
    rows_.clear();
    ProgressBar1->setValue(0);
    updateGUIControls();

    TParityRotationSet rotations;
    for (int i = 0; i < kParityRotationCount; ++i) {
        rotations.set(i, probeRotationBoxes[i]->isChecked());
    }
    const TRAIDProduct* preset = selectedPreset();
    if (preset == nullptr) {
        probing_ = false;
        updateGUIControls();
        return;
    }
    TRAIDDisk* disk = raidDisk_;
    const TRAIDType type = preset->raidType;
    const std::string starts = EditProbeStartSectors->text().toStdString();
    const std::string stripes = EditProbeStripeSizes->text().toStdString();
    const bool orders = CheckBoxProbeDiskOrder->isChecked();
    lastRowsShownMs_ = 0;
    probeError_.clear();
    probeNotice_.clear();
    probeThread_ = std::thread([this, disk, type, starts, stripes, rotations, orders] {
        const bool probed = disk->probeParameters(type, starts, stripes, rotations, orders);
        std::vector<TCombinationRow> rows = CombinationRows(*disk);
        std::string error = probed ? "" : trFmt("raid_error_probe", disk->probeError());
        std::string notice = disk->probeNotice();
        QMetaObject::invokeMethod(
            this,
            [this, rows = std::move(rows), error = std::move(error),
             notice = std::move(notice)]() mutable {
                probeNotice_ = notice;
                probeReturned(std::move(rows), error);
            },
            Qt::QueuedConnection);
    });
}

void TRAIDForm::ProbeProgress(const TRAIDDisk& disk, bool& cancel, double percent) {
    globalLogger().LogFmt(TLogLevel::INFO, "progress %.2f", percent);
    if (cancelProbe_) {
        cancel = true;
        return;
    }
    // The rows are taken here, between two steps of the probing, where its
    // list holds still; the window shows them a little later.
    const int64_t now = nowMs();
    if (percent < 0 || now - lastRowsShownMs_ < kRowsRefreshMs) {
        return;
    }
    lastRowsShownMs_ = now;
    std::vector<TCombinationRow> rows = CombinationRows(disk);
    const int position = static_cast<int>(std::lround(percent));
    QMetaObject::invokeMethod(
        this,
        [this, rows = std::move(rows), position]() mutable {
            if (probing_ && !cancelProbe_) {
                showRows(std::move(rows), position);
            }
        },
        Qt::QueuedConnection);
}

void TRAIDForm::showRows(std::vector<TCombinationRow> rows, int percent) {
    ProgressBar1->setValue(percent);
    SortCombinationRows(rows, sortColumn_, sortDescending_);
    rows_ = std::move(rows);
    const QSignalBlocker blocker(ListViewCombinations);
    ListViewCombinations->setUpdatesEnabled(false);
    ListViewCombinations->clear();
    QList<QTreeWidgetItem*> items;
    items.reserve(static_cast<qsizetype>(rows_.size()));
    for (const TCombinationRow& row : rows_) {
        QStringList texts;
        for (int column = 0; column < 6; ++column) {
            texts << qs(row.text(column));
        }
        auto* item = new QTreeWidgetItem(texts);
        if (row.nearTie) {
            // The rows the probe cannot tell apart: bold, with the reason.
            for (int column = 0; column < 6; ++column) {
                QFont font = item->font(column);
                font.setBold(true);
                item->setFont(column, font);
                item->setToolTip(column, qs(kv::tr("raid_neartie")));
            }
        }
        items << item;
    }
    ListViewCombinations->addTopLevelItems(items);
    ListViewCombinations->setUpdatesEnabled(true);
    lastCombinationIndex_ = -1;
}

void TRAIDForm::probeReturned(std::vector<TCombinationRow> rows, const std::string& error) {
    joinProbe();
    probeError_ = error;
    // Cancelled: the rows shown so far stay.
    if (!cancelProbe_) {
        showRows(std::move(rows), 100);
    }
    if (configBool("sounds", "enable", false)) {
        PlaySoundFile(GetExecutionDir() + "/" + "sounds" + "/" + "complete.wav");
    }
    probing_ = false;
    probeDone_ = true;
    updateGUIControls();
    Q_EMIT probeFinished();
}

void TRAIDForm::ButtonCancelScanClick() {
    logInfo("TRAIDForm.ButtonCancelScanClick");
    if (!probing_) {
        return;
    }
    // The probe stops at its next progress report; until it has returned,
    // everything that feeds it stays disabled.
    cancelProbe_ = true;
    probeDone_ = true;
    updateGUIControls();
}

void TRAIDForm::ListViewCombinationsColumnClick(int column) {
    logInfo("TRAIDForm.ListViewCombinationsColumnClick");
    if (column == sortColumn_) {
        sortDescending_ = !sortDescending_;
    } else {
        sortColumn_ = column;
        sortDescending_ = false;
    }
    std::vector<TCombinationRow> rows = rows_;
    showRows(std::move(rows), ProgressBar1->value());
}

void TRAIDForm::ListViewCombinationsSelectItem() {
    const QList<QTreeWidgetItem*> selected = ListViewCombinations->selectedItems();
    if (selected.isEmpty()) {
        return;
    }
    const int index = ListViewCombinations->indexOfTopLevelItem(selected.front());
    if (index == lastCombinationIndex_ || index < 0 || static_cast<size_t>(index) >= rows_.size()) {
        return;
    }
    logInfo("TRAIDForm.ListViewCombinationsSelectItem");
    lastCombinationIndex_ = index;
    const TCombinationRow& row = rows_[static_cast<size_t>(index)];
    logInfo("TRAIDForm.ListViewCombinationsSelectItem");
    for (QLineEdit* edit : startSectorEdits) {
        edit->setText(QString::number(row.firstSector));
    }
    EditStripeSize->setText(QString::number(row.stripeSectors));
    ComboBoxParity->setCurrentIndex(static_cast<int>(row.rotation));
    EditDiskOrder->setText(qs(row.order));
}

}  // namespace kv

// The meta-object code in this file's own object, so that linking the dialog
// pulls in nothing of the other windows.
#include "moc_raidform.cpp"
