// The end of a ustar archive, found by walking its member headers: each
// header (its checksum checked) gives the size of the data after it (after
// the sparse maps of a GNU sparse member), and two
// zero blocks end the archive, which tar pads to a whole record of 20
// blocks. A walk that does not reach that end (a broken header, the disk's
// end, the size limit, or more members than it follows) leaves the end
// unknown.
//
// Work stays linear on a disk full of chained headers that never end: the
// headers of the last walk that did not end are kept, and a walk that meets
// one of them stops there, since it would fail the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv {

class TComfortDataStream;

class TTarWalk {
public:
    static constexpr int64_t BlockSize = 512;
    static constexpr int64_t RecordSize = 20 * BlockSize;
    // Archives of more members keep an unknown end.
    static constexpr size_t MaxMembers = 4096;

    // The archive's size from its first header at start; 0 when the walk
    // does not reach the archive's end within limit bytes.
    int64_t archiveSize(TComfortDataStream& stream, int64_t start, int64_t limit);
    // After a walk that did not reach the end: the bytes from its start to
    // the end of the last member it read, which the archive holds at least;
    // 0 when it read none (and after a walk that reached the end).
    int64_t walkedSize() const { return walked_; }
    // The last walk stopped at a block that is no member header, or at the
    // disk's end, before the end blocks (not at a limit of the walk).
    bool brokenOff() const { return brokenOff_; }
    // Where the last walk read member headers, in ascending order (the
    // first one at its start).
    const std::vector<int64_t>& headers() const { return headers_; }

private:
    // The data bytes after the header; -1 when the block is no valid header.
    // inside: a later member's header, which may be an old one without the
    // ustar mark.
    static int64_t memberDataSize(const uint8_t* header, bool inside);
    // The size a pax header's records of length bytes at at state for the
    // member after it; -1 when they state none.
    static int64_t paxStatedSize(TComfortDataStream& stream, int64_t at, int64_t length);
    static bool isZero(const uint8_t* block, int64_t count);
    // The size with the record's padding when the bytes up to the record's
    // end are zeros.
    static int64_t withPadding(TComfortDataStream& stream, int64_t start, int64_t end);
    bool metBefore(int64_t header) const;
    // Steps at past the sparse maps that follow a GNU sparse member's
    // header; false when they run past the disk's end or the limit.
    static bool pastSparseMaps(TComfortDataStream& stream, int64_t start, int64_t limit,
                               int64_t& at);

    std::vector<int64_t> unendedHeaders_;
    std::vector<int64_t> headers_;
    int64_t walked_ = 0;
    bool brokenOff_ = false;
};

}  // namespace kv
