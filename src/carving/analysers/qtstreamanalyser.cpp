#include "carving/analysers/qtstreamanalyser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <vector>

#include "carving/analysers/heifitems.h"
#include "carving/analysers/jp2boxes.h"
#include "carving/analysers/qtboxtypes.h"
#include "carving/analysers/sampletable.h"
#include "carving/datastream.h"
#include "carving/pieces.h"
#include "carving/sigmatcher.h"
#include "foundation/byteorder.h"
#include "foundation/format.h"

namespace kv {

namespace {

// Trailing zeros of a movie's media data that say its data ends early.
constexpr int64_t kZerosInData = 4096;

struct TBrandRow {
    TMimeEntryRow entry;
    std::vector<std::string> brands;
};

const std::vector<TBrandRow>& brandRows() {
    static const std::vector<TBrandRow> rows = {
        {{"video/quicktime", "mov", "ico_video", "QT container: mov"}, {"mqt ", "qt  "}},
        {{"image/jp2", "jp2", "ico_image", "QT container: jp2"}, {"jp2 "}},
        {{"image/jpm", "jpm", "ico_image", "QT container: jpm"}, {"jpm "}},
        {{"image/jpx", "jpx", "ico_image", "QT container: jpx"}, {"jpx "}},
        {{"video/skm", "skm", "ico_video", "QT container: skm"}, {"k3g1"}},
        {{"video/mj2", "mj2", "ico_video", "QT container: mj2"}, {"mj2s", "mjp2"}},
        {{"video/mp4", "mp4", "ico_video", "QT container: mp4"},
         {"iso2", "isom", "avc1", "drc1", "mmp4", "mp21", "mp41", "mp42", "mp71", "msnv",
          "ndas", "ndsc", "ndsh", "ndsm", "ndsp", "ndss", "ndxc", "ndxh", "ndxp", "ndxs"}},
        {{"image/maf", "maf", "ico_image", "QT container: maf"}, {"mppi"}},
        {{"video/f4v", "f4v", "ico_video", "QT container: f4v"}, {"f4v "}},
        {{"video/f4p", "f4p", "ico_video", "QT container: f4p"}, {"f4p "}},
        {{"audio/f4a", "f4a", "ico_audio", "QT container: f4a"}, {"f4a "}},
        {{"audio/f4b", "f4b", "ico_audio", "QT container: f4b"}, {"f4b "}},
        {{"video/m4v", "m4v", "ico_video", "QT container: m4v"}, {"m4v ", "m4vh", "m4vp"}},
        {{"audio/m4p", "m4p", "ico_audio", "QT container: m4p"}, {"m4p "}},
        {{"audio/m4a", "m4a", "ico_audio", "QT container: m4a"}, {"m4a "}},
        {{"audio/m4b", "m4b", "ico_audio", "QT container: m4b"}, {"m4b "}},
        {{"video/3gpp", "3gp", "ico_video", "QT container: 3gp"},
         {"3ge6", "3ge7", "3gg6", "3gp4", "3gp5", "3gp6", "3gs7"}},
        {{"video/3gpp2", "3g2", "ico_video", "QT container: 3g2"},
         {"3g2a", "3g2b", "3g2c", "kddi"}},
        // HEIF pictures: still images (and their sequences) in ISO media
        // boxes, no movie atom expected of them.
        {{"image/heic", "heic", "ico_image", "QT container: heic"},
         {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs"}},
        {{"image/heif", "heif", "ico_image", "QT container: heif"}, {"mif1", "mif2", "msf1"}},
        {{"image/avif", "avif", "ico_image", "QT container: avif"}, {"avif", "avis"}},
    };
    return rows;
}

// The types a walk may begin with.
constexpr std::array<const char*, 5> kFirstBoxTypes = {"ftyp", "mdat", "skip", "moov", "jP  "};

bool isLower(char c) {
    return c >= 'a' && c <= 'z';
}

// Box types as the family writes them: lower-case letters, with a digit, a
// blank or a capital only at the places where known types have one.
bool looksLikeBoxType(const std::string& type) {
    const char a = type[0];
    const char b = type[1];
    const char c = type[2];
    const char d = type[3];
    return isLower(a) && (b == '7' || isLower(b)) && (c == '2' || c == '6' || isLower(c)) &&
           (d == ' ' || d == '2' || d == '4' || d == 'D' || isLower(d));
}

// Medium bytes for a log line: control and non-ASCII bytes become '.'.
std::string printable(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
            c = '.';
        }
    }
    return out;
}

// Where a movie's data turns to zeros for good: chunk after chunk, the
// byte after the last one that is not zero.
class TDataEnd {
public:
    explicit TDataEnd(TFileBytes& bytes) : bytes_(&bytes) {}

    // The samples of one chunk come one after another.
    void add(const TMediaSample& sample) {
        if (sample.chunk != chunk_.start) {
            flush();
            chunk_ = {sample.chunk, sample.chunk};
        }
        chunk_.end = std::max(chunk_.end, sample.offset + sample.size);
    }
    void addRange(const TByteRange& range) {
        chunk_ = range;
        flush();
    }
    // Whether any data was looked at.
    bool finish() {
        flush();
        return seen_;
    }
    int64_t dataEnd() const { return lastData_ >= 0 ? lastData_ : firstStart_; }
    // The bytes of data from there to the end of the last chunk.
    int64_t zeros() const { return seen_ ? end_ - dataEnd() : 0; }

private:
    void flush() {
        const TByteRange range = chunk_;
        chunk_ = {-1, -1};
        // A chunk the file does not hold is not judged.
        if (range.start < 0 || range.end <= range.start || range.end > bytes_->size()) {
            return;
        }
        firstStart_ = seen_ ? std::min(firstStart_, range.start) : range.start;
        seen_ = true;
        end_ = std::max(end_, range.end);
        if (range.end > lastData_) {
            lastData_ =
                std::max(lastData_, afterLastNonZero(std::max(range.start, lastData_), range.end));
        }
    }
    // The byte after the last one in [from, to) that is not zero; -1 when
    // all are zeros (or cannot be read).
    int64_t afterLastNonZero(int64_t from, int64_t to) {
        static constexpr int64_t kStep = 4096;
        while (to > from) {
            const int64_t count = std::min(kStep, to - from);
            buffer_.resize(static_cast<size_t>(count));
            if (!bytes_->read(to - count, buffer_.data(), count)) {
                return -1;
            }
            const auto last =
                std::find_if(buffer_.rbegin(), buffer_.rend(), [](uint8_t b) { return b != 0; });
            if (last != buffer_.rend()) {
                return to - (last - buffer_.rbegin());
            }
            to -= count;
        }
        return -1;
    }

    TFileBytes* bytes_;
    TByteRange chunk_{-1, -1};
    int64_t firstStart_ = 0;
    int64_t lastData_ = -1;
    int64_t end_ = 0;
    bool seen_ = false;
    std::vector<uint8_t> buffer_;
};

}  // namespace

const TStreamAnalyserRow& qtStreamAnalyserRow() {
    static const TStreamAnalyserRow row = [] {
        TStreamAnalyserRow r{"TQTStreamAnalyser", {}, [](TRecovery*, const std::string&) {
                                 return std::make_unique<TQTStreamAnalyser>();
                             }};
        for (const TBrandRow& brandRow : brandRows()) {
            r.mimeEntries.push_back(brandRow.entry);
        }
        return r;
    }();
    return row;
}

TQTStreamAnalyser::TQTStreamAnalyser() : TStreamAnalyser("TQTStreamAnalyser") {
    for (const TBrandRow& row : brandRows()) {
        AddBrands(row.entry.mimeType, row.entry.extension, row.brands, row.entry.icon);
    }
}

void TQTStreamAnalyser::AddBrands(const std::string& mimeType, const std::string& extension,
                                  const std::vector<std::string>& brands, const std::string& icon) {
    for (const std::string& brand : brands) {
        BrandMap[brand] = mimeType;
    }
    AddMimeEntry(mimeType, extension, icon, "QT container: " + extension);
}

std::string TQTStreamAnalyser::mimeTypeOfBrand(const std::string& brand) const {
    const auto it = BrandMap.find(brand);
    return it != BrandMap.end() ? it->second : std::string();
}

void TQTStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    for (const char* type : kFirstBoxTypes) {
        matcher.AddSignature(analyserIndex, type, 4);
    }
}

bool TQTStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    EndIsMinimum = false;
    BoxFound = false;
    MovieFound = false;
    CutByDiskEnd = false;
    EndPos = 0;
    Boxes = 0;
    HeadedByFileType = false;
    FirstType.clear();
    BoxFormat = TBoxFormat::QuickTime;
    lastSequence_ = 0;
    lastMediaData_ = 0;
    const int64_t start = stream.Position();
    MimeType = "video/quicktime";

    stream.setLittleEndian(false);
    while (ReadBox(stream)) {
    }
    stream.setLittleEndian(true);
    if (!BoxFound) {
        return false;
    }
    result.MimeType = MimeType;
    result.start = start;
    result.analyser = this;
    result.IsMinimumStop = EndIsMinimum;
    result.stop = EndPos - 1 > 0 ? EndPos - 1 : 0;
    result.Broken.clear();
    // A movie or sound without its movie atom (its index of samples) cannot
    // be played: its pieces lie elsewhere, or it was written over.
    const bool timed = MimeType.starts_with("video/") || MimeType.starts_with("audio/");
    if (timed && !MovieFound && CutByDiskEnd) {
        result.Broken =
            "cut by the disk's end: its last box runs past it, and no whole movie atom ('moov') "
            "came before: it cannot be played as found";
    } else if (timed && !MovieFound) {
        result.Broken = "no whole movie atom ('moov'): it cannot be played as found";
    } else if (CutByDiskEnd) {
        result.Broken = "its last box runs past the disk's end";
    } else if (const int64_t resumed = fragmentsAfterZeros(stream); resumed > 0) {
        // The zeros began in the last fragment's media data.
        TRunBytes last(stream, {{lastMediaData_, EndPos - lastMediaData_}});
        TDataEnd end(last);
        end.addRange({0, EndPos - lastMediaData_});
        result.Broken = Format("its data ends at byte %d of %d: zeros from there on",
                               lastMediaData_ + end.dataEnd() - start, resumed - start);
    }
    Log(TLogLevel::DEBUG, "mimeType: %s", MimeType);
    return true;
}

bool TQTStreamAnalyser::ReadBox(TComfortDataStream& stream) {
    const int64_t pos = stream.Position();
    const uint32_t size32 = stream.readDWord();
    std::string type(4, ' ');
    if (stream.Read(4, type.data()) != 4) {
        return false;
    }
    uint64_t boxSize = size32;
    int64_t headerSize = 8;
    if (size32 == 1) {
        boxSize = stream.readQWord();
        headerSize = 16;
    }
    if (BoxFound) {
        Log(TLogLevel::DEBUG, "Box[%s]", printable(type));
    }
    if (!BoxFound) {
        if (std::find(kFirstBoxTypes.begin(), kFirstBoxTypes.end(), type) == kFirstBoxTypes.end()) {
            return false;
        }
        FirstType = type;
        BoxFormat = type == "jP  " ? TBoxFormat::Jpeg2000 : TBoxFormat::QuickTime;
        Log(TLogLevel::DEBUG, "------------------------------");
    } else if (!mayFollow(type)) {
        if (isOwnBoxType(BoxFormat, type)) {
            Log(TLogLevel::DEBUG, "BoxType : %s (size = %d ), a writer's own", printable(type),
                size32);
            return SkipOwnBox(stream, pos, {boxSize, headerSize, size32});
        }
        // Another file's head, or bytes that only look like a box: the file
        // ends before them.
        Log(TLogLevel::DEBUG, "no top-level box of this format: the file ends before it");
        return false;
    }
    Log(TLogLevel::DEBUG, "BoxType : %s (size = %d )", printable(type), size32);
    if (type == "ftyp" && !ReadFileType(stream, boxSize)) {
        return false;
    }
    if (boxSize == 0) {
        BoxFound = true;
        ++Boxes;
        // A JPEG 2000 codestream box of length 0 runs to the file's end,
        // which is where its codestream ends. Other boxes of length 0, and
        // a codestream that does not end, leave the file running on.
        const int64_t end =
            type == "jp2c" ? jp2CodestreamEnd(stream, pos + headerSize, MaxStreamSize) : -1;
        EndIsMinimum = end < 0;
        EndPos = end < 0 ? EndPos : end;
        return false;
    }
    // A size that does not even cover the box's own header (a 64-bit size of
    // 0 among them), or one whose end no position can hold, would move the
    // walk backwards or keep it in place: such a box cannot be skipped.
    const int64_t end = boxEnd(pos, {boxSize, headerSize, size32});
    if (end < 0) {
        Log(TLogLevel::DEBUG, "box size %d cannot be skipped", boxSize);
        BoxFound = true;
        ++Boxes;
        EndIsMinimum = true;
        return false;
    }
    // A size read from other bytes may lead anywhere; a file that a sound
    // file type box heads is longer than the disk only when the disk's end
    // cut it (a card image stopped early, a partition's last file).
    if (runsFarPastEnd(end, stream.Size()) && !(HeadedByFileType && Boxes > 0)) {
        Log(TLogLevel::DEBUG, "box size %d runs far past the disk's end: not a box", boxSize);
        return false;
    }
    if (Boxes == 0 && type != "ftyp" && sizeReadsAsText(size32) && !BoxFollowsAt(stream, end)) {
        Log(TLogLevel::DEBUG, "its size reads as text and no box follows it: not a box");
        return false;
    }
    // A padding box is small; one whose size reads as text after the
    // movie's boxes is an indented line ("    skip", "    free") unless a
    // box or the disk's end follows it.
    if (Boxes > 0 && isPaddingBoxType(type) && sizeReadsAsText(size32) && end != stream.Size() &&
        !BoxFollowsAt(stream, end)) {
        Log(TLogLevel::DEBUG, "padding box whose size reads as text, no box after it: text");
        return false;
    }
    BoxFound = true;
    ++Boxes;
    if (stream.Seek(end, TSeekOrigin::soBeginning) == end) {
        EndIsMinimum = false;
        EndPos = end;
        MovieFound = MovieFound || type == "moov";
        if (type == "mdat") {
            lastMediaData_ = pos + headerSize;
        } else if (type == "moof") {
            lastSequence_ = fragmentSequence(stream, pos + headerSize);
            stream.Seek(end, TSeekOrigin::soBeginning);
        }
        return true;
    }
    EndIsMinimum = true;
    CutByDiskEnd = end > stream.Size();
    return false;
}

int64_t TQTStreamAnalyser::boxEnd(int64_t pos, const TBoxSize& size) {
    int64_t end = 0;
    if (size.bytes < static_cast<uint64_t>(size.header) ||
        size.bytes > static_cast<uint64_t>(INT64_MAX) ||
        __builtin_add_overflow(pos, static_cast<int64_t>(size.bytes), &end)) {
        return -1;
    }
    return end;
}

bool TQTStreamAnalyser::SkipOwnBox(TComfortDataStream& stream, int64_t pos, const TBoxSize& size) {
    // Its name says little: its box must fit the disk, and a size that
    // reads as text must lead to a box of the format (or the disk's end).
    const int64_t end = boxEnd(pos, size);
    if (end < 0 || end > stream.Size()) {
        Log(TLogLevel::DEBUG, "box size %d does not fit the disk: the file ends before it",
            size.bytes);
        return false;
    }
    if (sizeReadsAsText(size.field) && end != stream.Size() && !BoxFollowsAt(stream, end)) {
        Log(TLogLevel::DEBUG, "its size reads as text and no box follows it: not a box");
        return false;
    }
    if (stream.Seek(end, TSeekOrigin::soBeginning) != end) {
        return false;
    }
    ++Boxes;
    EndIsMinimum = false;
    EndPos = end;
    return true;
}

bool TQTStreamAnalyser::mayFollow(const std::string& type) const {
    // A file type box heads its file, after a JPEG 2000 signature at most.
    if (type == "ftyp") {
        return Boxes == 1 && FirstType == "jP  ";
    }
    return isTopLevelBox(BoxFormat, type);
}

bool TQTStreamAnalyser::ReadFileType(TComfortDataStream& stream, uint64_t boxSize) {
    std::string brand(4, ' ');
    if (stream.Read(4, brand.data()) != 4) {
        return false;
    }
    if (!looksLikeFileTypeBox(boxSize, brand)) {
        Log(TLogLevel::DEBUG, "file type box of size %d, brand %s: not one", boxSize,
            printable(brand));
        return false;
    }
    for (char& c : brand) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    const std::string mime = mimeTypeOfBrand(brand);
    if (!mime.empty()) {
        MimeType = mime;
    }
    if (FirstType == "ftyp") {
        BoxFormat = boxFormatOfFileType(mime);
    }
    HeadedByFileType = true;
    Log(TLogLevel::DEBUG, "FTYPType : %s / %s", printable(brand), MimeType);
    return true;
}

bool TQTStreamAnalyser::BoxFollowsAt(TComfortDataStream& stream, int64_t at) {
    std::string type(4, ' ');
    if (stream.Seek(at + 4, TSeekOrigin::soBeginning) != at + 4 ||
        stream.Read(4, type.data()) != 4) {
        return false;
    }
    // As the box after the first one.
    ++Boxes;
    const bool follows = mayFollow(type);
    --Boxes;
    return follows;
}

bool TQTStreamAnalyser::StructureHolds(TFileBytes& bytes, const TAnalyseResult& /*result*/) {
    const TTopBoxes top = walkTopBoxes(bytes);
    if (top.end != bytes.size() || top.movie.start < 0 || top.mediaData.empty()) {
        return false;
    }
    int64_t samples = 0;
    bool inData = true;
    const bool read = visitSamples(bytes, top.movie, [&](const TMediaSample& sample) {
        ++samples;
        inData = inData && inMediaData(top, sample.offset, sample.size);
    });
    return read && samples > 0 && inData;
}

bool TQTStreamAnalyser::HoldsFilesAt(TFileBytes& bytes, const TAnalyseResult& /*result*/,
                                     const std::vector<int64_t>& offsets) {
    const TTopBoxes top = walkTopBoxes(bytes);
    std::set<int64_t> inData;
    for (const int64_t offset : offsets) {
        if (inMediaData(top, offset, 1)) {
            inData.insert(offset);
        }
    }
    if (inData.empty()) {
        return true;
    }
    const bool read =
        top.movie.start >= 0 && visitSamples(bytes, top.movie, [&](const TMediaSample& sample) {
            inData.erase(sample.offset);
        });
    return read && inData.empty();
}

std::string TQTStreamAnalyser::DataEndsEarly(TFileBytes& bytes, const TAnalyseResult& result) {
    if (result.MimeType == "image/jp2") {
        return jp2BoxesDoubt(bytes);
    }
    if (result.MimeType == "image/heic" || result.MimeType == "image/heif" ||
        result.MimeType == "image/avif") {
        if (std::string doubt = heifItemsDoubt(bytes); !doubt.empty()) {
            return doubt;
        }
    }
    const TTopBoxes top = walkTopBoxes(bytes);
    TDataEnd end(bytes);
    const bool listed =
        top.movie.start >= 0 &&
        visitSamples(bytes, top.movie, [&](const TMediaSample& sample) { end.add(sample); }) &&
        end.finish();
    if (!listed && !top.mediaData.empty()) {
        // Without sample tables the last media data is the movie's data.
        end = TDataEnd(bytes);
        end.addRange(top.mediaData.back());
    }
    // Compressed samples hold no long run of zeros: the media data was
    // written over, or never written, from there on.
    if (end.zeros() < kZerosInData) {
        return {};
    }
    return Format("its data ends at byte %d of %d: zeros from there on", end.dataEnd(),
                  bytes.size());
}

uint32_t TQTStreamAnalyser::fragmentSequence(TComfortDataStream& stream, int64_t payload) {
    // The fragment's header box comes first: size, "mfhd", version and
    // flags, then the sequence number.
    std::array<uint8_t, 16> header{};
    if (stream.Seek(payload, TSeekOrigin::soBeginning) != payload ||
        stream.Read(static_cast<int32_t>(header.size()), header.data()) !=
            static_cast<int32_t>(header.size()) ||
        std::memcmp(header.data() + 4, "mfhd", 4) != 0) {
        return 0;
    }
    return GetBE32(header.data() + 12);
}

int64_t TQTStreamAnalyser::fragmentsAfterZeros(TComfortDataStream& stream) {
    // Zeros past the fragments walked, then a fragment that goes on counting
    // where they left off: the movie goes on, its middle lost.
    static constexpr int64_t kMostZeros = int64_t{64} << 20;
    static constexpr int64_t kMostSearched = int64_t{16} << 20;
    static constexpr int64_t kStep = 65536;
    if (lastSequence_ == 0 || !MovieFound || EndIsMinimum) {
        return -1;
    }
    std::vector<uint8_t> bytes;
    int64_t at = EndPos;
    for (bool zeros = true; zeros; at += static_cast<int64_t>(bytes.size())) {
        const int64_t count = std::min(kStep, stream.Size() - at);
        bytes.resize(static_cast<size_t>(std::max<int64_t>(count, 0)));
        if (count <= 0 || at - EndPos >= kMostZeros ||
            stream.Seek(at, TSeekOrigin::soBeginning) != at ||
            stream.Read(static_cast<int32_t>(count), bytes.data()) != count) {
            return -1;
        }
        const auto data =
            std::find_if(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; });
        if (data == bytes.begin() && at == EndPos) {
            return -1;  // the walk stopped on bytes that are no box, not on zeros
        }
        zeros = data == bytes.end();
        if (!zeros) {
            at += data - bytes.begin();
            break;
        }
    }
    if (at - EndPos < kZerosInData || stream.Seek(at, TSeekOrigin::soBeginning) != at ||
        !stream.findBytes("moof", kMostSearched)) {
        return -1;
    }
    const int64_t fragment = stream.Position() - 4;
    if (fragment < at || fragmentSequence(stream, fragment + 8) <= lastSequence_) {
        return -1;
    }
    // The boxes from that fragment on, as far as they are whole.
    int64_t end = fragment;
    stream.setLittleEndian(false);
    for (int32_t boxes = 0; boxes < (1 << 20); ++boxes) {
        if (stream.Seek(end, TSeekOrigin::soBeginning) != end) {
            break;
        }
        const uint32_t size = stream.readDWord();
        std::string type(4, ' ');
        if (size < 8 || stream.Read(4, type.data()) != 4 || !looksLikeBoxType(type) ||
            end + size > stream.Size()) {
            break;
        }
        end += size;
    }
    stream.setLittleEndian(true);
    return end;
}

}  // namespace kv
