/*
 * Measures a Flash video by walking its chain of tags. Analyse checks the nine-byte header, jumps
 * to the data offset and calls ReadTag until a tag does not hold together, keeping the last byte
 * of the last good one in stop_. Each ReadTag call starts where the one before left the stream, so
 * nothing may move the position between them. A header with no good tag after it is still
 * accepted, as open-ended.
 */
#include "carving/analysers/flvstreamanalyser.h"

#include <array>

#include "carving/datastream.h"
#include "carving/sigmatcher.h"
#include "foundation/byteorder.h"

namespace kv {

namespace {

constexpr uint8_t kAudioTag = 8;
constexpr uint8_t kVideoTag = 9;
constexpr uint8_t kScriptTag = 18;
constexpr uint32_t kTagHeaderSize = 11;

// Big-endian: the bytes 00 01 2C give 300.
uint32_t getBE24(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 16) | GetBE16(p + 1);
}

}  // namespace

const TStreamAnalyserRow& flvStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TFLVStreamAnalyser",
        {{"video/x-flv", "flv", "ico_video", "Flash video"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TFLVStreamAnalyser>(); }};
    return row;
}

TFLVStreamAnalyser::TFLVStreamAnalyser() : TStreamAnalyser("TFLVStreamAnalyser") {
    AddMimeEntries(flvStreamAnalyserRow().mimeEntries);
}

void TFLVStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    matcher.AddSignature(analyserIndex, "FLV", 0);
}

// On failure the position may be left inside the tag, so the caller relies on stop_ instead.
bool TFLVStreamAnalyser::ReadTag(TComfortDataStream& stream) {
    std::array<uint8_t, kTagHeaderSize> tag{};
    if (stream.Read(static_cast<int32_t>(tag.size()), tag.data()) !=
        static_cast<int32_t>(tag.size())) {
        return false;
    }
    const uint8_t type = tag[0];
    if (type != kAudioTag && type != kVideoTag && type != kScriptTag) {
        return false;
    }
    const uint32_t dataSize = getBE24(&tag[1]);
    // tag[4..7]: the timestamp and its extension byte.
    if (getBE24(&tag[8]) != 0) {
        return false;
    }
    const int64_t target = stream.Position() + dataSize;
    // Landing anywhere else means the tag's data runs past what the stream holds.
    if (stream.Seek(dataSize, TSeekOrigin::soCurrent) != target) {
        return false;
    }
    std::array<uint8_t, 4> previous{};
    // The size after a tag counts its header but not itself: 300 data bytes must be followed by
    // 311.
    return stream.Read(4, previous.data()) == 4 &&
           GetBE32(previous.data()) == dataSize + kTagHeaderSize;
}

bool TFLVStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    stop_ = 0;
    const int64_t start = stream.Position();
    std::array<uint8_t, 9> header{};  // "FLV", version, flags, data offset
    if (stream.Read(static_cast<int32_t>(header.size()), header.data()) !=
            static_cast<int32_t>(header.size()) ||
        header[0] != 'F' || header[1] != 'L' || header[2] != 'V' || header[3] > 10 ||
        header[4] > 8) {
        return false;
    }
    // The offset counts from the file's start. With start 1000 and offset 9, the four bytes at
    // 1009 are read but not compared, and the first tag begins at 1013.
    const int64_t firstTag = start + GetBE32(&header[5]);
    std::array<uint8_t, 4> previous{};
    // A data offset past the disk leaves no tag to walk: open-ended.
    if (stream.SetPosition(firstTag) == firstTag && stream.Read(4, previous.data()) == 4) {
        // The previous-tag-size check makes random data end the walk at
        // once; the cap keeps it within the longest file the scan carves.
        while (stream.Position() - start <= MaxStreamSize && ReadTag(stream)) {
            // The trailing size belongs to the file: a tag at 1013 with 300 data bytes ends at
            // 1013 + 11 + 300 + 4 = 1328, so the stop is 1327.
            stop_ = stream.Position() - 1;
        }
    }
    result.MimeType = "video/x-flv";
    result.start = start;
    result.stop = stop_;
    result.IsMinimumStop = stop_ == 0;
    result.analyser = this;
    Log(TLogLevel::DEBUG, "mimeType: %s", result.MimeType);
    return true;
}

}  // namespace kv
