// Whether bytes of a disk hold data that a volume on it uses. A tool that
// overwrites a region whose extent is only a guess (a carved file) asks first,
// so that it never destroys a live file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

namespace kv {

class TDisk;
class TPartition;
class TRecoveryMounter;
class TVolume;

// True when an allocation block that the volume counts as used holds a byte
// of [diskOfs, diskOfs + count) of the volume's disk, or a byte lies between
// the volume's start and its first allocation block (the file system's own
// structures). A volume without an allocation block size uses nothing; a
// volume that cannot answer is taken to use the block.
bool isRangeUsedByVolume(TVolume& volume, int64_t diskOfs, int64_t count);

// True when a volume on the disk uses a byte of the range of the disk: the
// given volume (may be nil), and the volume that mounts on each partition of
// the disk that overlaps the range.
bool isDiskRangeInUse(TDisk& disk, TVolume* volume, int64_t diskOfs, int64_t count);

// The same question asked many times in one run (a wipe of many carved
// files): each partition is mounted the first time a range overlaps it and
// its volume kept until the object goes, instead of a mount per question.
// Only right while the run writes no block that a partition's volume uses,
// which is what the question guards.
class TUsedRangeCheck {
public:
    TUsedRangeCheck();
    ~TUsedRangeCheck();
    TUsedRangeCheck(const TUsedRangeCheck&) = delete;
    TUsedRangeCheck& operator=(const TUsedRangeCheck&) = delete;

    bool isDiskRangeInUse(TDisk& disk, TVolume* volume, int64_t diskOfs, int64_t count);
    // A volume the run also asks about for ranges of its own disk (the
    // volume the engine has open, whose files are live whatever a found
    // volume's map says); stays the caller's.
    void setLiveVolume(TVolume* volume) { liveVolume_ = volume; }

private:
    // The partition's volume, mounted on first use; nil when none mounts.
    TVolume* partitionVolume(TPartition* partition);

    TVolume* liveVolume_ = nullptr;
    std::unique_ptr<TRecoveryMounter> mounter_;
    // Declared after the mounter, so the volumes go first.
    std::map<TPartition*, std::unique_ptr<TVolume>> volumes_;
};

}  // namespace kv
