/*
 * Drives the page that scans a disk's surface, tying its buttons, block map, progress bar and log
 * view to the scan engine in form_.diskDiags. setUpForDisk gives the map and the engine the same
 * disk and puts the controls in their resting state; the start and resume clicks then enter
 * runScan. The engine reports back through the callbacks set in connectEvents, and several of them
 * process pending messages so that the window, and with it the stop and pause buttons, stays
 * responsive during a scan. Log lines reach the view from whichever thread logged them, gated by
 * the scanning_ flag that runScan holds up while startScan runs.
 */
#include "app/diagspage.h"

#include <QAction>
#include <QChar>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QLocale>
#include <QMenuBar>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QThread>
#include <QTime>
#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "app/appconfig.h"
#include "app/application.h"
#include "app/endadvice.h"
#include "app/main.h"
#include "app/mainactions.h"
#include "app/optionsapply.h"
#include "app/toolwindows.h"
#include "app/userlog.h"
#include "app/wizard.h"
#include "app/wizardhelpers.h"
#include "disks/disks.h"
#include "engine/foreignkinds.h"
#include "engine/mountrefusals.h"
#include "engine/recoverymounter.h"
#include "engine/volumes.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"
#include "foundation/lang.h"
#include "foundation_gui/accesskeys.h"
#include "views/graphmap.h"

namespace kv {

using wizard::qtr;

namespace {

// The log view keeps the last lines of a long scan, not all of them.
constexpr int kMaxLogLines = 1000;

}  // namespace

// The page is both child and connection context of the form's objects, so Qt drops the click
// connections when the page is destroyed. The engine has to exist in form_.diskDiags by now for
// connectEvents to find it.
TDiagnosticsPage::TDiagnosticsPage(TForm1& form) : QObject(&form), form_(form) {
    setObjectName("DiagnosticsPage");
    connect(form_.ButtonStartStopScan, &QPushButton::clicked, this,
            [this] { ButtonStartStopScanClick(); });
    connect(form_.ButtonPauseResumeScan, &QPushButton::clicked, this,
            [this] { ButtonPauseResumeScanClick(); });
    connect(form_.ButtonBadBlocksList, &QPushButton::clicked, this,
            [this] { ButtonBadBlocksListClick(); });
    connect(form_.ButtonSMART, &QPushButton::clicked, this, [this] { ButtonSMARTClick(); });
    connectEvents();
}

// The handlers are plain assignments, not Qt connections: calling this again replaces them instead
// of making each event arrive twice. They hold a bare pointer to the page, so the engine must not
// raise events once the page is gone. Without an engine nothing is attached.
void TDiagnosticsPage::connectEvents() {
    TRecoveryDiags* diags = form_.diskDiags.get();
    if (diags == nullptr) {
        return;
    }
    diags->OnBlockInfo = [this](TRecoveryDiags*, TDiskBlockKind kind, int64_t block) {
        OnDiagsBlockInfo(kind, block);
    };
    diags->OnStateChanged = [this](TRecoveryDiags*) { OnDiagsStateChanged(); };
    diags->OnProgress = [this](TRecoveryDiags*, int32_t speedMB, int64_t block, int64_t count) {
        OnDiagsProgress(speedMB, block, count);
    };
    diags->OnFinished = [this](TRecoveryDiags*) { OnDiagsFinished(); };
    diags->OnIdle = [this](TRecoveryDiags*) { OnDiagsIdle(); };
    diags->OnVolumeMount = [this](TRecoveryDiags*, TDisk* disk, bool mounted) {
        OnDiagsVolumeMount(disk, mounted);
    };
}

// Progress by block index, counted from 0: the last block, not the count, stands for 100. With 101
// blocks, block 50 gives 50 * 100 / 100 = 50 and block 100 gives 100. Dividing by count - 1 is
// also why a count of 1 needs its own answer.
int64_t TDiagnosticsPage::ProgressPercent(int64_t scanBlock, int64_t blockCount) {
    // A disk of one block is done at its only block.
    if (blockCount <= 1) {
        return 100;
    }
    // Converted before multiplying, so that block * 100 cannot overflow the 64-bit integer.
    return std::llround(static_cast<long double>(scanBlock) * 100 /
                        static_cast<long double>(blockCount - 1));
}

// Share of the disk that lies before the block, used for a stopped or paused scan. Unlike
// ProgressPercent it divides by the full count: block 50 of 200 gives 25, and the last block of a
// small disk stays below 100 (3 of 4 gives 75). An empty disk gives 0 instead of a division by
// zero.
int64_t TDiagnosticsPage::PositionPercent(int64_t scanBlock, int64_t blockCount) {
    const auto count = static_cast<uint64_t>(blockCount);
    if (count == 0) {
        return 0;
    }
    return std::llround(static_cast<long double>(scanBlock) * 100 /
                        static_cast<long double>(count));
}

void TDiagnosticsPage::setStatus(const std::string& inner) {
    form_.LabelStatus->setText(QString::fromStdString(trFmt("diskdiag_lblstatus", inner)));
}

// Expects an engine: both callers have returned already when there is none. A missing disk is
// allowed and counts as 0 blocks, which PositionPercent turns into 0.
void TDiagnosticsPage::setPositionStatus(const char* key) {
    TRecoveryDiags& diags = *form_.diskDiags;
    const int64_t count = diags.getDisk() ? diags.getDisk()->getBlockCount() : 0;
    setStatus(trFmt(key, diags.getScanBlock(),
                    std::to_string(PositionPercent(diags.getScanBlock(), count))));
}

void TDiagnosticsPage::initCaptions() {
    setCaption(form_.ButtonStartStopScan, "diskdiag_startscan");
    setCaption(form_.ButtonPauseResumeScan, "diskdiag_pausescan");
    setCaption(form_.ButtonBadBlocksList, "diskdiag_badblocks");
    setCaption(form_.ButtonSMART, "diskdiag_runsmart");
}

// Works from the texts shown at this moment, so the menu titles and wizard buttons need their
// captions first. The letter can differ from call to call for the same key, as the neighbours'
// captions change.
void TDiagnosticsPage::setCaption(QPushButton* button, const char* key) {
    // A key of its own: none that a menu title, the wizard's buttons or the
    // page's other buttons show.
    QString taken;
    const auto take = [&taken](const QString& text) {
        if (const std::optional<QChar> letter = AccessKeyOf(text)) {
            taken += *letter;
        }
    };
    for (const QAction* title : form_.MainMenu1->actions()) {
        take(title->text());
    }
    take(form_.wizard().BitBtnWizardBack()->text());
    take(form_.wizard().BitBtnWizardContinue()->text());
    for (const QPushButton* other : {form_.ButtonStartStopScan, form_.ButtonPauseResumeScan,
                                     form_.ButtonBadBlocksList, form_.ButtonSMART}) {
        // The button's own old letter is about to be replaced and so stays free for the new
        // caption.
        if (other != button) {
            take(other->text());
        }
    }
    button->setText(WithAccessKey(qtr(key), taken));
}

// The resting state after a stop or a finished scan. It also gives back the wizard's way back,
// which the start of a scan takes away and a pause does not return.
void TDiagnosticsPage::showIdleButtons() {
    setCaption(form_.ButtonStartStopScan, "diskdiag_startscan");
    setCaption(form_.ButtonPauseResumeScan, "diskdiag_pausescan");
    form_.ButtonPauseResumeScan->setEnabled(false);
    form_.wizard().ActionGoBack()->setEnabled(true);
}

void TDiagnosticsPage::repaintMap() {
    if (form_.diskMap != nullptr) {
        form_.diskMap->repaint();
    }
}

void TDiagnosticsPage::setUpForDisk(TDisk* disk) {
    TRecoveryDiags* diags = form_.diskDiags.get();
    if (disk == nullptr || diags == nullptr || form_.diskMap == nullptr) {
        return;
    }
    const TWaitCursor hourglass;
    // The map is laid out for its width at this moment: the page's layout
    // may not have placed it yet when the page was never shown.
    for (QWidget* holder : std::initializer_list<QWidget*>{form_.wizard().TabSheetWizardDiskDiags(),
                                                           form_.PanelDiskMap}) {
        if (QLayout* layout = holder->layout()) {
            layout->activate();
        }
    }
    // The map gets its disk before blocksPerItem is asked for the heading below.
    form_.diskMap->setDisk(disk);
    diags->setDisk(disk);
    std::vector<std::string> sizes;
    int selected = 0;
    diags->fillScanBurstSizeList(sizes, selected);
    form_.ComboBoxScanBurst->clear();
    for (const std::string& size : sizes) {
        form_.ComboBoxScanBurst->addItem(QString::fromStdString(size));
    }
    form_.ComboBoxScanBurst->setCurrentIndex(selected);
    form_.ComboBoxScanBurst->setEnabled(true);
    // Emptied before the automount, so that blocks reported while mounting stay on the map.
    form_.diskMap->clearItems();
    diags->automount();
    repaintMap();
    form_.ProgressBar1->setValue(0);
    form_.ButtonPauseResumeScan->setEnabled(false);
    form_.ButtonStartStopScan->setEnabled(true);
    form_.LabelStatus->clear();
    // Comes after the automount, so lines written by a mount above are wiped too; pressing Start
    // mounts again and logs afresh.
    form_.MemoLog->clear();
    form_.LabelDiskDiagsTop->setText(
        QString::fromStdString(kv::tr("diskdiag_disksurface") + ", " +
                               BlocksPerColumnText(form_.diskMap->blocksPerItem())));
}

// A running scan keeps its disk, since the engine is still reading from it; the map lets go of its
// disk in either case.
void TDiagnosticsPage::releaseDisk() {
    if (form_.diskDiags && !form_.diskDiags->isRunning()) {
        form_.diskDiags->setDisk(nullptr);
    }
    if (form_.diskMap != nullptr) {
        form_.diskMap->setDisk(nullptr);
    }
}

void TDiagnosticsPage::ButtonStartStopScanClick() {
    TRecoveryDiags* diags = form_.diskDiags.get();
    if (diags == nullptr) {
        return;
    }
    // One button for both directions: the engine's state decides, not the caption. This branch is
    // reached while the start click's own runScan is still on the stack, through the messages
    // processed in the callbacks.
    if (diags->isRunning()) {
        diags->stopScan();
        form_.ProgressBar1->setValue(0);
        setPositionStatus("diskdiag_scanstopped");
        showIdleButtons();
        return;
    }
    diags->resetScan();
    diags->SetSelectedIdxScanBurstSize(form_.ComboBoxScanBurst->currentIndex());
    form_.ProgressBar1->setValue(0);
    form_.ComboBoxScanBurst->setEnabled(false);
    setCaption(form_.ButtonStartStopScan, "diskdiag_stopscan");
    setCaption(form_.ButtonPauseResumeScan, "diskdiag_pausescan");
    form_.ButtonPauseResumeScan->setEnabled(true);
    if (form_.diskMap != nullptr) {
        form_.diskMap->clearItems();
    }
    diags->automount();
    repaintMap();
    form_.wizard().ActionGoBack()->setEnabled(false);
    // Has to come last: startScan returns only when the scan ends or is interrupted, so a control
    // set after it would change too late.
    runScan();
}

void TDiagnosticsPage::ButtonPauseResumeScanClick() {
    TRecoveryDiags* diags = form_.diskDiags.get();
    if (diags == nullptr) {
        return;
    }
    if (diags->isRunning()) {
        diags->pauseScan();
        setCaption(form_.ButtonPauseResumeScan, "diskdiag_resumescan");
        form_.ButtonPauseResumeScan->setEnabled(true);
        setPositionStatus("diskdiag_paused");
    } else if (diags->isPaused()) {
        // The burst size can be changed during a pause, because OnDiagsStateChanged enables the
        // list, so the choice is read again before going on.
        diags->SetSelectedIdxScanBurstSize(form_.ComboBoxScanBurst->currentIndex());
        setCaption(form_.ButtonPauseResumeScan, "diskdiag_pausescan");
        form_.ButtonPauseResumeScan->setEnabled(true);
        globalLogger().Log(TLogLevel::INFO, "Resuming disk diagnostic scan");
        runScan();
    }
}

void TDiagnosticsPage::ButtonBadBlocksListClick() {
    TOptionsForm* options = form_.toolWindows().options;
    if (options != nullptr) {
        // Set before the options action runs, so that the window opens on the bad block page.
        options->StartPage = options->TabSheetBadBlockManager;
    }
    form_.actions().ActionOptionsExecute();
    if (form_.diskDiags) {
        form_.diskDiags->reportBadBlocks();
    }
    repaintMap();
}

void TDiagnosticsPage::ButtonSMARTClick() {
    TDisk* disk = form_.diskDiags ? form_.diskDiags->getDisk() : nullptr;
    TFormSMART* window = form_.toolWindows().smart;
    if (disk == nullptr || window == nullptr) {
        return;
    }
    window->SetDisk(disk);
    window->show();
}

// Only hands the block to the map. The repaint is left to the progress, state and finish handlers,
// which spares one for each block reported.
void TDiagnosticsPage::OnDiagsBlockInfo(TDiskBlockKind kind, int64_t block) {
    if (form_.diskMap != nullptr) {
        form_.diskMap->addBlockInfo(kind, block);
    }
}

void TDiagnosticsPage::OnDiagsStateChanged() {
    repaintMap();
    form_.ComboBoxScanBurst->setEnabled(true);
    // Only a pause is told apart; any other state gets the captions of a scan at rest.
    if (form_.diskDiags && form_.diskDiags->isPaused()) {
        setCaption(form_.ButtonPauseResumeScan, "diskdiag_resumescan");
        form_.ButtonPauseResumeScan->setEnabled(true);
    } else {
        setCaption(form_.ButtonPauseResumeScan, "diskdiag_pausescan");
        form_.ButtonPauseResumeScan->setEnabled(false);
        setCaption(form_.ButtonStartStopScan, "diskdiag_startscan");
    }
    // A click may be handled inside this call, so the scan can be in another state when it
    // returns. Nothing here relies on the old state afterwards.
    TApplication::ProcessMessages();
}

std::string TDiagnosticsPage::BlocksPerColumnText(int64_t blocks) {
    return trFmt(CountKey("diskdiag_blsize", blocks), blocks);
}

std::string TDiagnosticsPage::ScanFinishedText(uint64_t size, uint64_t blocks) {
    return trFmt(CountKey("diskdiag_scanfinished", static_cast<int64_t>(blocks)),
                 FormatByteSize(size), blocks);
}

void TDiagnosticsPage::OnDiagsProgress(int32_t speedMB, int64_t scanBlock, int64_t blockCount) {
    const int64_t percent = ProgressPercent(scanBlock, blockCount);
    setStatus(trFmt("diskdiag_progress", scanBlock, blockCount, std::to_string(percent), speedMB));
    // QProgressBar ignores a value outside its range, so it is clamped. With 2 blocks, a position
    // of 2 would give 200 and shows as 100.
    form_.ProgressBar1->setValue(static_cast<int>(std::clamp<int64_t>(percent, 0, 100)));
    repaintMap();
    TApplication::ProcessMessages();
}

void TDiagnosticsPage::OnDiagsFinished() {
    TDisk* disk = form_.diskDiags ? form_.diskDiags->getDisk() : nullptr;
    const uint64_t blocks = disk ? disk->getBlockCount() : 0;
    // The count is already unsigned 64-bit, so the product is too: 1000000 blocks of 512 bytes
    // give 512000000.
    const uint64_t size = disk ? blocks * disk->getBlockSize() : 0;
    setStatus(ScanFinishedText(size, blocks));
    // Every block was read: a bar at 0 beside "finished" would say otherwise.
    form_.ProgressBar1->setValue(100);
    showIdleButtons();
    repaintMap();
    TApplication::ProcessMessages();
}

void TDiagnosticsPage::OnDiagsIdle() {
    TApplication::ProcessMessages();
}

void TDiagnosticsPage::OnDiagsVolumeMount(TDisk* disk, bool mounted) {
    if (disk != nullptr && form_.diskDiags) {
        appendLine(TLogLevel::INFO, VolumeMountText(*form_.diskDiags, *disk, mounted));
    }
}

std::string TDiagnosticsPage::PlaceText(int64_t offset) {
    // "at 0.00B" would read as a size.
    return offset <= 0 ? kv::tr("diskdiag_atdiskstart")
                       : FormatByteSize(static_cast<uint64_t>(offset));
}

std::string TDiagnosticsPage::VolumeMountText(const TRecoveryDiags& diags, TDisk& disk,
                                              bool mounted) {
    const std::string size = FormatByteSize(disk.getBlockCount() * disk.getBlockSize());
    // Where the partition (or the logical disk) starts on the scanned disk.
    const auto* partition = dynamic_cast<const TPartition*>(&disk);
    const int64_t first = partition != nullptr ? partition->firstBlock : disk.parentBaseBlock();
    const TDisk* scanned = diags.getDisk();
    // The first block counts in blocks of the scanned disk, so that disk's block size applies when
    // it is known: block 2048 at 512 bytes lies at 1048576. A negative start becomes 0, which
    // PlaceText words as the start of the disk.
    const std::string where = PlaceText(std::max<int64_t>(first, 0) *
                                        (scanned ? scanned->getBlockSize() : disk.getBlockSize()));
    // Both are needed, as the name is read from the volume; a mount reported without one gets the
    // text for no volume.
    if (mounted && diags.getVolume() != nullptr) {
        const std::string fs = FileSystemName(diags.getVolumeType());
        const std::string& name = diags.getVolume()->getName();
        // "Unknown" is what a volume is called whose reader gives it no name.
        return name.empty() || name == "Unknown"
                   ? trFmt("diskdiag_volumefound_noname", fs, size, where)
                   : trFmt("diskdiag_volumefound", fs, name, size, where);
    }
    std::string text = trFmt("diskdiag_novolume", size, where);
    // Why: a kind of medium the program does not read, or what a reader
    // that found its own file system there said.
    if (const TForeignKind kind = ForeignKindOf(disk); !kind.name.empty()) {
        text += " (" + kind.name + ")";
    } else {
        // Each refusal gets its own brackets, and with none the text stays as it is. A foreign
        // kind, when known, takes their place.
        for (const std::string& refusal : MountRefusals(&disk)) {
            text += " (" + refusal + ")";
        }
    }
    return text;
}

void TDiagnosticsPage::runScan() {
    // Raised before the scan starts so that its first lines are let through. Relaxed order is
    // enough: the flag only opens the gate in logLine and guards no other data.
    scanning_.store(true, std::memory_order_relaxed);
    form_.diskDiags->startScan();
    scanning_.store(false, std::memory_order_relaxed);
}

void TDiagnosticsPage::logLine(TLogLevel level, const std::string& text) {
    // Every line the program logs passes here: outside a scan it costs one
    // flag read, and no line is formatted or queued for nothing.
    if (!scanning_.load(std::memory_order_relaxed)) {
        return;
    }
    const std::optional<std::string> shown = OperationLineForUser(level, text);
    if (!shown) {
        return;
    }
    // The time is taken here, on the logging thread, so a queued line shows when it was logged and
    // not when it was displayed.
    const QString line = QLocale::system().toString(QTime::currentTime(), QLocale::LongFormat) +
                         QString::fromStdString(Format(" %-8s:  ", LogLevelName(level)) + *shown);
    if (QThread::currentThread() == thread()) {
        showLogLine(line);
        return;
    }
    // Another thread's line waits for the main thread; the page may be gone
    // by then, which the queued call's context takes care of.
    QMetaObject::invokeMethod(
        this, [this, line] { showLogLine(line); }, Qt::QueuedConnection);
}

void TDiagnosticsPage::appendLine(TLogLevel level, const std::string& text) {
    // A mount happens also when Start is pressed, before the run: the line
    // is shown at once.
    if (form_.MemoLog->blockCount() > kMaxLogLines) {
        form_.MemoLog->clear();
    }
    form_.MemoLog->appendPlainText(
        QLocale::system().toString(QTime::currentTime(), QLocale::LongFormat) +
        QString::fromStdString(Format(" %-8s:  ", LogLevelName(level)) + text));
}

// Checked again because a queued line can arrive after the scan has stopped; such a line is
// dropped.
void TDiagnosticsPage::showLogLine(const QString& line) {
    if (!form_.diskDiags || !form_.diskDiags->isRunning()) {
        return;
    }
    if (form_.MemoLog->blockCount() > kMaxLogLines) {
        form_.MemoLog->clear();
    }
    form_.MemoLog->appendPlainText(line);
}

}  // namespace kv
