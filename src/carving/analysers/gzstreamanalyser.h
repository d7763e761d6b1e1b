// gzip members: the header is checked and skipped; the compressed data is
// not decoded by the detection, so the result is open-ended. Only when a
// weak detection (text) would end the member is its data inflated, to tell
// whether the member still goes on there.
#pragma once

#include "carving/streamanalyser.h"

namespace kv {

class TGZStreamAnalyser : public TStreamAnalyser {
public:
    TGZStreamAnalyser();

    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;
    // Inflates the member once (at most MaxStreamSize bytes of it): inside
    // before the end of its compressed data and trailer, or of the data
    // that could be inflated.
    bool StillInside(TComfortDataStream& stream, const TAnalyseResult& open,
                     int64_t offset) override;

private:
    // The header at the stream's position; false when it is none.
    static bool readHeader(TComfortDataStream& stream);
    // Where the member that starts at start ends (one past its last byte).
    int64_t memberEnd(TComfortDataStream& stream, int64_t start);
    // Reads up to and including a 0 byte; false at the stream's end.
    static bool skipZeroTerminated(TComfortDataStream& stream);

    // The last member inflated: its start and end.
    int64_t endOf_ = -1;
    int64_t end_ = -1;
};

const TStreamAnalyserRow& gzStreamAnalyserRow();

}  // namespace kv
