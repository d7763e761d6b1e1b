// The geometry of a mounted FAT volume as property rows (key, value text) for
// the disk information window.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kv {

class TFATVolume;

void AddFATVolumeInfo(const TFATVolume& volume,
                      std::vector<std::pair<std::string, std::string>>& rows);

}  // namespace kv
