// The recovery of kvrecover: mounts the medium (or each of its partitions)
// through the engine, optionally scans it, and saves and lists what it found.
#pragma once

#include "kvrecover_options.h"

namespace kv {
class TDisk;
}

namespace kvtool {

// Recovers the medium as the options ask and prints the summary lines; the
// exit status (0 success, 1 failure).
int RunRecovery(kv::TDisk& medium, const TOptions& options);

}  // namespace kvtool
