// The volume rows of the disk information window: the file system found on a
// disk or partition, mounted afresh with the window's own mounter, described
// as property rows: the fields every volume has, then the geometry of the
// reader that mounted it (FAT, exFAT, NTFS, HFS+, ext2/ext3, ISO 9660).
// Keys are untranslated "diskinfo_" keys; values are texts ready to show.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/recoverymounter.h"

namespace kv {

class TDisk;
class TVolume;

using TPropertyRows = std::vector<std::pair<std::string, std::string>>;

// Mounts the disk with the mounter (no root item). Volume nil and type
// fsNone when no reader mounts it; the volume belongs to the caller.
void aDisk(TRecoveryMounter& mounter, TDisk* disk, std::unique_ptr<TVolume>& volume,
           TFileSystemType& type);

// The rows of a mounted volume that the mounter reported as type.
TPropertyRows VolumeInfoRows(const TVolume& volume, TFileSystemType type);

// Mounts the disk and returns its rows; none when nothing mounts. The volume
// is freed before the call returns.
TPropertyRows DiskVolumeInfoRows(TRecoveryMounter& mounter, TDisk* disk);

}  // namespace kv
