// The reasons a carved file is named for where its end is not where its
// format puts it: cut by the disk's end or the largest carved size, or of a
// type without a known end.
#include "carving/rawanalyser.h"
#include "foundation/format.h"

namespace kv {

std::string TRawAnalyser::cutByDiskEnd(int64_t bytesPast) {
    return Format("cut by the disk's end: its format puts its end %d bytes further", bytesPast);
}

std::string TRawAnalyser::cutWithoutKnownEnd(int64_t size) {
    return Format("cut by the disk's end after %d bytes: its type has no known end", size);
}

std::string TRawAnalyser::ranToNextFile() {
    return "its type has no known end: it runs to the next file found and may hold bytes past "
           "its own end";
}

std::string TRawAnalyser::endsWithItsMap() {
    return "its type has no known end: it ends where its block map on the ext2/3 volume ends and "
           "may hold the rest of its last block";
}

std::string TRawAnalyser::endBeforeStart(int64_t size) {
    return Format(
        "its end was read before its start: saved as its first %d bytes, up to the next file "
        "found or its first block's end; the rest is likely elsewhere",
        size);
}

std::string TRawAnalyser::cutBySizeLimit(int64_t limit) {
    return Format("cut to the largest size of a file found by its content (%d bytes)", limit);
}

}  // namespace kv
