// The volume descriptor a mounted ISO 9660 volume keeps, as property rows
// (key, value text) for the disk information window: the fields of the
// primary (or supplementary) descriptor and the CD-XA fields of its
// application-use area.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kv {

class TISOVolume;

void AddISOVolumeInfo(const TISOVolume& volume,
                      std::vector<std::pair<std::string, std::string>>& rows);

}  // namespace kv
