#include "carving/analysers/icostreamanalyser.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "carving/datastream.h"
#include "carving/sigmatcher.h"
#include "foundation/byteorder.h"
#include "foundation/format.h"

namespace kv {

namespace {

constexpr int32_t kIcoEntrySize = 16;
constexpr int32_t kIcoHeaderSize = 6;
constexpr std::string_view kIcoImagesAstray =
    "its images do not lie where its directory says: it is likely in pieces";

// Whether a PNG's chunks, from its signature on, keep their checksums up to
// its end chunk, which ends the image.
bool pngChunksHold(const std::vector<uint8_t>& image) {
    static constexpr size_t kSignature = 8;
    size_t at = kSignature;
    while (at + 12 <= image.size()) {
        const uint32_t length = GetBE32(image.data() + at);
        if (length > image.size() - at - 12) {
            return false;
        }
        const uint8_t* typed = image.data() + at + 4;
        const uLong crc = crc32(crc32(0L, Z_NULL, 0), typed, 4 + length);
        if (crc != GetBE32(typed + 4 + length)) {
            return false;
        }
        at += 12 + length;
        if (std::memcmp(typed, "IEND", 4) == 0) {
            return at == image.size();
        }
    }
    return false;
}

// Whether a bitmap image's header agrees with its directory entry: its
// size, twice the height (the mask's rows follow the colour rows), one
// plane and a bit count bitmaps have.
bool bitmapHeaderHolds(const uint8_t* header, const uint8_t* entry) {
    const uint32_t size = GetLE32(header);
    const int64_t width = entry[0] != 0 ? entry[0] : 256;
    const int64_t height = entry[1] != 0 ? entry[1] : 256;
    const auto headerHeight = static_cast<int32_t>(GetLE32(header + 8));
    const uint16_t bits = GetLE16(header + 14);
    return (size == 40 || size == 108 || size == 124) &&
           static_cast<int32_t>(GetLE32(header + 4)) == width &&
           (headerHeight == 2 * height || headerHeight == height) && GetLE16(header + 12) == 1 &&
           (bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32);
}

// The bytes an uncompressed bitmap image's header describes: the header,
// its colour table, its colour rows and, when its height counts them, its
// mask rows; 0 when the header does not tell (compressed pixels).
int64_t bitmapBytes(const uint8_t* header, const uint8_t* entry) {
    if (GetLE32(header + 16) != 0) {
        return 0;
    }
    const int64_t width = entry[0] != 0 ? entry[0] : 256;
    const int64_t height = entry[1] != 0 ? entry[1] : 256;
    const int64_t bits = GetLE16(header + 14);
    const int64_t used = GetLE32(header + 32);
    const int64_t colours = used != 0 ? used : (bits <= 8 ? int64_t{1} << bits : 0);
    const bool masked = static_cast<int32_t>(GetLE32(header + 8)) == 2 * height;
    const int64_t colourRow = (width * bits + 31) / 32 * 4;
    const int64_t maskRow = (width + 31) / 32 * 4;
    return GetLE32(header) + colours * 4 + (colourRow + (masked ? maskRow : 0)) * height;
}

}  // namespace

const TStreamAnalyserRow& icoStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TICOStreamAnalyser",
        {{"image/ico", "ico", "ico_image", "ICO icon"},
         {"image/cur", "cur", "ico_image", "ICO cursor"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TICOStreamAnalyser>(); }};
    return row;
}

TICOStreamAnalyser::TICOStreamAnalyser() : TStreamAnalyser("TICOStreamAnalyser") {
    AddMimeEntries(icoStreamAnalyserRow().mimeEntries);
}

void TICOStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    matcher.AddSignature(analyserIndex, std::string_view("\x00\x00\x01\x00", 4), 0);
    matcher.AddSignature(analyserIndex, std::string_view("\x00\x00\x02\x00", 4), 0);
}

bool TICOStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    start_ = stream.Position();
    endPosition_ = 0;
    endOffset_ = 0;
    const uint16_t reserved = stream.readWord();
    if (reserved != 0 && reserved != 0xFF) {
        return false;
    }
    resourceType_ = stream.readWord();
    if (resourceType_ != 1 && resourceType_ != 2) {
        return false;
    }
    const uint16_t count = stream.readWord();
    if (count == 0) {
        return false;
    }
    Log(TLogLevel::DEBUG, "ICO found, ImgCount=%d", count);
    for (uint16_t i = 0; i < count; ++i) {
        // One read per entry: a directory that runs off the disk ends here.
        const uint8_t* entry = stream.getData(kIcoEntrySize);
        if (entry == nullptr || entry[3] != 0) {
            return false;
        }
        const uint16_t planes = GetLE16(entry + 4);
        if (resourceType_ == 1 && planes > 1) {
            return false;
        }
        // Summed in 64 bits: a 32-bit sum could wrap to a small end.
        const int64_t end = int64_t{GetLE32(entry + 12)} + GetLE32(entry + 8);
        endOffset_ = std::max(endOffset_, end);
    }
    if (endOffset_ > MaxEndOffset) {
        return false;
    }
    if (stream.Seek(start_ + endOffset_, TSeekOrigin::soBeginning) < 0) {
        return false;
    }
    endPosition_ = stream.Position();
    result.MimeType = resourceType_ == 1 ? "image/ico" : "image/cur";
    result.start = start_;
    result.stop = endPosition_ - 1;
    result.IsMinimumStop = false;
    result.analyser = this;
    return true;
}

std::string TICOStreamAnalyser::DataEndsEarly(TFileBytes& bytes, const TAnalyseResult& /*result*/) {
    uint8_t header[kIcoHeaderSize] = {};
    if (!bytes.read(0, header, kIcoHeaderSize)) {
        return {};
    }
    const uint16_t count = GetLE16(header + 4);
    std::vector<uint8_t> directory(static_cast<size_t>(count) * kIcoEntrySize);
    if (!bytes.read(kIcoHeaderSize, directory.data(), static_cast<int64_t>(directory.size()))) {
        return std::string(kIcoImagesAstray);
    }
    // The images read add up to no more than the file (and one image): a
    // directory whose entries name the same bytes over and over is not read
    // over and over.
    std::vector<uint8_t> image;
    int64_t read = 0;
    for (uint16_t i = 0; i < count && read <= bytes.size(); ++i) {
        const uint8_t* entry = directory.data() + i * kIcoEntrySize;
        const int64_t size = GetLE32(entry + 8);
        const int64_t offset = GetLE32(entry + 12);
        if (size < 40 || offset + size > bytes.size()) {
            return std::string(kIcoImagesAstray);
        }
        read += size;
        image.resize(static_cast<size_t>(size));
        if (!bytes.read(offset, image.data(), size)) {
            return std::string(kIcoImagesAstray);
        }
        const bool png = std::memcmp(image.data(), "\x89PNG\r\n\x1a\n", 8) == 0;
        if (png ? !pngChunksHold(image) : !bitmapHeaderHolds(image.data(), entry)) {
            return std::string(kIcoImagesAstray);
        }
        // The image that ends the file, shorter than its header describes
        // (its mask left out of its size): the bytes that follow on the
        // disk may be the file's.
        const int64_t described = png ? 0 : bitmapBytes(image.data(), entry);
        if (offset + size == bytes.size() && described > size) {
            return Format(
                "its last image's header describes %d bytes more than its directory gives it: "
                "the file may run on past its end",
                described - size);
        }
    }
    return {};
}

}  // namespace kv
