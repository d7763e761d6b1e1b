// PNG pictures: the signature, then the chunk chain up to the IEND chunk,
// whose CRC is the file's last byte.
#pragma once

#include "carving/streamanalyser.h"

namespace kv {

class TPNGStreamAnalyser : public TStreamAnalyser {
public:
    TPNGStreamAnalyser();

    // The chain is followed for as long as it lasts (up to MaxStreamSize):
    // a picture whose pixel data carries it far beyond its first blocks is
    // still measured exactly. A chain that breaks off before IEND gives an
    // open-ended result.
    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;
    // Its chunks are stepped over by their lengths.
    bool WalksItsBytes() const override { return true; }
    // Each chunk carries the CRC of its type and data.
    bool ChecksItsBytes() const override { return true; }
    TBytesCheck CheckBytes(TFileBytes& bytes, const TAnalyseResult& result, int64_t from,
                           int64_t to) override;

private:
    // The type of the chunk read last.
    char chunkType_[4] = {};
};

const TStreamAnalyserRow& pngStreamAnalyserRow();

}  // namespace kv
