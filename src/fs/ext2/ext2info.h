// The superblock facts of a mounted ext2/ext3 volume as property rows (key,
// value text) for the disk information window.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kv {

class TEXT2Volume;

void AddEXT2VolumeInfo(const TEXT2Volume& volume,
                       std::vector<std::pair<std::string, std::string>>& rows);

}  // namespace kv
