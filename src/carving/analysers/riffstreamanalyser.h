// RIFF (little-endian) and RIFX (big-endian) chunk files: AVI, WAV, MIDI,
// Corel, animated cursors, palettes, Macromedia and Director files. The form
// type names the format; the end is found by walking the chunks within the
// size the header declares.
#pragma once

#include "carving/streamanalyser.h"

namespace kv {

class TRIFFStreamAnalyser : public TStreamAnalyser {
public:
    TRIFFStreamAnalyser();

    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    // The walk has said all there is: nothing changes.
    bool CompleteStream(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;
    // Its chunks are stepped over by their sizes.
    bool WalksItsBytes() const override { return true; }
    // Four starts of its own type inside a file make its stated length
    // doubtful: the chunks of a RIFF file hold no RIFF headers of their own.
    int32_t OwnStartsDoubtingLength() const override { return 4; }
    // A RIFF file states its length; around files found whole inside it,
    // it is read in pieces when its chunk chain then reaches that length.
    TPieces JoinsPieces() const override { return TPieces::StatedLength; }
    bool StructureHolds(TFileBytes& bytes, const TAnalyseResult& result) override;
    // An AVI's chunks (a header per frame) must follow one another through
    // the joined reading; a WAV's samples are one chunk that any bytes fill.
    bool ChecksJoinedData(const TAnalyseResult& result) const override {
        return result.MimeType == "video/avi";
    }
    // A WAV's samples hold no files.
    bool HoldsNoFiles(const std::string& mimeType) const override {
        return mimeType == "audio/wav";
    }
    // A WAV whose samples hold text or zeros that are no sound of its
    // encoding (soundsamples.h) holds bytes that are not its own.
    std::string DataEndsEarly(TFileBytes& bytes, const TAnalyseResult& result) override;
};

// The analyser's row in the carving analyser's table.
const TStreamAnalyserRow& riffStreamAnalyserRow();

}  // namespace kv
