// The on-disk structures of ext2 and ext3 and their readers: block groups
// with their descriptor table and bitmaps (TEXT2BlockGroup, TEXT2Bitmap), and
// the inode (TEXT2Inode), which maps a file's logical blocks through the
// classic block map (12 direct entries, then single-, double- and
// triple-indirect trees), reads content as a list of runs through the
// engine's extent reader and lists directories.
//
// All numbers on disk are little-endian. Every read goes through the volume
// at an offset relative to the volume start, and every number taken from the
// medium is bounded before it becomes an offset, a count or a size.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/readdoubts.h"
#include "foundation/common.h"

namespace kv {

class TEXT2Volume;
struct TExtentReadResult;
class TEXT2VolumeItem;
class TExtentList;

inline constexpr int64_t EXT2SuperblockSize = 1024;
inline constexpr int64_t EXT2DescriptorSize = 32;

// a div b, rounded up (for a >= 0 and b > 0).
int64_t DivRoundUp(int64_t a, int64_t b);

// Reads count bytes at offset of the volume from the sectors that hold
// them, without a cache line: structures read once, whose neighbours a
// line would read for nothing (an inode table after its group's bitmaps).
bool ReadEXT2Alone(TEXT2Volume& volume, uint8_t* buffer, int64_t count, int64_t offset);

// One entry of the group descriptor table; the rest of the 32 bytes is not read.
struct TEXT2GroupDescriptor {
    uint32_t blockBitmap = 0;
    uint32_t inodeBitmap = 0;
    uint32_t inodeTable = 0;
    uint16_t freeBlocks = 0;
    uint16_t freeInodes = 0;
    uint16_t usedDirs = 0;
};

// A block or inode bitmap of one group, read least significant bit first.
class TEXT2Bitmap : public TBaseObject {
public:
    static constexpr int64_t MaxSize = 100000;

    // size bytes (at most MaxSize), zero-filled.
    explicit TEXT2Bitmap(int64_t size);

    // false for a bit beyond the bitmap.
    bool isSet(int64_t bit) const;
    uint8_t* data() { return data_.data(); }
    int64_t size() const { return static_cast<int64_t>(data_.size()); }

private:
    std::vector<uint8_t> data_;
};

class TEXT2Inode;

// Whether a walk wants the inode whose first 128 bytes are raw: an inode it
// does not want is read but not made.
using TEXT2InodeFilter = std::function<bool(const uint8_t* raw)>;

// How an inode is read: with the read cache's line that holds it (the
// inodes near it are read next), or alone, only the sectors that hold it
// (reading goes on elsewhere first: the line would be pushed out before
// its other inodes are read, and read again for them).
enum class TEXT2InodeRead { withLine, alone };

// A block group: its bitmaps and, for a group that holds a superblock copy,
// the whole descriptor table. The constructor raises EFatalError when the
// group cannot be built.
class TEXT2BlockGroup : public TBaseObject {
public:
    TEXT2BlockGroup(TEXT2Volume* volume, uint32_t group);

    // The descriptor of a group, from the table of the volume's superblock
    // group (or this group's own table when it is that group or that group
    // cannot be loaded); false for a group beyond the volume or a table that
    // does not hold it.
    bool getDescriptor(uint32_t group, TEXT2GroupDescriptor& descriptor);
    // The inode of that number from this group's inode table, into the
    // caller's place (an item's constructor reads one inode per entry
    // listed: no object is made on the heap for it); false for inode 0, an
    // index beyond the group's inodes, a failed read, or one wanted refuses.
    // The volume's getInode is the one that gives an inode of its own.
    bool readInode(uint32_t inodeNo, std::optional<TEXT2Inode>& into,
                   const TEXT2InodeFilter& wanted = {},
                   TEXT2InodeRead how = TEXT2InodeRead::withLine);
    // The first (up to ten) descriptors at DEBUG.
    void dumpDescriptors() const;

    // The first of the inode's own structures (the inode itself, an index
    // block of its map) read whole where the medium could not vouch for it
    // ("its inode lies where the set's parity does not hold (block 37)");
    // empty while the medium vouched for all of them.
    std::string placeDoubt;
    void notePlaceDoubt(const char* what, const std::string& words, int64_t block);

    TEXT2Volume* volume;  // not owned
    uint32_t number;
    std::vector<TEXT2GroupDescriptor> descriptors;
    std::unique_ptr<TEXT2Bitmap> blockBitmap;
    std::unique_ptr<TEXT2Bitmap> inodeBitmap;
    uint32_t inodesInGroup = 0;
};

// Inode-table bytes read at once for the inodes of one folder's entries,
// which reads of those inodes take before the disk: read in the tables'
// order, a block once, where the entries' own order (a hashed folder's), or
// the order the folders are listed in, would read a cache line again for
// each entry whose inode lies in another one.
class TEXT2HeldInodes {
public:
    // Reads the volume's bytes [first, end) without a cache line, and holds
    // them where the medium gave them all clean.
    void hold(TEXT2Volume& volume, int64_t first, int64_t end);
    void release() { bytes_.clear(); }
    // Copies count bytes at offset of the volume where they are held.
    bool copy(int64_t offset, uint8_t* buffer, int64_t count) const;

private:
    int64_t first_ = 0;
    std::vector<uint8_t> bytes_;
};

// Reads inode inodeNo from its group's inode table, which begins at block
// inodeTable and holds inodesInGroup inodes; false (into empty) for inode
// 0, an index beyond the group's inodes, a failed read, or one wanted
// refuses.
bool ReadEXT2Inode(TEXT2Volume& volume, uint32_t inodeTable, uint32_t inodesInGroup,
                   uint32_t inodeNo, std::optional<TEXT2Inode>& into,
                   const TEXT2InodeFilter& wanted = {},
                   TEXT2InodeRead how = TEXT2InodeRead::withLine);

// The first 128 bytes of an on-disk inode, with the block-map lookup and the
// content and directory reads. Built for one operation and then freed; it
// keeps the last leaf index block it read, so a sequential read costs one
// index read per leaf block.
class TEXT2Inode : public TBaseObject {
public:
    static constexpr int RawSize = 128;
    static constexpr uint32_t FlagHashedIndex = 0x1000;

    TEXT2Inode(const uint8_t* rawInode, TEXT2Volume* volume, uint32_t inodeNo);

    // The file-system block that holds the byte at offset; false for a hole,
    // an unreadable or out-of-volume index block, or a block number at or
    // beyond the volume's block count.
    bool getBlockByOfs(uint32_t& block, int64_t offset);
    // Reads up to count bytes at offset, never past the file's size. Holes
    // read as zeros. Returns the bytes read; a read that fails part way ends
    // with what was read before it (the rest of the buffer is zeros).
    // aside: the bytes lie apart from where reading goes on (a folder's
    // blocks, read while it is listed; TExtentReader::readAside).
    int64_t readAt(void* buffer, int64_t count, int64_t offset,
                   TExtentReadResult* account = nullptr, bool aside = false);
    // Appends an item for every entry of this directory inode other than
    // its links "." and ".." and those whose inode is 0 (deleted entries).
    // A "." or ".." is a link when it leads to a folder and is one of the
    // first two entries or leads to this folder or its parent (parentInode,
    // or where the second entry leads when that is 0); any other entry of
    // such a name is a file of its own and listed. A directory
    // block that cannot be read whole ends the listing; unread then names it
    // ("block 1234"), and is left as it was otherwise.
    // A block read whole where the medium could not vouch for it is listed;
    // doubted then names the first one ("where the set's parity does not
    // hold (block 1234)").
    void readDirectory(std::vector<std::unique_ptr<TEXT2VolumeItem>>& list,
                       std::string* unread = nullptr, std::string* doubted = nullptr,
                       uint32_t parentInode = 0);
    // Holes in logical blocks: the first block in [n, end) that the map
    // does not leave out (a block it maps, or one it cannot tell because an
    // index block is unreadable or beyond the volume: no known hole), end
    // when there is none; and the first block in [n, end) that is a hole, end
    // when there is none. Whole trees left out are passed over unread.
    int64_t nextMappedBlock(int64_t n, int64_t end);
    int64_t nextHoleBlock(int64_t n, int64_t end);
    // The blocks before end that are no known hole, counted from the index
    // blocks (each read once, however often a damaged map links it).
    int64_t countMappedBlocks(int64_t end);
    // The logical block after the last one the map names (0 when it names
    // none): where the data of a file whose size no block map can reach
    // ends. An index block that cannot be read is taken to name the first
    // block it maps, so a read reaches it and names it.
    int64_t mappedEnd();
    // The first logical block of the file that its block map cannot vouch
    // for, walking the blocks the size reaches in order: the data ends at
    // an index block reached twice (a loop, or a block shared by two
    // branches), at a block or index block beyond the volume or one that
    // cannot be read, or at the first block past which the blocks mapped so
    // far (index blocks included) exceed the sectors the inode holds. The
    // reason is in why; with nothing against the map, the blocks the size
    // reaches (why empty). Each index block is read at most once.
    int64_t checkBlockMap(std::string& why);
    // The logical blocks the content size reaches.
    int64_t blocksOfSize() const;
    // The logical blocks of a file, folder or link whose map holds its
    // data: those its size reaches (its last mapped block for a size no
    // map can reach), within what checkBlockMap vouches for. 0 for a short
    // link, a device, a pipe or a socket, whose map holds no block.
    int64_t ownedBlocks();
    // Calls visit (logical, block) for each block the map names for the
    // logical blocks before limit, in logical order, an index block before
    // the blocks it maps and with the first of them. What lies below an
    // index block that cannot be read whole is passed over. The caller
    // keeps limit within ownedBlocks: no loop is met there.
    using TBlockVisitor = std::function<void(int64_t logical, uint32_t block)>;
    void forEachBlock(int64_t limit, const TBlockVisitor& visit);

    // ---- Fields of the raw inode
    uint16_t mode() const;
    uint16_t uid() const;
    uint16_t gid() const;
    uint32_t size32() const;
    // The 64-bit size: the high word at offset 108 joined to the low word.
    uint64_t size64() const;
    // The size the content reads use: the 32-bit size for a hashed-index
    // directory, the link's target size for a symbolic link, else the
    // 64-bit size.
    uint64_t contentSize() const;
    // A symbolic link's target is at most one block long (the kernel and
    // e2fsck hold it so): a larger size is damage. The 32-bit size when
    // that fits (a stray high word), else one block.
    uint64_t linkTargetSize() const;
    // The most bytes a block map can address: 12 + p + p^2 + p^3 blocks of
    // p = block size / 4 entries. A size beyond it is damage; blocks inside
    // it that the map leaves out are holes, which read as zeros, also at the
    // file's end.
    uint64_t addressableSize() const;
    // The 512-byte sectors the file holds on the volume, its index blocks
    // among them (i_blocks).
    uint32_t sectors() const;
    uint32_t atime() const;
    uint32_t ctime() const;
    uint32_t mtime() const;
    uint32_t dtime() const;
    uint16_t linkCount() const;
    uint32_t flags() const;
    // Entry i (0..14) of the block map.
    uint32_t blockMap(int i) const;
    uint32_t fileACL() const;
    bool isDirectory() const { return isDirectoryMode(mode()); }
    static bool isDirectoryMode(uint16_t mode) { return (mode & 0xF000) == 0x4000; }
    // Fields of a raw inode that a walk looks at before it makes one.
    static uint16_t rawMode(const uint8_t* raw);
    static uint32_t rawSize32(const uint8_t* raw);
    static uint32_t rawBlockMap(const uint8_t* raw, int i);
    bool isSymlink() const { return (mode() & 0xF000) == 0xA000; }
    // A symbolic link whose target text lies in the block map itself.
    bool isFastSymlink() const;

    // The first of the inode's own structures (the inode itself, an index
    // block of its map) read whole where the medium could not vouch for it
    // ("its inode lies where the set's parity does not hold (block 37)");
    // empty while the medium vouched for all of them.
    std::string placeDoubt;
    void notePlaceDoubt(const char* what, const std::string& words, int64_t block);

    TEXT2Volume* volume;  // not owned
    uint32_t number;
    std::array<uint8_t, RawSize> raw{};
    // Logical block of cache[0]; 0 = the cache holds no leaf index block.
    int64_t cachedFirst = 0;
    std::vector<uint32_t> cache;
    uint32_t perBlock = 0;

private:
    // Whether the last readAt had every sector it read from the disk.
    bool lastReadClean_ = true;
    // unreadable: an index block on the way came back from the disk with
    // sectors it could not read; unreadMap_ then holds it and its range.
    enum class TLookup { found, hole, failed, unreadable };
    TLookup lookupBlock(int64_t logicalBlock, uint32_t& block);
    // After a hole: the logical block past the hole's known range (past a
    // missing index block's whole range, else the block after it).
    int64_t holeEnd_ = 0;
    // The index block of the last unreadable lookup and the logical blocks
    // it maps.
    struct TUnreadMap {
        uint32_t block = 0;
        int64_t first = 0;
        int64_t count = 0;
    };
    TUnreadMap unreadMap_;
    // Appends the runs of logical blocks first .. last (holes as sparse
    // runs); they end before the first block that cannot be mapped. Blocks
    // an unreadable index block maps are sparse runs, and their bytes (in
    // [from, to) of the file) go to doubts.
    void addRuns(TExtentList& runs, int64_t first, int64_t last, int64_t from, int64_t to,
                 TByteDoubts& doubts);
    enum class TIndexRead { read, failed, unclean };
    // An index block into entries (host order): failed when it lies beyond
    // the volume or the disk refused the read, unclean when the disk handed
    // it back with sectors it could not read (whose entries mean nothing).
    TIndexRead readIndex(uint32_t pointer, std::vector<uint32_t>& entries);
    // The first block at or after n (and before end) that the tree below
    // pointer does not leave out; the tree has level index levels and maps
    // the blocks from first on. Trees found empty as a whole are kept in
    // empty, so a damaged map that links one tree many times is read once.
    int64_t firstMappedInTree(uint32_t pointer, int level, int64_t first, int64_t n, int64_t end,
                              std::set<uint64_t>& empty);
    // forEachBlock below pointer (level index levels above the data,
    // mapping the blocks from first on).
    void forEachBlockInTree(uint32_t pointer, int level, int64_t first, int64_t limit,
                            const TBlockVisitor& visit);
    // The last logical block the tree below pointer names (level index
    // levels, mapping the blocks from first on); -1 when it names none.
    // Trees found empty are kept in empty, as for firstMappedInTree.
    int64_t lastMappedInTree(uint32_t pointer, int level, int64_t first, std::set<uint64_t>& empty);
    // The blocks of [first, end) that the tree below pointer does not leave
    // out; the counts of whole trees are kept in counted.
    int64_t countInTree(uint32_t pointer, int level, int64_t first, int64_t end,
                        std::map<uint64_t, int64_t>& counted);
    // The walk of checkBlockMap: the blocks the size reaches, the blocks
    // the inode's sectors hold, those counted so far and the index blocks met.
    struct TMapCheck {
        int64_t needed = 0;
        int64_t budget = 0;
        int64_t counted = 0;
        std::set<uint32_t> seen;
        // Every block met so far, index blocks among them, as runs: first
        // block to the block past the run.
        std::map<uint32_t, uint64_t> claimed;
    };
    // checkBlockMap of a file whose blocks are all direct entries.
    int64_t checkDirectBlocks(TMapCheck& check, std::string& why);
    // Whether a data block (0: a hole) lies in the volume, was not met
    // before and fits the budget.
    bool checkDataBlock(uint32_t block, TMapCheck& check, std::string& why);
    // Notes a block as met; false when it was met before.
    static bool claim(uint32_t block, TMapCheck& check);
    bool countBlock(TMapCheck& check, std::string& why) const;
    // The first logical block the tree below pointer (level index levels,
    // mapping the blocks from first on) cannot vouch for; -1 when it vouches
    // for all it maps.
    int64_t checkIndexTree(uint32_t pointer, int level, int64_t first, TMapCheck& check,
                           std::string& why);
};

}  // namespace kv
