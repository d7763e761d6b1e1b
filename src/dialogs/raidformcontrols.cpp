// The RAID dialog's controls: which are enabled and shown, and the handlers
// of the preset, the member count and the member lists.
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

// ---- Enabling --------------------------------------------------------------------

int TRAIDForm::chosenMembers() const {
    // Only the rows within the member count are looked at, and <missing> does not count: with a
    // count of 3 and the rows disk, <missing>, disk, the result is 2. The same disk in two rows
    // counts twice; memberError is what reports that.
    int chosen = 0;
    for (int i = 0; i < SpinEditComponentCount->value() && i < kMemberRows; ++i) {
        if (diskCombos[i]->currentIndex() >= 0 &&
            entryDisk(diskCombos[i], diskCombos[i]->currentIndex()) != nullptr) {
            ++chosen;
        }
    }
    return chosen;
}

// Works everything out from the present state, so it can be called at any time and has to be
// called after a change to the probe flags, the error texts or the members.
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
    // Rows past the count are disabled but keep their entries, so raising the count again brings
    // the earlier choice back.
    for (int i = 0; i < kMemberRows; ++i) {
        diskCombos[i]->setEnabled(idle && i < count);
        startSectorEdits[i]->setEnabled(idle && i < count);
    }

    // One error is shown at a time, in this order: refused input, mixed block sizes, the members,
    // the probe. Once the first is mended, the next one appears.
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
    // The parity warning holds only for the set it was made for. As soon as a member or the layout
    // differs, the key no longer matches and the text goes without being cleared.
    if (warning.empty() && !parityWarning_.empty() && parityWarnedFor_ == setKey()) {
        warning = parityWarning_;
    }
    if (warning.empty() && !probeNotice_.empty()) {
        warning = trFmt("raid_notice_probe", probeNotice_);
    }
    LabelWarningText->setText(qs(warning));
    LabelWarningText->setVisible(!warning.empty());

    // A row with no selection gets <missing>. This matters for the disk as well: UpdateRAIDParams
    // skips a row without an entry, leaving the disk's old member in place, but writes the null of
    // <missing>.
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
    // For example, RAID 5 with a count of 4 and three disks chosen has one missing, which is
    // allowed; RAID 0 with two of three is not. An error in a typed value does not disable OK: no
    // handler watches those fields, so pressing OK again is how a mended value gets read.
    ButtonOK->setEnabled(preset != nullptr && idle && chosen >= 1 && missing <= mayMiss &&
                         memberError().empty());
    // Asks whether the button itself was hidden, which also gives the right answer while the
    // dialog is not yet on the screen.
    if (ButtonCancel->isVisibleTo(this)) {
        ButtonCancel->setEnabled(idle);
    }
    updateProbeControls(isJBOD, chosen, preset);

    // JBOD has neither stripes nor parity, and UpdateRAIDParams does not check the hidden stripe
    // field for it.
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
    // Rows that arrive while the probe runs may still change places, so the near tie is told only
    // at the end.
    LabelNearTie->setVisible(probeDone_ && !probing_ && rows_.size() >= 2 &&
                             std::any_of(rows_.begin(), rows_.end(),
                                         [](const TCombinationRow& r) { return r.nearTie; }));
    LabelProbedCombinations->setVisible(probing_ || probeDone_);

    ButtonStartScan->setEnabled(idle && chosen >= 1 && preset != nullptr && preset->allowProbe &&
                                !isJBOD);
    // After the first press cancelProbe_ is set, and the button stays disabled while the probe
    // winds down.
    ButtonCancelScan->setEnabled(probing_ && !cancelProbe_);
    EditProbeStartSectors->setEnabled(!isJBOD && idle);
    EditProbeStripeSizes->setEnabled(!isJBOD && idle);
    CheckBoxProbeDiskOrder->setEnabled(!isJBOD && idle);
    // Without a preset this falls back to RAID 0, which enables the first box, yet the start
    // button above stays disabled.
    const TRAIDType type = preset != nullptr ? preset->raidType : TRAIDType::RAID0;
    for (int i = 0; i < kParityRotationCount; ++i) {
        // Rotation 0 is the one without parity and belongs to RAID 0; the others are for RAID 5.
        // Any other type leaves all the boxes disabled.
        const bool forType = i == 0 ? type == TRAIDType::RAID0 : type == TRAIDType::RAID5;
        probeRotationBoxes[i]->setEnabled(forType && idle);
    }
}

// ---- Handlers of the left side ---------------------------------------------------

void TRAIDForm::ComboBoxTypeChange() {
    logInfo("TRAIDForm.ComboBoxTypeChange");
    const int index = ComboBoxType->currentIndex();
    const TRAIDProduct* preset = selectedPreset();
    // The same preset again changes nothing, so typed values survive. Setting lastTypeIndex_ to -1
    // beforehand forces the defaults in.
    if (preset == nullptr || index == lastTypeIndex_) {
        return;
    }
    lastTypeIndex_ = index;
    logInfo("TRAIDForm.ComboBoxTypeChange idx=" + preset->id);
    // Every row gets the default, also those past the count, so a member added later starts with
    // it. Only the controls change here, not the disk.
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
    // The order names each member, so one typed for the old count no longer fits and is replaced
    // by the default for the new count.
    EditDiskOrder->setText(
        qs(defaultDiskOrderText(selectedPreset(), SpinEditComponentCount->value())));
    updateGUIControls();
}

void TRAIDForm::ComboBoxDisk1Change() {
    logInfo("TRAIDForm.ComboBoxDisk1Change");
    // Writes the members to the disk first, because updateGUIControls reads the disk's validation
    // flags for the mixed block size error. The result can be ignored: a refusal is kept in
    // inputError_ and shown by the next call.
    UpdateRAIDParams();
    updateGUIControls();
}

}  // namespace kv
