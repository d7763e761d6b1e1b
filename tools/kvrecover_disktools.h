// The disk tools of kvrecover: image creation with its MD5 side file,
// restore, copy, refresh, disk wipe and the diagnostics scan, run with the
// engine code the window uses.
#pragma once

#include "kvrecover_options.h"

namespace kv {
class TDisk;
}

namespace kvtool {

class TMedia;

// Runs the tool the options name on the disk; the exit status (0 success,
// 1 failure or refusal).
int RunDiskTool(kv::TDisk& disk, TMedia& media, const TOptions& options);

}  // namespace kvtool
