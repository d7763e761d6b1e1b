// A carved file whose length reaches over files the same scan found whole
// (their format's end found and checked) was most likely written around
// them: its pieces lie in the gaps between them, as a file system fills the
// clusters that deleted files left free. The pieces are the file's bytes
// with the clusters of those files left out; the cluster size is the largest
// power of two (up to 64 KiB) that the distances from the file's start to
// theirs share, and smaller ones are tried after it.
#pragma once

#include <cstdint>
#include <vector>

#include "carving/indirectblocks.h"
#include "carving/offsetindex.h"
#include "carving/streamanalyser.h"

namespace kv {

// Files found whole: start -> stop (inclusive) on the disk.
using TWholeFiles = TOffsetMap;

// The runs of a file of size bytes from start whose pieces lie around the
// whole files (only those starting inside it count), in clusters of
// cluster bytes. keepLength: the file holds size bytes, its runs reaching
// past the whole files; otherwise it ends at start + size - 1 and the runs
// hold what is left. Empty when no whole file lies inside it.
std::vector<TDiskRun> piecesAround(const TWholeFiles& whole, int64_t start, int64_t size,
                                   int64_t cluster, bool keepLength);

// The cluster sizes to try for a file at start: the largest power of two
// up to 65536 that divides every distance from start to a whole file
// inside [start, end], then each half of it down to 512.
std::vector<int64_t> clusterSizesToTry(const TWholeFiles& whole, int64_t start, int64_t end);

// The cluster sizes to try for a file of size bytes from start: those of
// the whole files its pieces reach (keepLength: past its stated end too).
std::vector<int64_t> clusterSizesFor(const TWholeFiles& whole, int64_t start, int64_t size,
                                     bool keepLength);

// How many whole files start inside [start, end].
int32_t wholeFilesInside(const TWholeFiles& whole, int64_t start, int64_t end);

// Where the whole files that start inside (start, end] begin, counted from
// start.
std::vector<int64_t> wholeFileOffsets(const TWholeFiles& whole, int64_t start, int64_t end);

// The first whole file that starts inside (start, end] and ends past end:
// its start; -1 when none does. A file of stated length that such a file
// runs out of cannot be read around it.
int64_t wholeFileRunningPast(const TWholeFiles& whole, int64_t start, int64_t end);

// The bytes of the disk that files found whole cover, as disjoint ranges:
// what a weak detection inside is part of.
class TCoveredRanges {
public:
    // Ranges kept; beyond it the lowest are forgotten (the scan moves on).
    static constexpr size_t MaxRanges = 65536;

    // Adds [first, last].
    void add(int64_t first, int64_t last);
    bool covers(int64_t offset) const;
    void clear() { ranges_.clear(); }
    size_t size() const { return ranges_.size(); }

private:
    TOffsetMap ranges_;  // first -> last
};

// A file's bytes through its runs on the stream (one run: contiguous; a
// hole reads as zeros).
class TRunBytes : public TFileBytes {
public:
    TRunBytes(TComfortDataStream& stream, std::vector<TDiskRun> runs);
    int64_t size() const override { return size_; }
    bool read(int64_t offset, void* out, int64_t count) override;

private:
    TComfortDataStream& stream_;
    std::vector<TDiskRun> runs_;
    int64_t size_ = 0;
};

}  // namespace kv
