#include "carving/analysers/aacstreamanalyser.h"

#include <array>
#include <string_view>

#include "carving/analysers/mp3streamanalyser.h"
#include "carving/datastream.h"
#include "carving/sigmatcher.h"

namespace kv {

namespace {

constexpr int64_t kHeaderBytesRead = 6;

// Sync, layer 0 and no CRC; the identifier bit is 1 for MPEG-2 (F9) and 0
// for MPEG-4 (F1), which is what most encoders write.
bool isADTSSync(uint8_t b0, uint8_t b1) {
    return b0 == 0xFF && (b1 == 0xF9 || b1 == 0xF1);
}

}  // namespace

const TStreamAnalyserRow& aacStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TAACStreamAnalyser",
        {{"audio/aac", "aac", "ico_audio", "AAC Advanced Audio Coding (raw?)"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TAACStreamAnalyser>(); }};
    return row;
}

TAACStreamAnalyser::TAACStreamAnalyser() : TStreamAnalyser("TAACStreamAnalyser") {
    AddMimeEntries(aacStreamAnalyserRow().mimeEntries);
}

// The ID3v2 tag some encoders put in front is the one MP3 files carry.
// The frame sync selects the analyser; the walk over at least two whole
// frames then keeps stray FF F1 and FF F9 bytes out. A stream may also
// begin with the ID3v2 tag MP3 files carry.
void TAACStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    matcher.AddSignature(analyserIndex, std::string_view("\xFF\xF1", 2), 0);
    matcher.AddSignature(analyserIndex, std::string_view("\xFF\xF9", 2), 0);
    matcher.AddSignature(analyserIndex, std::string_view("ID3\x03", 4), 0);
    matcher.AddSignature(analyserIndex, std::string_view("ID3\x04", 4), 0);
}

bool TAACStreamAnalyser::IsID3Header(const uint8_t* hdr) {
    return TMP3StreamAnalyser::IsID3Header(hdr);
}

bool TAACStreamAnalyser::SkipID3Tag(TComfortDataStream& stream) {
    return TMP3StreamAnalyser::SkipID3Tag(stream);
}

bool TAACStreamAnalyser::ReadADTSFrame(TComfortDataStream& stream) {
    std::array<uint8_t, kHeaderBytesRead> b{};
    if (stream.Read(2, b.data()) != 2 || !isADTSSync(b[0], b[1]) ||
        stream.Read(4, b.data() + 2) != 4) {
        return false;
    }
    const int64_t frameLength = ((b[3] & 3) << 11) + (b[4] << 3) + (b[5] >> 5);
    if (frameLength <= kHeaderBytesRead) {
        return false;
    }
    const int64_t target = stream.Position() + frameLength - kHeaderBytesRead;
    return stream.Seek(frameLength - kHeaderBytesRead, TSeekOrigin::soCurrent) == target;
}

bool TAACStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    const int64_t start = stream.Position();
    std::array<uint8_t, 4> hdr{};
    if (stream.Read(4, hdr.data()) != 4) {
        return false;
    }
    if (IsID3Header(hdr.data())) {
        if (!SkipID3Tag(stream) || stream.Position() < start) {
            return false;
        }
    } else if (stream.SetPosition(start) != start) {
        return false;
    }
    frameCount_ = 0;
    // The stream ends with the last whole frame, not where the next header
    // test failed. Each frame moves at least 7 bytes on, so the walk ends
    // at the disk's end; the cap keeps it within the longest carved file.
    int64_t end = stream.Position();
    while (end - start <= MaxStreamSize && ReadADTSFrame(stream)) {
        ++frameCount_;
        end = stream.Position();
    }
    if (frameCount_ < 2) {
        return false;
    }
    Log(TLogLevel::DEBUG, "AACStreamAnalyser - stream found");
    result.MimeType = "audio/aac";
    result.start = start;
    result.stop = end - 1;
    result.IsMinimumStop = false;
    result.analyser = this;
    return true;
}

}  // namespace kv
