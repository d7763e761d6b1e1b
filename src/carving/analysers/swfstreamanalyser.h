// Flash files: "FWS" (uncompressed) gives its length in the header;
// "CWS" (zlib-compressed) gives the uncompressed length only, so its end
// is not known.
#pragma once

#include "carving/streamanalyser.h"

namespace kv {

class TSWFStreamAnalyser : public TStreamAnalyser {
public:
    TSWFStreamAnalyser();

    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;
};

// The analyser's row in the carving analyser's table.
const TStreamAnalyserRow& swfStreamAnalyserRow();

}  // namespace kv
