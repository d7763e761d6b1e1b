#include "carving/analysers/gzstreamanalyser.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "carving/datastream.h"
#include "carving/sigmatcher.h"
#include "foundation/byteorder.h"
#include "foundation/logging.h"

namespace kv {

namespace {

constexpr std::string_view kGzSignature{"\x1F\x8B\x08", 3};
constexpr uint8_t kFlagHeaderCrc = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;
constexpr uint8_t kReservedFlags = 0xE0;
constexpr uint8_t kOsUnknown = 0xFF;
constexpr uint8_t kHighestOs = 16;
constexpr int64_t kInflateChunk = 64 << 10;
constexpr int64_t kGzTrailerSize = 8;
// Past this much output, a member that inflates to more than kWalkRatio
// times its compressed bytes is walked by its symbols instead: its output
// would cost time in proportion to it, and its end needs only its symbols.
constexpr uint64_t kInflatedChecked = 1 << 20;
constexpr uint64_t kWalkRatio = 16;
// A file begins at a sector boundary: the smallest sector a medium has.
constexpr int64_t kGzSectorSize = 512;

}  // namespace

const TStreamAnalyserRow& gzStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TGZStreamAnalyser",
        {{"application/x-gzip", "gz", "ico_zip", "GZIP archive"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TGZStreamAnalyser>(); }};
    return row;
}

TGZStreamAnalyser::TGZStreamAnalyser()
    : TStreamAnalyser("TGZStreamAnalyser"),
      inflater_(std::make_unique<TInflater>()),
      decompressor_(libdeflate_alloc_decompressor()) {
    AddMimeEntries(gzStreamAnalyserRow().mimeEntries);
}

void TGZStreamAnalyser::TDecompressorFree::operator()(libdeflate_decompressor* decompressor) const {
    libdeflate_free_decompressor(decompressor);
}

TGZStreamAnalyser::TInflater::TInflater() {
    ready_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
}

TGZStreamAnalyser::TInflater::~TInflater() {
    if (ready_) {
        inflateEnd(&stream_);
    }
}

z_stream* TGZStreamAnalyser::TInflater::fresh() {
    if (!ready_ || inflateReset(&stream_) != Z_OK) {
        return nullptr;
    }
    return &stream_;
}

void TGZStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    matcher.AddSignature(analyserIndex, std::string(kGzSignature), 0);
}

bool TGZStreamAnalyser::skipZeroTerminated(TComfortDataStream& stream) {
    uint8_t byte = 1;
    while (byte != 0) {
        if (stream.Read(1, &byte) != 1) {
            return false;
        }
    }
    return true;
}

bool TGZStreamAnalyser::readHeader(TComfortDataStream& stream, uint8_t* flagsOut) {
    stream.setLittleEndian(true);
    if (!stream.matchString(kGzSignature)) {
        return false;
    }
    const uint8_t flags = stream.readByte();
    if ((flags & kReservedFlags) != 0) {
        return false;
    }
    if (flagsOut != nullptr) {
        *flagsOut = flags;
    }
    stream.readDWord();  // modification time
    stream.readByte();   // extra flags
    const uint8_t os = stream.readByte();
    if (os != kOsUnknown && os > kHighestOs) {
        return false;
    }
    if ((flags & kFlagExtra) != 0) {
        stream.Seek(stream.readWord(), TSeekOrigin::soCurrent);
    }
    if ((flags & kFlagName) != 0) {
        skipZeroTerminated(stream);
    }
    if ((flags & kFlagComment) != 0) {
        skipZeroTerminated(stream);
    }
    if ((flags & kFlagHeaderCrc) != 0) {
        stream.readWord();
    }
    return true;
}

bool TGZStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    const int64_t start = stream.Position();
    if (!readHeader(stream)) {
        return false;
    }
    result.MimeType = "application/x-gzip";
    result.analyser = this;
    result.start = start;
    bool whole = true;
    result.stop = fileEnd(stream, start, whole) - 1;
    if (!whole) {
        result.stop = endBeforeWholeFile(stream, start, result.stop);
    }
    result.IsMinimumStop = false;
    result.Broken = whole ? ""
                          : "its compressed data does not inflate to its end (or not to the "
                            "check value its trailer holds)";
    globalLogger().LogFmt(TLogLevel::DEBUG, "mimeType: %s", result.MimeType.c_str());
    return true;
}

bool TGZStreamAnalyser::ContinuesOwnFile(const std::string& /*outerMime*/, const uint8_t* window,
                                         int64_t /*offset*/) const {
    return window != nullptr && std::memcmp(window, kGzSignature.data(), kGzSignature.size()) == 0;
}

int64_t TGZStreamAnalyser::fileEnd(TComfortDataStream& stream, int64_t start, bool& whole) {
    int64_t end = start;
    whole = true;
    while (whole && end - start < MaxStreamSize) {
        const int64_t member = end;
        end = memberEnd(stream, member, start + MaxStreamSize, whole);
        if (end == member) {
            break;
        }
        // Another member right after the trailer continues the file,
        // unless it begins at a sector boundary: there a file that begins
        // right after this one is as likely, and each member ends whole on
        // its own. Members of a blocked gzip (BGZF, dictzip), which carry an
        // extra field, do continue it.
        uint8_t flags = 0;
        if (!whole || stream.Seek(end, TSeekOrigin::soBeginning) < 0 ||
            !readHeader(stream, &flags) ||
            (stream.diskPlace(end) % kGzSectorSize == 0 && (flags & kFlagExtra) == 0)) {
            break;
        }
    }
    return end;
}

int64_t TGZStreamAnalyser::endBeforeWholeFile(TComfortDataStream& stream, int64_t start,
                                              int64_t stop) {
    // Bytes past where a member broke off (another file's, a fragment's
    // rest) often inflate on for a long way through its codes: a gzip that
    // begins at a sector boundary there is a file of its own, and the
    // broken one ends before it. It need not inflate whole as it lies: on
    // a volume its later blocks may lie elsewhere (after a map block), and
    // the scan then finds it through its block map, which it cannot inside
    // another file.
    for (int64_t at = start + kGzSectorSize - start % kGzSectorSize; at <= stop;
         at += kGzSectorSize) {
        if (stream.diskPlace(at) % kGzSectorSize != 0 ||
            stream.Seek(at, TSeekOrigin::soBeginning) < 0) {
            continue;
        }
        const uint8_t* head = stream.getData(static_cast<int32_t>(kGzSignature.size()));
        if (head == nullptr || std::memcmp(head, kGzSignature.data(), kGzSignature.size()) != 0) {
            continue;
        }
        if (stream.Seek(at, TSeekOrigin::soBeginning) == at && readHeader(stream)) {
            Log(TLogLevel::INFO,
                "gzip at %d breaks off: the gzip at %d that its bytes inflate on into is a file "
                "of its own",
                stream.diskPlace(start), stream.diskPlace(at));
            return at - 1;
        }
    }
    return stop;
}

int64_t TGZStreamAnalyser::walkedMemberEnd(TComfortDataStream& stream, int64_t start,
                                           int64_t dataStart, int64_t limit, bool& whole) {
    const TDeflateWalk::TResult walked = walker_.walk(stream, dataStart, limit);
    const uint8_t* trailer = nullptr;
    if (walked.ended && walked.end + kGzTrailerSize <= stream.Size() &&
        stream.Seek(walked.end, TSeekOrigin::soBeginning) == walked.end) {
        trailer = stream.getData(static_cast<int32_t>(kGzTrailerSize));
    }
    whole = trailer != nullptr && GetLE32(trailer + 4) == static_cast<uint32_t>(walked.inflated);
    Log(TLogLevel::INFO,
        "gzip member at %d inflates to %d bytes: its end found from its symbols, its length "
        "%s, its check value not compared",
        start, static_cast<int64_t>(walked.inflated), whole ? "matches" : "does not match");
    return walked.ended ? std::min(walked.end + kGzTrailerSize, stream.Size()) : walked.end;
}

bool TGZStreamAnalyser::trailerMatches(TComfortDataStream& stream, int64_t offset, uint32_t crc,
                                       uint32_t length) {
    const uint8_t* trailer = nullptr;
    if (offset + kGzTrailerSize <= stream.Size() &&
        stream.Seek(offset, TSeekOrigin::soBeginning) == offset) {
        trailer = stream.getData(static_cast<int32_t>(kGzTrailerSize));
    }
    return trailer != nullptr && GetLE32(trailer) == crc && GetLE32(trailer + 4) == length;
}

std::optional<int64_t> TGZStreamAnalyser::quickMemberEnd(TComfortDataStream& stream,
                                                         int64_t dataStart, int64_t limit) {
    // The first chunk as the chunked inflate takes it, with its test for
    // zeros; the output bound keeps to what that inflate makes before it
    // would walk the member instead. Only a member that ends whole here
    // counts: for the place where a broken one stops, zlib's answer is
    // the one kept.
    const auto count = static_cast<int32_t>(
        std::min<int64_t>({kInflateChunk, stream.Size() - dataStart, limit - dataStart}));
    if (!decompressor_ || count <= 0 || stream.Seek(dataStart, TSeekOrigin::soBeginning) < 0) {
        return std::nullopt;
    }
    const uint8_t* input = stream.getData(count);
    if (input == nullptr ||
        (count == kInflateChunk &&
         std::all_of(input, input + count, [](uint8_t byte) { return byte == 0; }))) {
        return std::nullopt;
    }
    wholeOutput_.resize(kInflatedChecked);
    size_t used = 0;
    size_t made = 0;
    if (libdeflate_deflate_decompress_ex(decompressor_.get(), input, static_cast<size_t>(count),
                                         wholeOutput_.data(), wholeOutput_.size(), &used,
                                         &made) != LIBDEFLATE_SUCCESS) {
        return std::nullopt;
    }
    const int64_t end = dataStart + static_cast<int64_t>(used);
    const uint32_t crc = libdeflate_crc32(0, wholeOutput_.data(), made);
    if (!trailerMatches(stream, end, crc, static_cast<uint32_t>(made))) {
        return std::nullopt;
    }
    return end + kGzTrailerSize;
}

int64_t TGZStreamAnalyser::memberEnd(TComfortDataStream& stream, int64_t start, int64_t limit,
                                     bool& whole) {
    whole = false;
    if (stream.Seek(start, TSeekOrigin::soBeginning) < 0 || !readHeader(stream)) {
        return start;
    }
    const int64_t dataStart = stream.Position();
    if (const std::optional<int64_t> end = quickMemberEnd(stream, dataStart, limit)) {
        whole = true;
        return *end;
    }
    z_stream* const inflater = inflater_->fresh();
    if (inflater == nullptr || stream.Seek(dataStart, TSeekOrigin::soBeginning) != dataStart) {
        return dataStart;
    }
    output_.resize(kInflateChunk);
    std::vector<uint8_t>& output = output_;
    int64_t consumed = dataStart;
    uint64_t produced = 0;
    bool walk = false;
    int status = Z_OK;
    // The trailer's check value and length of what the data inflates to.
    uLong crc = crc32(0L, Z_NULL, 0);
    uint32_t length = 0;
    while (status == Z_OK && consumed < limit && !walk) {
        const auto count = static_cast<int32_t>(
            std::min<int64_t>({kInflateChunk, stream.Size() - consumed, limit - consumed}));
        const uint8_t* input = count > 0 ? stream.getData(count) : nullptr;
        // No compressor writes a whole chunk of zeros: the member broke off
        // before it (the zeros of unused space inflate without an error).
        if (input == nullptr ||
            (count == kInflateChunk &&
             std::all_of(input, input + count, [](uint8_t byte) { return byte == 0; }))) {
            break;
        }
        inflater->next_in = const_cast<Bytef*>(input);
        inflater->avail_in = static_cast<uInt>(count);
        while (status == Z_OK && inflater->avail_in > 0 && !walk) {
            inflater->next_out = output.data();
            inflater->avail_out = static_cast<uInt>(output.size());
            status = inflate(inflater, Z_NO_FLUSH);
            const auto made = static_cast<uInt>(output.size() - inflater->avail_out);
            crc = crc32(crc, output.data(), made);
            length += made;
            // Checked as it grows: one chunk of input may inflate to
            // gigabytes.
            produced = inflater->total_out;
            walk = produced > kInflatedChecked &&
                   produced > kWalkRatio * static_cast<uint64_t>(consumed - dataStart + count -
                                                                 inflater->avail_in);
        }
        consumed += count - static_cast<int64_t>(inflater->avail_in);
    }
    if (walk && status == Z_OK) {
        return walkedMemberEnd(stream, start, dataStart, limit, whole);
    }
    // The member's trailer (CRC and length) follows its compressed data.
    // Bytes of other files after a cut can still inflate to an end: only
    // the trailer's check value and length tell the member's own data.
    whole = status == Z_STREAM_END &&
            trailerMatches(stream, consumed, static_cast<uint32_t>(crc), length);
    return status == Z_STREAM_END ? std::min(consumed + kGzTrailerSize, stream.Size()) : consumed;
}

}  // namespace kv
