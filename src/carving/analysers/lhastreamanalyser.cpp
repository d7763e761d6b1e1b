/*
 * Recognises an LHA archive by the method id in a member header and works out its extent from that
 * header alone, reading the fields strictly in stream order and never touching the compressed
 * data.
 */
#include "carving/analysers/lhastreamanalyser.h"

#include "carving/datastream.h"
#include "carving/sigmatcher.h"

namespace kv {

const TStreamAnalyserRow& lhaStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TLHAStreamAnalyser",
        {{"archive/lha", "lha", "ico_zip", "LHA archive"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TLHAStreamAnalyser>(); }};
    return row;
}

TLHAStreamAnalyser::TLHAStreamAnalyser() : TStreamAnalyser("TLHAStreamAnalyser") {
    AddMimeEntries(lhaStreamAnalyserRow().mimeEntries);
}

void TLHAStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    // The id sits two bytes into the header, after the word that Analyse reads first.
    matcher.AddSignature(analyserIndex, "-lh", 2);
}

bool TLHAStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    const int64_t start = stream.Position();
    // Must precede the first readWord, as both sizes are stored low byte first.
    stream.setLittleEndian(true);
    const uint16_t headerLength = stream.readWord();
    if (!stream.matchString("-lh")) {
        return false;
    }
    const uint8_t method = stream.readByte();
    // "-lh5-" and "-lhd-" pass, "-lh8-" does not.
    if (!((method >= '0' && method <= '7') || method == 'd') || !stream.matchString("-")) {
        return false;
    }
    const uint32_t compressedSize = stream.readDWord();
    result.MimeType = "archive/lha";
    result.start = start;
    result.analyser = this;
    // A length of 0 would end the file before its start: no end is known.
    const int64_t length = headerLength + int64_t{compressedSize};
    result.IsMinimumStop = length == 0;
    // The stop is the last byte itself: start 1000 and length 50 give 1049.
    result.stop = length == 0 ? 0 : start + length - 1;
    Log(TLogLevel::DEBUG, "mimeType: %s", result.MimeType);
    return true;
}

}  // namespace kv
