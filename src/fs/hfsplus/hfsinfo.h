// The geometry of a mounted HFS+ volume as property rows (key, value text)
// for the disk information window.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kv {

class THFSVolume;

void AddHFSVolumeInfo(const THFSVolume& volume,
                      std::vector<std::pair<std::string, std::string>>& rows);

}  // namespace kv
