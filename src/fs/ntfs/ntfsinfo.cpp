/*
 * Appends a volume's properties to a list the caller owns, as pairs of a key and its value in
 * text. The volume's own values come first, then those of its NTFS parameters, and the order of
 * the calls is the order of the rows. Nothing is cleared or sorted, so rows already in the list
 * stay in front.
 */
#include "fs/ntfs/ntfsinfo.h"

#include "disks/disks.h"
#include "foundation/hashtables64.h"
#include "fs/ntfs/ntfsvolume.h"

namespace kv {

void AddNTFSVolumeInfo(const TNTFSVolume& volume,
                       std::vector<std::pair<std::string, std::string>>& rows) {
    rows.emplace_back("diskinfo_NTFSSkipBadMarkedClus", volume.NTFSSkipBadMarkedClus ? "1" : "0");
    rows.emplace_back("diskinfo_NTFSclusbitmapsize", std::to_string(volume.clusbitmap.size()));
    // Without a pool its row is left out, which differs from a pool that is there and counts 0.
    if (volume.recordPoolPMFTNo) {
        rows.emplace_back("diskinfo_NTFSRecordPoolPMFTNo",
                          std::to_string(volume.recordPoolPMFTNo->count()));
    }
    if (volume.recordPoolSMFTNo) {
        rows.emplace_back("diskinfo_NTFSRecordPoolSMFTNo",
                          std::to_string(volume.recordPoolSMFTNo->count()));
    }
    const TNTFSParams* params = volume.ntfsparams.get();
    // The rows added so far stay in the list; those below need the parameters.
    if (!params) {
        return;
    }
    rows.emplace_back("diskinfo_NTFSBootSeecValid", params->BootSecValid ? "1" : "0");
    rows.emplace_back("diskinfo_NTFSBytesPerClus", std::to_string(params->BytesPerClus));
    rows.emplace_back("diskinfo_NTFSBytesPerFileRecord",
                      std::to_string(params->BytesPerFileRecord));
    rows.emplace_back("diskinfo_NTFSBytesPerIndexBlock",
                      std::to_string(params->BytesPerIndexBlock));
    rows.emplace_back("diskinfo_NTFSMetaMftStartLcn", std::to_string(params->MetaMftStartLcn));
    rows.emplace_back("diskinfo_NTFSMetaMftMirrorStartLcn",
                      std::to_string(params->MetaMftMirrorStartLcn));
    rows.emplace_back("diskinfo_NTFSCountOfClusters", std::to_string(params->CountOfClusters));
    // In blocks of the volume's disk; a volume without a disk (or a disk
    // without a block size) has no such count.
    const TDisk* disk = volume.getDisk();
    const uint32_t blockSize = disk ? disk->getBlockSize() : 0;
    // The row is written even when the count is unknown, then as 0. With 1048576 bytes and blocks
    // of 512 it says 2048; the division drops a partial block.
    rows.emplace_back("diskinfo_NTFSTotalSectors",
                      std::to_string(blockSize ? params->TotalBytes / blockSize : 0));
}

}  // namespace kv
