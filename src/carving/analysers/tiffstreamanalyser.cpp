/*
 * Walks the directories of a TIFF-like file to learn its MIME type and a lower bound for its
 * length. Analyse reads the header, starts ParseIFD at the first directory and then has
 * ComputeSize settle the length. ParseIFD decodes each entry and hands it to HandleTag, which
 * records what it tells in members or goes down into another directory through ParseIFD again.
 * Those members gather facts over the whole tree, and some handlers use what an earlier tag left
 * there: strip counts need the strip offsets, and the model needs the maker. TIFF's ascending tag
 * order supplies that order.
 */
#include "carving/analysers/tiffstreamanalyser.h"

#include <algorithm>
#include <cstring>

#include "carving/datastream.h"
#include "carving/sigmatcher.h"
#include "foundation/byteorder.h"

namespace kv {

namespace {

// Analyse accepts 42 and 85 by the number alone. The value 0x5352 is only logged: a file that has
// it is taken when its maker text begins with "olympus".
constexpr uint16_t kMagicTiff = 42;
constexpr uint16_t kMagicPanasonic = 85;
constexpr uint16_t kMagicOlympus = 0x5352;
// These limits bound the work a damaged file can cause. kMaxTotalTags counts entries over the
// whole tree, so directories that point back at each other come to an end as well.
constexpr int32_t kMaxLevel = 5;
constexpr uint32_t kMaxEntries = 5000;
constexpr int64_t kMaxTotalTags = 5000;
constexpr uint32_t kMaxStripOffsets = 4194304;
// Also the size of the offset array in DescendList, so no limit passed there may be larger.
constexpr uint32_t kMaxSubIFDs = 10;
constexpr uint32_t kMaxExifIFDs = 2;
// Two bytes of tag, two of type, four of count and four of value or offset.
constexpr int32_t kTiffEntrySize = 12;

enum TTag : uint16_t {
    tagImageWidth = 256,
    tagImageLength = 257,
    tagBitsPerSample = 258,
    tagImageDescription = 270,
    tagMake = 271,
    tagModel = 272,
    tagStripOffsets = 273,
    tagSamplesPerPixel = 277,
    tagRowsPerStrip = 278,
    tagStripByteCounts = 279,
    tagMinSampleValue = 280,
    tagXResolution = 282,
    tagYResolution = 283,
    tagResolutionUnit = 296,
    tagSoftware = 305,
    tagDateTime = 306,
    tagArtist = 315,
    tagHostComputer = 316,
    tagTileWidth = 322,
    tagTileLength = 323,
    tagTileOffsets = 324,
    tagTileByteCounts = 325,
    tagSubIFD = 330,
    tagJpegOffset = 513,
    tagJpegLength = 514,
    tagXmp = 700,
    tagCopyright = 33432,
    tagLeafSubIFD = 34310,
    tagExifIFD = 34665,
    tagGpsIFD = 34853,
    tagMakerNote = 37500,
    tagInteropIFD = 40965,
    tagHasselbladXml = 50457,
    tagDngVersion = 50706,
};

// The size is that of one element in bytes; ParseIFD multiplies it by the entry's count.
struct TFieldType {
    const char* name;
    uint8_t size;
};

TFieldType fieldType(uint16_t type) {
    // The index is the type code stored in the file, so the order of the rows is fixed. Code 0 and
    // codes past the table count as one byte per element.
    static constexpr TFieldType kTypes[] = {
        {"unknown", 1},   {"BYTE", 1},  {"ASCII", 1},  {"SHORT", 2},  {"LONG", 4},
        {"RATIONAL", 8},  {"SBYTE", 1}, {"UNDEF", 1},  {"SSHORT", 2}, {"SLONG", 4},
        {"SRATIONAL", 8}, {"FLOAT", 4}, {"DOUBLE", 8}, {"IFD", 4},
    };
    return type < std::size(kTypes) ? kTypes[type] : TFieldType{"unknown", 1};
}

// A text shorter than the prefix gives false, as substr clamps its length; an empty Maker
// therefore matches no maker.
bool beginsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Changes ASCII letters only and so does not depend on the locale.
std::string lowerCase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// The prefix must be in lower case, because HandleMaker lowers the file's text before it compares.
struct TMakerType {
    const char* prefix;
    const char* mimeType;
    bool sizeUnknown = false;  // the raw data lies where the walk does not see it
};

constexpr TMakerType kMakers[] = {
    {"mamiya", "image/mef"},          {"sony", "image/arw"},   {"olympus", "image/orf"},
    {"nikon", "image/nef"},           {"kodak", "image/kdc"},  {"phase one", "image/phaseone"},
    {"canon", "image/cr2"},           {"sinar", "image/sti"},  {"hasselblad", "image/3fr", true},
    {"panasonic", "image/panasonic"}, {"pentax", "image/pef"}, {"seiko epson", "image/erf"},
    {"leica", "image/leica"},
};

// Panasonic models whose raws are plain TIFF-like files with a size the walk
// can tell; every other Panasonic model writes RW2.
constexpr const char* kOldPanasonicModels[] = {
    "dmc-fz18", "dmc-fz30", "dmc-fz50", "dmc-fz8", "dmc-l1", "dmc-lc1", "dmc-lx1", "dmc-lx2",
};

}  // namespace

// The row is built once, at the first call, and the constructor takes its MIME entries from it.
// Each type the walk can set has an entry here, so a new one needs an entry too.
const TStreamAnalyserRow& tiffStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TTiffStreamAnalyser",
        {{"image/tiff", "tif", "ico_photoicon", "TIFF image"},
         {"image/mef", "mef", "ico_mamiya", "Mamiya RAW"},
         {"image/orf", "orf", "ico_olympus", "Olympus RAW"},
         {"image/nef", "nef", "ico_nikon", "Nikon RAW"},
         {"image/nrw", "nrw", "ico_nikon", "Nikon RAW"},
         {"image/kdc", "kdc", "ico_kodak", "Kodak RAW"},
         {"image/cr2", "cr2", "ico_canon", "Canon RAW"},
         {"image/dcr", "dcr", "ico_kodak", "Kodak RAW"},
         {"image/phaseone", "tif", "ico_phaseone", "Phaseone RAW"},
         {"image/mos", "mos", "ico_leaf", "Leaf RAW"},
         {"image/dng", "dng", "ico_adobe", "DNG RAW"},
         {"image/dcs", "dcs", "ico_kodak", "Kodak RAW"},
         {"image/sti", "sti", "ico_sinar", "Sinar RAW"},
         {"image/3fr", "3fr", "ico_hasselblad", "Hasselblad RAW"},
         {"image/arw", "arw", "ico_sony", "Sony RAW"},
         {"image/panasonic", "raw", "ico_panasonic", "Panasonic RAW"},
         {"image/pef", "pef", "ico_pentax", "Pentax RAW"},
         {"image/sr2", "sr2", "ico_sony", "Sony RAW"},
         {"image/srf", "srf", "ico_sony", "Sony RAW"},
         {"image/erf", "erf", "ico_photoicon", "Epson RAW"},
         {"image/leica", "raw", "ico_leica", "Leica RAW"},
         {"image/fff", "fff", "ico_hasselblad", "Hasselblad RAW"},
         {"image/rw2", "rw2", "ico_panasonic", "Panasonic RAW"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TTiffStreamAnalyser>(); }};
    return row;
}

TTiffStreamAnalyser::TTiffStreamAnalyser() : TStreamAnalyser("TTiffStreamAnalyser") {
    AddMimeEntries(tiffStreamAnalyserRow().mimeEntries);
}

// Two letters match much data that is no TIFF. The number behind them is left to Analyse, since it
// differs between the accepted formats and depends on the byte order.
void TTiffStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    matcher.AddSignature(analyserIndex, "MM", 0);
    matcher.AddSignature(analyserIndex, "II", 0);
}

// Valid only after ReadHeader has set LittleEndian for the file at hand.
uint16_t TTiffStreamAnalyser::Get16(const uint8_t* p) const {
    return LittleEndian ? GetLE16(p) : GetBE16(p);
}

uint32_t TTiffStreamAnalyser::Get32(const uint8_t* p) const {
    return LittleEndian ? GetLE32(p) : GetBE32(p);
}

// Takes the byte order from the first two bytes and resets the members that describe the picture,
// so that nothing of the file analysed before leaks into this one. It returns false only when the
// order mark is missing; the magic number is stored, not judged.
bool TTiffStreamAnalyser::ReadHeader(TComfortDataStream& stream) {
    uint8_t header[8];
    if (stream.Read(2, header) < 2) {
        return false;
    }
    if (header[0] == 'M' && header[1] == 'M') {
        LittleEndian = false;
        Log(TLogLevel::DEBUG, "TIFF Big Endian");
    } else if (header[0] == 'I' && header[1] == 'I') {
        LittleEndian = true;
        Log(TLogLevel::DEBUG, "TIFF Little Endian");
    } else {
        return false;
    }
    stream.setLittleEndian(LittleEndian);
    Stream = &stream;
    // Header bytes past the stream's end read as zeros.
    std::memset(header + 2, 0, 6);
    // A stream that ends right after "II" leaves Magic and FirstIFDOffset at 0: the walk then
    // returns at once and Analyse refuses the magic.
    const int64_t left = std::min<int64_t>(stream.Size() - stream.Position(), 6);
    if (left > 0) {
        stream.Read(static_cast<int32_t>(left), header + 2);
    }
    Magic = Get16(header + 2);
    Log(TLogLevel::DEBUG, "TIFF header ok");
    if (Magic == kMagicOlympus) {
        Log(TLogLevel::DEBUG, "ORF magic found");
    }
    FirstIFDOffset = Get32(header + 4);
    StripOffset = 0;
    StripIndex = 0;
    StripByteCount = 0;
    ImageWidth = 0;
    ImageLength = 0;
    JpegOffset = 0;
    FileSize = 0;
    MimeType = "image/tiff";
    // Stand for files that lack these tags: ComputeSize then reckons with 4 samples of 8 bits,
    // four bytes a pixel.
    BitsPerSample = 8;
    SamplesPerPixel = 4;
    return true;
}

bool TTiffStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    // Offsets in the file count from its own start, not from the stream's, so every read adds this
    // base.
    BaseOffset = stream.Position();
    PastEndNoted = false;
    if (!ReadHeader(stream)) {
        // The stream goes back to little endian on this path as on the one after the walk, so the
        // caller does not inherit this file's byte order.
        stream.setLittleEndian(true);
        return false;
    }
    SizeUnknown = false;
    RawStripOnly = false;
    DataEnd = 0;
    Maker.clear();
    HasselbladXML.clear();
    TotalTagCount = 0;
    ParseIFD(0, FirstIFDOffset, 0);
    stream.setLittleEndian(true);
    // The pointer is borrowed for the walk alone; ReadAt, ParseIFD and ForEachElement use it and
    // must not run after this.
    Stream = nullptr;

    // The test waits until after the walk because it needs Maker, which only the walk can read.
    // The result is not written before it passes.
    if (!beginsWith(Maker, "olympus") && Magic != kMagicTiff && Magic != kMagicPanasonic) {
        Log(TLogLevel::DEBUG, "bad TIFF magic");
        return false;
    }
    result.start = BaseOffset;
    ComputeSize();
    if (FileSize > 0) {
        // FileSize is a length and stop is inclusive: a base of 1000 and a length of 500 give
        // 1499. With length 0 the stop is left as the caller set it.
        result.stop = BaseOffset + static_cast<int64_t>(FileSize) - 1;
        result.IsMinimumStop = true;
    }
    result.MimeType = MimeType;
    result.analyser = this;
    return true;
}

// Settles FileSize from what the walk gathered; 0 means that no length can be told. FileSize holds
// the furthest end of strip or JPEG data, and DataEnd mostly that of values stored outside their
// entries.
void TTiffStreamAnalyser::ComputeSize() {
    // For RawStripOnly files the metadata alone says nothing about the length, so without both a
    // strip offset and its byte count none is given.
    if (SizeUnknown || (RawStripOnly && (StripOffset == 0 || StripByteCount == 0))) {
        FileSize = 0;
        return;
    }
    FileSize = std::max(FileSize, DataEnd);
    // Without plausible dimensions there is nothing to check the length against, and it stands as
    // gathered.
    if (ImageWidth == 0 || ImageLength == 0 || SamplesPerPixel < 1 || SamplesPerPixel > 5 ||
        BitsPerSample < 1 || BitsPerSample > 32) {
        return;
    }
    // The uncompressed size in 64 bits, saturating: a large picture must not
    // wrap to a small size and so lose its length.
    uint64_t bits = 0;
    if (__builtin_mul_overflow(uint64_t{ImageLength} * ImageWidth,
                               uint64_t{SamplesPerPixel} * BitsPerSample, &bits)) {
        bits = UINT64_MAX;
    }
    const uint64_t calcImageSize = bits >> 3;
    Log(TLogLevel::INFO, "fileSize=%d; calcImageSize=%d; w=%d, l=%d, spp=%d, bps=%d", FileSize,
        calcImageSize, ImageWidth, ImageLength, SamplesPerPixel, BitsPerSample);
    // A length far above the uncompressed picture suggests a damaged offset. For 100 by 100 pixels
    // with 3 samples of 8 bits, the picture takes 30000 bytes: a length of 36000 stays, and 36001
    // becomes 0.
    if (static_cast<long double>(FileSize) > static_cast<long double>(calcImageSize) * 1.2L) {
        Log(TLogLevel::ERROR, "fileSize > calcImageSize*1.2 => filesize=0");
        FileSize = 0;
    }
}

// Reads exactly count bytes at an offset from the file's base, or returns false. It sets the
// position itself each time, so callers may read in any order, even around a walk into another
// directory.
bool TTiffStreamAnalyser::ReadAt(uint64_t offset, void* buffer, int32_t count) {
    // The base lies inside the stream and the offset below 2^33: no sum
    // here wraps.
    const uint64_t size = static_cast<uint64_t>(Stream->Size());
    const uint64_t base = static_cast<uint64_t>(BaseOffset);
    // The first test must come first, as the subtraction in the second would wrap below zero. With
    // size 1000, base 100 and offset 890, ten bytes are left and a 12-byte entry is refused.
    if (base + offset > size || size - (base + offset) < static_cast<uint64_t>(count)) {
        NotePastEnd(offset);
        return false;
    }
    if (Stream->SetPosition(static_cast<int64_t>(base + offset)) < 0) {
        return false;
    }
    return Stream->Read(count, buffer) == count;
}

void TTiffStreamAnalyser::NotePastEnd(uint64_t offset) {
    // A damaged file can point many times past the end of the stream; one
    // line says so, the rest of the walk goes on without reading there.
    if (!PastEndNoted) {
        PastEndNoted = true;
        Log(TLogLevel::WARNING, "TIFF data at %d lies past the stream's end", offset);
    }
}

// Reads one directory and hands its entries to HandleTag in file order. parentTag is the tag that
// led here, 0 for the first directory. Any early return ends only this directory: what its earlier
// entries recorded stays, and the caller goes on with its next entry.
void TTiffStreamAnalyser::ParseIFD(int32_t level, uint32_t ifdOffset, uint16_t parentTag) {
    // The first directory is level 0, so levels 0 to 5 are walked.
    if (level > kMaxLevel) {
        Log(TLogLevel::DEBUG, "warning: level too high: %d", level);
        return;
    }
    Log(TLogLevel::DEBUG, "-------------------------------------");
    // Offset 0 would be the header itself; it stands for no directory.
    if (ifdOffset == 0) {
        return;
    }
    Log(TLogLevel::DEBUG, "ifdcounter: %d, level: %d, ifdofs: %d", 0, level, ifdOffset);
    const int64_t target = BaseOffset + ifdOffset;
    if (target > Stream->Size()) {
        Log(TLogLevel::DEBUG, "error: could not seek to ifdofs=%d (newOfs=%d)", ifdOffset, -1);
        return;
    }
    uint8_t bytes[kTiffEntrySize];
    if (!ReadAt(ifdOffset, bytes, 2)) {
        return;
    }
    const uint32_t entries = Get16(bytes);
    // A directory that claims too many entries is passed over whole, before any of them is read.
    if (entries > kMaxEntries) {
        Log(TLogLevel::DEBUG, "warning: entries too high: %d -truncating", entries);
        return;
    }
    for (uint32_t i = 0; i < entries; ++i) {
        // The count is never reset during a walk. Once it is over the limit, each directory still
        // open up the call chain returns at its next entry.
        if (++TotalTagCount > kMaxTotalTags) {
            Log(TLogLevel::DEBUG, "WARNING: totalTagCounter too high: %d", TotalTagCount);
            return;
        }
        // Entries follow the two-byte count: in a directory at offset 8, entry 2 begins at 8 + 2 +
        // 24 = 34. The sum is made in 64 bits, as an offset near 4 GiB would wrap in 32.
        if (!ReadAt(uint64_t{ifdOffset} + 2 + uint64_t{i} * kTiffEntrySize, bytes,
                    kTiffEntrySize)) {
            return;
        }
        TEntry entry;
        entry.tag = Get16(bytes);
        entry.type = Get16(bytes + 2);
        entry.count = Get32(bytes + 4);
        // An empty entry is taken as a sign of damage and ends the directory.
        if (entry.count == 0) {
            Log(TLogLevel::DEBUG, "WARNING: len <= 0: %d", entry.count);
            return;
        }
        const TFieldType type = fieldType(entry.type);
        entry.elementSize = type.size;
        // In 64 bits, since a count near 2^32 times 8 does not fit in 32.
        entry.size = uint64_t{entry.count} * type.size;
        // The raw bytes are kept beside the decoded value, because ForEachElement may need a
        // second 16-bit element from them.
        std::memcpy(entry.field.data(), bytes + 8, 4);
        std::string typeName = type.name;
        if (entry.isInline()) {
            // A short value fills the front of the field, so its width matters in big-endian
            // files: 640 is stored as 02 80 00 00, which Get16 reads as 640 and Get32 would read
            // as 41943040.
            entry.value = type.size == 1   ? bytes[8]
                          : type.size == 2 ? Get16(bytes + 8)
                                           : Get32(bytes + 8);
        } else {
            entry.value = Get32(bytes + 8);
            typeName += "/ofs";
        }
        Log(TLogLevel::DEBUG,
            "%d/%d, level %d, tag %d, type %d (%s), count %d, value/ofs %d, tagsz %d, filesize %d",
            i, entries, level, entry.tag, entry.type, typeName, entry.count, entry.value,
            entry.size, FileSize);
        // Only tags that HandleTag knows may extend the file, so a stray offset under an unknown
        // tag does not. 300 SHORTs at offset 1000 take 600 bytes and bring DataEnd to 1600.
        if (HandleTag(level, entry, parentTag) && !entry.isInline()) {
            DataEnd = std::max(DataEnd, uint64_t{entry.value} + entry.size);
        }
    }
}

// Returns whether the tag is known, not whether handling it succeeded. Tags that are merely logged
// return true as well, so that their outside values count towards DataEnd.
bool TTiffStreamAnalyser::HandleTag(int32_t level, const TEntry& entry, uint16_t parentTag) {
    const uint32_t value = entry.value;
    switch (entry.tag) {
        case tagImageWidth:
            Log(TLogLevel::DEBUG, "image width: %d", value);
            ImageWidth = value;
            return true;
        case tagImageLength:
            Log(TLogLevel::DEBUG, "image length: %d", value);
            ImageLength = value;
            return true;
        case tagBitsPerSample:
            Log(TLogLevel::DEBUG, "bits per sample: %d", value);
            HandleBitsPerSample(entry);
            return true;
        case tagImageDescription:
            Log(TLogLevel::DEBUG, "Image Description: %s", ReadText(entry, 128));
            return true;
        case tagMake:
            HandleMaker(entry);
            return true;
        case tagModel:
            HandleModel(entry);
            return true;
        case tagStripOffsets:
            Log(TLogLevel::DEBUG, "Strip offset");
            HandleStripOffsets(entry);
            return true;
        case tagSamplesPerPixel:
            Log(TLogLevel::DEBUG, "samples per pixel: %d", value);
            SamplesPerPixel = value;
            return true;
        case tagRowsPerStrip:
            Log(TLogLevel::DEBUG, "rows per strip: %d", value);
            return true;
        case tagStripByteCounts:
            Log(TLogLevel::DEBUG, "Strip byte counts");
            HandleStripByteCounts(entry);
            return true;
        case tagMinSampleValue:
            DataEnd = std::max<uint64_t>(DataEnd, value);
            return true;
        case tagXResolution:
            Log(TLogLevel::DEBUG, "XResolution: %d", value);
            return true;
        case tagYResolution:
            Log(TLogLevel::DEBUG, "YResolution: %d", value);
            return true;
        case tagResolutionUnit:
            Log(TLogLevel::DEBUG, "resolution unit: %d", value);
            return true;
        case tagSoftware:
            Log(TLogLevel::DEBUG, "Software: %s", ReadText(entry, 64));
            return true;
        case tagDateTime:
            Log(TLogLevel::DEBUG, "DateTime: %s", ReadText(entry, 64));
            return true;
        case tagArtist:
            Log(TLogLevel::DEBUG, "Artist: %s", ReadText(entry, 128));
            return true;
        case tagHostComputer:
            Log(TLogLevel::DEBUG, "Host computer: %s", ReadText(entry, 64));
            return true;
        case tagTileWidth:
            Log(TLogLevel::DEBUG, "tile width: %d", value);
            return true;
        case tagTileLength:
            Log(TLogLevel::DEBUG, "tile length: %d", value);
            return true;
        case tagTileOffsets:
            Log(TLogLevel::DEBUG, "tile offsets: %d", value);
            return true;
        case tagTileByteCounts:
            Log(TLogLevel::DEBUG, "tile byte counts: %d", value);
            return true;
        case tagSubIFD:
            Log(TLogLevel::DEBUG, "SubIFD");
            DescendList(level, entry, kMaxSubIFDs, " next SubIFD offset: %d");
            return true;
        case tagJpegOffset:
            Log(TLogLevel::DEBUG, "JPEG interchange format");
            JpegOffset = value;
            return true;
        case tagJpegLength:
            Log(TLogLevel::DEBUG, "JPEG interchange format length");
            // Relies on tag 513 having come before 514; a JpegOffset of 0 means none has been
            // seen. Offset 2000 and length 5000 make FileSize at least 7000, and a smaller end
            // never lowers it.
            if (JpegOffset != 0 && uint64_t{JpegOffset} + value > FileSize) {
                FileSize = uint64_t{JpegOffset} + value;
                Log(TLogLevel::INFO, "new file size: %d", FileSize);
            }
            return true;
        case tagXmp:
            if (level == 0) {
                Log(TLogLevel::DEBUG, "xmp meta tag found, val=%d len=%d", value, entry.count);
            }
            return true;
        case tagCopyright:
            Log(TLogLevel::DEBUG, "Copyright: %s", ReadText(entry, 64));
            return true;
        case tagLeafSubIFD:
            Log(TLogLevel::DEBUG, "Leaf SubIFD proprietary format");
            MimeType = "image/mos";
            return true;
        case tagExifIFD:
            Log(TLogLevel::DEBUG, "Exif SubIFD");
            DescendList(level, entry, kMaxExifIFDs, " next Exif SubIFD: %d");
            return true;
        case tagGpsIFD:
            Log(TLogLevel::DEBUG, "GPS Info IFD");
            Descend(level, value, entry.tag);
            return true;
        case tagMakerNote:
            Log(TLogLevel::DEBUG, "Canon Maker Note SubIFD");
            // The maker note is walked as a directory only when the Exif directory holds it;
            // elsewhere just its extent counts.
            if (parentTag == tagExifIFD) {
                Descend(level, value, entry.tag);
            }
            return true;
        case tagInteropIFD:
            Log(TLogLevel::DEBUG, "Interoperability IFD");
            Descend(level, value, entry.tag);
            return true;
        case tagHasselbladXml:
            Log(TLogLevel::DEBUG, "Hasselblad XML");
            HandleHasselbladXml(entry);
            return true;
        case tagDngVersion:
            Log(TLogLevel::DEBUG, "special DNG file tag found");
            // This tag's number is above those of the maker and model, so in a sorted directory
            // the DNG type replaces the one they chose.
            MimeType = "image/dng";
            return true;
        default:
            return false;
    }
}

// The level goes up here alone, so every way into a further directory is bound by kMaxLevel.
void TTiffStreamAnalyser::Descend(int32_t level, uint32_t ifdOffset, uint16_t tag) {
    ParseIFD(level + 1, ifdOffset, tag);
}

// Walks up to limit directories whose offsets the entry lists. Offsets that cannot be read are
// left out, so found may be less than n.
void TTiffStreamAnalyser::DescendList(int32_t level, const TEntry& entry, uint32_t limit,
                                      const char* logText) {
    const uint32_t n = std::min(entry.count, limit);
    // A single offset is the entry's value itself; two or more lie in a list elsewhere, and the
    // value is where that list begins.
    if (n < 2) {
        Descend(level, entry.value, entry.tag);
        return;
    }
    // The offsets are all read before the first walk, which reuses the
    // buffers.
    std::array<uint32_t, kMaxSubIFDs> offsets{};
    uint32_t found = 0;
    ForEachElement(entry, 0, n, 4, [&](uint32_t, uint32_t offset) { offsets[found++] = offset; });
    for (uint32_t i = 0; i < found; ++i) {
        Log(TLogLevel::DEBUG, logText, offsets[i]);
        Descend(level, offsets[i], entry.tag);
    }
}

// Calls visit(index, value) for up to count elements from first on, with the index counted from
// the start of the entry's list. It returns false only when the wanted elements begin past the
// stream's end; a list cut short there still yields the part that fits. Outside lists are read
// through TextBuffer, which ReadText uses too, so visit must not read text or walk a directory.
template <typename Visit>
bool TTiffStreamAnalyser::ForEachElement(const TEntry& entry, uint32_t first, uint32_t count,
                                         uint8_t elementSize, Visit visit) {
    const uint32_t step = elementSize == 2 ? 2 : 4;
    const auto decode = [&](const uint8_t* p) { return step == 2 ? Get16(p) : Get32(p); };
    if (entry.isInline()) {
        // Two 16-bit elements fit in the value field itself.
        const uint32_t inField = 4 / step;
        for (uint32_t i = first; i < inField && i - first < count; ++i) {
            visit(i, decode(entry.field.data() + i * step));
        }
        return true;
    }
    // With 4-byte elements, a list at 1000 and first 3, reading begins at 1012.
    const uint64_t begin = uint64_t{entry.value} + uint64_t{first} * step;
    const int64_t size = Stream->Size();
    if (BaseOffset + static_cast<int64_t>(begin) > size) {
        NotePastEnd(begin);
        return false;
    }
    // Whole elements only: if the stream ends 10 bytes after begin, two 4-byte elements fit and
    // the third is dropped.
    const uint64_t fit =
        static_cast<uint64_t>(size - BaseOffset - static_cast<int64_t>(begin)) / step;
    if (fit < count) {
        NotePastEnd(begin + fit * step);
    }
    const auto total = static_cast<uint32_t>(std::min<uint64_t>(count, fit));
    auto* chunk = reinterpret_cast<uint8_t*>(TextBuffer.data());
    const uint32_t perChunk = static_cast<uint32_t>(TextBuffer.size()) / step;
    for (uint32_t done = 0; done < total;) {
        const uint32_t n = std::min(perChunk, total - done);
        // A failed read ends the visits, but the elements already visited keep their effect.
        if (!ReadAt(begin + uint64_t{done} * step, chunk, static_cast<int32_t>(n * step))) {
            return true;
        }
        for (uint32_t i = 0; i < n; ++i) {
            visit(first + done + i, decode(chunk + i * step));
        }
        done += n;
    }
    return true;
}

// Finds the strip that lies furthest into the file and keeps its offset and index, because
// HandleStripByteCounts needs the count of just that strip to tell where the data ends.
void TTiffStreamAnalyser::HandleStripOffsets(const TEntry& entry) {
    if (entry.count == 1) {
        // A lone offset replaces the one an earlier directory left; the end already worked out
        // from that one is kept in FileSize.
        StripOffset = entry.value;
        return;
    }
    uint32_t n = entry.count;
    Log(TLogLevel::DEBUG, "len=%d", n);
    if (n > kMaxStripOffsets) {
        Log(TLogLevel::DEBUG, "truncating!");
        n = kMaxStripOffsets;
    }
    ForEachElement(entry, 0, n, entry.elementSize, [this](uint32_t index, uint32_t offset) {
        // In a first directory with offsets 8000, 200 and 16000, this leaves StripOffset 16000 and
        // StripIndex 2. Strips need not be stored in order, so the last one listed will not do.
        if (offset > StripOffset) {
            StripOffset = offset;
            StripIndex = index;
        }
    });
}

// Must run after HandleStripOffsets of the same directory, whose choice it completes. With strip 2
// at 16000 and a third count of 4000, the data ends at 20000.
void TTiffStreamAnalyser::HandleStripByteCounts(const TEntry& entry) {
    if (entry.count == 1) {
        StripByteCount = entry.value;
    } else if (StripIndex < entry.count) {
        // Only the count of the strip that lies furthest into the file
        // matters.
        Log(TLogLevel::DEBUG, "len=%d", entry.count);
        ForEachElement(entry, StripIndex, 1, entry.elementSize,
                       [this](uint32_t, uint32_t count) { StripByteCount = count; });
    }
    if (StripOffset != 0 && StripByteCount != 0 &&
        uint64_t{StripOffset} + StripByteCount > FileSize) {
        FileSize = uint64_t{StripOffset} + StripByteCount;
        Log(TLogLevel::INFO, "new file size: %d", FileSize);
    }
}

// Takes the first sample's depth for all of them: an RGB file's three SHORTs 8, 8, 8 lie outside
// the entry, and only the first is read. If that read fails, the earlier depth stays.
void TTiffStreamAnalyser::HandleBitsPerSample(const TEntry& entry) {
    if (entry.isInline()) {
        BitsPerSample = entry.value;
        return;
    }
    // Eight bytes hold the widest element fieldType knows, so a wider type there would need a
    // larger buffer here.
    uint8_t bytes[8] = {};
    const uint8_t size = entry.elementSize;
    if (!ReadAt(entry.value, bytes, size)) {
        return;
    }
    switch (size) {
        case 1:
            BitsPerSample = bytes[0];
            break;
        case 2:
            BitsPerSample = Get16(bytes);
            break;
        case 4:
            BitsPerSample = Get32(bytes);
            break;
        default:
            // The low half of a 64-bit value.
            BitsPerSample = LittleEndian ? Get32(bytes) : Get32(bytes + 4);
            break;
    }
}

// Returns the text up to its first zero byte or maxLength, whichever comes first, and an empty
// string when it cannot be read. TextBuffer must hold the largest maxLength passed, which is
// 32767.
std::string TTiffStreamAnalyser::ReadText(const TEntry& entry, uint32_t maxLength,
                                          int32_t blanked) {
    const auto n = static_cast<int32_t>(std::min(entry.count, maxLength));
    if (!ReadAt(entry.value, TextBuffer.data(), n)) {
        return {};
    }
    // The first blanked bytes become spaces, so that a zero among them does not end the text at
    // once.
    std::fill_n(TextBuffer.begin(), std::min(blanked, n), ' ');
    const char* begin = TextBuffer.data();
    return std::string(begin, std::find(begin, begin + n, '\0'));
}

void TTiffStreamAnalyser::HandleMaker(const TEntry& entry) {
    Log(TLogLevel::DEBUG, "Maker");
    Maker = lowerCase(ReadText(entry, 32));
    Log(TLogLevel::INFO, "%s", Maker);
    // The first matching prefix decides: "NIKON CORPORATION" is lowered, begins with "nikon" and
    // gives image/nef. A maker not in the table leaves the type as it was.
    for (const TMakerType& maker : kMakers) {
        if (beginsWith(Maker, maker.prefix)) {
            MimeType = maker.mimeType;
            // Once set, the mark stays for the rest of the walk, even if another directory names a
            // different maker.
            SizeUnknown = SizeUnknown || maker.sizeUnknown;
            break;
        }
    }
    Log(TLogLevel::DEBUG, "Maker = %s", Maker);
}

// Refines the type the maker gave, and so has an effect only when the maker tag was read before
// it. A model that matches nothing keeps the maker's type, except with Panasonic.
void TTiffStreamAnalyser::HandleModel(const TEntry& entry) {
    Log(TLogLevel::DEBUG, "Model");
    const std::string model = lowerCase(ReadText(entry, 32));
    Log(TLogLevel::INFO, "%s", model);
    if (beginsWith(Maker, "sony")) {
        if (beginsWith(model, "dsc-r1")) {
            MimeType = "image/sr2";
        } else if (beginsWith(model, "dslr-a100")) {
            MimeType = "image/arw";
        }
    } else if (beginsWith(Maker, "kodak")) {
        // The longer prefixes must be tried before plain "dcs", which would match them too:
        // "dcs560" gives image/dcr, "dcs420" image/dcs, and any other Kodak stays image/kdc.
        if (beginsWith(model, "dcs pro") || beginsWith(model, "dcs5")) {
            MimeType = "image/dcr";
        } else if (beginsWith(model, "dcs")) {
            MimeType = "image/dcs";
        }
    } else if (beginsWith(Maker, "nikon")) {
        if (beginsWith(model, "coolpix p6000")) {
            MimeType = "image/nrw";
        }
    } else if (beginsWith(Maker, "panasonic")) {
        const bool old = std::any_of(std::begin(kOldPanasonicModels), std::end(kOldPanasonicModels),
                                     [&](const char* m) { return beginsWith(model, m); });
        if (!old) {
            MimeType = "image/rw2";
            // From here on ComputeSize gives a length only if the strip's offset and byte count
            // are both known.
            RawStripOnly = true;
        }
    }
    Log(TLogLevel::DEBUG, "Model = %s", model);
    Log(TLogLevel::DEBUG, "Mime  = %s", MimeType);
}

void TTiffStreamAnalyser::HandleHasselbladXml(const TEntry& entry) {
    HasselbladXML = ReadText(entry, 32767, 2);
    // The search is case-sensitive, unlike the maker's, as the text is not lowered. It changes the
    // type alone: a SizeUnknown set by the maker still holds, and the file gets no length.
    if (HasselbladXML.find("Hasselblad") != std::string::npos) {
        MimeType = "image/fff";
    }
}

}  // namespace kv
