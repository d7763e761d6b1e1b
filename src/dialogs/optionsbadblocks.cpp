// The bad-block page of the options window: the list of bad block ranges of
// the disk that does the engine's reading (the innermost disk of its
// selected disk), edited in place. Unlike the other pages every edit reaches
// the disk's list at once, and Cancel does not undo it.
#include <QCheckBox>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <charconv>

#include "dialogs/dialoghelpers.h"
#include "dialogs/optionsform.h"
#include "disks/disks.h"
#include "engine/recovery.h"
#include "foundation/environment.h"
#include "foundation/format.h"
#include "foundation/lang.h"
#include "foundation/unicodestream.h"

namespace kv {

namespace {

// The text as a 64-bit integer; false when it is none.
bool parseInt64(const std::string& text, int64_t& value) {
    // std::from_chars accepts a minus sign but no plus sign or leading blanks, so one plus is
    // skipped by hand. The number must fill the whole text: "12a" stops before the end and is
    // refused, as is a value beyond 64 bits. value may have been written even then ("12a" leaves
    // 12), so the result has to be tested first.
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (first != last && *first == '+') {
        ++first;
    }
    const auto [end, ec] = std::from_chars(first, last, value);
    return first != last && ec == std::errc() && end == last;
}

// A block number of a text; -1 for text that is no number.
int64_t blockOf(const QString& text) {
    // Callers test for a result below 0, which refuses unreadable text and negative numbers in one
    // check.
    int64_t value = 0;
    return parseInt64(text.toStdString(), value) ? value : -1;
}

}  // namespace

// Creates the widgets and their layout only. translateBadBlocksPage and connectBadBlockHandlers
// use the pointers set here without a check, so this has to run before both.
void TOptionsForm::buildBadBlocksPage() {
    QWidget* page = TabSheetBadBlockManager = addPage("TabSheetBadBlockManager");
    auto* column = new QVBoxLayout(page);
    Label10 = named(new QLabel(page), "Label10");
    Label10->setWordWrap(true);
    Label11 = named(new QLabel(page), "Label11");
    column->addWidget(Label10);
    column->addWidget(Label11);

    auto* row = new QHBoxLayout();
    column->addLayout(row, 1);
    ListViewBadBlocks = named(new QTreeWidget(page), "ListViewBadBlocks");
    ListViewBadBlocks->setColumnCount(2);
    ListViewBadBlocks->setRootIsDecorated(false);
    // Rows keep the order in which UpdateBadBlockList adds them. The cells hold text, and a
    // sorting view would put "10" before "9".
    ListViewBadBlocks->setSortingEnabled(false);
    ListViewBadBlocks->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Delete and Apply work on the one current row, so more than one selected row would have no
    // meaning for them.
    ListViewBadBlocks->setSelectionMode(QAbstractItemView::SingleSelection);
    ListViewBadBlocks->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ListViewBadBlocks->header()->setSectionsClickable(false);
    ListViewBadBlocks->header()->resizeSection(0, 140);
    ListViewBadBlocks->header()->resizeSection(1, 140);
    row->addWidget(ListViewBadBlocks, 1);

    auto* side = new QGridLayout();
    row->addLayout(side);
    Label12 = named(new QLabel(page), "Label12");
    Label13 = named(new QLabel(page), "Label13");
    EditFrom = named(new QLineEdit(page), "EditFrom");
    EditTo = named(new QLineEdit(page), "EditTo");
    ButtonAddBadBlk = named(new QPushButton(page), "ButtonAddBadBlk");
    ButtonDelBadBlk = named(new QPushButton(page), "ButtonDelBadBlk");
    ButtonApplyBadBlk = named(new QPushButton(page), "ButtonApplyBadBlk");
    ButtonSaveList = named(new QPushButton(page), "ButtonSaveList");
    ButtonLoadList = named(new QPushButton(page), "ButtonLoadList");
    ButtonClearList = named(new QPushButton(page), "ButtonClearList");
    side->addWidget(Label12, 0, 0);
    side->addWidget(EditFrom, 0, 1);
    side->addWidget(Label13, 1, 0);
    side->addWidget(EditTo, 1, 1);
    side->addWidget(ButtonAddBadBlk, 2, 0);
    side->addWidget(ButtonDelBadBlk, 2, 1);
    side->addWidget(ButtonApplyBadBlk, 3, 0);
    side->addWidget(ButtonClearList, 3, 1);
    side->addWidget(ButtonSaveList, 4, 0);
    side->addWidget(ButtonLoadList, 4, 1);
    // The empty row below the buttons takes the spare height and keeps the edits and buttons
    // together at the top.
    side->setRowStretch(5, 1);

    CheckBoxAutoAddBadBlks = named(new QCheckBox(page), "CheckBoxAutoAddBadBlks");
    CheckBoxAutoSkipBadBlks = named(new QCheckBox(page), "CheckBoxAutoSkipBadBlks");
    CheckBoxFastSkipBadBlks = named(new QCheckBox(page), "CheckBoxFastSkipBadBlks");
    column->addWidget(CheckBoxAutoAddBadBlks);
    column->addWidget(CheckBoxAutoSkipBadBlks);
    column->addWidget(CheckBoxFastSkipBadBlks);
}

// Sets texts only, so it can run again without touching the ranges shown. The using declaration is
// needed because the tr inherited from QObject would otherwise be found before the one of the
// namespace.
void TOptionsForm::translateBadBlocksPage() {
    using kv::tr;
    TabSheetBadBlockManager->setWindowTitle(qs(tr("opt_tabSheetBadBlockMgr")));
    Label10->setText(qs(tr("opt_tabSheetBadBlockMgr_lbltop")));
    Label11->setText(qs(tr("opt_tabSheetBadBlockMgr_range")));
    ListViewBadBlocks->setHeaderLabels(
        {qs(tr("opt_tabSheetBadBlockMgr_from")), qs(tr("opt_tabSheetBadBlockMgr_to"))});
    Label12->setText(qs(tr("opt_tabSheetBadBlockMgr_editfrom")));
    Label13->setText(qs(tr("opt_tabSheetBadBlockMgr_editto")));
    ButtonSaveList->setText(qs(tr("opt_tabSheetBadBlockMgr_btnsavelist")));
    ButtonLoadList->setText(qs(tr("opt_tabSheetBadBlockMgr_btnLoadlist")));
    ButtonAddBadBlk->setText(qs(tr("opt_tabSheetBadBlockMgr_btnaddentry")));
    ButtonDelBadBlk->setText(qs(tr("opt_tabSheetBadBlockMgr_btndelentry")));
    ButtonApplyBadBlk->setText(qs(tr("opt_tabSheetBadBlockMgr_btnApply")));
    CheckBoxAutoAddBadBlks->setText(qs(tr("opt_tabSheetBadBlockMgr_cbautoadd")));
    CheckBoxAutoSkipBadBlks->setText(qs(tr("opt_tabSheetBadBlockMgr_cbautoSkip")));
    ButtonClearList->setText(qs(tr("opt_tabSheetBadBlockMgr_btnClearList")));
    CheckBoxFastSkipBadBlks->setText(qs(tr("opt_tabSheetBadBlockMgr_cbfastbadblkskipping")));
}

// Must run once per form: a second run would connect each signal twice, and one click would then
// act twice. textChanged also fires when code sets the text, so ranges copied from a row and the
// clearing of the edits pass through rangeEditChanged as well, which keeps the remembered texts in
// step.
void TOptionsForm::connectBadBlockHandlers() {
    connect(EditFrom, &QLineEdit::textChanged, this, [this] { EditFromChange(); });
    connect(EditTo, &QLineEdit::textChanged, this, [this] { EditToChange(); });
    connect(ListViewBadBlocks, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* item) { ListViewBadBlocksSelectItem(item); });
    connect(ButtonAddBadBlk, &QPushButton::clicked, this, [this] { ButtonAddBadBlkClick(); });
    connect(ButtonDelBadBlk, &QPushButton::clicked, this, [this] { ButtonDelBadBlkClick(); });
    connect(ButtonApplyBadBlk, &QPushButton::clicked, this, [this] { ButtonApplyBadBlkClick(); });
    connect(ButtonClearList, &QPushButton::clicked, this, [this] { ButtonClearListClick(); });
    connect(ButtonSaveList, &QPushButton::clicked, this, [this] { ButtonSaveListClick(); });
    connect(ButtonLoadList, &QPushButton::clicked, this, [this] { ButtonLoadListClick(); });
}

// Null without an engine, without a selected disk or when the innermost disk has no list. The
// handlers ask anew each time instead of keeping the pointer, so they follow the disk the engine
// has at that moment.
TBadBlockMan* TOptionsForm::badBlockList() const {
    TDisk* disk = recoveryEngine != nullptr ? recoveryEngine->getDisk() : nullptr;
    return disk != nullptr ? disk->getInnermostDisk()->badBlocks() : nullptr;
}

// Rebuilds the page from the disk's list. The edits are emptied and the selection is lost, which
// is why a handler that wants to keep the edits must not call this.
void TOptionsForm::UpdateBadBlockList() {
    {
        const QSignalBlocker quiet(ListViewBadBlocks);
        ListViewBadBlocks->clear();
    }
    // Not blocked on purpose: the change signals lead to rangeEditChanged, which empties
    // lastFromText and lastToText too. Otherwise the next refused key would bring back an old
    // number.
    EditFrom->clear();
    EditTo->clear();
    const bool hasDisk = recoveryEngine != nullptr && recoveryEngine->getDisk() != nullptr;
    for (QPushButton* button : {ButtonAddBadBlk, ButtonDelBadBlk, ButtonApplyBadBlk, ButtonSaveList,
                                ButtonLoadList, ButtonClearList}) {
        button->setEnabled(hasDisk);
    }
    TBadBlockMan* list = badBlockList();
    if (list == nullptr) {
        return;
    }
    // Sorts the disk's own list, not just the view, so the rows below follow its entries one by
    // one.
    list->sort();
    // Keeps the filling from reaching the select handler, which would write a range into the edits
    // just emptied.
    const QSignalBlocker quiet(ListViewBadBlocks);
    for (int i = 0; i < list->getCount(); ++i) {
        const TBadBlockEntry* entry = list->getEntry(i);
        // The view passed as parent owns the new row, and clear deletes it.
        new QTreeWidgetItem(ListViewBadBlocks,
                            {qs(Format("%d", entry->fromBlock)), qs(Format("%d", entry->toBlock))});
    }
}

// Keeps an edit to digits by restoring the last accepted text. With "12" remembered, typing "12a"
// fails to parse and setText puts "12" back; that emits textChanged and enters here once more,
// where "12" parses and is stored again. The nesting ends there, because the remembered text is
// either empty or a number that was accepted.
void TOptionsForm::rangeEditChanged(QLineEdit* edit, std::string& lastText) {
    const std::string text = edit->text().toStdString();
    int64_t value = 0;
    if (parseInt64(text, value)) {
        // A pasted "-5" parses as a number, so the sign needs a test of its own.
        if (value < 0) {
            edit->setText(qs(lastText));
        } else {
            lastText = text;
        }
        return;
    }
    // An emptied edit is a valid state: forgetting the old number first makes the setText below
    // write the same empty text, which emits no further signal.
    if (text.empty()) {
        lastText.clear();
    }
    // Letters and minus signs are refused by putting back the last text.
    edit->setText(qs(lastText));
}

void TOptionsForm::EditFromChange() {
    rangeEditChanged(EditFrom, lastFromText);
}

void TOptionsForm::EditToChange() {
    rangeEditChanged(EditTo, lastToText);
}

void TOptionsForm::ListViewBadBlocksSelectItem(QTreeWidgetItem* item) {
    // Null arrives when no row is current any more; the edits then keep their text. Otherwise they
    // take the range of the row, ready to be changed and applied.
    if (item != nullptr) {
        EditFrom->setText(item->text(0));
        EditTo->setText(item->text(1));
    }
}

void TOptionsForm::ButtonAddBadBlkClick() {
    TBadBlockMan* list = badBlockList();
    const int64_t from = blockOf(EditFrom->text());
    const int64_t to = blockOf(EditTo->text());
    // An empty edit counts as -1, so both ends must be filled in before anything is added.
    if (list == nullptr || from < 0 || to < 0) {
        return;
    }
    // The list merges the range with what it overlaps or touches and ignores
    // it when it is inverted; the refresh shows the outcome.
    list->addRange(from, to);
    UpdateBadBlockList();
}

void TOptionsForm::ButtonDelBadBlkClick() {
    TBadBlockMan* list = badBlockList();
    QTreeWidgetItem* row = ListViewBadBlocks->currentItem();
    // A row can be current without being selected, for instance after its selection was taken
    // away; nothing is deleted then.
    if (list == nullptr || row == nullptr || !row->isSelected()) {
        return;
    }
    // Taken from the row, not from the edits, whose text may have been changed since the row was
    // chosen. It is read before the row is deleted below.
    const int64_t from = blockOf(row->text(0));
    const int64_t to = blockOf(row->text(1));
    if (from < 0 || to < 0) {
        return;
    }
    {
        // The view would make the next row current and selected, so that a
        // second click deleted a range the user never chose; the edits keep
        // the deleted range.
        const QSignalBlocker quiet(ListViewBadBlocks);
        delete row;
        ListViewBadBlocks->setCurrentItem(nullptr);
        ListViewBadBlocks->clearSelection();
    }
    // No refresh follows, since it would empty the edits. With the range still in them, Add puts a
    // range deleted by mistake back.
    list->removeRange(from, to);
}

void TOptionsForm::ButtonApplyBadBlkClick() {
    TBadBlockMan* list = badBlockList();
    const QTreeWidgetItem* row = ListViewBadBlocks->currentItem();
    if (list == nullptr || row == nullptr || !row->isSelected()) {
        return;
    }
    const int64_t oldFrom = blockOf(row->text(0));
    const int64_t oldTo = blockOf(row->text(1));
    const int64_t from = blockOf(EditFrom->text());
    const int64_t to = blockOf(EditTo->text());
    // All four numbers are checked before the first change, so an unreadable edit leaves the old
    // range in the list.
    if (oldFrom < 0 || oldTo < 0 || from < 0 || to < 0) {
        return;
    }
    // The old range has to go first. When 100 to 200 becomes 150 to 250, adding first would merge
    // the two into 100 to 250, and the old range would no longer stand on its own.
    list->removeRange(oldFrom, oldTo);
    list->addRange(from, to);
    UpdateBadBlockList();
}

void TOptionsForm::ButtonClearListClick() {
    if (TBadBlockMan* list = badBlockList()) {
        // Empties the disk's list at once, without asking; the refresh then clears the rows and
        // edits.
        list->clear();
        UpdateBadBlockList();
    }
}

void TOptionsForm::ButtonSaveListClick() {
    TBadBlockMan* list = badBlockList();
    // A list also proves that the engine and its disk exist, which the unchecked getDisk call
    // below relies on.
    if (list == nullptr) {
        return;
    }
    // Only the file name is made valid: the home folder's separators stay.
    const std::string name = MakeValidFileName(
        trFmt("other_badblocklist", recoveryEngine->getDisk()->getName()) + ".txt");
    // The name is joined directly to the home folder, so that path has to end in a separator. The
    // result is only the suggestion the file dialog starts from.
    const std::string path =
        chooseFile(TFileChoice::SaveFile, GetHomeDir() + name, kv::tr("other_savebadblocklist"));
    if (!path.empty()) {
        list->saveToFile(path);
    }
}

void TOptionsForm::ButtonLoadListClick() {
    TBadBlockMan* list = badBlockList();
    if (list == nullptr) {
        return;
    }
    const std::string path =
        chooseFile(TFileChoice::OpenFile, GetHomeDir(), kv::tr("other_openbadblocklist"));
    // With no file chosen, the list, the selection and the edits stay as they are; a refresh would
    // clear the last two.
    if (!path.empty()) {
        list->loadFromFile(path);
        UpdateBadBlockList();
    }
}

}  // namespace kv
