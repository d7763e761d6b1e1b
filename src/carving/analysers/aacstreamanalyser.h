// Raw AAC in ADTS framing: a run of frames, each with a 7-byte header that
// gives its length. There is no file signature; the frame sync word (or an
// ID3v2 tag in front) selects the analyser.
#pragma once

#include <cstdint>
#include <string>

#include "carving/streamanalyser.h"

namespace kv {

class TAACStreamAnalyser : public TStreamAnalyser {
public:
    TAACStreamAnalyser();

    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;
    // Its frames are stepped over by their lengths.
    bool WalksItsBytes() const override { return true; }
    // Inside a file of its own, a frame on a block boundary continues that file.
    bool ContinuesOwnFile(const std::string& /*outerMime*/, const uint8_t* /*window*/,
                          int64_t /*offset*/) const override {
        return true;
    }

    static bool IsID3Header(const uint8_t* hdr);
    // Called just after the four bytes of an ID3v2 header: moves past the tag.
    static bool SkipID3Tag(TComfortDataStream& stream);
    // One frame without CRC from the current position; on success the
    // position is just after it.
    static bool ReadADTSFrame(TComfortDataStream& stream);

    uint32_t FrameCount() const { return frameCount_; }

private:
    uint32_t frameCount_ = 0;
};

// The analyser's row in the carving analyser's table.
const TStreamAnalyserRow& aacStreamAnalyserRow();

}  // namespace kv
