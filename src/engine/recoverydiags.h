// The disk diagnostics scan: a read-only surface scan of one disk on the
// calling (main) thread, which tells its owner the kind of every block
// (unknown, used, file-system metadata, free, bad, partition table) so that
// a block map can be painted. Unreadable blocks go into the disk's bad-block
// list while it runs; used and free blocks are told by the volume of the
// partition the scan is passing through, mounted with the engine's mounter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/recoverymounter.h"
#include "foundation/ranges.h"
#include "foundation/timers.h"

namespace kv {

class TDisk;
class TVolume;

enum TDiskBlockKind : int32_t {
    dbkUnknown = 0,         // not classified, or unreadable but not listed bad
    dbkUsed = 1,            // used by the file system
    dbkMetadata = 2,        // file-system structures, or before the volume starts
    dbkFree = 3,            // free in the file system
    dbkBad = 4,             // in the disk's bad-block list
    dbkPartitionTable = 5,  // where the partition tables lie
};
inline constexpr int DiskBlockKindCount = 6;

// The translation key of the kind's legend text ("diskdiag_useddiskblock" ...);
// that of unknown for a value outside.
const char* DiskBlockKindTextKey(int32_t kind);

class TRecoveryDiags {
public:
    static constexpr int64_t DefaultScanBurstSize = 8388608;
    static constexpr int BurstSizeListLength = 16;
    static constexpr int64_t IdleIntervalMs = 500;
    static constexpr int64_t ProgressIntervalMs = 1000;

    using TNotifyEvent = std::function<void(TRecoveryDiags* sender)>;
    using TBlockInfoEvent =
        std::function<void(TRecoveryDiags* sender, TDiskBlockKind kind, int64_t block)>;
    using TProgressEvent = std::function<void(TRecoveryDiags* sender, int32_t speedMB,
                                              int64_t scanBlock, int64_t blockCount)>;
    // The end of a try to mount the disk or partition under the scan: a
    // volume is mounted (getVolume) or none was taken.
    using TMountEvent = std::function<void(TRecoveryDiags* sender, TDisk* disk, bool mounted)>;

    // The clock drives the idle and progress cadence; tests step their own.
    explicit TRecoveryDiags(TMicrosecondClock clock = {});
    ~TRecoveryDiags();
    TRecoveryDiags(const TRecoveryDiags&) = delete;
    TRecoveryDiags& operator=(const TRecoveryDiags&) = delete;

    // Sets the disk and resets the scan. Refused (logged) while a run goes
    // on: an event handler must not pull the disk from under the loop.
    void setDisk(TDisk* disk);
    TDisk* getDisk() const { return Disk; }
    // Bytes per burst. Refused while a run goes on; a run uses whole blocks,
    // at least one.
    void setScanBurstSize(int64_t bytes);
    int64_t getScanBurstSize() const { return scanBurstSize; }
    // The burst sizes to choose from (the block size times 1 to 32768) as
    // texts, and the index of the current size (0 without a disk).
    void fillScanBurstSizeList(std::vector<std::string>& strings, int& selectedIndex);
    void SetSelectedIdxScanBurstSize(int index);

    // Back to block 0; the mounted volume is freed. Refused while running.
    void resetScan();
    // Reports the listed bad blocks and the partition tables and, for a
    // disk that is not a whole physical disk, mounts its volume.
    void automount();
    // Kind bad for every block of the disk's bad-block list.
    void reportBadBlocks();
    // Follows the scan position with the mounted volume: the partition the
    // scan is in, or the disk itself when it is a logical disk or a whole
    // disk without partitions.
    void mountVolume();
    // Whether the scan position lies on the disk (sets VolumeBaseBlock).
    bool isBlockInDisk(TDisk* disk);

    // Reads from the scan position to the end, or until a pause or stop.
    void startScan();
    void pauseScan();
    void stopScan();

    int64_t getScanBlock() const { return ScanBlock; }
    bool isRunning() const { return Running; }
    // Whether the mounted volume's structures are being told (at a mount,
    // before or during a run); the owner's idle events come meanwhile.
    bool isReportingMetadata() const { return reportingMetadata_; }
    bool isPaused() const { return Paused; }
    bool isFinished() const { return Finished; }
    TVolume* getVolume() const { return Volume.get(); }
    // The file system of the mounted volume; fsNone without one.
    TFileSystemType getVolumeType() const { return Volume ? VolumeType : fsNone; }
    int64_t getVolumeBaseBlock() const { return VolumeBaseBlock; }
    bool hasVolumeChanged() const { return VolumeChanged; }
    // The volumes a reader mounted whose structures cannot lie on their
    // medium, left unused (their blocks are unknown): the first block of
    // their disk on the scanned disk, their file system, and why. Cleared
    // at each reset.
    struct TMountRefusal {
        int64_t baseBlock = 0;
        TFileSystemType type = fsNone;
        std::string reason;
    };
    const std::vector<TMountRefusal>& getMountRefusals() const { return MountRefusals; }

    TBlockInfoEvent OnBlockInfo;
    TNotifyEvent OnScanStarted;
    TNotifyEvent OnScanPaused;
    TNotifyEvent OnStateChanged;
    TNotifyEvent OnFinished;
    TNotifyEvent OnIdle;
    TProgressEvent OnProgress;
    TMountEvent OnVolumeMount;

private:
    void blockInfo(TDiskBlockKind kind, int64_t block);
    void forgetVolume();
    void tryMount(TDisk* candidate);
    void mountFailed(TDisk* candidate);
    // The mounted volume's structures, within the medium's blockCount blocks.
    void takeMetadataRanges(int64_t blockCount);
    // Kind metadata for every block of those structures.
    void reportMetadata();
    // OnIdle when the idle interval has passed.
    void idleIfDue();
    // A run goes on, or a mount tells the volume's structures: the disk,
    // the position and the volume must stay.
    bool busy() const { return Running || reportingMetadata_; }
    // The kinds of the burst of n blocks at first that was just read.
    void classifyBurst(int64_t first, int64_t n, bool readOk);
    TDiskBlockKind volumeBlockKind(int64_t block);
    // The blocks of the next burst: at most the burst size, to the disk's end
    // or the next partition boundary.
    int64_t burstLength(int64_t blockCount) const;
    void afterBurst();
    void endRun();

    TDisk* Disk = nullptr;
    int64_t ScanBlock = 0;
    int64_t scanBurstSize = DefaultScanBurstSize;
    int64_t BurstBlocks = 0;
    std::vector<int64_t> BurstSizeList;
    TDisk* MountedDisk = nullptr;
    std::unique_ptr<TVolume> Volume;
    TFileSystemType VolumeType = fsNone;
    int64_t VolumeBaseBlock = 0;
    int PartitionIndex = 0;
    bool MountFailed = false;
    bool VolumeChanged = false;
    int64_t BlocksPerAllocBlock = 1;
    bool Running = false;
    bool Paused = false;
    bool StopRequested = false;
    bool Finished = false;
    bool reportingMetadata_ = false;
    std::vector<TMountRefusal> MountRefusals;
    int64_t LastProgressBlock = -1;
    int32_t SpeedMB = 0;
    int64_t progressCount_ = 0;
    // The mounted volume's own structures, in blocks of its disk.
    TRangeCollection metadata_;
    // The allocation block asked last and the volume's answer.
    int64_t askedAllocBlock_ = -1;
    bool askedUsed_ = false;
    TStopWatch progressWatch_;
    TStopWatch idleWatch_;
};

}  // namespace kv
