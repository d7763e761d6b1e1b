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
// The header's fields lie in its first 512 bytes, whatever its sector size.
constexpr int32_t kHeadSize = 512;
// What must be there for a file to be measured at all: the header and the
// start of the sector after it (a compound file holds at least its FAT).
constexpr int32_t kLeastFileSize = 876;
constexpr int32_t kSmallSectorSize = 512;
constexpr int32_t kLargeSectorSize = 4096;
// The FAT read is at most 16 MiB: files of 2 GiB in 512-byte sectors (as
// large as such files are written) or of 16 GiB in 4096-byte ones. A header
// that claims more leaves the length unknown, so that it cannot make the
// scan read on without end.
constexpr uint32_t kMostFatEntries = 1u << 22;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFatSectorMark = 0xFFFFFFFD;
// Sector numbers run below this; the values from it up are marks.
constexpr uint32_t kFirstMark = 0xFFFFFFFA;
constexpr int32_t kSliceSize = 32;
// The FAT sectors the header itself lists; further ones are listed in the
// DIFAT, a chain of sectors that starts where the header says.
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
constexpr uint16_t kLargeSectorShift = 12;
constexpr size_t kFatSectorCountAt = 44;
constexpr size_t kDirectoryAt = 48;
constexpr size_t kCutoffAt = 56;
constexpr size_t kDifatStartAt = 68;
constexpr size_t kFatSectorsAt = 76;

constexpr std::string_view kFatMisplaced =
    "its sector table (FAT) does not lie where its header says: it is likely in pieces";
constexpr std::string_view kFatPast =
    "its sector table (FAT) lies past the bytes found: it is likely in pieces";
constexpr std::string_view kDirectoryMisplaced =
    "its directory does not lie where its sector table says: it is likely in pieces";
constexpr std::string_view kChainsOutside =
    "the sector chains of its streams run outside it: it is likely in pieces";

// The sectors as the header states them: 512 bytes (version 3) or 4096
// (version 4). A file of any other sector shift is measured in 512-byte
// sectors and not checked: its length is a guess.
struct TGeometry {
    int32_t sectorSize;
    bool stated;

    explicit TGeometry(const uint8_t* head) {
        const uint16_t shift = GetLE16(head + kSectorShiftAt);
        sectorSize = shift == kLargeSectorShift ? kLargeSectorSize : kSmallSectorSize;
        stated = shift == kSmallSectorShift || shift == kLargeSectorShift;
    }
    uint32_t entriesPerSector() const { return static_cast<uint32_t>(sectorSize) / 4; }
    uint32_t mostFatSectors() const { return kMostFatEntries / entriesPerSector(); }
};

using TSectorAt = std::function<const uint8_t*(uint32_t)>;

enum class TFatListing {
    Listed,
    Unknown,    // the header counts more FAT sectors than it lists
    Past,       // a sector of the DIFAT cannot be had
    Misplaced,  // the DIFAT chain loops, ends early or leaves the FAT's sectors
};

// The sector numbers of the FAT's sectors into list: the header's own, then
// those the DIFAT lists along its chain; the DIFAT's own sectors into
// difat. The header's count of DIFAT sectors is not needed: the FAT's count
// says how far to follow the chain, and each sector is taken once.
TFatListing listFatSectors(const uint8_t* head, int32_t sectorSize, uint32_t fatSectors,
                           const TSectorAt& sectorAt, std::vector<uint32_t>& list,
                           std::vector<uint32_t>& difat) {
    for (uint32_t k = 0; k < std::min(fatSectors, kHeaderFatSectors); ++k) {
        list.push_back(GetLE32(head + kFatSectorsAt + 4 * k));
    }
    if (fatSectors <= kHeaderFatSectors) {
        return TFatListing::Listed;
    }
    uint32_t sector = GetLE32(head + kDifatStartAt);
    // A header whose own list has gaps, or that names no DIFAT, contradicts
    // its count of FAT sectors.
    if (sector >= kFirstMark ||
        std::any_of(list.begin(), list.end(), [](uint32_t s) { return s >= kFirstMark; })) {
        return TFatListing::Unknown;
    }
    const uint32_t listedPerSector = static_cast<uint32_t>(sectorSize) / 4 - 1;
    // The DIFAT's sectors are the file's: the FAT has entries for them.
    const uint64_t entries = uint64_t{fatSectors} * (listedPerSector + 1);
    while (list.size() < fatSectors) {
        if (sector >= entries || std::find(difat.begin(), difat.end(), sector) != difat.end()) {
            return TFatListing::Misplaced;
        }
        difat.push_back(sector);
        const uint8_t* bytes = sectorAt(sector);
        if (bytes == nullptr) {
            return TFatListing::Past;
        }
        for (uint32_t i = 0; i < listedPerSector && list.size() < fatSectors; ++i) {
            list.push_back(GetLE32(bytes + 4 * i));
        }
        sector = GetLE32(bytes + 4 * listedPerSector);
    }
    return TFatListing::Listed;
}

// Whether the FAT sectors listed are marked as no stream's in the FAT read
// from them: where one is a link of a chain, the FAT lies elsewhere. Some
// writers mark the FAT's own sectors as ends of chains, or leave them free,
// and the format's readers open such files.
bool fatMarksItself(const std::vector<uint32_t>& fatSectors, const std::vector<uint32_t>& fat) {
    return std::all_of(fatSectors.begin(), fatSectors.end(), [&](uint32_t sector) {
        return sector < fat.size() && (fat[sector] == kFatSectorMark ||
                                       fat[sector] == kEndOfChain || fat[sector] == kFreeSector);
    });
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

// The most bytes after a compound file's last sector taken as its own.
constexpr int32_t kMostTrailingBytes = 16;

// A compound file is a whole number of sectors, but some writers leave a
// byte or a few after its last one. They are the file's when they fill the
// start of the 512-byte sector at end and only zeros follow them to its end
// (a file's unused rest); the count of them, else 0. Data that fills more
// of it is another file's.
int32_t trailingBytes(TComfortDataStream& stream, int64_t end) {
    if (stream.SetPosition(end) != end) {
        return 0;
    }
    const uint8_t* sector = stream.getData(kSmallSectorSize);
    if (sector == nullptr) {
        return 0;
    }
    int32_t last = kSmallSectorSize;
    while (last > 0 && sector[last - 1] == 0) {
        --last;
    }
    return last <= kMostTrailingBytes ? last : 0;
}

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
    std::array<uint8_t, kLeastFileSize> head{};
    if (stream.SetPosition(start) < 0 ||
        stream.Read(kLeastFileSize, head.data()) < kLeastFileSize) {
        return;
    }
    const TGeometry geometry(head.data());
    const uint32_t fatSectors = GetLE32(head.data() + kFatSectorCountAt);
    if (fatSectors > geometry.mostFatSectors()) {
        return;
    }
    const TSectorAt sectorAt = [&](uint32_t n) -> const uint8_t* {
        // Computed in 64 bits: a sector number near 2^32 must not wrap round
        // to the header and read it as a FAT sector.
        const int64_t at = start + (int64_t{n} + 1) * geometry.sectorSize;
        return stream.SetPosition(at) == at ? stream.getData(geometry.sectorSize) : nullptr;
    };
    std::vector<uint32_t> listed;
    std::vector<uint32_t> difat;
    const TFatListing listing =
        listFatSectors(head.data(), geometry.sectorSize, fatSectors, sectorAt, listed, difat);
    if (listing == TFatListing::Unknown) {
        return;
    }
    // The FAT sectors listed before a DIFAT broke off are read as well: a
    // file in pieces still ends where the sectors they use do, rather than
    // running on over the files after it.
    std::vector<uint32_t> fat;
    uint32_t highest = highestSector(sectorAt, geometry.sectorSize, listed,
                                     fatSectors * geometry.entriesPerSector(), fat);
    const bool inPieces =
        listing != TFatListing::Listed || (geometry.stated && !fatMarksItself(listed, fat));
    if (!inPieces) {
        for (const uint32_t sector : difat) {
            highest = std::max(highest, sector);
        }
    }
    // The header's sector and sectors 0 to highest: at most 2^22 + 1
    // sectors, so the size fits easily.
    const int64_t size = (int64_t{highest} + 2) * geometry.sectorSize;
    // The directory of a file in pieces may lie past the sectors its FAT
    // tells of: its names are looked for further.
    if (const char* mime =
            findStreamName(stream, start, inPieces ? std::max(size, kUnplacedSearch) : size)) {
        result.MimeType = mime;
    }
    if (inPieces) {
        result.Broken = kFatMisplaced;
    }
    result.stop = start + size - 1 + (inPieces ? 0 : trailingBytes(stream, start + size));
}

uint32_t TOLE2StreamAnalyser::highestSector(const TSectorAt& sectorAt, int32_t sectorSize,
                                            const std::vector<uint32_t>& fatSectors,
                                            uint32_t entries, std::vector<uint32_t>& fat) {
    const uint32_t perSector = static_cast<uint32_t>(sectorSize) / 4;
    uint32_t highest = 0;
    for (uint32_t k = 0; k < fatSectors.size(); ++k) {
        const uint8_t* sector = sectorAt(fatSectors[k]);
        if (sector == nullptr) {
            break;
        }
        for (uint32_t i = 0; i < perSector; ++i) {
            const uint32_t v = GetLE32(sector + 4 * i);
            fat.push_back(v);
            const uint32_t g = k * perSector + i;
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
    std::array<uint8_t, kHeadSize> head{};
    if (bytes.size() < kHeadSize || !bytes.read(0, head.data(), kHeadSize)) {
        return {};
    }
    const TGeometry geometry(head.data());
    const uint32_t fatSectors = GetLE32(head.data() + kFatSectorCountAt);
    if (fatSectors == 0 || fatSectors > geometry.mostFatSectors() || !geometry.stated) {
        return {};
    }
    TSectors sectors(bytes, geometry.sectorSize);
    std::vector<uint32_t> listed;
    std::vector<uint32_t> difat;
    switch (listFatSectors(
        head.data(), geometry.sectorSize, fatSectors, [&](uint32_t n) { return sectors.at(n); },
        listed, difat)) {
        case TFatListing::Listed:
            break;
        case TFatListing::Unknown:
            return {};
        case TFatListing::Past:
            return std::string(kFatPast);
        case TFatListing::Misplaced:
            return std::string(kFatMisplaced);
    }
    std::vector<uint32_t> fat;
    fat.reserve(size_t{fatSectors} * geometry.entriesPerSector());
    for (const uint32_t fatSector : listed) {
        const uint8_t* sector = sectors.at(fatSector);
        if (sector == nullptr) {
            return std::string(kFatPast);
        }
        for (uint32_t i = 0; i < geometry.entriesPerSector(); ++i) {
            fat.push_back(GetLE32(sector + 4 * i));
        }
    }
    std::vector<TOleStream> streams;
    if (!readDirectory(sectors, fat, GetLE32(head.data() + kDirectoryAt),
                       geometry.sectorSize == kLargeSectorSize, streams)) {
        return std::string(kDirectoryMisplaced);
    }
    const uint32_t cutoff = std::max(GetLE32(head.data() + kCutoffAt), kMiniStreamCutoff);
    std::vector<bool> taken(static_cast<size_t>(std::max<int64_t>(sectors.count(), 0)), false);
    for (const TOleStream& s : streams) {
        if (s.size >= cutoff && !chainHolds(taken, fat, s.first, s.size, geometry.sectorSize)) {
            return std::string(kChainsOutside);
        }
    }
    return {};
}

bool TOLE2StreamAnalyser::readDirectory(TSectors& sectors, const std::vector<uint32_t>& fat,
                                        uint32_t first, bool largeSizes,
                                        std::vector<TOleStream>& streams) {
    static constexpr uint8_t kStream = 2;
    static constexpr uint8_t kRoot = 5;
    bool root = false;
    uint32_t sector = first;
    for (int64_t n = 0; sector != kEndOfChain; ++n) {
        const uint8_t* bytes = sectors.at(sector);
        if (bytes == nullptr || n >= sectors.count()) {
            return false;
        }
        for (int32_t e = 0; e < sectors.size() / kDirEntrySize; ++e) {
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
                // Files of 512-byte sectors may hold anything in a size's
                // upper half.
                const uint64_t high = largeSizes ? GetLE32(entry + 124) : 0;
                streams.push_back({GetLE32(entry + 116), GetLE32(entry + 120) | high << 32});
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
                                     uint32_t first, uint64_t size, int32_t sectorSize) {
    const auto sectorBytes = static_cast<uint64_t>(sectorSize);
    const uint64_t needed = size / sectorBytes + (size % sectorBytes != 0 ? 1 : 0);
    uint64_t length = 0;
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
