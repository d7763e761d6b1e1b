// MPEG transport streams with 188-byte packets and AVCHD streams (M2TS) with
// 192-byte packets: recognised by the spacing of their sync bytes, measured
// by following the sync bytes to the first packet that has none.
#pragma once

#include <string>

#include "carving/streamanalyser.h"

namespace kv {

class TM2TSStreamAnalyser : public TStreamAnalyser {
public:
    TM2TSStreamAnalyser();

    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;
    // Its packets are stepped over one after another.
    bool WalksItsBytes() const override { return true; }
    // Inside a file of its own, a packet on a block boundary continues that file.
    bool ContinuesOwnFile(const std::string& /*outerMime*/, const uint8_t* /*window*/,
                          int64_t /*offset*/) const override {
        return true;
    }
};

// The analyser's row in the carving analyser's table.
const TStreamAnalyserRow& m2tsStreamAnalyserRow();

}  // namespace kv
