// The RAID dialog's probe: started, its progress and rows shown, cancelled,
// and a row chosen.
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
        PlaySoundFile(GetResourceFilePath("complete", "wav", "sounds"));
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
