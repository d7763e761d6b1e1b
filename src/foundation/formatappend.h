// FormatV's body for callers that keep their own text: the formatted text is
// appended to OUT, so a caller that formats many lines into one string
// allocates nothing once the string is long enough. On EConvertError OUT
// holds a part of the text.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "foundation/format.h"

namespace kv {

void FormatAppend(std::string& out, std::string_view format, std::span<const FmtArg> args);

}  // namespace kv
