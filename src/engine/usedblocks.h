// Whether bytes of a disk hold data that a volume on it uses. A tool that
// overwrites a region whose extent is only a guess (a carved file) asks first,
// so that it never destroys a live file.
#pragma once

#include <cstdint>

namespace kv {

class TDisk;
class TVolume;

// True when an allocation block that the volume counts as used holds a byte
// of [diskOfs, diskOfs + count) of the volume's disk. A volume without an
// allocation block size uses nothing; a volume that cannot answer is taken
// to use the block.
bool isRangeUsedByVolume(TVolume& volume, int64_t diskOfs, int64_t count);

// True when a volume on the disk uses a byte of the range of the disk: the
// given volume (may be nil), and the volume that mounts on each partition of
// the disk that overlaps the range.
bool isDiskRangeInUse(TDisk& disk, TVolume* volume, int64_t diskOfs, int64_t count);

}  // namespace kv
