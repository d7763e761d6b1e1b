// GIF pictures (87a and 89a): the header and the block stream up to the
// trailer byte, which is the file's last byte.
#pragma once

#include "carving/streamanalyser.h"

namespace kv {

class TGIFStreamAnalyser : public TStreamAnalyser {
public:
    TGIFStreamAnalyser();

    // A block stream that breaks off before the trailer gives an open-ended
    // result.
    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;
    // Its blocks are stepped over by their sizes.
    bool WalksItsBytes() const override { return true; }

private:
    // Skips data sub-blocks up to the terminating empty one; false when a
    // skip leaves the disk.
    static bool skipSubBlocks(TComfortDataStream& stream);
    // Skips a colour table of 3 × 2^(n+1) bytes when the packed byte says
    // there is one; false when the skip leaves the disk.
    static bool skipColourTable(TComfortDataStream& stream, uint8_t packed);

    // The last block introducer read.
    uint8_t introducer_ = 0;
};

const TStreamAnalyserRow& gifStreamAnalyserRow();

}  // namespace kv
