// The ext2 analyser of the engine's scans. A lost-volumes scan turns every
// primary or backup superblock it meets into a lost partition; a lost-files
// scan turns every superblock of a volume not yet found into a found volume
// whose tree is rebuilt from all of its directory inodes (entries whose
// folder was never read go under "OrphanedFolders"); a deleted-files scan
// walks, once, every inode of the analysed ext2 volume and lists those whose
// first data block is no longer in use.
//
// ext2 leaves a deleted inode's size and block map in place, so such files
// come back whole as long as their blocks were not reused. ext3 (and ext2
// when the ext4 driver serves it) zeroes both on delete: those inodes have
// nothing left to list.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/recovery.h"
#include "fs/ext2/ext2structures.h"

namespace kv {

class TDisk;
class TEXT2Inode;
class TEXT2Volume;
class TGeneralParams;
class TVolumeItem;

// What a superblock found at a disk offset tells about its volume.
struct TEXT2Probe {
    // Byte offset of the volume's start on the disk.
    int64_t volOfs = 0;
    // Byte offset on the disk of the superblock copy found.
    int64_t superblockOfs = 0;
    uint32_t blocksPerGroup = 0;
    uint32_t blockSize = 0;
    uint16_t groupNo = 0;
    uint32_t blockCount = 0;
    // The file system's UUID (superblock bytes 0x68 to 0x77).
    std::array<uint8_t, 16> uuid{};
    // Its label, else its kind ("ext3"): what a lost partition is named.
    std::string name;
};

class TEXT2Analyser : public TAbstractAnalyser {
public:
    // Without an engine (recovery nil) the walks run without progress calls
    // and found-item events, and probes need their disk given.
    explicit TEXT2Analyser(TRecovery* recovery);
    ~TEXT2Analyser() override;

    void ScanBegin() override;
    void AnalyseBlock(const TScanBlock& block) override;
    void ScanEnd() override;
    int32_t PreferredAnalyseSize() override;
    bool SkipBlock(bool blockUsed, int64_t allocBlock) override;

    // Whether the buffer, read at byte diskOfs of disk, begins with a
    // revision-1 superblock that a volume accepts when read again from the
    // disk, and where that volume starts (not before the disk's start).
    bool probeSuperblock(TDisk* disk, const uint8_t* buffer, int64_t size, int64_t diskOfs,
                         TEXT2Probe& probe);
    // Lists every directory inode of the volume and hangs the entries below
    // rootItem: under the folder item of their parent directory, under
    // rootItem for the root directory's entries, else under
    // "OrphanedFolders/inode N" of the parent's number.
    void recovertree(TEXT2Volume& volume, TVolumeItem& rootItem);
    // Adds an item "inode N" below parentItem for every inode that looks
    // deleted (a first block, a size, and that block free) and whose block
    // map stays inside the volume; answers how many were added.
    int64_t recoverdeleted(TEXT2Volume& volume, TVolumeItem& parentItem);

    uint32_t lastBlockCount = 0;
    uint16_t lastGroupNo = 0;
    bool deletedDone = false;
    // The volumes this scan built (the engine owns them).
    std::vector<TEXT2Volume*> foundVolumes;

private:
    // Whether a superblock is a copy that lies inside a volume this scan
    // found already, with that volume's UUID, block size and block count: a
    // backup group's copy or one the journal keeps, never a volume of its own.
    bool isCopyInsideFound(const TEXT2Probe& probe) const;

    // The volumes found by superblock in this scan.
    std::vector<TEXT2Probe> probed_;

    // Whether the buffer begins with the superblock of a volume with meta
    // block groups, which this reader does not mount, whose files keep
    // their data where their block maps say (no extents), and where that
    // volume starts.
    static bool probeMetaGroupsVolume(const uint8_t* buffer, int64_t size, int64_t diskOfs,
                                      TEXT2Probe& probe);

    void addLostPartition(const TScanBlock& block, const TEXT2Probe& probe);
    void addFoundVolume(const TEXT2Probe& probe);
    // Probes the bytes at diskOfs, inside the scan block, for a superblock
    // and adds what it stands for.
    void analyseSuperblockAt(const TScanBlock& block, const uint8_t* data, int64_t size,
                             int64_t diskOfs);
    void runDeletedWalk();
    // Whether the volume's inode walks should go on (the engine's progress
    // call; true without an engine).
    bool keepWalking();
    void found(TBaseObject* object);
    // Reads every inode the volume can hold and hands the readable ones
    // that wanted takes to visit (the others are not made: a walk reads
    // thousands); logs progress under name and stops when the progress call
    // asks.
    void walkInodes(TEXT2Volume& volume, const char* name, const TEXT2InodeFilter& wanted,
                    const std::function<void(std::unique_ptr<TEXT2Inode>)>& visit);
    // The volume's inode numbers that can exist: what the superblock says,
    // but no more than its groups, or the disk behind the volume, can hold.
    static uint32_t walkLimit(const TEXT2Volume& volume);
};

// Registers the ext2 analyser with the mounter.
void registerEXT2Analyser();

}  // namespace kv
