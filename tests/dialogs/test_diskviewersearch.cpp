// The sector search window and the offset list over the viewer's 4 MiB
// image: reading the pattern, searching, the hits in the list, choosing a
// hit, stopping, the block offset and the list's report.
#include <QCheckBox>
#include <QClipboard>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>

#include <cstdlib>

#include "dialogs/spin64.h"
#include "foundation/lang.h"
#include "viewerfixture.h"

namespace kvtest::test_diskviewersearch {
namespace {

using kv::TFormSearch;

// Drives the viewer's search window, hex grid and offset list together, as a user would: a pattern
// goes into the search field, the search button runs the grid over the disk image, and hits arrive
// as list entries that move the grid when chosen. Each test starts with the disk shown and both
// windows' menu items clicked. The searches run inside the click call, so results can be checked
// as soon as it returns, and stopping or closing midway is done from the grid's progress handler.
// Where no language folder is loaded, captions are compared by their text keys.
class SearchFixture : public ViewerFixture {
protected:
    void SetUp() override {
        ViewerFixture::SetUp();
        viewer->ShowDisk(disk.get());
        viewer->MenuItemSettingsClick();
        viewer->MenuItemResultsClick();
    }
};

// Typing and searching report errors separately: setting a bad text gives one message, reading
// SearchPattern() afterwards adds none, and the search button gives another.
TEST_F(SearchFixture, PatternFromHexAndText) {
    struct Case {
        bool hex;
        bool ignoreCase;
        const char* input;
        std::string pattern;
        size_t errors;
    };
    // In the first row the text from the colon on adds no byte and is no error. In the second, the
    // odd last digit is dropped, so "4F1" gives the single byte 4F.
    const Case cases[] = {
        {true, false, "4f 1A:ff", std::string("\x4F\x1A"), 0},
        {true, false, "4F1", std::string("\x4F"), 0},
        {true, false, "4G", std::string(), 1},
        // A wrong character refuses the whole text, once: no bytes are made
        // of the hex digits among letters.
        {true, false, "4\u00FC1a", std::string(), 1},
        {true, false, "JFIF", std::string(), 1},
        {false, true, "KeyWord", "keyword", 0},
        {false, false, "KeyWord", "KeyWord", 0},
    };
    for (const Case& c : cases) {
        (c.hex ? search->RadioButtonHex : search->RadioButtonString)->setChecked(true);
        // Set after the mode, because choosing hex unchecks and disables this box. The messages
        // are cleared after both, so only those caused by this row's text are counted.
        search->CheckBoxIgnoreCase->setChecked(c.ignoreCase);
        messages.clear();
        search->EditSearch->setText(c.input);
        EXPECT_EQ(search->SearchPattern(), c.pattern) << c.input;
        EXPECT_EQ(messages.size(), c.errors) << c.input;
    }
    // A character of several bytes is one wrong character, named whole.
    search->RadioButtonHex->setChecked(true);
    setenv("LANGUAGE", "en", 1);
    // A message's real wording is needed here, so the English texts are loaded just for this step;
    // LANGUAGE is set before the language object is made.
    kv::globalLanguage = std::make_unique<kv::TLanguage>();
    kv::globalLanguage->setLanguageFolder(KV_SOURCE_DIR "/resources", "lang");
    messages.clear();
    search->EditSearch->setText("4\u00FC");
    // Put back before the assertions, since a failing ASSERT leaves the test at once and would
    // keep the English texts loaded for later tests that compare keys.
    kv::globalLanguage = std::make_unique<kv::TLanguage>();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages.front().text.find("\u00FC"), std::string::npos) << messages.front().text;
    // Search with the refused text says so again and searches nothing.
    messages.clear();
    search->EditSearch->setText("JFIF");
    QTest::mouseClick(search->ButtonSearch, Qt::LeftButton);
    // One message comes from setting the text and one from the click.
    EXPECT_EQ(messages.size(), 2u);
    EXPECT_EQ(offsets->entryCount(), 0);
    EXPECT_EQ(search->SearchState(), TFormSearch::ssIdle);
    // Hex never ignores case.
    search->RadioButtonHex->setChecked(true);
    EXPECT_FALSE(search->CheckBoxIgnoreCase->isChecked());
    EXPECT_FALSE(search->CheckBoxIgnoreCase->isEnabled());
}

TEST_F(SearchFixture, HexSearchFillsTheListAndChoosingAHitSelectsIt) {
    search->RadioButtonHex->setChecked(true);
    search->EditSearch->setText("4f 1A");
    ASSERT_EQ(search->SearchPattern(), std::string("\x4F\x1A"));
    QTest::mouseClick(search->ButtonSearch, Qt::LeftButton);
    EXPECT_EQ(search->SearchState(), TFormSearch::ssFinished);
    EXPECT_EQ(search->ButtonSearch->text(), "diskviewer_btnSearch");
    ASSERT_EQ(offsets->entryCount(), 2);
    EXPECT_EQ(offsets->ListBoxOffsets->item(0)->text(), QString::number(hitOffsets[0]));
    EXPECT_EQ(offsets->ListBoxOffsets->item(1)->text(), QString::number(hitOffsets[1]));
    EXPECT_EQ(offsets->entryLength(0), 2);
    EXPECT_TRUE(offsets->LabelOffsets->text().endsWith(" 2"));

    kv::THexEditor* grid = viewer->HexEditor;
    // The first hit is chosen last, so the grid is left showing it for the cell checks after the
    // loop.
    for (int row : {1, 0}) {
        offsets->ListBoxOffsets->setCurrentRow(row);
        const auto at = static_cast<int64_t>(hitOffsets[static_cast<size_t>(row)]);
        EXPECT_EQ(grid->SelStart(), at);
        // The selection end is inclusive: a two-byte hit at 123457 ends at 123458.
        EXPECT_EQ(grid->SelEnd(), at + 1);
        // The hit's 16-byte row becomes the top row: 123457 gives 123456.
        EXPECT_EQ(grid->TopOffset(), at & ~int64_t{15});
        EXPECT_EQ(offsets->SpinEditOfs->Value(), at);
        // The viewer's position follows the jump.
        EXPECT_EQ(grid->CursorOffset(), at);
        EXPECT_EQ(viewer->SpinEditCursorOfs->Value(), at);
    }
    // The selected hit's bytes are those searched for.
    EXPECT_EQ(grid->cellText(2 + 1, 1), "4F");
    EXPECT_EQ(grid->cellText(2 + 2, 1), "1A");
}

TEST_F(SearchFixture, PressingTheButtonWhileSearchingStops) {
    // A text the image does not hold, so no hit interferes and the search would run to the end
    // unless stopped.
    search->EditSearch->setText("zzzz-not-there");
    int progressSteps = 0;
    kv::THexEditor* grid = viewer->HexEditor;
    // The handler already installed is kept and called from the replacement, so the window still
    // gets its progress while the test steps in.
    const auto previous = grid->OnSearchProgress;
    grid->OnSearchProgress = [&](kv::THexEditor* g, int64_t pos, int32_t percent) {
        if (++progressSteps == 1) {
            EXPECT_EQ(search->ButtonSearch->text(), "diskviewer_btnStopSearch");
            // This click is nested inside the one that started the search. It must act as Stop,
            // not begin a second search.
            search->ButtonSearchClick();  // the user presses Stop
        }
        previous(g, pos, percent);
    };
    search->ButtonSearchClick();
    // A single step shows that the search ended at the first progress report after the stop
    // request.
    EXPECT_EQ(progressSteps, 1);
    EXPECT_EQ(search->SearchState(), TFormSearch::ssIdle);
    EXPECT_EQ(search->ButtonSearch->text(), "diskviewer_btnSearch");
    // The position reached is kept after a stop rather than reset to 0, and it lies within the
    // first 1 MiB of the 4 MiB image.
    EXPECT_GT(search->getSearchPos(), 0);
    EXPECT_LT(search->getSearchPos(), 1048576);
}

TEST_F(SearchFixture, ClosingTheViewerDuringASearchStopsItAndThenCloses) {
    search->EditSearch->setText("zzzz-not-there");
    kv::THexEditor* grid = viewer->HexEditor;
    const auto previous = grid->OnSearchProgress;
    int progressSteps = 0;
    grid->OnSearchProgress = [&](kv::THexEditor* g, int64_t pos, int32_t percent) {
        if (++progressSteps == 1) {
            // Closing at once would take the stream away from a search still on the call stack, so
            // the close only requests a stop and is carried out later.
            viewer->close();  // the user closes the viewer while the search runs
            EXPECT_TRUE(viewer->isVisible()) << "held back until the search has returned";
        }
        previous(g, pos, percent);
    };
    search->ButtonSearchClick();
    EXPECT_EQ(progressSteps, 1);
    EXPECT_EQ(search->SearchState(), TFormSearch::ssIdle);
    // The held-back close needs the event loop, which qWaitFor keeps running for up to two
    // seconds.
    EXPECT_TRUE(QTest::qWaitFor([this] { return !viewer->isVisible(); }, 2000));
    EXPECT_EQ(viewer->Disk(), nullptr);
    EXPECT_EQ(grid->Stream(), nullptr);
}

TEST_F(SearchFixture, BlockOffsetIsClampedToTheBlock) {
    search->CheckBoxSearchAtBlkOfs->setChecked(true);
    EXPECT_TRUE(search->SpinEditBlkOfs->isEnabled());
    // With 512-byte blocks the last possible offset is 511; both the field and the grid must hold
    // the clamped value.
    search->SpinEditBlkOfs->setValue(9999);
    EXPECT_EQ(search->SpinEditBlkOfs->value(), 511);
    EXPECT_EQ(viewer->HexEditor->SearchBlockOffset(), 511);
    // The first hit (123457) lies at 65 in its block, the second (3000000) at 192.
    search->SpinEditBlkOfs->setValue(192);
    search->RadioButtonHex->setChecked(true);
    search->EditSearch->setText("4F1A");
    search->ButtonSearchClick();
    ASSERT_EQ(offsets->entryCount(), 1);
    EXPECT_EQ(offsets->ListBoxOffsets->item(0)->text(), "3000000");
}

TEST_F(SearchFixture, BlockOffsetKeptFromADiskWithLargerBlocksIsClampedAtTheSearch) {
    // Set while a disk of 4096-byte blocks was shown, then a disk of
    // 512-byte blocks is opened with the box still checked.
    viewer->HexEditor->setBlockSize(4096);
    search->CheckBoxSearchAtBlkOfs->setChecked(true);
    search->SpinEditBlkOfs->setValue(3000);
    ASSERT_EQ(viewer->HexEditor->SearchBlockOffset(), 3000);
    viewer->close();
    viewer->ShowDisk(disk.get());
    search->RadioButtonHex->setChecked(true);
    search->EditSearch->setText("4F1A");
    search->ButtonSearchClick();
    // No position has a remainder of 3000 in a 512-byte block, so an unclamped value could never
    // match. By the time the search returns, field and grid must agree on 511.
    EXPECT_EQ(search->SpinEditBlkOfs->value(), 511);
    EXPECT_EQ(viewer->HexEditor->SearchBlockOffset(), 511);
}

TEST_F(SearchFixture, SearchStartFromTheCursor) {
    search->RadioButtonHex->setChecked(true);
    search->EditSearch->setText("4F1A");
    // 200000 lies between the hits at 123457 and 3000000, so a search that really starts there
    // finds just the second.
    viewer->setCursorOffset(200000);
    viewer->PMenuItemSetSearchStartClick();
    EXPECT_EQ(search->getSearchPos(), 200000);
    EXPECT_EQ(search->SpinEditSearchPos->Value(), 200000);
    viewer->PMenuItemSearchClick();
    ASSERT_EQ(offsets->entryCount(), 1);
    EXPECT_EQ(offsets->ListBoxOffsets->item(0)->text(), "3000000");
}

TEST_F(SearchFixture, OffsetListEntriesFieldAndReport) {
    offsets->SpinEditOfs->SetValue(1000);
    offsets->ButtonAddToListClick();
    offsets->ButtonAddToListClick();  // the same offset twice: two entries
    offsets->addOffset(1500, 4);
    EXPECT_EQ(offsets->entryCount(), 3);
    EXPECT_TRUE(offsets->LabelOffsets->text().endsWith(" 3"));

    // The field stops at the last byte of the disk.
    offsets->SpinEditOfs->SetValue(int64_t{1} << 40);
    // The image is 4 MiB, so the last offset is 4194303, or 0x3FFFFF.
    EXPECT_EQ(offsets->SpinEditOfs->Value(), static_cast<int64_t>(kImageSize) - 1);
    EXPECT_EQ(offsets->LabelHexOfs->text(), "0x3FFFFFh");

    // The report in the program's English texts.
    setenv("LANGUAGE", "en", 1);
    // English is loaded only while the report is made; the clipboard keeps the finished text after
    // the language is reset.
    kv::globalLanguage = std::make_unique<kv::TLanguage>();
    kv::globalLanguage->setLanguageFolder(KV_SOURCE_DIR "/resources", "lang");
    search->EditSearch->setText("ab\x01");
    offsets->setDiskCaption("disk A");
    offsets->ButtonDumpToClipBrdClick();
    kv::globalLanguage = std::make_unique<kv::TLanguage>();
    const QStringList lines = QGuiApplication::clipboard()->text().split("\r\n");
    ASSERT_GE(lines.size(), 8);
    EXPECT_EQ(lines[0].toStdString(), "Offsets found on \"disk A\"");
    EXPECT_EQ(lines[1].toStdString(), "Search text: ab (2)");  // the control character was removed
    EXPECT_TRUE(lines[2].startsWith("Search bytes: ")) << lines[2].toStdString();
    // The entry count is looked up by its text instead of a fixed line number. A missing line
    // gives -1, which the next check catches before it is used as an index.
    const int entries = static_cast<int>(lines.indexOf("Number of offsets: 3"));
    ASSERT_GT(entries, 2);
    // Each distance is the next offset minus this one: 1000 - 1000 = 0, then 1500 - 1000 = 500.
    // The last entry has no next one and shows 0.
    EXPECT_EQ(lines[entries + 1].toStdString(), "1. offset 1000 (distance to the next: 0)");
    EXPECT_EQ(lines[entries + 2].toStdString(), "2. offset 1000 (distance to the next: 500)");
    EXPECT_EQ(lines[entries + 3].toStdString(), "3. offset 1500 (distance to the next: 0)");
    EXPECT_EQ(lines[entries + 4].toStdString(), "");

    // Deleting an entry works on the current row, so one is chosen first; the label's count must
    // follow both kinds of deletion.
    offsets->ListBoxOffsets->setCurrentRow(2);
    offsets->ButtonDeleteEntryClick();
    EXPECT_EQ(offsets->entryCount(), 2);
    EXPECT_TRUE(offsets->LabelOffsets->text().endsWith(" 2"));
    offsets->ButtonDeleteListClick();
    EXPECT_EQ(offsets->entryCount(), 0);
    EXPECT_TRUE(offsets->LabelOffsets->text().endsWith(" 0"));
}

}  // namespace
}  // namespace kvtest::test_diskviewersearch
