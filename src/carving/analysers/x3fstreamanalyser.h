// Sigma X3F raw pictures. The section directory lies at the end of the file:
// the analyser searches it forward and ends the file 4 bytes after its last
// entry.
#pragma once

#include "carving/streamanalyser.h"

namespace kv {

class TX3FStreamAnalyser : public TStreamAnalyser {
public:
    TX3FStreamAnalyser();

    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;
};

// The analyser's row in the carving analyser's table.
const TStreamAnalyserRow& x3fStreamAnalyserRow();

}  // namespace kv
