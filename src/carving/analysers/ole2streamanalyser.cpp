#include "carving/analysers/ole2streamanalyser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "carving/datastream.h"
#include "carving/sigmatcher.h"
#include "foundation/byteorder.h"
#include "foundation/logging.h"

namespace kv {

namespace {

constexpr std::string_view kOle2Signature{"\xD0\xCF\x11\xE0", 4};
// The 512-byte header and the bytes after it that hold FAT sector numbers
// beyond the header's own 109.
constexpr int32_t kHeadSize = 876;
constexpr uint32_t kMostFatSectors = 256;
constexpr uint32_t kFatSectorsListed = 200;
constexpr int32_t kOle2SectorSize = 512;
constexpr uint32_t kEntriesPerSector = kOle2SectorSize / 4;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFatSectorMark = 0xFFFFFFFD;
constexpr int32_t kSliceSize = 32;

struct TStreamName {
    std::string_view bytes;
    const char* mimeType;
};

constexpr std::array<TStreamName, 7> kStreamNames = {{
    {{"W\0o\0r\0d\0", 8}, "application/msword"},
    {{"P\0o\0w\0e\0r\0", 10}, "application/mspowerpoint"},
    {{"P\0P\0004\0000\0", 8}, "application/mspowerpoint"},
    {{"W\0o\0r\0k\0b\0", 10}, "application/msexcel"},
    {{"B\0o\0o\0k\0", 8}, "application/msexcel"},
    {{"\x04\0J\0S\0R\0V\0_\0", 12}, "application/ichitaro"},
    {{"Microsoft Publisher", 19}, "application/mspublisher"},
}};

}  // namespace

const TStreamAnalyserRow& ole2StreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TOLE2StreamAnalyser",
        {{"application/ole2", "ole2", "ico_word", "OLE2/Word file"},
         {"application/msword", "doc", "ico_word", "OLE2/Word file"},
         {"application/msexcel", "xls", "ico_excel", "OLE2/Excel file"},
         {"application/mspowerpoint", "ppt", "ico_pwrpoint", "OLE2/Powerpoint file"},
         {"application/mspublisher", "pub", "ico_word", "OLE2/Publisher file"},
         {"application/ichitaro", "jtd", "ico_word", "OLE2/Ichitaro file"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TOLE2StreamAnalyser>(); }};
    return row;
}

TOLE2StreamAnalyser::TOLE2StreamAnalyser() : TStreamAnalyser("TOLE2StreamAnalyser") {
    AddMimeEntries(ole2StreamAnalyserRow().mimeEntries);
}

void TOLE2StreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    matcher.AddSignature(analyserIndex, std::string(kOle2Signature), 0);
}

bool TOLE2StreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    const int64_t start = stream.Position();
    if (!stream.matchString(kOle2Signature)) {
        return false;
    }
    globalLogger().Log(TLogLevel::DEBUG, "ole2 found");
    stream.SetPosition(start);
    result.MimeType = "application/ole2";
    result.analyser = this;
    result.start = start;
    result.IsMinimumStop = false;
    classify(stream, result, start);
    return true;
}

void TOLE2StreamAnalyser::classify(TComfortDataStream& stream, TAnalyseResult& result,
                                   int64_t start) {
    std::array<uint8_t, kHeadSize> head{};
    if (stream.SetPosition(start) < 0 || stream.Read(kHeadSize, head.data()) < kHeadSize) {
        return;
    }
    const uint32_t fatSectors = GetLE32(head.data() + 44);
    if (fatSectors > kMostFatSectors) {
        return;
    }
    // At most 256 × 128 + 1 sectors: the size fits easily.
    const int64_t size =
        int64_t{highestSector(stream, start, head.data(), fatSectors)} * kOle2SectorSize +
        2 * kOle2SectorSize;
    if (const char* mime = findStreamName(stream, start, size)) {
        result.MimeType = mime;
    }
    result.stop = start + size - 1;
}

uint32_t TOLE2StreamAnalyser::highestSector(TComfortDataStream& stream, int64_t start,
                                            const uint8_t* head, uint32_t fatSectors) {
    const uint32_t entries = fatSectors * kEntriesPerSector;
    uint32_t highest = 0;
    const uint32_t listed = std::min(fatSectors, kFatSectorsListed);
    for (uint32_t k = 0; k < listed; ++k) {
        // Computed in 64 bits: a sector number near 2^32 must not wrap round
        // to the header and read it as a FAT sector.
        const int64_t at = start + (int64_t{GetLE32(head + 76 + 4 * k)} + 1) * kOle2SectorSize;
        if (stream.SetPosition(at) != at) {
            break;
        }
        const uint8_t* sector = stream.getData(kOle2SectorSize);
        if (sector == nullptr) {
            break;
        }
        for (uint32_t i = 0; i < kEntriesPerSector; ++i) {
            const uint32_t v = GetLE32(sector + 4 * i);
            const uint32_t g = k * kEntriesPerSector + i;
            if (v < entries) {
                highest = std::max({highest, v, g});
            } else if (v == kEndOfChain || v == kFatSectorMark) {
                highest = std::max(highest, g);
            }
        }
    }
    return highest;
}

const char* TOLE2StreamAnalyser::findStreamName(TComfortDataStream& stream, int64_t start,
                                                int64_t size) {
    for (int64_t off = 0; off < size; off += kSliceSize) {
        if (stream.SetPosition(start + off) < 0) {
            return nullptr;
        }
        const uint8_t* slice = stream.getData(kSliceSize);
        if (slice == nullptr) {
            return nullptr;
        }
        for (const TStreamName& name : kStreamNames) {
            if (std::memcmp(slice, name.bytes.data(), name.bytes.size()) == 0) {
                return name.mimeType;
            }
        }
    }
    return nullptr;
}

}  // namespace kv
