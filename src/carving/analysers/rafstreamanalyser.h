// Fujifilm RAF raw pictures. The header gives the offset and length of the
// raw sensor data, which ends the file.
#pragma once

#include "carving/streamanalyser.h"

namespace kv {

class TRAFStreamAnalyser : public TStreamAnalyser {
public:
    TRAFStreamAnalyser();

    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;
};

// The analyser's row in the carving analyser's table.
const TStreamAnalyserRow& rafStreamAnalyserRow();

}  // namespace kv
