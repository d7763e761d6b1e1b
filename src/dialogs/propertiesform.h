// TFormProperties: what the program knows about one found file or folder and
// about its volume, as property and value rows, with the running count of
// the bytes, files and folders below it. An expert may correct three values
// in place: the high word of a FAT entry's first cluster, the volume's
// allocation block size and its byte offset on the disk. The rows can go to
// the clipboard or, as REPORT lines of the log, into the scan report.
//
// The item and its volume belong to the engine's result tree; the window
// only points at them. The count runs on a thread of its own; its totals
// reach only the rows of the item they were counted for.
#pragma once

#include <QDialog>
#include <cstdint>
#include <memory>
#include <string>

class QAction;
class QMenu;
class QPushButton;
class QTableWidget;
class QTableWidgetItem;

namespace kv {

class TItemSizeCounter;
class TRecovery;
class TVolumeItem;
struct TSizeTotals;

class TFormProperties : public QDialog {
    Q_OBJECT
public:
    // Columns of the grid: an empty first one, the property, the value.
    static constexpr int kPropertyColumn = 1;
    static constexpr int kValueColumn = 2;

    explicit TFormProperties(QWidget* parent = nullptr);
    ~TFormProperties() override;

    QTableWidget* StringGrid1;
    QPushButton* ButtonAdd;
    QPushButton* ButtonOk;
    QMenu* PopupMenu1;
    QAction* MenuItemCopyAllToClipbrd;
    QAction* MenuItemCopyRowToClipbrd;
    QAction* MenuItemCopyToScanReport;

    // The engine whose result tree holds the items shown; not owned. While
    // set, a count holds the tree in use.
    void setRecovery(TRecovery* engine) { recovery_ = engine; }

    // Fills the rows for the item, shows the window and starts the count of
    // its overall size. Nothing happens for no item.
    void SetItem(TVolumeItem* item);
    // Called before the found items are freed: stops a count (returning
    // once it has let go of the tree), forgets the item and its rows and
    // hides the window.
    void ReleaseItem();
    // Called before an engine operation works on the result tree: stops a
    // running count and returns once it has let go of the tree. The item
    // and the rows stay.
    void StopCount();
    TVolumeItem* Item() const { return item_; }

    // The value shown for a "prop_" key; "" when no row has it.
    std::string valueOf(const std::string& key) const;
    // The grid row (from 0, below the titles) of a key; -1 when none.
    int rowOf(const std::string& key) const;
    // Every row, the titles first: the cells of all columns joined by TAB,
    // each row ended by CR LF.
    std::string gridText() const;
    // The English summary that "Add to scan report" logs.
    std::string itemPropertiesText() const;
    bool countRunning() const;
    // A stop of the running count was asked for and it has not ended yet.
    bool countStopRequested() const;

    // ---- Handlers
    void ButtonAddClick();
    void ButtonOkClick();
    void MenuItemCopyAllToClipbrdClick();
    void MenuItemCopyRowToClipbrdClick();
    void MenuItemCopyToScanReportClick();
    // Applies the edit of the value cell in row (from 0, below the titles).
    void StringGrid1EditingDone(int row);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void buildLayout();
    void buildMenu();
    void setTexts();
    void clearRows();
    int appendRow(const std::string& key, const std::string& value);
    void setValue(int row, const std::string& value);
    void fillItemRows();
    void fillVolumeRows();
    void countProgress(uint64_t job, const TSizeTotals& totals);
    void applyClusterHigh(int row, int64_t value);
    void applyClusterSize(int row, int64_t value);
    void applyDiskOffset(int row, int64_t value);
    QTableWidgetItem* cell(int row, int column) const;

    TVolumeItem* item_ = nullptr;
    TRecovery* recovery_ = nullptr;
    int rowOverallSize_ = -1;
    int rowFileCount_ = -1;
    int rowFolderCount_ = -1;
    int rowFirstDataCluster_ = -1;
    // Set while the window writes cells itself, so only the user's edits
    // count as edits.
    bool filling_ = false;
    // The request whose totals the rows show; reports of earlier requests
    // are dropped.
    uint64_t countJob_ = 0;
    std::unique_ptr<TItemSizeCounter> counter_;
};

// The clusters' high and low words as "%d / 0x%x".
std::string ClusterWordText(uint32_t word);

}  // namespace kv
