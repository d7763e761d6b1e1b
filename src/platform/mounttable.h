// The mounted file systems (/proc/self/mountinfo) and the swap areas
// (/proc/swaps). Devices are compared by device number, not by the text of a
// path, so a mount listed under another name of the same node still matches.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "foundation/unicodestream.h"  // UnescapeMountField

namespace kv {

struct TMountEntry {
    dev_t device = 0;        // the "major:minor" field
    std::string mountPoint;  // unescaped
    std::string source;      // the mounted-from text, unescaped
    std::string fsType;
};

// The entries of a mountinfo file in file order; none when it cannot be read.
std::vector<TMountEntry> ReadMountTable(const std::string& mountInfoFile);

struct TSwapEntry {
    std::string fileName;  // unescaped
    bool isPartition = false;
};

// The swap areas listed in a swaps file; none when it cannot be read.
std::vector<TSwapEntry> ReadSwapTable(const std::string& swapsFile);

}  // namespace kv
