// The main window: a wizard that leads from the choice of a medium and a
// scenario to a scan, the views of what was found, the diagnostics page and
// the disk tools. This module gives the window as a whole: its layout with
// the names of every control, the state the other parts of the window share,
// its creation, first activation, closing and destruction, the status bar and
// its timers, the log sink that feeds the engine's log view, and the reaction
// to devices being plugged in or out.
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
#include <string>

#include "disks/treemodelinterface.h"
#include "engine/models.h"
#include "engine/recovery.h"
#include "foundation/logging.h"
#include "foundation_gui/pictures.h"

class QSocketNotifier;

namespace kv {

class TDeviceChange;
class TDisk;
class TDiskManager;
class TQtMainThreadDispatcher;
class TVolumeItem;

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

    QFrame* PanelWizardHeader;
    QLabel* ImageWizardHeaderPanel;
    QLabel* ImageWizardHeaderStep;
    QLabel* LabelWizardHeaderTitle;
    QLabel* LabelWizardHeaderText;
    QLabel* LabelWizardHeaderStep;

    QStackedWidget* PageControlWizardContent;
    QWidget* TabSheetWizardWelcome;
    QWidget* TabSheetWizardChooseMediaType;
    QWidget* TabSheetWizardSelectVolume;
    QWidget* TabSheetWizardSelectSaveVol;
    QWidget* TabSheetWizardScenario;
    QWidget* TabSheetWizardCheck;
    QWidget* TabSheetWizardRecover;
    QWidget* TabSheetWizardDiskDiags;
    QWidget* TabSheetWizardDiskTools;

    // Welcome, media, volume, save-volume, scenario and check pages.
    QFrame* PanelWizardWelcome;
    QFrame* PanelWizardWelcomeImagePanel;
    QLabel* LabelWizardWelcomeURL;
    QFrame* PanelWizardMediaType;
    QFrame* PanelWizardSelectVolume;
    QLabel* ImageSelectVolumeHintBack;
    QLabel* ImageSelectVolumeHint;
    QFrame* PanelWizardSelectSaveVol;
    QFrame* PanelWizardScenario;
    QFrame* PanelScenarioDetails;
    QLabel* ImageScenarioDetails;
    QCheckBox* CheckBoxScenarioUDF;
    QFrame* PanelWizardCheck;

    // Recover page.
    QSplitter* Splitter1;
    QFrame* PanelTreeViewRecover;
    QTabWidget* PageControlRecover;
    QWidget* TabSheetTable;
    QWidget* TabSheetThumbnails;
    QFrame* PanelTableItems;
    QFrame* PanelThumbnails;
    QSlider* TrackBarThumbnails;
    QCheckBox* CheckBoxThumbnailsAutoEnlarge;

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

    QStackedWidget* PageControlWizardNavigation;
    QWidget* TabSheetWizardNavigation;
    QWidget* TabSheetWizardProgress;
    QWidget* TabSheetWizardBlank;
    QPushButton* BitBtnWizardBack;
    QPushButton* BitBtnWizardContinue;
    QGroupBox* GroupBoxLegend;
    QLabel* LabelProgressScan;
    QProgressBar* ProgressBarScan;
    QPushButton* BitBtnWizardProgressCancel;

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
    QWidget* previousWizardPage = nullptr;
    bool expertMode = false;
    bool openFileInTempNoQuestion = false;
    bool thumbnailGeneratorEnabled = true;
    bool systemThumbsEnabled = true;
    bool badBlksPopupEnabled = false;
    bool scanCompleted = false;
    bool silentSave = false;
    bool fCopyDiskSelected = false;
    std::unique_ptr<TDeviceChange> deviceWatcher;
    int deviceRefreshCountdown = 0;
    bool useCheckBoxes = false;
    int spinnerFrame = 0;
    int hintTicks = 0;
    int hintAmplitude = 0;
    // The wizard contents have been built; the toolbar update waits for it.
    bool pageContentsReady = false;
    // The search field is cleared once, the first time it is used.
    bool clearSearchFieldOnce = true;
    std::string savedStatusText;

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
    // Rebuilds the disk list: disks, partitions, system disks removed, tree
    // logged.
    void ActionrefreshdiskTreeExecute();
    // The index into the file-type icon lists of an image code of the tree
    // and table models.
    static int imageCodeToIndex(int code);
    void ImageScenarioDetailsClick();
    void ImageSearchPopupClick();
    void LabelWizardWelcome3Click() {}
    void LabelWizardWelcomeURLClick();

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

    // Lets the user pick another save destination (TRecovery::FSaveFolder);
    // false when the user gives up. A test answers through the hook.
    bool chooseSaveDestination();
    std::function<bool()> chooseSaveDestinationHook;

    // ---- Handlers of the progress window's events -------------------------------------
    void OnProgressFormCancel(QObject* sender);
    void OnProgressFormVisible(QObject* sender);
    void OnProgressFormPaused(QObject* sender);
    void OnProgressFormResumed(QObject* sender);
    // Sets the four handlers on the progress window.
    void connectProgressForm();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The log sink outlives the window (the logger owns it): its callback
    // reaches the window only through this bridge, which the window cuts
    // when it is destroyed.
    struct TLogBridge;

    void buildLayout();
    // A widget on the toolbar is shown and hidden through its action.
    void setToolButtonVisible(QWidget* button, bool visible);

    std::unique_ptr<TQtMainThreadDispatcher> dispatcher_;
    std::unique_ptr<TDiskManager> diskManager_;
    std::unique_ptr<QSocketNotifier> deviceNotifier_;
    std::shared_ptr<TLogBridge> logBridge_;
    TLogSink* logSink_ = nullptr;
    std::atomic<int64_t> logMessageCount_{0};
};

// The main window; set while it exists.
extern TForm1* Form1;

}  // namespace kv
