/*
 * Turns a mounted volume's geometry into key and value texts, appended to the caller's rows
 * without clearing them; numbers are written in decimal and the lookup-table switch as "1" or "0".
 */
#include "fs/fat/fatinfo.h"

#include "fs/fat/fattypes.h"
#include "fs/fat/fatvolume.h"

namespace kv {

void AddFATVolumeInfo(const TFATVolume& volume,
                      std::vector<std::pair<std::string, std::string>>& rows) {
    rows.emplace_back("diskinfo_FATBlockCount", std::to_string(volume.blockCount));
    rows.emplace_back("diskinfo_FATClusterCount", std::to_string(volume.clusterCount));
    rows.emplace_back("diskinfo_FATRootDirSize", std::to_string(volume.rootDirSize));
    rows.emplace_back("diskinfo_FATRootDirCluster", std::to_string(volume.rootDirCluster));
    rows.emplace_back("diskinfo_FATRootDirOfs", std::to_string(volume.rootDirOfs));
    rows.emplace_back("diskinfo_FATDataOfs", std::to_string(volume.VolDataOfs));
    // A volume without a loaded FAT gets neither of these two rows, so a reader of the list must
    // cope with both keys missing.
    if (volume.fat) {
        rows.emplace_back("diskinfo_FATType", FATTypeName(volume.fat->fatType));
        rows.emplace_back("diskinfo_FATUseNo", std::to_string(volume.fat->useFat));
    }
    rows.emplace_back("diskinfo_FATenableReverseLookupTable",
                      volume.enableReverseLookupTable ? "1" : "0");
}

}  // namespace kv
