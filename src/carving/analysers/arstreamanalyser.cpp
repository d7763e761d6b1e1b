#include "carving/analysers/arstreamanalyser.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <string_view>

#include "carving/analysers/gzipstreamend.h"
#include "carving/analysers/xzstreamend.h"
#include "carving/analysers/zstdcontent.h"
#include "carving/analysers/zstdstreamend.h"
#include "carving/datastream.h"
#include "carving/sigmatcher.h"
#include "foundation/byteorder.h"
#include "foundation/format.h"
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
constexpr int64_t kHeaderSize = 60;
// A file's last sector: what a file system leaves after the file's end.
constexpr int64_t kSectorSize = 512;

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

// A member's name as the user may read it: bytes other than printable
// ASCII as '?'.
std::string printable(std::string name) {
    std::replace_if(
        name.begin(), name.end(), [](char c) { return c < 0x20 || c > 0x7E; }, '?');
    return name;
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

TARStreamAnalyser::TMemberRead TARStreamAnalyser::readMember(TComfortDataStream& stream, bool first,
                                                             const char*& mimeType, int64_t& size,
                                                             std::string& name) const {
    std::array<char, kNameSize> nameText{};
    if (stream.Read(kNameSize, nameText.data()) != kNameSize) {
        return TMemberRead::NoMember;
    }
    const std::string_view text(nameText.data(), nameText.size());
    name.assign(text.substr(0, text.find_last_not_of(' ') + 1));
    if (first) {
        if (text == kSymbolTable) {
            mimeType = "application/x-lib";
        } else if (text == kDebianBinary) {
            mimeType = "application/x-deb";
        }
    }
    std::array<char, kSizeSize> sizeText{};
    if (stream.Seek(kDateOwnerGroupMode, TSeekOrigin::soCurrent) < 0 ||
        stream.Read(kSizeSize, sizeText.data()) != kSizeSize) {
        return TMemberRead::NoMember;
    }
    size = parseSize(std::string_view(sizeText.data(), sizeText.size()));
    if (size < 0 || !stream.matchString(kHeaderEnd)) {
        return TMemberRead::NoMember;
    }
    return stream.Seek(size + (size & 1), TSeekOrigin::soCurrent) >= 0 ? TMemberRead::Read
                                                                       : TMemberRead::PastTheEnd;
}

bool TARStreamAnalyser::compressedDataEnds(TComfortDataStream& stream, int64_t data, int64_t size) {
    // A compressed member (a package's control.tar.xz and data.tar.gz, .xz
    // or .zst) has an end of its own, which its stated size must reach: a
    // package cut short inside one otherwise reads on over whatever follows.
    const int64_t next = stream.Position();
    const int64_t end = data + size;
    TStreamEnd ends = xzStreamEndsAt(stream, data, end);
    cutFormat_ = "xz stream";
    if (ends == TStreamEnd::NotIt) {
        ends = gzipStreamEndsAt(stream, walker_, data, end);
        cutFormat_ = "gzip data";
    }
    contentDiffers_ = false;
    if (ends == TStreamEnd::NotIt) {
        ends = zstdStreamEndsAt(stream, data, end);
        cutFormat_ = "zstd frame";
        // The walk steps over its blocks: their content, decoded, is
        // checked against the frame's checksum.
        contentDiffers_ = ends == TStreamEnd::EndsThere &&
                          zstdContentAt(stream, data, end) == TZstdContent::Differs;
    }
    stream.SetPosition(next);
    return ends != TStreamEnd::NoEnd;
}

bool TARStreamAnalyser::endsAt(TComfortDataStream& stream, int64_t stop) {
    // The rest of the sector: zeros, as a file system leaves it after a
    // file's end, nothing (a sector boundary, the disk's end), or the next
    // archive laid right after this one, whose magic may run on into the
    // next sector.
    const int64_t next = stop + 1;
    if (next + static_cast<int64_t>(kArMagic.size()) <= stream.Size() &&
        stream.SetPosition(next) >= 0 && stream.matchString(kArMagic)) {
        return true;
    }
    const int64_t rest =
        std::min(kSectorSize - stream.diskPlace(next) % kSectorSize, stream.Size() - next);
    const uint8_t* bytes = rest > 0 && rest < kSectorSize && stream.SetPosition(next) >= 0
                               ? stream.getData(static_cast<int32_t>(rest))
                               : nullptr;
    return bytes == nullptr || std::all_of(bytes, bytes + rest, [](uint8_t b) { return b == 0; });
}

std::string TARStreamAnalyser::brokenOff(TComfortDataStream& stream, int64_t start, int64_t stop,
                                         int64_t member, int64_t size) {
    if (endsAt(stream, stop)) {
        return {};
    }
    return Format(
        "its member at byte %d states %d bytes, after which come neither a member nor the "
        "archive's end: the archive breaks off there",
        member - start, size);
}

int64_t TARStreamAnalyser::lastMemberNamed(TComfortDataStream& stream, int64_t start) {
    // The first member's data: a 32-bit count, then as many member offsets
    // (big-endian, from the archive's start), then the symbols' names.
    const int64_t table = start + static_cast<int64_t>(kArMagic.size()) + kHeaderSize;
    if (stream.SetPosition(table - kSizeSize - int64_t{kHeaderEnd.size()}) < 0) {
        return -1;
    }
    std::array<char, kSizeSize> sizeText{};
    if (stream.Read(kSizeSize, sizeText.data()) != kSizeSize) {
        return -1;
    }
    const int64_t size = parseSize(std::string_view(sizeText.data(), sizeText.size()));
    const uint8_t* count = stream.SetPosition(table) >= 0 ? stream.getData(4) : nullptr;
    if (size < 4 || count == nullptr) {
        return -1;
    }
    const int64_t entries = std::min<int64_t>(GetBE32(count), (size - 4) / 4);
    int64_t last = -1;
    for (int64_t done = 0; done < entries;) {
        const int64_t chunk = std::min<int64_t>(entries - done, TDataStream::MaxReadCount / 4);
        const uint8_t* offsets = stream.getData(static_cast<int32_t>(chunk * 4));
        if (offsets == nullptr) {
            return last;
        }
        for (int64_t i = 0; i < chunk; ++i) {
            last = std::max<int64_t>(last, GetBE32(offsets + 4 * i));
        }
        done += chunk;
    }
    return last;
}

bool TARStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    const int64_t start = stream.Position();
    if (!stream.matchString(kArMagic)) {
        return false;
    }
    // The walk reads each member's header and steps over its data.
    const TSparseReads sparse(stream);
    const char* mimeType = "application/x-ar";
    int64_t stop = 0;
    int64_t member = 0;
    int64_t size = 0;
    std::string name;
    std::string wrongContent;
    TMemberRead read = TMemberRead::NoMember;
    // Each member moves on by at least its 60 header bytes; past the
    // stream's end a read or a seek fails.
    for (bool first = true;; first = false) {
        const int64_t at = stream.Position();
        int64_t stated = 0;
        read = readMember(stream, first, mimeType, stated, name);
        if (read == TMemberRead::Read && !compressedDataEnds(stream, at + kHeaderSize, stated)) {
            read = TMemberRead::DataCut;
        }
        if (read == TMemberRead::Read && contentDiffers_ && wrongContent.empty()) {
            wrongContent = Format(
                "its member %s at byte %d is a zstd frame whose content does not match its "
                "checksum: bytes inside it are not its own",
                printable(name), at - start);
        }
        if (read != TMemberRead::Read) {
            if (read != TMemberRead::NoMember) {
                member = at;
                size = stated;
            }
            break;
        }
        member = at;
        size = stated;
        stop = stream.Position() - 1;
    }
    const int64_t magicEnd = start + static_cast<int64_t>(kArMagic.size()) - 1;
    if (stop == 0 && read == TMemberRead::NoMember && endsAt(stream, magicEnd)) {
        // An empty archive (ar with no member, as glibc's stubs such as
        // libpthread.a are): its magic alone.
        stop = magicEnd;
    }
    result.MimeType = mimeType;
    result.analyser = this;
    result.start = start;
    result.stop = stop;
    result.IsMinimumStop = stop == 0;
    if (read == TMemberRead::DataCut) {
        // Its bytes from there on are its own as far as the next file
        // found: where it was cut is not known.
        result.stop = member + kHeaderSize - 1;
        result.IsMinimumStop = true;
        result.Broken = Format(
            "its member %s at byte %d states %d bytes, but its %s does not end there: it is cut "
            "short inside that member (the rest may lie elsewhere) and ends before the next file "
            "found",
            printable(name), member - start, size, cutFormat_);
    } else if (read == TMemberRead::PastTheEnd) {
        result.Broken = Format(
            "its member at byte %d states %d bytes, which run past the disk's end: it is cut "
            "before that member",
            member - start, size);
    } else if (stop != 0) {
        result.Broken = brokenOff(stream, start, stop, member, size);
    }
    // A static library's symbol table names the members that define
    // symbols: one past the walk's end shows it broke off, whatever bytes
    // it stopped at (a volume's own structures, zeros, between its pieces).
    const int64_t named = std::string_view(mimeType) == "application/x-lib" && stop != 0
                              ? lastMemberNamed(stream, start)
                              : -1;
    if (result.Broken.empty() && named >= 0 && named > stop - start) {
        result.Broken = Format(
            "its symbol table names a member at byte %d, past where its members lead (%d "
            "bytes): the archive breaks off before it",
            named, stop - start + 1);
    }
    if (result.Broken.empty()) {
        result.Broken = wrongContent;
    }
    globalLogger().LogFmt(TLogLevel::DEBUG, "mimeType: %s", mimeType);
    return true;
}

}  // namespace kv
