/*
 * Measures a Photoshop document from its header and later tests the saved copy. Analyse works on
 * the disk stream: it matches the signature, switches to big-endian reads, steps over three
 * length-prefixed sections and works out the size from the compression word that follows.
 * DataEndsEarly walks the same layout again in the file's own bytes, with offsets from zero, and
 * decodes run-length rows to see whether they come out at the right length. The running size is
 * kept in size_, where 0 stands for an end that is not known.
 */
#include "carving/analysers/psdstreamanalyser.h"

#include <algorithm>
#include <vector>

#include "carving/datastream.h"
#include "carving/sigmatcher.h"
#include "foundation/byteorder.h"

namespace kv {

namespace {

// The length is given because the literal holds zero bytes, which would otherwise end it after
// "8BPS". The match covers the version, 1, and the six reserved zeros.
constexpr std::string_view kPsdSignature("8BPS\x00\x01\x00\x00\x00\x00\x00\x00", 12);
constexpr uint16_t kMaxDepth = 64;
constexpr uint16_t kMaxColourMode = 32;
constexpr uint16_t kRaw = 0;
constexpr uint16_t kRunLength = 1;
// The widest picture a PSD file holds.
constexpr uint32_t kMaxWidth = 30000;
// Row counts read at once.
constexpr int64_t kRowChunk = 2048;
// The compressions a Photoshop file names: raw, run-length, deflate with
// and without prediction.
constexpr uint16_t kLastCompression = 3;
// The header before the three sections.
constexpr int64_t kPsdHeader = 26;
// Run-length data decoded a piece at a time.
constexpr int64_t kRowDataChunk = int64_t{1} << 20;

constexpr std::string_view kSectionsAstray =
    "its section lengths do not lead to its image data: it is likely in pieces";
constexpr std::string_view kRowsBroken =
    "its image data does not decode to its rows: it is likely in pieces";

// Whether a run-length (PackBits) row of bytes decodes to exactly
// rowBytes bytes.
bool rowDecodes(const uint8_t* row, int64_t count, int64_t rowBytes) {
    int64_t made = 0;
    for (int64_t at = 0; at < count;) {
        const auto n = static_cast<int8_t>(row[at++]);
        if (n >= 0) {
            made += n + 1;
            at += n + 1;
        } else if (n != -128) {
            made += 1 - n;
            at += 1;
        }
        // Tested after each run: a run may claim bytes past the row's end, and the next read of
        // row must not follow it there.
        if (at > count || made > rowBytes) {
            return false;
        }
    }
    return made == rowBytes;
}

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
    // Cleared for each candidate, so that a size from an earlier file cannot pass for this one's.
    size_ = 0;
    if (!stream.matchString(kPsdSignature)) {
        return false;
    }
    stream.setLittleEndian(false);
    const bool found = analyseBigEndian(stream, result);
    // Set back whether or not a file was found, since the stream is shared with code that expects
    // little-endian.
    stream.setLittleEndian(true);
    return found;
}

// Each getData call moves the position on, so the pieces follow one another through the table. On
// failure size_ already holds part of the sum, and the caller has to discard it.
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
    // The match has moved the position past the signature, so this must come before any other
    // read.
    const int64_t start = stream.Position() - static_cast<int64_t>(kPsdSignature.size());
    const uint16_t channels = stream.readWord();
    const uint32_t height = stream.readDWord();
    const uint32_t width = stream.readDWord();
    const uint16_t depth = stream.readWord();
    const uint16_t mode = stream.readWord();
    // Implausible values mean a chance match of the signature. The width is not tested here; it
    // only decides below whether a raw size is worked out.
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
    result.Broken = compression > kLastCompression ? std::string(kSectionsAstray) : std::string();
    if (compression == kRunLength) {
        // Everything up to the compression word, then two bytes of table per row. With three empty
        // sections that is 26 + 12 + 2 = 40 bytes; 3 channels of 100 rows add 600, and the counts
        // themselves come on top.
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
    // The stop is the last byte, not the one after it.
    result.stop = size_ != 0 ? start + size_ - 1 : 0;
    result.IsMinimumStop = size_ == 0;
    result.analyser = this;
    return true;
}

std::string TPSDStreamAnalyser::DataEndsEarly(TFileBytes& bytes, const TAnalyseResult& /*result*/) {
    uint8_t head[kPsdHeader] = {};
    if (!bytes.read(0, head, kPsdHeader)) {
        // Without a header there is nothing to judge, and an empty answer raises no doubt.
        return {};
    }
    const uint16_t channels = GetBE16(head + 12);
    const uint32_t height = GetBE32(head + 14);
    const uint32_t width = GetBE32(head + 18);
    const uint16_t depth = GetBE16(head + 22);
    int64_t at = kPsdHeader;
    for (int section = 0; section < 3; ++section) {
        uint8_t length[4] = {};
        if (!bytes.read(at, length, 4)) {
            return std::string(kSectionsAstray);
        }
        at += 4 + int64_t{GetBE32(length)};
    }
    uint8_t word[2] = {};
    if (!bytes.read(at, word, 2) || GetBE16(word) > kLastCompression) {
        return std::string(kSectionsAstray);
    }
    const int64_t rows = int64_t{channels} * height;
    // Only run-length rows can be tested by decoding. Rows without a usable length are left
    // unjudged too.
    if (GetBE16(word) != kRunLength || width == 0 || width > kMaxWidth || depth == 0 || rows == 0) {
        return {};
    }
    std::vector<uint8_t> table(static_cast<size_t>(2 * rows));
    if (!bytes.read(at + 2, table.data(), 2 * rows)) {
        return std::string(kRowsBroken);
    }
    const int64_t rowBytes = (int64_t{width} * depth + 7) / 8;
    int64_t data = at + 2 + 2 * rows;
    std::vector<uint8_t> chunk;
    for (int64_t row = 0; row < rows;) {
        // As many whole rows as fit a chunk (at least one).
        int64_t count = 0;
        int64_t last = row;
        // The first row is taken whatever its size, so each pass moves on.
        while (last < rows && (last == row || count + GetBE16(&table[2 * last]) <= kRowDataChunk)) {
            count += GetBE16(&table[2 * last++]);
        }
        chunk.resize(static_cast<size_t>(count));
        // Rows that are all empty need no read; rowDecodes then turns them down.
        if (count > 0 && !bytes.read(data, chunk.data(), count)) {
            return std::string(kRowsBroken);
        }
        const uint8_t* in = chunk.data();
        for (; row < last; ++row) {
            const int64_t n = GetBE16(&table[2 * row]);
            if (!rowDecodes(in, n, rowBytes)) {
                return std::string(kRowsBroken);
            }
            in += n;
        }
        data += count;
    }
    return {};
}

}  // namespace kv
