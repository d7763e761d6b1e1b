// The ext2/ext3 analyser's scans over a small hostile disk: the engine's
// deleted-files, lost-volumes and lost-files scans, and what the analyser
// does with each superblock it meets: probe every sector the input gives for
// a superblock copy, and on each volume found rebuild the tree from its
// directory inodes and list its deleted inodes. Every result is walked like a
// save.
#include <algorithm>
#include <set>
#include <vector>

#include "engine/volumes.h"
#include "fs/ext2/ext2analyser.h"
#include "fs/ext2/ext2volume.h"
#include "support/fuzzdisk.h"
#include "support/fuzzscan.h"
#include "support/fuzztree.h"

namespace {

constexpr size_t kMaxVolumesPerInput = 4;

void ScanVolume(kv::TDisk& disk, kv::TEXT2Analyser& analyser, const kv::TEXT2Probe& probe,
                int64_t diskOfs) {
    kv::TEXT2Volume volume(&disk, nullptr);
    volume.setDiskOffset(probe.volOfs);
    volume.superblockofs = diskOfs - probe.volOfs;
    volume.sbGroup = probe.groupNo;
    if (!volume.mount(false)) {
        return;
    }
    kv::TDummyVolumeItem tree("Lost", &volume, true);
    analyser.recovertree(volume, tree);
    kvfuzz::WalkTree(&tree);
    kv::TDummyVolumeItem deleted("Deleted", &volume, true);
    analyser.recoverdeleted(volume, deleted);
    kvfuzz::WalkTree(&deleted);
}

void ScanDisk(kvfuzz::TFuzzDisk& disk) {
    if (!disk.open(false)) {
        return;
    }
    kv::TEXT2Analyser analyser(nullptr);
    std::set<int64_t> volumes;
    std::vector<uint8_t> buffer(kv::EXT2SuperblockSize);
    for (const uint64_t sector : disk.listedSectors()) {
        const auto diskOfs = static_cast<int64_t>(sector * kvfuzz::kSector);
        if (volumes.size() >= kMaxVolumesPerInput ||
            diskOfs + kv::EXT2SuperblockSize > disk.getSize()) {
            break;
        }
        if (!disk.read(kv::EXT2SuperblockSize, buffer.data(), static_cast<uint64_t>(diskOfs))) {
            continue;
        }
        kv::TEXT2Probe probe;
        if (analyser.probeSuperblock(&disk, buffer.data(), kv::EXT2SuperblockSize, diskOfs,
                                     probe) &&
            volumes.insert(probe.volOfs).second) {
            ScanVolume(disk, analyser, probe, diskOfs);
        }
    }
    disk.close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const kvfuzz::TScanChoice choice = kvfuzz::FuzzScan(
        kv::fsEXT2, data, size,
        {kvfuzz::kTargetScan, kv::scanDeletedFiles, kv::scanLostVolumes, kv::scanLostFiles});
    if (choice.scan == kvfuzz::kTargetScan) {
        kvfuzz::TFuzzDisk scanned(data, size, kvfuzz::kScanDiskLimit);
        ScanDisk(scanned);
    }
    return 0;
}
