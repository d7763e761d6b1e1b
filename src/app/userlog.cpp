#include "app/userlog.h"

#include "engine/recoverymounter.h"
#include "foundation_gui/userlines.h"

namespace kv {

std::optional<std::string> OperationLineForUser(TLogLevel level, const std::string& text) {
    // What went wrong only: the REPORT lines are the scan's set-up and sums
    // for the log file. A partition without a volume the program reads is
    // told by the window that lists it, in its own words.
    if ((level != TLogLevel::ERROR && level != TLogLevel::WARNING) || isTryingReaders() ||
        text.starts_with("Mount error on ")) {
        return std::nullopt;
    }
    return LineForUser(text);
}

}  // namespace kv
