// Opening a page, file or folder with the desktop's opener ("xdg-open")
// without waiting for it, and still telling the user when it failed: the
// opener ends at once with a status when no program takes the target (no
// browser, no file manager), which a launch that does not wait never sees.
#pragma once

#include <functional>
#include <string>

namespace kv {

// How long the opener is watched; one still running then has started the
// program that shows the target.
inline constexpr int kOpenerWatchMilliseconds = 15000;

// Starts the opener on the target and returns at once. When the opener
// cannot be started, or ends with a status other than 0 (3: no program for
// the target, 4: the program failed), the failure is logged and `failed`
// is called on the main thread with the reason in the user's words. Main
// thread only; needs a running event loop to report.
void OpenWithDesktop(const std::string& target,
                     std::function<void(const std::string& reason)> failed);

}  // namespace kv
