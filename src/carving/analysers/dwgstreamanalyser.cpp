/*
 * Recognises a drawing by "AC10" and two version digits, and takes its length from the header
 * where that version is known to give one. Analyse turns the digits into a kind through kVersions,
 * and the kind selects readLocators, readMaskedHeader or neither. Both readers seek relative to
 * the current position, so they must run straight after the six version bytes. They hand the
 * length back in size_, where zero stands for an open-ended result.
 */
#include "carving/analysers/dwgstreamanalyser.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "carving/datastream.h"
#include "carving/sigmatcher.h"
#include "foundation/byteorder.h"

namespace kv {

namespace {

constexpr std::string_view kDwgMagic{"AC10"};

struct TVersion {
    std::string_view text;
    int kind;
};
// Kinds 1, 2 and 7 have no size reader, so those versions are accepted on the version text alone.
// The range test in hasLocators relies on this numbering.
constexpr TVersion kVersions[] = {{"06", 1}, {"09", 2}, {"12", 3}, {"14", 4},
                                  {"15", 5}, {"18", 6}, {"21", 7}, {"24", 8}};

bool hasLocators(int kind) {
    return kind >= 3 && kind <= 5;
}
bool hasMaskedHeader(int kind) {
    return kind == 6 || kind == 8;
}

// From the version text to the header fields after it (offset 13).
constexpr int64_t kToHeaderFields = 7;
// Bounds the loop on a garbage count: at 9 bytes a record, at most 900,000 bytes are read.
constexpr uint32_t kMostLocators = 100000;
constexpr std::array<uint8_t, 16> kHeaderSentinel{0x95, 0xA0, 0x4E, 0x28, 0x99, 0x82, 0x1A, 0xE5,
                                                  0x5E, 0x41, 0xE0, 0x5F, 0x9D, 0x3A, 0x4D, 0x00};

// R2004 file header: the value at 0x28 and the masked block at 0x80.
constexpr int64_t kToFixedValue = 0x28 - 0x0D;
constexpr uint32_t kMaskedHeaderAt = 0x80;
constexpr int64_t kToMaskedHeader = 84;  // from 0x2C
constexpr int32_t kMaskedSize = 0x6C;
// The explicit length keeps the trailing NUL as part of the comparison.
constexpr std::string_view kFileId{"AcFssFcAJMB\0", 12};
constexpr int64_t kSecondHeaderAt = 0x34;

struct TFieldCheck {
    size_t at;
    uint32_t value;
};
constexpr TFieldCheck kUnmaskedChecks[] = {{0x0C, 0},    {0x10, 0x6C}, {0x14, 4},
                                           {0x44, 0x20}, {0x48, 0x80}, {0x4C, 0x40}};

// The header is masked byte by byte with a pseudo-random sequence that
// starts over for every file.
void unmask(std::array<uint8_t, kMaskedSize>& block) {
    uint32_t state = 1;
    for (uint8_t& b : block) {
        state = state * 0x343FD + 0x269EC3;
        b ^= static_cast<uint8_t>(state >> 16);
    }
}

}  // namespace

const TStreamAnalyserRow& dwgStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TDWGStreamAnalyser",
        {{"application/x-dwg", "dwg", "ico_bmp", "AutoCAD DWG"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TDWGStreamAnalyser>(); }};
    return row;
}

TDWGStreamAnalyser::TDWGStreamAnalyser() : TStreamAnalyser("TDWGStreamAnalyser") {
    AddMimeEntries(dwgStreamAnalyserRow().mimeEntries);
}

void TDWGStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    matcher.AddSignature(analyserIndex, kDwgMagic, 0);
}

bool TDWGStreamAnalyser::readLocators(TComfortDataStream& stream) {
    if (stream.Seek(kToHeaderFields, TSeekOrigin::soCurrent) < 0) {
        return false;
    }
    stream.readDWord();  // preview
    stream.readWord();
    stream.readWord();  // code page
    const uint32_t count = stream.readDWord();
    if (count > kMostLocators) {
        return false;
    }
    uint32_t end = 0;
    for (uint32_t i = 0; i < count; ++i) {
        stream.readByte();  // record number
        const uint32_t seeker = stream.readDWord();
        const uint32_t size = stream.readDWord();
        // Sections may be listed in any order, so the maximum is kept: 100 + 50 and 400 + 20 give
        // 420.
        end = std::max(end, static_cast<uint32_t>(seeker + size));
    }
    stream.readWord();  // CRC
    // The sentinel follows the records directly, so a wrong count makes this comparison miss. Only
    // after it matches is size_ set.
    if (!stream.matchBytes(kHeaderSentinel)) {
        return false;
    }
    size_ = end;
    return true;
}

bool TDWGStreamAnalyser::readMaskedHeader(TComfortDataStream& stream) {
    // Preview address, versions, code page, security flags, summary and VBA
    // project addresses: nothing needed for the size.
    if (stream.Seek(kToHeaderFields + kToFixedValue, TSeekOrigin::soCurrent) < 0) {
        return false;
    }
    std::array<uint8_t, kMaskedSize> block{};
    if (stream.readDWord() != kMaskedHeaderAt ||
        stream.Seek(kToMaskedHeader, TSeekOrigin::soCurrent) < 0 ||
        stream.Read(kMaskedSize, block.data()) != kMaskedSize) {
        return false;
    }
    unmask(block);
    if (std::string_view(reinterpret_cast<const char*>(block.data()), kFileId.size()) != kFileId) {
        return false;
    }
    for (const TFieldCheck& c : kUnmaskedChecks) {
        if (GetLE32(&block[c.at]) != c.value) {
            return false;
        }
    }
    // A size beyond any disk is kept as a size still beyond it, which the
    // carving analyser refuses, without the sums overflowing.
    constexpr uint64_t largest = std::numeric_limits<int64_t>::max() / 4;
    const uint64_t secondHeader = GetLE64(&block[kSecondHeaderAt]);
    // An address of 1000 gives 1108. The result is never zero, so a file accepted here always has
    // a stop.
    size_ = static_cast<int64_t>(secondHeader > largest ? largest : secondHeader + kMaskedSize);
    return true;
}

bool TDWGStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    const int64_t start = stream.Position();
    if (!stream.matchString(kDwgMagic)) {
        return false;
    }
    stream.readString(2, versionText_);
    if (versionText_.size() != 2) {
        return false;
    }
    // Members outlive the call; without this reset a version with no size reader would report the
    // previous file's size.
    size_ = 0;
    versionKind_ = 0;
    for (const TVersion& v : kVersions) {
        if (versionText_ == v.text) {
            versionKind_ = v.kind;
        }
    }
    // A reader that fails rejects the file outright instead of leaving it open-ended.
    if (versionKind_ == 0 || (hasLocators(versionKind_) && !readLocators(stream)) ||
        (hasMaskedHeader(versionKind_) && !readMaskedHeader(stream))) {
        return false;
    }
    result.MimeType = "application/x-dwg";
    result.analyser = this;
    result.start = start;
    // The stop is the last byte itself, not one past it: start 1000 and size 420 give 1419.
    result.stop = size_ != 0 ? start + size_ - 1 : 0;
    result.IsMinimumStop = size_ == 0;
    Log(TLogLevel::DEBUG, "mimeType: %s", result.MimeType);
    return true;
}

}  // namespace kv
