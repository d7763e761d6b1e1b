#include "carving/analysers/arstreamanalyser.h"

#include <array>
#include <charconv>
#include <string_view>

#include "carving/datastream.h"
#include "carving/sigmatcher.h"
#include "foundation/logging.h"

namespace kv {

namespace {

constexpr std::string_view kArMagic{"!<arch>\n", 8};
constexpr std::string_view kSymbolTable{"/               ", 16};
constexpr std::string_view kDebianBinary{"debian-binary   ", 16};
constexpr std::string_view kHeaderEnd{"\x60\x0A", 2};
constexpr int64_t kDateOwnerGroupMode = 12 + 6 + 6 + 8;
constexpr int32_t kNameSize = 16;
constexpr int32_t kSizeSize = 10;

// The size text without its blanks as a decimal number; -1 when it is not
// one.
int64_t parseSize(std::string_view text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) {
        return -1;
    }
    text = text.substr(first, text.find_last_not_of(' ') - first + 1);
    int64_t size = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
    if (error != std::errc() || end != text.data() + text.size() || size < 0) {
        return -1;
    }
    return size;
}

}  // namespace

const TStreamAnalyserRow& arStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TARStreamAnalyser",
        {{"application/x-ar", "ar", "ico_bmp", "TAR archive"},
         {"application/x-deb", "deb", "ico_bmp", "TAR debian software package"},
         {"application/x-lib", "lib", "ico_bmp", "TAR lib archive"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TARStreamAnalyser>(); }};
    return row;
}

TARStreamAnalyser::TARStreamAnalyser() : TStreamAnalyser("TARStreamAnalyser") {
    AddMimeEntries(arStreamAnalyserRow().mimeEntries);
}

void TARStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    matcher.AddSignature(analyserIndex, std::string(kArMagic), 0);
}

bool TARStreamAnalyser::readMember(TComfortDataStream& stream, bool first,
                                   const char*& mimeType) const {
    std::array<char, kNameSize> name{};
    if (stream.Read(kNameSize, name.data()) != kNameSize) {
        return false;
    }
    if (first) {
        const std::string_view text(name.data(), name.size());
        if (text == kSymbolTable) {
            mimeType = "application/x-lib";
        } else if (text == kDebianBinary) {
            mimeType = "application/x-deb";
        }
    }
    std::array<char, kSizeSize> sizeText{};
    if (stream.Seek(kDateOwnerGroupMode, TSeekOrigin::soCurrent) < 0 ||
        stream.Read(kSizeSize, sizeText.data()) != kSizeSize) {
        return false;
    }
    int64_t size = parseSize(std::string_view(sizeText.data(), sizeText.size()));
    if (size < 0 || !stream.matchString(kHeaderEnd)) {
        return false;
    }
    size += size & 1;
    return stream.Seek(size, TSeekOrigin::soCurrent) >= 0;
}

bool TARStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    const int64_t start = stream.Position();
    if (!stream.matchString(kArMagic)) {
        return false;
    }
    const char* mimeType = "application/x-ar";
    int64_t stop = 0;
    // Each member moves on by at least its 60 header bytes; past the
    // stream's end a read or a seek fails.
    for (bool first = true; readMember(stream, first, mimeType); first = false) {
        stop = stream.Position() - 1;
    }
    result.MimeType = mimeType;
    result.analyser = this;
    result.start = start;
    result.stop = stop;
    result.IsMinimumStop = stop == 0;
    globalLogger().LogFmt(TLogLevel::DEBUG, "mimeType: %s", mimeType);
    return true;
}

}  // namespace kv
