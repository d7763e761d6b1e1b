#include "carving/analysers/mxfstreamanalyser.h"

#include <array>
#include <span>
#include <string>

#include "carving/datastream.h"
#include "carving/sigmatcher.h"

namespace kv {

namespace {

constexpr int64_t kKeySize = 16;
constexpr std::array<uint8_t, 4> kKeyStart = {0x06, 0x0E, 0x2B, 0x34};
// The rest of a partition pack key's first 11 bytes.
constexpr std::array<uint8_t, 7> kPartitionPack = {0x02, 0x05, 0x01, 0x01, 0x0D, 0x01, 0x02};
// The rest of a footer partition pack key up to its kind byte.
constexpr std::array<uint8_t, 10> kFooterPack = {0x02, 0x05, 0x01, 0x01, 0x0D,
                                                 0x01, 0x02, 0x01, 0x01, 0x04};
constexpr uint8_t kIndefiniteLength = 0x80;
constexpr uint8_t kMaxLengthBytes = 8;

}  // namespace

const TStreamAnalyserRow& mxfStreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TMXFStreamAnalyser",
        {{"video/mxf", "mxf", "ico_video", "MXF format generic container"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TMXFStreamAnalyser>(); }};
    return row;
}

TMXFStreamAnalyser::TMXFStreamAnalyser() : TStreamAnalyser("TMXFStreamAnalyser") {
    AddMimeEntries(mxfStreamAnalyserRow().mimeEntries);
}

void TMXFStreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    matcher.AddSignature(analyserIndex,
                         std::string_view("\x06\x0E\x2B\x34\x02\x05\x01\x01\x0D\x01\x02", 11), 0);
}

bool TMXFStreamAnalyser::ReadLength(TComfortDataStream& stream, uint64_t& length) {
    std::array<uint8_t, 1 + kMaxLengthBytes> b{};
    if (stream.Read(1, b.data()) != 1 || b[0] == kIndefiniteLength) {
        return false;
    }
    // The short form (one byte below 0x80) is the length itself; ffmpeg and
    // other writers use it for small sets, and refusing it would end the
    // file at its first such triplet.
    if (b[0] < kIndefiniteLength) {
        length = b[0];
        return true;
    }
    const uint8_t count = b[0] & 0x7F;
    if (count > kMaxLengthBytes || stream.Read(count, &b[1]) != count) {
        return false;
    }
    length = 0;
    for (uint8_t i = 1; i <= count; ++i) {
        length = (length << 8) | b[i];
    }
    return true;
}

bool TMXFStreamAnalyser::ReadTriplet(TComfortDataStream& stream) {
    const int64_t k = stream.Position();
    if (!stream.matchBytes(kKeyStart)) {
        if (count_ > 0) {
            Log(TLogLevel::DEBUG, "KeyStart fail (ofs %s)", std::to_string(k - startPos_));
        }
        return false;
    }
    if (count_ == 0) {
        if (!stream.matchBytes(kPartitionPack)) {
            return false;
        }
        Log(TLogLevel::DEBUG, "Found MXF");
    } else if (stream.matchBytes(kFooterPack)) {
        const uint8_t kind = stream.readByte();
        if ((kind == 2 || kind == 4) && stream.readByte() == 0) {
            footer_ = true;
            Log(TLogLevel::DEBUG, "Found Footer");
        }
    }
    uint64_t length = 0;
    if (stream.SetPosition(k + kKeySize) != k + kKeySize || !ReadLength(stream, length)) {
        Log(TLogLevel::DEBUG, "Size parsing fail (ofs %s)", std::to_string(k - startPos_));
        return false;
    }
    // A length past the disk's end (up to 2^64) cannot be skipped.
    const int64_t here = stream.Position();
    const int64_t left = stream.Size() - here;
    if (left < 0 || length > static_cast<uint64_t>(left) ||
        stream.Seek(static_cast<int64_t>(length), TSeekOrigin::soCurrent) !=
            here + static_cast<int64_t>(length)) {
        Log(TLogLevel::DEBUG, "Seek fail (size %s)", std::to_string(length));
        return false;
    }
    endPos_ = stream.Position();
    return true;
}

bool TMXFStreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    startPos_ = stream.Position();
    endPos_ = startPos_;
    count_ = 0;
    footer_ = false;
    // Every triplet moves at least 17 bytes on, so the walk ends at the
    // disk's end; the cap keeps it within the longest file the scan carves.
    while (endPos_ - startPos_ <= MaxStreamSize && ReadTriplet(stream)) {
        ++count_;
    }
    if (count_ == 0) {
        return false;
    }
    Log(TLogLevel::DEBUG, "DONE!");
    result.MimeType = "video/mxf";
    result.start = startPos_;
    result.stop = endPos_ - 1;
    result.analyser = this;
    return true;
}

}  // namespace kv
