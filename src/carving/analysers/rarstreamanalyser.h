// RAR archives up to version 4: the marker block, the archive header and a
// walk over the blocks to the end-of-archive block. RAR 5 has another marker
// and is not recognised.
#pragma once

#include "carving/streamanalyser.h"

namespace kv {

class TRARStreamAnalyser : public TStreamAnalyser {
public:
    TRARStreamAnalyser();

    // Without an end block the result is open-ended.
    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;

private:
    // The end block's last byte, or 0 when the walk breaks off first.
    int64_t walkBlocks(TComfortDataStream& stream) const;
};

const TStreamAnalyserRow& rarStreamAnalyserRow();

}  // namespace kv
