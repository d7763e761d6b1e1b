/*
 * Recognises an Outlook folder file by fixed fields of its header and takes its size from there.
 * Analyse checks the magic, the client mark, the kind and the format in turn, and any mismatch
 * ends it before result is touched. The format then decides where the size is read, and the kind
 * decides the MIME type.
 */
#include "carving/analysers/pststreamanalyser.h"

#include <string_view>

#include "carving/datastream.h"
#include "carving/sigmatcher.h"

namespace kv {

namespace {

constexpr std::string_view kPstMagic{"!BDN"};
constexpr uint8_t kPersonal = 'M';
constexpr uint8_t kOffline = 'O';
constexpr int64_t kVersionAt = 10;
constexpr uint8_t kAnsiFormat = 0x0E;
constexpr uint8_t kUnicodeFormat = 0x17;
// Where the root structure keeps the end of the file in each format.
constexpr int64_t kAnsiFileSizeAt = 0xA8;
constexpr int64_t kUnicodeFileSizeAt = 0xB8;

}  // namespace

const TStreamAnalyserRow& pstStreamAnalyserRow() {
    // Both types share one analyser. Analyse reports one of these two strings, so they must stay
    // the same in both places.
    static const TStreamAnalyserRow row{
        "TPSTStreamAnalyser",
        {{"application/pst", "pst", "ico_video", "Outlook file"},
         {"application/ost", "ost", "ico_video", "Outlook file"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TPSTStreamAnalyser>(); }};
    return row;
}

TPSTStreamAnalyser::TPSTStreamAnalyser() : TStreamAnalyser("TPSTStreamAnalyser") {
    AddMimeEntries(pstStreamAnalyserRow().mimeEntries);
}

void TPSTStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    // Four bytes match easily by chance, so Analyse has to test the later fields.
    matcher.AddSignature(analyserIndex, kPstMagic, 0);
}

bool TPSTStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    const int64_t start = stream.Position();
    if (!stream.matchString(kPstMagic) || stream.Seek(4, TSeekOrigin::soCurrent) < 0 ||  // CRC
        stream.readByte() != 'S') {
        return false;
    }
    const uint8_t kind = stream.readByte();
    if (kind != kPersonal && kind != kOffline) {
        return false;
    }
    // Counted from the file's start, as the header's offsets are; the reads so far (4 + 4 + 1 + 1)
    // end at the same byte.
    if (stream.SetPosition(start + kVersionAt) < 0) {
        return false;
    }
    const uint8_t format = stream.readByte();
    if (format != kAnsiFormat && format != kUnicodeFormat) {
        return false;
    }
    const int64_t sizeAt = format == kUnicodeFormat ? kUnicodeFileSizeAt : kAnsiFileSizeAt;
    if (stream.SetPosition(start + sizeAt) < 0) {
        return false;
    }
    const uint32_t fileSize = stream.readDWord();
    result.MimeType = kind == kPersonal ? "application/pst" : "application/ost";
    result.analyser = this;
    result.start = start;
    // The stop is the last byte: a start of 1000 and a size of 5000 give 5999.
    result.stop = start + int64_t{fileSize} - 1;
    result.IsMinimumStop = false;
    return true;
}

}  // namespace kv
