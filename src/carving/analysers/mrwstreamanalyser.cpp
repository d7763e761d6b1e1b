#include "carving/analysers/mrwstreamanalyser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "carving/datastream.h"
#include "carving/sigmatcher.h"
#include "foundation/byteorder.h"

namespace kv {

namespace {

const std::vector<uint8_t> kMrmBlock = {0x00, 'M', 'R', 'M'};
const std::vector<uint8_t> kPrdBlock = {0x00, 'P', 'R', 'D'};
constexpr int64_t kDataAlignment = 512;

// The header as read: the MRM block (id, length), the PRD block (id, length,
// 8-byte version), then sensor height and width, image height and width and
// the data size in bits per pixel.
constexpr int32_t kPrdAt = 8;
constexpr int32_t kVersionEnd = 24;
constexpr int32_t kSensorHeightAt = 24;
constexpr int32_t kSensorWidthAt = 26;
constexpr int32_t kDataSizeAt = 32;
constexpr int32_t kMrwHeaderSize = 33;

}  // namespace

const TStreamAnalyserRow& mrwStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TMRWStreamAnalyser",
        {{"image/mrw", "mrw", "ico_minolta", "Minolta RAW"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TMRWStreamAnalyser>(); }};
    return row;
}

TMRWStreamAnalyser::TMRWStreamAnalyser() : TStreamAnalyser("TMRWStreamAnalyser") {
    AddMimeEntries(mrwStreamAnalyserRow().mimeEntries);
}

void TMRWStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    const std::array<std::vector<uint8_t>, 2> parts = {kMrmBlock, kPrdBlock};
    const std::array<int32_t, 2> offsets = {0, kPrdAt};
    matcher.AddSignatureByteParts(analyserIndex, parts, offsets);
}

bool TMRWStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    const int64_t start = stream.Position();
    // The header as far as the stream holds it; missing bytes read as zeros.
    std::array<uint8_t, kMrwHeaderSize> h{};
    const auto wanted =
        static_cast<int32_t>(std::min<int64_t>(stream.Size() - start, kMrwHeaderSize));
    const int32_t got = wanted > 0 ? stream.Read(wanted, h.data()) : 0;
    if (got < 4 || std::memcmp(h.data(), kMrmBlock.data(), 4) != 0) {
        return false;
    }
    // Kept in 64 bits: a length near 4 GiB must not wrap to a small offset.
    const uint64_t dataOffset = uint64_t{GetBE32(h.data() + 4)} + 8;
    bool ok = std::memcmp(h.data() + kPrdAt, kPrdBlock.data(), 4) == 0 && got >= kVersionEnd;
    if (dataOffset % kDataAlignment != 0) {
        ok = false;
    }
    if (!ok) {
        return false;
    }
    const uint64_t bits = uint64_t{GetBE16(h.data() + kSensorHeightAt)} *
                          GetBE16(h.data() + kSensorWidthAt) * h[kDataSizeAt];
    const uint64_t rawSize = (bits + 7) / 8;
    result.MimeType = "image/mrw";
    result.start = start;
    result.stop = start + static_cast<int64_t>(dataOffset + rawSize) - 1;
    result.IsMinimumStop = false;
    result.analyser = this;
    Log(TLogLevel::DEBUG, "mimeType: %s", result.MimeType);
    return true;
}

}  // namespace kv
