// What a scan could not read of its range. Each engine block read tells the
// disk blocks it got in doubt; a long run of engine blocks of which nothing
// could be read, or a medium that says it is gone, may mean the medium
// stopped answering: the scan then stops there rather than read on for
// nothing, unless blocks further on still read (a bad area, which the scan
// reads through). Scattered bad sectors never stop it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "disks/disks.h"

namespace kv {

struct TScanUnread {
    // Disk blocks of the scanned range that the scan could not read: its
    // own failed reads, the blocks listed bad (read as zeros), and the rest
    // of the range after a stop.
    int64_t sectors = 0;
    // The disk block from which the medium stopped answering; -1 when the
    // scan read to the end of its range.
    int64_t stoppedAt = -1;
};

class TScanReadWatch {
public:
    // Engine blocks of which nothing could be read, one after the other,
    // that end the scan.
    static constexpr int64_t kStopAfterFailedBlocks = 1000;

    // After the read of the engine block of count disk blocks from first:
    // the read's doubts (disk blocks; those outside the engine block are
    // not its own), and whether the medium says it is gone, asked when the
    // block could not be read whole. True when the scan must stop.
    bool noteRead(uint64_t first, uint64_t count, const TReadDoubts& doubts,
                  const std::function<bool()>& gone);
    // The scan of the disk blocks [rangeFirst, rangeEnd) ended: the blocks
    // the list holds as bad were not read, and after a stop neither was the
    // rest of the range.
    TScanUnread finish(int64_t rangeFirst, int64_t rangeEnd, const TBadBlockMan* badBlocks);
    // Where the medium stopped answering; -1 while it answers.
    int64_t stoppedAt() const { return stoppedAt_; }
    // After a stop that turned out to be a bad area (blocks further on
    // still read): the scan goes on, and a new run is counted from nothing.
    void resume();
    // The medium stopped answering at the disk block, as another read than
    // the scan's own found (the body of a file found, read to be saved).
    void stopAt(int64_t block) { stoppedAt_ = block; }

private:
    // Adds the disk blocks [from, to) to the unread ones.
    void addUnread(int64_t from, int64_t to);

    // Unread disk blocks, merged: first block to the block after the last.
    std::map<int64_t, int64_t> unread_;
    int64_t stoppedAt_ = -1;
    int64_t failedRun_ = 0;
    int64_t runFirst_ = -1;
};

// Whether the medium under the disk (through its wrappers and, for a
// partition, its parent) says it is gone.
bool MediumGone(TDisk* disk);

}  // namespace kv
