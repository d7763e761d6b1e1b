// MPEG audio (layers I to III of MPEG-1, MPEG-2 and MPEG-2.5) with no
// container: a run of frames, optionally behind an ID3v2 tag and followed
// by an APE tag and an ID3v1 "TAG" block. A stream counts only with enough consecutive
// frame headers to rule out chance.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "carving/streamanalyser.h"

namespace kv {

class TMP3StreamAnalyser : public TStreamAnalyser {
public:
    TMP3StreamAnalyser();

    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;
    // Its frames are stepped over by their lengths.
    bool WalksItsBytes() const override { return true; }
    // Inside a file of its own, a frame on a block boundary continues that file.
    bool ContinuesOwnFile(const std::string& /*outerMime*/, const uint8_t* /*window*/,
                          int64_t /*offset*/) const override {
        return true;
    }

    // Decodes the four header bytes into the fields below; false when they
    // are no frame header or the frame is implausibly short.
    bool DecodeFrameHeader(const uint8_t* hdr);
    static bool IsID3Header(const uint8_t* hdr);
    // Called just after the four bytes of an ID3v2 header: moves past the tag.
    static bool SkipID3Tag(TComfortDataStream& stream);
    static bool IsTagHeader(const uint8_t* hdr);
    void DumpFrameHeader() const;
    // Where the file ends whose last whole frame ends at framesEnd: after an
    // APE tag there, then after an ID3v1 block. Moves the stream.
    int64_t TagsEnd(TComfortDataStream& stream, int64_t framesEnd) const;
    // The end of the APE tag that starts at at; -1 when none does.
    static int64_t ApeTagEnd(TComfortDataStream& stream, int64_t at);

    uint32_t FrameLength() const { return frameLength_; }
    uint32_t ValidFrames() const { return validFrames_; }

    // What a Xing (or Info) or VBRI header in a stream's first frame states
    // of the stream: the frames after that first one and the bytes from
    // it on; 0 when not stated.
    struct TStatedStream {
        uint32_t frames = 0;
        uint32_t bytes = 0;
    };
    // The header in the Layer III frame at frame, whose header was just
    // decoded; none when the frame holds none. Moves the stream.
    std::optional<TStatedStream> ReadStatedStream(TComfortDataStream& stream, int64_t frame) const;

    // Fewer consecutive frames than this are taken for chance.
    static constexpr uint32_t MinimumFrames = 100;

private:
    uint8_t version_ = 0;
    uint8_t layer_ = 0;
    bool crcProtected_ = false;
    uint8_t bitRateIndex_ = 0;
    uint16_t sampleRateIndex_ = 0;
    uint8_t emphasis_ = 0;
    uint16_t bitRate_ = 0;
    uint32_t sampleRate_ = 0;
    uint8_t padding_ = 0;
    uint8_t channelMode_ = 0;
    uint32_t frameLength_ = 0;
    uint32_t validFrames_ = 0;
};

// The analyser's row in the carving analyser's table.
const TStreamAnalyserRow& mp3StreamAnalyserRow();

}  // namespace kv
