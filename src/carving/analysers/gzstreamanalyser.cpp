#include "carving/analysers/gzstreamanalyser.h"

#include <string_view>

#include "carving/datastream.h"
#include "carving/sigmatcher.h"
#include "foundation/logging.h"

namespace kv {

namespace {

constexpr std::string_view kSignature{"\x1F\x8B\x08", 3};
constexpr uint8_t kFlagHeaderCrc = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;
constexpr uint8_t kReservedFlags = 0xE0;
constexpr uint8_t kOsUnknown = 0xFF;
constexpr uint8_t kHighestOs = 16;

}  // namespace

const TStreamAnalyserRow& gzStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TGZStreamAnalyser",
        {{"application/x-gzip", "gz", "ico_zip", "GZIP archive"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TGZStreamAnalyser>(); }};
    return row;
}

TGZStreamAnalyser::TGZStreamAnalyser() : TStreamAnalyser("TGZStreamAnalyser") {
    AddMimeEntries(gzStreamAnalyserRow().mimeEntries);
}

void TGZStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    matcher.AddSignature(analyserIndex, std::string(kSignature), 0);
}

bool TGZStreamAnalyser::skipZeroTerminated(TComfortDataStream& stream) {
    uint8_t byte = 1;
    while (byte != 0) {
        if (stream.Read(1, &byte) != 1) {
            return false;
        }
    }
    return true;
}

bool TGZStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    const int64_t start = stream.Position();
    stream.setLittleEndian(true);
    if (!stream.matchString(kSignature)) {
        return false;
    }
    const uint8_t flags = stream.readByte();
    if ((flags & kReservedFlags) != 0) {
        return false;
    }
    stream.readDWord();  // modification time
    stream.readByte();   // extra flags
    const uint8_t os = stream.readByte();
    if (os != kOsUnknown && os > kHighestOs) {
        return false;
    }
    if ((flags & kFlagExtra) != 0) {
        stream.Seek(stream.readWord(), TSeekOrigin::soCurrent);
    }
    if ((flags & kFlagName) != 0) {
        skipZeroTerminated(stream);
    }
    if ((flags & kFlagComment) != 0) {
        skipZeroTerminated(stream);
    }
    if ((flags & kFlagHeaderCrc) != 0) {
        stream.readWord();
    }
    result.MimeType = "application/x-gzip";
    result.analyser = this;
    result.start = start;
    result.stop = 0;
    result.IsMinimumStop = true;
    globalLogger().LogFmt(TLogLevel::DEBUG, "mimeType: %s", result.MimeType.c_str());
    return true;
}

}  // namespace kv
