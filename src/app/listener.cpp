// The main window as the engine's listener: the engine's events on the main
// thread, the questions a worker asks, and the handlers of the progress
// window's buttons. The messages at the end of each operation are in
// operationend.cpp.
#include <QCoreApplication>
#include <QCursor>
#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "app/appconfig.h"
#include "app/dispatcher.h"
#include "app/endadvice.h"
#include "app/itemactions.h"
#include "app/main.h"
#include "app/mediasel.h"
#include "app/progressfrm.h"
#include "app/questiondlg.h"
#include "app/resultviews.h"
#include "app/savedest.h"
#include "app/scenarios.h"
#include "app/toolwindows.h"
#include "app/wizard.h"
#include "disks/disks.h"
#include "engine/foreignkinds.h"
#include "engine/mountrefusals.h"
#include "engine/params.h"
#include "engine/recoveryutils.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "foundation/environment.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"
#include "foundation/lang.h"
#include "foundation/soundplayer.h"
#include "foundation/unicodestream.h"
#include "foundation_gui/drawhelpers.h"

namespace kv {

// ---- Engine events ----------------------------------------------------------------

namespace {

// Closes the progress window for a question and shows it again afterwards.
class TProgressHiddenForQuestion {
public:
    explicit TProgressHiddenForQuestion(TProgressForm* progress) : progress_(progress) {
        // The operation is started before its window is shown modally, but
        // every call from the worker reaches the window from inside that
        // modal show, which shows the window before it runs a single event.
        if (progress_ != nullptr && progress_->isVisible()) {
            progress_->hideForQuestion();
            QCoreApplication::processEvents();
            hidden_ = true;
        }
    }
    ~TProgressHiddenForQuestion() {
        if (hidden_ && progress_ != nullptr) {
            progress_->showAfterQuestion();
            QCoreApplication::processEvents();
        }
    }
    TProgressHiddenForQuestion(const TProgressHiddenForQuestion&) = delete;
    TProgressHiddenForQuestion& operator=(const TProgressHiddenForQuestion&) = delete;

private:
    TProgressForm* progress_;
    bool hidden_ = false;
};

}  // namespace

bool TForm1::RecoveryProgress(double percent) {
    bool result = true;
    if (percent == -1.0) {
        if (!treeModel && recovery) {
            globalLogger().Log(TLogLevel::INFO, "TForm1.RecoveryProgress - setting tree model...");
            setTreeModel(std::make_unique<TVolumeTreeModel>(recovery.get()));
            setTableModel(nullptr);
        }
        if (progressForm() != nullptr) {
            progressForm()->stopwatch.Start();
        }
    }
    if (progressForm() != nullptr && progressForm()->isVisible()) {
        progressForm()->setProgress(percent);
    }
    if (progressForm() != nullptr && progressForm()->cancelled) {
        result = false;
    }
    int64_t diskBlock = 0;
    int64_t diskErrors = 0;
    if (recovery) {
        diskBlock = recovery->getScanDiskBlock();
        if (recovery->getDisk() != nullptr) {
            diskErrors = recovery->getDisk()->getErrorCounter();
        }
    }
    globalLogger().LogFmt(TLogLevel::INFO,
                          "TForm1.Progress %f percent, diskBlock %d, diskErrorCounter=%d", percent,
                          diskBlock, diskErrors);
    return result;
}

void TForm1::keepFirstOperationError(const std::string& text) {
    if (!firstOperationError_.empty()) {
        return;
    }
    // The log names the class that wrote the line ("TFATVolumeItem > ..."):
    // a message to the user keeps the words only.
    size_t start = 0;
    const size_t arrow = text.find(" > ");
    if (arrow != std::string::npos && arrow > 1 && text[0] == 'T' &&
        std::all_of(text.begin(), text.begin() + static_cast<long>(arrow),
                    [](unsigned char c) { return std::isalnum(c) != 0 || c == '_'; })) {
        start = arrow + 3;
    }
    firstOperationError_ = text.substr(start);
}

void TForm1::RecoveryLogMessage(int32_t level, const std::string& text) {
    if (dispatcher_ && !dispatcher_->isMainThread()) {
        // Never wait for the main thread for a log line.
        dispatcher_->post([this, level, text] {
            // The first error of the worker tells why an operation failed.
            if (level == static_cast<int32_t>(TLogLevel::ERROR)) {
                keepFirstOperationError(text);
            }
            RecoveryLogMessage(level, text);
        });
        return;
    }
    if (progressForm() != nullptr) {
        progressForm()->addLogLine(level, text);
    }
}

void TForm1::RecoveryThreadFinished(TRecoveryThread* thread) {
    globalLogger().Log(TLogLevel::INFO, "TForm1.RecoveryThreadFinished");
    // The window's modal show ends here. It is not waited for to become
    // visible: the user may have closed it after Cancel, and a thread that
    // ends while the next operation starts never had it shown again.
    if (progressForm() != nullptr) {
        progressForm()->Close();
    }
    QCoreApplication::processEvents();

    enableControls(true);
    wizard().PageControlWizardNavigation()->setCurrentWidget(wizard().TabSheetWizardNavigation());
    QCoreApplication::processEvents();

    const std::string kind = thread != nullptr ? thread->ClassName() : "";
    if (kind == "TSearchItemsThread") {
        globalLogger().Log(TLogLevel::INFO, "TForm1.RecoveryThreadFinished search finished");
        itemActions().searchFinished();
        QCoreApplication::processEvents();
        raise();
        activateWindow();
    }

    if (cfgBool("sounds", "enableCompleteSound", false)) {
        PlaySoundFile(GetResourceFilePath("complete", "wav", "sounds"));
    }

    scanCompleted = kind == "TScanRecoveryThread";

    // The header tells what comes next before the end is told in a message.
    // The disk tools leave found items alone: their page keeps its header.
    static const std::set<std::string> diskTools = {
        "TCreateImageKESTRALVINOXThread", "TRestoreImageKESTRALVINOXThread",
        "TCopyDiskRecoveryThread",        "TCleanupDiskRecoveryThread",
        "TRefreshDiskRecoveryThread",     "TWipeDiskRecoveryThread"};
    if (kind == "TSearchItemsThread") {
        // The page shows the search's hits now, whatever scan came before.
        TVolumeItem* results = recovery ? recovery->SearchResultsFolder : nullptr;
        const int64_t hits = results != nullptr ? results->getChildCount(true) : 0;
        wizard().LabelWizardHeaderTitle()->setText(
            QString::fromStdString(kv::tr("core_SearchResults")));
        wizard().LabelWizardHeaderText()->setText(
            QString::fromStdString(Format(kv::tr("search_itemsfound"), hits)));
    } else if (diskTools.count(kind) == 0) {
        // Only the end of a lost-volume scan leads to the volume page; a save,
        // report or wipe after exploring a volume it found stays on the
        // recover page.
        const bool lostVolumes =
            kind == "TScanRecoveryThread" && recovery && recovery->FScanType == scanLostVolumes;
        wizard().LabelWizardHeaderTitle()->setText(
            QString::fromStdString(kv::tr(lostVolumes ? "wiz_volume" : "wiz_save")));
        wizard().LabelWizardHeaderText()->setText(
            QString::fromStdString(kv::tr(lostVolumes ? "wiz_volume_hint" : "wiz_save_hint")));
    }

    if (!silentSave) {
        showFinishedMessage(kind, thread != nullptr && thread->success());
    }
    if (kind == "TSaveRecoveryThread") {
        reportSaveFailures();
    }
    operationCancelled_ = false;
    firstOperationError_.clear();

    if (recovery && recovery->getFatalErrorCounter() > 0) {
        QuestionDlg(kv::tr("gui_Error"), kv::tr("other_errorduringscan"), TMsgDlgType::mtError,
                    {{mrOk, kv::tr("gui_OK")}});
    }
}

void TForm1::RecoveryItemAdded(TVolumeItem* item) {
    resultViews().itemAdded(item);
}

void TForm1::RecoveryItemStatus(const std::string& text) {
    if (progressForm() != nullptr) {
        progressForm()->setDescription(WrapPathForDisplay(text));
    }
}

TOverwriteAnswer TForm1::RecoveryConfirmOverwrite(const std::string& fileName) {
    TModalResult answer = mrCancel;
    {
        const TProgressHiddenForQuestion hidden(progressForm());
        answer = QuestionDlg(kv::tr("other_fileexists"), trFmt("other_confirmoverwrite", fileName),
                             TMsgDlgType::mtConfirmation,
                             {{mrYes, kv::tr("gui_Yes")},
                              {mrNo, kv::tr("gui_No")},
                              {mrYesToAll, kv::tr("gui_YesToAll")},
                              {mrNoToAll, kv::tr("gui_NoToAll")},
                              {mrCancel, kv::tr("gui_Cancel")}});
    }
    switch (answer) {
        case mrYes:
            return oaYes;
        case mrNo:
            return oaNo;
        case mrYesToAll:
            return oaYesToAll;
        case mrNoToAll:
            return oaNoToAll;
        default:
            // Cancel, and a dialog closed without a button: the save stops.
            return oaCancel;
    }
}

void TForm1::diskListChanged() {
    globalLogger().Log(TLogLevel::INFO, "TForm1.diskListChanged");
    mediaSelection().updateDiskTreeSelVol();
    listFoundVolumes();
}

void TForm1::listFoundVolumes() {
    TProgressForm* progress = progressForm();
    TDisk* scanned = recovery ? recovery->getDisk() : nullptr;
    if (progress == nullptr || !progress->isVisible() || scanned == nullptr) {
        return;
    }
    // A lost-volumes scan adds each volume it finds to the disk it reads.
    const TDisk* disk = scanned->getInnermostDisk();
    for (int p = 0; p < disk->getPartitionCount(); ++p) {
        const TDisk* partition = disk->getPartition(p);
        if (partition == nullptr || !partition->isLost()) {
            continue;
        }
        const uint64_t at =
            static_cast<uint64_t>(std::max<int64_t>(partition->parentBaseBlock(), 0)) *
            disk->getBlockSize();
        const std::string line =
            trFmt("progress_volumefound", partition->getName(),
                  FormatByteSize(static_cast<uint64_t>(std::max<int64_t>(partition->getSize(), 0))),
                  FormatByteSize(at));
        const auto level = static_cast<int32_t>(TLogLevel::INFO);
        if (!progress->hasLogLine(level, line)) {
            progress->addLogLine(level, line);
        }
    }
}

void TForm1::RecoveryTranslate(const std::string& key, std::string& text) {
    // The engine's keys have their own prefix in the language files.
    // A key the language files lack comes back as the engine's own key, so
    // the engine can tell it apart and fall back to its own text.
    const std::string coreKey = "core_" + key;
    text = kv::tr(coreKey);
    if (text == coreKey) {
        text = key;
    }
}

void TForm1::RecoveryInfoMsg(const std::string& text, int32_t /*code*/) {
    if (progressForm() != nullptr) {
        progressForm()->setDescription(text);
        QCoreApplication::processEvents();
    }
}

int32_t TForm1::RecoveryDiskFull(const std::string& fileName, int64_t bytesNeeded) {
    int32_t result = 1;
    const TProgressHiddenForQuestion hidden(progressForm());
    int64_t total = 0;
    int64_t free = 0;
    GetDiskSpaceUNC(fileName, total, free);
    const TModalResult answer =
        QuestionDlg(kv::tr("gui_Error"),
                    trFmt("other_DiskFull", FormatByteSize(static_cast<uint64_t>(bytesNeeded)),
                          FormatByteSize(static_cast<uint64_t>(std::max<int64_t>(free, 0))),
                          ShortenPathForDisplay(fileName, 16)),
                    TMsgDlgType::mtConfirmation,
                    {{mrYes, kv::tr("gui_Yes")},
                     {mrIgnore, kv::tr("gui_Ignore")},
                     {mrCancel, kv::tr("gui_Cancel")}});
    if (answer == mrYes) {
        // Another destination, until one has the room or the user gives up.
        while (saveDestination().chooseSaveDestination()) {
            GetDiskSpaceUNC(recovery ? recovery->FSaveFolder : std::string(), total, free);
            if (free >= bytesNeeded) {
                result = 0;
                break;
            }
        }
    } else if (answer == mrIgnore) {
        result = 0;
    }
    return result;
}

void TForm1::RecoveryStatistics(TRecoveryStatistic* statistic) {
    if (progressForm() == nullptr || statistic == nullptr) {
        return;
    }
    // The translation's markers take 32-bit numbers; the counters are 64-bit.
    // Files found by their content count from their detection on, not only
    // once the scan has found where they end.
    progressForm()->setFoundFilesText(trFmt("progressfrm_foundfilesfolders",
                                            std::to_string(statistic->filesFoundSoFar()),
                                            std::to_string(statistic->TotalFoldersFound)));
    progressForm()->setFoundVolumesText(trFmt("progressfrm_foundvolumesdisks",
                                              std::to_string(statistic->TotalVolumesFound),
                                              std::to_string(statistic->TotalDisksFound)));
}

// ---- Progress window handlers ------------------------------------------------------

void TForm1::OnProgressFormCancel(QObject* /*sender*/) {
    operationCancelled_ = true;
}

void TForm1::OnProgressFormVisible(QObject* /*sender*/) {
    globalLogger().Log(TLogLevel::INFO, "TForm1.OnProgressFormVisible");
    // A new operation: nothing of the last one's end is told again.
    operationCancelled_ = false;
    firstOperationError_.clear();
}

void TForm1::OnProgressFormPaused(QObject* /*sender*/) {
    globalLogger().Log(TLogLevel::INFO, "TForm1.OnProgressFormPaused");
    if (progressForm() != nullptr) {
        // The elapsed time reads 0 while paused.
        progressForm()->stopwatch.Start();
        progressForm()->stopwatch.Stop();
    }
    if (TRecoveryThread* thread = recovery ? recovery->getActiveRecoveryThread() : nullptr) {
        thread->pause();
    }
}

void TForm1::OnProgressFormResumed(QObject* /*sender*/) {
    globalLogger().Log(TLogLevel::INFO, "TForm1.OnProgressFormResumed");
    if (progressForm() != nullptr) {
        progressForm()->stopwatch.Start();
    }
    if (TRecoveryThread* thread = recovery ? recovery->getActiveRecoveryThread() : nullptr) {
        thread->resume();
    }
}

void TForm1::setToolWindows(const TToolWindows& windows) {
    toolWindows_ = {windows.progress,   windows.options,    windows.raid,     windows.badBlocks,
                    windows.remoteRec,  windows.viewer,     windows.search,   windows.offsets,
                    windows.diskViewer, windows.wipeReport, windows.diskInfo, windows.properties,
                    windows.report,     windows.smart};
    if (windows.progress != nullptr) {
        windows.progress->setMainWindow(this);
    }
}

TForm1::TToolWindows TForm1::toolWindows() const {
    const TToolWindowPointers& w = toolWindows_;
    return {w.progress, w.options,    w.raid,       w.badBlocks, w.remoteRec,  w.viewer, w.search,
            w.offsets,  w.diskViewer, w.wipeReport, w.diskInfo,  w.properties, w.report, w.smart};
}

TProgressForm* TForm1::progressForm() const {
    return toolWindows_.progress.data();
}

void TForm1::waitForOperation() {
    // An operation the engine refused to start, or one whose end was already
    // handled, would never close the window: the modal show would not end.
    TRecoveryThread* running = recovery ? recovery->getActiveRecoveryThread() : nullptr;
    if (running == nullptr || running->isFinished()) {
        QCoreApplication::processEvents();
        return;
    }
    if (TProgressForm* progress = progressForm()) {
        progress->ShowModal();
        return;
    }
    while (recovery) {
        TRecoveryThread* thread = recovery->getActiveRecoveryThread();
        if (thread == nullptr || thread->isFinished()) {
            break;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    QCoreApplication::processEvents();
}

void TForm1::connectProgressForm() {
    if (progressForm() == nullptr) {
        return;
    }
    progressForm()->OnCancel = [this](QObject* sender) { OnProgressFormCancel(sender); };
    progressForm()->OnVisible = [this](QObject* sender) { OnProgressFormVisible(sender); };
    progressForm()->OnPaused = [this](QObject* sender) { OnProgressFormPaused(sender); };
    progressForm()->OnResumed = [this](QObject* sender) { OnProgressFormResumed(sender); };
}

}  // namespace kv
