// Overwriting the data of a found item (a deleted or lost file, a carved
// file) where it lies on its volume's disk, before its entry or record goes.
//
// The wipe promises that the item cannot be recovered, so every disk block
// that holds a byte of its data is overwritten with the wipe pattern, unless
// live data holds it: a block that the item's volume counts as used, that
// lies in its file-system structures, or that the volume of a partition of
// the disk uses. Those are left as they are and counted, so the wipe report
// can say what stayed. Where no allocation map can tell free from used, no
// block is written and every one is counted as left.
//
// The disk is written in whole blocks of the pattern, a block at most once
// however many runs of the item touch it.
#pragma once

#include <cstdint>
#include <map>

namespace kv {

class TDisk;
class TExtentList;
class TVolume;
class TWipeParams;

class TItemDataWipe {
public:
    // The item's data lies on the volume's disk. mapKnown: the volume's
    // allocation map can tell which blocks live files use.
    TItemDataWipe(TWipeParams& params, TVolume& volume, bool mapKnown);

    // Adds the disk bytes [diskOffset, diskOffset + count) of the volume's
    // disk to the data to overwrite.
    void addBytes(int64_t diskOffset, int64_t count);
    // Adds the runs of a list whose physical unit p lies at disk byte
    // base + p x unit size; sparse runs lie nowhere.
    void addRuns(const TExtentList& runs, int64_t base);

    // Overwrites the blocks added that no live data holds, in large writes,
    // with a cancel check and progress after each. The figures go to the
    // parameters (ItemBytesOverwritten, ItemBlocksKept and the run's).
    // False when a write failed or the wipe was cancelled before every
    // block was handled.
    bool run();

    int64_t bytesOverwritten() const { return bytesOverwritten_; }
    int64_t blocksKept() const { return blocksKept_; }
    bool writeFailed() const { return writeFailed_; }

private:
    bool inUse(int64_t block, int64_t count);
    // Queues one free block; writes the queue when the block does not
    // continue it or the pattern buffer is full.
    bool queue(int64_t block);
    bool flush();
    void keep(int64_t count);

    TWipeParams& params_;
    TVolume& volume_;
    TDisk* disk_;
    int64_t blockSize_;
    bool mapKnown_;
    // Disk blocks to handle: first block -> one past the last, merged.
    std::map<int64_t, int64_t> blocks_;
    int64_t pendingFirst_ = 0;
    int64_t pendingCount_ = 0;
    int64_t bytesOverwritten_ = 0;
    int64_t blocksKept_ = 0;
    bool writeFailed_ = false;
};

}  // namespace kv
