#include "carving/analysers/rtfstreamanalyser.h"

#include <string_view>

#include "carving/datastream.h"
#include "carving/sigmatcher.h"

namespace kv {

namespace {

constexpr std::string_view kRtfMagic{"{\\rtf"};
constexpr uint8_t kHighestText = 0x7F;

}  // namespace

const TStreamAnalyserRow& rtfStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TRTFStreamAnalyser",
        {{"document/rtf", "rtf", "ico_word", "RTF text"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TRTFStreamAnalyser>(); }};
    return row;
}

TRTFStreamAnalyser::TRTFStreamAnalyser() : TStreamAnalyser("TRTFStreamAnalyser") {
    AddMimeEntries(rtfStreamAnalyserRow().mimeEntries);
}

void TRTFStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    matcher.AddSignature(analyserIndex, kRtfMagic, 0);
}

bool TRTFStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    const int64_t start = stream.Position();
    if (!stream.matchString(kRtfMagic)) {
        return false;
    }
    // Past the disk's end the reader gives 0 bytes, which end the walk.
    // "\{" and "\}" are braces of the text, not groups: the byte after a
    // backslash never opens or closes one.
    int64_t depth = 1;
    bool escaped = false;
    while (depth > 0) {
        const uint8_t b = stream.readByte();
        if (b == 0 || b > kHighestText) {
            return false;
        }
        if (escaped) {
            escaped = false;
        } else if (b == '\\') {
            escaped = true;
        } else if (b == '{') {
            ++depth;
        } else if (b == '}') {
            --depth;
        }
    }
    // The line end that writers put after the closing brace (CR, LF or CR
    // LF) is the file's last bytes.
    int64_t stop = stream.Position() - 1;
    uint8_t next = stream.readByte();
    if (next == '\r') {
        ++stop;
        next = stream.readByte();
    }
    if (next == '\n') {
        ++stop;
    }
    result.MimeType = "document/rtf";
    result.analyser = this;
    result.start = start;
    result.stop = stop;
    result.IsMinimumStop = false;
    Log(TLogLevel::DEBUG, "mimeType: %s", result.MimeType);
    return true;
}

}  // namespace kv
