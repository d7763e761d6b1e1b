#include "carving/analysers/mp3streamanalyser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "carving/datastream.h"
#include "carving/sigmatcher.h"
#include "foundation/byteorder.h"
#include "foundation/format.h"
#include "foundation/logging.h"

namespace kv {

namespace {

// Version codes: 0 MPEG-2.5, 1 reserved, 2 MPEG-2, 3 MPEG-1.
constexpr uint8_t kVersionReserved = 1;
constexpr uint8_t kVersion1 = 3;
constexpr uint8_t kLayerIII = 1;
constexpr uint8_t kLayerI = 3;

constexpr uint8_t kID3FooterFlag = 0x10;
constexpr int64_t kID3FooterSize = 10;
constexpr int64_t kID3v1Size = 128;
// An APE tag's header and footer: "APETAGEX", version, the size of the
// items and the footer, the item count, flags and 8 reserved bytes.
constexpr std::string_view kApeTagId = "APETAGEX";
constexpr int64_t kApeTagHeaderSize = 32;
constexpr uint32_t kApeHasHeaderFlag = 0x80000000u;
constexpr uint32_t kApeIsHeaderFlag = 0x20000000u;
// The longest APE tag looked for after the frames without its header
// in front: cover pictures make tags of several hundred KiB.
constexpr int64_t kApeFooterSearch = 1 << 20;

// kbit/s by bit-rate index; rows: MPEG-1 Layer I, II, III, then MPEG-2 and
// 2.5 Layer I, and Layers II and III (which share one row).
constexpr std::array<std::array<uint16_t, 16>, 5> kBitRates = {{
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
}};

// Hz by version (0 MPEG-2.5, 2 MPEG-2, 3 MPEG-1) and sample-rate index.
constexpr std::array<std::array<uint32_t, 3>, 4> kSampleRates = {{
    {11025, 12000, 8000},
    {0, 0, 0},
    {22050, 24000, 16000},
    {44100, 48000, 32000},
}};

size_t bitRateRow(uint8_t version, uint8_t layer) {
    const size_t layerColumn = 3u - layer;  // Layer I 0, II 1, III 2
    if (version == kVersion1) {
        return layerColumn;
    }
    return layer == kLayerI ? 3 : 4;
}

// What the stream's first frame states of the whole (a Xing or VBRI header).
// frames: the frames after the first; bytes: from the first frame on, 0
// when not stated.
std::string framesEndEarly(const TMP3StreamAnalyser::TStatedStream& stated, int64_t firstFrame,
                           int64_t walked, uint32_t frames) {
    const int64_t statedEnd = stated.bytes != 0 ? firstFrame + stated.bytes : 0;
    if (statedEnd > walked || (statedEnd == 0 && frames < stated.frames + 1)) {
        // Without the byte count, the frames walked give the length.
        const int64_t frameBytes = (walked - firstFrame) / std::max<uint32_t>(frames, 1);
        const int64_t whole =
            statedEnd != 0 ? statedEnd : firstFrame + (int64_t{stated.frames} + 1) * frameBytes;
        return Format("its data ends at byte %d of %d: its frames stop there", walked, whole);
    }
    return {};
}

}  // namespace

const TStreamAnalyserRow& mp3StreamAnalyserRow() {
    static const TStreamAnalyserRow row{
        "TMP3StreamAnalyser",
        {{"audio/mp3", "mp3", "ico_audio", "MP3 audio"}},
        [](TRecovery*, const std::string&) { return std::make_unique<TMP3StreamAnalyser>(); }};
    return row;
}

TMP3StreamAnalyser::TMP3StreamAnalyser() : TStreamAnalyser("TMP3StreamAnalyser") {
    AddMimeEntries(mp3StreamAnalyserRow().mimeEntries);
}

void TMP3StreamAnalyser::RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) {
    matcher.AddSignature(analyserIndex, std::string_view("ID3\x03", 4), 0);
    matcher.AddSignature(analyserIndex, std::string_view("ID3\x04", 4), 0);
    matcher.AddSignature(analyserIndex, std::string_view("\xFF", 1), 0);
}

bool TMP3StreamAnalyser::IsID3Header(const uint8_t* hdr) {
    return hdr[0] == 'I' && hdr[1] == 'D' && hdr[2] == '3' && (hdr[3] == 3 || hdr[3] == 4);
}

bool TMP3StreamAnalyser::IsTagHeader(const uint8_t* hdr) {
    return hdr[0] == 'T' && hdr[1] == 'A' && hdr[2] == 'G';
}

bool TMP3StreamAnalyser::SkipID3Tag(TComfortDataStream& stream) {
    // The major version is the byte just read.
    uint8_t version = 0;
    if (stream.Seek(-1, TSeekOrigin::soCurrent) < 0 || stream.Read(1, &version) != 1) {
        return false;
    }
    std::array<uint8_t, 6> b{};  // revision, flags, four synchsafe size bytes
    if (stream.Read(static_cast<int32_t>(b.size()), b.data()) != static_cast<int32_t>(b.size()) ||
        b[0] == 255) {
        return false;
    }
    int64_t size = 0;
    for (size_t i = 2; i < b.size(); ++i) {
        if ((b[i] & 0x80) != 0) {
            return false;
        }
        size = (size << 7) | b[i];
    }
    // A version 4 tag may repeat its header as a footer ("3DI") after the
    // size it states.
    if (version == 4 && (b[1] & kID3FooterFlag) != 0) {
        size += kID3FooterSize;
    }
    const int64_t target = stream.Position() + size;
    return stream.Seek(size, TSeekOrigin::soCurrent) == target;
}

bool TMP3StreamAnalyser::DecodeFrameHeader(const uint8_t* hdr) {
    if (hdr[0] != 0xFF || (hdr[1] & 0xE0) != 0xE0) {
        return false;
    }
    version_ = (hdr[1] >> 3) & 3;
    layer_ = (hdr[1] >> 1) & 3;
    crcProtected_ = (hdr[1] & 1) == 1;
    bitRateIndex_ = hdr[2] >> 4;
    sampleRateIndex_ = (hdr[2] >> 2) & 3;
    emphasis_ = hdr[3] & 3;
    padding_ = (hdr[2] >> 1) & 1;
    channelMode_ = hdr[3] >> 6;
    if (version_ == kVersionReserved || layer_ == 0 || bitRateIndex_ == 0 || bitRateIndex_ == 15 ||
        sampleRateIndex_ == 3 || emphasis_ == 2) {
        return false;
    }
    bitRate_ = kBitRates[bitRateRow(version_, layer_)][bitRateIndex_];
    sampleRate_ = kSampleRates[version_][sampleRateIndex_];
    if (layer_ == kLayerI) {
        frameLength_ = (bitRate_ * 12000u / sampleRate_ + padding_) * 4u;
    } else {
        // A Layer III frame of MPEG-2 and 2.5 holds 576 samples, half of
        // MPEG-1's 1152: taking 144000 there too would land every step in
        // the middle of the next frame and lose all low-rate files.
        const uint32_t factor = layer_ == kLayerIII && version_ != kVersion1 ? 72000u : 144000u;
        frameLength_ = bitRate_ * factor / sampleRate_ + padding_;
    }
    return frameLength_ > 31;
}

void TMP3StreamAnalyser::DumpFrameHeader() const {
    static constexpr std::array<const char*, 4> versions = {"2.5", "res", "2", "1"};
    static constexpr std::array<const char*, 4> layers = {"res", "III", "II", "I"};
    static constexpr std::array<const char*, 4> modes = {"stereo", "joint stereo", "dual",
                                                         "single"};
    TLogger& log = globalLogger();
    log.LogFmt(TLogLevel::DEBUG, "Version:       %s", versions[version_ & 3]);
    log.LogFmt(TLogLevel::DEBUG, "Layer:         %s", layers[layer_ & 3]);
    log.LogFmt(TLogLevel::DEBUG, "CRC protected: %d", static_cast<int>(crcProtected_));
    log.LogFmt(TLogLevel::DEBUG, "bit rate:      %d", bitRate_);
    log.LogFmt(TLogLevel::DEBUG, "sample rate:   %d", sampleRate_);
    log.LogFmt(TLogLevel::DEBUG, "padding:       %d", padding_);
    log.LogFmt(TLogLevel::DEBUG, "channel mode:  %s", modes[channelMode_ & 3]);
    log.LogFmt(TLogLevel::DEBUG, "emphasis:      %d", emphasis_);
    log.LogFmt(TLogLevel::DEBUG, "frame length in bytes: %d", frameLength_);
    log.LogFmt(TLogLevel::DEBUG, "valid frames:  %d", validFrames_);
}

bool TMP3StreamAnalyser::Analyse(TComfortDataStream& stream, TAnalyseResult& result) {
    const int64_t start = stream.Position();
    std::array<uint8_t, 4> hdr{};
    if (stream.Read(4, hdr.data()) != 4) {
        return false;
    }
    int64_t size = 0;
    if (IsID3Header(hdr.data())) {
        if (!SkipID3Tag(stream)) {
            return false;
        }
        size = stream.Position() - start;
        if (size < 0 || stream.Read(4, hdr.data()) != 4) {
            return false;
        }
    }
    validFrames_ = 0;
    const int64_t firstFrame = start + size;
    const std::optional<TStatedStream> stated =
        DecodeFrameHeader(hdr.data()) ? ReadStatedStream(stream, firstFrame) : std::nullopt;
    bool cutByDiskEnd = false;
    // Each frame moves at least 32 bytes on, so the walk ends at the disk's
    // end; the cap keeps it within the longest file the scan carves.
    while (size <= MaxStreamSize && DecodeFrameHeader(hdr.data())) {
        if (start + size + frameLength_ > stream.Size()) {
            // A frame the disk's end cuts is no part of the file: counted,
            // it would give a stop past the disk, which the scan refuses,
            // and every later frame on a block boundary would start the walk
            // to the disk's end again.
            cutByDiskEnd = true;
            break;
        }
        ++validFrames_;
        size += frameLength_;
        if (stream.Seek(start + size, TSeekOrigin::soBeginning) != start + size ||
            stream.Read(4, hdr.data()) != 4) {
            break;
        }
    }
    if (validFrames_ < MinimumFrames) {
        return false;
    }
    result.Broken = cutByDiskEnd ? "its last frame runs past the disk's end" : "";
    if (!cutByDiskEnd && size <= MaxStreamSize && stated) {
        result.Broken = framesEndEarly(*stated, firstFrame - start, size, validFrames_);
    }
    // No tag follows a frame that the disk's end cuts.
    if (!cutByDiskEnd) {
        size = TagsEnd(stream, start + size) - start;
    }
    globalLogger().Log(TLogLevel::DEBUG, "mp3 found");
    result.MimeType = "audio/mp3";
    result.start = start;
    DumpFrameHeader();
    result.stop = start + size - 1;
    result.analyser = this;
    return true;
}

int64_t TMP3StreamAnalyser::TagsEnd(TComfortDataStream& stream, int64_t framesEnd) const {
    const int64_t apeEnd = ApeTagEnd(stream, framesEnd);
    const int64_t end = apeEnd >= 0 ? apeEnd : framesEnd;
    std::array<uint8_t, 3> tag{};
    if (stream.SetPosition(end) >= 0 && stream.Read(3, tag.data()) == 3 &&
        IsTagHeader(tag.data())) {
        return end + kID3v1Size;
    }
    if (apeEnd >= 0) {
        return end;
    }
    // A few bytes may stand between the last whole frame and the ID3v1
    // block. A "TAG" counts only where such a block starts: the one inside
    // an APE tag's "APETAGEX" does not.
    int64_t from = framesEnd;
    while (stream.SetPosition(from) >= 0 &&
           stream.findBytes("TAG",
                            std::min<int64_t>(framesEnd + frameLength_, stream.Size()) - from)) {
        const int64_t at = stream.Position();
        std::array<uint8_t, 3> before{};
        if (at - 3 < framesEnd || stream.SetPosition(at - 3) < 0 ||
            stream.Read(3, before.data()) != 3 || std::memcmp(before.data(), "APE", 3) != 0) {
            return at + kID3v1Size;
        }
        from = at + 1;
    }
    return framesEnd;
}

int64_t TMP3StreamAnalyser::ApeTagEnd(TComfortDataStream& stream, int64_t at) {
    // Its header right after the frames, or its footer further on whose
    // size reaches back to them (a tag written without a header).
    int64_t from = at;
    while (stream.SetPosition(from) >= 0 &&
           stream.findBytes(kApeTagId, std::min(at + kApeFooterSearch, stream.Size()) - from)) {
        const int64_t found = stream.Position();
        const uint8_t* record = stream.getData(static_cast<int32_t>(kApeTagHeaderSize));
        if (record == nullptr) {
            return -1;
        }
        const int64_t size = GetLE32(record + 12);
        const uint32_t flags = GetLE32(record + 20);
        if (found == at && (flags & kApeIsHeaderFlag) != 0) {
            // The size counts the items and the footer.
            const uint8_t* footer = stream.SetPosition(at + size) >= 0
                                        ? stream.getData(static_cast<int32_t>(kApeTagHeaderSize))
                                        : nullptr;
            return footer != nullptr && std::memcmp(footer, kApeTagId.data(), 8) == 0
                       ? at + kApeTagHeaderSize + size
                       : -1;
        }
        const int64_t header = (flags & kApeHasHeaderFlag) != 0 ? kApeTagHeaderSize : 0;
        if ((flags & kApeIsHeaderFlag) == 0 && found + kApeTagHeaderSize - size - header == at) {
            return found + kApeTagHeaderSize;
        }
        if (found == at) {
            // Other bytes than a tag's header where the frames end.
            return -1;
        }
        from = found + 1;
    }
    return -1;
}

std::optional<TMP3StreamAnalyser::TStatedStream> TMP3StreamAnalyser::ReadStatedStream(
    TComfortDataStream& stream, int64_t frame) const {
    if (layer_ != kLayerIII) {
        return std::nullopt;
    }
    // The side information that precedes a Xing header: 32 or 17 bytes for
    // MPEG-1 (stereo, mono), 17 or 9 for MPEG-2 and 2.5. A VBRI header
    // always follows 32 bytes.
    const bool mono = channelMode_ == 3;
    const int64_t side = version_ == kVersion1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    std::array<uint8_t, 16> xing{};
    std::array<uint8_t, 18> vbri{};
    if (stream.Seek(frame + 4 + side, TSeekOrigin::soBeginning) == frame + 4 + side &&
        stream.Read(static_cast<int32_t>(xing.size()), xing.data()) ==
            static_cast<int32_t>(xing.size()) &&
        (std::memcmp(xing.data(), "Xing", 4) == 0 || std::memcmp(xing.data(), "Info", 4) == 0)) {
        const uint32_t flags = GetBE32(xing.data() + 4);
        TStatedStream stated;
        const uint8_t* field = xing.data() + 8;
        if ((flags & 1) != 0) {
            stated.frames = GetBE32(field);
            field += 4;
        }
        if ((flags & 2) != 0) {
            stated.bytes = GetBE32(field);
        }
        if ((flags & 3) == 0) {
            return std::nullopt;
        }
        return stated;
    }
    if (stream.Seek(frame + 36, TSeekOrigin::soBeginning) == frame + 36 &&
        stream.Read(static_cast<int32_t>(vbri.size()), vbri.data()) ==
            static_cast<int32_t>(vbri.size()) &&
        std::memcmp(vbri.data(), "VBRI", 4) == 0) {
        return TStatedStream{GetBE32(vbri.data() + 14), GetBE32(vbri.data() + 10)};
    }
    return std::nullopt;
}

}  // namespace kv
