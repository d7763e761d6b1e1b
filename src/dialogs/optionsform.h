// TOptionsForm: the options window. It holds every user-tunable setting of
// the recovery engine and of the program's logging and views, in pages that a
// tree on the left switches between. It loads the settings from section
// "optionsform" of the configuration into its controls (with the engine's
// current values as the defaults, so an absent key leaves the engine as it
// is), writes them into the user configuration file on OK, and pushes them
// into the engine as option bits and fields of its scan and wipe parameters.
// The main window loads and applies them once at start-up, before any scan.
//
// The pages with more behaviour have files of their own: the file-type
// filter (optionsfiletypes.cpp), the scan region and the carved-file size
// limits (optionsregion.cpp) and the bad-block list of the engine's disk
// (optionsbadblocks.cpp), whose edits reach the disk at once and are not
// undone by Cancel.
#pragma once

#include <QDialog>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QAction;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QSlider;
class QStackedWidget;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

namespace kv {

class TBadBlockMan;
class TMimeTypes;
class TRecovery;
class TSpinEdit64;

class TOptionsForm : public QDialog {
    Q_OBJECT
public:
    static constexpr int64_t kMaxByteValue = int64_t{1} << 60;
    static constexpr int64_t kDefaultScanBurstSize = 8388608;
    static constexpr int kCustomMimeGroup = 7;

    // The file dialogs of the window, replaceable so that tests answer them
    // without a modal box. Each answers the chosen path, "" when cancelled.
    enum class TFileChoice { SaveFile, OpenFile, Folder };
    using TFileChooser = std::function<std::string(TFileChoice kind, const std::string& start,
                                                   const std::string& title)>;

    explicit TOptionsForm(QWidget* parent = nullptr);
    ~TOptionsForm() override;

    // The engine whose options the window shows and sets; not owned.
    void setRecovery(TRecovery* engine) { recoveryEngine = engine; }
    TRecovery* recovery() const { return recoveryEngine; }
    // The file types of the engine's carving analyser; not owned.
    void setMimeTypes(TMimeTypes* registry) { mimeTypes = registry; }
    void setFileChooser(TFileChooser chooser) { fileChooser_ = std::move(chooser); }

    // ---- The three jobs
    void LoadOptionsFromConfig();
    void SaveOptionsToConfig();
    void ApplyOptionsToEngine();

    // ---- Set by the caller before showing
    // When set, every showing opens on this page.
    QWidget* StartPage = nullptr;
    std::function<void(QObject*)> OnHelp;
    // Fired after OK has saved and applied the options.
    std::function<void(QObject*)> OnOptionsChanged;

    // ---- Frame
    QTreeWidget* TreeView1;
    QStackedWidget* PageControlOptions;
    QWidget* Panel1;
    QPushButton* BitBtnHelp;
    QPushButton* BitBtnOk;
    QPushButton* BitBtnCancel;

    // ---- Pages, in page order
    QWidget* TabSheetScanRegion;
    QWidget* TabSheetFileTypes;
    QWidget* TabSheetFileSystems;
    QWidget* TabSheetLogging;
    QWidget* TabSheetBadBlockManager;
    QWidget* TabSheetViewOpt;
    QWidget* TabSheetScanOptions;
    QWidget* TabSheetAdvScanOptions;
    QWidget* TabSheetWipeOptions;
    QWidget* TabSheetDBOptions;
    // Whether the page takes part in the window (has a tree entry).
    bool isPageVisible(const QWidget* page) const;

    // ---- File-type page
    QLabel* Label2;
    QLabel* Label3;
    QLabel* Label4;
    QComboBox* ComboBoxMimeFilter;
    QTreeWidget* ListViewFileTypes;
    QLabel* LabelEnabledFileTypesCount;

    // ---- Scan-region page
    QLabel* Label1;
    QLabel* LabelScanRegionStart;
    QLabel* LabelScanRegionStop;
    QSlider* TrackBarScanRegionStart;
    QSlider* TrackBarScanRegionStop;
    QLabel* LabelScanRegionStartValue;
    QLabel* LabelScanRegionStopValue;
    QLabel* LabelOfsStart;
    QLabel* LabelOfsStop;
    TSpinEdit64* SpinEditStart;
    TSpinEdit64* SpinEditStop;

    // ---- Scan options page
    QLabel* LabelScanOptionsTop;
    QCheckBox* CheckBoxAutoRename;
    QCheckBox* CheckBoxDetDel;
    QCheckBox* CheckBoxIgnoreAll;
    QCheckBox* CheckBoxOnlyRootItems;
    QLabel* LabelSkipUsedAllocBlks;
    QComboBox* ComboBoxSkipUsedAllocBlks;

    // ---- Advanced scan options page with the raw-analyser group
    QLabel* LabelAdvScanOptionsTop;
    QCheckBox* CheckBoxAutoOffset;
    QLabel* LabelScanBurstSize;
    QComboBox* ComboBoxScanBurstSize;
    QGroupBox* GroupBoxRaw;
    QLabel* LabelLimitLostFileSize;
    TSpinEdit64* SpinEditMinLostFileSize;
    TSpinEdit64* SpinEditMaxLostFileSize;
    QLabel* LabelRawMin;
    QLabel* LabelRawMax;
    QCheckBox* CheckBoxConcatVideoPieces;
    QMenu* PopupMenuRawSizes;
    QAction* MenuItemUserDef;
    // The size entries, 1MB to 64GB, each named for its size.
    std::vector<QAction*> sizeMenuItems;

    // ---- Wipe options page
    QLabel* LabelWipeOptionsTop;
    QLabel* LabelWipeMethod;
    QComboBox* ComboBoxWipeMethod;
    QCheckBox* CheckBoxCreateWipeReport;

    // ---- Logging page
    QLabel* Label6;
    QLabel* Label8;
    QComboBox* ComboBoxLogLevel;
    QLabel* Label9;
    QLabel* LabelLogFilename;

    // ---- View page
    QLabel* Label7;
    QCheckBox* CheckBoxExpert;
    QCheckBox* CheckBoxAutoRemFolders;

    // ---- Database page (never in the tree)
    QLabel* LabelDBOpt;
    QCheckBox* CheckBoxUseDB;
    QLabel* LabelDBFolder;
    QLineEdit* EditDBFolder;
    QPushButton* ButtonSelectFolder;
    QLabel* LabelDBAttn;

    // ---- File systems page (hidden)
    QLabel* Label5;
    QGroupBox* GroupBox1;
    QTreeWidget* ListView2;

    // ---- Bad-block page
    QLabel* Label10;
    QLabel* Label11;
    QLabel* Label12;
    QLabel* Label13;
    QTreeWidget* ListViewBadBlocks;
    QLineEdit* EditFrom;
    QLineEdit* EditTo;
    QPushButton* ButtonAddBadBlk;
    QPushButton* ButtonDelBadBlk;
    QPushButton* ButtonApplyBadBlk;
    QPushButton* ButtonSaveList;
    QPushButton* ButtonLoadList;
    QPushButton* ButtonClearList;
    QCheckBox* CheckBoxAutoAddBadBlks;
    QCheckBox* CheckBoxAutoSkipBadBlks;
    QCheckBox* CheckBoxFastSkipBadBlks;

    // ---- Choice lists
    int64_t GetScanBurstSize() const;
    // Selects the first entry of that size; another size changes nothing.
    void SetScanBurstSize(int64_t size);

    // ---- File-type page
    // The filter expression of a group; the custom group's is custom.
    static std::string MimeFilterForGroup(int group, const std::string& custom);
    void UpdateTabSheetMimeTypes();
    void EvalTabSheetMimeTypes();
    const std::string& customMimeFilter() const { return customMimeFilter_; }

    // ---- Scan region and size limits
    void LoadScanRegionFromEngine();
    void LoadSizeLimitsFromEngine();
    void UncheckSizeMenu();
    // The size of a size-menu entry, from its name; 0 for "user defined".
    static int64_t sizeOfMenuItem(const QAction* item);

    // ---- Bad-block page
    void UpdateBadBlockList();

    // ---- Handlers
    void TreeView1Change();
    void BitBtnOkClick();
    void BitBtnCancelClick();
    void BitBtnHelpClick();
    void ButtonSelectFolderClick();
    void ComboBoxMimeFilterSelect();
    void ListViewFileTypesClick();
    void TrackBarScanRegionStartChange();
    void TrackBarScanRegionStopChange();
    void SpinEditStartChange();
    void SpinEditStopChange();
    void MenuItemSizeClick(QAction* item);
    void SpinEditMinLostFileSizeChange();
    void SpinEditMaxLostFileSizeChange();
    void SpinEditMinLostFileSizeEnter();
    void SpinEditMaxLostFileSizeEnter();
    void EditFromChange();
    void EditToChange();
    void ListViewBadBlocksSelectItem(QTreeWidgetItem* item);
    void ButtonAddBadBlkClick();
    void ButtonDelBadBlkClick();
    void ButtonApplyBadBlkClick();
    void ButtonClearListClick();
    void ButtonSaveListClick();
    void ButtonLoadListClick();

    // The steps run each time the window is shown: reload the controls from
    // the configuration and the engine and open the start page.
    void FormActivate();

protected:
    // The controls are reloaded once per showing, never when the window
    // merely regains the focus: a file dialog of the bad-block page or a
    // message box closing must not throw away edits not yet confirmed.
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildFrame();
    QWidget* addPage(const char* name);
    void buildFileTypesPage();
    void buildScanRegionPage();
    void buildScanOptionsPage();
    void buildAdvScanOptionsPage();
    void buildSizeMenu();
    void buildWipePage();
    void buildLoggingPage();
    void buildViewPage();
    void buildDBPage();
    void buildFileSystemsPage();
    void buildBadBlocksPage();
    void connectHandlers();
    void connectRegionHandlers();
    void connectBadBlockHandlers();
    void setPageVisibility();
    void buildTree();
    void translateCaptions();
    void translateFileTypesPage();
    void translateScanRegionPage();
    void translateRawGroup();
    void translateBadBlocksPage();
    void fillChoiceLists();
    void FillScanBurstSizes();
    void ShowLoggingSettings();
    void loadBits();
    void applyBits();
    void applyScanRange();
    // The position of a track bar over the disk's size and the label.
    void trackBarChanged(QSlider* bar, TSpinEdit64* edit, QLabel* label);
    void offsetChanged(QSlider* bar, TSpinEdit64* edit);
    void sizeEdited(TSpinEdit64* edit, QLabel* label, const char* key);
    // The bad-block list the page edits, or nil.
    TBadBlockMan* badBlockList() const;
    void rangeEditChanged(QLineEdit* edit, std::string& lastText);
    std::string chooseFile(TFileChoice kind, const std::string& start, const std::string& title);

    TRecovery* recoveryEngine = nullptr;
    TMimeTypes* mimeTypes = nullptr;
    std::string customMimeFilter_;
    std::string lastFromText;
    std::string lastToText;
    bool sizeFromMenu = false;
    bool trackBarSync = true;
    std::vector<QWidget*> hiddenPages_;
    TFileChooser fileChooser_;
};

}  // namespace kv
