// The scan report window over hand-written log files: the report's layout,
// a missing file, saving and opening a saved report again, copying, and
// printing to PDF files (a long report and a page too small for it).
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QPageSize>
#include <QPlainTextEdit>
#include <QPrinter>
#include <QTextCursor>
#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "dialogs/reportform.h"
#include "dialogs/reportformat.h"
#include "foundation/config.h"
#include "foundation/lang.h"
#include "foundation/unicodestream.h"
#include "support/config.h"
#include "support/files.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

namespace kvtest::test_reportform {
namespace {

// The header lines the window puts before the report lines, and the footer.
constexpr size_t kHeaderLines = 5;

std::string LogLine(int n, const char* level, const std::string& text) {
    char time[16];
    std::snprintf(time, sizeof time, "12:%02d:%02d", (n / 60) % 60, n % 60);
    std::string padded = level;
    padded.resize(8, ' ');
    return std::string(time) + "  4711      " + padded + ":  " + text;
}

// The page count a PDF file states in its page tree.
int PdfPageCount(const std::string& path) {
    const std::string pdf = ReadTextFile(path);
    static const std::regex count(R"(/Type\s*/Pages[^>]*?/Count\s+(\d+))");
    std::smatch match;
    return std::regex_search(pdf, match, count) ? std::stoi(match[1]) : -1;
}

class ReportFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        form.setSaveFileChooser([this](const std::string&, const std::string& proposed) {
            proposedNames.push_back(proposed);
            return saveTo;
        });
        form.setOpenFileChooser(
            [this](const std::string&, const std::string&) { return openFrom; });
    }

    // A log file of the given lines, each ended by LF.
    std::string writeLog(const std::string& name, const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& line : lines) {
            text += line + "\n";
        }
        const std::string path = dir.file(name);
        WriteTextFile(path, text);
        return path;
    }

    // A log whose report holds n lines: REPORT lines among INFO lines.
    std::string writeReportLog(const std::string& name, int n) {
        std::vector<std::string> lines;
        for (int i = 0; i < n; ++i) {
            lines.push_back(LogLine(i, "INFO", "busy " + std::to_string(i)));
            lines.push_back(LogLine(i, "REPORT", "found file " + std::to_string(i)));
        }
        return writeLog(name, lines);
    }

    // Prints the view to a PDF file with the page size given.
    void printTo(const std::string& pdf, const QPageSize& page) {
        form.setPrintSetup([&](QPrinter& printer) {
            printer.setOutputFormat(QPrinter::PdfFormat);
            printer.setOutputFileName(QString::fromStdString(pdf));
            printer.setPageSize(page);
            printer.setPageMargins(QMarginsF(0, 0, 0, 0));
            return true;
        });
        form.PrintReport();
    }

    TTempDir dir;
    TLogCapture log;
    kv::TFormReport form;
    std::string saveTo;
    std::string openFrom;
    std::vector<std::string> proposedNames;
};

TEST_F(ReportFormTest, ReportOfALogWithoutReportLinesIsHeaderAndFooter) {
    const std::string logFile =
        writeLog("quiet.log", {LogLine(1, "INFO", "start"), LogLine(2, "DEBUG", "x")});
    form.ShowReport(logFile);
    EXPECT_TRUE(form.isVisible());
    const std::vector<std::string> lines = form.reportLines();
    ASSERT_EQ(lines.size(), kHeaderLines + 1);
    EXPECT_EQ(lines[0], "frmreport_header1");
    EXPECT_EQ(lines[3], "");  // after the copyright line
    EXPECT_EQ(lines.back(), "frmreport_footer1");
    EXPECT_EQ(form.windowTitle().toStdString(),
              "frmreport_caption - " + kv::ShortenPathForDisplay(logFile, 40));
    EXPECT_TRUE(log.sink().HasLine("INFO: TFormReport.ShowReport: showing " + logFile));
    EXPECT_TRUE(log.sink().HasLine("INFO: TFormReport.ExtractReport: done. Error=0"));
}

// The notice line takes the configured year and company, in that order; a
// configuration without them leaves only the notice's own words.
TEST_F(ReportFormTest, CopyrightLineNamesTheConfiguredYearAndCompany) {
    // The program's English texts and a test configuration for this test
    // only: the others see the bare keys.
    struct TEnglish {
        TEnglish() {
            setenv("LANGUAGE", "en", 1);
            kv::globalLanguage = std::make_unique<kv::TLanguage>();
            kv::globalLanguage->setLanguageFolder(KV_SOURCE_DIR "/resources", "lang");
        }
        ~TEnglish() {
            kv::globalConfig.reset();
            kv::globalLanguage = std::make_unique<kv::TLanguage>();
            unsetenv("LANGUAGE");
        }
    } english;
    const struct {
        const char* config;
        const char* line;
    } cases[] = {
        {"[about]\nyear=2026\ncompany=Kestrel Works\n", "Copyright (c) 2026 Kestrel Works"},
        {"", "Copyright (c)  "},
    };
    const std::string logFile = writeLog("quiet.log", {LogLine(1, "INFO", "start")});
    for (const auto& c : cases) {
        useTestConfig(dir.file("default.ini"), c.config, dir.file("user.ini"));
        form.ShowReport(logFile);
        const std::vector<std::string> lines = form.reportLines();
        ASSERT_GT(lines.size(), 2u);
        EXPECT_EQ(lines[2], c.line) << c.config;
    }
}

TEST_F(ReportFormTest, MissingLogFileLeavesTheViewAsItWas) {
    form.ShowReport(writeReportLog("first.log", 3));
    const std::vector<std::string> before = form.reportLines();
    form.hide();
    const std::string missing = dir.file("gone.log");
    form.ShowReport(missing);
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(form.reportLines(), before);
    EXPECT_TRUE(
        log.sink().HasLine("ERROR: TFormReport.ShowReport: " + missing + " does not exist!"));
}

TEST_F(ReportFormTest, SavedReportOpensInsideANewHeaderAndFooter) {
    form.ShowReport(writeReportLog("scan.log", 3));
    const std::vector<std::string> report = form.reportLines();
    ASSERT_EQ(report.size(), kHeaderLines + 3 + 1);
    EXPECT_NE(report[kHeaderLines].find("found file 0"), std::string::npos);

    saveTo = dir.file("saved.txt");
    form.SaveReport();
    ASSERT_EQ(proposedNames.size(), 1u);
    const std::string& proposed = proposedNames[0];
    EXPECT_EQ(proposed.substr(proposed.size() - 4), ".txt");
    EXPECT_EQ(proposed.find_first_of(" :/"), std::string::npos) << proposed;
    std::string expected;
    for (const std::string& line : report) {
        expected += line + "\n";
    }
    EXPECT_EQ(ReadTextFile(saveTo), expected);

    openFrom = saveTo;
    form.Openreport();
    EXPECT_EQ(form.LogFileName(), saveTo);
    const std::vector<std::string> reopened = form.reportLines();
    ASSERT_EQ(reopened.size(), kHeaderLines + report.size() + 1);
    EXPECT_EQ(std::vector<std::string>(reopened.begin() + kHeaderLines, reopened.end() - 1),
              report);
    EXPECT_EQ(reopened.back(), "frmreport_footer1");
}

TEST_F(ReportFormTest, EmptyViewIsNeitherSavedNorPrinted) {
    bool printAsked = false;
    form.setPrintSetup([&](QPrinter&) {
        printAsked = true;
        return false;
    });
    saveTo = dir.file("never.txt");
    form.SaveReport();
    form.PrintReport();
    EXPECT_TRUE(proposedNames.empty());
    EXPECT_FALSE(printAsked);
    EXPECT_FALSE(log.sink().HasAny("TFormReport"));
}

TEST_F(ReportFormTest, CopiesTheSelectionOrElseEverything) {
    form.ShowReport(writeReportLog("copy.log", 2));
    form.MenuItemCopyClick();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), form.RichMemo->toPlainText());

    QTextCursor cursor = form.RichMemo->document()->find("frmreport_footer1");
    ASSERT_FALSE(cursor.isNull());
    form.RichMemo->setTextCursor(cursor);
    form.MenuItemCopyClick();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "frmreport_footer1");
}

// The measures of an A4 page without margins, as the window prints: the
// line height of the view's font made 3 points smaller and the advance of the
// title.
struct TA4Measures {
    int width, height, lineHeight, titleAdvance;
};

TA4Measures MeasureA4(const QFont& viewFont) {
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setPageSize(QPageSize(QPageSize::A4));
    printer.setPageMargins(QMarginsF(0, 0, 0, 0));
    QFont font = viewFont;
    font.setPointSizeF(font.pointSizeF() - 3);
    QFont title = font;
    title.setPointSize(16);
    title.setBold(true);
    title.setUnderline(true);
    return {printer.width(), printer.height(), QFontMetrics(font, &printer).height(),
            2 * QFontMetrics(title, &printer).height()};
}

// The page numbers "n/N" must agree with the pages printed: the PDF has as
// many pages as the plan says, for a 200-line report and for reports that
// end exactly at the bottom of a page or one line after it.
TEST_F(ReportFormTest, LongReportPrintsOnThePagesItsPlanCounts) {
    const TA4Measures m = MeasureA4(form.RichMemo->font());
    const int top = m.height * 5 / 100;
    const int bottom = m.height * 8 / 100;
    const int room = m.height - top - bottom;
    // Body lines (all but the title) that fill the first two pages exactly.
    const int firstPage = (room - m.titleAdvance + m.lineHeight - 1) / m.lineHeight;
    const int twoPages = firstPage + (room + m.lineHeight - 1) / m.lineHeight;
    struct Case {
        int reportLines;
        int pages;  // -1: as the plan says
    };
    const Case cases[] = {{200, -1}, {twoPages + 1, 2}, {twoPages + 2, 3}};
    int n = 0;
    for (const Case& c : cases) {
        const int logReportLines = c.reportLines - static_cast<int>(kHeaderLines) - 1;
        form.ShowReport(writeReportLog("long" + std::to_string(n) + ".log", logReportLines));
        ASSERT_EQ(form.reportLines().size(), static_cast<size_t>(c.reportLines));
        const std::string pdf = dir.file("long" + std::to_string(n++) + ".pdf");
        printTo(pdf, QPageSize(QPageSize::A4));
        const kv::TReportPrintPlan plan =
            kv::PlanReportPrint(m.width, m.height, m.lineHeight, m.titleAdvance, c.reportLines - 1);
        ASSERT_TRUE(plan.fits);
        const int expected = c.pages < 0 ? plan.pageCount : c.pages;
        EXPECT_GE(expected, 2);
        EXPECT_EQ(plan.pageCount, expected) << c.reportLines;
        EXPECT_EQ(form.printedPageCount(), expected) << c.reportLines;
        EXPECT_EQ(PdfPageCount(pdf), expected) << c.reportLines;
    }
    EXPECT_TRUE(log.sink().HasLine("INFO: TFormReport.PrintReport: printing 200 lines"));
    EXPECT_TRUE(log.sink().HasLine("INFO: TFormReport.PrintReport: done"));
}

TEST_F(ReportFormTest, PageTooSmallForTenLinesPrintsNothing) {
    form.ShowReport(writeReportLog("tiny.log", 20));
    const std::string pdf = dir.file("tiny.pdf");
    printTo(pdf, QPageSize(QSizeF(4, 4), QPageSize::Millimeter));
    EXPECT_EQ(form.printedPageCount(), 0);
    EXPECT_LE(PdfPageCount(pdf), 1);
    EXPECT_TRUE(log.sink().HasLine("INFO: TFormReport.PrintReport: done"));
}

}  // namespace
}  // namespace kvtest::test_reportform
