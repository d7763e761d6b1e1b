/*
 * Fills a three-column table from a result-tree item and its volume, writes accepted edits back to
 * them and exports the rows as text. SetItem rebuilds the rows and starts a count, whose totals
 * are queued to the window's thread, where countProgress checks the job number before touching the
 * rows. Edits travel from itemChanged through StringGrid1EditingDone, which picks an apply method
 * by the key stored in the row. The shared filling_ flag keeps the window's own cell writes out of
 * that path. ReleaseItem has to run before the shown item is freed, because item_ is a plain
 * pointer.
 */
#include "dialogs/propertiesform.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMetaObject>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <charconv>
#include <exception>
#include <optional>

#include "dialogs/dialoghelpers.h"
#include "dialogs/itemsizecount.h"
#include "disks/disks.h"
#include "engine/volumes.h"
#include "foundation/datetimeext.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"
#include "foundation/lang.h"
#include "foundation/logging.h"
#include "fs/fat/fatitems.h"
#include "fs/fat/fatvolume.h"
#include "fs/ntfs/ntfsvolume.h"

namespace kv {

namespace {

// Data role under which a property cell keeps its untranslated key. rowOf and
// StringGrid1EditingDone go by this key, so they work whatever language the visible label is in.
constexpr int kKeyRole = Qt::UserRole;

// Cluster numbers of FAT32 have 28 bits, so the high word holds 12.
constexpr int64_t kMaxClusterHighWord = 0x0FFF;
// Allocation blocks of the readers run from 512 bytes (FAT, HFS+) to 32 MiB
// (exFAT); anything else would make every later read of the volume divide
// by zero or address nonsense.
constexpr int64_t kMinBlockSize = 512;
constexpr int64_t kMaxBlockSize = int64_t{1} << 26;

// Accepts one whole decimal number with optional spaces around it and yields nullopt for other
// text. from_chars stops at the first character it cannot use, so the end != last test is what
// rejects trailing text: "0x200" stops after the 0, and "18 / 0x12" stops after the 18. An empty
// or all-space cell and a number beyond 64 bits come back as an error code.
std::optional<int64_t> readInteger(const std::string& text) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    while (first < last && *first == ' ') {
        ++first;
    }
    while (last > first && last[-1] == ' ') {
        --last;
    }
    // from_chars takes a minus sign but no plus, so the plus is stepped over here for "+4096" to
    // be read as 4096.
    if (first < last && *first == '+') {
        ++first;
    }
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last || first == last) {
        return std::nullopt;
    }
    return value;
}

std::string number(int64_t value) {
    return std::to_string(value);
}

// Negative sizes are shown as 0. Cast straight to uint64_t, -1 would become 18446744073709551615.
std::string sizeText(int64_t size) {
    return FormatByteSize(static_cast<uint64_t>(std::max<int64_t>(size, 0)));
}

const char* const kCRLF = "\r\n";

}  // namespace

// A word of 18 gives "18 / 0x12". Widening to int64_t keeps words from 0x80000000 upward positive
// in the decimal part.
std::string ClusterWordText(uint32_t word) {
    return Format("%d / 0x%x", static_cast<int64_t>(word), static_cast<int64_t>(word));
}

TFormProperties::TFormProperties(QWidget* parent) : QDialog(parent) {
    setObjectName("FormProperties");
    try {
        globalLogger().Log(TLogLevel::INFO, "TFormProperties.FormCreate");
        resize(683, 389);
        // The order matters: buildMenu connects to StringGrid1, and setTexts labels the grid, the
        // buttons and the menu actions, so the widgets must exist by then.
        buildLayout();
        buildMenu();
        setTexts();
    } catch (const std::exception&) {
        // The window works with whatever was set up.
    }
    // Created outside the try block, so the counter exists even when building the widgets threw.
    // SetItem, keyPressEvent and hideEvent use counter_ without a null check.
    counter_ = std::make_unique<TItemSizeCounter>(
        [this](uint64_t job, const TSizeTotals& totals, bool /*finished*/) {
            // Widgets may only be touched on the thread that owns them, so the report is posted to
            // the window's event loop with job and totals copied into it. countJob_ is therefore
            // read and changed on that thread alone and needs no lock. Qt drops posted calls whose
            // receiver has been destroyed.
            QMetaObject::invokeMethod(
                this, [this, job, totals] { countProgress(job, totals); }, Qt::QueuedConnection);
        });
    hide();
}

TFormProperties::~TFormProperties() {
    // The thread must be gone before the window's members are.
    counter_.reset();
}

void TFormProperties::buildLayout() {
    auto* layout = new QVBoxLayout(this);
    StringGrid1 = named(new QTableWidget(0, 3, this), "StringGrid1");
    StringGrid1->verticalHeader()->setVisible(false);
    StringGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
    StringGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
    StringGrid1->setColumnWidth(0, 32);
    StringGrid1->setColumnWidth(kPropertyColumn, 250);
    StringGrid1->setColumnWidth(kValueColumn, 800);
    StringGrid1->horizontalHeader()->setMaximumSectionSize(800);
    StringGrid1->setEditTriggers(QAbstractItemView::DoubleClicked |
                                 QAbstractItemView::EditKeyPressed |
                                 QAbstractItemView::AnyKeyPressed);
    StringGrid1->setContextMenuPolicy(Qt::CustomContextMenu);
    layout->addWidget(StringGrid1, 1);
    // itemChanged fires for writes by code as well as by the user. Without the filling_ test,
    // filling the rows or showing a count's totals would be handled as edits and could write to
    // the item or volume.
    connect(StringGrid1, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* changed) {
        if (!filling_ && changed->column() == kValueColumn) {
            StringGrid1EditingDone(changed->row());
        }
    });

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    ButtonAdd = named(new QPushButton(this), "ButtonAdd");
    ButtonOk = named(new QPushButton(this), "ButtonOk");
    for (QPushButton* b : {ButtonAdd, ButtonOk}) {
        b->setFixedSize(200, 32);
        // Push buttons in a QDialog are auto-default, so Enter could press one of them. Turning
        // this off keeps Enter in the grid from adding a report or hiding the window.
        b->setAutoDefault(false);
        buttons->addWidget(b);
    }
    layout->addLayout(buttons);
    connect(ButtonAdd, &QPushButton::clicked, this, [this] { ButtonAddClick(); });
    connect(ButtonOk, &QPushButton::clicked, this, [this] { ButtonOkClick(); });
}

void TFormProperties::buildMenu() {
    PopupMenu1 = named(new QMenu(this), "PopupMenu1");
    // Makes one menu action and ties it to a member function. The returned action is kept in a
    // member so that setTexts can label it later.
    auto add = [this](const char* name, void (TFormProperties::*handler)()) {
        auto* action = named(new QAction(this), name);
        PopupMenu1->addAction(action);
        connect(action, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
        return action;
    };
    MenuItemCopyAllToClipbrd =
        add("MenuItemCopyAllToClipbrd", &TFormProperties::MenuItemCopyAllToClipbrdClick);
    MenuItemCopyRowToClipbrd =
        add("MenuItemCopyRowToClipbrd", &TFormProperties::MenuItemCopyRowToClipbrdClick);
    MenuItemCopyToScanReport =
        add("MenuItemCopyToScanReport", &TFormProperties::MenuItemCopyToScanReportClick);
    // For a scroll area such as the table, Qt gives this position in viewport coordinates. Mapping
    // it from the table itself would shift the menu by the size of the headers.
    connect(StringGrid1, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        PopupMenu1->popup(StringGrid1->viewport()->mapToGlobal(at));
    });
}

void TFormProperties::setTexts() {
    setWindowTitle(qs(kv::tr("prop_formcaption")));
    ButtonAdd->setText(qs(kv::tr("prop_addtoscanreport")));
    MenuItemCopyToScanReport->setText(qs(kv::tr("prop_addtoscanreport")));
    ButtonOk->setText(qs(kv::tr("gui_OK")));
    StringGrid1->setHorizontalHeaderLabels(
        {QString(), qs(kv::tr("diskinfo_columnproperty")), qs(kv::tr("diskinfo_columnvalue"))});
    MenuItemCopyAllToClipbrd->setText(qs(kv::tr("diskinfo_popup_copy")));
    MenuItemCopyRowToClipbrd->setText(qs(kv::tr("diskinfo_popup_copyrow")));
}

// ---- Rows -------------------------------------------------------------------------------

QTableWidgetItem* TFormProperties::cell(int row, int column) const {
    return StringGrid1->item(row, column);
}

// Resets the remembered row numbers along with the rows. A total or cluster value written before
// the next fill then meets -1 and is ignored by setValue, instead of landing in an unrelated row.
void TFormProperties::clearRows() {
    filling_ = true;
    StringGrid1->setRowCount(0);
    filling_ = false;
    rowOverallSize_ = rowFileCount_ = rowFolderCount_ = rowFirstDataCluster_ = -1;
}

// Adds a row at the bottom and returns its index. All three cells get an item, and only the value
// cell stays editable, which is why valueOf can read it without a null check. An empty key leaves
// the label blank and makes the row impossible to find through rowOf.
int TFormProperties::appendRow(const std::string& key, const std::string& value) {
    filling_ = true;
    const int row = StringGrid1->rowCount();
    StringGrid1->setRowCount(row + 1);
    auto* first = new QTableWidgetItem;
    first->setFlags(first->flags() & ~Qt::ItemIsEditable);
    StringGrid1->setItem(row, 0, first);
    auto* property = new QTableWidgetItem(key.empty() ? QString() : qs(kv::tr(key)));
    property->setFlags(property->flags() & ~Qt::ItemIsEditable);
    property->setData(kKeyRole, qs(key));
    StringGrid1->setItem(row, kPropertyColumn, property);
    StringGrid1->setItem(row, kValueColumn, new QTableWidgetItem(qs(value)));
    filling_ = false;
    return row;
}

// Replaces a value without triggering the edit handling. A row of -1, or one past the end, is
// ignored, so callers may pass a remembered row number that is not set.
void TFormProperties::setValue(int row, const std::string& value) {
    if (row < 0 || row >= StringGrid1->rowCount() || cell(row, kValueColumn) == nullptr) {
        return;
    }
    filling_ = true;
    cell(row, kValueColumn)->setText(qs(value));
    filling_ = false;
}

// Scans from the top and returns the first match. An empty key finds nothing, although the
// separator row carries one.
int TFormProperties::rowOf(const std::string& key) const {
    const QString wanted = qs(key);
    for (int row = 0; row < StringGrid1->rowCount(); ++row) {
        const QTableWidgetItem* property = cell(row, kPropertyColumn);
        if (property != nullptr && !wanted.isEmpty() && property->data(kKeyRole) == wanted) {
            return row;
        }
    }
    return -1;
}

// Reads the text in the cell, not the item, so a value typed by the user is returned as it stands.
std::string TFormProperties::valueOf(const std::string& key) const {
    const int row = rowOf(key);
    return row < 0 ? std::string() : cell(row, kValueColumn)->text().toStdString();
}

// Requires item_ to be set. The keys double as identifiers for editing: StringGrid1EditingDone
// compares against "prop_firstdataClusterhigh", so renaming it here alone would disable that edit.
void TFormProperties::fillItemRows() {
    TVolumeItem& item = *item_;
    appendRow("prop_itemname", item.getName());
    appendRow("prop_itemsize", number(item.getSize()) + " (" + sizeText(item.getSize()) + ")");
    appendRow("prop_itemId", number(item.getID()));
    appendRow("prop_itemParentId", number(item.getParentID()));
    appendRow("prop_itemFSRefOffset", number(item.getFSEntryOffset()));
    appendRow("prop_itemFSChainStart", number(item.getFSChainStart()));
    appendRow("prop_itemClass", item.ClassName());
    appendRow("prop_dateCreated", UnixTimeToText(item.getDateCreated()));
    appendRow("prop_DateModified", UnixTimeToText(item.getDateModified()));
    appendRow("prop_DateLastWrite", UnixTimeToText(item.getDateLastWrite()));
    appendRow("prop_DateLastAccess", UnixTimeToText(item.getDateLastAccess()));
    appendRow("prop_firstdatablock", number(item.getFirstDataBlock()));
    const int64_t cluster = item.getFirstDataCluster();
    rowFirstDataCluster_ = appendRow("prop_firstdataCluster", number(cluster));
    // Splits the cluster number into 16-bit halves. Cluster 1193046 (0x123456) gives a high word
    // of 18 / 0x12 and a low word of 13398 / 0x3456.
    appendRow("prop_firstdataClusterhigh",
              ClusterWordText(static_cast<uint32_t>((cluster >> 16) & 0xFFFFFFFF)));
    appendRow("prop_firstdataClusterLow", ClusterWordText(static_cast<uint32_t>(cluster & 0xFFFF)));
    appendRow("prop_itemStatus", item.getStatusText());
    appendRow("prop_DBID", number(item.getDBId()));
    appendRow("prop_DBParentID", number(item.getParentDBId()));
    appendRow("prop_MimeType", item.getMimeType());
    appendRow("prop_ForkADSInfo", item.getForksText());
    appendRow("prop_attributes", item.getAttributesText());
    // The three totals start out blank and their row numbers are kept, so that countProgress can
    // fill them in as reports arrive.
    rowOverallSize_ = appendRow("prop_overallsize", "");
    rowFileCount_ = appendRow("prop_file_count", "");
    rowFolderCount_ = appendRow("prop_folder_count", "");
}

// Requires the item to have a volume; SetItem checks this first. The block size and byte offset
// rows can be edited through their keys, like the high cluster word.
void TFormProperties::fillVolumeRows() {
    TVolume& volume = *item_->getVolume();
    TDisk* disk = volume.getDisk();
    appendRow("prop_volClass", volume.ClassName());
    appendRow("prop_VolName", volume.getName());
    appendRow("prop_VolDiskOfs", number(volume.getDiskOffset()));
    appendRow("prop_volClusSize", number(volume.getAllocBlockSize()));
    appendRow("prop_volTotalCluster", number(volume.getAllocBlockCount()));
    // A volume may have no disk (a reconstructed one before it is placed).
    const uint32_t diskBlockSize = disk != nullptr ? disk->getBlockSize() : 0;
    // The volume's start counted in disk blocks: a byte offset of 1048576 with 512-byte blocks
    // gives 2048. A missing disk or a block size of 0 leaves the cell empty instead of dividing by
    // zero.
    appendRow("prop_volBlkDiskOfs",
              diskBlockSize > 0 ? number(volume.getDiskOffset() / diskBlockSize) : std::string());
    appendRow("prop_volStatus", volume.getFlagsText());
    appendRow("prop_volPhysicalBlockOfs",
              disk != nullptr ? number(disk->physicalBlockOfs()) : std::string());
    appendRow("prop_volDBID", number(volume.getDBId()));
    if (const auto* ntfs = dynamic_cast<const TNTFSVolume*>(&volume)) {
        appendRow("prop_volBytesPerFileRec", number(ntfs->ntfsBytesPerFileRecord()));
        appendRow("prop_volBytesPerIndxBlk", number(ntfs->ntfsBytesPerIndexBlock()));
    }
    // A FAT volume can be present while its fat pointer is still null, so both are tested before
    // the FAT rows are added.
    if (const auto* fat = dynamic_cast<const TFATVolume*>(&volume); fat != nullptr && fat->fat) {
        appendRow("prop_fattype", FATTypeName(fat->fat->fatType));
        appendRow("prop_fat_usefatno", number(fat->fat->useFat));
    }
}

void TFormProperties::SetItem(TVolumeItem* item) {
    if (item == nullptr) {
        return;
    }
    // Whatever a running count reports from now on belongs to the item
    // shown before.
    ++countJob_;
    counter_->cancel();
    item_ = item;
    clearRows();
    bool complete = false;
    try {
        fillItemRows();
        // A blank row separates the item's rows from the volume's. It is added even when the item
        // has no volume.
        appendRow("", "");
        if (item_->getVolume() != nullptr) {
            fillVolumeRows();
        }
        complete = true;
    } catch (const std::exception& e) {
        globalLogger().LogFmt(TLogLevel::ERROR, "TFormProperties.SetItem: %s", e.what());
    }
    // The window is shown even if filling the rows threw, with the rows that were added before the
    // exception.
    show();
    raise();
    activateWindow();
    // No count starts after a failed fill or for an item without a volume; the totals then stay
    // blank. The job number passed here is the one raised above, so reports from this count match
    // countJob_.
    if (complete && item_->getVolume() != nullptr) {
        counter_->start(countJob_, item_, recovery_);
    }
}

void TFormProperties::ReleaseItem() {
    // Reports of a running count still on their way are dropped.
    ++countJob_;
    // The caller may free the tree as soon as this returns, so the count is stopped, not merely
    // cancelled, before the pointer is dropped.
    counter_->stop();
    item_ = nullptr;
    clearRows();
    hide();
}

// Unlike ReleaseItem this leaves countJob_ alone: reports already queued still belong to the item
// on display and may update its rows.
void TFormProperties::StopCount() {
    counter_->stop();
}

// Runs on the window's thread. If the first item was job 1 and a second one has raised countJob_
// to 2, a late report for job 1 is dropped here instead of overwriting the second item's totals.
void TFormProperties::countProgress(uint64_t job, const TSizeTotals& totals) {
    if (job != countJob_) {
        return;
    }
    setValue(rowOverallSize_, sizeText(totals.bytes));
    setValue(rowFileCount_, number(totals.files));
    setValue(rowFolderCount_, number(totals.folders));
}

bool TFormProperties::countRunning() const {
    return counter_->busy();
}

bool TFormProperties::countStopRequested() const {
    return counter_->busy() && counter_->stopRequested();
}

// ---- Editing ------------------------------------------------------------------------------

void TFormProperties::StringGrid1EditingDone(int row) {
    if (item_ == nullptr || row < 0 || row >= StringGrid1->rowCount()) {
        return;
    }
    const QTableWidgetItem* property = cell(row, kPropertyColumn);
    const QTableWidgetItem* value = cell(row, kValueColumn);
    if (property == nullptr || value == nullptr) {
        return;
    }
    // The key decides what an edit means. Only three keys have an apply method; a number typed
    // into another row changes the cell's text and nothing in the item or volume.
    const std::string key = property->data(kKeyRole).toString().toStdString();
    const std::optional<int64_t> v = readInteger(value->text().toStdString());
    if (key.empty() || !v) {
        return;
    }
    if (key == "prop_firstdataClusterhigh") {
        applyClusterHigh(row, *v);
    } else if (key == "prop_volClusSize") {
        applyClusterSize(row, *v);
    } else if (key == "prop_VolDiskOfs") {
        applyDiskOffset(row, *v);
    }
}

// Replaces the upper 16 bits of the first cluster and keeps the lower 16. It applies to
// TFATVolumeItem objects only; for other items nothing is stored.
void TFormProperties::applyClusterHigh(int row, int64_t value) {
    auto* fatItem = dynamic_cast<TFATVolumeItem*>(item_);
    if (fatItem == nullptr) {
        return;
    }
    const uint32_t current = static_cast<uint32_t>(fatItem->getFirstDataCluster());
    // The largest accepted word, 4095, combined with a low word of 0xFFFF gives 0x0FFFFFFF, the
    // highest 28-bit number. A refused value is logged and the cell goes back to the word still in
    // force.
    if (value < 0 || value > kMaxClusterHighWord) {
        globalLogger().LogFmt(TLogLevel::WARNING,
                              "TFormProperties: cluster high word %d refused (0 to %d)", value,
                              kMaxClusterHighWord);
        setValue(row, ClusterWordText(current >> 16));
        return;
    }
    // With cluster 1193046 (low word 13398), typing 1 stores 65536 + 13398 = 78934. The full
    // cluster row is then rewritten from the item so that both rows agree.
    fatItem->setFirstDataCluster((static_cast<uint32_t>(value) << 16) | (current & 0xFFFF));
    setValue(rowFirstDataCluster_, number(fatItem->getFirstDataCluster()));
}

void TFormProperties::applyClusterSize(int row, int64_t value) {
    TVolume* volume = item_->getVolume();
    if (volume == nullptr) {
        return;
    }
    // A power of two has a single bit set, so clearing its lowest bit leaves 0: 4096 & 4095 is 0,
    // while 768 & 767 is 512. The value > 0 test comes first because 0 would pass the bit test
    // too.
    const bool powerOfTwo = value > 0 && (value & (value - 1)) == 0;
    if (!powerOfTwo || value < kMinBlockSize || value > kMaxBlockSize) {
        globalLogger().LogFmt(TLogLevel::WARNING,
                              "TFormProperties: allocation block size %d refused (a power of two "
                              "from %d to %d)",
                              value, kMinBlockSize, kMaxBlockSize);
        setValue(row, number(volume->getAllocBlockSize()));
        return;
    }
    // The range check above keeps the value within 32 bits, so the cast loses nothing.
    volume->setAllocBlockSize(static_cast<uint32_t>(value));
}

// Does no range check of its own, unlike applyClusterSize. The number goes to the volume as typed,
// and reading it back tells whether it was taken.
void TFormProperties::applyDiskOffset(int row, int64_t value) {
    TVolume* volume = item_->getVolume();
    if (volume == nullptr) {
        return;
    }
    volume->setDiskOffset(value);
    // The volume refuses an offset outside its disk; the row shows what holds.
    setValue(row, number(volume->getDiskOffset()));
}

// ---- Texts for the clipboard and the scan report --------------------------------------------

std::string TFormProperties::gridText() const {
    std::string text;
    // Builds one line from a function that supplies the text of each column, so the titles and the
    // data rows share the same TAB and line-end layout. The first column is empty, so each line
    // begins with a TAB, and the separator row becomes two TABs.
    auto rowText = [&](auto cellText) {
        for (int column = 0; column < StringGrid1->columnCount(); ++column) {
            if (column > 0) {
                text += '\t';
            }
            text += cellText(column);
        }
        text += kCRLF;
    };
    rowText([&](int column) {
        const QTableWidgetItem* title = StringGrid1->horizontalHeaderItem(column);
        return title != nullptr ? title->text().toStdString() : std::string();
    });
    for (int row = 0; row < StringGrid1->rowCount(); ++row) {
        rowText([&](int column) {
            const QTableWidgetItem* c = cell(row, column);
            return c != nullptr ? c->text().toStdString() : std::string();
        });
    }
    return text;
}

std::string TFormProperties::itemPropertiesText() const {
    // Requires a non-null item_; ButtonAddClick checks it before calling. The values come straight
    // from the item and volume rather than from the grid, so the text holds neither the count's
    // totals nor an edit that was not applied.
    const TVolumeItem& item = *item_;
    std::string text;
    // The break goes before each part, so the text starts on a fresh line and has no break at its
    // end.
    auto line = [&text](const std::string& part) { text += kCRLF + part; };
    line(std::string(40, '-'));
    line(Format("Item properties of %s, size: %d bytes (%s):", item.getName(), item.getSize(),
                sizeText(item.getSize())));
    line(Format("ID=%d, Parent ID=%d, Database ID=%d, Database Parent ID=%d", item.getID(),
                item.getParentID(), item.getDBId(), item.getParentDBId()));
    line(Format("Filsystem entry offset=%d, Classname=%s", item.getFSEntryOffset(),
                item.ClassName()));
    line(Format("Creation date: %s, Modification date: %s", UnixTimeToText(item.getDateCreated()),
                UnixTimeToText(item.getDateModified())));
    line(Format("Date of last write operation: %s, Date of last access: %s",
                UnixTimeToText(item.getDateLastWrite()), UnixTimeToText(item.getDateLastAccess())));
    line(Format("First data block=%d", item.getFirstDataBlock()));
    line(Format("Mime type: %s; Status=%s", item.getMimeType(), item.getStatusText()));
    line(Format("File Attributes: %s", item.getAttributesText()));
    line(Format("Forks / Alternative Data Streams: %s", item.getForksText()));
    if (TVolume* volume = item.getVolume()) {
        TDisk* disk = volume->getDisk();
        line(Format("This item is located on volume: %s", volume->getName()));
        line(Format("Volume class: %s, volume disk offset=%d, byte offset/shifting=%d",
                    volume->ClassName(), volume->getDiskOffset(),
                    disk != nullptr ? static_cast<int64_t>(disk->physicalBlockOfs()) : 0));
        line(Format("Allocation block size=%d, Allocation block count=%d",
                    static_cast<int64_t>(volume->getAllocBlockSize()),
                    volume->getAllocBlockCount()));
        line(Format("Volume status: %s", volume->getFlagsText()));
    }
    line(std::string(40, '-'));
    return text;
}

// ---- Handlers -------------------------------------------------------------------------------

void TFormProperties::ButtonAddClick() {
    if (item_ == nullptr) {
        return;
    }
    try {
        // Logs the fixed English summary as a single REPORT entry. The context menu action with
        // the same label logs the translated grid rows instead.
        globalLogger().Log(TLogLevel::REPORT, itemPropertiesText());
    } catch (const std::exception&) {
    }
}

// Only hides the window. item_ and the rows remain until SetItem or ReleaseItem, while hideEvent
// takes care of a running count.
void TFormProperties::ButtonOkClick() {
    hide();
}

void TFormProperties::MenuItemCopyAllToClipbrdClick() {
    if (item_ == nullptr) {
        return;
    }
    QGuiApplication::clipboard()->setText(
        qs(kv::trFmt("prop_ofitem", item_->getName()) + kCRLF + gridText()));
}

void TFormProperties::MenuItemCopyRowToClipbrdClick() {
    // currentRow is -1 when no cell is current, for instance in an empty table; nothing is copied
    // then and the clipboard keeps its content.
    const int row = StringGrid1->currentRow();
    if (item_ == nullptr || row < 0 || row >= StringGrid1->rowCount()) {
        return;
    }
    // The copied row is preceded by a heading with the item's name but not by the column titles,
    // which only gridText adds.
    std::string text = kv::trFmt("prop_ofitem", item_->getName()) + kCRLF;
    for (int column = 0; column < StringGrid1->columnCount(); ++column) {
        if (column > 0) {
            text += '\t';
        }
        if (const QTableWidgetItem* c = cell(row, column)) {
            text += c->text().toStdString();
        }
    }
    QGuiApplication::clipboard()->setText(qs(text + kCRLF));
}

// Writes two REPORT entries: the heading with the item's name, then the whole grid, including any
// totals counted so far.
void TFormProperties::MenuItemCopyToScanReportClick() {
    if (item_ == nullptr) {
        return;
    }
    globalLogger().Log(TLogLevel::REPORT, kv::trFmt("prop_ofitem", item_->getName()));
    globalLogger().Log(TLogLevel::REPORT, gridText());
}

void TFormProperties::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        // The first Escape stops a running count and keeps the window with
        // its partial totals; without one, Escape closes it as OK does.
        if (counter_->busy()) {
            counter_->cancel();
        } else {
            ButtonOkClick();
        }
        // Returning here keeps Escape from QDialog::keyPressEvent, which would reject the dialog
        // and so close it even when the key was only meant to stop the count.
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

// OK, Escape and ReleaseItem all hide the window, so each of them ends up here and no separate
// cancel is needed in ButtonOkClick.
void TFormProperties::hideEvent(QHideEvent* event) {
    // A count only serves the window while it is seen.
    counter_->cancel();
    QDialog::hideEvent(event);
}

}  // namespace kv

// The meta-object code is compiled with the window rather than with the
// library's other windows, so a program that uses this window does not pull
// in all of them.
#include "moc_propertiesform.cpp"
