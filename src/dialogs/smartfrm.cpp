/*
 * Shows the SMART attributes of one disk together with a log of how they were read. SetDisk gives
 * the device path to the reader in smart_, then either lists the decoded attributes in the grid or
 * empties the grid and gives the reason. Most text in the top memo takes a detour: it is written
 * to the global logger, whose sink passes it to the LogGate, which appends it to the memo while
 * enabled. SetDisk and hideEvent switch the gate to choose which messages the user sees.
 */
#include "dialogs/smartfrm.h"

#include <QAction>
#include <QClipboard>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSplitter>
#include <QTableWidget>
#include <QThread>
#include <QVBoxLayout>
#include <mutex>
#include <optional>

#include "dialogs/dialoghelpers.h"
#include "disks/atasmart.h"
#include "disks/disks.h"
#include "disks/smartdb.h"
#include "foundation/format.h"
#include "foundation/lang.h"
#include "foundation/logging.h"
#include "foundation_gui/userlines.h"

namespace kv {

namespace {

const QColor kAlternateRow(0xFB, 0xF5, 0xEC);
const QColor kCritical(0xFF, 0x80, 0x80);
// Both roles have the same number. They do not clash because they are set on different cells of a
// row: the id on the colId cell, the good flag on the colStatus cell.
constexpr int kIdRole = Qt::UserRole;
constexpr int kGoodRole = Qt::UserRole;

void logSmartInfo(const std::string& text) {
    globalLogger().Log(TLogLevel::INFO, text);
}

}  // namespace

// The window the log sink writes to, while it is open and shown.
struct TFormSMART::LogGate {
    // Guards both fields below and is held for the whole of write. A close from another thread
    // therefore waits for a write in progress, and a later write finds window null. The mutex is
    // not recursive, so nothing that write calls may log through this gate again.
    std::mutex lock;
    TFormSMART* window = nullptr;
    bool enabled = false;

    void setEnabled(bool on) {
        std::lock_guard guard(lock);
        enabled = on;
    }
    void close() {
        std::lock_guard guard(lock);
        window = nullptr;
        enabled = false;
    }
    void write(const std::string& text) {
        std::lock_guard guard(lock);
        if (!enabled || window == nullptr) {
            return;
        }
        // The program's own steps stay in the log file.
        const std::optional<std::string> shown = LineForUser(text);
        if (!shown) {
            return;
        }
        const QString line = qs(*shown);
        // On the window's own thread the line is appended at once. SetDisk relies on this when it
        // searches the memo for a message that may just have been logged.
        if (QThread::currentThread() == window->thread()) {
            window->appendLogLine(line);
        } else {
            // Queued to the window's thread; dropped if the window is gone
            // by then.
            TFormSMART* target = window;
            QMetaObject::invokeMethod(
                target, [target, line] { target->appendLogLine(line); }, Qt::QueuedConnection);
        }
    }
};

TFormSMART::TFormSMART(QWidget* parent) : TFormSMART(parent, std::make_unique<TMacSMART>()) {}

// buildLayout must come first, since FormCreate puts texts into the widgets it makes.
TFormSMART::TFormSMART(QWidget* parent, std::unique_ptr<TMacSMART> smart)
    : QDialog(parent), smart_(std::move(smart)), gate_(std::make_shared<LogGate>()) {
    setObjectName("FormSMART");
    buildLayout();
    FormCreate();
}

// Runs before the child widgets are destroyed, so the memo still exists until the gate has let go
// of the window.
TFormSMART::~TFormSMART() {
    gate_->close();
}

void TFormSMART::buildLayout() {
    resize(851, 480);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    Splitter1 = named(new QSplitter(Qt::Vertical, this), "Splitter1");
    layout->addWidget(Splitter1);

    GroupBoxDiskInfo = named(new QGroupBox(Splitter1), "GroupBoxDiskInfo");
    auto* top = new QVBoxLayout(GroupBoxDiskInfo);
    MemoDiskInfo = named(new QPlainTextEdit(GroupBoxDiskInfo), "MemoDiskInfo");
    MemoDiskInfo->setReadOnly(true);
    MemoDiskInfo->setLineWrapMode(QPlainTextEdit::NoWrap);
    top->addWidget(MemoDiskInfo);

    GroupBoxSMARTList = named(new QGroupBox(Splitter1), "GroupBoxSMARTList");
    auto* list = new QVBoxLayout(GroupBoxSMARTList);
    StringGrid1 = named(new QTableWidget(0, colCount, GroupBoxSMARTList), "StringGrid1");
    StringGrid1->verticalHeader()->setVisible(false);
    StringGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
    StringGrid1->setSelectionMode(QAbstractItemView::ExtendedSelection);
    StringGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    StringGrid1->setAlternatingRowColors(true);
    // The alternate row colour comes from the palette, so it is changed there. Cells of critical
    // attributes get a background of their own, which is painted over it.
    QPalette palette = StringGrid1->palette();
    palette.setColor(QPalette::AlternateBase, kAlternateRow);
    StringGrid1->setPalette(palette);
    // In the order of the column enum, so a new column needs an entry here, in the titles of
    // FormCreate and in the texts of addAttributeRow.
    const int widths[colCount] = {80, 250, 110, 110, 110, 70, 100};
    for (int c = 0; c < colCount; ++c) {
        StringGrid1->setColumnWidth(c, widths[c]);
    }
    // Without this policy the grid does not emit customContextMenuRequested.
    StringGrid1->setContextMenuPolicy(Qt::CustomContextMenu);
    list->addWidget(StringGrid1);
    MemoDescr = named(new QPlainTextEdit(GroupBoxSMARTList), "MemoDescr");
    MemoDescr->setReadOnly(true);
    MemoDescr->setFixedHeight(76);
    list->addWidget(MemoDescr);
    Splitter1->setSizes({131, 349});

    PopupMenuSMART = named(new QMenu(this), "PopupMenuSMART");
    MenuItemCopy = named(PopupMenuSMART->addAction(QString()), "MenuItemCopy");
    connect(MenuItemCopy, &QAction::triggered, this, [this] { MenuItemCopyClick(); });
    connect(StringGrid1, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        // For a scroll area such as this table the position is relative to the viewport, not to
        // the widget with its header, hence the mapping through viewport().
        PopupMenuSMART->popup(StringGrid1->viewport()->mapToGlobal(at));
    });
    connect(StringGrid1, &QTableWidget::currentCellChanged, this,
            [this](int row, int, int, int) { StringGrid1SelectCell(row); });
}

void TFormSMART::FormCreate() {
    logSmartInfo("TFormSMART.FormCreate");
    setWindowTitle(qs(kv::tr("smart_formcaption")));
    MenuItemCopy->setText(qs(kv::tr("smart_popup_copy")));
    GroupBoxDiskInfo->setTitle(qs(kv::tr("smart_diskinfo")));
    GroupBoxSMARTList->setTitle(qs(kv::tr("smart_attrlist")));
    const char* const titles[colCount] = {
        "smart_idvalue",  "smart_name",   "smart_currentvalue", "smart_worstvalue",
        "smart_treshold", "smart_status", "smart_rawvalue"};
    QStringList labels;
    for (const char* key : titles) {
        labels << qs(kv::tr(key));
    }
    StringGrid1->setHorizontalHeaderLabels(labels);
    MemoDiskInfo->clear();
    MemoDescr->clear();

    TLogger& logger = globalLogger();
    std::shared_ptr<LogGate> gate = gate_;
    // Set without the lock, which is fine only before AddSink: until then no other thread can
    // reach the gate.
    gate->window = this;
    // The callback holds its own shared_ptr to the gate, not a pointer to the window, so it stays
    // valid for as long as the logger keeps the sink. The gate starts disabled, so the messages
    // logged below do not appear in the memo.
    logger.AddSink(std::make_unique<TCallbackLogSink>(
        logger.level(), [gate](TLogLevel, const std::string& text) { gate->write(text); }));

    ClearSmartAttrsList();
    logSmartInfo("Reading smart.db...");
    ReadsmartAttrsListFromFile();
    logSmartInfo("..done!");
}

// Stops messages logged while the window is hidden from piling up in the memo. SetDisk enables the
// gate again.
void TFormSMART::hideEvent(QHideEvent* event) {
    gate_->setEnabled(false);
    QDialog::hideEvent(event);
}

void TFormSMART::appendLogLine(const QString& text) {
    MemoDiskInfo->appendPlainText(text);
}

void TFormSMART::SetDisk(TDisk* disk) {
    // Stored even when null, in which case the memo and the grid keep what they showed before.
    disk_ = disk;
    if (!disk) {
        return;
    }
    MemoDiskInfo->clear();
    const bool hasDevice = !disk->getDevicePath().empty();
    appendLogLine(qs(hasDevice ? trFmt("smart_disk", disk->getName(), disk->getDevicePath())
                               : trFmt("smart_nodevice", disk->getName())));
    // A disk without a device was told so on the first line: the reader's
    // own words for it, logged as it looks, would say it again.
    gate_->setEnabled(hasDevice);
    TLogger& logger = globalLogger();
    logger.LogFmt(TLogLevel::INFO,
                  "TFormSMART.SetDisk: disk.name=%s ; devicePath=%s; disk.ParentBaseBlock=%d",
                  disk->getName(), disk->getDevicePath(), disk->parentBaseBlock());
    if (const auto* partition = dynamic_cast<const TPartition*>(disk)) {
        logger.LogFmt(TLogLevel::INFO,
                      "TFormSMART.SetDisk: disk is TPartition; firstBlock=%d, lastBlock=%d",
                      partition->firstBlock, partition->lastBlock);
    }
    // Reads the device; Valid, Data, Thresholds and Message() are used below as its result. With a
    // device the gate is already open, so messages logged during the read reach the memo.
    smart_->setDevice(disk->getDevicePath());
    // Opened in both cases, so a disk without a device has only the messages between the two calls
    // held back.
    gate_->setEnabled(true);
    if (smart_->Valid) {
        showAttributes();
    } else {
        // No rows of an earlier disk may stand beside this disk's name.
        StringGrid1->setRowCount(0);
        MemoDescr->clear();
        // The reason, also when the log level holds back the ERROR line; a
        // disk without a device was told so on the first line.
        const QString reason = qs(smart_->Message());
        // The contains test keeps the reason from standing twice: if an ERROR line with the same
        // text has already come through the gate, nothing is added.
        if (hasDevice && !reason.isEmpty() && !MemoDiskInfo->toPlainText().contains(reason)) {
            appendLogLine(reason);
        }
    }
    // Appending leaves the view at the end; the user should see the disk's name on the first line.
    MemoDiskInfo->moveCursor(QTextCursor::Start);
}

// Call only when smart_->Valid is set. Writes a plain-text report through the logger, heading and
// notes first, then one line per attribute as addAttributeRow fills the grid, so memo and grid
// show the same values in the same order.
void TFormSMART::showAttributes() {
    const uint8_t* data = smart_->Data.data();
    const uint8_t* limits = smart_->Thresholds.data();
    const unsigned length = SmartPageSize;
    logSmartInfo(Format("SMART information for drive \"%s\"", smart_->BSDName));
    logSmartInfo(Format("Attribute Structure Revision: %5u   Threshold Structure Revision: %5u",
                        SmartPageRevision(data, length), SmartPageRevision(limits, length)));
    logSmartInfo(Format("Attribute Structure Length: %5u     Threshold Structure Length: %5u",
                        length, length));
    logSmartInfo("");
    for (const char* note :
         {"Note: Attributes with a red background are potential indicators of imminent "
          "electromechanical failure. If their treshold value is underrun, your drive health is "
          "at risk.",
          "Typically the current- and treshold values are normalized to 100%. 100 = very good, 0 "
          "= total failure.",
          "However the normalization can be also 254=very good. All values are vendor specific "
          "and are subject to change.",
          "The worst value indicates show worst value of the attribute ever occured.",
          "If the current value falls under the treshold value the table shows 'bad' status, "
          "else 'good' status",
          "The raw value is vendor specific and must be re-calculated via formula to get a human "
          "readable value."}) {
        logSmartInfo(note);
    }
    StringGrid1->setRowCount(0);
    MemoDescr->clear();
    int row = 0;
    for (const TSmartAttrValue& value : DecodeSmartAttributes(data, length, limits, length)) {
        // The row must exist before addAttributeRow runs: QTableWidget does not place an item
        // outside its rows, and item(row, colId) would then be null.
        StringGrid1->setRowCount(row + 1);
        addAttributeRow(row++, value);
    }
}

// An id that is not in the attribute database still gets a row, with an empty name and no critical
// background. The two colours are independent: the background depends on the database entry alone,
// the red text on the value alone, so a cell can have both.
void TFormSMART::addAttributeRow(int row, const TSmartAttrValue& value) {
    const TSmartAttr* attr = findSmartAttr(value.id);
    const std::string name = attr ? attr->n : std::string();
    const bool critical = attr && attr->fi > 0;
    const std::string status = value.good() ? "Good" : "Bad";
    // The id is shown in hex and decimal: 194 gives "0xc2/194", and 5 gives "0x05/  5", padded to
    // three places.
    const std::string texts[colCount] = {Format("0x%.2x/%3d", value.id, value.id),
                                         name,
                                         std::to_string(value.current),
                                         std::to_string(value.worst),
                                         std::to_string(value.threshold),
                                         status,
                                         std::to_string(value.raw)};
    for (int c = 0; c < colCount; ++c) {
        auto* item = new QTableWidgetItem(qs(texts[c]));
        item->setTextAlignment(Qt::AlignVCenter | (c == colName ? Qt::AlignLeft : Qt::AlignRight));
        if (critical) {
            item->setBackground(kCritical);
        }
        if (!value.good()) {
            item->setForeground(Qt::red);
        }
        // The grid takes ownership of the item.
        StringGrid1->setItem(row, c, item);
    }
    // Keeps the id as a number, so StringGrid1SelectCell can look it up without parsing the cell's
    // text.
    StringGrid1->item(row, colId)->setData(kIdRole, value.id);
    StringGrid1->item(row, colStatus)->setData(kGoodRole, value.good() ? 1 : 0);
    logSmartInfo(Format("0x%.2x/%3d  %-35s %3d %10s %3d %20s %3d %10s %s %7d", value.id, value.id,
                        name, value.current, " ", value.worst, " ", value.threshold, " ", status,
                        value.raw));
}

// The row is -1 when the grid has no current cell, for example after its rows are removed. The
// description is cleared before the checks, so that case and an unknown id both leave it empty.
void TFormSMART::StringGrid1SelectCell(int row) {
    MemoDescr->clear();
    const QTableWidgetItem* item = row >= 0 ? StringGrid1->item(row, colId) : nullptr;
    if (!item || !item->data(kIdRole).isValid()) {
        return;
    }
    if (const TSmartAttr* attr = findSmartAttr(item->data(kIdRole).toInt())) {
        MemoDescr->appendPlainText(qs(attr->d));
        MemoDescr->moveCursor(QTextCursor::Start);
    }
}

// Builds the text from the whole grid, whatever is selected. Every line has seven cells and so six
// tabs; a missing cell becomes an empty text, which keeps later cells in their columns. The last
// line also ends with a line break, and an empty grid gives the title line alone.
QString TFormSMART::gridText() const {
    QStringList lines;
    QStringList cells;
    for (int c = 0; c < colCount; ++c) {
        cells << StringGrid1->model()->headerData(c, Qt::Horizontal).toString();
    }
    lines << cells.join('\t');
    for (int r = 0; r < StringGrid1->rowCount(); ++r) {
        cells.clear();
        for (int c = 0; c < colCount; ++c) {
            const QTableWidgetItem* item = StringGrid1->item(r, c);
            cells << (item ? item->text() : QString());
        }
        lines << cells.join('\t');
    }
    return lines.join('\n') + '\n';
}

void TFormSMART::MenuItemCopyClick() {
    QGuiApplication::clipboard()->setText(gridText());
}

}  // namespace kv

// The meta-object code here rather than in the library's shared moc object,
// so that linking this window pulls in no other window's.
#include "moc_smartfrm.cpp"
