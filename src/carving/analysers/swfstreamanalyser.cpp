#include "carving/analysers/swfstreamanalyser.h"

#include <array>

#include "carving/datastream.h"
#include "carving/sigmatcher.h"
#include "foundation/byteorder.h"

namespace kv {

namespace {

constexpr uint8_t kSwfHighestVersion = 20;
// Signature, version and the length field: a file is at least this long.
constexpr uint32_t kSwfHeaderSize = 8;

}  // namespace

const TStreamAnalyserRow& swfStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TSWFStreamAnalyser",
        {{"video/x-swf", "swf", "ico_photoicon", "Flash file"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TSWFStreamAnalyser>(); }};
    return row;
}

TSWFStreamAnalyser::TSWFStreamAnalyser() : TStreamAnalyser("TSWFStreamAnalyser") {
    AddMimeEntries(swfStreamAnalyserRow().mimeEntries);
}

void TSWFStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    matcher.AddSignature(analyserIndex, "FWS", 0);
    matcher.AddSignature(analyserIndex, "CWS", 0);
}

bool TSWFStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    const int64_t start = stream.Position();
    std::array<uint8_t, kSwfHeaderSize> header{};
    if (stream.Read(static_cast<int32_t>(header.size()), header.data()) !=
            static_cast<int32_t>(header.size()) ||
        (header[0] != 'F' && header[0] != 'C') || header[1] != 'W' || header[2] != 'S' ||
        header[3] > kSwfHighestVersion) {
        return false;
    }
    const uint32_t length = GetLE32(&header[4]);
    const bool compressed = header[0] == 'C';
    // A length that would not even hold the header is no file.
    if (!compressed && length < kSwfHeaderSize) {
        return false;
    }
    result.MimeType = "video/x-swf";
    result.start = start;
    if (compressed) {
        result.stop = 0;
        result.IsMinimumStop = true;
    } else {
        result.stop = start + length - 1;
    }
    result.analyser = this;
    Log(TLogLevel::DEBUG, "mimeType: %s", result.MimeType);
    return true;
}

}  // namespace kv
