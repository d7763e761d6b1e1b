/*
 * Reports what a mount left in the volume object as key and value text, appending to the caller's
 * rows and reading nothing from the disk.
 */
#include "fs/hfsplus/hfsinfo.h"

#include "fs/hfsplus/hfsbtree.h"
#include "fs/hfsplus/hfsvolume.h"

namespace kv {

void AddHFSVolumeInfo(const THFSVolume& volume,
                      std::vector<std::pair<std::string, std::string>>& rows) {
    rows.emplace_back("diskinfo_HFSVolumeNameFound", volume.volumeNameFound ? "1" : "0");
    rows.emplace_back("diskinfo_HFSAllocBlockCount", std::to_string(volume.allocBlocks));
    rows.emplace_back("diskinfo_HFSRFARecursiveCounter",
                      std::to_string(volume.RFARecursiveCounter));
    // The tree is absent until a mount has got as far as the catalog, and the row then shows 0.
    rows.emplace_back("diskinfo_HFSRecCatFileNodeSize",
                      std::to_string(volume.catalogTree ? volume.catalogTree->header.nodeSize : 0));
    rows.emplace_back("diskinfo_HFSAllocFileContentsSize",
                      std::to_string(volume.allocationBitmapSize));
    rows.emplace_back("diskinfo_HFSVolumeHeaderOfs", std::to_string(volume.volumeHeaderOfs));
}

}  // namespace kv
