// Log lines shown in a window's own log view (the SMART window, the disk
// diagnostics page): the user reads them there, so they carry no internal
// names. A line that names where it comes from ("TPartition > ...") is shown
// without that prefix; a line that only traces the program's own steps
// ("TFormSMART.SetDisk: ...", "TDisk.close ...") is left to the log file.
#pragma once

#include <optional>
#include <string>

namespace kv {

// The text to show for a log line, or nothing when it is not for the user.
std::optional<std::string> LineForUser(const std::string& text);

}  // namespace kv
