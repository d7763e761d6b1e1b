// The bad-block page of the options window: the list of the engine's disk
// edited in place, number-only range edits, and the list file.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <string>
#include <utility>
#include <vector>

#include "dialogs/optionsfixture.h"
#include "disks/disks.h"
#include "foundation/environment.h"
#include "support/zerodisk.h"

using namespace kv;
using namespace kvtest;

namespace test_optionsbadblocks {

namespace {

using TRows = std::vector<std::pair<std::string, std::string>>;

// Reads the texts the window displays, top to bottom, so a comparison checks the order of the
// ranges as well as their limits.
TRows rows(const TOptionsForm& w) {
    TRows shown;
    for (int i = 0; i < w.ListViewBadBlocks->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = w.ListViewBadBlocks->topLevelItem(i);
        shown.emplace_back(row->text(0).toStdString(), row->text(1).toStdString());
    }
    return shown;
}

// Goes the user's way through both edits and the button. A disabled button ignores click(), and an
// edit that refuses a text keeps its previous one.
void add(TOptionsForm& w, const char* from, const char* to) {
    w.EditFrom->setText(from);
    w.EditTo->setText(to);
    w.ButtonAddBadBlk->click();
}

// The disk is declared before the options fixture and therefore destroyed after it, so the engine
// never outlives the disk it was given.
class OptionsBadBlocks : public ::testing::Test {
protected:
    // The range 150 to 300 goes straight into the disk's list before the window is shown, so each
    // test starts with one row that did not come from the page.
    OptionsBadBlocks() : disk(100000) {
        EXPECT_TRUE(f.engine->setDisk(&disk));
        list().addRange(150, 300);
        f.form->show();
    }
    // This is the disk's own list and not a copy, so the tests see what a button changed without
    // pressing OK.
    TBadBlockMan& list() { return *disk.badBlocks(); }

    TZeroDisk disk;
    TOptionsFixture f;
};

}  // namespace

// A refused text leaves the old one standing: "12a" and "-5" both keep "12", and "x" keeps the
// empty text. Empty itself must be accepted, or the user could not clear the field.
TEST_F(OptionsBadBlocks, RangeEditsTakeOnlyNonNegativeNumbers) {
    TOptionsForm& w = *f.form;
    for (QLineEdit* edit : {w.EditFrom, w.EditTo}) {
        edit->setText("12");
        edit->setText("12a");
        EXPECT_EQ(edit->text(), "12");
        edit->setText("-5");
        EXPECT_EQ(edit->text(), "12");
        edit->setText("");
        EXPECT_EQ(edit->text(), "");
        edit->setText("x");
        EXPECT_EQ(edit->text(), "");
    }
}

TEST_F(OptionsBadBlocks, AddMergesInvertedRangesAreIgnoredApplyReplaces) {
    TOptionsForm& w = *f.form;
    EXPECT_EQ(rows(w), (TRows{{"150", "300"}}));
    // 100 to 200 overlaps 150 to 300, so the two become the single range 100 to 300.
    add(w, "100", "200");
    EXPECT_EQ(rows(w), (TRows{{"100", "300"}}));
    add(w, "300", "200");
    EXPECT_EQ(rows(w), (TRows{{"100", "300"}}));
    // The count is taken from the disk's list, to show that the ignored range did not enter it
    // unseen by the view.
    EXPECT_EQ(list().getCount(), 1);

    add(w, "10", "20");
    // Delete without a selected row does nothing.
    w.ButtonDelBadBlk->click();
    EXPECT_EQ(rows(w), (TRows{{"10", "20"}, {"100", "300"}}));

    // Selecting a row copies its limits into the edits, which is what Apply then works from.
    w.ListViewBadBlocks->setCurrentItem(w.ListViewBadBlocks->topLevelItem(0));
    EXPECT_EQ(w.EditFrom->text(), "10");
    EXPECT_EQ(w.EditTo->text(), "20");
    w.EditFrom->setText("15");
    w.EditTo->setText("40");
    // Apply replaces the selected range. Had 15 to 40 been added beside 10 to 20, the overlap
    // would have merged them into 10 to 40.
    w.ButtonApplyBadBlk->click();
    EXPECT_EQ(rows(w), (TRows{{"15", "40"}, {"100", "300"}}));

    w.ListViewBadBlocks->setCurrentItem(w.ListViewBadBlocks->topLevelItem(1));
    w.ButtonDelBadBlk->click();
    EXPECT_EQ(rows(w), (TRows{{"15", "40"}}));
    // ASSERT, because the next line dereferences the first entry.
    ASSERT_EQ(list().getCount(), 1);
    EXPECT_EQ(list().getEntry(0)->fromBlock, 15);
}

// Deleting a row leaves no row selected: a second click on Delete must not
// take the neighbouring range with it.
TEST_F(OptionsBadBlocks, DeleteRemovesOnlyTheSelectedRange) {
    TOptionsForm& w = *f.form;
    add(w, "10", "20");
    add(w, "30", "40");
    w.ListViewBadBlocks->setCurrentItem(w.ListViewBadBlocks->topLevelItem(0));
    w.ButtonDelBadBlk->click();
    EXPECT_EQ(rows(w), (TRows{{"30", "40"}, {"150", "300"}}));
    // The edits keep the deleted range.
    EXPECT_EQ(w.EditFrom->text(), "10");
    EXPECT_EQ(w.EditTo->text(), "20");
    // No row is selected now, yet the edits still hold 10 and 20. Neither Delete nor Apply may act
    // on a neighbour or bring the deleted range back.
    w.ButtonDelBadBlk->click();
    w.ButtonApplyBadBlk->click();
    EXPECT_EQ(rows(w), (TRows{{"30", "40"}, {"150", "300"}}));
    EXPECT_EQ(list().getCount(), 2);
}

// The list is emptied on the disk at the click, so Cancel has nothing left to discard.
TEST_F(OptionsBadBlocks, ClearIsNotUndoneByCancel) {
    TOptionsForm& w = *f.form;
    w.ButtonClearList->click();
    EXPECT_TRUE(rows(w).empty());
    w.BitBtnCancel->click();
    EXPECT_EQ(list().getCount(), 0);
}

TEST_F(OptionsBadBlocks, ASavedListLoadsBackEqual) {
    TOptionsForm& w = *f.form;
    // A range of one block and a range starting at block 0 are the limits a file format could
    // lose. With the fixture's range the list holds 0 to 7, 150 to 300 and 5000 to 5000.
    add(w, "5000", "5000");
    add(w, "0", "7");
    const TRows saved = rows(w);
    const std::string file = f.dir.file("bad.txt");
    std::string proposed;
    // Stands in for the file dialog and gives the same path for saving and loading. Only the name
    // proposed for saving is recorded, since loading calls the chooser too.
    w.setFileChooser(
        [&](TOptionsForm::TFileChoice kind, const std::string& start, const std::string&) {
            if (kind == TOptionsForm::TFileChoice::SaveFile) {
                proposed = start;
            }
            return file;
        });
    w.ButtonSaveList->click();
    // The home folder's separators stay; only the file name is made valid.
    EXPECT_EQ(proposed.rfind(GetHomeDir(), 0), 0u) << proposed;
    // The search starts right behind the home folder's text, so that text has to end with its own
    // separator for the check to pass.
    EXPECT_EQ(proposed.find('/', GetHomeDir().size()), std::string::npos) << proposed;
    // Clearing first makes sure that the rows compared below come from the file alone.
    w.ButtonClearList->click();
    w.ButtonLoadList->click();
    EXPECT_EQ(rows(w), saved);
    EXPECT_EQ(list().getCount(), 3);
}

// A file dialog opened from the page gives the focus back to the window when
// it closes; what the user changed on the other pages must survive that.
TEST_F(OptionsBadBlocks, UnsavedEditsSurviveAFileDialog) {
    TOptionsForm& w = *f.form;
    ASSERT_TRUE(w.CheckBoxAutoSkipBadBlks->isChecked());
    w.CheckBoxAutoSkipBadBlks->setChecked(false);
    w.CheckBoxFastSkipBadBlks->setChecked(true);
    // The chooser sends the window the events it would get around a real dialog, while the load
    // handler is still running, and then picks no file.
    w.setFileChooser([&w](TOptionsForm::TFileChoice, const std::string&, const std::string&) {
        for (QEvent::Type type :
             {QEvent::WindowDeactivate, QEvent::WindowActivate, QEvent::ActivationChange}) {
            QEvent event(type);
            QApplication::sendEvent(&w, &event);
        }
        return std::string();
    });
    w.ButtonLoadList->click();
    EXPECT_FALSE(w.CheckBoxAutoSkipBadBlks->isChecked());
    EXPECT_TRUE(w.CheckBoxFastSkipBadBlks->isChecked());
    // OK must carry the edited states on to the engine, which shows that the boxes were not merely
    // drawn right.
    w.BitBtnOk->click();
    EXPECT_FALSE(f.engine->hasOption(ropt_AutoSkipBadBlocks));
    EXPECT_TRUE(f.engine->hasOption(ropt_FastSkipBadBlocks));
    // The disk selected already reads with the new settings.
    EXPECT_FALSE(disk.autoSkipBadBlocks());
    EXPECT_TRUE(disk.fastSkipBadBlocks());
    // This option was not touched on the page and has to stay on.
    EXPECT_TRUE(disk.autoAddBadBlocks());
}

TEST(OptionsBadBlocksNoDisk, ButtonsAreDisabledAndTheListEmpty) {
    TOptionsFixture f;
    TOptionsForm& w = *f.form;
    w.show();
    EXPECT_TRUE(rows(w).empty());
    for (QPushButton* button : {w.ButtonAddBadBlk, w.ButtonDelBadBlk, w.ButtonApplyBadBlk,
                                w.ButtonSaveList, w.ButtonLoadList, w.ButtonClearList}) {
        EXPECT_FALSE(button->isEnabled()) << button->objectName().toStdString();
    }
    // The handlers themselves do nothing without a disk.
    w.EditFrom->setText("1");
    w.EditTo->setText("2");
    // Called directly, because click() on a disabled button would never reach the handler and the
    // test would prove nothing.
    w.ButtonAddBadBlkClick();
    EXPECT_TRUE(rows(w).empty());
}

}  // namespace test_optionsbadblocks
