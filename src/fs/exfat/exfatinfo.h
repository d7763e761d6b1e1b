// The geometry of a mounted exFAT volume as property rows (key, value text)
// for the disk information window.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kv {

class TExFATVolume;

void AddExFATVolumeInfo(const TExFATVolume& volume,
                        std::vector<std::pair<std::string, std::string>>& rows);

}  // namespace kv
