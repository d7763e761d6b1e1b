// The block map of an ext2/3 file lies among its data. A file written in one
// run has its 12 direct blocks, then the indirect block that lists the next
// block size / 4 blocks, then those blocks; after them the double indirect
// block, which lists indirect blocks, and its first indirect block, then
// data again, a further indirect block before each next block size / 4 data
// blocks, and likewise with the triple indirect block. ext3 clears a deleted
// file's block map in its inode, so carving is what finds the file; but
// taken as one run of the disk it holds its indirect blocks as data from the
// 13th block on.
//
// Given where a carved file starts on such a volume, this finds the file's
// block-map blocks and reads them: the indirect block where the layout puts
// it (after the 12th block), the double and triple indirect blocks after
// the last data block of the tree before them (or where mke2fs and debugfs
// put them: at the first block after the map before them that the file
// does not hold), each holding block numbers of the volume whose first is
// the block right after it (an indirect block's mostly follow one
// another). Their entries give every data block,
// so the data is followed wherever it lies: past the next block group's
// own blocks (its superblock copy, descriptors, bitmaps and inode table),
// around blocks of other files, back into free blocks earlier on the
// volume, and over holes (an entry 0: a block of zeros the file system
// never wrote). Zero entries that no further map follows end the file.
// Where no block map is found where the layout puts it, it is looked up
// among the blocks the scan has read (blockmapindex.h), by the block the
// file's data goes on at, as the Linux kernel lays a file out: its data on
// from the 12th block, its maps apart. Where none is found either, the
// file is taken as one run from there on. A file of no more than 12 blocks has no map:
// where a group begins among its blocks, the rest follow the group's own
// blocks, as the superblock tells them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kv {

class TBlockMapIndex;
class TComfortDataStream;

// Bytes [start, start + length) of the scanned disk; a start of kHoleRun is
// a hole: length bytes of zeros that lie nowhere.
struct TDiskRun {
    int64_t start = 0;
    int64_t length = 0;

    bool hole() const { return start < 0; }
    bool operator==(const TDiskRun&) const = default;
};

constexpr int64_t kHoleRun = -1;

// Which block groups of an ext2/3 volume hold a copy of the superblock:
// every one; with sparse copies groups 0, 1 and the powers of 3, 5 and 7;
// or, with sparse_super2, group 0 and the (up to) two its superblock names.
struct TSuperCopies {
    bool sparse = false;
    bool named = false;  // sparse_super2: only the groups below
    int64_t backups[2] = {0, 0};

    bool holds(int64_t group) const;
    // The groups after 0 of a volume of groups groups that hold a copy, in
    // the order mke2fs lists them (sparse_super2: as the superblock names
    // them, up to the first that is not a group).
    std::vector<int64_t> backupGroups(int64_t groups) const;
};

// The geometry of the ext2/3 volume a scan carves on.
struct TBlockMapGeometry {
    int64_t volumeOffset = 0;  // the volume's first byte on the scanned disk
    int64_t blockSize = 0;     // 1024 to 65536
    int64_t blockCount = 0;    // the volume's blocks; 0 when not known
    // Blocks per group (0 when not known); groups begin at block 1 on
    // volumes of 1 KiB blocks, at block 0 on others.
    int64_t blocksPerGroup = 0;
    // A block group's own blocks at its start, where the superblock tells
    // them (0: not known): a copy of the superblock with the descriptor
    // table and its reserve, in the groups that hold one; then the bitmaps
    // and the inode table, in every group.
    int64_t superCopyBlocks = 0;
    // Of those, the copy and the descriptor table without its reserve: the
    // blocks the volume's making always writes, over whatever lay there
    // (0: not known).
    int64_t writtenCopyBlocks = 0;
    TSuperCopies superCopies = {};
    int64_t groupTableBlocks = 0;
    // With flexible groups, each group's own blocks at its start as the
    // descriptor table places the bitmaps and inode tables (empty: the
    // layout above).
    std::vector<int64_t> ownBlocks = {};
    // The blocks the scan has read so far that may be block maps, where a
    // file's map is looked up when it is not where mke2fs puts it (none:
    // not looked up).
    const TBlockMapIndex* mapIndex = nullptr;
    // Reads a block the walk looks at (count bytes at a disk offset) apart
    // from the stream, where reading it through the stream would read much
    // more: false where it is read through the stream (none: always).
    std::function<bool(int64_t offset, int64_t count, std::vector<uint8_t>& bytes)> readAside = {};

    // The blocks at the start of group (from 0) that no file holds.
    int64_t groupOwnBlocks(int64_t group) const;
    // Whether the groups' own blocks are known (a group may hold none).
    bool ownBlocksKnown() const { return !ownBlocks.empty() || superCopyBlocks > 0; }
};

// Where a carved file's bytes lie.
struct TFileLayout {
    // Data and holes in the file's order.
    std::vector<TDiskRun> runs;
    // The block-map blocks read: the file's own blocks, which hold no data.
    std::vector<TDiskRun> mapBlocks;
    // Why the bytes saved may not be the file's although its block map was
    // read: a map block missing where the map leads, or a map that ends
    // before the length its format states. Empty when nothing is known.
    std::string doubt;
};

// Blocks of zeros among a file's 12 direct blocks that the volume left
// unwritten (mke2fs -d and sparse copies write none): the direct blocks
// after them, and the block map, come that many blocks earlier on the disk.
struct TDirectHoles {
    int64_t at = 0;      // the file's blocks before them
    int64_t blocks = 0;  // how many (0: none)
};

// The layout of a carved file that starts at start. span: the file ends at
// stop, a place on the disk (an end mark found, the next file's start), or
// where its block map ends before. Otherwise stop − start + 1 is the file's
// length (a header's claim), which the runs hold wherever its blocks lie. A
// file that does not start on a block of the volume is one run.
TFileLayout carvedFileLayout(TComfortDataStream& stream, const TBlockMapGeometry& geometry,
                             int64_t start, int64_t stop, bool span, TDirectHoles holes = {});

// Sets the geometry's blocks per group and each group's own blocks from the
// volume's superblock, when it is one of the geometry's block size.
void readBlockGroups(TComfortDataStream& stream, TBlockMapGeometry& geometry);

// The bytes of each superblock copy with its descriptor table
// (writtenCopyBlocks), in the disk's order: none where they are not known.
// Group 0's copy begins at the volume's byte 1024.
std::vector<TDiskRun> writtenCopyRuns(const TBlockMapGeometry& geometry);

// The geometry of an ext2/3 volume at volumeOffset that was not read (its
// reader does not read meta groups), from its superblock; none where no
// superblock lies there, or its features place files' data elsewhere than
// their block maps say (extents, data inside inodes).
std::optional<TBlockMapGeometry> unreadVolumeBlockMap(TComfortDataStream& stream,
                                                      int64_t volumeOffset);

// The runs as a walk over the file's bytes reads them: zeros its block map
// lists after its last data block (within the last map block's reach) end
// them as a hole, which the volume reads as zeros.
std::vector<TDiskRun> carvedFileRuns(TComfortDataStream& stream, const TBlockMapGeometry& geometry,
                                     int64_t start, int64_t stop, bool span,
                                     TDirectHoles holes = {});

}  // namespace kv
