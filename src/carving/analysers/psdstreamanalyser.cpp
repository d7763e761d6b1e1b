#include "carving/analysers/psdstreamanalyser.h"

#include <algorithm>

#include "carving/datastream.h"
#include "carving/sigmatcher.h"
#include "foundation/byteorder.h"

namespace kv {

namespace {

constexpr std::string_view kPsdSignature("8BPS\x00\x01\x00\x00\x00\x00\x00\x00", 12);
constexpr uint16_t kMaxDepth = 64;
constexpr uint16_t kMaxColourMode = 32;
constexpr uint16_t kRaw = 0;
constexpr uint16_t kRunLength = 1;
// The widest picture a PSD file holds.
constexpr uint32_t kMaxWidth = 30000;
// Row counts read at once.
constexpr int64_t kRowChunk = 2048;

}  // namespace

const TStreamAnalyserRow& psdStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TPSDStreamAnalyser",
        {{"image/psd", "psd", "ico_bmp", "Photoshop file"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TPSDStreamAnalyser>(); }};
    return row;
}

TPSDStreamAnalyser::TPSDStreamAnalyser() : TStreamAnalyser("TPSDStreamAnalyser") {
    AddMimeEntries(psdStreamAnalyserRow().mimeEntries);
}

void TPSDStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    matcher.AddSignature(analyserIndex, kPsdSignature, 0);
}

bool TPSDStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    size_ = 0;
    if (!stream.matchString(kPsdSignature)) {
        return false;
    }
    stream.setLittleEndian(false);
    const bool found = analyseBigEndian(stream, result);
    stream.setLittleEndian(true);
    return found;
}

bool TPSDStreamAnalyser::addRowCounts(TComfortDataStream& stream, int64_t rows) {
    while (rows > 0) {
        const int64_t n = std::min(rows, kRowChunk);
        const uint8_t* counts = stream.getData(static_cast<int32_t>(2 * n));
        if (counts == nullptr) {
            return false;
        }
        for (int64_t i = 0; i < n; ++i) {
            size_ += GetBE16(counts + 2 * i);
        }
        rows -= n;
    }
    return true;
}

bool TPSDStreamAnalyser::analyseBigEndian(TComfortDataStream& stream, TAnalyseResult& result) {
    const int64_t start = stream.Position() - static_cast<int64_t>(kPsdSignature.size());
    const uint16_t channels = stream.readWord();
    const uint32_t height = stream.readDWord();
    const uint32_t width = stream.readDWord();
    const uint16_t depth = stream.readWord();
    const uint16_t mode = stream.readWord();
    if (height > MaxHeight || channels > MaxChannels || depth > kMaxDepth ||
        mode > kMaxColourMode) {
        return false;
    }
    // Colour-mode data, image resources, layer and mask information.
    for (int section = 0; section < 3; ++section) {
        const uint32_t length = stream.readDWord();
        if (length > 0) {
            stream.Seek(length, TSeekOrigin::soCurrent);
        }
    }
    const uint16_t compression = stream.readWord();
    const int64_t rows = int64_t{channels} * height;
    if (compression == kRunLength) {
        size_ = (stream.Position() - start) + 2 * rows;
        // A table that runs off the disk leaves the size unknown.
        if (!addRowCounts(stream, rows)) {
            size_ = 0;
        }
    } else if (compression == kRaw && width > 0 && width <= kMaxWidth && depth > 0) {
        // Uncompressed: every channel's rows, each padded to whole bytes.
        const int64_t rowBytes = (int64_t{width} * depth + 7) / 8;
        size_ = (stream.Position() - start) + rows * rowBytes;
    }
    result.MimeType = "image/psd";
    result.start = start;
    result.stop = size_ != 0 ? start + size_ - 1 : 0;
    result.IsMinimumStop = size_ == 0;
    result.analyser = this;
    return true;
}

}  // namespace kv
