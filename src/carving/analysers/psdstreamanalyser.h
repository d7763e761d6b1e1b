// Photoshop documents: the header and the three length-prefixed sections;
// run-length encoded image data is measured from its table of row byte
// counts, uncompressed image data from the dimensions; any other image data
// leaves the end open.
#pragma once

#include "carving/streamanalyser.h"

namespace kv {

class TPSDStreamAnalyser : public TStreamAnalyser {
public:
    static constexpr uint32_t MaxHeight = 100000;
    static constexpr uint16_t MaxChannels = 24;

    TPSDStreamAnalyser();

    // Section lengths that lead to no image data (an unknown compression
    // after them) name the file, whose end is then not known.
    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;
    // Its sections are stepped over by their lengths.
    bool WalksItsBytes() const override { return true; }
    // Run-length encoded rows that do not decode to a row's bytes each, in
    // the bytes as saved, hold bytes that are not the file's.
    std::string DataEndsEarly(TFileBytes& bytes, const TAnalyseResult& result) override;

private:
    bool analyseBigEndian(TComfortDataStream& stream, TAnalyseResult& result);
    // Adds the row byte counts of the table at the position; false when the
    // table runs off the disk.
    bool addRowCounts(TComfortDataStream& stream, int64_t rows);

    // The file's size when known, else 0.
    int64_t size_ = 0;
};

const TStreamAnalyserRow& psdStreamAnalyserRow();

}  // namespace kv
