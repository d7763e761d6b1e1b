// OLE2 compound files (older Word, Excel, PowerPoint and Publisher documents,
// Ichitaro documents). The length comes from the highest sector the file
// allocation table refers to; the application from the first characteristic
// stream name met in the file.
#pragma once

#include "carving/streamanalyser.h"

namespace kv {

class TOLE2StreamAnalyser : public TStreamAnalyser {
public:
    TOLE2StreamAnalyser();

    // Always true once the signature matched; a header that cannot be read
    // or that claims too many FAT sectors leaves the result without a stop.
    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;

private:
    static void classify(TComfortDataStream& stream, TAnalyseResult& result, int64_t start);
    // The highest sector the FAT sectors listed in the header refer to.
    static uint32_t highestSector(TComfortDataStream& stream, int64_t start, const uint8_t* head,
                                  uint32_t fatSectors);
    // The MIME type of the first stream name within size bytes, or nullptr.
    static const char* findStreamName(TComfortDataStream& stream, int64_t start, int64_t size);
};

const TStreamAnalyserRow& ole2StreamAnalyserRow();

}  // namespace kv
