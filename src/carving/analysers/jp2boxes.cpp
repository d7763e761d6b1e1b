#include "carving/analysers/jp2boxes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "carving/datastream.h"
#include "carving/streamanalyser.h"
#include "foundation/byteorder.h"

namespace kv {

namespace {

constexpr std::string_view kNoCodestreamBox =
    "its boxes end before its codestream box ('jp2c'): it is likely in pieces";
constexpr std::string_view kCodestreamAstray =
    "its codestream does not end where its box does: it is likely in pieces";

constexpr uint8_t kMarker = 0xFF;
constexpr uint8_t kStartOfCodestream = 0x4F;
constexpr uint8_t kStartOfTile = 0x90;
constexpr uint8_t kEndOfCodestream = 0xD9;
// A tile-part's SOT marker segment: marker, length, tile index, the
// tile-part's length (from the marker's first byte), its index and count.
constexpr int32_t kSotSize = 12;
// Main header segments and tile-parts walked at most: 65535 tiles of up to
// 255 parts each.
constexpr int64_t kMostSegments = int64_t{65535} * 255;

// count bytes at at into out; false when they cannot all be read.
bool readAt(TComfortDataStream& stream, int64_t at, void* out, int32_t count) {
    return stream.Seek(at, TSeekOrigin::soBeginning) == at && stream.Read(count, out) == count;
}

}  // namespace

int64_t jp2CodestreamEnd(TComfortDataStream& stream, int64_t start, int64_t limit) {
    const int64_t last = std::min(stream.Size(), start + limit);
    uint8_t marker[kSotSize] = {};
    if (!readAt(stream, start, marker, 2) || marker[0] != kMarker ||
        marker[1] != kStartOfCodestream) {
        return -1;
    }
    int64_t at = start + 2;
    bool tiles = false;
    for (int64_t n = 0; n < kMostSegments && at + 2 <= last; ++n) {
        if (!readAt(stream, at, marker, 2) || marker[0] != kMarker) {
            return -1;
        }
        if (marker[1] == kEndOfCodestream) {
            return tiles ? at + 2 : -1;
        }
        if (marker[1] != kStartOfTile) {
            // The main header's marker segments come before the first tile.
            if (tiles || !readAt(stream, at + 2, marker + 2, 2) || GetBE16(marker + 2) < 2) {
                return -1;
            }
            at += 2 + GetBE16(marker + 2);
            continue;
        }
        tiles = true;
        if (!readAt(stream, at, marker, kSotSize)) {
            return -1;
        }
        const uint32_t partLength = GetBE32(marker + 6);
        if (partLength == 0) {
            // The last tile-part runs to the end marker; its packet data
            // holds no marker (an FF byte is never followed by one above
            // 8F there).
            const std::string_view end("\xFF\xD9", 2);
            stream.Seek(at + kSotSize, TSeekOrigin::soBeginning);
            return stream.findBytes(end, last - at - kSotSize) ? stream.Position() + 2 : -1;
        }
        if (partLength < kSotSize + 2) {
            return -1;
        }
        at += partLength;
    }
    return -1;
}

std::string jp2BoxesDoubt(TFileBytes& bytes) {
    static constexpr int64_t kHeader = 8;
    for (int64_t at = 0; at + kHeader <= bytes.size();) {
        uint8_t header[16] = {};
        if (!bytes.read(at, header, kHeader)) {
            break;
        }
        int64_t length = GetBE32(header);
        int64_t headerSize = kHeader;
        if (length == 1) {
            if (!bytes.read(at + kHeader, header + kHeader, 8)) {
                break;
            }
            length = static_cast<int64_t>(GetBE64(header + kHeader) & INT64_MAX);
            headerSize = 16;
        }
        const bool codestream = std::memcmp(header + 4, "jp2c", 4) == 0;
        if (length == 0 && codestream) {
            length = bytes.size() - at;  // it runs to the file's end
        }
        if (length < headerSize || length > bytes.size() - at) {
            break;
        }
        if (codestream) {
            uint8_t first[2] = {};
            uint8_t last[2] = {};
            const bool marked = length >= headerSize + 4 && bytes.read(at + headerSize, first, 2) &&
                                bytes.read(at + length - 2, last, 2) && first[0] == 0xFF &&
                                first[1] == 0x4F && last[0] == 0xFF && last[1] == 0xD9;
            return marked ? std::string() : std::string(kCodestreamAstray);
        }
        at += length;
    }
    return std::string(kNoCodestreamBox);
}

}  // namespace kv
