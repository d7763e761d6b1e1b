/*
 * Recognises RealAudio and RealMedia files and derives their length from their headers. Analyse
 * picks the kind from the first bytes, goes back to the start and lets ReadHeader check the header
 * of that kind; for RealMedia, WalkChunks then adds up the chunks behind it. The results meet in
 * headerSize_ and total_, from which Analyse computes the stop, or reports an open end when total_
 * is 0 or too large.
 */
#include "carving/analysers/rmstreamanalyser.h"

#include <array>

#include "carving/datastream.h"
#include "carving/sigmatcher.h"
#include "foundation/byteorder.h"

namespace kv {

namespace {

constexpr std::array<const char*, 5> kChunkIds = {"PROP", "MDPR", "CONT", "DATA", "INDX"};
// A chunk's identifier and size: a smaller size would step backwards.
constexpr uint32_t kChunkHeaderSize = 8;

bool isTopLevelChunk(const std::string& id) {
    for (const char* known : kChunkIds) {
        if (id == known) {
            return true;
        }
    }
    return false;
}

// count big-endian bytes at the current position; false when fewer are there.
bool readBE(TComfortDataStream& stream, int32_t count, uint32_t& value) {
    // At most four bytes fit the buffer and the result. On failure the caller's value stays as it
    // was.
    std::array<uint8_t, 4> b{};
    if (count > 4 || stream.Read(count, b.data()) != count) {
        return false;
    }
    value = 0;
    for (int32_t i = 0; i < count; ++i) {
        value = (value << 8) | b[static_cast<size_t>(i)];
    }
    return true;
}

}  // namespace

const TStreamAnalyserRow& rmStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TRMStreamAnalyser",
        {{"audio/x-rm", "rm", "ico_audio", "Realmedia audio"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TRMStreamAnalyser>(); }};
    return row;
}

TRMStreamAnalyser::TRMStreamAnalyser() : TStreamAnalyser("TRMStreamAnalyser") {
    AddMimeEntries(rmStreamAnalyserRow().mimeEntries);
}

void TRMStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    matcher.AddSignature(analyserIndex, ".RMF", 0);
    // The explicit length keeps the zero byte in front of the version number, where a plain
    // literal would end.
    matcher.AddSignature(analyserIndex, std::string_view(".ra\xFD\x00\x03", 6), 0);
    matcher.AddSignature(analyserIndex, std::string_view(".ra\xFD\x00\x04", 6), 0);
}

bool TRMStreamAnalyser::ReadHeader(TComfortDataStream& stream) {
    uint32_t value = 0;
    switch (kind_) {
        case kRealAudio3:
            if (!stream.matchString(".ra\xFD") || !readBE(stream, 2, value) || value != 3 ||
                !readBE(stream, 2, value)) {
                return false;
            }
            // The size field does not count the 8 bytes up to its own end (magic, version, size).
            // The data length follows 10 bytes further on, at offset 18.
            headerSize_ = static_cast<uint16_t>(value + 8);
            if (stream.Seek(10, TSeekOrigin::soCurrent) < 0 || !readBE(stream, 4, value)) {
                return false;
            }
            total_ = value;
            return true;
        case kRealAudio4:
            // Sets neither headerSize_ nor total_, so a file of this kind passes the check but
            // ends up open-ended.
            return stream.matchString(".ra\xFD") && readBE(stream, 2, value) && value == 4 &&
                   readBE(stream, 2, value) && value == 0 && stream.matchString(".ra4") &&
                   readBE(stream, 2, value);
        case kRealMedia:
            if (!stream.matchString(".RMF") || !readBE(stream, 4, value) ||
                (value != 16 && value != 18)) {
                return false;
            }
            headerSize_ = static_cast<uint16_t>(value);
            // The second field is 2 bytes wide in a 16-byte header and 4 in an 18-byte one: 4 + 4
            // + 2 + 2 + 4 = 16. This leaves the stream exactly on the first chunk, where
            // WalkChunks has to begin.
            return readBE(stream, 2, value) && readBE(stream, headerSize_ == 16 ? 2 : 4, value) &&
                   readBE(stream, 4, headerCount_);
        case kNone:
            break;
    }
    return false;
}

void TRMStreamAnalyser::WalkChunks(TComfortDataStream& stream) {
    uint32_t size = 0;
    while (stream.Read(4, chunkId_.data()) == 4 && isTopLevelChunk(chunkId_) &&
           readBE(stream, 4, size) && size >= kChunkHeaderSize) {
        // A chunk's size includes its 8 header bytes, which are already read, so the whole size is
        // added but only the rest is skipped. An unknown identifier ends the walk without spoiling
        // the sum so far.
        total_ += size;
        const int64_t skip = size - kChunkHeaderSize;
        const int64_t target = stream.Position() + skip;
        // A chunk cut off by the disk's end still counts: the file was that long.
        if (stream.Seek(skip, TSeekOrigin::soCurrent) != target) {
            break;
        }
    }
}

bool TRMStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    // The fields are reset for each call, or the sizes of an earlier file would be added to this
    // one's.
    kind_ = kNone;
    headerSize_ = 0;
    total_ = 0;
    headerCount_ = 0;
    const int64_t start = stream.Position();
    std::array<uint8_t, 6> head{};
    if (stream.Read(4, head.data()) != 4 || head[0] != '.') {
        return false;
    }
    if (head[1] == 'r' && head[2] == 'a' && head[3] == 0xFD && stream.Read(2, &head[4]) == 2 &&
        head[4] == 0 && (head[5] == 3 || head[5] == 4)) {
        kind_ = head[5] == 3 ? kRealAudio3 : kRealAudio4;
    } else if (head[1] == 'R' && head[2] == 'M' && head[3] == 'F') {
        kind_ = kRealMedia;
    } else {
        return false;
    }
    // ReadHeader matches the magic again, so it needs the stream back at the start.
    if (stream.SetPosition(start) != start || !ReadHeader(stream)) {
        return false;
    }
    if (kind_ == kRealMedia) {
        WalkChunks(stream);
    }
    result.MimeType = "audio/x-rm";
    result.start = start;
    // Sizes beyond the longest carved file are no length to trust.
    if (total_ != 0 && total_ <= static_cast<uint64_t>(MaxStreamSize)) {
        // With a 16-byte header and chunks of 50 and 1000 bytes, the last byte is at start + 1065.
        result.stop = start + headerSize_ + static_cast<int64_t>(total_) - 1;
    } else {
        result.stop = 0;
        result.IsMinimumStop = true;
    }
    result.analyser = this;
    Log(TLogLevel::DEBUG, "mimeType: %s", result.MimeType);
    return true;
}

}  // namespace kv
