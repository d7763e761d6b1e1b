// The recover page's views of the engine's results: the folder tree over the
// tree model, the file list over the table model of the folder chosen in the
// tree, their pictures, check marks and keyboard search, and the thumbnails
// tab. The main window owns it; the models themselves are the window's.
#pragma once

#include <QChar>
#include <QImage>
#include <QObject>
#include <QRect>
#include <string>

class QCheckBox;
class QFrame;
class QPainter;
class QSlider;
class QSplitter;
class QTabWidget;
class QWidget;

namespace kv {

class TBaseObject;
class TForm1;
class TRecoveryDrawGrid;
class TResultTreeNode;
class TResultTreeView;
class TSystemImageList;
class TThumbBrowser;
class TVolumeItem;
class TVolumeItemList;

class TResultViews : public QObject {
public:
    explicit TResultViews(TForm1& form);

    // Makes the controls of the recover page.
    void buildLayout(QWidget* recoverPage);

    // ---- Set-up
    // Makes the three icon lists (once); "main"/"SystemIconsEnabled" switches
    // the system icons of the 16- and 128-pixel lists.
    void createRecoveryItemImageLists();
    // The recover page's views: the list on PanelTableItems, the folder tree
    // on PanelTreeViewRecover with its pictures, and the thumbnails tab.
    void createResultViews();
    // The recover page's part of the wizard's one-time set-up.
    void initRecoverPage();
    // The engine's results may be read: no worker thread runs, or the
    // running one waits in a call to the window.
    bool resultsReadable();
    void initFileListGrid();
    // An item the engine added: the tree shows it at once.
    void itemAdded(TVolumeItem* item);

    // ---- File list
    void NewfileListGridDrawCell(int col, int row, QPainter& painter, const QRect& rect,
                                 unsigned state);
    void NewfileListGridSelectCell(int col, int row, Qt::KeyboardModifiers modifiers,
                                   bool& canSelect);
    // A text the cell cuts short shows whole in its tooltip.
    void NewfileListGridCellHint(int col, int row, QString& hint);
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
    void CheckBoxThumbnailsAutoEnlargeChange(QObject* sender);
    void FolderDblClick(TVolumeItem* item);

    // ---- Folder tree
    void resultTreeGetText(TResultTreeNode* node, std::string& text);
    int resultTreeGetImageIndex(TResultTreeNode* node, bool expanded);
    void resultTreeChecked(TResultTreeNode* node);
    void resultTreeAfterPaint(QObject* sender);
    void resultTreeClick(QObject* sender);
    // Shows the node's folder in the list; also called to show a folder.
    void resultTreeChange(TResultTreeNode* node);
    void resultTreeFocusChanged(TResultTreeNode* node);
    void resultTreeExpanding(TResultTreeNode* node, bool& allowed);
    // True when the node's data holds a model object; fills it on first use.
    bool ensureNodeData(TResultTreeNode* node, TBaseObject*& data);
    TResultTreeNode* findChildNodeOfItem(TResultTreeNode* parent, TVolumeItem* item);
    // By the item's insertion index; none for a negative index.
    TResultTreeNode* findChildNodeByIndex(TResultTreeNode* parent, int index);
    void expandNodeLevels(TResultTreeNode* node, int depth);
    // The item in the node's data; nil for no node or no data.
    TVolumeItem* getNodeItem(TResultTreeNode* node);

    // Folder tree; each node's data is the tree model's object (a TVolumeItem).
    TResultTreeView* resultTree() const { return resultTree_; }
    // File list; row 0 is the header, row r shows table-model row r - 1.
    TRecoveryDrawGrid* NewFileListGrid() const { return NewFileListGrid_; }
    // File-type icons of 16 pixels (list rows, tree nodes; the nine folder
    // and file pictures first), 128 pixels (big folder pictures) and 256
    // pixels; owned by the window.
    TSystemImageList* ImageListRecoveryItem() const { return ImageListRecoveryItem_; }
    TSystemImageList* ImageListRecoveryItemLarge() const { return ImageListRecoveryItemLarge_; }
    TSystemImageList* ImageListRecoveryItemJumbo() const { return ImageListRecoveryItemJumbo_; }
    // Which of tree and list the user clicked last; both false after set-up.
    bool treeClickedLast() const { return treeClickedLast_; }
    // The views show check boxes: the marks, not the highlight, choose what
    // the item actions take.
    bool usesCheckBoxes() const { return useCheckBoxes_; }
    bool gridClickedLast() const { return gridClickedLast_; }
    QTabWidget* PageControlRecover() const { return PageControlRecover_; }
    QWidget* TabSheetTable() const { return TabSheetTable_; }
    QCheckBox* CheckBoxThumbnailsAutoEnlarge() const { return CheckBoxThumbnailsAutoEnlarge_; }

    // ---- Thumbnails
    // Thumbnails of the list's rows; nil unless "thumbnailbrowser"/"enable".
    TThumbBrowser* thumbBrowser() const { return thumbBrowser_; }
    QWidget* TabSheetThumbnails() const { return TabSheetThumbnails_; }
    // The table model changed: the browser shows count items.
    void thumbCountChanged(int count);
    // The results the windows show are about to go: the file viewer lets go
    // of its stream.
    void resultsReleased();
    // The listed items, and everything below them, are about to be freed (a
    // wipe): the file viewer and the properties window let go of an item
    // among them; a size count stops in any case, as the tree changes.
    void itemsGoing(const TVolumeItemList& items);
    // An engine operation is about to work on the result tree: a running
    // size count stops first.
    void stopItemWalks();
    // Stops the collector and frees the browser (before the engine goes).
    void freeThumbBrowser();
    // Runs on the browser's collector thread.
    void OnThumbRequestBitmap(int index, QImage& bitmap);
    void OnThumbGetCaption(int index, QString& caption);
    void OnThumbBusyChanged(bool busy);
    void OnThumbSelectedEvent(int index, bool selected);
    void OnThumbDoubleClickedEvent(int index);

private:
    // The text the list shows in a cell of the item (from 0).
    std::string listCellText(int index, int col) const;
    void createThumbBrowser();

    TForm1& form_;

    QSplitter* Splitter1_ = nullptr;
    QFrame* PanelTreeViewRecover_ = nullptr;
    QTabWidget* PageControlRecover_ = nullptr;
    QWidget* TabSheetTable_ = nullptr;
    QWidget* TabSheetThumbnails_ = nullptr;
    QFrame* PanelTableItems_ = nullptr;
    QFrame* PanelThumbnails_ = nullptr;
    QSlider* TrackBarThumbnails_ = nullptr;
    QCheckBox* CheckBoxThumbnailsAutoEnlarge_ = nullptr;

    TResultTreeView* resultTree_ = nullptr;
    TRecoveryDrawGrid* NewFileListGrid_ = nullptr;
    TSystemImageList* ImageListRecoveryItem_ = nullptr;
    TSystemImageList* ImageListRecoveryItemLarge_ = nullptr;
    TSystemImageList* ImageListRecoveryItemJumbo_ = nullptr;
    bool treeClickedLast_ = false;
    bool gridClickedLast_ = false;
    bool useCheckBoxes_ = false;
    TThumbBrowser* thumbBrowser_ = nullptr;
    // The big folder pictures, as images the collector thread may use.
    QImage folderPicture_;
    QImage lostFolderPicture_;
    // "main"/"SystemThumbsEnabled" as read when the browser was made.
    bool systemThumbsEnabled_ = true;
    // Status panel 1's text while the tree's wait text shows (statusTextSaved:
    // one is kept; the saved text itself may be empty).
    std::string savedStatusText_;
    bool statusTextSaved_ = false;
};

}  // namespace kv
