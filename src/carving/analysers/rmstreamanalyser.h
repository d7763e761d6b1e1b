// RealAudio (".ra" versions 3 and 4) and RealMedia (".RMF") files. A
// RealMedia file is walked chunk by chunk; a RealAudio 3 file gives its
// header and data lengths; a RealAudio 4 file gives none (open-ended).
#pragma once

#include <cstdint>
#include <string>

#include "carving/streamanalyser.h"

namespace kv {

class TRMStreamAnalyser : public TStreamAnalyser {
public:
    TRMStreamAnalyser();

    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;

private:
    enum TKind : uint8_t { kNone = 0, kRealAudio3 = 1, kRealAudio4 = 2, kRealMedia = 3 };

    bool ReadHeader(TComfortDataStream& stream);
    void WalkChunks(TComfortDataStream& stream);

    TKind kind_ = kNone;
    uint16_t headerSize_ = 0;
    // Sum of the chunk sizes (the data length for RealAudio 3); 64 bits so
    // that large sizes do not wrap.
    uint64_t total_ = 0;
    uint32_t headerCount_ = 0;
    std::string chunkId_ = std::string(4, ' ');
};

// The analyser's row in the carving analyser's table.
const TStreamAnalyserRow& rmStreamAnalyserRow();

}  // namespace kv
