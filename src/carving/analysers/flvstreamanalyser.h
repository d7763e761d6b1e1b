// Flash video: a header, then tags (audio, video, script data), each
// followed by its own size; the last tag that checks out ends the file.
#pragma once

#include <cstdint>

#include "carving/streamanalyser.h"

namespace kv {

class TFLVStreamAnalyser : public TStreamAnalyser {
public:
    TFLVStreamAnalyser();

    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;
    // Its tags are stepped over by their sizes.
    bool WalksItsBytes() const override { return true; }

private:
    // One tag from the current position; on success the position is just
    // after its previous-tag-size field.
    static bool ReadTag(TComfortDataStream& stream);

    int64_t stop_ = 0;
};

// The analyser's row in the carving analyser's table.
const TStreamAnalyserRow& flvStreamAnalyserRow();

}  // namespace kv
