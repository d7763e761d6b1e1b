/*
 * Recognises a RAR archive at the stream's position and works out its last byte. Analyse checks
 * the marker and the archive header, steps over that header and leaves the stream on the first
 * block, from which walkBlocks goes on by the sizes the blocks state. A bad marker or archive
 * header rejects the data; a walk that breaks off still gives a result, with a stop of 0 marked as
 * a minimum.
 */
#include "carving/analysers/rarstreamanalyser.h"

#include <string_view>

#include "carving/datastream.h"
#include "carving/sigmatcher.h"
#include "foundation/logging.h"

namespace kv {

namespace {

// The length is spelled out because the marker's last byte is zero, which a view of the bare
// literal would leave out.
constexpr std::string_view kMarker{"Rar!\x1A\x07\x00", 7};
constexpr uint8_t kArchiveHeader = 0x73;
constexpr uint8_t kFirstBlockType = 0x74;
constexpr uint8_t kEndOfArchive = 0x7B;
constexpr uint16_t kHasAddedSize = 0x8000;
// CRC, type, flags and size: a smaller header size is no header, and would
// let the walk stand still on it.
constexpr uint16_t kSmallestHeader = 7;

}  // namespace

const TStreamAnalyserRow& rarStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TRARStreamAnalyser",
        {{"archive/rar", "rar", "ico_zip", "RAR archive"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TRARStreamAnalyser>(); }};
    return row;
}

TRARStreamAnalyser::TRARStreamAnalyser() : TStreamAnalyser("TRARStreamAnalyser") {
    AddMimeEntries(rarStreamAnalyserRow().mimeEntries);
}

void TRARStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    matcher.AddSignature(analyserIndex, std::string(kMarker), 0);
}

int64_t TRARStreamAnalyser::walkBlocks(TComfortDataStream& stream) const {
    // Every block moves the walk on by at least its 7 header bytes, and a
    // seek past the stream's end fails, so the walk ends.
    for (;;) {
        const int64_t p = stream.Position();
        stream.readWord();  // CRC
        const uint8_t type = stream.readByte();
        const uint16_t flags = stream.readWord();
        const uint16_t headerSize = stream.readWord();
        const int64_t added = (flags & kHasAddedSize) != 0 ? int64_t{stream.readDWord()} : 0;
        if (type < kFirstBlockType || type > kEndOfArchive || headerSize < kSmallestHeader) {
            return 0;
        }
        // Both sizes count from the block's start, not from the bytes read so far: a block at 20
        // with a 32-byte header and 1000 added bytes puts the next one at 1052.
        const int64_t next = p + headerSize + added;
        if (type == kEndOfArchive) {
            return next - 1;
        }
        if (stream.SetPosition(next) < 0) {
            return 0;
        }
    }
}

bool TRARStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    const int64_t start = stream.Position();
    stream.setLittleEndian(true);
    if (!stream.matchString(kMarker)) {
        return false;
    }
    stream.readWord();  // CRC
    if (stream.readByte() != kArchiveHeader) {
        return false;
    }
    stream.readWord();  // flags
    const uint16_t headerSize = stream.readWord();
    // The header size counts from the CRC, just after the 7 marker bytes: with a size of 13 the
    // first block is at start + 20.
    if (stream.SetPosition(start + 7 + headerSize) < 0) {
        return false;
    }
    const int64_t stop = walkBlocks(stream);
    result.MimeType = "archive/rar";
    result.analyser = this;
    result.start = start;
    result.stop = stop;
    result.IsMinimumStop = stop == 0;
    globalLogger().LogFmt(TLogLevel::DEBUG, "mimeType: %s", result.MimeType.c_str());
    return true;
}

}  // namespace kv
