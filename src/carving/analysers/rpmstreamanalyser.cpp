/*
 * Recognises an RPM package by its lead and finds its last byte through the signature header.
 * Analyse checks the magic and version, skips most of the lead and switches to big-endian reading
 * for readSignatureHeader, then switches back. A bad lead rejects the data, while a signature
 * header that cannot be used only leaves the end open, with a stop of 0.
 */
#include "carving/analysers/rpmstreamanalyser.h"

#include <string_view>

#include "carving/datastream.h"
#include "carving/sigmatcher.h"
#include "foundation/logging.h"

namespace kv {

namespace {

constexpr std::string_view kLeadMagic{"\xED\xAB\xEE\xDB", 4};
constexpr std::string_view kHeaderMagic{"\x8E\xAD\xE8", 3};
// The lead's length: 4 magic bytes, 2 of version, 4 of type and architecture, then kLeadRest and
// kLeadTail, 82 + 4.
constexpr int64_t kHeaderMagicOffset = 96;
constexpr uint8_t kRpmHighestVersion = 10;
// The lead's name, operating system, signature type and reserved bytes,
// less the last 4.
constexpr int64_t kLeadRest = 82;
constexpr int64_t kLeadTail = 4;
constexpr uint32_t kMostEntries = 100000;
constexpr uint32_t kSizeTag = 1000;
constexpr int64_t kStoreAlignment = 8;

}  // namespace

const TStreamAnalyserRow& rpmStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TRPMStreamAnalyser",
        {{"application/x-rpm", "rpm", "ico_bmp", "RPM archive"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TRPMStreamAnalyser>(); }};
    return row;
}

TRPMStreamAnalyser::TRPMStreamAnalyser() : TStreamAnalyser("TRPMStreamAnalyser") {
    AddMimeEntries(rpmStreamAnalyserRow().mimeEntries);
}

void TRPMStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    matcher.AddSignature(analyserIndex, std::string(kHeaderMagic), kHeaderMagicOffset);
}

int64_t TRPMStreamAnalyser::readSignatureHeader(TComfortDataStream& stream) const {
    // Analyse stops 4 bytes short of the lead's end; this step completes it.
    if (stream.Seek(kLeadTail, TSeekOrigin::soCurrent) < 0) {
        return 0;
    }
    const int64_t header = stream.Position();
    if (!stream.matchString(kHeaderMagic)) {
        return 0;
    }
    stream.readByte();   // version
    stream.readDWord();  // reserved
    const uint32_t entries = stream.readDWord();
    // Bounds the loop below, since the count comes straight from the data and could be any 32-bit
    // number.
    if (entries > kMostEntries) {
        return 0;
    }
    const uint32_t storeSize = stream.readDWord();
    bool hasSize = false;
    uint32_t sizeOffset = 0;
    // Entries are 16 bytes each and all of them must be read, even after the size entry is found,
    // because the store begins right behind the last one. If the tag occurs twice, the later entry
    // counts.
    for (uint32_t i = 0; i < entries; ++i) {
        const uint32_t tag = stream.readDWord();
        stream.readDWord();  // type
        const uint32_t offset = stream.readDWord();
        stream.readDWord();  // count
        if (tag == kSizeTag) {
            hasSize = true;
            sizeOffset = offset;
        }
    }
    const int64_t store = stream.Position();
    uint32_t size = 0;
    if (hasSize) {
        // An entry's offset counts from the start of the store, not from the header.
        if (stream.SetPosition(store + sizeOffset) < 0) {
            return 0;
        }
        size = stream.readDWord();
    }
    // rpm pads the signature store to a multiple of 8 bytes (counted from
    // the signature header, which the 96-byte lead keeps aligned) before the
    // main header, whose start the size counts from.
    int64_t end = store + storeSize;
    // For a header at 96 and a store ending at 492, 396 bytes leave a remainder of 4, so the end
    // moves to 496; a size of 10000 then gives 10495 as the last byte. The outer remainder keeps
    // an aligned end where it is instead of adding 8.
    end += (kStoreAlignment - (end - header) % kStoreAlignment) % kStoreAlignment;
    if (!hasSize || stream.SetPosition(end) < 0) {
        return 0;
    }
    // A size of 0 would put the end before the store's end: no end known.
    return size == 0 ? 0 : end + size - 1;
}

bool TRPMStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    const int64_t start = stream.Position();
    stream.setLittleEndian(true);
    if (!stream.matchString(kLeadMagic)) {
        return false;
    }
    const uint8_t major = stream.readByte();
    const uint8_t minor = stream.readByte();
    if (major > kRpmHighestVersion || minor > kRpmHighestVersion) {
        return false;
    }
    stream.readWord();  // type
    stream.readWord();  // architecture
    if (stream.Seek(kLeadRest, TSeekOrigin::soCurrent) < 0) {
        return false;
    }
    stream.setLittleEndian(false);
    const int64_t stop = readSignatureHeader(stream);
    // Restored whatever the signature header gave, as readSignatureHeader has several early
    // returns.
    stream.setLittleEndian(true);
    result.MimeType = "application/x-rpm";
    result.analyser = this;
    result.start = start;
    result.stop = stop;
    result.IsMinimumStop = stop == 0;
    globalLogger().LogFmt(TLogLevel::DEBUG, "mimeType: %s", result.MimeType.c_str());
    return true;
}

}  // namespace kv
