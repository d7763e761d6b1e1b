#include "carving/analysers/zipstreamanalyser.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "carving/analysers/zipmembercrc.h"
#include "carving/analysers/zipstreamrecords.h"
#include "carving/datastream.h"
#include "carving/sigmatcher.h"
#include "foundation/byteorder.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"
#include "foundation/logging.h"

namespace kv {

namespace {

// The third and fourth bytes of the records that may follow a local entry
// ("PK" before them): the next entry, the central directory, the end
// records (ZIP64's too), a data descriptor or spanning marker, the archive
// extra data and the digital signature.
constexpr std::array<std::array<uint8_t, 2>, 9> kRecordTags = {
    {{3, 4}, {1, 2}, {5, 6}, {6, 6}, {6, 7}, {7, 8}, {'0', '0'}, {6, 8}, {5, 5}}};

struct TEntryKind {
    std::string_view name;
    const char* mimeType;
};

constexpr std::array<TEntryKind, 4> kEntryKinds = {{
    {"word/document.xml", "application/zip-msword"},
    {"ppt/presentation.xml", "application/zip-mspowerpoint"},
    {"xl/workbook.xml", "application/zip-msexcel"},
    {"content/riffdata.cdr", "image/cdr"},
}};

// The MIME type an entry name selects (compared lower-cased), or nullptr.
const char* mimeTypeOfEntry(std::string_view name) {
    for (const TEntryKind& kind : kEntryKinds) {
        if (name.size() == kind.name.size() &&
            std::equal(name.begin(), name.end(), kind.name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == b;
            })) {
            return kind.mimeType;
        }
    }
    return nullptr;
}

// Whether the count bytes after a local entry begin a ZIP record, or as much
// of one as they hold.
bool beginsRecord(const uint8_t* bytes, int64_t count) {
    const std::array<uint8_t, 2> pk = {'P', 'K'};
    if (!std::equal(bytes, bytes + std::min<int64_t>(count, 2), pk.begin())) {
        return false;
    }
    return count <= 2 || std::any_of(kRecordTags.begin(), kRecordTags.end(), [&](const auto& tag) {
               return bytes[2] == tag[0] && (count == 3 || bytes[3] == tag[1]);
           });
}

// Whether what follows a local entry ending at the position can belong to
// its archive: the sector's (or the medium's) end, a ZIP record, or zeros to
// the sector's end (where a file system leaves the rest of a file's last
// sector). Other bytes in the same sector mean the entry's sizes are not an
// archive's: a chance local header over other data.
bool followedAsInArchive(TComfortDataStream& stream, int64_t position) {
    if (position % kZipSectorSize == 0 || position >= stream.Size() ||
        stream.SetPosition(position) < 0) {
        return true;
    }
    const int64_t rest =
        std::min(kZipSectorSize - position % kZipSectorSize, stream.Size() - position);
    const uint8_t* bytes = stream.getData(static_cast<int32_t>(rest));
    return bytes == nullptr || beginsRecord(bytes, std::min<int64_t>(rest, 4)) ||
           std::all_of(bytes, bytes + rest, [](uint8_t b) { return b == 0; });
}

// The size of the data descriptor at the position: with or without its
// optional signature.
int64_t dataDescriptorSize(TComfortDataStream& stream, int64_t position) {
    const uint8_t* bytes = stream.SetPosition(position) >= 0 ? stream.getData(4) : nullptr;
    return bytes != nullptr && startsWith(bytes, kDescriptorSignature)
               ? kDataDescriptorSize + int64_t{kDescriptorSignature.size()}
               : kDataDescriptorSize;
}

// The end of the data descriptor at the position when it states the sizes
// given (the inflated one unless it is -1, not known): with or without its
// signature, its sizes of 32 or (ZIP64) 64 bits each; -1 when it states
// others.
int64_t descriptorAt(TComfortDataStream& stream, int64_t at, int64_t compressed, int64_t inflated) {
    static constexpr int64_t kLongest = 24;
    const int64_t available = std::min(kLongest, stream.Size() - at);
    const uint8_t* bytes = available >= kDataDescriptorSize && stream.SetPosition(at) >= 0
                               ? stream.getData(static_cast<int32_t>(available))
                               : nullptr;
    if (bytes == nullptr) {
        return -1;
    }
    const auto wanted = static_cast<uint64_t>(compressed);
    const auto expanded = static_cast<uint64_t>(inflated);
    const int64_t signature = static_cast<int64_t>(kDescriptorSignature.size());
    for (const int64_t lead : {signature, int64_t{0}}) {
        if (lead != 0 && !startsWith(bytes, kDescriptorSignature)) {
            continue;
        }
        // After the CRC-32.
        const uint8_t* sizes = bytes + lead + 4;
        if (lead + kDataDescriptorSize <= available && GetLE32(sizes) == wanted &&
            (inflated < 0 || GetLE32(sizes + 4) == expanded)) {
            return at + lead + kDataDescriptorSize;
        }
        if (lead + kDataDescriptorSize + 8 <= available && GetLE64(sizes) == wanted &&
            (inflated < 0 || GetLE64(sizes + 8) == expanded)) {
            return at + lead + kDataDescriptorSize + 8;
        }
    }
    return -1;
}

// The directory an end record leads to: where it starts, how long it is and
// how many entries it holds, from the ZIP64 end record when a locator
// stands right before the end record (at end, last: the archive's last
// byte counted).
struct TDirectoryPlace {
    int64_t start = 0;
    int64_t length = 0;
    int64_t entries = 0;
    int64_t end = 0;  // where the directory must end: the first end record
};

std::optional<TDirectoryPlace> directoryPlace(TFileBytes& bytes, int64_t endAt,
                                              const uint8_t* record) {
    TDirectoryPlace place{GetLE32(record + 16), GetLE32(record + 12), GetLE16(record + 10), endAt};
    uint8_t locator[kZip64LocatorSize];
    if (endAt < kZip64LocatorSize ||
        !bytes.read(endAt - kZip64LocatorSize, locator, sizeof locator) ||
        !startsWith(locator, kZip64LocatorSignature)) {
        return place;
    }
    const int64_t at = static_cast<int64_t>(GetLE64(locator + 8));
    uint8_t zip64[kZip64EndSize];
    if (at < 0 || at >= endAt || !bytes.read(at, zip64, sizeof zip64) ||
        !startsWith(zip64, kZip64EndSignature) ||
        at + kZip64EndLead + static_cast<int64_t>(GetLE64(zip64 + 4)) !=
            endAt - kZip64LocatorSize) {
        return std::nullopt;
    }
    place.entries = static_cast<int64_t>(GetLE64(zip64 + 32));
    place.length = static_cast<int64_t>(GetLE64(zip64 + 40));
    place.start = static_cast<int64_t>(GetLE64(zip64 + 48));
    place.end = at;
    if (place.entries < 0 || place.length < 0 || place.start < 0) {
        return std::nullopt;
    }
    return place;
}

// The local-header offset a directory entry's ZIP64 extra field holds (the
// values there follow in the order of the fields they stand for); -1 when
// it holds none.
int64_t zip64LocalHeaderOffset(const std::vector<uint8_t>& extra, const uint8_t* header) {
    for (size_t at = 0; at + 4 <= extra.size();) {
        const uint16_t tag = GetLE16(extra.data() + at);
        const size_t length = GetLE16(extra.data() + at + 2);
        if (tag == 1) {
            size_t field = at + 4;
            field += GetLE32(header + 24) == kInZip64Extra ? 8 : 0;  // uncompressed size
            field += GetLE32(header + 20) == kInZip64Extra ? 8 : 0;  // compressed size
            return field + 8 <= at + 4 + length && field + 8 <= extra.size()
                       ? static_cast<int64_t>(GetLE64(extra.data() + field))
                       : -1;
        }
        at += 4 + length;
    }
    return -1;
}

// Where the directory entry's local header lies: its own field, or its
// ZIP64 extra field when that says so.
int64_t localHeaderOffset(TFileBytes& bytes, int64_t entry, const uint8_t* header) {
    const uint32_t offset = GetLE32(header + 42);
    if (offset != kInZip64Extra) {
        return offset;
    }
    const int64_t extraAt = entry + kCentralHeaderSize + GetLE16(header + 28);
    std::vector<uint8_t> extra(GetLE16(header + 30));
    if (!bytes.read(extraAt, extra.data(), static_cast<int64_t>(extra.size()))) {
        return -1;
    }
    return zip64LocalHeaderOffset(extra, header);
}

// The name of the directory entry at entry, of nameLength bytes, as it may
// be told: a name read from the disk is told, not obeyed.
std::string memberName(TFileBytes& bytes, int64_t entry, int64_t nameLength) {
    std::string name(static_cast<size_t>(nameLength), '\0');
    if (!bytes.read(entry + kCentralHeaderSize, name.data(), nameLength)) {
        return {};
    }
    std::replace_if(
        name.begin(), name.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, '?');
    return name;
}

// The directory the end record at the end of bytes leads to (its comment
// reaching the file's end), when it ends where the record says.
std::optional<TDirectoryPlace> directoryAtEnd(TFileBytes& bytes) {
    const int64_t size = bytes.size();
    const int64_t tail = std::min(size, kEndRecordSize + kLongestComment);
    std::vector<uint8_t> last(static_cast<size_t>(std::max<int64_t>(tail, 0)));
    if (tail < kEndRecordSize || !bytes.read(size - tail, last.data(), tail)) {
        return std::nullopt;
    }
    // The last end record whose comment reaches the end. The search is
    // made for each length tried of a file whose tail lies in a hole: the
    // library's search finds the signatures.
    int64_t end = -1;
    const int64_t lastPlace = tail - kEndRecordSize;
    for (int64_t from = 0; from <= lastPlace;) {
        const auto* found = static_cast<const uint8_t*>(FindBytes(
            last.data() + from, kEndSignature.data(),
            static_cast<size_t>(lastPlace - from) + kEndSignature.size(), kEndSignature.size()));
        if (found == nullptr) {
            break;
        }
        const int64_t at = found - last.data();
        if (at + kEndRecordSize + GetLE16(found + 20) == tail) {
            end = at;
        }
        from = at + 1;
    }
    if (end < 0) {
        return std::nullopt;
    }
    std::optional<TDirectoryPlace> place =
        directoryPlace(bytes, size - tail + end, last.data() + end);
    if (!place || place->start + place->length != place->end) {
        return std::nullopt;
    }
    return place;
}

// The length of an archive whose directory is gone, before another
// archive that begins at upTo: its entries' end, or upTo itself where its
// entries run over it, or where the entry the walk stopped at states data
// that reach it (cut there by the other archive).
int64_t fragmentLength(int64_t entriesEnd, int64_t claimedEnd, int64_t upTo) {
    return entriesEnd == 0 || claimedEnd >= upTo ? upTo : std::min(entriesEnd, upTo);
}

uint64_t nameHash(std::string_view name) {
    return std::hash<std::string_view>{}(name);
}

}  // namespace

const TStreamAnalyserRow& zipStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TZipStreamAnalyser",
        {{"application/zip-compressed", "zip", "ico_zip", "ZIP archive"},
         {"application/zip-msword", "docx", "ico_word", "Word file"},
         {"application/zip-msexcel", "xlsx", "ico_excel", "Excel file"},
         {"application/zip-mspowerpoint", "pptx", "ico_pwrpoint", "Powerpoint file"},
         {"image/cdr", "cdr", "ico_bmp", "Corel file"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TZipStreamAnalyser>(); }};
    return row;
}

TZipStreamAnalyser::TZipStreamAnalyser() : TStreamAnalyser("TZipStreamAnalyser") {
    AddMimeEntries(zipStreamAnalyserRow().mimeEntries);
}

void TZipStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    matcher.AddSignature(analyserIndex, std::string(kLocalSignature), 0);
}

void TZipStreamAnalyser::ScanBegin() {
    archives_.clear();
    notAccounted_.clear();
    listed_.clear();
    rememberedMembers_ = 0;
}

bool TZipStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    const int64_t start = stream.Position();
    if (!stream.matchString(kLocalSignature)) {
        return false;
    }
    // The scan moves forward: archives whose directory it has reached hold
    // no more members ahead.
    const int64_t place = stream.diskPlace(start);
    forgetArchivesBefore(place);
    if (listedMember(stream, start, place)) {
        globalLogger().LogFmt(TLogLevel::DEBUG,
                              "zip at %d: a member its archive's directory lists, not an archive",
                              place);
        return false;
    }
    stream.setLittleEndian(true);
    CentralDirStart = 0;
    // The local entries of an archive lead straight to its directory; the
    // directory is searched only when they do not (sizes left to data
    // descriptors, a damaged entry). A search finds the first directory
    // after the start, which for an archive that stores archives is an
    // inner one.
    guessedDescriptor_ = false;
    walkedMembers_.clear();
    if (const std::optional<bool> found = measureFromRunsEnd(stream, result, start)) {
        return *found;
    }
    TEntriesWalked walked;
    walked.end = walkLocalHeaders(stream, start, walked.claimedEnd, false);
    directoryAfterEntries(stream, start, walked.end);
    if (CentralDirStart == 0) {
        stream.SetPosition(start + static_cast<int64_t>(kLocalSignature.size()));
        walked.unnamed = FindCentralDirectory(stream, start);
    }
    // Without its own directory the archive is as long as its entries,
    // those with data descriptors too (a fragment of a jar).
    if (CentralDirStart == 0 && guessedDescriptor_) {
        walked.end = walkOverDescriptors(stream, start, walked.end, walked.claimedEnd);
        directoryAfterEntries(stream, start, walked.end);
        walked.unnamed = CentralDirStart != 0 ? 0 : walked.unnamed;
    }
    return measure(stream, result, start, walked);
}

bool TZipStreamAnalyser::measure(TComfortDataStream& stream, TAnalyseResult& result, int64_t start,
                                 TEntriesWalked walked) {
    const int64_t place = stream.diskPlace(start);
    int64_t entriesEnd = walked.end;
    int64_t claimedEnd = walked.claimedEnd;
    const int64_t unnamed = walked.unnamed;
    // Without a directory the archive is its local entries; a lone local
    // header whose entry is followed by other bytes is none.
    if (CentralDirStart == 0 && entriesEnd == 0) {
        stream.SetPosition(start);
        return false;
    }
    // A member of an archive found whole whose walk leads to that archive's
    // directory ends with it: the archive's, though its directory does not
    // list it where it lies (offsets counted from before the first entry).
    if (const TKnownArchive* outer = archiveHolding(place);
        outer != nullptr && CentralDirStart != 0 &&
        stream.diskPlace(CentralDirStart) == outer->directory) {
        globalLogger().LogFmt(TLogLevel::DEBUG,
                              "zip at %d: a member of the archive at %d, which ends with it", place,
                              outer->start);
        stream.SetPosition(start);
        return false;
    }
    globalLogger().Log(TLogLevel::DEBUG, "zip found");
    result.MimeType = "application/zip-compressed";
    result.analyser = this;
    result.start = start;
    result.IsMinimumStop = false;
    listed_.clear();
    int64_t directoryEnd = -1;
    if (CentralDirStart != 0) {
        stream.SetPosition(CentralDirStart);
        directoryEnd = ReadCentralDirectory(stream, result, start);
    }
    EndRecordFound = false;
    DirectoryOffset = -1;
    int64_t length = ComputeZipSize(stream, start, entriesEnd, directoryEnd);
    // A directory whose own archive's first entry lies after the start is
    // another archive's: this one (a fragment whose directory is gone) ends
    // where that archive begins, or sooner where its own entries end. The
    // bytes before an archive's first entry are a stub only when they hold
    // none of another archive's local headers, and the start holds one.
    if (const int64_t first = firstListedEntry(stream); first > start) {
        globalLogger().LogFmt(TLogLevel::DEBUG,
                              "zip at %d: the directory at %d is that of the archive at %d", place,
                              stream.diskPlace(CentralDirStart), stream.diskPlace(first));
        entriesEnd = walkOverDescriptors(stream, start, entriesEnd, claimedEnd);
        length = fragmentLength(entriesEnd, claimedEnd, first - start);
        CentralDirStart = 0;
        EndRecordFound = false;
        listed_.clear();
        result.MimeType = "application/zip-compressed";
    } else if (unnamed != 0) {
        // Its entries may lead on over an archive found whole after it (its
        // last entry's stated size running into the zeros after a file),
        // whose directory, counting from a stub, names no local header
        // from here: it ends before that archive's first entry.
        if (const int64_t other = archiveAfter(stream, start, unnamed); other > start) {
            length = fragmentLength(entriesEnd, claimedEnd, other - start);
        }
    }
    result.stop = start + length - 1;
    // Whether or not its directory reaches the end record, the local
    // headers before the directory are this archive's.
    if (CentralDirStart != 0) {
        rememberArchive(place, stream.diskPlace(CentralDirStart));
    } else {
        // A fragment's entries that its walk stepped over are its members
        // as well: the scan asks at those at sector boundaries again.
        rememberFragment(stream, place, start + length);
    }
    listed_.clear();
    // Its directory lists what the archive holds; without its end record
    // the archive broke off (or its pieces lie apart) and no tool opens it
    // as it is.
    result.Broken =
        EndRecordFound ? "" : "no end of central directory: the archive breaks off before its end";
    noteBytesNotAccountedFor(start);
    return true;
}

void TZipStreamAnalyser::noteBytesNotAccountedFor(int64_t start) {
    std::string reason = EndRecordFound ? bytesNotAccountedFor(start) : std::string();
    if (reason.empty()) {
        notAccounted_.erase(start);
        return;
    }
    // The scan moves forward: the archives measured longest ago are saved
    // (those waiting for their block maps are few).
    if (notAccounted_.size() >= MaxNotAccounted) {
        notAccounted_.erase(notAccounted_.begin());
    }
    notAccounted_[start] = std::move(reason);
}

std::string TZipStreamAnalyser::DataEndsEarly(TFileBytes& bytes, const TAnalyseResult& result) {
    // Read in pieces around files found whole inside it, its directory may
    // lie where its end record says: the bytes left out were those files'.
    const auto found = notAccounted_.find(result.start);
    if (found == notAccounted_.end() || directoryAtEnd(bytes).has_value()) {
        return {};
    }
    return found->second;
}

std::string TZipStreamAnalyser::bytesNotAccountedFor(int64_t start) const {
    // The end record says how far from the archive's base its directory
    // lies, and the directory how far from there each entry. Carved from
    // its first entry, that entry lies at the start (the base before it
    // where the offsets count a stub). Where the scan read a deleted
    // archive's last part with another file's bytes before it, or began
    // at one of its members, its entries and its directory do not agree
    // with the start: it is saved, named.
    if (CentralDirStart == 0 || DirectoryOffset < 0 || firstOffset_ < 0) {
        return {};
    }
    const int64_t base = CentralDirStart - DirectoryOffset;
    if (base > start) {
        return Format(
            "its directory lies %d bytes further from its start than its end record says: bytes "
            "inside it are not the archive's, likely another file's (it is in pieces)",
            base - start);
    }
    if (base + firstOffset_ < start) {
        return Format(
            "its directory places its first entry %d bytes before its start: the archive's "
            "beginning is not in it, and bytes inside it are likely another file's (it is in "
            "pieces)",
            start - base - firstOffset_);
    }
    return {};
}

bool TZipStreamAnalyser::StructureHolds(TFileBytes& bytes, const TAnalyseResult& /*result*/) {
    const std::optional<TDirectoryPlace> place = directoryAtEnd(bytes);
    if (!place) {
        return false;
    }
    // Each directory entry leads to a local header.
    int64_t at = place->start;
    for (int64_t entry = 0; entry < place->entries && at < place->end; ++entry) {
        uint8_t header[kCentralHeaderSize];
        uint8_t local[4];
        if (!bytes.read(at, header, kCentralHeaderSize) || !startsWith(header, kCentralSignature) ||
            !bytes.read(localHeaderOffset(bytes, at, header), local, sizeof local) ||
            !startsWith(local, kLocalSignature)) {
            return false;
        }
        at += kCentralHeaderSize + int64_t{GetLE16(header + 28)} + GetLE16(header + 30) +
              GetLE16(header + 32);
    }
    return at == place->end;
}

TStreamAnalyser::TBytesCheck TZipStreamAnalyser::CheckBytes(TFileBytes& bytes,
                                                            const TAnalyseResult& /*result*/,
                                                            int64_t from, int64_t to) {
    TBytesCheck check;
    const std::optional<TDirectoryPlace> place = directoryAtEnd(bytes);
    if (!place) {
        return check;
    }
    // The first member in the range whose local header is missing, and
    // how many others stand where the directory says.
    int64_t missingAt = -1;
    std::string missing;
    int32_t headersFound = 0;
    int64_t at = place->start;
    for (int64_t entry = 0; entry < place->entries && at < place->end; ++entry) {
        uint8_t header[kCentralHeaderSize];
        uint8_t local[kLocalHeaderSize];
        if (!bytes.read(at, header, kCentralHeaderSize) || !startsWith(header, kCentralSignature)) {
            return check;
        }
        const int64_t entryAt = at;
        const int64_t localAt = localHeaderOffset(bytes, at, header);
        const int64_t nameLength = GetLE16(header + 28);
        at += kCentralHeaderSize + nameLength + GetLE16(header + 30) + GetLE16(header + 32);
        TZipMember member;
        member.compressed = GetLE32(header + 20);
        member.size = GetLE32(header + 24);
        member.method = GetLE16(header + 10);
        member.crc = GetLE32(header + 16);
        // Only the members whose data may reach into [from, to) are read
        // (their local header's name and extra field before it, of at most
        // 64 KiB each). An encrypted member's CRC is of what decrypting
        // gives.
        if (member.compressed == kInZip64Extra || member.size == kInZip64Extra ||
            (GetLE16(header + 8) & 1) != 0 || localAt < 0 ||
            localAt + kLocalHeaderSize + 2 * int64_t{65535} + member.compressed <= from ||
            localAt >= to || !bytes.read(localAt, local, kLocalHeaderSize)) {
            continue;
        }
        if (!startsWith(local, kLocalSignature)) {
            // Where others stand where the directory puts them, one that
            // does not is a sign of other bytes there.
            if (missingAt < 0 && localAt >= from) {
                missingAt = localAt;
                missing = memberName(bytes, entryAt, nameLength);
            }
            continue;
        }
        ++headersFound;
        member.dataAt = localAt + kLocalHeaderSize + GetLE16(local + 26) + GetLE16(local + 28);
        if (member.dataAt + member.compressed <= from || member.dataAt >= to) {
            continue;
        }
        const std::optional<bool> holds = zipMemberCrcHolds(bytes, member);
        if (holds == false) {
            check.failed = Format("the CRC of its member \"%s\" (its data at byte %d) fails",
                                  memberName(bytes, entryAt, nameLength), member.dataAt);
            return check;
        }
        check.held += holds == true ? 1 : 0;
    }
    if (missingAt >= 0 && headersFound > 0) {
        check.failed = Format(
            "the local header of its member \"%s\" is not at byte %d, where its directory puts it",
            missing, missingAt);
    }
    return check;
}

int64_t TZipStreamAnalyser::FindCentralDirectory(TComfortDataStream& stream, int64_t start) {
    // The directory lies within the longest file a carved archive may be.
    if (!stream.findBytes(kCentralSignature, start + MaxStreamSize - stream.Position())) {
        return 0;
    }

    globalLogger().Log(TLogLevel::DEBUG, "central dir signature found");
    if (NamesLocalHeader(stream, start)) {
        CentralDirStart = stream.Position();
        return 0;
    }
    return stream.Position();
}

int64_t TZipStreamAnalyser::ReadCentralDirectory(TComfortDataStream& stream, TAnalyseResult& result,
                                                 int64_t start) {
    firstOffset_ = -1;
    int64_t consumed = 0;
    std::array<uint8_t, kCentralHeaderSize> header{};
    std::vector<uint8_t> extra;
    while (consumed < MaxStreamSize) {
        const int64_t here = stream.Position();
        const uint8_t* at = stream.getData(kCentralHeaderSize);
        if (at == nullptr || !startsWith(at, kCentralSignature)) {
            return here;
        }
        std::copy_n(at, kCentralHeaderSize, header.begin());
        const uint16_t nameLength = GetLE16(header.data() + 28);
        const uint16_t extraLength = GetLE16(header.data() + 30);
        const uint16_t commentLength = GetLE16(header.data() + 32);
        if (stream.Read(nameLength, NameBuffer.data()) != nameLength) {
            return -1;
        }
        NameBuffer[nameLength] = '\0';
        const std::string_view name(NameBuffer.data(), nameLength);
        globalLogger().LogFmt(TLogLevel::DEBUG, "zip entry: %s", NameBuffer.data());
        if (const char* mime = mimeTypeOfEntry(name)) {
            result.MimeType = mime;
        }
        int64_t offset = GetLE32(header.data() + 42);
        if (offset == kInZip64Extra) {
            const int64_t extraAt = stream.Position();
            extra.resize(extraLength);
            offset = stream.Read(extraLength, extra.data()) == extraLength
                         ? zip64LocalHeaderOffset(extra, header.data())
                         : -1;
            stream.SetPosition(extraAt);
        }
        if (offset >= 0 && (firstOffset_ < 0 || offset < firstOffset_)) {
            firstOffset_ = offset;
            firstName_ = nameHash(name);
        }
        // The scan asks again only at sector boundaries.
        const int64_t member = start + offset;
        if (offset > 0 && member < CentralDirStart &&
            stream.diskPlace(member) % kZipSectorSize == 0) {
            listed_.emplace_back(stream.diskPlace(member), nameHash(name));
        }
        if (stream.Seek(int64_t{extraLength} + commentLength, TSeekOrigin::soCurrent) < 0) {
            return -1;
        }
        consumed += kCentralHeaderSize + nameLength + extraLength + commentLength;
    }
    return -1;
}

const TZipStreamAnalyser::TKnownArchive* TZipStreamAnalyser::archiveHolding(int64_t place) const {
    // The innermost: of archives stored in archives, the one found last.
    for (auto it = archives_.rbegin(); it != archives_.rend(); ++it) {
        if (it->start < place && place < it->directory) {
            return &*it;
        }
    }
    return nullptr;
}

void TZipStreamAnalyser::forgetArchivesBefore(int64_t place) {
    std::erase_if(archives_, [this, place](const TKnownArchive& archive) {
        if (archive.directory > place) {
            return false;
        }
        rememberedMembers_ -= archive.members.size();
        return true;
    });
}

bool TZipStreamAnalyser::listedMember(TComfortDataStream& stream, int64_t start, int64_t place) {
    const int64_t position = stream.Position();
    bool listed = false;
    for (auto it = archives_.rbegin(); it != archives_.rend() && !listed; ++it) {
        if (place <= it->start || place >= it->directory) {
            continue;
        }
        const auto entry = std::lower_bound(it->members.begin(), it->members.end(),
                                            std::pair<int64_t, uint64_t>{place, 0});
        if (entry == it->members.end() || entry->first != place) {
            continue;
        }
        // Under the name its directory gives it: another archive's header
        // where a member of a damaged one should lie is no member.
        stream.SetPosition(start);
        const uint8_t* header = stream.getData(kLocalHeaderSize);
        const uint16_t nameLength = header != nullptr ? GetLE16(header + 26) : 0;
        if (header != nullptr && stream.Read(nameLength, NameBuffer.data()) == nameLength) {
            const uint64_t hash = nameHash(std::string_view(NameBuffer.data(), nameLength));
            for (auto same = entry; same != it->members.end() && same->first == place; ++same) {
                listed = listed || same->second == hash;
            }
        }
    }
    stream.SetPosition(position);
    return listed;
}

void TZipStreamAnalyser::rememberArchive(int64_t start, int64_t directory) {
    TKnownArchive archive{start, directory, {}};
    if (rememberedMembers_ + listed_.size() <= MaxRememberedMembers) {
        archive.members = std::move(listed_);
        std::sort(archive.members.begin(), archive.members.end());
        rememberedMembers_ += archive.members.size();
    }
    if (archives_.size() >= MaxRememberedArchives) {
        rememberedMembers_ -= archives_.front().members.size();
        archives_.erase(archives_.begin());
    }
    archives_.push_back(std::move(archive));
}

int64_t TZipStreamAnalyser::archiveAfter(TComfortDataStream& stream, int64_t start,
                                         int64_t directory) {
    CentralDirStart = directory;
    stream.SetPosition(directory);
    TAnalyseResult other;
    const int64_t directoryEnd = ReadCentralDirectory(stream, other, start);
    EndRecordFound = false;
    DirectoryOffset = -1;
    ComputeZipSize(stream, start, 0, directoryEnd);
    const int64_t first = firstListedEntry(stream);
    CentralDirStart = 0;
    EndRecordFound = false;
    listed_.clear();
    return first;
}

int64_t TZipStreamAnalyser::firstListedEntry(TComfortDataStream& stream) {
    // The end record says where the directory lies from the archive's
    // base (its first byte, or a stub's), which places the entries.
    if (CentralDirStart == 0 || !EndRecordFound || DirectoryOffset < 0 || firstOffset_ < 0 ||
        DirectoryOffset > CentralDirStart) {
        return -1;
    }
    const int64_t first = CentralDirStart - DirectoryOffset + firstOffset_;
    const int64_t position = stream.Position();
    bool named = false;
    // An archive begins at a sector boundary, where the scan finds it.
    if (first >= 0 && first < CentralDirStart && stream.diskPlace(first) % kZipSectorSize == 0 &&
        stream.SetPosition(first) >= 0) {
        // Its local header under the name the directory gives it.
        const uint8_t* header = stream.getData(kLocalHeaderSize);
        const uint16_t nameLength = header != nullptr ? GetLE16(header + 26) : 0;
        named = header != nullptr && startsWith(header, kLocalSignature) &&
                stream.Read(nameLength, NameBuffer.data()) == nameLength &&
                nameHash(std::string_view(NameBuffer.data(), nameLength)) == firstName_;
    }
    stream.SetPosition(position);
    return named ? first : -1;
}

bool TZipStreamAnalyser::NamesLocalHeader(TComfortDataStream& stream, int64_t start) {
    // The first entry of an archive's directory names where its local header
    // lies, counted from the archive's start. A directory signature found
    // by chance in other data names no local header there; the archive then
    // ends after its local headers instead of claiming every byte (and every
    // later archive start) up to that signature.
    const int64_t directory = stream.Position();
    const uint8_t* header = stream.getData(kCentralHeaderSize);
    bool named = false;
    if (header != nullptr) {
        const int64_t local = start + int64_t{GetLE32(header + 42)};
        if (local < directory && stream.SetPosition(local) >= 0) {
            const uint8_t* bytes = stream.getData(kLocalHeaderSize);
            named = bytes != nullptr && startsWith(bytes, kLocalSignature);
        }
    }
    stream.SetPosition(directory);
    if (!named) {
        globalLogger().LogFmt(TLogLevel::DEBUG,
                              "zip at %d: the directory at %d names no local header of it", start,
                              directory);
    }
    return named;
}

int64_t TZipStreamAnalyser::walkLocalHeaders(TComfortDataStream& stream, int64_t start,
                                             int64_t& claimedEnd, bool stepDescriptors) {
    int64_t offset = 0;
    claimedEnd = 0;
    guessedDescriptor_ = false;
    walkedMembers_.clear();
    for (;;) {
        if (stream.SetPosition(start + offset) < 0) {
            return offset;
        }
        const uint8_t* header = stream.getData(kLocalHeaderSize);
        if (header == nullptr || !startsWith(header, kLocalSignature)) {
            return offset;
        }
        const bool hasDescriptor = (GetLE16(header + 6) & 0x0008) != 0;
        const uint16_t method = GetLE16(header + 8);
        const uint32_t compressed = GetLE32(header + 18);
        const uint16_t nameLength = GetLE16(header + 26);
        const int64_t dataStart =
            offset + kLocalHeaderSize + int64_t{nameLength} + GetLE16(header + 28);
        int64_t end = dataStart + compressed;
        // Sizes left to the descriptor: the data runs to it.
        const bool sizesInDescriptor = hasDescriptor && compressed == 0;
        if (sizesInDescriptor && stepDescriptors) {
            end = descriptorEnd(stream, method, start + dataStart, start + MaxStreamSize);
            if (end < 0) {
                claimedEnd = dataStart;
                return offset;
            }
            end -= start;
        } else if (hasDescriptor) {
            end += dataDescriptorSize(stream, start + end);
        }
        // Taken as empty, the entry may also seem followed by a record.
        guessedDescriptor_ = guessedDescriptor_ || (sizesInDescriptor && !stepDescriptors);
        claimedEnd = end;
        if (!followedAsInArchive(stream, start + end)) {
            globalLogger().LogFmt(TLogLevel::DEBUG,
                                  "zip at %d: the entry at %d is followed by no ZIP record", start,
                                  start + offset);
            return offset;
        }
        if (stepDescriptors && offset > 0) {
            noteWalkedMember(stream, start + offset, nameLength);
        }
        offset = end;
    }
}

int64_t TZipStreamAnalyser::descriptorEnd(TComfortDataStream& stream, uint16_t method,
                                          int64_t dataStart, int64_t limit) {
    if (method == kDeflated) {
        const TDeflateWalk::TResult walked = deflateWalk_.walk(stream, dataStart, limit);
        return walked.ended ? descriptorAt(stream, walked.end, walked.end - dataStart,
                                           static_cast<int64_t>(walked.inflated))
                            : -1;
    }
    // Stored data states its size once more as its inflated one; other
    // methods' inflated sizes are not known here.
    const bool stored = method == 0;
    if (stored) {
        if (const int64_t empty = descriptorAt(stream, dataStart, 0, 0); empty > 0) {
            return empty;
        }
    }
    stream.SetPosition(dataStart);
    while (stream.Position() < limit &&
           stream.findBytes(kDescriptorSignature, limit - stream.Position())) {
        const int64_t at = stream.Position();
        const int64_t length = at - dataStart;
        if (const int64_t end = descriptorAt(stream, at, length, stored ? length : -1); end > 0) {
            return end;
        }
        stream.SetPosition(at + 1);
    }
    return -1;
}

void TZipStreamAnalyser::directoryAfterEntries(TComfortDataStream& stream, int64_t start,
                                               int64_t entriesEnd) {
    if (stream.SetPosition(start + entriesEnd) >= 0) {
        const uint8_t* header = stream.getData(kCentralHeaderSize);
        if (header != nullptr && startsWith(header, kCentralSignature)) {
            CentralDirStart = start + entriesEnd;
        }
    }
}

void TZipStreamAnalyser::noteWalkedMember(TComfortDataStream& stream, int64_t at,
                                          uint16_t nameLength) {
    // The scan asks again only at sector boundaries.
    if (stream.diskPlace(at) % kZipSectorSize != 0 ||
        stream.SetPosition(at + kLocalHeaderSize) < 0 ||
        stream.Read(nameLength, NameBuffer.data()) != nameLength) {
        return;
    }
    walkedMembers_.emplace_back(at, nameHash(std::string_view(NameBuffer.data(), nameLength)));
}

void TZipStreamAnalyser::rememberFragment(TComfortDataStream& stream, int64_t place, int64_t end) {
    listed_.clear();
    for (const auto& [at, hash] : walkedMembers_) {
        if (at < end) {
            listed_.emplace_back(stream.diskPlace(at), hash);
        }
    }
    walkedMembers_.clear();
    if (!listed_.empty()) {
        rememberArchive(place, stream.diskPlace(end));
    }
}

int64_t TZipStreamAnalyser::walkOverDescriptors(TComfortDataStream& stream, int64_t start,
                                                int64_t entriesEnd, int64_t& claimedEnd) {
    if (!guessedDescriptor_) {
        return entriesEnd;
    }
    const int64_t end = walkLocalHeaders(stream, start, claimedEnd, true);
    globalLogger().LogFmt(TLogLevel::DEBUG,
                          "zip at %d: its entries, stepped over their data descriptors, end at %d",
                          start, start + end);
    return end;
}

int64_t TZipStreamAnalyser::ComputeZipSize(TComfortDataStream& stream, int64_t start,
                                           int64_t entriesEnd, int64_t directoryEnd) {
    int64_t offset = CentralDirStart != 0 ? CentralDirStart - start : entriesEnd;
    bool passedCentral = false;
    // The directory's entries were walked already: a directory of a million
    // entries is not walked twice.
    if (CentralDirStart != 0 && directoryEnd > CentralDirStart) {
        offset = directoryEnd - start;
        passedCentral = true;
    }
    // Every step moves on by at least a header's size, and a position past
    // the stream's end ends the walk.
    while (stream.SetPosition(start + offset) >= 0) {
        const uint8_t* header = stream.getData(kCentralHeaderSize);
        if (header == nullptr || !startsWith(header, kCentralSignature)) {
            break;
        }
        offset += kCentralHeaderSize + int64_t{GetLE16(header + 28)} + GetLE16(header + 30) +
                  GetLE16(header + 32);
        passedCentral = true;
    }
    int64_t zip64Directory = -1;
    if (passedCentral) {
        offset += zip64EndRecords(stream, start + offset, zip64Directory);
    }
    if (passedCentral && stream.SetPosition(start + offset) >= 0) {
        const uint8_t* end = stream.getData(kEndRecordSize);
        if (end != nullptr && startsWith(end, kEndSignature)) {
            EndRecordFound = true;
            const uint32_t directory = GetLE32(end + 16);
            DirectoryOffset = directory == kInZip64Extra ? zip64Directory : directory;
            return offset + kEndRecordSize + GetLE16(end + 20);
        }
    }
    return offset;
}

int64_t TZipStreamAnalyser::zip64EndRecords(TComfortDataStream& stream, int64_t at,
                                            int64_t& directory) {
    // The ZIP64 end record (its size counts what follows its first 12
    // bytes), then its locator, which names where the record lies.
    const uint8_t* record = stream.SetPosition(at) >= 0 ? stream.getData(kZip64EndSize) : nullptr;
    if (record == nullptr || !startsWith(record, kZip64EndSignature)) {
        return 0;
    }
    const uint64_t rest = GetLE64(record + 4);
    const auto recordDirectory = static_cast<int64_t>(GetLE64(record + 48));
    if (rest < kZip64EndSize - kZip64EndLead || rest > static_cast<uint64_t>(MaxStreamSize)) {
        return 0;
    }
    const int64_t locatorAt = at + kZip64EndLead + static_cast<int64_t>(rest);
    const uint8_t* locator =
        stream.SetPosition(locatorAt) >= 0 ? stream.getData(kZip64LocatorSize) : nullptr;
    if (locator == nullptr || !startsWith(locator, kZip64LocatorSignature)) {
        return 0;
    }
    directory = recordDirectory;
    return locatorAt + kZip64LocatorSize - at;
}

}  // namespace kv
