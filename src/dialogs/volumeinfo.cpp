/*
 * Mounts a disk for a moment and describes the volume found as pairs of key and text.
 * DiskVolumeInfoRows runs the whole path: aDisk asks the mounter for a volume, VolumeInfoRows
 * writes the common rows, and addClassRows appends those of the specific file system. The rows are
 * plain strings, so they remain usable after the volume is freed.
 */
#include "dialogs/volumeinfo.h"

#include "disks/disks.h"
#include "engine/volumes.h"
#include "foundation/logging.h"
#include "fs/exfat/exfatinfo.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/ext2/ext2info.h"
#include "fs/ext2/ext2volume.h"
#include "fs/fat/fatinfo.h"
#include "fs/fat/fatvolume.h"
#include "fs/hfsplus/hfsinfo.h"
#include "fs/hfsplus/hfsvolume.h"
#include "fs/iso9660/isoinfo.h"
#include "fs/iso9660/isovolume.h"
#include "fs/ntfs/ntfsinfo.h"
#include "fs/ntfs/ntfsvolume.h"

namespace kv {

namespace {

// The volume's read-trace bitmap flag.
constexpr TVolumeFlags kUseMarkerBitmap = 0x800;

// Chooses by the class of the volume object, not by the reported TFileSystemType. The first match
// wins, and a class not listed adds nothing, so such a volume still has its common rows.
void addClassRows(const TVolume& volume, TPropertyRows& rows) {
    if (const auto* fat = dynamic_cast<const TFATVolume*>(&volume)) {
        AddFATVolumeInfo(*fat, rows);
    } else if (const auto* exfat = dynamic_cast<const TExFATVolume*>(&volume)) {
        AddExFATVolumeInfo(*exfat, rows);
    } else if (const auto* ntfs = dynamic_cast<const TNTFSVolume*>(&volume)) {
        AddNTFSVolumeInfo(*ntfs, rows);
    } else if (const auto* hfs = dynamic_cast<const THFSVolume*>(&volume)) {
        AddHFSVolumeInfo(*hfs, rows);
    } else if (const auto* ext2 = dynamic_cast<const TEXT2Volume*>(&volume)) {
        AddEXT2VolumeInfo(*ext2, rows);
    } else if (const auto* iso = dynamic_cast<const TISOVolume*>(&volume)) {
        AddISOVolumeInfo(*iso, rows);
    }
}

}  // namespace

// Both outputs are reset first, so a null disk leaves an empty volume and fsNone instead of an
// earlier result. A volume already held in the argument is freed by this.
void aDisk(TRecoveryMounter& mounter, TDisk* disk, std::unique_ptr<TVolume>& volume,
           TFileSystemType& type) {
    volume.reset();
    type = fsNone;
    if (!disk) {
        return;
    }
    TLogger& logger = globalLogger();
    logger.LogFmt(TLogLevel::INFO, "TFormDiskInfo.aDisk: %s", disk->getName());
    if (mounter.automount(disk, false, type, volume)) {
        logger.LogFmt(TLogLevel::INFO, "TFormDiskInfo.aDisk: %s successfully mounted",
                      disk->getName());
    }
}

// The type is used only for the file system's name, so it must be the one reported for this
// volume. Row order is fixed: common rows first, then those of the class.
TPropertyRows VolumeInfoRows(const TVolume& volume, TFileSystemType type) {
    TPropertyRows rows;
    rows.emplace_back("diskinfo_volumename", volume.getName());
    rows.emplace_back("diskinfo_volumefs", FileSystemName(type));
    // A volume without a disk has no disk row, rather than an empty one.
    if (volume.getDisk()) {
        rows.emplace_back("diskinfo_volumedisk", volume.getDisk()->getName());
    }
    rows.emplace_back("diskinfo_volumeallocblocksize", std::to_string(volume.getAllocBlockSize()));
    rows.emplace_back("diskinfo_volumeDiskOffset", std::to_string(volume.getDiskOffset()));
    rows.emplace_back("diskinfo_volumeFirstAllocBlockOfs",
                      std::to_string(volume.getFirstAllocBlockOffset()));
    // The flag is given as the text "1" or "0".
    rows.emplace_back("diskinfo_volumeUseMarkerBitmap",
                      volume.hasFlags(kUseMarkerBitmap) ? "1" : "0");
    addClassRows(volume, rows);
    return rows;
}

TPropertyRows DiskVolumeInfoRows(TRecoveryMounter& mounter, TDisk* disk) {
    if (!disk) {
        return {};
    }
    globalLogger().Log(TLogLevel::INFO, "TFormDiskInfo.ShowVolumeInfo");
    std::unique_ptr<TVolume> volume;
    TFileSystemType type = fsNone;
    aDisk(mounter, disk, volume, type);
    // The rows are built while the local volume is still alive; it is freed as the function
    // returns. A failed mount gives an empty list.
    return volume ? VolumeInfoRows(*volume, type) : TPropertyRows{};
}

}  // namespace kv
