// The block map of an ext2/3 file lies among its data. A file written in one
// run has its 12 direct blocks, then the indirect block that lists the next
// block size / 4 blocks, then those blocks; after them the double indirect
// block and its first indirect block, then data again, a further indirect
// block before each next block size / 4 data blocks, and likewise with the
// triple indirect block. ext3 clears a deleted file's block map in its inode,
// so carving is what finds the file; but taken as one run of the disk it
// holds its indirect blocks as data from the 13th block on.
//
// Given where a carved file starts on such a volume, this finds the block-map
// blocks inside it: each one found where the layout puts it and holding the
// numbers of the blocks that follow it (its first entry the next block's
// number, then ascending, zeros only at the end). At the first place where
// no such block is found the file is taken as one run from there on.
#pragma once

#include <cstdint>
#include <vector>

namespace kv {

class TComfortDataStream;

// Bytes [start, start + length) of the scanned disk.
struct TDiskRun {
    int64_t start = 0;
    int64_t length = 0;

    bool operator==(const TDiskRun&) const = default;
};

// The geometry of the ext2/3 volume a scan carves on.
struct TBlockMapGeometry {
    int64_t volumeOffset = 0;  // the volume's first byte on the scanned disk
    int64_t blockSize = 0;     // 1024 to 65536
};

// The runs of data of a carved file that starts at start. span: the file
// ends at stop, a place on the disk (an end mark found, the next file's
// start). Otherwise stop − start + 1 is the file's length (a header's claim),
// which the runs hold whatever block-map blocks lie between. A file that does
// not start on a block of the volume is one run.
std::vector<TDiskRun> carvedFileRuns(TComfortDataStream& stream, const TBlockMapGeometry& geometry,
                                     int64_t start, int64_t stop, bool span);

}  // namespace kv
