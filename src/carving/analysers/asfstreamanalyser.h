// Microsoft ASF (WMV, WMA): a header object, the data object and any index
// objects after it; the last index object ends the file.
#pragma once

#include <array>
#include <cstdint>

#include "carving/streamanalyser.h"

namespace kv {

class TASFStreamAnalyser : public TStreamAnalyser {
public:
    using TGuid = std::array<uint8_t, 16>;

    TASFStreamAnalyser();

    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;
    // Its objects are stepped over by their sizes.
    bool WalksItsBytes() const override { return true; }

private:
    // One object from the current position (its identifier kept in
    // objectId_); with an expected identifier, another one fails. On
    // success the position is just after the object.
    bool ReadObject(TComfortDataStream& stream, const TGuid* expected);

    TGuid objectId_{};
    // 1: the header object identifier matched, 2: the alternative one.
    int headerKind_ = 0;
};

// The analyser's row in the carving analyser's table.
const TStreamAnalyserRow& asfStreamAnalyserRow();

}  // namespace kv
