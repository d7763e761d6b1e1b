// RPM packages: the lead, then the signature header, whose size entry (tag
// 1000) gives the length of the header and payload that follow it.
#pragma once

#include "carving/streamanalyser.h"

namespace kv {

class TRPMStreamAnalyser : public TStreamAnalyser {
public:
    TRPMStreamAnalyser();

    // Without a size entry the result is open-ended.
    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;

private:
    // The package's last byte from the signature header (big-endian
    // readers), or 0 when it cannot be told.
    int64_t readSignatureHeader(TComfortDataStream& stream) const;
};

const TStreamAnalyserRow& rpmStreamAnalyserRow();

}  // namespace kv
