// Windows bitmaps: the file header and the information header. The file
// ends where the file header's size says when the other headers agree with
// it; otherwise the end is a minimum (the pixel data's end) and the file runs
// on to the next detection.
#pragma once

#include <string>

#include "carving/streamanalyser.h"

namespace kv {

class TBMPStreamAnalyser : public TStreamAnalyser {
public:
    TBMPStreamAnalyser();

    // The information header of Windows 3 (40 bytes) and its later forms
    // (52 and 56 bytes, version 4 with 108 and version 5 with 124) are
    // accepted: today's programs write the later ones by default.
    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;
    // Four starts of its own type inside a file make its stated length
    // doubtful: a bitmap's pixels hold no bitmap headers.
    int32_t OwnStartsDoubtingLength() const override { return 4; }
    // A bitmap states its length; around files found whole inside it, it is
    // read in pieces when its headers then agree with that length and its
    // pixel data fills it exactly (or up to a version 5 colour profile).
    TPieces JoinsPieces() const override { return TPieces::StatedLength; }
    bool StructureHolds(TFileBytes& bytes, const TAnalyseResult& result) override;
    // Its pixels hold no files.
    bool HoldsNoFiles(const std::string& /*mimeType*/) const override { return true; }
};

const TStreamAnalyserRow& bmpStreamAnalyserRow();

}  // namespace kv
