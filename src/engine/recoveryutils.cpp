#include "engine/recoveryutils.h"

namespace kv {

void TRecoveryStatistic::reset() {
    TotalFilesFound = 0;
    TotalFoldersFound = 0;
    TotalVolumesFound = 0;
    TotalDisksFound = 0;
    TotalBytesFound = 0;
}

void TRecoveryStatistic::logStatistic() const {
    Log(TLogLevel::INFO, "TotalFilesFound=%d", TotalFilesFound);
    Log(TLogLevel::INFO, "TotalFoldersFound=%d", TotalFoldersFound);
    Log(TLogLevel::INFO, "TotalVolumesFound=%d", TotalVolumesFound);
    Log(TLogLevel::INFO, "TotalDisksFound=%d", TotalDisksFound);
    Log(TLogLevel::INFO, "TotalBytesFound=%d", TotalBytesFound);
}

}  // namespace kv
