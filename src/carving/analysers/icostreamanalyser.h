// Windows icons and cursors: the directory of images; the file ends with the
// image that reaches furthest.
#pragma once

#include "carving/streamanalyser.h"

namespace kv {

class TICOStreamAnalyser : public TStreamAnalyser {
public:
    // Icons whose images reach further than this are not taken.
    static constexpr int64_t MaxEndOffset = 524288;

    TICOStreamAnalyser();

    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;
    // Each image must be where the directory places it, in the bytes as
    // saved: a PNG whose chunks' checksums hold up to its end chunk, or a
    // bitmap whose header agrees with its directory entry. A last bitmap
    // whose header describes more bytes than its entry gives it (its mask
    // left out) names the file as possibly longer.
    std::string DataEndsEarly(TFileBytes& bytes, const TAnalyseResult& result) override;

private:
    // 1 icon, 2 cursor.
    uint16_t resourceType_ = 0;
    int64_t start_ = 0;
    // The largest image offset + image size of the directory.
    int64_t endOffset_ = 0;
    int64_t endPosition_ = 0;
};

const TStreamAnalyserRow& icoStreamAnalyserRow();

}  // namespace kv
