/*
 * Measures an Ogg file by stepping from page to page until one is missing or incomplete. ReadPage
 * records the type and end of each page it skips whole, and Analyse, which calls it in a loop,
 * takes from them the stop and whether that stop is exact or only a minimum.
 */
#include "carving/analysers/oggstreamanalyser.h"

#include "carving/datastream.h"
#include "carving/sigmatcher.h"

namespace kv {

namespace {

constexpr char kCapture[] = "OggS";
// Header type bit of a logical stream's last page.
constexpr uint8_t kEndOfStream = 0x04;
// Granule position, serial number, sequence number and checksum.
constexpr int64_t kSkippedHeaderBytes = 20;

}  // namespace

const TStreamAnalyserRow& oggStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TOGGStreamAnalyser",
        {{"audio/ogg", "ogg", "ico_audio", "OGG audio"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TOGGStreamAnalyser>(); }};
    return row;
}

TOGGStreamAnalyser::TOGGStreamAnalyser() : TStreamAnalyser("TOGGStreamAnalyser") {
    AddMimeEntries(oggStreamAnalyserRow().mimeEntries);
}

void TOGGStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    // The length is given explicitly because the zero version byte belongs to the signature and
    // would otherwise end the string.
    matcher.AddSignature(analyserIndex, std::string_view("OggS\0", 5), 0);
}

bool TOGGStreamAnalyser::ReadPage(TComfortDataStream& stream) {
    if (!stream.matchString(kCapture) || stream.readByte() != 0) {
        return false;
    }
    const uint8_t headerType = stream.readByte();
    const int64_t afterType = stream.Position();
    if (stream.Seek(kSkippedHeaderBytes, TSeekOrigin::soCurrent) !=
        afterType + kSkippedHeaderBytes) {
        return false;
    }
    const uint8_t segments = stream.readByte();
    int64_t bodySize = 0;
    // A page without segments has no body. Otherwise the lacing values add up to it: 255 and 10
    // give 265 bytes and, with 27 fixed header bytes and the two lacing bytes, a page of 294.
    if (segments > 0) {
        const uint8_t* lacing = stream.getData(segments);
        if (lacing == nullptr) {
            return false;
        }
        for (int32_t i = 0; i < segments; ++i) {
            bodySize += lacing[i];
        }
    }
    const int64_t bodyStart = stream.Position();
    if (stream.Seek(bodySize, TSeekOrigin::soCurrent) != bodyStart + bodySize) {
        return false;
    }
    // Stored only once the body is known to be whole, so a page cut short leaves the values of the
    // one before it.
    LastHeaderType = headerType;
    pageEnd_ = bodyStart + bodySize;
    return true;
}

bool TOGGStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    const int64_t start = stream.Position();
    PageCount = 0;
    LastHeaderType = 0;
    pageEnd_ = start;
    // An end-of-stream flag does not stop the walk: pages that follow directly, as in chained
    // streams, are taken in.
    while (ReadPage(stream)) {
        ++PageCount;
    }
    if (PageCount == 0) {
        return false;
    }
    result.MimeType = "audio/ogg";
    result.start = start;
    result.analyser = this;
    // The last byte of the last page skipped whole, however many bytes of
    // what follows the failed page step has read.
    result.stop = pageEnd_ - 1;
    result.IsMinimumStop = (LastHeaderType & kEndOfStream) == 0;
    result.Broken = result.IsMinimumStop
                        ? "no last page (end-of-stream flag): its pages break off before it"
                        : "";
    return true;
}

}  // namespace kv
