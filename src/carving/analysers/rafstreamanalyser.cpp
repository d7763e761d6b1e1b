/*
 * Recognises a raw camera picture by the 16-byte text at its start and works out its length from
 * two big-endian fields in a fixed 108-byte header. The signature registered with the matcher is
 * the same text that the analysis compares again at the stream's current position. The picture
 * data itself is not read, so a match says nothing about its content.
 */
#include "carving/analysers/rafstreamanalyser.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "carving/datastream.h"
#include "carving/sigmatcher.h"
#include "foundation/byteorder.h"

namespace kv {

namespace {

constexpr char kRafMagic[] = "FUJIFILMCCD-RAW ";
constexpr int32_t kMagicSize = 16;
constexpr char kFamilyPrefix[] = "0201FF3";
constexpr int32_t kFamilyPrefixSize = 7;
constexpr int32_t kDataFieldsOffset = 100;  // raw data offset, then its length
constexpr int32_t kRafHeaderSize = kDataFieldsOffset + 8;

}  // namespace

const TStreamAnalyserRow& rafStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TRAFStreamAnalyser",
        {{"image/x-raf", "raf", "ico_fuji", "Fuji RAW"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TRAFStreamAnalyser>(); }};
    return row;
}

TRAFStreamAnalyser::TRAFStreamAnalyser() : TStreamAnalyser("TRAFStreamAnalyser") {
    // The row holds only a factory that runs later, so asking for it here does not re-enter its
    // initialisation.
    AddMimeEntries(rafStreamAnalyserRow().mimeEntries);
}

void TRAFStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    matcher.AddSignature(analyserIndex, std::string_view(kRafMagic, kMagicSize), 0);
}

bool TRAFStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    const int64_t start = stream.Position();
    const int64_t left = stream.Size() - start;
    // The header as far as the stream holds it; missing bytes read as zeros.
    std::array<uint8_t, kRafHeaderSize> header{};
    const auto wanted = static_cast<int32_t>(std::min<int64_t>(left, kRafHeaderSize));
    // A short read passes if it covers the magic; fields it did not reach stay zero and lead to a
    // stop of 0.
    if (wanted < kMagicSize || stream.Read(wanted, header.data()) < kMagicSize ||
        std::memcmp(header.data(), kRafMagic, kMagicSize) != 0) {
        return false;
    }
    char marker = ' ';
    if (std::memcmp(header.data() + kMagicSize, kFamilyPrefix, kFamilyPrefixSize) == 0) {
        marker = static_cast<char>(header[kMagicSize + kFamilyPrefixSize]);
    }
    if (left < kDataFieldsOffset) {
        return false;
    }
    const uint64_t offset = GetBE32(header.data() + kDataFieldsOffset);
    uint64_t length = GetBE32(header.data() + kDataFieldsOffset + 4);
    // Cameras of this family store two frames of the given length.
    if (marker == '9') {
        length *= 2;
    }
    result.stop = 0;
    // Summed in 64 bits: a wrapped sum would give a short, wrong file.
    if (offset > 0 && length > 0 && offset + length <= static_cast<uint64_t>(MaxStreamSize)) {
        // The stop is the last byte, inclusive: offset 1000 and length 5000, doubled to 10000 for
        // marker '9', give start + 10999.
        result.stop = start + static_cast<int64_t>(offset + length) - 1;
    }
    result.MimeType = "image/x-raf";
    result.start = start;
    result.analyser = this;
    result.IsMinimumStop = false;
    Log(TLogLevel::DEBUG, "mimeType: %s", result.MimeType);
    return true;
}

}  // namespace kv
