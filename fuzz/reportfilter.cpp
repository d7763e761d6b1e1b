// The scan report's extraction: any text file (a log file, a saved report or
// whatever the user opens) read line by line through the report filter, then
// the page plan of a print run from numbers taken from the input.
#include <cstring>
#include <string>
#include <vector>

#include "dialogs/reportformat.h"
#include "support/fuzzenv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvfuzz::InitFuzzProcess();
    kvfuzz::ClearScratchFolder();
    const std::string file = kvfuzz::WriteScratchFile("report.log", data, size);
    std::vector<std::string> lines;
    kvfuzz::Keep(kv::ExtractReportLines(file, lines) ? 1 : 0);
    kvfuzz::Keep(lines.size());
    int numbers[4] = {};
    std::memcpy(numbers, data, std::min(size, sizeof numbers));
    const kv::TReportPrintPlan plan = kv::PlanReportPrint(
        numbers[0], numbers[1], numbers[2], numbers[3], static_cast<int64_t>(lines.size()));
    kvfuzz::Keep(static_cast<uint64_t>(plan.pageCount));
    return 0;
}
