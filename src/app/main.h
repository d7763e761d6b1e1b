// The main window: a wizard that leads from the choice of a medium and a
// scenario to a scan, the views of what was found, the diagnostics page and
// the disk tools. This module gives the window as a whole: the toolbar, the
// diagnostics page, the status bar, menus, image lists and timers, the state
// the parts of the window share, its creation, first activation, closing and
// destruction, the log sink that feeds the engine's log view, and the
// reaction to devices being plugged in or out. The wizard, the media
// selection, the scenarios, the save destination and the result views are
// parts of their own, owned by the window, each with its controls and
// handlers; the window hands them the state they share.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "disks/treemodelinterface.h"
#include "engine/models.h"
#include "engine/recovery.h"
#include "engine/savepath.h"
#include "foundation/logging.h"
#include "foundation_gui/pictures.h"

class QSocketNotifier;

namespace kv {

class TBadBlksFrm;
class TFormDiskInfo;
class TFormDiskViewer;
class TFormOfs;
class TFormProperties;
class TFormReport;
class TFormSMART;
class TFormSearch;
class TFormWipeReport;
class TViewerForm;
class TremoteRecFrm;
class TDeviceChange;
class TDisk;
class TDiskManager;
class TOptionsForm;
class TProgressForm;
class TQtMainThreadDispatcher;
class TRAIDForm;
class TVolumeItem;
class TWizardPages;
class TRecoveryDiags;
class Tgraphmap;
class TgraphmapLegend;
class TDiagnosticsPage;
class TMediaSelection;
class TScenarioPages;
class TSaveDestination;
class TResultViews;
class TMainActions;
class TItemActions;

// The status bar's swap text; a machine without swap says so rather than
// showing a share of nothing.
std::string SwapStatusText(int64_t freeSwap, int64_t totalSwap);

class TForm1 : public QMainWindow, public IRecoveryEventListener {
    Q_OBJECT
public:
    // Builds the layout, then runs FormCreate.
    explicit TForm1(QWidget* parent = nullptr);
    // Runs FormDestroy.
    ~TForm1() override;

    // ---- Layout --------------------------------------------------------------------
    QToolBar* ToolBar1;
    QToolButton* ToolButtonOptions;
    QToolButton* ToolButtonRefreshDiskList;
    QToolButton* ToolButtonHelp;
    QToolButton* ToolButtonRAID;
    QToolButton* ToolButtonSave;
    QToolButton* ToolButtonCreateImageFile;
    QToolButton* ToolButtonLoadImageFile;
    QToolButton* ToolButtonWipe;
    QToolButton* ToolButtonOpenSavePath;
    QToolButton* ToolButtonAbout;
    QToolButton* ToolButtonEmail;
    QWidget* PanelSearch;
    QLineEdit* EditSearch;
    QLabel* ImageSearch;
    QLabel* ImageSpinner;
    QLabel* ImageSearchPopup;

    // Diagnostics page.
    QFrame* PanelDiskMap;
    QFrame* PanelDiskMapLegend;
    QPushButton* ButtonStartStopScan;
    QPushButton* ButtonPauseResumeScan;
    QLabel* LabelDiskDiagsTop;
    QLabel* LabelStatus;
    QPlainTextEdit* MemoLog;
    QComboBox* ComboBoxScanBurst;
    QLabel* LabelBurstSize;
    QPushButton* ButtonBadBlocksList;
    QPushButton* ButtonSMART;
    QProgressBar* ProgressBar1;
    // The block map and its legend, filling their panels.
    Tgraphmap* diskMap = nullptr;
    TgraphmapLegend* diskMapLegend = nullptr;

    // Five panels: 0 disk errors, 1 free memory, 2 free swap, 3 build text,
    // 4 message and fatal-error counters.
    QStatusBar* StatusBar1;
    std::array<QLabel*, 5> StatusBarPanels{};
    static constexpr std::array<int, 5> StatusBarPanelWidths{130, 268, 310, 120, 120};

    QMenuBar* MainMenu1;
    QMenu* PopupMenuBrowse;
    QMenu* PopupMenuSearch;
    QMenu* PopupMenuDiskSel;
    QObject* ActionList1;
    TImageList* ImageListActions;
    TImageList* ImageListMediaTypes;
    TImageList* ImageListVolumeTypes;
    TImageList* ImageListScenarioTypes;
    TImageList* ImageListSpinner;
    TImageList* ImageListDiskTools;

    QTimer* TimerSpinner;
    QTimer* TimerSearchKeyword;
    QTimer* TimerStatus;
    QTimer* TimerVolumeHint;
    QTimer* TimerUSBUpdate;

    // ---- State shared by the parts of the main window ------------------------------
    std::unique_ptr<TRecovery> recovery;
    // The diagnostics scan of the diagnostics page; it runs on this thread.
    std::unique_ptr<TRecoveryDiags> diskDiags;
    TDisk* selectedDisk = nullptr;
    TDisk* saveDisk = nullptr;
    TDisk* destinationDisk = nullptr;
    TVolumeItem* currentItem = nullptr;
    std::unique_ptr<TTreeModelInterface> treeModel;
    // Behind the results grid and the thumbnails; replaced only under
    // modelLock, which the thumbnail collector thread holds while it reads.
    std::unique_ptr<TTableModelInterface> tableModel;
    std::mutex modelLock;
    bool firstActivation = true;
    bool expertMode = false;
    bool thumbnailGeneratorEnabled = true;
    bool badBlksPopupEnabled = false;
    bool scanCompleted = false;
    bool silentSave = false;
    bool fCopyDiskSelected = false;
    int deviceRefreshCountdown = 0;
    int spinnerFrame = 0;
    int hintTicks = 0;
    int hintAmplitude = 0;

    // The program's other windows this window works with; the application
    // owns them. The main block hands them over once they exist, before the
    // first activation; tests hand in their own. Any may be missing.
    struct TToolWindows {
        TProgressForm* progress = nullptr;
        TOptionsForm* options = nullptr;
        TRAIDForm* raid = nullptr;
        TBadBlksFrm* badBlocks = nullptr;
        TremoteRecFrm* remoteRec = nullptr;
        TViewerForm* viewer = nullptr;
        TFormSearch* search = nullptr;
        TFormOfs* offsets = nullptr;
        TFormDiskViewer* diskViewer = nullptr;
        TFormWipeReport* wipeReport = nullptr;
        TFormDiskInfo* diskInfo = nullptr;
        TFormProperties* properties = nullptr;
        TFormReport* report = nullptr;
        TFormSMART* smart = nullptr;
    };
    void setToolWindows(const TToolWindows& windows);
    // What the start-up has to tell the user (files not found, a language
    // not installed): shown, each in a message, after the first activation.
    void setStartupNotices(std::vector<std::string> notices);
    // The windows handed over; a window the application has destroyed since
    // is nullptr.
    TToolWindows toolWindows() const;
    TProgressForm* progressForm() const;
    // Waits until the engine's running operation has ended: modally in the
    // progress window when there is one (the listener closes it), else by
    // processing events until the thread is done. Returns at once when no
    // operation runs (the engine refused to start it).
    void waitForOperation();
    // Why the item wipe about to start leaves some chosen items as they are
    // (in words); its end message says it in place of the engine's first
    // error. Cleared when that message has been shown.
    void setWipeNote(const std::string& note) { wipeNote_ = note; }
    // The image file the disk image about to start writes, or the restore
    // about to start reads: the end message names what a cancel leaves of
    // it, or how much of it the disk took.
    void setImageFileName(const std::string& fileName) { imageFileName_ = fileName; }

    // ---- Life cycle ----------------------------------------------------------------
    void FormCreate();
    // One-time wiring on the first call; later calls only log.
    void FormActivate(QObject* sender);
    // Closing is always allowed.
    bool FormCloseQuery();
    void FormClose();
    void FormDestroy();
    void FormResize();

    // ---- Operations ----------------------------------------------------------------
    // Caption "<long name> (<version>)[ - <disk>]" and the build panel.
    void updateCaption();
    void setTreeModel(std::unique_ptr<TTreeModelInterface> model);
    void setTableModel(std::unique_ptr<TTableModelInterface> model);
    void setCurrItem(TVolumeItem* item);
    void enableControls(bool enable);
    void loadViewOptionsFromConfig();
    void showSpinner(bool flag);
    // The log sink's callback, on whatever thread logs.
    void OnLogMessage(TLogLevel level, const std::string& text);
    void DevicePlugInOutEvent(QObject* sender);
    // The index into the file-type icon lists of an image code of the tree
    // and table models.
    static int imageCodeToIndex(int code);
    void ImageSearchPopupClick();

    // ---- Timers --------------------------------------------------------------------
    void TimerSpinnerTimer();
    void TimerStatusTimer();
    void TimerVolumeHintTimer();
    // Counts a pending device refresh down; stops itself at 0.
    void TimerUSBUpdateTimer();

    // Messages that reached the window's log sink.
    int64_t logMessageCount() const { return logMessageCount_.load(); }

    // ---- IRecoveryEventListener -----------------------------------------------------
    bool RecoveryProgress(double percent) override;
    // Any thread; hands the line to the main thread without waiting.
    void RecoveryLogMessage(int32_t level, const std::string& text) override;
    void RecoveryThreadFinished(TRecoveryThread* thread) override;
    void RecoveryItemStatus(const std::string& text) override;
    TOverwriteAnswer RecoveryConfirmOverwrite(const std::string& fileName) override;
    void diskListChanged() override;
    void RecoveryItemAdded(TVolumeItem* item) override;
    void RecoveryTranslate(const std::string& key, std::string& text) override;
    void RecoveryInfoMsg(const std::string& text, int32_t code) override;
    int32_t RecoveryDiskFull(const std::string& fileName, int64_t bytesNeeded) override;
    void RecoveryStatistics(TRecoveryStatistic* statistic) override;

    // ---- Handlers of the progress window's events -------------------------------------
    void OnProgressFormCancel(QObject* sender);
    void OnProgressFormVisible(QObject* sender);
    void OnProgressFormPaused(QObject* sender);
    void OnProgressFormResumed(QObject* sender);
    // Sets the four handlers on the progress window.
    void connectProgressForm();

    // ---- The parts of the window, each with its own controls and handlers
    TWizardPages& wizard() { return *wizard_; }
    TDiagnosticsPage& diagnostics() { return *diagnostics_; }
    TMediaSelection& mediaSelection() { return *mediaSelection_; }
    TScenarioPages& scenarios() { return *scenarios_; }
    TSaveDestination& saveDestination() { return *saveDestination_; }
    TResultViews& resultViews() { return *resultViews_; }
    TMainActions& actions() { return *actions_; }
    TItemActions& itemActions() { return *itemActions_; }

    // The disk manager of the volume and save-volume pages; owned.
    TDiskManager* disks() const { return diskManager_.get(); }
    // The engine's worker waits in a call to this window.
    bool insideEngineCall() const;
    // Enabling of the item actions for the current selection.
    void UpdateActionStatus();
    // Open asks before it copies an item into the temporary folder, until
    // the user answers "Yes to all".
    bool openFileInTempNoQuestion = false;
    void OnOptionsChanged(QObject* sender);
    // A widget on the toolbar is shown and hidden through its action.
    void setToolButtonVisible(QWidget* button, bool visible);
    // "main"/"deleteTempPath" as it stood when the window closed; nothing
    // before.
    std::optional<bool> deleteTempPathOnExit() const { return deleteTempPathOnExit_; }
    // A medium read without a file system recognised: what happened and
    // what to try, told to the user (listener.cpp).
    void explainEmptyResult();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // Tells the user when the user configuration file exists but is not used,
    // and what the start-up handed over.
    void showStartupNotices();

    // ---- State of the main window's parts that only the window itself
    // reads and writes.
    bool systemThumbsEnabled = true;
    std::unique_ptr<TDeviceChange> deviceWatcher;
    // "main"/"deleteTempPath" as it stood when the window closed: the
    // configuration is freed before the window is destroyed.
    std::optional<bool> deleteTempPathOnExit_;

    // The log sink outlives the window (the logger owns it): its callback
    // reaches the window only through this bridge, which the window cuts
    // when it is destroyed.
    struct TLogBridge;

    void buildLayout();
    void buildDiagnosticsPage(QWidget* diagsPage);
    void applyConfiguredColours();
    // The end of an operation, told to the user (operationend.cpp): the message
    // of its kind (a disk tool's by its outcome); a save that was cancelled
    // or left files unsaved; a medium read without a file system recognised
    // (what happened, what to try).
    void showFinishedMessage(const std::string& kind, bool succeeded);
    bool saveCancelled() const;
    bool saveHadFailures() const;
    void reportSaveFailures();
    // What a save that left files unsaved says: in words, from the save's
    // own counts, never a line of the log.
    std::string saveFailureText() const;

    // Each is forgotten when its window is destroyed (the application
    // destroys its windows in its own order).
    struct TToolWindowPointers {
        QPointer<TProgressForm> progress;
        QPointer<TOptionsForm> options;
        QPointer<TRAIDForm> raid;
        QPointer<TBadBlksFrm> badBlocks;
        QPointer<TremoteRecFrm> remoteRec;
        QPointer<TViewerForm> viewer;
        QPointer<TFormSearch> search;
        QPointer<TFormOfs> offsets;
        QPointer<TFormDiskViewer> diskViewer;
        QPointer<TFormWipeReport> wipeReport;
        QPointer<TFormDiskInfo> diskInfo;
        QPointer<TFormProperties> properties;
        QPointer<TFormReport> report;
        QPointer<TFormSMART> smart;
    };
    TToolWindowPointers toolWindows_;
    std::vector<std::string> startupNotices_;
    // The running operation was cancelled in the progress window, and the
    // first error it logged; both forgotten when the next one shows it.
    bool operationCancelled_ = false;
    std::string firstOperationError_;
    std::string wipeNote_;
    std::string imageFileName_;
    // What a cancelled disk image leaves, for its end message.
    std::string cancelledImageText() const;
    // The end of a restore or copy onto a disk: its outcome and how much it
    // wrote, or, when cancelled, how much of the disk it overwrote.
    std::string diskWrittenText(const std::string& outcomeKey, bool succeeded) const;
    // Keeps a worker's error as the operation's first one, on the main thread.
    void keepFirstOperationError(const std::string& text);
    // Tells in the progress window each volume a scan found, once.
    void listFoundVolumes();
    std::unique_ptr<TQtMainThreadDispatcher> dispatcher_;
    std::unique_ptr<TDiskManager> diskManager_;
    std::unique_ptr<QSocketNotifier> deviceNotifier_;
    // The disk list is read again once a plugged device has settled; not
    // while a modal window or an engine operation may use the listed disks.
    QTimer* deviceRefreshTimer_ = nullptr;
    void deviceRefreshTimerTimer();
    std::shared_ptr<TLogBridge> logBridge_;
    std::unique_ptr<TWizardPages> wizard_;
    TDiagnosticsPage* diagnostics_ = nullptr;
    std::unique_ptr<TMediaSelection> mediaSelection_;
    std::unique_ptr<TScenarioPages> scenarios_;
    std::unique_ptr<TSaveDestination> saveDestination_;
    std::unique_ptr<TResultViews> resultViews_;
    std::unique_ptr<TItemActions> itemActions_;
    std::unique_ptr<TMainActions> actions_;
    TLogSink* logSink_ = nullptr;
    std::atomic<int64_t> logMessageCount_{0};
};

// The main window; set while it exists.
extern TForm1* Form1;

}  // namespace kv
