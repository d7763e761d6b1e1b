// A file's data as a list of runs, and the one reader that turns such a list
// into bytes.
//
// A reader of a file system describes where a file's content lies as runs of
// allocation units (clusters, blocks): logical start in the file, physical
// start on the medium and length. A sparse run has no physical place and
// reads as zeros. The list is kept in ascending logical order; a logical unit
// no run covers is missing (a broken chain, an index that could not be read).
//
// TExtentReader reads a byte range of such a list from a disk. Every byte of
// the request is defined afterwards: what could not be read (a missing unit, a
// run that leaves the medium or the bounds the caller set, a failed disk
// request) is zeros and is counted in the result, never reported as read.
//
// Compressed data (NTFS) sits on top: the caller asks the list which units of
// a compression unit are allocated, reads them through the reader and
// decompresses. A valid length cut (NTFS' initialized size) makes the bytes
// past it read as zeros without touching the medium.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine/readdoubts.h"

namespace kv {

class TDisk;

struct TExtent {
    static constexpr int64_t Sparse = -1;

    int64_t logical = 0;   // first unit of the run in the file
    int64_t physical = 0;  // first unit on the medium; Sparse for a run of zeros
    int64_t length = 0;    // units

    bool isSparse() const { return physical == Sparse; }
    int64_t logicalEnd() const { return logical + length; }
};

class TExtentList {
public:
    explicit TExtentList(int64_t unitSize);

    // Appends a run after the runs already held. A run that would overlap
    // them, lies before them, has no length or a negative start, or whose
    // end does not fit in 64 bits is refused (false). A run that continues
    // the last one on the medium (or a sparse run after a sparse run) is
    // merged into it.
    bool add(int64_t logical, int64_t physical, int64_t length);
    bool addSparse(int64_t logical, int64_t length) {
        return add(logical, TExtent::Sparse, length);
    }
    void clear();

    int64_t unitSize() const { return unitSize_; }
    const std::vector<TExtent>& runs() const { return runs_; }
    bool empty() const { return runs_.empty(); }
    // The unit after the last run; 0 for an empty list.
    int64_t logicalEnd() const { return runs_.empty() ? 0 : runs_.back().logicalEnd(); }

    // The run that holds a logical unit; nullptr when no run holds it.
    const TExtent* find(int64_t logical) const;
    // How many of the units logical .. logical + count - 1 lie in runs that
    // are not sparse (NTFS: a compression unit with fewer allocated units
    // than its length is compressed; one with none is all zeros).
    int64_t allocatedUnits(int64_t logical, int64_t count) const;

    // Bytes of the file at or past validLength read as zeros and are not
    // taken from the medium; no cut by default.
    void setValidLength(int64_t bytes) { validLength_ = bytes < 0 ? 0 : bytes; }
    int64_t validLength() const { return validLength_; }

private:
    int64_t unitSize_;
    int64_t validLength_ = std::numeric_limits<int64_t>::max();
    std::vector<TExtent> runs_;
};

struct TExtentReadResult {
    // Bytes from the start of the request that were read (or are zeros of a
    // sparse run or past the valid length) before the first byte that could
    // not be read.
    int64_t leading = 0;
    // Bytes of the request that could not be read; they are zeros.
    int64_t missing = 0;
    // False when the disk handed back zeros for blocks it could not read
    // (read errors, listed bad blocks) inside a request it accepted.
    bool clean = true;
    // Where those bytes lie in the file, with the disk's reason. They count
    // as read (in leading too): the file goes on after them.
    TByteDoubts doubts;
    // Bytes were not read because the medium ends before them (an image
    // cut short, or a map that points past the end).
    bool pastMediumEnd = false;

    bool complete() const { return missing == 0; }
};

class TExtentReader {
public:
    // Physical unit p of a list lies at byte base + p x unit size of the
    // disk. Only disk bytes in [low, high) are read (high is also cut at the
    // disk's size); a run that leaves them reads as zeros there.
    TExtentReader(TDisk* disk, int64_t base, int64_t low = 0,
                  int64_t high = std::numeric_limits<int64_t>::max());

    // count bytes of the file from byte offset on.
    TExtentReadResult read(const TExtentList& list, void* buffer, int64_t count, int64_t offset);
    // The blocks read from now on lie apart from where reading goes on
    // (TDisk::readBlocksAside): a folder's blocks, read while its files are
    // listed. A part of a block is read with its whole block.
    void readAside() { aside_ = true; }

    // count bytes at a disk byte offset within the bounds: whole blocks go
    // to the disk in large requests, a partial block at either end alone.
    // The bytes read from offset on before the first failure; the rest are
    // zeros. clean as in TExtentReadResult.
    int64_t readDisk(uint8_t* out, int64_t count, int64_t offset, bool& clean);
    // The same for bytes of a file whose first lies at fileOffset: the bytes
    // the disk handed back in doubt are added to the account's doubts and
    // count as read; its clean flag and pastMediumEnd are set as they go.
    int64_t readDisk(uint8_t* out, int64_t count, int64_t offset, TExtentReadResult& account,
                     int64_t fileOffset);

private:
    int64_t readDisk(uint8_t* out, int64_t count, int64_t offset, bool& clean, TByteDoubts* doubts,
                     int64_t fileOffset);
    // n bytes at disk offset position inside one block, read aside with
    // their block; a block that cannot be read so is read as read would,
    // which hands back what can be read of it.
    bool readPartAside(uint8_t* out, int64_t n, int64_t position);
    // After a disk request of n bytes at disk offset at: notes its doubts.
    void noteDoubts(int64_t at, int64_t n, TByteDoubts& doubts, int64_t fileAt);

    TDisk* disk_;
    int64_t base_;
    int64_t low_;
    int64_t high_;
    bool aside_ = false;
};

}  // namespace kv
