#include "carving/analysers/x3fstreamanalyser.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "carving/datastream.h"
#include "carving/sigmatcher.h"
#include "foundation/byteorder.h"

namespace kv {

namespace {

constexpr char kX3fMagic[] = "FOVb";
constexpr char kDirectoryMagic[] = "SECd";
constexpr uint32_t kDirectoryVersion = 0x20000;
constexpr uint16_t kMaxVersionPart = 9;
constexpr int64_t kX3fEntrySize = 12;
// After the directory's entries: the 32-bit pointer to the directory.
constexpr int64_t kX3fTrailerSize = 4;

}  // namespace

const TStreamAnalyserRow& x3fStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TX3FStreamAnalyser",
        {{"image/x3f", "x3f", "ico_sigma", "Sigma RAW"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TX3FStreamAnalyser>(); }};
    return row;
}

TX3FStreamAnalyser::TX3FStreamAnalyser() : TStreamAnalyser("TX3FStreamAnalyser") {
    AddMimeEntries(x3fStreamAnalyserRow().mimeEntries);
}

void TX3FStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    matcher.AddSignature(analyserIndex, kX3fMagic, 0);
}

bool TX3FStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    stream.setLittleEndian(true);
    const int64_t start = stream.Position();
    std::array<uint8_t, 12> bytes{};
    if (stream.Size() - start < 8 || stream.Read(8, bytes.data()) < 8 ||
        std::memcmp(bytes.data(), kX3fMagic, 4) != 0 ||
        GetLE16(bytes.data() + 4) > kMaxVersionPart ||
        GetLE16(bytes.data() + 6) > kMaxVersionPart) {
        return false;
    }
    // The directory is searched within the largest size a carved file may
    // have, counted from the file's start however many other sections
    // carry its mark.
    const int64_t end = start > INT64_MAX - MaxStreamSize ? INT64_MAX : start + MaxStreamSize;
    for (;;) {
        const int64_t from = stream.Position();
        if (from >= end || !stream.findBytes(kDirectoryMagic, end - from)) {
            return false;
        }
        const int64_t at = stream.Position();
        // The mark, the section's version and its number of entries; bytes
        // past the stream's end read as zeros.
        bytes.fill(0);
        const auto wanted = static_cast<int32_t>(std::min<int64_t>(stream.Size() - at, 12));
        if (wanted < 8 || stream.Read(wanted, bytes.data()) < 8) {
            return false;
        }
        if (GetLE32(bytes.data() + 4) != kDirectoryVersion) {
            stream.SetPosition(at + 8);
            continue;
        }
        const int64_t entries = GetLE32(bytes.data() + 8);
        Log(TLogLevel::DEBUG, "X3F found");
        result.MimeType = "image/x3f";
        result.start = start;
        result.stop = at + 12 + kX3fTrailerSize + kX3fEntrySize * entries - 1;
        result.IsMinimumStop = false;
        result.analyser = this;
        return true;
    }
}

}  // namespace kv
