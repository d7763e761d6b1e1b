#include "dialogs/reportformat.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <memory>

#include "foundation/textreader.h"
#include "foundation/unicodestream.h"

namespace kv {

bool IsLogLine(std::string_view line) {
    return line.size() > 10 && line[2] == ':' && line[5] == ':';
}

bool IsReportLogLine(std::string_view line) {
    if (!IsLogLine(line)) {
        return false;
    }
    // The thread column follows the time of day and two blanks; it is padded
    // to eight characters but may be longer, so the level column begins at
    // the first non-blank after the first run of two blanks past it.
    constexpr size_t kThreadColumn = 10;
    size_t pos = line.find("  ", kThreadColumn);
    if (pos == std::string_view::npos) {
        return false;
    }
    pos = line.find_first_not_of(' ', pos);
    return pos != std::string_view::npos &&
           line.substr(pos, kReportLevelField.size()) == kReportLevelField;
}

bool TReportFilter::take(std::string_view line) {
    if (IsLogLine(line)) {
        inMessage_ = true;
        messageTaken_ = IsReportLogLine(line);
        return messageTaken_;
    }
    const bool continuation = line.size() >= 2 && line[0] == ' ' && line[1] == ' ';
    if (inMessage_ && continuation) {
        return messageTaken_;
    }
    return true;
}

bool ExtractReportLines(const std::string& fileName, std::vector<std::string>& lines) {
    try {
        auto reader = std::make_unique<TTextReaderWriter>(fileName, fmOpenRead | fmShareDenyNone);
        if (reader->OpenFailed()) {
            return false;
        }
        TReportFilter filter;
        std::string line;
        while (!reader->Eof()) {
            reader->ReadLine(line);
            if (filter.take(line)) {
                lines.push_back(line);
            }
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

TReportPrintPlan PlanReportPrint(int width, int height, int lineHeight, int titleAdvance,
                                 int64_t bodyLines) {
    TReportPrintPlan plan;
    // In 64 bits: a printer's units may be fine enough for the products to
    // pass the range of int.
    plan.left = static_cast<int>(int64_t{width} * 14 / 100);
    plan.right = static_cast<int>(int64_t{width} * 10 / 100);
    plan.top = static_cast<int>(int64_t{height} * 5 / 100);
    plan.bottom = static_cast<int>(int64_t{height} * 8 / 100);
    // Checked before anything is divided by the line height: a page too
    // small for ten lines, or a font without height, prints nothing.
    plan.fits = width > 0 && lineHeight > 0 && titleAdvance >= 0 && bodyLines >= 0 &&
                int64_t{10} * lineHeight + plan.top + plan.bottom < height;
    if (!plan.fits) {
        return plan;
    }
    // A page takes the lines drawn at y = 0, L, 2L, ... while
    // top + y + bottom < height, that is ceil(room / L) lines.
    const int64_t room = int64_t{height} - plan.top - plan.bottom;
    const int64_t perPage = (room + lineHeight - 1) / lineHeight;
    // On the first page the title comes first; when it leaves no room the
    // body starts on the second page.
    const int64_t firstRoom = room - titleAdvance;
    const int64_t onFirst = firstRoom > 0 ? (firstRoom + lineHeight - 1) / lineHeight : 0;
    int64_t pages = 1;
    if (bodyLines > onFirst) {
        pages += (bodyLines - onFirst + perPage - 1) / perPage;
    }
    plan.pageCount = static_cast<int>(std::min<int64_t>(pages, INT32_MAX));
    return plan;
}

}  // namespace kv
