#include "carving/analysers/xzstreamend.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "carving/datastream.h"
#include "foundation/byteorder.h"

namespace kv {

namespace {

constexpr std::array<uint8_t, 6> kMagic = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
constexpr int64_t kHeaderSize = 12;
constexpr int64_t kFooterSize = 12;
// The smallest index: its indicator, a count of 0, padding and its CRC-32.
constexpr int64_t kSmallestIndex = 8;
// Streams laid one after another in a member, followed back to the first.
constexpr int32_t kMaxStreams = 64;
// The zeros that may pad a stream; more are no padding a writer leaves.
constexpr int64_t kMaxPadding = 4096;
// An index this long would list millions of blocks.
constexpr int64_t kMaxIndex = 16 << 20;

uint32_t crc32Of(const uint8_t* bytes, size_t count) {
    return static_cast<uint32_t>(::crc32(0L, bytes, static_cast<uInt>(count)));
}

// A multibyte integer of the index: 7 bits a byte, the last without its
// high bit, at most 9 bytes, no trailing zero byte.
std::optional<uint64_t> readNumber(const std::vector<uint8_t>& bytes, size_t& at) {
    uint64_t value = 0;
    for (size_t i = 0; i < 9 && at < bytes.size(); ++i) {
        const uint8_t b = bytes[at++];
        value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) {
            return (b == 0 && i > 0) ? std::nullopt : std::optional<uint64_t>(value);
        }
    }
    return std::nullopt;
}

// The bytes its blocks take, as the index lists them; nullopt when the index
// is not one.
std::optional<int64_t> blocksSize(const std::vector<uint8_t>& index) {
    if (index.size() < kSmallestIndex || index.front() != 0 ||
        crc32Of(index.data(), index.size() - 4) != GetLE32(index.data() + index.size() - 4)) {
        return std::nullopt;
    }
    size_t at = 1;
    const std::optional<uint64_t> count = readNumber(index, at);
    if (!count || *count > index.size()) {
        return std::nullopt;
    }
    int64_t total = 0;
    for (uint64_t i = 0; i < *count; ++i) {
        const std::optional<uint64_t> unpadded = readNumber(index, at);
        const std::optional<uint64_t> uncompressed = readNumber(index, at);
        if (!unpadded || !uncompressed || *unpadded < 5 || *unpadded > (uint64_t{1} << 62)) {
            return std::nullopt;
        }
        total += static_cast<int64_t>((*unpadded + 3) & ~uint64_t{3});
        if (total < 0 || total > (int64_t{1} << 62)) {
            return std::nullopt;
        }
    }
    const size_t padded = (at + 3) & ~size_t{3};
    if (padded + 4 != index.size() ||
        !std::all_of(index.begin() + static_cast<std::ptrdiff_t>(at),
                     index.begin() + static_cast<std::ptrdiff_t>(padded),
                     [](uint8_t b) { return b == 0; })) {
        return std::nullopt;
    }
    return total;
}

// Whether a stream header with flags lies at begin (its CRC-32 holding).
bool headerAt(TDataStream& stream, int64_t begin, std::array<uint8_t, 2>& flags) {
    const uint8_t* header = stream.SetPosition(begin) >= 0 ? stream.getData(kHeaderSize) : nullptr;
    if (header == nullptr || !std::equal(kMagic.begin(), kMagic.end(), header) || header[6] != 0 ||
        header[7] > 0x0F || crc32Of(header + 6, 2) != GetLE32(header + 8)) {
        return false;
    }
    flags = {header[6], header[7]};
    return true;
}

// Where the stream whose footer ends at end begins, by its index, its
// header's flags being the footer's; -1 when no footer ends there, its index
// is not one, or the stream would begin before floor.
int64_t streamStart(TDataStream& stream, int64_t end, int64_t floor) {
    const uint8_t* footer =
        stream.SetPosition(end - kFooterSize) >= 0 ? stream.getData(kFooterSize) : nullptr;
    if (footer == nullptr || footer[10] != 'Y' || footer[11] != 'Z' ||
        crc32Of(footer + 4, 6) != GetLE32(footer)) {
        return -1;
    }
    const std::array<uint8_t, 2> footerFlags = {footer[8], footer[9]};
    const int64_t indexSize = (int64_t{GetLE32(footer + 4)} + 1) * 4;
    const int64_t indexStart = end - kFooterSize - indexSize;
    if (indexSize > kMaxIndex || indexStart - kHeaderSize < floor ||
        stream.SetPosition(indexStart) < 0) {
        return -1;
    }
    std::vector<uint8_t> index(static_cast<size_t>(indexSize));
    for (size_t done = 0; done < index.size();) {
        const auto chunk =
            static_cast<int32_t>(std::min<size_t>(index.size() - done, TDataStream::MaxReadCount));
        if (stream.Read(chunk, index.data() + done) != chunk) {
            return -1;
        }
        done += static_cast<size_t>(chunk);
    }
    const std::optional<int64_t> blocks = blocksSize(index);
    const int64_t start = blocks ? indexStart - *blocks - kHeaderSize : -1;
    std::array<uint8_t, 2> headerFlags{};
    return start >= floor && headerAt(stream, start, headerFlags) && headerFlags == footerFlags
               ? start
               : -1;
}

// Where the zeros before end (whole 4-byte words) begin.
int64_t beforePadding(TDataStream& stream, int64_t end, int64_t floor) {
    int64_t at = end;
    while (at - 4 >= floor && end - at < kMaxPadding) {
        const uint8_t* word = stream.SetPosition(at - 4) >= 0 ? stream.getData(4) : nullptr;
        if (word == nullptr || GetLE32(word) != 0) {
            break;
        }
        at -= 4;
    }
    return at;
}

}  // namespace

TStreamEnd xzStreamEndsAt(TDataStream& stream, int64_t begin, int64_t end) {
    std::array<uint8_t, 2> flags{};
    if (!headerAt(stream, begin, flags)) {
        return TStreamEnd::NotIt;
    }
    // From the last stream back to the first: each footer leads to its
    // stream's header, where the stream before may end.
    int64_t at = end;
    for (int32_t streams = 0; streams < kMaxStreams; ++streams) {
        at = beforePadding(stream, at, begin);
        const int64_t start = streamStart(stream, at, begin);
        if (start == begin) {
            return TStreamEnd::EndsThere;
        }
        if (start < begin) {
            return TStreamEnd::NoEnd;
        }
        at = start;
    }
    return TStreamEnd::NoEnd;
}

}  // namespace kv
