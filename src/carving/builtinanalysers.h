#pragma once

#include <vector>

#include "carving/streamanalyser.h"

namespace kv {

// The file-type analysers in the carving analyser's fixed order, one
// registration row each (see streamanalyser.h): the order is the trial
// order at a block and, for a type produced by two analysers, the later one
// owns it in the registry.
const std::vector<TStreamAnalyserRow>& builtinStreamAnalysers();

}  // namespace kv
