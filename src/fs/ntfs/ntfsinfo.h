// The geometry of a mounted NTFS volume as property rows (key, value text)
// for the disk information window.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kv {

class TNTFSVolume;

void AddNTFSVolumeInfo(const TNTFSVolume& volume,
                       std::vector<std::pair<std::string, std::string>>& rows);

}  // namespace kv
