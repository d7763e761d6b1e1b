#include "carving/analysers/zipmembercrc.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include "carving/streamanalyser.h"

namespace kv {

namespace {

constexpr int64_t kChunk = 64 * 1024;
// A member larger is not checked: the check is a doubt's confirmation, not
// a decoder's work.
constexpr int64_t kLargestChecked = int64_t{16} << 20;
constexpr int64_t kLargestCompressed = int64_t{1} << 20;

std::optional<bool> storedCrcHolds(TFileBytes& bytes, const TZipMember& member) {
    if (member.compressed != member.size) {
        return false;
    }
    std::vector<uint8_t> chunk(static_cast<size_t>(kChunk));
    uLong crc = crc32(0, nullptr, 0);
    for (int64_t at = 0; at < member.compressed;) {
        const int64_t count = std::min(kChunk, member.compressed - at);
        if (!bytes.read(member.dataAt + at, chunk.data(), count)) {
            return std::nullopt;
        }
        crc = crc32(crc, chunk.data(), static_cast<uInt>(count));
        at += count;
    }
    return crc == member.crc;
}

std::optional<bool> deflatedCrcHolds(TFileBytes& bytes, const TZipMember& member) {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
        return std::nullopt;
    }
    std::vector<uint8_t> in(static_cast<size_t>(kChunk));
    std::vector<uint8_t> out(static_cast<size_t>(kChunk));
    uLong crc = crc32(0, nullptr, 0);
    int64_t read = 0;
    int64_t produced = 0;
    int status = Z_OK;
    std::optional<bool> holds;
    while (!holds) {
        if (z.avail_in == 0) {
            const int64_t count = std::min(kChunk, member.compressed - read);
            if (count <= 0) {
                holds = false;  // its data ends before its deflate stream does
                break;
            }
            if (!bytes.read(member.dataAt + read, in.data(), count)) {
                break;
            }
            read += count;
            z.next_in = in.data();
            z.avail_in = static_cast<uInt>(count);
        }
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        status = inflate(&z, Z_NO_FLUSH);
        const int64_t made = static_cast<int64_t>(out.size()) - z.avail_out;
        crc = crc32(crc, out.data(), static_cast<uInt>(made));
        produced += made;
        if (status == Z_STREAM_END) {
            holds = crc == member.crc && produced == member.size;
        } else if ((status != Z_OK && status != Z_BUF_ERROR) || produced > member.size) {
            holds = false;  // not deflate data, or more than it states
        }
    }
    inflateEnd(&z);
    return holds;
}

}  // namespace

std::optional<bool> zipMemberCrcHolds(TFileBytes& bytes, const TZipMember& member) {
    if (member.dataAt < 0 || member.compressed < 0 || member.size > kLargestChecked ||
        member.compressed > kLargestCompressed || member.dataAt > bytes.size() ||
        member.compressed > bytes.size() - member.dataAt) {
        return std::nullopt;
    }
    if (member.method == 0) {
        return storedCrcHolds(bytes, member);
    }
    if (member.method == 8) {
        return deflatedCrcHolds(bytes, member);
    }
    return std::nullopt;
}

}  // namespace kv
