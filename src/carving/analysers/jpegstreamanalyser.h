// JPEG pictures and multi-picture (MPO, stereo) files made of JPEG images in a
// row. Detection checks only the start-of-image bytes; the end is found when
// the detection is completed, by walking the marker segments to the start of
// scan and searching the end-of-image marker.
#pragma once

#include "carving/streamanalyser.h"

namespace kv {

class TJPEGStreamAnalyser : public TStreamAnalyser {
public:
    TJPEGStreamAnalyser();

    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    bool CompleteStream(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;
};

// The analyser's row in the carving analyser's table.
const TStreamAnalyserRow& jpegStreamAnalyserRow();

}  // namespace kv
