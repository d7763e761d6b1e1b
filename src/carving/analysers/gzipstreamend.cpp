/*
 * Follows a chain of gzip members from begin and tells whether one of them finishes exactly at
 * end. For each member, gzipMemberData checks the header and finds where the compressed data
 * starts, the walker finds where that data stops, and the trailer's length is compared with the
 * walked count; the byte after the trailer is the next member's start. The helpers report failure
 * as -1 and set the stream position before they read.
 */
#include "carving/analysers/gzipstreamend.h"

#include <algorithm>

#include "carving/analysers/deflatewalk.h"
#include "carving/datastream.h"
#include "foundation/byteorder.h"

namespace kv {

namespace {

constexpr int32_t kGzipFixedHeader = 10;
constexpr int32_t kGzipTrailerSize = 8;
constexpr uint8_t kGzipHeaderCrc = 0x02;
constexpr uint8_t kGzipExtra = 0x04;
constexpr uint8_t kGzipName = 0x08;
constexpr uint8_t kGzipComment = 0x10;
constexpr uint8_t kGzipReserved = 0xE0;
// A name or comment longer than this is no header a writer makes.
constexpr int64_t kGzipMaxText = 4096;
// Members laid one after another, followed to the last.
constexpr int32_t kGzipMaxMembers = 64;

// Where a zero-terminated text from at ends (one past its zero); -1 when
// none ends before end.
int64_t pastGzipText(TDataStream& stream, int64_t at, int64_t end) {
    // The minimum is taken in 64 bits before narrowing, so a distant end cannot overflow the
    // count; from end onwards the count is zero or less and nothing is read.
    const auto count = static_cast<int32_t>(std::min(kGzipMaxText, end - at));
    const uint8_t* text =
        count > 0 && stream.SetPosition(at) >= 0 ? stream.getData(count) : nullptr;
    const uint8_t* zero = text != nullptr ? std::find(text, text + count, uint8_t{0}) : nullptr;
    // With at 10 and the text a.txt, the zero has index 5 and the result is 16.
    return zero != nullptr && zero != text + count ? at + (zero - text) + 1 : -1;
}

// Where the deflate data of the member header at at begins; -1 when no
// header lies there.
int64_t gzipMemberData(TDataStream& stream, int64_t at, int64_t end) {
    const uint8_t* header = at + kGzipFixedHeader <= end && stream.SetPosition(at) >= 0
                                ? stream.getData(kGzipFixedHeader)
                                : nullptr;
    if (header == nullptr || header[0] != 0x1F || header[1] != 0x8B || header[2] != 8 ||
        (header[3] & kGzipReserved) != 0) {
        return -1;
    }
    const uint8_t flags = header[3];
    int64_t data = at + kGzipFixedHeader;
    // The optional fields lie in this order, each beginning where the last ended, and a -1 passes
    // through the later tests unchanged.
    if ((flags & kGzipExtra) != 0) {
        const uint8_t* size =
            data + 2 <= end && stream.SetPosition(data) >= 0 ? stream.getData(2) : nullptr;
        // The size does not count its own two bytes: 6 in a member at 0 gives 10 + 2 + 6 = 18.
        data = size != nullptr ? data + 2 + GetLE16(size) : -1;
    }
    if (data >= 0 && (flags & kGzipName) != 0) {
        data = pastGzipText(stream, data, end);
    }
    if (data >= 0 && (flags & kGzipComment) != 0) {
        data = pastGzipText(stream, data, end);
    }
    if (data >= 0 && (flags & kGzipHeaderCrc) != 0) {
        data += 2;
    }
    // The extra size and the header check value advance data unchecked, so a header that reaches
    // end is refused here.
    return data >= 0 && data < end ? data : -1;
}

}  // namespace

TStreamEnd gzipStreamEndsAt(TComfortDataStream& stream, TDeflateWalk& walker, int64_t begin,
                            int64_t end) {
    int64_t at = begin;
    for (int32_t members = 0; members < kGzipMaxMembers; ++members) {
        const int64_t data = gzipMemberData(stream, at, end);
        if (data < 0) {
            // Once one member has held, a missing header no longer means NotIt.
            return members == 0 ? TStreamEnd::NotIt : TStreamEnd::NoEnd;
        }
        // The limit leaves room for the trailer before end.
        const TDeflateWalk::TResult walked = walker.walk(stream, data, end - kGzipTrailerSize);
        const uint8_t* trailer = walked.ended && stream.SetPosition(walked.end) >= 0
                                     ? stream.getData(kGzipTrailerSize)
                                     : nullptr;
        // The trailer holds the length modulo 2^32: 4294967301 inflated bytes compare as 5.
        if (trailer == nullptr || GetLE32(trailer + 4) != static_cast<uint32_t>(walked.inflated)) {
            return TStreamEnd::NoEnd;
        }
        at = walked.end + kGzipTrailerSize;
        if (at == end) {
            return TStreamEnd::EndsThere;
        }
    }
    return TStreamEnd::NoEnd;
}

}  // namespace kv
