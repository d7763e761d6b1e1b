// Helpers of the engine's operations: the counters of what a scan found.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/common.h"

namespace kv {

// A file found by its content that the carving scan left out: the name it
// would have had, its type, where it starts on the disk and its size.
struct TCarvedLeftOut {
    std::string Name;
    std::string MimeType;
    int64_t Offset = 0;
    int64_t Size = 0;
};

// What the analysers of the running scan have reported so far. The engine
// resets it at the start of a scan and hands it to the user interface with
// its statistics events.
class TRecoveryStatistic : public TBaseObject {
public:
    TRecoveryStatistic() : TBaseObject("TRecoveryStatistic") {}

    void reset();
    // One INFO line per counter.
    void logStatistic() const;

    int64_t TotalFilesFound = 0;
    int64_t TotalFoldersFound = 0;
    int64_t TotalVolumesFound = 0;
    int64_t TotalDisksFound = 0;
    int64_t TotalBytesFound = 0;
    // Carved files the carving scan left out because the carved files
    // together reached their limit (a multiple of the scanned size), and
    // their bytes.
    int64_t CarvedFilesLeftOut = 0;
    int64_t CarvedBytesLeftOut = 0;
    // The first of them, in the order the scan met them, for the user to
    // read by name; the log names every one.
    static constexpr size_t CarvedLeftOutNamed = 10;
    std::vector<TCarvedLeftOut> CarvedLeftOutFirst;
    // Carved files of types whose end is not known (no end mark, no length),
    // which run to the next file found or to the disk's end.
    int64_t CarvedFilesEndUnknown = 0;
    // Files found by their content that the carving scan still holds open,
    // waiting for where they end: counted in TotalFilesFound only once
    // completed (and only when kept), so while the scan runs the files found
    // so far are both. 0 once the scan has ended.
    int64_t CarvedFilesOpen = 0;

    // The files found so far, with the carved files still open: what a scan's
    // progress shows.
    int64_t filesFoundSoFar() const { return TotalFilesFound + CarvedFilesOpen; }
};

}  // namespace kv
