// Canon CRW raw pictures (the CIFF heap layout). Detection checks the header
// only; the end is searched when the detection is completed, once the start
// of the next file is known: the root heap ends with its record table and the
// 4-byte offset of that table.
#pragma once

#include "carving/streamanalyser.h"

namespace kv {

class TCRWStreamAnalyser : public TStreamAnalyser {
public:
    TCRWStreamAnalyser();

    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    bool CompleteStream(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;
};

// The analyser's row in the carving analyser's table.
const TStreamAnalyserRow& crwStreamAnalyserRow();

}  // namespace kv
