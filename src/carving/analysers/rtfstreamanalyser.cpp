#include "carving/analysers/rtfstreamanalyser.h"

#include <algorithm>
#include <string_view>

#include "carving/datastream.h"
#include "carving/sigmatcher.h"

namespace kv {

namespace {

constexpr std::string_view kRtfMagic{"{\\rtf"};
constexpr uint8_t kHighestText = 0x7F;
// A control word's name and number are at most this long.
constexpr int kMaxWordName = 32;
constexpr int kMaxWordDigits = 10;
// The sector a file's last bytes lie in is written whole, the bytes after
// its end as zeros.
constexpr int64_t kSector = 512;
// Text after the closing brace is looked for in at most this many sectors.
constexpr int kTrailingSectors = 4;

bool isRtfLetter(uint8_t b) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}

bool isRtfDigit(uint8_t b) {
    return b >= '0' && b <= '9';
}

// A byte of plain text: printable 7-bit characters, tabs and line ends.
bool isRtfTextByte(uint8_t b) {
    return (b >= 0x20 && b < kHighestText) || b == '\t' || b == '\r' || b == '\n';
}

// Reads what follows a backslash: a control symbol ("\{", "\'", "\\"...) or
// a control word with its number and the blank that may end it ("\par ",
// "\fs24"). A "\binN" word is followed by N bytes of binary data, which are
// skipped: they may hold any byte, braces among them. False where the
// bytes cannot be a document's.
bool skipControl(TComfortDataStream& stream) {
    uint8_t b = stream.readByte();
    if (b == 0 || b > kHighestText) {
        return false;
    }
    if (!isRtfLetter(b)) {
        return true;
    }
    std::string name;
    for (; isRtfLetter(b); b = stream.readByte()) {
        if (static_cast<int>(name.size()) == kMaxWordName) {
            return false;
        }
        name.push_back(static_cast<char>(b));
    }
    const bool negative = b == '-';
    if (negative) {
        b = stream.readByte();
    }
    int64_t number = 0;
    int digits = 0;
    for (; isRtfDigit(b); b = stream.readByte()) {
        if (++digits > kMaxWordDigits) {
            return false;
        }
        number = number * 10 + (b - '0');
    }
    // A blank ends the word and is part of it; any other byte is the
    // document's next (a brace, a backslash, text).
    if (b != ' ' && stream.Seek(-1, TSeekOrigin::soCurrent) < 0) {
        return false;
    }
    if (name != "bin" || negative || number == 0) {
        return true;
    }
    const int64_t dataEnd = stream.Position() + number;
    return dataEnd <= stream.Size() && stream.Seek(dataEnd, TSeekOrigin::soBeginning) == dataEnd;
}

// One past a document that starts at start and whose closing brace (with
// its line end) ends at end: text that follows it up to the zeros that fill
// the rest of a sector is the file's too (a note after the last group, a
// group closed early by a stray brace). The text may run on through a few
// whole sectors. Without such zeros (other bytes, another document's start,
// or a brace that ends its sector) the file ends at end.
int64_t pastTrailingText(TComfortDataStream& stream, int64_t start, int64_t end) {
    if ((end - start) % kSector == 0) {
        return end;
    }
    int64_t at = end;
    for (int sectors = 0; sectors < kTrailingSectors; ++sectors) {
        const int64_t sectorEnd = start + ((at - start) / kSector + 1) * kSector;
        const auto count = static_cast<int32_t>(std::min(sectorEnd, stream.Size()) - at);
        const uint8_t* bytes = count > 0 && stream.Seek(at, TSeekOrigin::soBeginning) == at
                                   ? stream.getData(count)
                                   : nullptr;
        if (bytes == nullptr) {
            return end;
        }
        const uint8_t* text = std::find_if_not(bytes, bytes + count, isRtfTextByte);
        // Another document's start is no part of this one.
        if (std::search(bytes, text, kRtfMagic.begin(), kRtfMagic.end()) != text) {
            return end;
        }
        if (text == bytes + count) {
            at = sectorEnd;  // on into the next sector
            continue;
        }
        const bool zerosToTheEnd =
            std::all_of(text, bytes + count, [](uint8_t b) { return b == 0; });
        return zerosToTheEnd ? at + (text - bytes) : end;
    }
    return end;
}

}  // namespace

const TStreamAnalyserRow& rtfStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TRTFStreamAnalyser",
        {{"document/rtf", "rtf", "ico_word", "RTF text"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TRTFStreamAnalyser>(); }};
    return row;
}

TRTFStreamAnalyser::TRTFStreamAnalyser() : TStreamAnalyser("TRTFStreamAnalyser") {
    AddMimeEntries(rtfStreamAnalyserRow().mimeEntries);
}

void TRTFStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    matcher.AddSignature(analyserIndex, kRtfMagic, 0);
}

bool TRTFStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    const int64_t start = stream.Position();
    if (!stream.matchString(kRtfMagic)) {
        return false;
    }
    // Past the disk's end the reader gives 0 bytes, which end the walk.
    // "\{" and "\}" are braces of the text, not groups.
    int64_t depth = 1;
    while (depth > 0) {
        const uint8_t b = stream.readByte();
        if (b == 0 || b > kHighestText) {
            return false;
        }
        if (b == '\\' && !skipControl(stream)) {
            return false;
        }
        if (b == '{') {
            ++depth;
        } else if (b == '}') {
            --depth;
        }
    }
    // The line end that writers put after the closing brace (CR, LF or CR
    // LF) is the file's last bytes.
    int64_t end = stream.Position();
    uint8_t next = stream.readByte();
    if (next == '\r') {
        ++end;
        next = stream.readByte();
    }
    if (next == '\n') {
        ++end;
    }
    result.MimeType = "document/rtf";
    result.analyser = this;
    result.start = start;
    result.stop = pastTrailingText(stream, start, end) - 1;
    result.IsMinimumStop = false;
    Log(TLogLevel::DEBUG, "mimeType: %s", result.MimeType);
    return true;
}

}  // namespace kv
