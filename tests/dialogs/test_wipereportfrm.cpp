// The wipe report window: the report shown, saved under a name made from
// the wipe's date, the folder opened only when something was saved, and a
// cancelled save that leaves no trace.
#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QTimer>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dialogs/dialogmessages.h"
#include "dialogs/wipereportfrm.h"
#include "foundation/lang.h"
#include "foundation/stream.h"
#include "support/files.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

namespace kvtest::test_wipereportfrm {
namespace {

using kv::TFormWipeReport;

// Drives the wipe report window through a save and a close with no user present. Hooks stand in
// for the save dialog and the folder opening: they record what the window passes them, and the
// save hook answers with the path the test chose. Each test fills a stream, sets that path if the
// save should go ahead, and calls the helper that shows the window modally. It then checks the
// recorded calls, the log and the disk.
class WipeReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        kv::globalLanguage = std::make_unique<kv::TLanguage>();
        kv::globalLanguage->setLanguageFolder(KV_SOURCE_DIR "/resources", "lang");
        form = std::make_unique<TFormWipeReport>();
        // Reads saveTo only when Save is pressed, so a test can set it after SetUp has run.
        form->saveFileHook = [this](const std::string& folder, const std::string& proposed) {
            folders.push_back(folder);
            proposedNames.push_back(proposed);
            return saveTo;
        };
        form->openFolderHook = [this](const std::string& path) { opened.push_back(path); };
    }
    void TearDown() override {
        form.reset();
        // Puts a fresh language object in place of the one loaded from the resources, so that the
        // loaded texts don't carry over into later tests.
        kv::globalLanguage = std::make_unique<kv::TLanguage>();
    }

    // Shows the report; while the window is up, presses Save (when asked)
    // and Close. Answers the memo's text as it was shown.
    std::string show(kv::TStream& report, const std::string& date, bool save) {
        std::string shown;
        // Must be queued before the modal call, which returns only once the window is closed; the
        // window's own event loop then runs it. Capturing locals by reference works because show()
        // is still waiting at that point.
        QTimer::singleShot(0, [&] {
            shown = form->Memo1()->toPlainText().toStdString();
            if (save) {
                form->ButtonSaveReportClick();
            }
            form->ButtonCloseClick();
        });
        form->ShowModalReport(report, date);
        return shown;
    }

    TTempDir dir;
    std::unique_ptr<TFormWipeReport> form;
    // Empty stands for a cancelled save dialog, which is the state each test starts in.
    std::optional<std::string> saveTo;
    std::vector<std::string> folders;
    std::vector<std::string> proposedNames;
    std::vector<std::string> opened;
};

TEST_F(WipeReportTest, ShowsTheReportAndSavesItThenOpensItsFolder) {
    kv::TMemoryStream report;
    const std::string text = "Wipe report\nfile1.txt wiped\nfile2.txt wiped";
    report.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
    // The trailing slash is deliberate: the file is expected at report.txt, without it.
    saveTo = dir.file("report.txt/");
    TLogCapture log;
    // The stream is read from its beginning, wherever it was left.
    EXPECT_EQ(show(report, "2026-12-13", true), text);
    EXPECT_TRUE(log.sink().Has(kv::TLogLevel::INFO,
                               "TFormWipeReport.ShowModalReport: Stream.size=" +
                                   std::to_string(text.size()) + "; wipeDate=2026-12-13"));
    EXPECT_EQ(ReadTextFile(dir.file("report.txt")), text);
    // The open hook receives the path of the saved file, not that of its folder.
    EXPECT_EQ(opened, std::vector<std::string>{dir.file("report.txt")});
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].back(), '/');
    EXPECT_EQ(form->result(), QDialog::Accepted);
}

TEST_F(WipeReportTest, AnEmptyReportShowsNothingLogsTheErrorAndOpensNothing) {
    kv::TMemoryStream report;
    saveTo = dir.file("empty.txt");
    TLogCapture log;
    EXPECT_EQ(show(report, "d", true), "");
    // Zero bytes copied counts as a failed save, even though a path was chosen.
    EXPECT_TRUE(log.sink().Has(kv::TLogLevel::ERROR,
                               "TFormWipeReport.ButtonSaveReportClick: Error saving files to " +
                                   *saveTo + ", bytesCopied=0"));
    EXPECT_TRUE(opened.empty());
}

TEST_F(WipeReportTest, CancelWritesAndLogsNothing) {
    kv::TMemoryStream report;
    report.WriteBuffer("x", 1);
    TLogCapture log;
    show(report, "d", true);
    // Shows that the dialog really was asked, so the checks below pass because of the cancel and
    // not because Save was never pressed.
    EXPECT_EQ(proposedNames.size(), 1u);
    EXPECT_FALSE(log.sink().HasAny("ButtonSaveReportClick"));
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(WipeReportTest, TheProposedNameHasNoSlashOrColonOfTheDate) {
    const std::string name = TFormWipeReport::ProposedFileName("12/13/2026-08:17:05");
    EXPECT_EQ(name, kv::trFmt("wipe_report_filename", std::string("12_13_2026-08_17_05")));
    // The comparison above would also hold if the translated text dropped its argument; this one
    // would not.
    EXPECT_NE(name.find("12_13_2026-08_17_05"), std::string::npos) << name;
    // What the save dialog is offered.
    kv::TMemoryStream report;
    show(report, "1/2/26 3:04", true);
    ASSERT_EQ(proposedNames.size(), 1u);
    // Slashes and the colon become underscores while the space stays. The name is recorded even
    // though the save is then cancelled.
    EXPECT_EQ(proposedNames[0], TFormWipeReport::ProposedFileName("1_2_26 3_04"));
}

TEST_F(WipeReportTest, AFileThatCannotBeCreatedIsToldNotThrown) {
    kv::TMemoryStream report;
    report.WriteBuffer("x", 1);
    // The parent folder does not exist, so creating the file fails.
    saveTo = dir.file("no-such-folder/report.txt");
    std::vector<std::string> errors;
    const auto previous = kv::setDialogMessageHandler(
        [&](const std::string&, const std::string& text, kv::TDialogMessageKind kind) {
            if (kind == kv::TDialogMessageKind::Error) {
                errors.push_back(text);
            }
        });
    TLogCapture log;
    show(report, "d", true);
    // The handler refers to the local errors list, so it has to be replaced before the test
    // returns.
    kv::setDialogMessageHandler(previous);
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_TRUE(log.sink().Has(kv::TLogLevel::ERROR, "TFormWipeReport.ButtonSaveReportClick: "));
    EXPECT_TRUE(opened.empty());
}

}  // namespace
}  // namespace kvtest::test_wipereportfrm
