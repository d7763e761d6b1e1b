/*
 * Shows the properties of one disk as rows of name and value in a grid, and copies them to the
 * clipboard or writes them to the log. SetDisk keeps the disk and calls ShowDiskInfo, which
 * empties the grid and lets the add methods fill it from the top, all moving the same row counter
 * on. The copy and log actions read the finished grid, not the disk, so they give what was on
 * screen when it was last filled. ReleaseDisk makes the window forget the disk.
 */
#include "dialogs/diskinfofrm.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QTableWidget>
#include <QVBoxLayout>
#include <exception>

#include "dialogs/dialoghelpers.h"
#include "disks/disks.h"
#include "disks/imagedisk.h"
#include "disks/raiddisk.h"
#include "foundation/generalutils.h"
#include "foundation/lang.h"
#include "foundation/logging.h"

namespace kv {

namespace {

// The grid has at least this many rows after each refresh; addRow and addBlankRow add more when
// the data needs them.
constexpr int kInitialDataRows = 25;

const char* flag(bool on) {
    return on ? "1" : "0";
}

// Names and texts from a medium may hold control characters; they must not
// break the grid's lines, the copied text or the log.
QString cellText(const std::string& text) {
    return qs(ReplaceControlChars(text, ' '));
}

}  // namespace

// The order matters: FormCreate puts texts on widgets and actions that buildLayout has to create
// first.
TFormDiskInfo::TFormDiskInfo(QWidget* parent)
    : QDialog(parent), mounter_(std::make_unique<TRecoveryMounter>(nullptr)) {
    setObjectName("FormDiskInfo");
    buildLayout();
    FormCreate();
}

TFormDiskInfo::~TFormDiskInfo() = default;

void TFormDiskInfo::buildLayout() {
    resize(666, 595);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    LabelDiskInfo = named(new QLabel(this), "LabelDiskInfo");
    LabelDiskInfo->setFixedWidth(355);
    layout->addWidget(LabelDiskInfo);
    StringGrid1 = named(new QTableWidget(kInitialDataRows, 2, this), "StringGrid1");
    StringGrid1->verticalHeader()->setVisible(false);
    StringGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
    StringGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
    StringGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    StringGrid1->setColumnWidth(0, 250);
    StringGrid1->setColumnWidth(1, 300);
    StringGrid1->horizontalHeader()->setMaximumSectionSize(800);
    StringGrid1->setContextMenuPolicy(Qt::CustomContextMenu);
    layout->addWidget(StringGrid1);

    PopupMenu1 = named(new QMenu(this), "PopupMenu1");
    MenuItemCopyRow = named(PopupMenu1->addAction(QString()), "MenuItemCopyRow");
    MenuItemCopy = named(PopupMenu1->addAction(QString()), "MenuItemCopy");
    MenuItemDumpToLog = named(PopupMenu1->addAction(QString()), "MenuItemDumpToLog");
    // One key, one action: Ctrl+C copies everything, Ctrl+Shift+C the row.
    MenuItemCopy->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_C));
    MenuItemCopyRow->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C));
    MenuItemDumpToLog->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
    for (QAction* action : {MenuItemCopyRow, MenuItemCopy, MenuItemDumpToLog}) {
        action->setShortcutContext(Qt::WindowShortcut);
        // The actions belong to a popup menu that is mostly closed. Adding them to the dialog as
        // well lets their shortcuts work while the dialog is the active window, without opening
        // the menu.
        addAction(action);
    }
    connect(MenuItemCopyRow, &QAction::triggered, this, [this] { MenuItemCopyRowClick(); });
    connect(MenuItemCopy, &QAction::triggered, this, [this] { MenuItemCopyClick(); });
    connect(MenuItemDumpToLog, &QAction::triggered, this, [this] { MenuItemDumpToLogClick(); });
    // A scroll area such as this table reports the position in its viewport's coordinates, so the
    // viewport has to do the mapping. Mapping through the table itself would shift the menu by the
    // size of the headers.
    connect(StringGrid1, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        PopupMenu1->popup(StringGrid1->viewport()->mapToGlobal(at));
    });
}

void TFormDiskInfo::FormCreate() {
    globalLogger().Log(TLogLevel::INFO, "TFormDiskInfo.FormCreate");
    setWindowTitle(qs(kv::tr("diskinfo_caption")));
    LabelDiskInfo->setText(qs(kv::tr("diskinfo_label")));
    StringGrid1->setHorizontalHeaderLabels(
        {qs(kv::tr("diskinfo_columnproperty")), qs(kv::tr("diskinfo_columnvalue"))});
    MenuItemDumpToLog->setText(qs(kv::tr("diskinfo_popup_dumptolog")));
    MenuItemCopy->setText(qs(kv::tr("diskinfo_popup_copy")));
    MenuItemCopyRow->setText(qs(kv::tr("diskinfo_popup_copyrow")));
}

void TFormDiskInfo::SetDisk(TDisk* disk) {
    // A null disk leaves the window as it is, with the former disk still shown; ReleaseDisk is the
    // way to empty it.
    if (!disk) {
        return;
    }
    try {
        // The name is read before disk_ changes: when this first read throws, the window keeps the
        // former disk and its rows.
        globalLogger().LogFmt(TLogLevel::INFO, "TFormDiskInfo.SetDisk: %s", disk->getName());
        disk_ = disk;
        diskName_ = disk->getName();
        ShowDiskInfo();
    } catch (const std::exception& e) {
        globalLogger().LogFmt(TLogLevel::ERROR, "TFormDiskInfo.SetDisk: %s", e.what());
    }
}

// The window keeps the plain pointer it was given, so this has to be called before the disk goes
// away. Clearing disk_ also makes GetDiskInfoText answer an empty text.
void TFormDiskInfo::ReleaseDisk() {
    disk_ = nullptr;
    diskName_.clear();
    StringGrid1->clearContents();
    close();
}

void TFormDiskInfo::ShowDiskInfo() {
    globalLogger().Log(TLogLevel::INFO, "TFormDiskInfo.ShowDiskInfo");
    StringGrid1->clearContents();
    // Takes back rows added for a longer list: after a disk with 40 rows, the grid starts again at
    // 25.
    StringGrid1->setRowCount(kInitialDataRows);
    if (!disk_) {
        return;
    }
    // The next free row. Each add method takes it by reference and leaves it one past its last
    // row, so the order of the calls below is the order on screen.
    int row = 0;
    try {
        addDiskRows(disk_, row);
        addRAIDRows(disk_, row);
        ShowVolumeInfo(disk_, row);
        addBlankRow(row);
        addPartitionRows(disk_, row);
    } catch (const std::exception& e) {
        // The rows filled so far stay.
        globalLogger().LogFmt(TLogLevel::ERROR, "TFormDiskInfo.ShowDiskInfo: %s", e.what());
    }
}

// The key is a translation key and is translated here, so callers pass it raw; the value is shown
// as given, apart from its control characters.
void TFormDiskInfo::addRow(int& row, const std::string& key, const std::string& value) {
    // The row must exist before setItem is called, as the table takes no item outside its range.
    // With 25 rows, the row numbered 25 makes the grid grow to 26.
    if (row >= StringGrid1->rowCount()) {
        StringGrid1->setRowCount(row + 1);
    }
    StringGrid1->setItem(row, 0, new QTableWidgetItem(cellText(kv::tr(key))));
    StringGrid1->setItem(row, 1, new QTableWidgetItem(cellText(value)));
    ++row;
}

// Separates groups of rows. It needs the same growth step as addRow, because a separator may be
// the first row past the end.
void TFormDiskInfo::addBlankRow(int& row) {
    if (row >= StringGrid1->rowCount()) {
        StringGrid1->setRowCount(row + 1);
    }
    StringGrid1->setItem(row, 0, new QTableWidgetItem());
    StringGrid1->setItem(row, 1, new QTableWidgetItem());
    ++row;
}

void TFormDiskInfo::addDiskRows(TDisk* disk, int& row) {
    auto number = [](int64_t v) { return std::to_string(v); };
    addRow(row, "diskinfo_name", disk->getName());
    addRow(row, "diskinfo_id", disk->getID());
    addRow(row, "diskinfo_disktype", DiskTypeName(disk->getDiskType()));
    addRow(row, "diskinfo_parttype", PartitionTypeName(disk->partitionType()));
    addRow(row, "diskinfo_disksize", FormatByteSize(static_cast<uint64_t>(disk->getSize())));
    addRow(row, "diskinfo_diskbytesize", number(disk->getSize()));
    addRow(row, "diskinfo_blockcount", std::to_string(disk->getBlockCount()));
    addRow(row, "diskinfo_blocksize", std::to_string(disk->getBlockSize()));
    addRow(row, "diskinfo_ParentBaseBlock", number(disk->parentBaseBlock()));
    addRow(row, "diskinfo_physicalblockofs", std::to_string(disk->physicalBlockOfs()));
    addRow(row, "diskinfo_physicalblocksize", std::to_string(disk->physicalBlockSize()));
    addRow(row, "diskinfo_devicepath", disk->getDevicePath());
    addRow(row, "diskinfo_mountpoint", disk->getMountPoint());
    addRow(row, "diskinfo_interface", disk->interface());
    addRow(row, "diskinfo_isfilteredDisk", flag(disk->isFilteredDisk()));
    // For a filtered disk, the class of the innermost disk tells what really lies beneath the
    // filters.
    if (disk->isFilteredDisk()) {
        addRow(row, "diskinfo_FilteredDiskType", getDiskClassName(disk->getInnermostDisk()));
    }
    addRow(row, "diskinfo_lockcount", std::to_string(disk->FLockCount()));
    addRow(row, "diskinfo_lost", flag(disk->isLost()));
    addRow(row, "diskinfo_iswholePhysicalDisk", flag(disk->isWholePhysicalDisk()));
    addRow(row, "diskinfo_errorcounter", number(disk->getErrorCounter()));
    addRow(row, "diskinfo_filesystemoffset", number(disk->getBaseOffset()));
    addRow(row, "diskinfo_AutoAddBadBlocks", flag(disk->autoAddBadBlocks()));
    addRow(row, "diskinfo_AutoSkipBadBlocks", flag(disk->autoSkipBadBlocks()));
    addRow(row, "diskinfo_FastBadBlockSkipping", flag(disk->fastSkipBadBlocks()));
    // Not every disk has a bad block list; without one the row is left out, which differs from a
    // count of 0.
    if (disk->badBlocks()) {
        addRow(row, "diskinfo_badblockcount", std::to_string(disk->badBlocks()->getCount()));
    }
    addRow(row, "diskinfo_IsSystemVolume", flag(disk->isSystemVolume()));
    // The last rows depend on the disk's class: a failed cast gives null and the row is skipped.
    if (const auto* image = dynamic_cast<const TImageDisk*>(disk)) {
        addRow(row, "diskinfo_imagefilename", image->fileName);
    }
    if (const auto* raid = dynamic_cast<const TRAIDDisk*>(disk)) {
        addRow(row, "diskinfo_RaidProductID", raid->productID());
    }
}

// Adds nothing for a disk that is not a RAID set. Only the disk itself is tested, so a set beneath
// a filter gets no rows unless the filter is a TRAIDDisk too.
void TFormDiskInfo::addRAIDRows(TDisk* disk, int& row) {
    const auto* raid = dynamic_cast<const TRAIDDisk*>(disk);
    // A member count of 0 means no parameters were given to the set yet.
    if (!raid || raid->params().diskCount() <= 0) {
        return;
    }
    const TRAIDParameters& p = raid->params();
    std::string order;
    std::string firstSectors;
    for (int i = 0; i < p.diskCount(); ++i) {
        // Both lists follow the member index, so the same place in each belongs to the same
        // member. Every number is followed by a comma and a space, the last one too: the order 2,
        // 0, 1 is shown as "2, 0, 1, ".
        order += std::to_string(p.diskOrder(i)) + ", ";
        firstSectors += std::to_string(p.getFirstSector(i)) + ", ";
    }
    addRow(row, "diskinfo_RaidType", RAIDTypeName(p.raidType()));
    addRow(row, "diskinfo_RaidNumOfRotDisks", std::to_string(p.diskCount()));
    addRow(row, "diskinfo_RaidRotationTranslation", order);
    addRow(row, "diskinfo_RaidStripeSectors", std::to_string(p.stripeSectors()));
    addRow(row, "diskinfo_RaidParityRotation", ParityRotationName(p.parityRotation()));
    addRow(row, "diskinfo_RaidFirstSectors", firstSectors);
    addRow(row, "diskinfo_ParityCheckCount", std::to_string(raid->parityCheckCount()));
    addRow(row, "diskinfo_ParityCheckFailures", std::to_string(raid->parityCheckFailures()));
}

// Gives each partition a group of rows closed by a blank one. Partitions inside a partition are
// not followed.
void TFormDiskInfo::addPartitionRows(TDisk* disk, int& row) {
    const int count = disk->getPartitionCount();
    addRow(row, "diskinfo_numberofPartitions", std::to_string(count));
    for (int i = 0; i < count; ++i) {
        TDisk* part = disk->getPartition(i);
        // A missing partition is skipped but keeps its number and its place in the count: with
        // three partitions and the second one null, the count row says 3 and the groups are
        // numbered 0 and 2.
        if (!part) {
            continue;
        }
        addRow(row, "diskinfo_partitionNo", std::to_string(i));
        addRow(row, "diskinfo_name", part->getName());
        addRow(row, "diskinfo_id", part->getID());
        addRow(row, "diskinfo_parentBaseBlock", std::to_string(part->parentBaseBlock()));
        // The first and last block exist only in TPartition; other kinds of disk in the list go
        // without these two rows.
        if (const auto* p = dynamic_cast<const TPartition*>(part)) {
            addRow(row, "diskinfo_FirstBlock", std::to_string(p->firstBlock));
            addRow(row, "diskinfo_LastBlock", std::to_string(p->lastBlock));
        }
        ShowVolumeInfo(part, row);
        addBlankRow(row);
    }
}

// Serves the whole disk as well as each partition. The rows arrive as pairs of key and value, and
// addRow translates the keys like any other.
void TFormDiskInfo::ShowVolumeInfo(TDisk* disk, int& row) {
    for (const auto& [key, value] : DiskVolumeInfoRows(*mounter_, disk)) {
        addRow(row, key, value);
    }
}

// Builds the text from the saved name and the grid's cells, one line per row with Windows line
// ends. Without a disk, or when an exception occurs, the answer is an empty text.
std::string TFormDiskInfo::GetDiskInfoText() const {
    if (!disk_) {
        return std::string();
    }
    try {
        std::string text = trFmt("diskinfo_dumpheader", diskName_) + "\r\n\r\n";
        auto addLine = [&text](const QString& property, const QString& value) {
            // The colon comes only with a property name, so a row "Size" with "512" gives "Size:
            // 512", while a row without texts gives an empty line.
            if (!property.isEmpty()) {
                text += property.toStdString() + ": ";
            }
            if (!value.isEmpty()) {
                text += value.toStdString();
            }
            text += "\r\n";
        };
        const QAbstractItemModel* model = StringGrid1->model();
        addLine(model->headerData(0, Qt::Horizontal).toString(),
                model->headerData(1, Qt::Horizontal).toString());
        // Goes over all rows of the grid, not just the filled ones. Unused rows have no items,
        // hence the null tests, and end up as empty lines after the data.
        for (int r = 0; r < StringGrid1->rowCount(); ++r) {
            const QTableWidgetItem* p = StringGrid1->item(r, 0);
            const QTableWidgetItem* v = StringGrid1->item(r, 1);
            addLine(p ? p->text() : QString(), v ? v->text() : QString());
        }
        return text;
    } catch (const std::exception&) {
        return std::string();
    }
}

void TFormDiskInfo::MenuItemCopyRowClick() {
    const int row = StringGrid1->currentRow();
    // The current row is -1 when no cell has been chosen; the clipboard then keeps what it holds.
    if (row < 0 || row >= StringGrid1->rowCount()) {
        return;
    }
    const QTableWidgetItem* p = StringGrid1->item(row, 0);
    const QTableWidgetItem* v = StringGrid1->item(row, 1);
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    // Joins the row as "name: value". The colon is added here even for a blank row, unlike in
    // GetDiskInfoText.
    clipboard->setText((p ? p->text() : QString()) + ": " + (v ? v->text() : QString()));
}

void TFormDiskInfo::MenuItemCopyClick() {
    globalLogger().Log(TLogLevel::INFO, "TFormDiskInfo.MenuItemCopyClick");
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    // Puts the same text on the clipboard that the log action writes, with the heading and column
    // titles on top.
    clipboard->setText(qs(GetDiskInfoText()));
}

void TFormDiskInfo::MenuItemDumpToLogClick() {
    globalLogger().Log(TLogLevel::INFO, "TFormDiskInfo.MenuItemDumpToLogClick");
    // The whole table goes to the log as one message of many lines.
    globalLogger().Log(TLogLevel::INFO, GetDiskInfoText());
}

}  // namespace kv

// The meta-object code here rather than in the library's shared moc object,
// so that linking this window pulls in no other window's.
#include "moc_diskinfofrm.cpp"
