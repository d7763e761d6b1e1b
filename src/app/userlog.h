// What a window shows of the program's log while an operation runs (the
// progress window's list, the diagnostics page's log): what went wrong, in
// the user's words. The program's steps and dumps stay in the log file, and
// so does what a reader says while the readers are tried in turn: a reader
// that does not take a disk the next may take is no fault of the medium.
#pragma once

#include <optional>
#include <string>

#include "foundation/logging.h"

namespace kv {

// The text to show for a logged line, or nothing. Asked on the thread that
// logs the line, as whether readers are being tried is that thread's.
std::optional<std::string> OperationLineForUser(TLogLevel level, const std::string& text);

}  // namespace kv
