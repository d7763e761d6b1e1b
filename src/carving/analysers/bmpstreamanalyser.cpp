#include "carving/analysers/bmpstreamanalyser.h"

#include "carving/datastream.h"
#include "carving/sigmatcher.h"

namespace kv {

namespace {

bool knownHeaderSize(uint32_t size) {
    return size == 40 || size == 52 || size == 56 || size == 108 || size == 124;
}

bool knownBitCount(uint16_t bits) {
    return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// Uncompressed, RLE8 or RLE4; bit-field masks (3) only where the format
// allows them, with 16 or 32 bits per pixel.
bool knownCompression(uint32_t compression, uint16_t bits) {
    return compression <= 2 || (compression == 3 && (bits == 16 || bits == 32));
}

}  // namespace

const TStreamAnalyserRow& bmpStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TBMPStreamAnalyser",
        {{"image/bitmap", "bmp", "ico_bmp", "Bitmap file"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TBMPStreamAnalyser>(); }};
    return row;
}

TBMPStreamAnalyser::TBMPStreamAnalyser() : TStreamAnalyser("TBMPStreamAnalyser") {
    AddMimeEntries(bmpStreamAnalyserRow().mimeEntries);
}

void TBMPStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    matcher.AddSignature(analyserIndex, "BM", 0);
}

bool TBMPStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    const int64_t start = stream.Position();
    if (!stream.matchString("BM")) {
        return false;
    }
    stream.readDWord();  // file size, not trusted
    if (stream.readDWord() != 0) {
        return false;
    }
    const uint32_t pixelOffset = stream.readDWord();
    if (!knownHeaderSize(stream.readDWord())) {
        return false;
    }
    stream.readDWord();  // width
    stream.readDWord();  // height
    if (stream.readWord() != 1) {
        return false;
    }
    const uint16_t bits = stream.readWord();
    if (!knownBitCount(bits) || !knownCompression(stream.readDWord(), bits)) {
        return false;
    }
    const uint32_t imageSize = stream.readDWord();
    result.MimeType = "image/bitmap";
    result.start = start;
    // The pixel data's last byte: a stop one byte further would lie in the
    // next block when the picture fills its last block, and the scan would
    // jump over a file starting there.
    result.stop = start + static_cast<int64_t>(pixelOffset) + imageSize - 1;
    result.IsMinimumStop = true;
    result.analyser = this;
    return true;
}

}  // namespace kv
