#include "carving/analysers/pngstreamanalyser.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "carving/datastream.h"
#include "carving/sigmatcher.h"
#include "foundation/byteorder.h"
#include "foundation/format.h"

namespace kv {

namespace {

constexpr char kPngSignature[] = "\x89PNG\r\n\x1A\n";
constexpr int32_t kSignatureSize = 8;
// Length and type before a chunk's data, the CRC after it.
constexpr int32_t kChunkHead = 8;
constexpr int64_t kChunkCrc = 4;
// The chunk read for its CRC this much at a time.
constexpr int64_t kPngCrcPiece = 64 << 10;

// Whether the CRC after the chunk at at (its data length bytes) holds over
// its type and data; nullopt when they cannot be read.
std::optional<bool> pngChunkCrcHolds(TFileBytes& bytes, int64_t at, int64_t length) {
    std::vector<uint8_t> piece(static_cast<size_t>(std::min(kPngCrcPiece, length + 4)));
    uLong crc = crc32(0L, Z_NULL, 0);
    // From the type on: 4 bytes of type, then the data.
    for (int64_t done = 0; done < length + 4;) {
        const int64_t count = std::min<int64_t>(kPngCrcPiece, length + 4 - done);
        if (!bytes.read(at + 4 + done, piece.data(), count)) {
            return std::nullopt;
        }
        crc = crc32(crc, piece.data(), static_cast<uInt>(count));
        done += count;
    }
    std::array<uint8_t, kChunkCrc> stored{};
    if (!bytes.read(at + kChunkHead + length, stored.data(), kChunkCrc)) {
        return std::nullopt;
    }
    return GetBE32(stored.data()) == static_cast<uint32_t>(crc);
}

}  // namespace

const TStreamAnalyserRow& pngStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TPNGStreamAnalyser",
        {{"image/png", "png", "ico_photoicon", "PNG image"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TPNGStreamAnalyser>(); }};
    return row;
}

TPNGStreamAnalyser::TPNGStreamAnalyser() : TStreamAnalyser("TPNGStreamAnalyser") {
    AddMimeEntries(pngStreamAnalyserRow().mimeEntries);
}

void TPNGStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    matcher.AddSignature(analyserIndex, std::string_view(kPngSignature, kSignatureSize), 0);
}

bool TPNGStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    const int64_t start = stream.Position();
    if (!stream.matchString(std::string_view(kPngSignature, kSignatureSize))) {
        return false;
    }
    // The walk reads each chunk's head and steps over its data: one far
    // from the scan (the last of a file whose blocks lie apart) is read
    // alone, not in a whole cache line.
    const TSparseReads sparse(stream);
    int64_t stop = 0;
    // Every chunk moves the position on by at least twelve bytes, so the
    // walk ends at the disk's end or at MaxStreamSize, whatever the chain
    // holds.
    while (stream.Position() - start <= MaxStreamSize) {
        // Length and type in one read: a chain that runs off the disk ends
        // here without a read error per byte.
        const uint8_t* head = stream.getData(kChunkHead);
        if (head == nullptr) {
            break;
        }
        const uint32_t length = GetBE32(head);
        std::memcpy(chunkType_, head + 4, sizeof chunkType_);
        // Chunk types are four ASCII letters: anything else is not this
        // file's chain (zeros after a cut, another file's bytes).
        bool validType = true;
        for (const char c : chunkType_) {
            validType = validType && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
        }
        if (!validType) {
            break;
        }
        if (stream.Seek(static_cast<int64_t>(length) + kChunkCrc, TSeekOrigin::soCurrent) < 0) {
            break;
        }
        if (std::memcmp(chunkType_, "IEND", 4) == 0) {
            stop = stream.Position() - 1;
            break;
        }
    }
    result.MimeType = "image/png";
    result.start = start;
    result.stop = stop;
    result.IsMinimumStop = stop == 0;
    result.Broken = stop == 0 ? "no end chunk (IEND): its chunks break off before it" : "";
    result.analyser = this;
    stream.setLittleEndian(true);
    return true;
}

TStreamAnalyser::TBytesCheck TPNGStreamAnalyser::CheckBytes(TFileBytes& bytes,
                                                            const TAnalyseResult& /*result*/,
                                                            int64_t from, int64_t to) {
    // Only the chunks that reach into [from, to) are read whole; the chain
    // before them is stepped over by its lengths.
    TBytesCheck check;
    for (int64_t at = kSignatureSize; at < to && at + kChunkHead <= bytes.size();) {
        std::array<uint8_t, kChunkHead> head{};
        if (!bytes.read(at, head.data(), kChunkHead)) {
            return check;
        }
        const int64_t length = GetBE32(head.data());
        const int64_t next = at + kChunkHead + length + kChunkCrc;
        if (next > bytes.size()) {
            return check;
        }
        const std::optional<bool> holds =
            next > from ? pngChunkCrcHolds(bytes, at, length) : std::nullopt;
        if (holds == false) {
            // A type read from the disk is told as letters only.
            std::string type(reinterpret_cast<const char*>(head.data()) + 4, 4);
            std::replace_if(
                type.begin(), type.end(),
                [](char c) { return std::isalpha(static_cast<unsigned char>(c)) == 0; }, '?');
            check.failed = Format("the CRC of its chunk %s at byte %d fails", type, at);
            return check;
        }
        check.held += holds == true ? 1 : 0;
        at = next;
    }
    return check;
}

}  // namespace kv
