// Unix "ar" archives, with Debian packages and static libraries told apart
// by their first member: a walk over the member headers to the end of the
// last complete member.
#pragma once

#include "carving/streamanalyser.h"

namespace kv {

class TARStreamAnalyser : public TStreamAnalyser {
public:
    TARStreamAnalyser();

    // Without a complete member the result is open-ended.
    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;

private:
    // Reads one member header and skips its data; false when the header
    // breaks off or is not one. The first member may name the kind.
    bool readMember(TComfortDataStream& stream, bool first, const char*& mimeType) const;
};

const TStreamAnalyserRow& arStreamAnalyserRow();

}  // namespace kv
