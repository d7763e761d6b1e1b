// The last guard on what a carving scan puts out. Files found by their
// content may overlap (a file inside another is carved as a file of its own,
// and a length claim hides nothing), so on a disk built or damaged to hold
// many starts the carved files could add up to many times the disk and fill
// the destination of a save long before the scan ends. The analysers' own
// rules keep real disks far below the limit; past it a carved file is left
// out, and what was left out is counted so that the scan can tell it.
#pragma once

#include <cstdint>

namespace kv {

class TCarvedOutputLimit {
public:
    // The carved files together stay within this multiple of the scanned
    // size.
    static constexpr int64_t Factor = 2;

    // A new scan over scannedBytes bytes; nothing carved yet.
    void reset(int64_t scannedBytes);
    // True when a file of the size fits within the limit, which it then
    // takes; false counts it as left out.
    bool take(int64_t size);

    int64_t limit() const { return limit_; }
    int64_t carvedBytes() const { return carved_; }
    int64_t leftOutFiles() const { return leftOutFiles_; }
    int64_t leftOutBytes() const { return leftOutBytes_; }

private:
    int64_t limit_ = 0;
    int64_t carved_ = 0;
    int64_t leftOutFiles_ = 0;
    int64_t leftOutBytes_ = 0;
};

}  // namespace kv
