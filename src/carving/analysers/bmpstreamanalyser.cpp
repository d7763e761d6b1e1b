#include "carving/analysers/bmpstreamanalyser.h"

#include <cstdlib>

#include "carving/datastream.h"
#include "carving/sigmatcher.h"
#include "foundation/byteorder.h"

namespace kv {

namespace {

constexpr uint32_t kFileHeaderSize = 14;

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

// Room a version 5 header's colour profile may take after the pixel data.
constexpr int64_t kMaxProfileSize = 1 << 20;

// The size the file header states, when the rest of the headers agree with
// it: it covers the headers and the pixel data (their size as stated, or as
// the dimensions give it for uncompressed rows) and leaves no more after
// them than a colour profile takes. 0 when it does not agree: the file then
// runs on to the next detection, and a damaged size cannot make the scan
// jump over the files that follow.
int64_t trustedFileSize(uint32_t fileSize, uint32_t pixelOffset, uint32_t headerSize, int32_t width,
                        int32_t height, uint16_t bits, uint32_t compression, uint32_t imageSize) {
    int64_t pixels = imageSize;
    if (pixels == 0) {
        // Only uncompressed rows may leave the image size 0.
        if (compression != 0 && compression != 3) {
            return 0;
        }
        const int64_t rowBytes = (int64_t{width} * bits + 31) / 32 * 4;
        pixels = rowBytes * std::abs(int64_t{height});
    }
    const int64_t pixelEnd = int64_t{pixelOffset} + pixels;
    if (width <= 0 || height == 0 || pixelOffset < kFileHeaderSize + headerSize ||
        fileSize < pixelEnd || fileSize > pixelEnd + kMaxProfileSize) {
        return 0;
    }
    return fileSize;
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
    const uint32_t fileSize = stream.readDWord();
    if (stream.readDWord() != 0) {
        return false;
    }
    const uint32_t pixelOffset = stream.readDWord();
    const uint32_t headerSize = stream.readDWord();
    if (!knownHeaderSize(headerSize)) {
        return false;
    }
    const int32_t width = static_cast<int32_t>(stream.readDWord());
    const int32_t height = static_cast<int32_t>(stream.readDWord());
    if (stream.readWord() != 1) {
        return false;
    }
    const uint16_t bits = stream.readWord();
    const uint32_t compression = stream.readDWord();
    if (!knownBitCount(bits) || !knownCompression(compression, bits)) {
        return false;
    }
    const uint32_t imageSize = stream.readDWord();
    result.MimeType = "image/bitmap";
    result.start = start;
    // The pixel data's last byte: a stop one byte further would lie in the
    // next block when the picture fills its last block, and the scan would
    // jump over a file starting there.
    const int64_t pixelEnd = int64_t{pixelOffset} + imageSize;
    result.stop = start + pixelEnd - 1;
    result.IsMinimumStop = true;
    if (const int64_t size = trustedFileSize(fileSize, pixelOffset, headerSize, width, height, bits,
                                             compression, imageSize);
        size > 0) {
        result.stop = start + size - 1;
        result.IsMinimumStop = false;
    }
    result.analyser = this;
    return true;
}

bool TBMPStreamAnalyser::StructureHolds(TFileBytes& bytes, const TAnalyseResult& /*result*/) {
    static constexpr int64_t kHeaders = kFileHeaderSize + 24;  // to the image size
    uint8_t head[kHeaders];
    if (!bytes.read(0, head, kHeaders) || head[0] != 'B' || head[1] != 'M' ||
        GetLE32(head + 6) != 0) {
        return false;
    }
    const uint32_t fileSize = GetLE32(head + 2);
    const uint32_t pixelOffset = GetLE32(head + 10);
    const uint32_t headerSize = GetLE32(head + 14);
    const auto width = static_cast<int32_t>(GetLE32(head + 18));
    const auto height = static_cast<int32_t>(GetLE32(head + 22));
    const uint16_t bits = GetLE16(head + 28);
    const uint32_t compression = GetLE32(head + 30);
    const uint32_t imageSize = GetLE32(head + 34);
    if (!knownHeaderSize(headerSize) || GetLE16(head + 26) != 1 || !knownBitCount(bits) ||
        !knownCompression(compression, bits) || fileSize != bytes.size() ||
        trustedFileSize(fileSize, pixelOffset, headerSize, width, height, bits, compression,
                        imageSize) != fileSize) {
        return false;
    }
    // The pixel data ends the file, unless a version 5 header's colour
    // profile follows it.
    const int64_t rowBytes = (int64_t{width} * bits + 31) / 32 * 4;
    const int64_t pixels =
        imageSize != 0 ? int64_t{imageSize} : rowBytes * std::abs(int64_t{height});
    return int64_t{pixelOffset} + pixels == fileSize || headerSize == 124;
}

}  // namespace kv
