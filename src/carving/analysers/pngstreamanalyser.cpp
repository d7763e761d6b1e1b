#include "carving/analysers/pngstreamanalyser.h"

#include <cstring>

#include "carving/datastream.h"
#include "carving/sigmatcher.h"
#include "foundation/byteorder.h"

namespace kv {

namespace {

constexpr char kPngSignature[] = "\x89PNG\r\n\x1A\n";
constexpr int32_t kSignatureSize = 8;
// Length and type before a chunk's data, the CRC after it.
constexpr int32_t kChunkHead = 8;
constexpr int64_t kChunkCrc = 4;

}  // namespace

const TStreamAnalyserRow& pngStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TPNGStreamAnalyser",
        {{"image/png", "png", "ico_photoicon", "PNG image"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TPNGStreamAnalyser>(); }};
    return row;
}

TPNGStreamAnalyser::TPNGStreamAnalyser() : TStreamAnalyser("TPNGStreamAnalyser") {
    AddMimeEntries(pngStreamAnalyserRow().mimeEntries);
}

void TPNGStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    matcher.AddSignature(analyserIndex, std::string_view(kPngSignature, kSignatureSize), 0);
}

bool TPNGStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    const int64_t start = stream.Position();
    if (!stream.matchString(std::string_view(kPngSignature, kSignatureSize))) {
        return false;
    }
    int64_t stop = 0;
    // Every chunk moves the position on by at least twelve bytes, so the
    // walk ends at the disk's end or at MaxStreamSize, whatever the chain
    // holds.
    while (stream.Position() - start <= MaxStreamSize) {
        // Length and type in one read: a chain that runs off the disk ends
        // here without a read error per byte.
        const uint8_t* head = stream.getData(kChunkHead);
        if (head == nullptr) {
            break;
        }
        const uint32_t length = GetBE32(head);
        std::memcpy(chunkType_, head + 4, sizeof chunkType_);
        // Chunk types are four ASCII letters: anything else is not this
        // file's chain (zeros after a cut, another file's bytes).
        bool validType = true;
        for (const char c : chunkType_) {
            validType = validType && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
        }
        if (!validType) {
            break;
        }
        if (stream.Seek(static_cast<int64_t>(length) + kChunkCrc, TSeekOrigin::soCurrent) < 0) {
            break;
        }
        if (std::memcmp(chunkType_, "IEND", 4) == 0) {
            stop = stream.Position() - 1;
            break;
        }
    }
    result.MimeType = "image/png";
    result.start = start;
    result.stop = stop;
    result.IsMinimumStop = stop == 0;
    result.Broken = stop == 0 ? "no end chunk (IEND): its chunks break off before it" : "";
    result.analyser = this;
    stream.setLittleEndian(true);
    return true;
}

}  // namespace kv
