// LHA archives: a member header whose method is "-lh0-" to "-lh7-" or
// "-lhd-"; the length is the header length plus the compressed size.
#pragma once

#include "carving/streamanalyser.h"

namespace kv {

class TLHAStreamAnalyser : public TStreamAnalyser {
public:
    TLHAStreamAnalyser();

    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;
};

const TStreamAnalyserRow& lhaStreamAnalyserRow();

}  // namespace kv
