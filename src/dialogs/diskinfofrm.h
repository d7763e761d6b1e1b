// The disk information window: everything the program knows about one disk
// or partition as property and value rows of a grid (geometry, identity,
// flags and counters, image file or RAID parameters, the file system found
// on it) and the same for each of its partitions. A diagnostic window for
// support: the rows can be copied as text or written to the log.
//
// The main window creates it once and calls SetDisk with the selected disk
// before showing it. The window reads what the disk objects hold; only the
// volume rows mount file systems, with the window's own mounter, and free
// the volume again at once.
#pragma once

#include <QDialog>
#include <memory>
#include <string>

#include "dialogs/volumeinfo.h"

class QAction;
class QLabel;
class QMenu;
class QTableWidget;

namespace kv {

class TDisk;
class TRecoveryMounter;

class TFormDiskInfo : public QDialog {
    Q_OBJECT
public:
    explicit TFormDiskInfo(QWidget* parent = nullptr);
    ~TFormDiskInfo() override;

    // Keeps the disk (not owned; it must outlive its display here) and
    // rebuilds the grid.
    void SetDisk(TDisk* disk);
    // Forgets the disk, which is about to be freed, and closes the window:
    // its rows describe a disk that is no longer listed.
    void ReleaseDisk();
    void ShowDiskInfo();
    // The volume rows of one disk or partition at row, which advances.
    void ShowVolumeInfo(TDisk* disk, int& row);
    // The grid as text, CR LF line ends; empty when no disk is set.
    std::string GetDiskInfoText() const;

    void MenuItemCopyRowClick();
    void MenuItemCopyClick();
    void MenuItemDumpToLogClick();

    TDisk* disk() const { return disk_; }

    QLabel* LabelDiskInfo = nullptr;
    QTableWidget* StringGrid1 = nullptr;
    QMenu* PopupMenu1 = nullptr;
    QAction* MenuItemCopyRow = nullptr;
    QAction* MenuItemCopy = nullptr;
    QAction* MenuItemDumpToLog = nullptr;

private:
    void FormCreate();
    void buildLayout();
    void addRow(int& row, const std::string& key, const std::string& value);
    void addBlankRow(int& row);
    void addDiskRows(TDisk* disk, int& row);
    void addRAIDRows(TDisk* disk, int& row);
    void addPartitionRows(TDisk* disk, int& row);

    TDisk* disk_ = nullptr;
    // The disk's name at SetDisk, for the text's header.
    std::string diskName_;
    std::unique_ptr<TRecoveryMounter> mounter_;
};

}  // namespace kv
