// Minolta MRW raw pictures. The header blocks give where the raw data starts
// and the sensor's size and bit depth, so the file's length.
#pragma once

#include "carving/streamanalyser.h"

namespace kv {

class TMRWStreamAnalyser : public TStreamAnalyser {
public:
    TMRWStreamAnalyser();

    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;
};

// The analyser's row in the carving analyser's table.
const TStreamAnalyserRow& mrwStreamAnalyserRow();

}  // namespace kv
