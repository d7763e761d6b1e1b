/*
 * Clears the counters of a scan's finds and writes them to the log; reset() has to name each field
 * itself, because a counter it missed would carry its value into the next scan.
 */
#include "engine/recoveryutils.h"

namespace kv {

void TRecoveryStatistic::reset() {
    TotalFilesFound = 0;
    TotalFoldersFound = 0;
    TotalVolumesFound = 0;
    TotalDisksFound = 0;
    TotalBytesFound = 0;
    CarvedFilesLeftOut = 0;
    CarvedBytesLeftOut = 0;
    CarvedLeftOutFirst.clear();
    CarvedFilesEndUnknown = 0;
    CarvedFilesOpen = 0;
}

void TRecoveryStatistic::logStatistic() const {
    Log(TLogLevel::INFO, "TotalFilesFound=%d", TotalFilesFound);
    Log(TLogLevel::INFO, "TotalFoldersFound=%d", TotalFoldersFound);
    Log(TLogLevel::INFO, "TotalVolumesFound=%d", TotalVolumesFound);
    Log(TLogLevel::INFO, "TotalDisksFound=%d", TotalDisksFound);
    Log(TLogLevel::INFO, "TotalBytesFound=%d", TotalBytesFound);
    // The carving lines appear only for a count above zero, so the WARNING means files really were
    // left out.
    if (CarvedFilesLeftOut > 0) {
        Log(TLogLevel::WARNING, "CarvedFilesLeftOut=%d CarvedBytesLeftOut=%d", CarvedFilesLeftOut,
            CarvedBytesLeftOut);
    }
    if (CarvedFilesEndUnknown > 0) {
        Log(TLogLevel::INFO, "CarvedFilesEndUnknown=%d", CarvedFilesEndUnknown);
    }
}

}  // namespace kv
