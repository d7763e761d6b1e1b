#include "carving/analysers/bulkstreamanalyser.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "carving/analysers/documentblocks.h"
#include "carving/analysers/documentbytes.h"
#include "carving/analysers/documentend.h"
#include "carving/analysers/pdfxref.h"
#include "carving/analysers/soundsamples.h"
#include "carving/datastream.h"
#include "foundation/byteorder.h"
#include "foundation/exceptions.h"
#include "foundation/format.h"
#include "foundation/logging.h"
#include "foundation/stream.h"
#include "foundation/unicodestream.h"

namespace kv {

namespace {

constexpr size_t kMaxExtension = 16;
constexpr size_t kMaxMimeType = 127;
constexpr std::string_view kTarMimeType = "application/x-tar";
// Where a tar header holds its magic; within the carving analyser's window.
constexpr size_t kTarMagicOffset = 257;

constexpr std::string_view kSvgMimeType = "image/svg+xml";

constexpr std::string_view kAuMimeType = "audio/x-au";

constexpr int32_t kAuHeaderSize = 24;

// The length a Sun/NeXT sound file's header states: its data's offset plus
// its data's size, or 0 where it states none (a size of ~0, which writers
// that cannot seek back put, or 0) or one that cannot be (data before the
// end of the 24-byte header).
int64_t auStatedSize(const uint8_t* header) {
    static constexpr uint32_t kUnknownSize = 0xFFFFFFFF;
    const uint32_t dataOffset = GetBE32(header + 4);
    const uint32_t dataSize = GetBE32(header + 8);
    if (dataOffset < kAuHeaderSize || dataSize == 0 || dataSize == kUnknownSize) {
        return 0;
    }
    return static_cast<int64_t>(dataOffset) + dataSize;
}

// The stated length where the rest of the header makes it a sound file's
// (a short annotation before the data, a known encoding, a sample rate and
// channel count a recording has, and for plain samples a whole number of
// frames), which its samples cannot make shorter: 0 otherwise. Four bytes
// ".snd" in other data seldom have such a header after them.
int64_t auTrustedSize(const uint8_t* header) {
    static constexpr uint32_t kMaxDataOffset = 65536;
    static constexpr uint32_t kLastEncoding = 27;
    static constexpr uint32_t kMaxRate = 1 << 20;
    static constexpr uint32_t kMaxChannels = 256;
    // Bytes per sample of the plain encodings, by their number: mu-law,
    // 8, 16, 24 and 32-bit linear, float, double.
    static constexpr std::array<uint32_t, 8> kSampleBytes = {0, 1, 1, 2, 3, 4, 4, 8};
    const int64_t size = auStatedSize(header);
    const uint32_t dataOffset = GetBE32(header + 4);
    const uint32_t encoding = GetBE32(header + 12);
    const uint32_t rate = GetBE32(header + 16);
    const uint32_t channels = GetBE32(header + 20);
    if (size == 0 || dataOffset > kMaxDataOffset || encoding == 0 || encoding > kLastEncoding ||
        rate == 0 || rate > kMaxRate || channels == 0 || channels > kMaxChannels) {
        return 0;
    }
    const uint32_t frame = encoding < kSampleBytes.size() ? kSampleBytes[encoding] * channels : 1;
    return GetBE32(header + 8) % frame == 0 ? size : 0;
}

// An SVG picture without an XML declaration (it may open with a comment or
// its document type) is a file of its own only when its root's start tag
// declares a namespace, as a picture read alone must; an SVG element inside
// a web page need not. The tag is read as far as the window holds it.
bool svgPictureStarts(const uint8_t* window, size_t size) {
    const std::string_view tag =
        xmlRootTag(std::string_view(reinterpret_cast<const char*>(window), size));
    return tag.starts_with("<svg") && tag.size() > 4 &&
           std::isspace(static_cast<unsigned char>(tag[4])) != 0 &&
           tag.find("xmlns") != std::string_view::npos;
}

// An HTML signature's document type names an SVG picture ("<!DOCTYPE svg").
bool svgDocumentType(const uint8_t* window, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(window), size);
    bytes.remove_prefix(std::min(bytes.find_first_not_of("\r\n"), bytes.size()));
    static constexpr std::string_view kDocumentType = "<!DOCTYPE svg";
    return bytes.starts_with(kDocumentType) && bytes.size() > kDocumentType.size() &&
           std::isspace(static_cast<unsigned char>(bytes[kDocumentType.size()])) != 0;
}

// A Palm database (its type and creator at 60 and 64) opens with its name: a
// string of at most 31 characters ended by a NUL byte within its 32-byte
// field. Text that holds the type's four letters there ("PyAPI_DATA" in a C
// header) has no NUL byte, and no control byte in a name.
constexpr int32_t kPalmTypeOffset = 60;
constexpr size_t kPalmNameField = 32;

bool palmDatabaseRecord(const TFileSignature& record) {
    const std::string& mimeType = record.getMimeType();
    return record.getOffset1() == kPalmTypeOffset &&
           (mimeType == "application/x-pdb" || mimeType == "application/x-mg-pdb" ||
            mimeType == "application/x-prc" || mimeType == "application/x-pqa");
}

bool palmDatabaseNamed(const uint8_t* window) {
    const auto* end = std::find(window, window + kPalmNameField, uint8_t{0});
    return end != window && end != window + kPalmNameField &&
           std::all_of(window, end, [](uint8_t byte) { return byte >= 0x20 && byte != 0x7F; });
}

// How an HTML page may open with comments (a licence) before its document
// type or its html element: the first 4 KiB must hold them, and the element.
constexpr int32_t kPageHead = 4096;

enum class TPageStart { Page, Other, Undecided };

// Whether the bytes, past the comments and blanks at their start, open an
// HTML page ("<!DOCTYPE html" or "<html", in either case); undecided when
// the comments run on past them.
TPageStart pageAfterComments(std::string_view bytes) {
    const auto lower = [](std::string_view text) {
        std::string folded(text);
        std::transform(folded.begin(), folded.end(), folded.begin(), [](char c) {
            return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        });
        return folded;
    };
    const auto endsName = [](char c) {
        return c == '>' || std::isspace(static_cast<unsigned char>(c)) != 0;
    };
    size_t at = 0;
    while (true) {
        while (at < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[at])) != 0) {
            ++at;
        }
        const std::string_view rest = bytes.substr(at);
        if (!rest.starts_with("<!--")) {
            const std::string head = lower(rest.substr(0, 15));
            if (head.size() < 15) {
                return TPageStart::Undecided;
            }
            return (head.starts_with("<!doctype html") && endsName(head[14])) ||
                           (head.starts_with("<html") && endsName(head[5]))
                       ? TPageStart::Page
                       : TPageStart::Other;
        }
        const size_t close = rest.find("-->", 4);
        if (close == std::string_view::npos) {
            return TPageStart::Undecided;
        }
        at += close + 3;
    }
}

// Reads a 32-bit length and that many bytes; a length the rest of the
// stream cannot hold raises before anything is allocated.
std::string readLengthPrefixed(TStream& stream) {
    std::array<uint8_t, 4> raw{};
    stream.ReadBuffer(raw.data(), raw.size());
    const auto length = static_cast<int32_t>(GetLE32(raw.data()));
    const int64_t left = stream.Size() - stream.Position();
    if (length < 0 || length > left) {
        throw EReadError("impossible length " + std::to_string(length) + " with " +
                         std::to_string(left) + " bytes left");
    }
    std::string text(static_cast<size_t>(length), '\0');
    if (length > 0) {
        stream.ReadBuffer(text.data(), length);
    }
    return text;
}

int16_t readInt16(TStream& stream) {
    std::array<uint8_t, 2> raw{};
    stream.ReadBuffer(raw.data(), raw.size());
    return static_cast<int16_t>(GetLE16(raw.data()));
}

void writeLengthPrefixed(TStream& stream, const std::string& text) {
    std::array<uint8_t, 4> raw{};
    PutLE32(raw.data(), static_cast<uint32_t>(text.size()));
    stream.WriteBuffer(raw.data(), raw.size());
    stream.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
}

void writeInt16(TStream& stream, int16_t value) {
    std::array<uint8_t, 2> raw{};
    PutLE16(raw.data(), static_cast<uint16_t>(value));
    stream.WriteBuffer(raw.data(), raw.size());
}

bool isNameChar(char c, bool allowPlus) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 || c == '.' || c == '_' || c == '-' || (allowPlus && c == '+');
}

// One half of a MIME type: a folder name of the result tree.
bool isMimeHalf(std::string_view half) {
    if (half.empty() || std::isalnum(static_cast<unsigned char>(half.front())) == 0) {
        return false;
    }
    for (const char c : half) {
        if (!isNameChar(c, true)) {
            return false;
        }
    }
    return true;
}

std::string partProblem(const char* name, const std::string& bytes, int32_t offset) {
    if (bytes.empty()) {
        return std::string(name) + " is empty";
    }
    const int64_t end = int64_t{offset} + static_cast<int64_t>(bytes.size());
    if (offset < 0 || end > TSigMatcher::DefaultWindowSize) {
        return std::string(name) + " lies outside the " +
               std::to_string(TSigMatcher::DefaultWindowSize) + "-byte window";
    }
    return {};
}

}  // namespace

// ---- TFileSignature ---------------------------------------------------------------------

TFileSignature::TFileSignature(std::string mimeType, std::string extension, std::string signature1,
                               int16_t offset1, std::string signature2, int16_t offset2)
    : extension_(std::move(extension)),
      mimeType_(std::move(mimeType)),
      signature1_(std::move(signature1)),
      signature2_(std::move(signature2)),
      offset1_(offset1),
      offset2_(offset2) {}

void TFileSignature::SaveToStream(TStream* stream) const {
    if (stream == nullptr || (flags_ & FlagSave) == 0) {
        return;
    }
    stream->WriteBuffer(&SyncByte, 1);
    writeLengthPrefixed(*stream, extension_);
    writeLengthPrefixed(*stream, mimeType_);
    writeLengthPrefixed(*stream, signature1_);
    writeLengthPrefixed(*stream, signature2_);
    writeInt16(*stream, offset1_);
    writeInt16(*stream, offset2_);
    writeInt16(*stream, static_cast<int16_t>(flags_));
}

bool TFileSignature::LoadFromStream(TStream* stream, bool logSyncError) {
    if (stream == nullptr) {
        return false;
    }
    uint8_t sync = 0;
    stream->ReadBuffer(&sync, 1);
    if (sync != SyncByte) {
        if (logSyncError) {
            globalLogger().LogFmt(TLogLevel::ERROR,
                                  "TFileSignature.LoadFromStream: Sync byte $CC at stream pos %d "
                                  "not found.",
                                  stream->Position());
        }
        return false;
    }
    extension_ = readLengthPrefixed(*stream);
    mimeType_ = readLengthPrefixed(*stream);
    signature1_ = readLengthPrefixed(*stream);
    signature2_ = readLengthPrefixed(*stream);
    offset1_ = readInt16(*stream);
    offset2_ = readInt16(*stream);
    flags_ = static_cast<uint16_t>(readInt16(*stream));
    return true;
}

std::string TFileSignature::Problem() const {
    const size_t slash = mimeType_.find('/');
    if (mimeType_.size() > kMaxMimeType || slash == std::string::npos ||
        !isMimeHalf(std::string_view(mimeType_).substr(0, slash)) ||
        !isMimeHalf(std::string_view(mimeType_).substr(slash + 1)) ||
        mimeType_.find("..") != std::string::npos) {
        return "MIME type is not major/minor of letters, digits and . _ + -";
    }
    if (extension_.size() > kMaxExtension || extension_.find("..") != std::string::npos) {
        return "extension too long or with \"..\"";
    }
    for (const char c : extension_) {
        if (!isNameChar(c, false)) {
            return "extension holds other characters than letters, digits and . _ -";
        }
    }
    std::string problem = partProblem("signature 1", signature1_, offset1_);
    if (problem.empty() && hasSecondPart()) {
        problem = partProblem("signature 2", signature2_, offset2_);
    }
    return problem;
}

std::string TFileSignature::ToText(int32_t offset, std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text = "       ofs " + std::to_string(offset) + ": ";
    for (const char c : bytes) {
        const auto b = static_cast<uint8_t>(c);
        if (b >= 0x20 && b <= 0x7D) {
            text += c;
        } else {
            text += "#x";
            text += kHex[b >> 4];
            text += kHex[b & 0x0F];
        }
    }
    return text;
}

// ---- TBulkStreamAnalyser ----------------------------------------------------------------

const TStreamAnalyserRow& bulkStreamAnalyserRow() {
    // The entries of the built-in records; the descriptions live as long as
    // the row.
    static const std::vector<std::string> descriptions = [] {
        std::vector<std::string> list;
        for (const TBulkSignatureRow& r : builtinFileSignatures()) {
            list.push_back("Bulk format: " + std::string(r.extension));
        }
        return list;
    }();
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> list;
        for (const TBulkSignatureRow& r : builtinFileSignatures()) {
            list.emplace_back(r.mimeType);
            list.emplace_back(r.extension);
        }
        return list;
    }();
    static const TStreamAnalyserRow row = [] {
        std::vector<TMimeEntryRow> entries;
        for (size_t i = 0; i < descriptions.size(); ++i) {
            entries.push_back({texts[2 * i].c_str(), texts[2 * i + 1].c_str(), "ico_photoicon",
                               descriptions[i].c_str()});
        }
        return TStreamAnalyserRow{"TBulkStreamAnalyser", std::move(entries),
                                  [](TRecovery*, const std::string& signatureFile) {
                                      return std::make_unique<TBulkStreamAnalyser>(signatureFile);
                                  }};
    }();
    return row;
}

TBulkStreamAnalyser::TBulkStreamAnalyser(const std::string& signatureFileName)
    : TStreamAnalyser("TBulkStreamAnalyser"),
      matcher_(WindowSize),
      signatureFileName_(signatureFileName) {
    signatures_.reserve(16);
    for (const TBulkSignatureRow& r : builtinFileSignatures()) {
        AddFileSignature(std::make_unique<TFileSignature>(
            std::string(r.mimeType), std::string(r.extension), std::string(r.signature1), r.offset1,
            std::string(r.signature2), r.offset2));
    }
    for (size_t i = 0; i < signatures_.size(); ++i) {
        if (signatures_[i]->getSignature1() == "<!--" &&
            documentKindOf(signatures_[i]->getMimeType()) == TDocumentKind::HTML) {
            commentPage_ = i;
        }
    }
    LoadExtFileSignatures();
    AddMimeEntries(bulkStreamAnalyserRow().mimeEntries);
    for (size_t i = builtinFileSignatures().size(); i < signatures_.size(); ++i) {
        const TFileSignature& record = *signatures_[i];
        AddMimeEntry(record.getMimeType(), record.getExtension(), "ico_photoicon",
                     "Bulk format: " + record.getExtension());
    }
    matcher_.Build();
}

TBulkStreamAnalyser::~TBulkStreamAnalyser() = default;

bool TBulkStreamAnalyser::registerRecord(TSigMatcher& matcher, uint8_t index,
                                         const TFileSignature& record) {
    if (!record.hasSecondPart()) {
        return matcher.AddSignature(index, record.getSignature1(), record.getOffset1());
    }
    const std::array<std::string, 2> parts = {record.getSignature1(), record.getSignature2()};
    const std::array<int32_t, 2> offsets = {record.getOffset1(), record.getOffset2()};
    return matcher.AddSignatureParts(index, parts, offsets);
}

bool TBulkStreamAnalyser::AddFileSignature(std::unique_ptr<TFileSignature> record) {
    if (signatures_.size() >= MaxSignatures) {
        Log(TLogLevel::ERROR, "signature %s not added: %d records are the most the matchers answer",
            record->getMimeType(), static_cast<int64_t>(MaxSignatures));
        return false;
    }
    const auto index = static_cast<uint8_t>(signatures_.size());
    if (!registerRecord(matcher_, index, *record)) {
        return false;
    }
    signatures_.push_back(std::move(record));
    return true;
}

void TBulkStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    for (const auto& record : signatures_) {
        registerRecord(matcher, analyserIndex, *record);
    }
}

bool TBulkStreamAnalyser::ContinuesOwnFile(const std::string& outerMime, const uint8_t* window,
                                           int64_t offset) const {
    static constexpr std::string_view kUstar = "ustar";
    return outerMime == kTarMimeType && window != nullptr &&
           std::memcmp(window + kTarMagicOffset, kUstar.data(), kUstar.size()) == 0 &&
           std::binary_search(tarMembers_.begin(), tarMembers_.end(), offset);
}

void TBulkStreamAnalyser::rememberTarMembers(TComfortDataStream& stream, int64_t start) {
    // The scan has passed the members before the start.
    const int64_t place = stream.diskPlace(start);
    tarMembers_.erase(tarMembers_.begin(),
                      std::upper_bound(tarMembers_.begin(), tarMembers_.end(), place));
    std::vector<int64_t> members;
    for (const int64_t header : tarWalk_.headers()) {
        if (header > start) {
            members.push_back(stream.diskPlace(header));
        }
    }
    // Through a file's block map its places on the disk may not ascend.
    std::sort(members.begin(), members.end());
    const size_t before = tarMembers_.size();
    tarMembers_.insert(tarMembers_.end(), members.begin(), members.end());
    std::inplace_merge(tarMembers_.begin(),
                       tarMembers_.begin() + static_cast<std::ptrdiff_t>(before),
                       tarMembers_.end());
    tarMembers_.erase(std::unique(tarMembers_.begin(), tarMembers_.end()), tarMembers_.end());
    if (tarMembers_.size() > MaxTarMembers) {
        tarMembers_.resize(MaxTarMembers);
    }
}

bool TBulkStreamAnalyser::StillInside(TComfortDataStream& stream, const TAnalyseResult& open,
                                      int64_t offset) {
    const TDocumentKind kind = documentKindOf(open.MimeType);
    return kind != TDocumentKind::None && offset > open.start &&
           offset - open.start < MaxStreamSize &&
           documentEnd(stream, kind, open.start, offset - open.start) == kDocumentEndNotFound;
}

bool TBulkStreamAnalyser::WeakDetection(const TAnalyseResult& result) const {
    return result.MimeType != kTarMimeType &&
           documentKindOf(result.MimeType) == TDocumentKind::None &&
           JoinsPiecesOf(result) == TPieces::None;
}

std::string TBulkStreamAnalyser::DataEndsEarly(TFileBytes& bytes, const TAnalyseResult& result) {
    if (result.MimeType == kAuMimeType) {
        return auSamplesDoubt(bytes);
    }
    return documentKindOf(result.MimeType) == TDocumentKind::PDF ? pdfCrossReferenceDoubt(bytes)
                                                                 : std::string();
}

// A sound file whose header states its length, though not one to trust
// over what follows it, ends there, unless the next file begins first.
bool TBulkStreamAnalyser::CompleteStream(TComfortDataStream& stream, TAnalyseResult& result) {
    if (result.MimeType != kAuMimeType || result.stop <= result.start ||
        stream.Seek(result.start, TSeekOrigin::soBeginning) < 0) {
        return true;
    }
    const uint8_t* header = stream.getData(kAuHeaderSize);
    const int64_t size = header != nullptr ? auStatedSize(header) : 0;
    if (size > 0 && size < result.getSize()) {
        result.setSize(size);
    }
    return true;
}

TPieces TBulkStreamAnalyser::JoinsPiecesOf(const TAnalyseResult& result) const {
    return result.MimeType == kAuMimeType && result.stop != 0 && !result.IsMinimumStop
               ? TPieces::StatedLength
               : TPieces::None;
}

bool TBulkStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    const int64_t start = stream.Position();
    const uint8_t* window = stream.getData(WindowSize);
    if (window == nullptr) {
        return false;
    }
    const TAnalyserSet found = matcher_.MatchSignatures(window) & ~skipped_;
    if (found.none()) {
        return false;
    }
    for (size_t i = 0; i < found.size() && i < signatures_.size(); ++i) {
        if (found.test(i) && startsFile(i, window)) {
            takeDetection(stream, result, i, start);
            return true;
        }
    }
    // A page whose head comments run on past the window (read last: the
    // read ends the window's life).
    if (commentPage_ < signatures_.size() && found.test(commentPage_) &&
        pageAfterComments(readAt(stream, start, kPageHead)) == TPageStart::Page) {
        takeDetection(stream, result, commentPage_, start);
        return true;
    }
    return false;
}

void TBulkStreamAnalyser::takeDetection(TComfortDataStream& stream, TAnalyseResult& result,
                                        size_t index, int64_t start) {
    result.MimeType = signatures_[index]->getMimeType();
    result.start = start;
    result.IsMinimumStop = true;
    result.analyser = this;
    const TDocumentKind kind = documentKindOf(result.MimeType);
    if (isTextDocument(kind)) {
        endTextDocument(stream, result, kind);
    } else {
        // A document ends after its end mark.
        const int64_t end = documentEnd(stream, kind, start, MaxStreamSize);
        if (end > start) {
            result.stop = end - 1;
            result.IsMinimumStop = false;
        } else if (end == kDocumentEndNotFound && kind == TDocumentKind::PDF) {
            result.Broken = "no end mark (%%EOF)";
        }
    }
    // A sound file whose header is one ends where it says, whatever its
    // samples look like (quiet ones read as a picture's start).
    if (result.MimeType == kAuMimeType && stream.SetPosition(start) >= 0) {
        const uint8_t* header = stream.getData(kAuHeaderSize);
        const int64_t size = header != nullptr ? auTrustedSize(header) : 0;
        if (size > 0) {
            result.setSize(size);
            result.IsMinimumStop = false;
        }
    }
    // A tar archive's headers tell where it ends.
    if (result.MimeType == kTarMimeType) {
        const int64_t size = tarWalk_.archiveSize(stream, start, MaxStreamSize);
        rememberTarMembers(stream, start);
        if (size > 0) {
            result.stop = start + size - 1;
            result.IsMinimumStop = false;
        } else if (tarWalk_.walkedSize() > 0) {
            // Not ended, but at least as long as the members read:
            // their headers inside continue this archive.
            result.stop = start + tarWalk_.walkedSize() - 1;
        }
        if (size <= 0 && tarWalk_.brokenOff()) {
            result.Broken = "no end blocks: its member headers break off before them";
        }
    }
}

bool TBulkStreamAnalyser::startsFile(size_t index, const uint8_t* window) const {
    const std::string& mimeType = signatures_[index]->getMimeType();
    if (mimeType == kSvgMimeType) {
        return svgPictureStarts(window, WindowSize);
    }
    if (palmDatabaseRecord(*signatures_[index])) {
        return palmDatabaseNamed(window);
    }
    if (index == commentPage_) {
        return pageAfterComments(std::string_view(reinterpret_cast<const char*>(window),
                                                  WindowSize)) == TPageStart::Page;
    }
    return documentKindOf(mimeType) != TDocumentKind::HTML || !svgDocumentType(window, WindowSize);
}

bool TBulkStreamAnalyser::isTextDocument(TDocumentKind kind) {
    return kind == TDocumentKind::HTML || kind == TDocumentKind::XML;
}

// A text document's end mark lies in its own text: the search for it ends
// with the block after the last one that may be its text (the mark may
// run into it), first its last sector's as its blocks show, then, where
// the mark is not found there, the first block that cannot be its text.
// Searched on, a page cut short would read the disk to its end for a mark
// that is another file's, and an XML element whose end tag is lost would
// count the same element of every later file of its kind as nested in it.
void TBulkStreamAnalyser::endTextDocument(TComfortDataStream& stream, TAnalyseResult& result,
                                          TDocumentKind kind) {
    const int64_t start = result.start;
    const int64_t searchEnd = std::min(stream.Size(), start + std::max<int64_t>(MaxStreamSize, 0));
    TTextDocumentWalk walk(stream, start, searchEnd, WindowSize, [this](const uint8_t* window) {
        const TAnalyserSet found = matcher_.MatchSignatures(window) & ~skipped_;
        for (size_t i = 0; i < found.size() && i < signatures_.size(); ++i) {
            if (found.test(i) &&
                documentKindOf(signatures_[i]->getMimeType()) != TDocumentKind::None &&
                startsFile(i, window)) {
                return true;
            }
        }
        return false;
    });
    const auto endBefore = [&](int64_t reach) {
        return documentEnd(stream, kind, start,
                           reach > start
                               ? std::min(MaxStreamSize, reach + kDocumentBlockSize - start)
                               : MaxStreamSize);
    };
    int64_t reach = walk.walk(true);
    int64_t end = endBefore(reach);
    // Where the walk stopped at the last sector's, not at bytes that cannot
    // be its text: a page whose mark is not there ends where its text stops;
    // an XML file is searched on to those bytes (its mark may lie past zeros
    // inside it), and ends where its text stops when it is not there either.
    if (end <= start && reach > start && kind == TDocumentKind::XML &&
        walk.stopSoFar().otherBytes < 0) {
        reach = walk.walk(false);
        end = endBefore(reach);
    }
    if (end > start) {
        result.stop = end - 1;
        result.IsMinimumStop = false;
    }
    endTextBeforeOtherBytes(stream, result, end, end > start ? walk.stopAt(end) : walk.stopSoFar());
}

void TBulkStreamAnalyser::endTextBeforeOtherBytes(TComfortDataStream& stream,
                                                  TAnalyseResult& result, int64_t end,
                                                  const TTextDocumentStop& stop) {
    const TDocumentKind kind = documentKindOf(result.MimeType);
    const int64_t start = result.start;
    // A page's own bytes end where its text stops before the rest of its
    // last sector, zeros: an end mark found further on is another file's.
    if (kind == TDocumentKind::HTML && stop.textEnd > start &&
        (end <= start || stop.textEnd < end)) {
        result.stop = stop.textEnd - 1;
        result.IsMinimumStop = false;
        if (htmlPageClosed(stream, start, stop.textEnd)) {
            return;
        }
        // A page without "</html>" (a generated one) whose body's end
        // another file's text follows at once ends there.
        if (const int64_t bodyEnd = htmlBodyEndBeforeOtherText(stream, start, stop.textEnd);
            bodyEnd > start) {
            result.stop = bodyEnd - 1;
            return;
        }
        result.Broken = Format(
            "its text ends at byte %d with no end tag that closes the page: it may be cut "
            "short, or hold another file's end",
            stop.textEnd - start);
        return;
    }
    // An XML document has no NUL byte in its text: one whose end mark was
    // not found, or whose end cannot be told (text after its last element
    // may be its own), ends where its text stops before zeros (the rest of
    // its file's last sector); what follows them is another file's.
    const bool untold = end == kDocumentEndUnknown;
    const int64_t textEnd = kind == TDocumentKind::XML && (end == kDocumentEndNotFound || untold)
                                ? stop.textEnd
                                : int64_t{-1};
    const int64_t cut = textEnd > start ? textEnd : stop.otherBytes;
    if (cut <= start) {
        return;
    }
    // Its end mark, if any, lies in a later piece: what lies between is
    // other files', which the scan finds on its own.
    result.stop = cut - 1;
    result.IsMinimumStop = false;
    result.Broken =
        untold && kind == TDocumentKind::XML
            ? Format(
                  "text that is no markup follows its markup: its end cannot be told, and "
                  "it is saved to byte %d, where its text stops",
                  cut - start)
            : Format("its end mark was not found before byte %d: the rest is likely elsewhere",
                     cut - start);
}

void TBulkStreamAnalyser::logRecord(TLogLevel level, const char* format,
                                    const TFileSignature& record) {
    Log(level, format, record.getExtension(), record.getMimeType(),
        static_cast<int32_t>(record.getFlags()), TFileSignature::ToText(0, record.getSignature1()),
        static_cast<int32_t>(record.getOffset1()),
        TFileSignature::ToText(0, record.getSignature2()),
        static_cast<int32_t>(record.getOffset2()));
}

void TBulkStreamAnalyser::LoadExtFileSignatures() {
    Log(TLogLevel::INFO, "TBulkStreamAnalyser.LoadExtFileSignatures: %s", signatureFileName_);
    if (signatureFileName_.empty()) {
        Log(TLogLevel::WARNING, "No external signature filename defined.");
        return;
    }
    try {
        TFileStreamUNC file(signatureFileName_, fmOpenRead | fmShareDenyWrite);
        const int64_t size = file.Size();
        if (size > MaxFileSize) {
            throw EReadError("file of " + std::to_string(size) + " bytes, more than " +
                             std::to_string(MaxFileSize));
        }
        // Read whole: the records are parsed byte by byte.
        TMemoryStream contents;
        contents.CopyFrom(file, 0);
        contents.SetPosition(0);
        LoadExtFileSignatures(contents);
    } catch (const Exception& e) {
        Log(TLogLevel::ERROR,
            "TBulkStreamAnalyser.LoadExtFileSignatures: Exception %s occured loading %s",
            e.Message(), signatureFileName_);
    }
    Log(TLogLevel::INFO, "TBulkStreamAnalyser.LoadExtFileSignatures: done");
}

void TBulkStreamAnalyser::LoadExtFileSignatures(TStream& stream) {
    const int64_t syncErrorsBefore = syncErrors_;
    int64_t failures = 0;
    try {
        const int64_t size = stream.Size();
        while (stream.Position() < size) {
            if (!loadOneRecord(stream, failures)) {
                break;
            }
        }
    } catch (const Exception& e) {
        Log(TLogLevel::ERROR,
            "TBulkStreamAnalyser.LoadExtFileSignatures: Exception %s occured loading %s",
            e.Message(), signatureFileName_);
    }
    if (failures > LoggedFailures) {
        Log(TLogLevel::ERROR,
            "%d records of the signature file were invalid (%d sync errors), %d of them logged",
            failures, syncErrors_ - syncErrorsBefore, LoggedFailures);
    }
}

bool TBulkStreamAnalyser::loadOneRecord(TStream& stream, int64_t& failures) {
    const bool verbose = failures < LoggedFailures;
    if (verbose) {
        Log(TLogLevel::INFO, "Processing entry at pos=%d ", stream.Position());
    }
    auto record = std::make_unique<TFileSignature>();
    if (!record->LoadFromStream(&stream, verbose)) {
        ++syncErrors_;
        if (failures++ < LoggedFailures) {
            logRecord(TLogLevel::ERROR,
                      "External signature invalid: %s, %s, %d, sig1: %s @ofs=%d, sig2: %s @ofs=%d",
                      *record);
        }
        return true;
    }
    const std::string problem = record->Problem();
    if (!problem.empty()) {
        if (failures++ < LoggedFailures) {
            logRecord(TLogLevel::ERROR,
                      "External signature invalid: %s, %s, %d, sig1: %s @ofs=%d, sig2: %s @ofs=%d",
                      *record);
            Log(TLogLevel::ERROR, "External signature refused: %s", problem);
        }
        return true;
    }
    if (signatures_.size() >= MaxSignatures) {
        Log(TLogLevel::ERROR,
            "External signature refused: %d records are the most the matchers answer; the rest "
            "of the file is not read",
            static_cast<int64_t>(MaxSignatures));
        return false;
    }
    logRecord(TLogLevel::INFO,
              "Adding external signature: %s, %s, %d, sig1: %s @ofs=%d, sig2: %s @ofs=%d", *record);
    AddFileSignature(std::move(record));
    return true;
}

}  // namespace kv
