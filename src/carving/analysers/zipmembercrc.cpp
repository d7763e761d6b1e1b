#include "carving/analysers/zipmembercrc.h"

#include <libdeflate.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "carving/streamanalyser.h"

namespace kv {

namespace {

constexpr int64_t kChunk = 64 * 1024;
// A member larger is not checked: the check is a doubt's confirmation, not
// a decoder's work.
constexpr int64_t kLargestChecked = int64_t{16} << 20;
constexpr int64_t kLargestCompressed = int64_t{1} << 20;
constexpr size_t kKept = size_t{1} << 20;

std::optional<bool> storedCrcHolds(TFileBytes& bytes, const TZipMember& member) {
    if (member.compressed != member.size) {
        return false;
    }
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min(kChunk, member.compressed)));
    uint32_t crc = 0;
    for (int64_t at = 0; at < member.compressed;) {
        const int64_t count = std::min(kChunk, member.compressed - at);
        if (!bytes.read(member.dataAt + at, chunk.data(), count)) {
            return std::nullopt;
        }
        crc = libdeflate_crc32(crc, chunk.data(), static_cast<size_t>(count));
        at += count;
    }
    return crc == member.crc;
}

// The buffers and the decompressor of a thread's checks, kept: a check is
// made per member, and an archive holds thousands of small ones.
struct TInflateBuffers {
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> decompressor{
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor};
};

std::optional<bool> deflatedCrcHolds(TFileBytes& bytes, const TZipMember& member) {
    thread_local TInflateBuffers buffers;
    if (!buffers.decompressor) {
        return std::nullopt;
    }
    // Read whole, inflated in one call: its data must hold one deflate
    // stream that ends within it and gives exactly its stated size.
    buffers.in.resize(static_cast<size_t>(member.compressed));
    if (member.compressed > 0 && !bytes.read(member.dataAt, buffers.in.data(), member.compressed)) {
        return std::nullopt;
    }
    buffers.out.resize(static_cast<size_t>(member.size));
    size_t used = 0;
    size_t made = 0;
    const libdeflate_result status = libdeflate_deflate_decompress_ex(
        buffers.decompressor.get(), buffers.in.data(), buffers.in.size(), buffers.out.data(),
        buffers.out.size(), &used, &made);
    const bool holds = status == LIBDEFLATE_SUCCESS && made == static_cast<size_t>(member.size) &&
                       libdeflate_crc32(0, buffers.out.data(), made) == member.crc;
    // A large member's room is not kept between checks.
    if (buffers.out.capacity() > kKept) {
        buffers.in = {};
        buffers.out = {};
    }
    // Otherwise not deflate data, cut short, more than it states, or other
    // bytes.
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
