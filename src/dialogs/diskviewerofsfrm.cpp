/*
 * Keeps a list of disk offsets in which each entry is one list item, the offset as its decimal
 * text and the hit length as item data. Entries come in through addOffset, and choosing one drives
 * the offset field and the hex view's selection. The offset field in turn limits itself to the
 * stream and shows its value in hex. Code that changes the list blocks the list's signals, so that
 * only a row change from outside these methods moves the hex view. Both dump buttons send the same
 * lines from reportLines and do nothing until a search window is set.
 */
#include "dialogs/diskviewerofsfrm.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>
#include <charconv>

#include "dialogs/dialoghelpers.h"
#include "dialogs/diskviewersearchfrm.h"
#include "dialogs/hexeditor.h"
#include "dialogs/spin64.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"
#include "foundation/lang.h"
#include "foundation/logging.h"
#include "foundation/stream.h"

namespace kv {

namespace {

// The entry's text as a 64-bit integer; false when it is not one.
bool parseOffset(const QString& text, int64_t& value) {
    const std::string s = text.toStdString();
    // from_chars takes no leading blanks or plus sign and ignores the locale. Empty text and a
    // number too large for 64 bits come back as an error code.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The number must use up the whole text: "12x" stores 12 in value but still returns false, so
    // callers have to test the result before using value.
    return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

// Builds the widgets, fills in their texts and connects the signals last, so that setting the
// start values does not run the handlers. The widgets are children of the form, which deletes
// them.
TFormOfs::TFormOfs(QWidget* parent) : QDialog(parent) {
    setObjectName("FormOfs");
    // A tool window of the sector viewer: above the viewer, never above the
    // dialogs it opens (the viewer makes itself the parent).
    setWindowFlags(Qt::Tool);
    resize(192, 322);
    LabelOffsets = named(new QLabel(this), "LabelOffsets");
    ListBoxOffsets = named(new QListWidget(this), "ListBoxOffsets");
    ListBoxOffsets->setSelectionMode(QAbstractItemView::SingleSelection);
    ListBoxOffsets->setSortingEnabled(false);
    SpinEditOfs = named(new TSpinEdit64(this), "SpinEditOfs");
    SpinEditOfs->SetMaxValue(kMaxOffset);
    LabelHexOfs = named(new QLabel(this), "LabelHexOfs");
    ButtonAddToList = named(new QPushButton(this), "ButtonAddToList");
    ButtonDeleteEntry = named(new QPushButton(this), "ButtonDeleteEntry");
    ButtonDeleteList = named(new QPushButton(this), "ButtonDeleteList");
    ButtonDumpToLog = named(new QPushButton(this), "ButtonDumpToLog");
    ButtonDumpToClipBrd = named(new QPushButton(this), "ButtonDumpToClipBrd");
    auto* layout = new QVBoxLayout(this);
    for (QWidget* w : std::initializer_list<QWidget*>{
             LabelOffsets, ListBoxOffsets, SpinEditOfs, LabelHexOfs, ButtonAddToList,
             ButtonDeleteEntry, ButtonDeleteList, ButtonDumpToLog, ButtonDumpToClipBrd}) {
        layout->addWidget(w);
    }

    // Creation: captions, an empty unsorted list.
    setWindowTitle(qs(kv::tr("diskviewer_ofsfrm_caption")));
    widenForTitle(*this);
    // Has to be set before updateCount, which puts this caption in front of the number of entries.
    listCaption_ = kv::tr("diskviewer_lblOffsets");
    ButtonAddToList->setText(qs(kv::tr("diskviewer_btnAddToList")));
    ButtonDeleteEntry->setText(qs(kv::tr("diskviewer_btnDeleteEntry")));
    ButtonDeleteList->setText(qs(kv::tr("diskviewer_btnDeleteList")));
    ButtonDumpToLog->setText(qs(kv::tr("diskviewer_btnDumpToLog")));
    ButtonDumpToClipBrd->setText(qs(kv::tr("diskviewer_btnDumpToClipBrd")));
    updateCount();

    connect(ButtonAddToList, &QPushButton::clicked, this, [this] { ButtonAddToListClick(); });
    connect(ButtonDeleteEntry, &QPushButton::clicked, this, [this] { ButtonDeleteEntryClick(); });
    connect(ButtonDeleteList, &QPushButton::clicked, this, [this] { ButtonDeleteListClick(); });
    connect(ButtonDumpToLog, &QPushButton::clicked, this, [this] { ButtonDumpToLogClick(); });
    connect(ButtonDumpToClipBrd, &QPushButton::clicked, this,
            [this] { ButtonDumpToClipBrdClick(); });
    // The signal also fires when code changes the current row, which is why the methods that edit
    // the list block it.
    connect(ListBoxOffsets, &QListWidget::currentRowChanged, this,
            [this](int row) { ListBoxOffsetsSelectionChange(row); });
    connect(SpinEditOfs, &QDoubleSpinBox::valueChanged, this, [this] { SpinEditOfsChange(); });
}

void TFormOfs::addOffset(int64_t offset, int32_t length) {
    // The text is the only place the offset is kept; parseOffset reads it back, so it must stay a
    // plain decimal number.
    auto* item = new QListWidgetItem(qs(Format("%d", offset)));
    item->setData(Qt::UserRole, length);
    // Keeps a row change caused by the insertion from reaching ListBoxOffsetsSelectionChange,
    // which would move the hex view while a search is adding its hits.
    const QSignalBlocker block(ListBoxOffsets);
    ListBoxOffsets->addItem(item);
    updateCount();
}

void TFormOfs::updateCount() {
    LabelOffsets->setText(qs(listCaption_ + Format(" %d", ListBoxOffsets->count())));
}

int TFormOfs::entryCount() const {
    return ListBoxOffsets->count();
}

int32_t TFormOfs::entryLength(int index) const {
    // item() gives null for an index outside the list, and the length is then 0.
    const QListWidgetItem* item = ListBoxOffsets->item(index);
    return item ? item->data(Qt::UserRole).toInt() : 0;
}

void TFormOfs::ButtonAddToListClick() {
    // Length 1 makes a later choice of this entry select the single byte at the offset.
    addOffset(SpinEditOfs->Value(), 1);
}

void TFormOfs::ButtonDeleteEntryClick() {
    const int row = ListBoxOffsets->currentRow();
    // A row can be current without being selected, so both are asked for; otherwise an entry that
    // is not highlighted could be deleted.
    if (row >= 0 && ListBoxOffsets->item(row)->isSelected()) {
        // Taking out the current row makes a neighbour current. Unblocked, that would jump the hex
        // view to an entry nobody chose.
        const QSignalBlocker block(ListBoxOffsets);
        // takeItem hands the item over to the caller, so it has to be deleted here.
        delete ListBoxOffsets->takeItem(row);
    }
    updateCount();
}

void TFormOfs::ButtonDeleteListClick() {
    const QSignalBlocker block(ListBoxOffsets);
    ListBoxOffsets->clear();
    updateCount();
}

// Row -1, sent when no row is current, finds no item and ends here like an entry whose text is not
// a number.
void TFormOfs::ListBoxOffsetsSelectionChange(int row) {
    const QListWidgetItem* item = ListBoxOffsets->item(row);
    int64_t offset = 0;
    if (!hexEditor_ || !item || !parseOffset(item->text(), offset)) {
        return;
    }
    // The change of the field runs SpinEditOfsChange, which also brings the hex label up to date.
    SpinEditOfs->SetValue(offset);
    const int32_t length = item->data(Qt::UserRole).toInt();
    if (length > 0) {
        hexEditor_->setSelStart(offset);
        // The end is inclusive: offset 1000 with length 4 selects bytes 1000 to 1003. A length of
        // 0 or less would put the end before the start, so it moves the field only.
        hexEditor_->setSelEnd(offset + length - 1);
        hexEditor_->goToOffset(offset);
        // The grid moves its cursor to the hit without telling: the
        // viewer's position fields would keep the old offset.
        if (hexEditor_->OnCursorChange) {
            hexEditor_->OnCursorChange(hexEditor_, hexEditor_->CursorOffset());
        }
    }
}

// Without a hex view or stream there is no limit to apply, and both the field and the hex label
// stay as they are.
void TFormOfs::SpinEditOfsChange() {
    int64_t value = SpinEditOfs->Value();
    if (hexEditor_ && hexEditor_->Stream()) {
        const int64_t size = hexEditor_->Stream()->Size();
        // An empty stream has no last byte: the field stays at 0.
        value = std::clamp<int64_t>(value, 0, std::max<int64_t>(0, size - 1));
        // With a stream of 4096 bytes an entry of 5000 becomes 4095. Writing it back may call this
        // method again, but the value is then in range and no longer changes.
        SpinEditOfs->SetValue(value);
        LabelHexOfs->setText(qs(Format("0x%xh", value)));
    }
}

// Gives four head lines (disk, pattern as text with its byte count, pattern as hex, number of
// entries) and then one line for each entry. Without a search window the pattern counts as empty.
std::vector<std::string> TFormOfs::reportLines() const {
    const std::string pattern = search_ ? search_->SearchPattern() : std::string();
    std::vector<std::string> lines;
    lines.push_back(trFmt("diskviewer_ofsdump_title", diskCaption_));
    lines.push_back(trFmt("diskviewer_ofsdump_ansistr", ReplaceControlChars(pattern, '?')) +
                    Format(" (%d)", pattern.size()));
    lines.push_back(trFmt("diskviewer_ofsdump_hexstr", HexDump(pattern.data(), pattern.size())));
    lines.push_back(trFmt("diskviewer_ofsdump_numEntries", ListBoxOffsets->count()));
    for (int i = 0; i < ListBoxOffsets->count(); ++i) {
        const QString text = ListBoxOffsets->item(i)->text();
        int64_t offset = 0;
        int64_t next = 0;
        // The last entry has no next one: its distance is 0.
        int64_t distance = 0;
        if (i + 1 < ListBoxOffsets->count() && parseOffset(text, offset) &&
            parseOffset(ListBoxOffsets->item(i + 1)->text(), next)) {
            // The distance is to the next entry in list order, not in disk order: 512, 2048, 1024
            // give 1536, -1024 and 0.
            distance = next - offset;
        }
        lines.push_back(
            trFmt("diskviewer_ofsdump_entry", i + 1, text.toStdString(), std::to_string(distance)));
    }
    return lines;
}

void TFormOfs::ButtonDumpToClipBrdClick() {
    globalLogger().Log(TLogLevel::INFO, "ButtonDumpToClipBrdClick");
    if (!search_) {
        return;
    }
    std::string text;
    for (const std::string& line : reportLines()) {
        // Ends each line with CR LF, the last one too.
        text += line + "\r\n";
    }
    QGuiApplication::clipboard()->setText(qs(text));
}

void TFormOfs::ButtonDumpToLogClick() {
    globalLogger().Log(TLogLevel::INFO, "TFormDiskViewer.ButtonDumpToLogClick");
    if (!search_) {
        return;
    }
    for (const std::string& line : reportLines()) {
        globalLogger().Log(TLogLevel::REPORT, line);
    }
}

void TFormOfs::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (diskViewer_) {
        const QRect v = diskViewer_->frameGeometry();
        // Puts the form in the viewer's lower right corner each time it is shown. A viewer at 100,
        // 50 with 800 x 600 and a form of 192 x 322 give 708, 328. A negative result becomes 0.
        move(std::max(0, v.left() + v.width() - width()),
             std::max(0, v.top() + v.height() - height()));
    }
}

}  // namespace kv
