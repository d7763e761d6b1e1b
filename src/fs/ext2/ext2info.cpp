#include "fs/ext2/ext2info.h"

#include "fs/ext2/ext2volume.h"

namespace kv {

void AddEXT2VolumeInfo(const TEXT2Volume& volume,
                       std::vector<std::pair<std::string, std::string>>& rows) {
    rows.emplace_back("diskinfo_EXT2superblockofs", std::to_string(volume.superblockofs));
    rows.emplace_back("diskinfo_EXT2blockgroupno", std::to_string(volume.blockgroupno));
    rows.emplace_back("diskinfo_EXT2SparseSuper", volume.sparseSuper ? "1" : "0");
    rows.emplace_back("diskinfo_EXT2RevMajor", std::to_string(volume.revMajor));
    rows.emplace_back("diskinfo_EXT2RevMinor", std::to_string(volume.revMinor));
    rows.emplace_back("diskinfo_EXT2blockcount", std::to_string(volume.blockcount));
    rows.emplace_back("diskinfo_EXT2INodesPerGroup", std::to_string(volume.inodesPerGroup));
    rows.emplace_back("diskinfo_EXT2BlocksPerGroup", std::to_string(volume.blocksPerGroup));
    rows.emplace_back("diskinfo_EXT2BlockGroups", std::to_string(volume.groupCount));
    rows.emplace_back("diskinfo_EXT2INodeSize", std::to_string(volume.inodeSize));
    rows.emplace_back("diskinfo_EXT2InodesCount", std::to_string(volume.inodescount));
    // This reader always finds the descriptor table through the group number
    // that the superblock in use names (sbGroup), never by a fixed group.
    rows.emplace_back("diskinfo_EXT2useBlockGroupNoForDescriptors", "1");
}

}  // namespace kv
