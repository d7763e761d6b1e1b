// The SMART window: the ATA SMART attributes of one disk, one grid row per
// attribute with its name from the attribute database, the current, worst
// and threshold values, a good or bad status and the raw value. Attributes
// that foretell a failure have a red background, failing ones red text; the
// description of the selected attribute shows below the grid, and the log
// messages written while the data is read (with a plain-text report) in a
// memo at the top.
//
// The main window creates it once; the diagnostics page's SMART button calls
// SetDisk and shows it.
#pragma once

#include <QDialog>
#include <memory>

#include "disks/smartattrs.h"

class QAction;
class QGroupBox;
class QMenu;
class QPlainTextEdit;
class QSplitter;
class QTableWidget;

namespace kv {

class TDisk;
class TMacSMART;

class TFormSMART : public QDialog {
    Q_OBJECT
public:
    // Grid columns.
    enum { colId, colName, colCurrent, colWorst, colThreshold, colStatus, colRaw, colCount };

    explicit TFormSMART(QWidget* parent = nullptr);
    // With the reader of the pages to use (tests hand in one over a fake
    // pass-through).
    TFormSMART(QWidget* parent, std::unique_ptr<TMacSMART> smart);
    ~TFormSMART() override;

    // Reads and shows the SMART data of the disk (not owned); nothing for nil.
    // The caller shows the window afterwards.
    void SetDisk(TDisk* disk);
    // Forgets the disk, which is about to be freed. The rows stay: they
    // were read from the device, not from the disk object.
    void ReleaseDisk() { disk_ = nullptr; }
    // Copies the whole grid, title row included: cells separated by TAB,
    // rows by line ends.
    void MenuItemCopyClick();
    // The grid as MenuItemCopyClick copies it.
    QString gridText() const;

    TDisk* disk() const { return disk_; }
    TMacSMART* smart() const { return smart_.get(); }

    QGroupBox* GroupBoxDiskInfo = nullptr;
    QPlainTextEdit* MemoDiskInfo = nullptr;
    QSplitter* Splitter1 = nullptr;
    QGroupBox* GroupBoxSMARTList = nullptr;
    QTableWidget* StringGrid1 = nullptr;
    QPlainTextEdit* MemoDescr = nullptr;
    QMenu* PopupMenuSMART = nullptr;
    QAction* MenuItemCopy = nullptr;

protected:
    void hideEvent(QHideEvent* event) override;

private:
    struct LogGate;

    void FormCreate();
    void buildLayout();
    void appendLogLine(const QString& text);
    void showAttributes();
    void addAttributeRow(int row, const TSmartAttrValue& value);
    void StringGrid1SelectCell(int row);

    TDisk* disk_ = nullptr;
    std::unique_ptr<TMacSMART> smart_;
    // Shared with the log sink, which stays in the logger after the window
    // is gone: the window closes the gate when it is hidden or destroyed.
    std::shared_ptr<LogGate> gate_;
};

}  // namespace kv
