// MXF: a run of KLV triplets (16-byte key, BER length, value) that begins
// with a partition pack; the last triplet read ends the file, the footer
// partition and what follows it (index and random-index packs) included.
#pragma once

#include <cstdint>
#include <string>

#include "carving/streamanalyser.h"

namespace kv {

class TMXFStreamAnalyser : public TStreamAnalyser {
public:
    TMXFStreamAnalyser();

    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;
    // Its key-length-value items are stepped over by their lengths.
    bool WalksItsBytes() const override { return true; }
    // Inside a file of its own, a partition on a block boundary continues that file.
    bool ContinuesOwnFile(const std::string& /*outerMime*/, const uint8_t* /*window*/,
                          int64_t /*offset*/) const override {
        return true;
    }

    bool FooterFound() const { return footer_; }

private:
    // One triplet from the current position; on success endPos_ is just
    // after its value.
    bool ReadTriplet(TComfortDataStream& stream);
    bool ReadLength(TComfortDataStream& stream, uint64_t& length);

    uint32_t count_ = 0;
    bool footer_ = false;
    int64_t startPos_ = 0;
    int64_t endPos_ = 0;
};

// The analyser's row in the carving analyser's table.
const TStreamAnalyserRow& mxfStreamAnalyserRow();

}  // namespace kv
