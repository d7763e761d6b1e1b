// TFormDiskViewer: the sector viewer. It shows the raw bytes of one disk or
// partition in the hex view, with the cursor's byte offset, block number and
// offset in the block on a side panel. From its menus the user selects byte
// ranges, copies a text dump of the selection to the clipboard or the log,
// saves the selection as a raw binary file, remembers offsets in the offset
// list window, searches with the search window and shifts the disk's
// physical block offset. It opens the disk for reading only, through its own
// disk stream, and never writes to it; one disk is shown at a time.
//
// The main window creates it once (after the search and offset list
// windows) and calls ShowDisk(disk) from its disk-view action.
#pragma once

#include <QMainWindow>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QAction;
class QHBoxLayout;
class QLabel;
class QMenu;
class QWidget;

namespace kv {

class ISaveProgress;
class TDisk;
class TDiskStream;
class TFormOfs;
class TFormSearch;
class THexEditor;
class TSpinEdit64;
class TStream;

class TFormDiskViewer : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int64_t kMaxCursorOffset = int64_t{1} << 60;
    // The side panel's width where the window has room for it.
    static constexpr int kSidePanelWidth = 200;
    static constexpr int64_t kMaxCursorBlock = int64_t{1} << 51;
    static constexpr int64_t kMaxDumpBytes = 134217728;
    enum : int32_t { ssRunning = 0, ssPaused = 1, ssStopRequested = 2 };

    using TSaveProgressEvent = std::function<void(QObject* sender, int64_t done, int64_t total)>;
    // Asks for the file to save a selection to, proposing a name; "" when
    // the user cancels.
    using TSaveFileChooser = std::function<std::string(const std::string& proposedName)>;

    // The search and offset list windows (either may be null) learn that
    // this window is their viewer.
    TFormDiskViewer(TFormSearch* search, TFormOfs* offsets, QWidget* parent = nullptr);
    ~TFormDiskViewer() override;

    // Opens the viewer on a disk; refused (and logged) while the viewer is
    // showing one already. The disk stays the caller's; it must outlive the
    // viewer's showing of it.
    void ShowDisk(TDisk* disk);

    // ---- Layout
    QLabel* Panel3;
    QWidget* Panel1;
    QWidget* Panel2;
    QLabel* LabelByteOfs;
    TSpinEdit64* SpinEditCursorOfs;
    QLabel* LabelHexOfs;
    QLabel* LabelBlockOfs;
    QLabel* LabelBlkOfsVal;
    QLabel* LabelDiskBlock;
    TSpinEdit64* SpinEditCursorBlk;
    QLabel* LabelSelInfo;
    QMenu* PopupMenu1;
    THexEditor* HexEditor;

    TDisk* Disk() const { return disk_; }
    TDiskStream* DiskStream() const { return diskStream_.get(); }
    int32_t SaveState() const { return saveState_; }
    bool isSaving() const { return saving_; }

    // ---- Services the application may replace (tests do)
    void setSaveFileChooser(TSaveFileChooser chooser) { chooseFile_ = std::move(chooser); }
    // The progress window of selection saves; not owned. Without one the
    // viewer uses its own small window.
    void setSaveProgress(ISaveProgress* progress) { progress_ = progress; }
    TSaveProgressEvent OnSaveProgress;

    // ---- Commands (the menu handlers)
    void PMenuItemSelStartClick();
    void PMenuItemSelEndClick();
    void PMenuItemSelAllClick();
    void PMenuItemDumpToLogClick();
    void PMenuItemDumpToClipBrdClick();
    void PMenuItemSaveSelToFileClick();
    void PMenuItemSetSearchStartClick();
    void PMenuItemSearchClick();
    void PMenuItemAddOfsClick();
    void PMenuItemSetDiskOfsClick();
    void MenuItemResetDiskOfsClick();
    void MenuItemSettingsClick();
    void MenuItemResultsClick();

    // Writes the selected bytes to the stream; true when all were written.
    bool SaveSelToStream(TStream& stream);
    // The proposed file name of a saved selection.
    std::string proposedFileName() const;
    // The header line and dump of the selection; "" (after an error box)
    // above 128 MiB.
    std::string getSelectionDump();
    // Moves the cursor, the selection start and the view to an offset.
    void setCursorOffset(int64_t offset);

    // ---- Progress window events during a save
    void SaveSelCancel() { saveState_ = ssStopRequested; }
    void SaveSelPause() { saveState_ = ssPaused; }
    void SaveSelResume() { saveState_ = ssRunning; }
    void SaveSelClose() { saveState_ = ssStopRequested; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // The side panel gives up width before the grid does, down to what its
    // fields need, so that the grid shows all its columns.
    void fitSidePanel();
    void buildLayout();
    void buildMenus();
    QAction* addCommand(const char* name, const char* key, const QKeySequence& shortcut,
                        void (TFormDiskViewer::*handler)());
    void reloadAtZero();
    void FormClose();
    // Detaches the grid and closes the disk; the window shows nothing after.
    void releaseDisk();
    void showCursorInfo(int64_t offset);
    void HexEditorSelectionChange(int64_t start, int64_t end);
    void SpinEditCursorOfsChange();
    void SpinEditCursorBlkChange();
    // The selected range, lowest first; the end counts as the start while
    // it is unset. False without a selection.
    bool selectedRange(int64_t& lo, int64_t& hi) const;
    void SaveSelProgress(int64_t done, int64_t total);
    void waitWhilePaused();

    TFormSearch* search_;
    TFormOfs* offsets_;
    // The grid and the side panel side by side.
    QHBoxLayout* body_ = nullptr;
    TDisk* disk_ = nullptr;
    std::unique_ptr<TDiskStream> diskStream_;
    std::string selectionCaption_;
    bool updating_ = false;
    int64_t rememberedStart_ = 0;
    int32_t saveState_ = ssRunning;
    bool saving_ = false;
    bool closePending_ = false;
    TSaveFileChooser chooseFile_;
    ISaveProgress* progress_ = nullptr;
    std::unique_ptr<ISaveProgress> ownProgress_;
};

}  // namespace kv
