// Outlook personal (.pst) and offline (.ost) folder files: the file header
// names the kind, the format (ANSI or Unicode) and the file's size.
#pragma once

#include "carving/streamanalyser.h"

namespace kv {

class TPSTStreamAnalyser : public TStreamAnalyser {
public:
    TPSTStreamAnalyser();

    // The stop is always the header's own size.
    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;
};

const TStreamAnalyserRow& pstStreamAnalyserRow();

}  // namespace kv
