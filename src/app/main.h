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

#include "disks/treemodelinterface.h"
#include "engine/models.h"
#include "engine/recovery.h"
#include "engine/savepath.h"
#include "foundation/logging.h"
#include "foundation_gui/pictures.h"

class QSocketNotifier;

namespace kv {

class TBadBlksFrm;
class TDeviceChange;
class TDisk;
class TDiskManager;
class TOptionsForm;
class TProgressForm;
class TQtMainThreadDispatcher;
class TRAIDForm;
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
    // The wizard contents have been built; the toolbar update waits for it.
    bool pageContentsReady = false;

    // The program's other windows this window works with; the application
    // owns them. The main block hands them over once they exist, before the
    // first activation; tests hand in their own. Any may be missing.
    struct TToolWindows {
        TProgressForm* progress = nullptr;
        TOptionsForm* options = nullptr;
        TRAIDForm* raid = nullptr;
        TBadBlksFrm* badBlocks = nullptr;
    };
    void setToolWindows(const TToolWindows& windows);
    TProgressForm* progressForm() const;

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

    // ---- Handlers of the progress window's events -------------------------------------
    void OnProgressFormCancel(QObject* sender);
    void OnProgressFormVisible(QObject* sender);
    void OnProgressFormPaused(QObject* sender);
    void OnProgressFormResumed(QObject* sender);
    // Sets the four handlers on the progress window.
    void connectProgressForm();

    // ==== Wizard pages, media and volume selection, scenarios ====================
    // (wizard.cpp, mediasel.cpp, scenarios.cpp)

    // ---- Controls of the wizard pages (made with the layout)
    QLabel* LabelWizardWelcome1;
    QLabel* LabelWizardWelcome2;
    QLabel* LabelWizardWelcome3;
    QLabel* LabelWizardWelcome4;
    QLabel* LabelWizardWelcome5;
    QLabel* ImageWizardWelcome;
    QLabel* ImageWizardWelcomeRight;
    QFrame* Panel3;  // the media page
    QLabel* LabelWizardChooseMediaInfo;
    QLabel* ImageSelectVolume;
    QLabel* LabelWizardSelectVolumeAvailableDisks;
    QLabel* LabelWizardSelectVolumeImportant;
    QFrame* PanelWizardSelectVolumeTreeListView;
    QPushButton* WizardSelectVolumeDetails;
    QFrame* Panel5;  // the save-volume page
    QLabel* ImageSelectSaveVol;
    QLabel* LabelWizardSelectSaveVolAvailDisks;
    QLabel* LabelWizardSelectSaveVolPath;
    QLineEdit* EditSaveVolPath;
    QPushButton* ButtonUserDefinedSavePath;
    QFrame* Panel4;  // the scenario page
    QLabel* LabelWizardScenarioInfo;
    QLabel* LabelWizardScenarioDetails;
    QLabel* LabelWizardScenarioDetailsText;
    QCheckBox* CheckBoxScenarioFAT;
    QCheckBox* CheckBoxScenarioEXFAT;
    QCheckBox* CheckBoxScenarioHFS;
    QCheckBox* CheckBoxScenarioISO;
    QCheckBox* CheckBoxScenarioNTFS;
    QCheckBox* CheckBoxScenarioEXT2;
    QCheckBox* CheckBoxScenarioRAW;
    QCheckBox* CheckBoxScenarioQuickScan;
    // Check page: one box each for the medium (Panel1), the volume (Panel2)
    // and the scenario (Panel6).
    QFrame* Panel1;
    QFrame* Panel2;
    QFrame* Panel6;
    QLabel* ImageWizardCheckMediaTypePanel;
    QLabel* ImageWizardCheckVolumePanel;
    QLabel* ImageWizardCheckScenarioPanel;
    QLabel* ImageWizardCheckMediaTypeCheck;
    QLabel* ImageWizardCheckVolumeCheck;
    QLabel* ImageWizardCheckScenarioCheck;
    QLabel* ImageWizardCheckMediaType;
    QLabel* ImageWizardCheckVolume;
    QLabel* ImageWizardCheckScenario;
    QLabel* LabelWizardCheckMediaTypeText;
    QLabel* LabelWizardCheckVolumeText;
    QLabel* LabelWizardCheckScenarioText;
    QLabel* LabelWizardCheckMediaType;
    QLabel* LabelWizardCheckVolume;
    QLabel* LabelWizardCheckScenario;
    QLabel* LabelWizardCheckScenarioFileSystems;
    QLabel* LabelSearchedFileSystems;
    QLabel* LabelWizardCheckScenarioSavePath;
    QLabel* LabelSavePath;
    // Legend of the navigation strip.
    QLabel* ImageLegendLost;
    QLabel* ImageLegendNormal;
    QLabel* LabelLostFolder;
    QLabel* LabelNormalFolder;
    QFrame* Panel7;  // the disk-tools page
    QFrame* PanelWizardDiskTools;
    QLabel* LabelWizardDiskTools;
    // Height of the check page's scenario box in the stored layout; 40 more
    // while the save path is shown.
    static constexpr int CheckScenarioBoxHeight = 96;

    // Continue and Back; the two buttons of the navigation strip follow them.
    QAction* ActionContinue;
    QAction* ActionGoBack;

    // ---- State
    class TChooser* mediaTypeChooser = nullptr;
    class TChooser* scenarioChooser = nullptr;
    class TChooser* diskToolsChooser = nullptr;
    class TTreeListView* selectVolumeTree = nullptr;
    class TTreeListView* saveVolumeTree = nullptr;

    // ---- Pages and navigation (wizard.cpp)
    // One-time set-up of texts, pictures and the controls made at run time.
    void initWizardPageContents();
    void setWizardContentPage(QWidget* page);
    void WizardContinue(QObject* sender);
    void WizardGoBack(QObject* sender);
    void ActionContinueExecute(QObject* sender);
    void ActionGoBackExecute(QObject* sender);
    void updateWizardNavControls();
    // The work on entering the current page.
    void updateWizardPageContents();
    void updateWizardStep();
    // Visibility and enabling of the toolbar's actions by page; nothing
    // before the page contents are built.
    void updateToolbar();
    void BitBtnWizardProgressCancelClick(QObject* sender);
    void CheckBoxThumbnailsAutoEnlargeChange(QObject* sender);
    void FolderDblClick(TVolumeItem* item);
    void OnOptionsChanged(QObject* sender);
    // The tags of the selected scenario and disk tool; -1 for none.
    int selectedScenario() const;
    int selectedDiskTool() const;
    // The device-change navigation lock around TimerUSBUpdate (the enabled
    // states of Continue and Back from before the lock are kept below).
    void TimerUSBUpdateStartTimer(QObject* sender);
    void TimerUSBUpdateStopTimer(QObject* sender);

    // ---- Media and volumes (mediasel.cpp)
    // The media and volume pages' part of initWizardPageContents.
    void initMediaAndVolumePages();
    // A list of disks and volumes as the volume and save-volume pages show
    // them, filling the panel.
    class TTreeListView* createDiskList(QWidget* panel, const char* name);
    // The chosen disk (or, while a copy destination is chosen, a destination
    // that fits) lets the volume page continue.
    bool volumeChoiceComplete() const;
    void ChooseMediaTypeChange(QObject* sender);
    // The disk type (a TDiskType value) is listed for the selected medium.
    bool isDiskTypeOfMediaType(int diskType) const;
    // Forgets the chosen disks and reads the machine's disks again.
    void refreshdiskTreeSelVol();
    // Fills the list again from the disk manager's current list.
    void updateDiskTreeSelVol();
    void SelectVolumeTreeListViewClick(QObject* sender, class TTreeListItem* item);
    // Appends the items selected in the result views.
    void GetSelectionItemList(class TVolumeItemList& list);

    // ---- Scenarios (scenarios.cpp)
    // The scenario and disk-tool pages' part of initWizardPageContents.
    void initScenarioAndToolPages();
    void updateScenarioChooserItem(QObject* sender);
    void ChooserScenarioChange(QObject* sender);
    void ChooserScenarioSelChange(QObject* sender);
    TFileSystemSet getScenarioFileSystems(int medium, int scenario, bool& quick);
    void SetCheckBoxesToFSSet(TFileSystemSet set, bool quick);
    void ApplyScenarioOptionsToRecovery(QObject* sender);
    void ChooserDiskToolsChange(QObject* sender);
    // Starts the chosen scenario in the engine.
    void processScenario();
    // Drops the results shown.
    void clearResults();

    // ==== end of wizard pages ======================================================

    // ==== Save-path safety, save destination and saving ============================
    // (savepath.cpp, savedest.cpp)

    // ---- Save-path safety
    // False when a save to the path would write onto the medium being
    // recovered: its file system lies on the medium's disk (for an image,
    // when the path is the image file). Falls back to comparing the path
    // with the medium's mount point when the devices cannot be told.
    bool isSavingPathSafe(const std::string& path);
    // Whether the path lies on the running system's volume, and on any
    // volume of the running system's disk (the disk manager's system flags).
    bool isSavingPathOnOSVol(const std::string& path);
    bool isSavingPathOnOSDisk(const std::string& path);
    // Removes the engine's temporary folder when "main"/"deleteTempPath" is
    // true. Called once while the window is destroyed, before the engine.
    void DeleteTempPath();
    // What the three tests read from the system; tests point it at fixtures.
    TSavePathProbe savePathProbe;

    // ---- Save destination and saving
    // Stands in for the file-save dialogs (tests): gets the title, the
    // folder the dialog opens in and the proposed file name; answers the
    // chosen file name with its folder, or nothing for Cancel.
    struct TSaveDialogRequest {
        std::string title;
        std::string folder;
        std::string fileName;
    };
    using TSaveDialogHook = std::function<std::optional<std::string>(const TSaveDialogRequest&)>;
    TSaveDialogHook saveDialogHook;
    // Replaces chooseSaveDestination as a whole when set (tests of callers).
    std::function<bool()> chooseSaveDestinationHook;

    // Made with the window; their handlers below.
    QAction* ActionSave = makeSaveAction("ActionSave", &TForm1::ActionSaveExecute);
    QAction* ActionSaveOpenFP =
        makeSaveAction("ActionSaveOpenFP", &TForm1::ActionSaveOpenFPExecute);
    QAction* ActionRefreshDiskTree =
        makeSaveAction("ActionRefreshDiskTree", &TForm1::ActionrefreshdiskTreeExecute);
    // ToolButtonSave and ToolButtonRefreshDiskList run ActionSave and
    // ActionRefreshDiskTree unless they have an action already. Runs by
    // itself once the event loop starts; calling it again changes nothing.
    void bindSaveActions();

    // Refills saveVolumeTree with the disks and volumes a save may go to.
    void updateDiskTreeSaveVol();
    // OnSelect of saveVolumeTree: the row's disk becomes saveDisk and a
    // folder on it is proposed in EditSaveVolPath.
    void SaveVolTreeListViewClick(QObject* sender, class TTreeListItem* item);
    void SaveVolTreeListViewDblkClick(QObject* sender);
    // The proposed destination below the base folder, with a trailing "/".
    std::string buildDefaultSavePath(const std::string& base);
    void ButtonUserDefinedSavePathClick(QObject* sender);
    // Empties EditSaveVolPath when its file system has less room than
    // "save"/"minFreeSpaceInSavingPath".
    void CheckFreeSpaceForSavingPath();
    // On the save-volume page: checks, creates and applies the folder of
    // EditSaveVolPath as the engine's save folder; empties the box when it
    // cannot be used.
    void ForcePathesAndApplyToEngine(bool saveVolPageUsed);
    // The destination dialog; true when the user accepted a destination (the
    // engine's save folder, and the current item's new name).
    bool chooseSaveDestination();
    void ActionSaveExecute(QObject* sender);
    void ActionSaveOpenFPExecute(QObject* sender);
    // Re-reads the disks for the volume and save-volume pages; asks first
    // when a scan's lost disks or volumes are listed.
    void ActionrefreshdiskTreeExecute(QObject* sender = nullptr);
    QAction* makeSaveAction(const char* name, void (TForm1::*handler)(QObject*));
    // saveDisk while the disk manager still lists it; nullptr once a refresh
    // has freed it.
    TDisk* liveSaveDisk() const;
    // ==== end of saving ============================================================

    // ==== Result tree, list and thumbnail glue =====================================
    // (resultviews.cpp, resulttree.cpp)

    // ---- Views of the recover page and their pictures
    // Folder tree; each node's data is the tree model's object (a TVolumeItem).
    class TResultTreeView* resultTree = nullptr;
    // File list; row 0 is the header, row r shows table-model row r - 1.
    class TRecoveryDrawGrid* NewFileListGrid = nullptr;
    // File-type icons of 16 pixels (list rows, tree nodes; the nine folder
    // and file pictures first), 128 pixels (big folder pictures) and 256
    // pixels; owned by the window.
    class TSystemImageList* ImageListRecoveryItem = nullptr;
    class TSystemImageList* ImageListRecoveryItemLarge = nullptr;
    class TSystemImageList* ImageListRecoveryItemJumbo = nullptr;
    // Which of tree and list the user clicked last; both false after set-up.
    bool treeClickedLast = false;
    bool gridClickedLast = false;

    // ---- Set-up
    // Makes the three icon lists (once); "main"/"SystemIconsEnabled" switches
    // the system icons of the 16- and 128-pixel lists.
    void createRecoveryItemImageLists();
    // The recover page's views: the list on PanelTableItems, the folder tree
    // on PanelTreeViewRecover with its pictures, and the thumbnails tab.
    void createResultViews();
    // The engine's results may be read: no worker thread runs, or the
    // running one waits in a call to this window.
    bool resultsReadable();
    void initFileListGrid();

    // ---- File list
    void NewfileListGridDrawCell(int col, int row, QPainter& painter, const QRect& rect,
                                 unsigned state);
    void NewfileListGridSelectCell(int col, int row, Qt::KeyboardModifiers modifiers,
                                   bool& canSelect);
    void NewfileListGridHeaderClick(int col);
    void NewfileListGridEditingDone();
    void NewfileListGridEditButtonClick();
    void NewfileListGridKeyDown(int& key, Qt::KeyboardModifiers modifiers);
    void NewfileListGridKeyPress(QChar& key);
    // Recomputes the column widths.
    void NewfileListGridResize();
    void NewfileListGridClick();
    // Check marks of list rows: 0 unchecked, 1 checked, 2 grayed.
    int getItemCheckState(int col, int row);
    void setItemCheckState(int col, int row, int state);
    // Moves to the next item of the current folder whose name begins with
    // the character, wrapping round.
    void SelectNextItemBeginningWithChar(QChar ch);

    // ---- Folder tree
    void resultTreeGetText(class TResultTreeNode* node, std::string& text);
    int resultTreeGetImageIndex(class TResultTreeNode* node, bool expanded);
    void resultTreeChecked(class TResultTreeNode* node);
    void resultTreeAfterPaint(QObject* sender);
    void resultTreeClick(QObject* sender);
    // Shows the node's folder in the list; also called to show a folder.
    void resultTreeChange(class TResultTreeNode* node);
    void resultTreeFocusChanged(class TResultTreeNode* node);
    void resultTreeExpanding(class TResultTreeNode* node, bool& allowed);
    // True when the node's data holds a model object; fills it on first use.
    bool ensureNodeData(class TResultTreeNode* node, TBaseObject*& data);
    class TResultTreeNode* findChildNodeOfItem(class TResultTreeNode* parent, TVolumeItem* item);
    // By the item's insertion index; none for a negative index.
    class TResultTreeNode* findChildNodeByIndex(class TResultTreeNode* parent, int index);
    void expandNodeLevels(class TResultTreeNode* node, int depth);
    // The item in the node's data; nil for no node or no data.
    TVolumeItem* getNodeItem(class TResultTreeNode* node);

    // Enabling of the item actions for the current selection.
    void UpdateActionStatus();
    // ==== end of result views ======================================================

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // ---- State of the main window's parts that only the window itself
    // reads and writes.
    QWidget* previousWizardPage = nullptr;
    bool openFileInTempNoQuestion = false;
    bool systemThumbsEnabled = true;
    std::unique_ptr<TDeviceChange> deviceWatcher;
    bool useCheckBoxes = false;
    // The search field is cleared once, the first time it is used.
    bool clearSearchFieldOnce = true;
    // Status panel 1's text while the tree's wait text shows (statusTextSaved:
    // one is kept; the saved text itself may be empty).
    std::string savedStatusText;
    bool statusTextSaved = false;
    int wizardStep = 0;
    // The enabled states of Continue and Back from before the device-change
    // navigation lock.
    bool continueEnabledBeforeLock = false;
    bool goBackEnabledBeforeLock = false;
    // "main"/"deleteTempPath" as it stood when the window closed: the
    // configuration is freed before the window is destroyed.
    std::optional<bool> deleteTempPathOnExit;
    // The thumbnail browser is not part of the program yet: always nil, and
    // the thumbnails tab is hidden.
    QWidget* thumbBrowser = nullptr;

    // The log sink outlives the window (the logger owns it): its callback
    // reaches the window only through this bridge, which the window cuts
    // when it is destroyed.
    struct TLogBridge;

    void buildLayout();
    // The end of an operation, told to the user (listener.cpp): the message
    // of its kind; a save that was cancelled or left files unsaved; a medium
    // read without a file system recognised (what happened, what to try).
    void showFinishedMessage(const std::string& kind);
    bool saveCancelled() const;
    bool saveHadFailures() const;
    void reportSaveFailures();
    void explainEmptyResult();
    // A widget on the toolbar is shown and hidden through its action.
    void setToolButtonVisible(QWidget* button, bool visible);

    // Each is forgotten when its window is destroyed (the application
    // destroys its windows in its own order).
    struct TToolWindowPointers {
        QPointer<TProgressForm> progress;
        QPointer<TOptionsForm> options;
        QPointer<TRAIDForm> raid;
        QPointer<TBadBlksFrm> badBlocks;
    };
    TToolWindowPointers toolWindows_;
    // The running operation was cancelled in the progress window, and the
    // first error it logged; both forgotten when the next one shows it.
    bool operationCancelled_ = false;
    // The disk of the volume list that could not be opened when picked last;
    // only compared, never used (the list may have freed it).
    const TDisk* unopenedDisk_ = nullptr;
    std::string firstOperationError_;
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
