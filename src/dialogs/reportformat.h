// The scan report without a window: which lines of a log file belong to it,
// how they are read from the file, and how the report is laid out on printed
// pages. The report window builds on these; they need no display.
//
// A log line begins with its time of day "hh:nn:ss", then the thread column
// and the level column ("REPORT  :" for the report's own messages). A message
// that spans several lines continues on lines of their own that begin with
// two blanks; those belong to the report exactly when the line they continue
// does, so the dumps logged at other levels stay out of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// The level column of a report message, as the log file writes it.
inline constexpr std::string_view kReportLevelField = "REPORT  :";

// Longer than 10 characters, with ":" as the 3rd and 6th characters.
bool IsLogLine(std::string_view line);
// Whether the level column of a log line (after the time of day and the
// thread column) is the report's. A text that merely quotes the marker
// further on does not make a line a report line.
bool IsReportLogLine(std::string_view line);

// Decides line by line, in file order, what the report takes.
class TReportFilter {
public:
    // Log lines: taken when they are report lines. A line that continues a
    // log line's message (two leading blanks): taken when that log line was.
    // Any other line (empty and short lines, the header and footer lines of
    // a saved report) is taken unchanged.
    bool take(std::string_view line);

private:
    // The decision on the last log line; lines before any log line are no
    // continuation of anything.
    bool inMessage_ = false;
    bool messageTaken_ = false;
};

// Reads the file line by line (sharing allowed, so the logger may go on
// writing it) and appends every line the filter takes. False when the file
// cannot be opened or a read fails; the lines taken before stay appended.
bool ExtractReportLines(const std::string& fileName, std::vector<std::string>& lines);

// Where the lines of a printed report go, in printer units.
struct TReportPrintPlan {
    int left = 0;
    int right = 0;
    int top = 0;
    int bottom = 0;
    // False when ten lines do not fit between the top and bottom margins
    // (or the line height is not positive): nothing is drawn then.
    bool fits = false;
    int pageCount = 0;
};

// Margins of 14 % left, 10 % right, 5 % top and 8 % bottom. The first page
// begins with the title, which moves the body down by titleAdvance; a page
// takes lines at top + y while top + y + bottom stays below the height.
// The page count is the number of pages the body lines then fill, so the
// page numbers "n/N" agree with the pages printed.
TReportPrintPlan PlanReportPrint(int width, int height, int lineHeight, int titleAdvance,
                                 int64_t bodyLines);

}  // namespace kv
