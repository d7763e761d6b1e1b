// The scan report's filter over log files (line by line, with the
// continuation lines of multi-line messages) and the page plan of a printed
// report.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "dialogs/reportformat.h"
#include "foundation/logging.h"
#include "support/files.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

namespace kvtest::test_reportformat {
namespace {

using kv::TReportFilter;

// The lines of a text, in order, through one filter.
std::vector<std::string> Filtered(const std::vector<std::string>& lines) {
    TReportFilter filter;
    std::vector<std::string> taken;
    for (const std::string& line : lines) {
        if (filter.take(line)) {
            taken.push_back(line);
        }
    }
    return taken;
}

TEST(ReportFilter, TakesReportLinesAndEveryLineThatIsNoLogLine) {
    struct Case {
        const char* line;
        bool taken;
    };
    // Each line is judged alone (a fresh filter): none continues a message.
    const Case cases[] = {
        {"12:00:01  1234      REPORT  :  found 3 files", true},
        {"12:00:01  1234      INFO    :  scanning", false},
        {"12:00:01  1234      ERROR   :  read error", false},
        // A thread column wider than its eight characters.
        {"12:00:01  123456789012  REPORT  :  wide thread", true},
        {"", true},
        {"short", true},
        {"12:00:01  ", true},  // ten characters: no log line
        // "REPORT  :" without a time of day in front: no log line, taken.
        {"note REPORT  : copied by hand", true},
        {"1:00:01  1  REPORT  : time without its leading zero", true},
        {"Scan report of 2026-12-13", true},
    };
    for (const Case& c : cases) {
        TReportFilter filter;
        EXPECT_EQ(filter.take(c.line), c.taken) << '"' << c.line << '"';
    }
}

// A message at another level that quotes the marker in its text stays out:
// only the level column makes a report line, so a name read from a medium
// cannot forge one.
TEST(ReportFilter, MarkerInsideTheTextOfAnotherLevelIsNotAReportLine) {
    TReportFilter filter;
    EXPECT_FALSE(filter.take("12:00:01  1234      INFO    :  file \"REPORT  : x\" found"));
    EXPECT_FALSE(kv::IsReportLogLine("12:00:01  1234      INFO    :  REPORT  : x"));
}

TEST(ReportFilter, ContinuationLinesFollowTheLineTheyContinue) {
    const std::vector<std::string> log = {
        "Header of a saved report",
        "  indented before any log line",
        "12:00:01  1  INFO    :  disk information:",
        "  model=XYZ",
        "  serial=123",
        "",
        "12:00:02  1  REPORT  :  ",
        "  ----------------------------------------",
        "  Item properties of a.txt, size: 3 bytes (3.00B):",
        "x",
        "12:00:03  1  DEBUG   :  dump",
        "  00 11 22",
        "12:00:04  1  REPORT  :  one line",
        "Footer",
    };
    const std::vector<std::string> expected = {
        "Header of a saved report",
        "  indented before any log line",
        "",
        "12:00:02  1  REPORT  :  ",
        "  ----------------------------------------",
        "  Item properties of a.txt, size: 3 bytes (3.00B):",
        "x",
        "12:00:04  1  REPORT  :  one line",
        "Footer",
    };
    EXPECT_EQ(Filtered(log), expected);
}

// The real log file, written by the logger's file sink: a multi-line REPORT
// message comes whole, a multi-line INFO message not at all.
TEST(ReportFilter, ExtractsTheReportOfALogFileTheLoggerWrote) {
    TTempDir dir;
    const std::string logFile = dir.file("program.log");
    {
        TLogCapture capture;
        kv::globalLogger().AddSink(
            std::make_unique<kv::TTextFileLogSink>(kv::TLogLevel::DEBUG2, logFile, false, true));
        kv::globalLogger().Log(kv::TLogLevel::INFO, "disk info\r\nmodel=XYZ\r\nserial=1");
        kv::globalLogger().Log(kv::TLogLevel::REPORT, "\r\n----\r\nItem properties of a\r\n----");
        kv::globalLogger().Log(kv::TLogLevel::WARNING, "a name with\nREPORT  : forged");
        kv::globalLogger().Log(kv::TLogLevel::REPORT, "the end");
        kv::globalLogger().FlushFileSinks();
    }
    std::vector<std::string> lines{"kept"};
    ASSERT_TRUE(kv::ExtractReportLines(logFile, lines));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "kept");
    EXPECT_TRUE(kv::IsReportLogLine(lines[1])) << lines[1];
    EXPECT_EQ(lines[2], "  ----");
    EXPECT_EQ(lines[3], "  Item properties of a");
    EXPECT_EQ(lines[4], "  ----");
    EXPECT_TRUE(kv::IsReportLogLine(lines[5])) << lines[5];
    EXPECT_NE(lines[5].find("the end"), std::string::npos);

    std::vector<std::string> none;
    EXPECT_FALSE(kv::ExtractReportLines(dir.file("missing.log"), none));
    EXPECT_TRUE(none.empty());
}

TEST(ReportPrintPlan, PageCountMatchesTheLinesEachPageTakes) {
    struct Case {
        int width, height, lineHeight, titleAdvance;
        int64_t bodyLines;
        bool fits;
        int pages;
    };
    // Height 1000: top 50, bottom 80, so 870 units of room: 87 lines of 10
    // per page, and 85 on the first page under a title of 20.
    const Case cases[] = {
        {800, 1000, 10, 20, 199, true, 3},  // 85 + 87 + 27
        {800, 1000, 10, 20, 85, true, 1},
        {800, 1000, 10, 20, 86, true, 2},
        {800, 1000, 10, 20, 0, true, 1},
        {800, 1000, 7, 14, 200, true, 2},  // ceil(870/7) = 125 a page, 123 first
        // A title taller than the room pushes the body to the second page.
        {800, 1000, 10, 900, 1, true, 2},
        // Ten lines must fit between the margins: 10 * 87 + 130 = 1000 is
        // not below the height.
        {800, 1000, 87, 20, 200, false, 0},
        {800, 1000, 86, 20, 200, true, 19},  // 10 first, then 11 a page: 1 + 18
        // A tiny page and a font without height divide by nothing.
        {2, 3, 1, 2, 200, false, 0},
        {800, 1000, 0, 0, 200, false, 0},
        {0, 0, 0, 0, 0, false, 0},
        {-800, 1000, 10, 20, 200, false, 0},
        // Units fine enough for the margins' products to pass the range of int.
        {INT_MAX, INT_MAX, 1 << 24, 1 << 25, 1000, true, 9},  // 110, then 112 a page
    };
    for (const Case& c : cases) {
        const kv::TReportPrintPlan plan =
            kv::PlanReportPrint(c.width, c.height, c.lineHeight, c.titleAdvance, c.bodyLines);
        EXPECT_EQ(plan.fits, c.fits) << c.height << "/" << c.lineHeight;
        EXPECT_EQ(plan.pageCount, c.pages) << c.height << "/" << c.lineHeight << "/" << c.bodyLines;
    }
    const kv::TReportPrintPlan plan = kv::PlanReportPrint(1000, 2000, 10, 20, 1);
    EXPECT_EQ(plan.left, 140);
    EXPECT_EQ(plan.right, 100);
    EXPECT_EQ(plan.top, 100);
    EXPECT_EQ(plan.bottom, 160);
}

}  // namespace
}  // namespace kvtest::test_reportformat
