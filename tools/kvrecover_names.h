// kvrecover prints text that came from a medium (names, labels, paths,
// readers' notices) through the foundation's escaping.
#pragma once

#include "foundation/printablename.h"

namespace kvtool {

using kv::PrintableName;

}  // namespace kvtool
