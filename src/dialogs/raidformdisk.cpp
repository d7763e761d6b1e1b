// The RAID dialog and its RAID disk: the controls filled from the disk, and
// the disk given what the controls hold.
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

// ---- The RAID disk ---------------------------------------------------------------

void TRAIDForm::SetRaidDisk(TRAIDDisk* disk, bool isNew) {
    logInfo("TRAIDForm.SetRaidDisk");
    if (disk != raidDisk_ && probing_) {
        // The probe reads the disk being replaced: it ends first.
        cancelProbe_ = true;
        // Blocks until the probe's thread has ended; only then may the disk it was reading be let
        // go and the flags say that nothing runs.
        joinProbe();
        probing_ = false;
        probeDone_ = true;
    }
    // Given the same disk again, as at each showing, the probe's rows stay. For another disk they
    // would describe the wrong members.
    if (disk != raidDisk_) {
        ListViewCombinations->clear();
        rows_.clear();
        lastCombinationIndex_ = -1;
        if (raidDisk_ != nullptr) {
            // The old disk's callback holds this dialog and must not call it once the dialog has
            // moved on to another disk.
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
        // A disk whose preset is not in the list leaves the present choice standing. Signals are
        // blocked so that selecting the preset does not put its defaults over the disk's values.
        if (preset >= 0) {
            const QSignalBlocker blocker(ComboBoxType);
            ComboBoxType->setCurrentIndex(preset);
        }
    }
    // Without this, a choice could be taken for no change: if preset 0 was applied last and the
    // disk silently selected preset 2, going back to 0 would be ignored.
    lastTypeIndex_ = -1;
    // The defaults go to the controls and to the disk as well, because the lines below fill the
    // controls from the disk again.
    if (isNew) {
        ComboBoxTypeChange();
        takePresetDefaults(*disk);
    }
    const TRAIDParameters& params = disk->params();
    EditStripeSize->setText(QString::number(params.stripeSectors()));
    {
        const QSignalBlocker blocker(SpinEditComponentCount);
        SpinEditComponentCount->setValue(params.diskCount());
    }
    // Called by hand with the signal blocked, so it runs once whether or not the count changed.
    // The order text it writes is only a stopgap: the disk's own order replaces it below.
    SpinEditComponentCountChange();
    for (int i = 0; i < params.diskCount() && i < kMemberRows; ++i) {
        startSectorEdits[i]->setText(QString::number(params.getFirstSector(i)));
        TDisk* member = disk->getMember(i, false);
        globalLogger().LogFmt(
            TLogLevel::INFO, "cp1_obj=%s",
            Format("%.8X", static_cast<uint64_t>(reinterpret_cast<uintptr_t>(member))));
        // Looks the member up in lists that must already be filled, which is why FormShow calls
        // updateAvailableComponents first.
        const int index = indexOfItemObject(diskCombos[i], member);
        diskCombos[i]->setCurrentIndex(index);
        globalLogger().LogFmt(TLogLevel::INFO, "cp2_idx=%d", index);
    }
    ComboBoxParity->setCurrentIndex(static_cast<int>(params.parityRotation()));
    EditDiskOrder->setText(qs(params.getDiskOrderStr()));
    updateGUIControls();
}

const TRAIDProduct* TRAIDForm::selectedPreset() const {
    // The entry's index is the product's index, as the constructor fills the list in that order.
    return raidProducts != nullptr ? raidProducts->getProduct(ComboBoxType->currentIndex())
                                   : nullptr;
}

void TRAIDForm::takePresetDefaults(TRAIDDisk& disk) const {
    // The values the disk was made with stand under no preset: shown under
    // the one the list holds, a RAID 5 preset would read the set with the
    // made rotation "none", as RAID 0.
    const TRAIDProduct* preset = selectedPreset();
    if (preset == nullptr) {
        return;
    }
    // Changes a copy and hands it over in one piece, so values the preset does not cover stay as
    // the disk had them.
    TRAIDParameters params;
    params.assign(disk.params());
    const int count = params.diskCount();
    params.setRAIDType(preset->raidType);
    for (int i = 0; i < count; ++i) {
        params.setFirstSector(i, preset->defaultFirstSector);
    }
    // A preset without a stripe size of its own leaves the disk's value.
    if (preset->defaultStripeSize > 0) {
        params.setStripeSectors(preset->defaultStripeSize);
    }
    params.setParityRotation(preset->defaultParityRotation);
    params.setDiskOrderStr(preset->defaultDiskOrderText(count));
    disk.setParameters(params);
    disk.setProductID(preset->id);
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
    // A disk with no members yet has no layout to build on, so it gets a full set of starting
    // values, which the fields then overwrite.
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
        // The member reaches the disk before its start sector is checked. If row 3 is refused,
        // members 1 to 3 have been handed over and the later rows have not been read.
        raidDisk_->setMember(i, entryDisk(diskCombos[i], entry));
        int32_t sector = 0;
        // "63" can pass; "abc", "-1" and "3000000000", which is past the 32-bit limit, are
        // refused. The message counts rows from 1.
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
        // Only striped types need a stripe size, and for them 0 is refused too.
        if (type != TRAIDType::JBOD) {
            if (!parseInt32(EditStripeSize->text(), stripe) || stripe <= 0 ||
                !params.setStripeSectors(stripe)) {
                setInputError(kv::tr("raid_error_stripesize"));
                ok = false;
            }
        }
        params.setRAIDType(type);
        const std::string order = EditDiskOrder->text().toStdString();
        // A result of 0 means no number is repeated. The test of ok keeps a stripe size error from
        // being replaced by this one.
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
    // Checked last, and only if all else was accepted, so an error in a typed value is told first.
    if (ok && !memberError().empty()) {
        setInputError(memberError());
        ok = false;
    }
    return ok;
}

void TRAIDForm::setInputError(const std::string& text) {
    // Only stores the text; it appears at the next updateGUIControls, which the caller has to run.
    inputError_ = text;
}

}  // namespace kv
