#include "carving/analysers/mpegstreamanalyser.h"

#include "carving/datastream.h"
#include "carving/sigmatcher.h"
#include "engine/params.h"

namespace kv {

namespace {

constexpr uint32_t kPackStart = 0x000001BA;
constexpr uint32_t kProgramEnd = 0x000001B9;
constexpr char kPackStartBytes[] = "\x00\x00\x01\xBA";
// The pack header bytes after the marker byte: MPEG-1 (12-byte header) and
// MPEG-2 (14-byte header, stuffing not counted).
constexpr int64_t kMpeg1PackRest = 7;
constexpr int64_t kMpeg2PackRest = 9;
// How far the walk looks for the next pack header after bytes that are no
// start code.
constexpr int64_t kResyncWindow = 32;
constexpr int64_t kJoinWindow = 65536;

bool isStartCode(uint32_t code) {
    return (code >> 8) == 1;
}

}  // namespace

const TStreamAnalyserRow& mpegStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TMPEGStreamAnalyser",
        {{"video/mpeg", "mpg", "ico_video", "MPEG-1/2 stream"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TMPEGStreamAnalyser>(); }};
    return row;
}

TMPEGStreamAnalyser::TMPEGStreamAnalyser() : TStreamAnalyser("TMPEGStreamAnalyser") {
    AddMimeEntries(mpegStreamAnalyserRow().mimeEntries);
}

bool TMPEGStreamAnalyser::ConcatBrokenStreams() const {
    return (static_cast<uint64_t>(Options) & ropt_AutoConcatBrokenVideoStreams) != 0;
}

void TMPEGStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    matcher.AddSignature(analyserIndex, std::string_view(kPackStartBytes, 4), 0);
}

bool TMPEGStreamAnalyser::CompleteStream(TComfortDataStream& /*stream*/,
                                         TAnalyseResult& /*result*/) {
    return true;
}

bool TMPEGStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    const int64_t start = stream.Position();
    stream.setLittleEndian(false);
    if (stream.readDWord() != kPackStart) {
        stream.setLittleEndian(true);
        return false;
    }
    stream.Seek(start, TSeekOrigin::soBeginning);
    const int64_t stop = walk(stream, start);
    result.MimeType = "video/mpeg";
    result.start = start;
    result.stop = stop;
    result.analyser = this;
    result.IsMinimumStop = false;
    stream.setLittleEndian(true);
    return true;
}

int64_t TMPEGStreamAnalyser::walk(TComfortDataStream& stream, int64_t start) const {
    const int64_t window = ConcatBrokenStreams() ? kJoinWindow : kResyncWindow;
    int64_t passStart = start - 1;
    for (;;) {
        // Every pass must begin further on than the one before; at the end
        // of the disk, where reads give zeros without moving, a packet walk
        // could otherwise step back onto the same code for ever.
        const int64_t here = stream.Position();
        if (here <= passStart) {
            return passStart - 1;
        }
        passStart = here;
        const uint32_t code = stream.readDWord();
        if (code == kPackStart) {
            const uint8_t marker = stream.readByte();
            if ((marker & 0xF0) == 0x20) {
                stream.Seek(kMpeg1PackRest, TSeekOrigin::soCurrent);
            } else if ((marker & 0xC0) == 0x40) {
                stream.Seek(kMpeg2PackRest, TSeekOrigin::soCurrent);
            } else {
                // The pack's start code is the file's last part.
                return stream.Position() - 2;
            }
            continue;
        }
        if (code == kProgramEnd) {
            return stream.Position() - 1;
        }
        if (isStartCode(code)) {
            // System header and packets: each start code is followed by the
            // length of what follows it.
            uint32_t next = 0;
            do {
                const uint16_t length = stream.readWord();
                stream.Seek(length, TSeekOrigin::soCurrent);
                next = stream.readDWord();
            } while (isStartCode(next) && next != kPackStart && next != kProgramEnd);
            stream.Seek(-4, TSeekOrigin::soCurrent);
            continue;
        }
        // No start code: damage, or the stream's end. A pack header close by
        // (or within the join window) carries the stream on, the gap taken in.
        const int64_t p = stream.Position();
        if (stream.findBytes(std::string_view(kPackStartBytes, 4), window)) {
            continue;
        }
        return p - 5;
    }
}

}  // namespace kv
