// IFF containers (big-endian "FORM", "LIST" and "CAT " chunks) holding AIFF
// sound or ILBM pictures; the length comes from the header. Not to be mixed
// up with TTiffStreamAnalyser, the TIFF picture analyser.
#pragma once

#include <array>

#include "carving/streamanalyser.h"

namespace kv {

class TIFFStreamAnalyser : public TStreamAnalyser {
public:
    TIFFStreamAnalyser();

    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;

private:
    std::array<char, 4> ChunkID;
    std::array<char, 4> FormType;
};

// The analyser's row in the carving analyser's table.
const TStreamAnalyserRow& iffStreamAnalyserRow();

}  // namespace kv
