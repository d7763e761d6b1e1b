#include "carving/analysers/crwstreamanalyser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "carving/datastream.h"
#include "carving/sigmatcher.h"
#include "foundation/byteorder.h"

namespace kv {

namespace {

constexpr char kHeapMagic[] = "HEAPCCDR";
constexpr int32_t kCrwHeaderSize = 14;  // byte order, header length, "HEAPCCDR"
constexpr int32_t kWindowSize = 32768;
constexpr int64_t kRecordSize = 10;

// The byte order of a CIFF file from its mark; false for anything else.
bool byteOrder(const uint8_t* mark, bool& littleEndian) {
    if (mark[0] == 'I' && mark[1] == 'I') {
        littleEndian = true;
        return true;
    }
    if (mark[0] == 'M' && mark[1] == 'M') {
        littleEndian = false;
        return true;
    }
    return false;
}

}  // namespace

const TStreamAnalyserRow& crwStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TCRWStreamAnalyser",
        {{"image/crw", "crw", "ico_bmp", "Canon RAW"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TCRWStreamAnalyser>(); }};
    return row;
}

TCRWStreamAnalyser::TCRWStreamAnalyser() : TStreamAnalyser("TCRWStreamAnalyser") {
    AddMimeEntries(crwStreamAnalyserRow().mimeEntries);
}

void TCRWStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    const std::array<int32_t, 2> offsets = {0, 6};
    for (const char* mark : {"II", "MM"}) {
        const std::array<std::string, 2> parts = {mark, kHeapMagic};
        matcher.AddSignatureParts(analyserIndex, parts, offsets);
    }
}

bool TCRWStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    const int64_t start = stream.Position();
    if (stream.Size() - start < kCrwHeaderSize) {
        return false;
    }
    std::array<uint8_t, kCrwHeaderSize> header{};
    bool littleEndian = true;
    if (stream.Read(kCrwHeaderSize, header.data()) < kCrwHeaderSize ||
        !byteOrder(header.data(), littleEndian) ||
        std::memcmp(header.data() + 6, kHeapMagic, 8) != 0) {
        return false;
    }
    globalLogger().Log(TLogLevel::DEBUG, "CRW found");
    result.MimeType = "image/crw";
    result.start = start;
    result.analyser = this;
    result.IsMinimumStop = true;
    return true;
}

bool TCRWStreamAnalyser::CompleteStream(TComfortDataStream& stream, TAnalyseResult& result) {
    const int64_t start = result.start;
    const int64_t stop = result.stop;
    std::array<uint8_t, 6> header{};
    bool littleEndian = true;
    if (stream.SetPosition(start) != start || stream.Size() - start < 6 ||
        stream.Read(6, header.data()) < 6 || !byteOrder(header.data(), littleEndian)) {
        return false;
    }
    const auto get16 = [littleEndian](const uint8_t* p) {
        return littleEndian ? GetLE16(p) : GetBE16(p);
    };
    const auto get32 = [littleEndian](const uint8_t* p) {
        return littleEndian ? GetLE32(p) : GetBE32(p);
    };
    const uint32_t headerLength = get32(header.data() + 2);

    // The root heap's last 4 bytes hold the offset of its record table,
    // relative to the heap, and the table (a 16-bit record count and 10-byte
    // records) ends right before them. Every 4 bytes within the closed range
    // are tried as that offset; only those pointing into the 32 KiB before
    // them cost a look at the table. Each window starts where the last one
    // stopped testing, so the search always moves on and never tests bytes
    // past the stop it was given.
    std::vector<uint8_t> window(kWindowSize);
    int64_t rel = headerLength;
    for (;;) {
        const int64_t begin = start + rel;
        if (begin + 4 > stop + 1) {
            return false;
        }
        const auto wanted = static_cast<int32_t>(std::min<int64_t>(kWindowSize, stop + 1 - begin));
        if (stream.SetPosition(begin) != begin) {
            return false;
        }
        const int32_t got = stream.Read(wanted, window.data());
        if (got < 4) {
            return false;
        }
        for (int32_t i = 0; i + 4 <= got; ++i) {
            const int64_t here = rel + i;
            const int64_t table = uint32_t{headerLength + get32(window.data() + i)};
            if (!(here - kWindowSize < table && table < here - 4)) {
                continue;
            }
            std::array<uint8_t, 2> count{};
            if (stream.SetPosition(start + table) != start + table ||
                stream.Read(2, count.data()) < 2) {
                continue;
            }
            // Only the low byte of the record count is taken.
            if (table + 2 + kRecordSize * (get16(count.data()) & 0xFF) == here) {
                globalLogger().Log(TLogLevel::DEBUG, "CIFF struc found");
                result.stop = start + here + 4 - 1;
                return true;
            }
        }
        if (got < wanted) {
            return false;
        }
        rel += got - 3;
    }
}

}  // namespace kv
