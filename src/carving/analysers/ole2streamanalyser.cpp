#include "carving/analysers/ole2streamanalyser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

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
// The FAT sectors the header itself lists; further ones are listed
// elsewhere.
constexpr uint32_t kHeaderFatSectors = 109;
constexpr uint32_t kFreeSector = 0xFFFFFFFF;
// How far a file whose sector table is lost is searched for stream names.
constexpr int64_t kUnplacedSearch = 65536;
constexpr int32_t kDirEntrySize = 128;
// Streams this long or longer lie in sectors of their own (the header may
// say otherwise).
constexpr uint32_t kMiniStreamCutoff = 4096;

// Offsets in the header.
constexpr size_t kSectorShiftAt = 30;
constexpr uint16_t kSmallSectorShift = 9;
constexpr size_t kFatSectorCountAt = 44;
constexpr size_t kDirectoryAt = 48;
constexpr size_t kCutoffAt = 56;
constexpr size_t kFatSectorsAt = 76;

constexpr std::string_view kFatMisplaced =
    "its sector table (FAT) does not lie where its header says: it is likely in pieces";
constexpr std::string_view kFatPast =
    "its sector table (FAT) lies past the bytes found: it is likely in pieces";
constexpr std::string_view kDirectoryMisplaced =
    "its directory does not lie where its sector table says: it is likely in pieces";
constexpr std::string_view kChainsOutside =
    "the sector chains of its streams run outside it: it is likely in pieces";

// Whether the FAT sectors the header lists are marked as FAT sectors in the
// FAT read from them (sectors: how many were read): where they hold other
// bytes, the FAT lies elsewhere.
bool fatMarksItself(const uint8_t* head, uint32_t fatSectors, const std::vector<uint32_t>& fat) {
    for (uint32_t k = 0; k < std::min(fatSectors, kHeaderFatSectors); ++k) {
        const uint32_t sector = GetLE32(head + kFatSectorsAt + 4 * k);
        if (sector >= fat.size() || fat[sector] != kFatSectorMark) {
            return false;
        }
    }
    return true;
}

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
    const uint32_t fatSectors = GetLE32(head.data() + kFatSectorCountAt);
    if (fatSectors > kMostFatSectors) {
        return;
    }
    std::vector<uint32_t> fat;
    const uint32_t highest = highestSector(stream, start, head.data(), fatSectors, fat);
    // Files of 4096-byte sectors are measured as the others, not checked.
    const bool smallSectors = GetLE16(head.data() + kSectorShiftAt) == kSmallSectorShift;
    if (smallSectors && !fatMarksItself(head.data(), fatSectors, fat)) {
        // Its length is not known: it runs to the next file found.
        if (const char* mime = findStreamName(stream, start, kUnplacedSearch)) {
            result.MimeType = mime;
        }
        result.Broken = kFatMisplaced;
        return;
    }
    // At most 256 × 128 + 1 sectors: the size fits easily.
    const int64_t size = int64_t{highest} * kOle2SectorSize + 2 * kOle2SectorSize;
    if (const char* mime = findStreamName(stream, start, size)) {
        result.MimeType = mime;
    }
    result.stop = start + size - 1;
}

uint32_t TOLE2StreamAnalyser::highestSector(TComfortDataStream& stream, int64_t start,
                                            const uint8_t* head, uint32_t fatSectors,
                                            std::vector<uint32_t>& fat) {
    const uint32_t entries = fatSectors * kEntriesPerSector;
    uint32_t highest = 0;
    const uint32_t listed = std::min(fatSectors, kFatSectorsListed);
    for (uint32_t k = 0; k < listed; ++k) {
        // Computed in 64 bits: a sector number near 2^32 must not wrap round
        // to the header and read it as a FAT sector.
        const int64_t at =
            start + (int64_t{GetLE32(head + kFatSectorsAt + 4 * k)} + 1) * kOle2SectorSize;
        if (stream.SetPosition(at) != at) {
            break;
        }
        const uint8_t* sector = stream.getData(kOle2SectorSize);
        if (sector == nullptr) {
            break;
        }
        for (uint32_t i = 0; i < kEntriesPerSector; ++i) {
            const uint32_t v = GetLE32(sector + 4 * i);
            fat.push_back(v);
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

std::string TOLE2StreamAnalyser::DataEndsEarly(TFileBytes& bytes,
                                               const TAnalyseResult& /*result*/) {
    std::array<uint8_t, kOle2SectorSize> head{};
    if (bytes.size() < kOle2SectorSize || !bytes.read(0, head.data(), kOle2SectorSize)) {
        return {};
    }
    // A FAT of more sectors than the header lists is not read whole here:
    // its chains are not followed.
    const uint32_t fatSectors = GetLE32(head.data() + kFatSectorCountAt);
    if (fatSectors == 0 || fatSectors > kHeaderFatSectors ||
        GetLE16(head.data() + kSectorShiftAt) != kSmallSectorShift) {
        return {};
    }
    TSectors sectors(bytes);
    std::vector<uint32_t> fat;
    for (uint32_t k = 0; k < fatSectors; ++k) {
        const uint8_t* sector = sectors.at(GetLE32(head.data() + kFatSectorsAt + 4 * k));
        if (sector == nullptr) {
            return std::string(kFatPast);
        }
        for (uint32_t i = 0; i < kEntriesPerSector; ++i) {
            fat.push_back(GetLE32(sector + 4 * i));
        }
    }
    std::vector<TOleStream> streams;
    if (!readDirectory(sectors, fat, GetLE32(head.data() + kDirectoryAt), streams)) {
        return std::string(kDirectoryMisplaced);
    }
    const uint32_t cutoff = std::max(GetLE32(head.data() + kCutoffAt), kMiniStreamCutoff);
    std::vector<bool> taken(static_cast<size_t>(std::max<int64_t>(sectors.count(), 0)), false);
    for (const TOleStream& s : streams) {
        if (s.size >= cutoff && !chainHolds(taken, fat, s.first, s.size)) {
            return std::string(kChainsOutside);
        }
    }
    return {};
}

bool TOLE2StreamAnalyser::readDirectory(TSectors& sectors, const std::vector<uint32_t>& fat,
                                        uint32_t first, std::vector<TOleStream>& streams) {
    static constexpr uint8_t kStream = 2;
    static constexpr uint8_t kRoot = 5;
    bool root = false;
    uint32_t sector = first;
    for (int64_t n = 0; sector != kEndOfChain; ++n) {
        const uint8_t* bytes = sectors.at(sector);
        if (bytes == nullptr || n >= sectors.count()) {
            return false;
        }
        for (int32_t e = 0; e < kOle2SectorSize / kDirEntrySize; ++e) {
            const uint8_t* entry = bytes + e * kDirEntrySize;
            const uint16_t nameLength = GetLE16(entry + 64);
            const uint8_t type = entry[66];
            const bool named = nameLength >= 2 && nameLength <= 64 && nameLength % 2 == 0;
            if ((n == 0 && e == 0 && type != kRoot) || (type > kStream && type != kRoot) ||
                (type != 0 && (!named || entry[67] > 1))) {
                return false;
            }
            root = root || type == kRoot;
            if (type == kStream || type == kRoot) {
                streams.push_back({GetLE32(entry + 116), GetLE32(entry + 120)});
            }
        }
        sector = sector < fat.size() ? fat[sector] : kFreeSector;
        if (sector == kFreeSector) {
            return false;
        }
    }
    return root;
}

bool TOLE2StreamAnalyser::chainHolds(std::vector<bool>& taken, const std::vector<uint32_t>& fat,
                                     uint32_t first, uint32_t size) {
    const int64_t needed = (int64_t{size} + kOle2SectorSize - 1) / kOle2SectorSize;
    int64_t length = 0;
    for (uint32_t sector = first; sector != kEndOfChain; sector = fat[sector]) {
        // A sector of two chains (or twice of one) is no chain's.
        if (sector >= taken.size() || sector >= fat.size() || taken[sector] || ++length > needed) {
            return false;
        }
        taken[sector] = true;
    }
    return length == needed;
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
