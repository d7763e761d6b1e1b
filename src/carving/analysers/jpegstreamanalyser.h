// JPEG pictures and multi-picture (MPO, stereo) files made of JPEG images in a
// row. Detection checks only the start-of-image bytes; the end is found when
// the detection is completed, by walking the marker segments to the start of
// scan and walking its entropy-coded data to the end-of-image marker
// (jpegscanwalk.h). Where that data breaks off, the picture ends there and is
// named: the rest of it is likely elsewhere.
#pragma once

#include "carving/analysers/jpegscanwalk.h"
#include "carving/streamanalyser.h"

namespace kv {

class TJPEGStreamAnalyser : public TStreamAnalyser {
public:
    TJPEGStreamAnalyser();

    bool Analyse(TComfortDataStream& stream, TAnalyseResult& result) override;
    bool CompleteStream(TComfortDataStream& stream, TAnalyseResult& result) override;
    void RegisterSignatures(TSigMatcher& matcher, uint8_t analyserIndex) override;
    void ScanBegin() override;

private:
    // The position of the start-of-scan marker of the picture whose start
    // of image lies at soi; 0 when its marker segments end before one.
    static int64_t startOfScan(TComfortDataStream& stream, int64_t soi);
    // The last byte of the picture at soi as its walk finds it (-1: no
    // start of scan), and what ended the walk.
    int64_t lastByte(TComfortDataStream& stream, int64_t soi, TJpegScanEnd* how = nullptr);

    TJpegScanWalk walk_;
};

// The analyser's row in the carving analyser's table.
const TStreamAnalyserRow& jpegStreamAnalyserRow();

}  // namespace kv
