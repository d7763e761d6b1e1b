// The file-type page of the options window: groups, the custom filter made
// from the checked rows, and the filter reaching the carving scan.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTreeWidget>
#include <string>
#include <vector>

#include "carving/mimetypes.h"
#include "carving/support_carving.h"
#include "dialogs/optionsfixture.h"

using namespace kv;
using namespace kvtest;

namespace test_optionsfiletypes {

namespace {

// Returns the type names in list order, whatever order the rows were checked in.
std::vector<std::string> checkedRows(const TOptionsForm& w) {
    std::vector<std::string> rows;
    for (int i = 0; i < w.ListViewFileTypes->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = w.ListViewFileTypes->topLevelItem(i);
        if (row->checkState(0) == Qt::Checked) {
            rows.push_back(row->text(0).toStdString());
        }
    }
    return rows;
}

// The user's click on a row's check box.
void clickRow(TOptionsForm& w, int row, bool checked) {
    // Changing the state in code makes the tree report a changed item just as a click does.
    // Setting the state a row already has reports nothing.
    w.ListViewFileTypes->topLevelItem(row)->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
}

// Setting the index in code does not emit the combo box's activated signal, which is reserved for
// the user's choice, so the handler is called by hand.
void chooseGroup(TOptionsForm& w, int group) {
    w.ComboBoxMimeFilter->setCurrentIndex(group);
    w.ComboBoxMimeFilterSelect();
}

// Two of the five types are images and they are not neighbours, so a group that checked a run of
// rows instead of matching the type would be noticed.
class OptionsFileTypes : public ::testing::Test {
protected:
    OptionsFileTypes() {
        for (const auto& [mime, extension] :
             std::vector<std::pair<const char*, const char*>>{{"image/jpeg", "jpg"},
                                                              {"video/mp4", "mp4"},
                                                              {"image/png", "png"},
                                                              {"application/msword", "doc"},
                                                              {"text/plain", "txt"}}) {
            registry.Add(mime, extension, "", nullptr);
        }
        // The registry is set before the window is shown, because showing fills the rows from it.
        f.form->setMimeTypes(&registry);
        f.form->show();
    }

    TOptionsFixture f;
    TMimeTypes registry;
};

}  // namespace

TEST_F(OptionsFileTypes, GroupsCheckTheirRowsAndARowClickMakesACustomFilter) {
    TOptionsForm& w = *f.form;
    ASSERT_EQ(w.ListViewFileTypes->topLevelItemCount(), 5);
    EXPECT_EQ(w.ListViewFileTypes->topLevelItem(1)->text(1), "mp4");
    EXPECT_EQ(checkedRows(w).size(), 5u);  // group 0: every type

    chooseGroup(w, 1);
    EXPECT_EQ(checkedRows(w), (std::vector<std::string>{"image/jpeg", "image/png"}));
    EXPECT_EQ(w.LabelEnabledFileTypesCount->text(), "2");
    chooseGroup(w, 5);
    EXPECT_EQ(checkedRows(w), (std::vector<std::string>{"application/msword"}));

    // Starting from the image group, checking row 1 turns the choice into a custom one. The filter
    // joins the names in list order, so video/mp4 stands between the images although it was
    // checked last.
    chooseGroup(w, 1);
    clickRow(w, 1, true);
    EXPECT_EQ(w.ComboBoxMimeFilter->currentIndex(), TOptionsForm::kCustomMimeGroup);
    EXPECT_EQ(w.customMimeFilter(), "image/jpeg|video/mp4|image/png");
    EXPECT_EQ(w.LabelEnabledFileTypesCount->text(), "3");
    // The filter is looked for in the engine after OK, the step that applies the page.
    w.BitBtnOk->click();
    EXPECT_EQ(f.engine->FMimeFilter, "image/jpeg|video/mp4|image/png");

    // Reopened, the custom group shows the same rows.
    w.show();
    EXPECT_EQ(w.ComboBoxMimeFilter->currentIndex(), TOptionsForm::kCustomMimeGroup);
    EXPECT_EQ(checkedRows(w), (std::vector<std::string>{"image/jpeg", "video/mp4", "image/png"}));
}

// The count is a bare number: alone below the list it tells nothing, so it
// stands on the caption's row, after "Enabled file types:".
// The longest type names stand whole in their column at the window's own
// size, beside their check boxes ("application/mspowe..." was cut).
TEST(OptionsFileTypesLayout, LongTypeNamesStandWhole) {
    TOptionsFixture f;
    TMimeTypes registry;
    const char* const names[] = {"application/mspowerpoint", "application/x-zip-compressed",
                                 "text/plain; charset=iso-8859-1"};
    for (const char* mime : names) {
        registry.Add(mime, "x", "", nullptr);
    }
    f.form->setMimeTypes(&registry);
    f.form->show();
    // Lets the layout settle; before that the column may not have its final width.
    QCoreApplication::processEvents();
    const QTreeWidget* list = f.form->ListViewFileTypes;
    ASSERT_TRUE(list->isVisible());
    for (const char* mime : names) {
        // The 40 pixels leave room for the check box and the margins beside the text.
        EXPECT_LE(list->fontMetrics().horizontalAdvance(QString::fromLatin1(mime)) + 40,
                  list->header()->sectionSize(0))
            << mime;
    }
}

TEST_F(OptionsFileTypes, TheCountStandsBesideItsCaption) {
    TOptionsForm& w = *f.form;
    // Only the current page of the stack is visible and laid out, so the page must be chosen
    // before positions are read.
    w.PageControlOptions->setCurrentWidget(w.TabSheetFileTypes);
    QCoreApplication::processEvents();
    ASSERT_TRUE(w.LabelEnabledFileTypesCount->isVisible());
    // Positions are relative to the parent widget, so the comparisons below count on the labels
    // and the list sharing one parent.
    const QRect caption = w.Label4->geometry();
    const QRect count = w.LabelEnabledFileTypesCount->geometry();
    EXPECT_EQ(count.center().y(), caption.center().y());
    EXPECT_GT(count.left(), caption.right());
    // Vertical positions grow downwards: a bottom smaller than the list's top means the count
    // stands above the list.
    EXPECT_LT(count.bottom(), w.ListViewFileTypes->geometry().top());
}

// An empty custom filter is turned into "*" on its way to the engine, so the window shows all five
// rows checked when it is opened again, not none.
TEST_F(OptionsFileTypes, NoCheckedRowMeansEveryTypeAndUnknownGroupsMeanAll) {
    TOptionsForm& w = *f.form;
    for (int row = 0; row < 5; ++row) {
        clickRow(w, row, false);
    }
    EXPECT_EQ(w.customMimeFilter(), "");
    EXPECT_EQ(w.LabelEnabledFileTypesCount->text(), "0");
    w.BitBtnOk->click();
    EXPECT_EQ(f.engine->FMimeFilter, "*");
    w.show();
    EXPECT_EQ(checkedRows(w).size(), 5u);

    // Group numbers outside the list, above or below, fall back to every type. Group 7 is the
    // custom one and returns the given filter unchanged.
    EXPECT_EQ(TOptionsForm::MimeFilterForGroup(9, "image/png"), "*");
    EXPECT_EQ(TOptionsForm::MimeFilterForGroup(-1, "image/png"), "*");
    EXPECT_EQ(TOptionsForm::MimeFilterForGroup(7, "image/png"), "image/png");
}

// With a registry, choosing group 1 would leave only the two images checked. Without one, neither
// the choice nor the next showing may touch the rows, so five rows stay and all remain checked.
TEST_F(OptionsFileTypes, WithoutARegistryTheListStaysAsItWas) {
    TOptionsForm& w = *f.form;
    w.hide();
    w.setMimeTypes(nullptr);
    chooseGroup(w, 1);
    w.show();
    EXPECT_EQ(w.ListViewFileTypes->topLevelItemCount(), 5);
    EXPECT_EQ(checkedRows(w).size(), 5u);
}

// The chosen types reach the carving scan: with only PNG chosen no JPEG is
// carved, and choosing nothing afterwards carves every type again rather
// than keeping the last scan's filter.
TEST(OptionsFileTypesScan, OnlyTheChosenTypesAreCarved) {
    constexpr uint64_t kBlock = 512;
    TSparseDisk disk(1 << 20);
    // One file of each type is planted, at 16 * 512 = 8192 and 64 * 512 = 32768, so the number of
    // results tells which filter was in force.
    disk.Plant(16 * kBlock, FakeHeader("FJPG", 0, 'X', 1000));
    disk.Plant(64 * kBlock, FakeHeader("FPNG", 0, 'X', 1000));
    TCarvingHarness h(&disk, {FakeRow("FJPG", {"image/jpeg"}), FakeRow("FPNG", {"image/png"})});
    TOptionsFixture f;
    // The window works on the harness's engine and types instead of the fixture's, so that OK
    // changes the very engine that scans.
    f.form->setRecovery(&h.engine());
    f.form->setMimeTypes(&h.raw().getMimeTypes());
    TOptionsForm& w = *f.form;
    w.show();
    ASSERT_EQ(w.ListViewFileTypes->topLevelItemCount(), 2);
    ASSERT_EQ(w.ListViewFileTypes->topLevelItem(0)->text(0), "image/jpeg");
    // Row 0 is image/jpeg, as asserted above, so only image/png stays checked.
    clickRow(w, 0, false);
    w.BitBtnOk->click();
    h.Scan();
    std::vector<std::string> carved;
    for (const TCarved& c : h.Carved()) {
        carved.push_back(c.path);
    }
    ASSERT_EQ(carved.size(), 1u);
    EXPECT_NE(carved[0].find("png"), std::string::npos) << carved[0];

    w.show();
    // The window reopens with the PNG filter, so unchecking row 1 leaves nothing checked. Both
    // files must be found then; a single one would mean that the earlier filter was still in use.
    clickRow(w, 1, false);
    w.BitBtnOk->click();
    h.Scan();
    EXPECT_EQ(h.Carved().size(), 2u);
}

}  // namespace test_optionsfiletypes
