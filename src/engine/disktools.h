// What the engine's disk tools (image creation and restore, copy, refresh,
// disk wipe, free-space clean-up) share: the refusals that keep them off
// disks they must not write, the chunk size they move data in, and the
// 2-second cadence of their progress reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/timers.h"

namespace kv {

class TDisk;

// Why a disk tool must not write to the disk, as a line the user can act on;
// "" when it may. Refused: no disk, a disk that holds the running system, a
// mounted disk, and a whole disk with a mounted partition. (Block devices
// are opened for writing exclusively as well, so the kernel refuses one that
// was mounted after the disks were listed.)
std::string DiskWriteRefusal(TDisk* disk);

// Why the image must not be restored onto the disk: those of
// DiskWriteRefusal, and a disk that is the image file or holds it; "" when
// it may. Checked before anything is written to the disk.
std::string RestoreRefusal(TDisk* disk, const std::string& imageFileName);

// Why the source must not be copied onto the destination: a destination that
// is the source or shares its blocks, and those of DiskWriteRefusal; "" when
// it may.
std::string CopyRefusal(TDisk* source, TDisk* destination);

// True when writing to one disk changes the other: the same disk, a wrapper
// of it, one a partition of the other, or the same device node or file.
bool DisksShareMedium(TDisk* a, TDisk* b);

// True when both paths name the same file, or the same block device.
bool SameFileOrDevice(const std::string& a, const std::string& b);

// The bytes moved per device call: the larger of the block size and the
// burst size, cut down to whole blocks; at least one block.
int64_t DiskToolChunkSize(uint32_t blockSize, int64_t burstSize);

// The sectors (blocks of the disk) in its bad-block list: those an image
// holds as zeros.
int64_t UnreadableSectorCount(const TDisk& disk);

// The lines an image's side file gives after its facts: the count of
// unreadable sectors and what became of them, then one line
// "Unreadable sectors FIRST..LAST" per range, in list order.
std::vector<std::string> BadSectorLines(const TDisk& disk);

// Reads or writes size bytes of an open file at a byte offset, repeating
// short and interrupted transfers; the bytes moved (fewer on an error or at
// the end of the file).
int64_t ReadFileAt(int handle, void* buffer, int64_t size, int64_t offset);
int64_t WriteFileAt(int handle, const void* buffer, int64_t size, int64_t offset);

// Tells when the next progress report of a disk tool is due: at most one
// every 2 seconds, counted from the start of the operation.
class TProgressCadence {
public:
    static constexpr int64_t IntervalMs = 2000;

    explicit TProgressCadence(TMicrosecondClock clock) : watch_(std::move(clock)) {
        watch_.Start();
    }
    // True when 2 seconds passed since the start or the last restart.
    bool due() {
        watch_.Stop();
        return watch_.ElapsedMilliSeconds() >= IntervalMs;
    }
    void restart() { watch_.Start(); }

private:
    TStopWatch watch_;
};

}  // namespace kv
