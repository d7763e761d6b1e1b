// gzip members: the header is checked and skipped; the compressed data is
// not decoded, so the file's end is never known and the result is open-ended.
#pragma once

#include "carving/streamanalyser.h"

namespace kv {

class TGZStreamAnalyser : public TStreamAnalyser {
public:
    TGZStreamAnalyser();

    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;

private:
    // Reads up to and including a 0 byte; false at the stream's end.
    static bool skipZeroTerminated(TComfortDataStream& stream);
};

const TStreamAnalyserRow& gzStreamAnalyserRow();

}  // namespace kv
