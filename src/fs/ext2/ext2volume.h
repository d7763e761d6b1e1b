// The ext2/ext3 reader. An ext3 journal is ignored: the volume is read as
// ext2, as the file system's own tools do for a cleanly unmounted volume.
//
// TEXT2Volume checks the superblock and hands out block groups (descriptor
// table and bitmaps) and inodes on demand; TEXT2Inode maps a file's logical
// blocks through the classic block map (12 direct entries, then single-,
// double- and triple-indirect trees) and lists directories; TEXT2VolumeItem is
// one file or folder of the volume, identified by its inode number.
//
// All numbers on disk are little-endian. Every read goes through the volume's
// byte read at an offset relative to the volume start, and every number taken
// from the medium is bounded before it becomes an offset, a count or a size.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/volumes.h"
#include "foundation/common.h"

namespace kv {

class TEXT2Volume;
class TEXT2VolumeItem;

// (a + b - 1) div b.
int64_t DivRoundUp(int64_t a, int64_t b);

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
    // The inode of that number from this group's inode table; nil for inode
    // 0, an index beyond the group's inodes, or a failed read.
    std::unique_ptr<TEXT2Inode> getInode(uint32_t inodeNo);
    // The first (up to ten) descriptors at DEBUG.
    void dumpDescriptors() const;

    TEXT2Volume* volume;  // not owned
    uint32_t number;
    std::vector<TEXT2GroupDescriptor> descriptors;
    std::unique_ptr<TEXT2Bitmap> blockBitmap;
    std::unique_ptr<TEXT2Bitmap> inodeBitmap;
    uint32_t inodesInGroup = 0;
};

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
    // with what was read before it.
    int64_t readAt(void* buffer, int64_t count, int64_t offset);
    // Appends an item for every entry of this directory inode but "." and "..".
    void readDirectory(std::vector<std::unique_ptr<TEXT2VolumeItem>>& list);

    // ---- Fields of the raw inode
    uint16_t mode() const;
    uint16_t uid() const;
    uint16_t gid() const;
    uint32_t size32() const;
    // The 64-bit size: the high word at offset 108 joined to the low word.
    uint64_t size64() const;
    // The size the content reads use: the 32-bit size for a hashed-index
    // directory, else the 64-bit size.
    uint64_t contentSize() const;
    uint32_t atime() const;
    uint32_t ctime() const;
    uint32_t mtime() const;
    uint32_t dtime() const;
    uint16_t linkCount() const;
    uint32_t flags() const;
    // Entry i (0..14) of the block map.
    uint32_t blockMap(int i) const;
    uint32_t fileACL() const;
    bool isDirectory() const { return (mode() & 0xF000) == 0x4000; }
    // A symbolic link whose target text lies in the block map itself.
    bool isFastSymlink() const;

    TEXT2Volume* volume;  // not owned
    uint32_t number;
    std::array<uint8_t, RawSize> raw{};
    // Logical block of cache[0]; 0 = the cache holds no leaf index block.
    int64_t cachedFirst = 0;
    std::vector<uint32_t> cache;
    uint32_t perBlock = 0;

private:
    enum class TLookup { found, hole, failed };
    TLookup lookupBlock(int64_t logicalBlock, uint32_t& block);
    bool readIndexBlock(uint32_t pointer);
};

class TEXT2Volume : public TVolume {
public:
    // Superblock features this reader reads correctly when they are present.
    static constexpr uint32_t IncompatCompression = 0x0001;
    static constexpr uint32_t IncompatFiletype = 0x0002;
    static constexpr uint32_t IncompatRecover = 0x0004;
    static constexpr uint32_t IncompatFlexBG = 0x0200;
    static constexpr uint32_t IncompatUnderstood =
        IncompatFiletype | IncompatRecover | IncompatFlexBG;

    TEXT2Volume(TDisk* disk, TGeneralParams* params);
    ~TEXT2Volume() override;

    bool mount(bool addRootItem) override;
    // Whether a block (numbered from the volume start) is marked in use in
    // its group's block bitmap. Blocks before the first data block hold the
    // boot record and count as used; blocks of groups that cannot be loaded
    // answer false.
    bool isAllocationBlockUsed(int64_t block) override;

    // Reads and checks the superblock at superblockofs and loads the group
    // that holds the descriptor table; false when there is no usable superblock.
    bool readSuperblock();
    // Takes the superblock's fields; false (with the reason at DEBUG, or at
    // WARNING for features this reader cannot read) when it refuses them.
    bool parseSuperblock(const uint8_t* buffer, int64_t size);
    // Whether a group holds a superblock copy and the descriptor table.
    bool groupHasSuperblock(uint32_t group) const;
    // The loaded group n, or a newly built one (which replaces the group
    // loaded last); nil for a group beyond the volume or one that cannot be
    // built. The group stays valid for as long as the caller holds it.
    std::shared_ptr<TEXT2BlockGroup> getBlockGroup(uint32_t n);
    uint32_t groupOfInode(uint32_t n) const;
    // nil for 0, for a number beyond inodescount, or an unreadable inode.
    std::unique_ptr<TEXT2Inode> getInode(uint32_t n);
    // Byte offset in the volume where group n's blocks begin.
    int64_t groupStart(uint32_t n) const;

    // ---- Superblock facts
    std::array<uint8_t, 1024> superblock{};
    int64_t superblockofs = 1024;
    uint32_t sbGroup = 0;
    uint32_t revMajor = 0;
    uint32_t revMinor = 0;
    uint32_t firstDataBlock = 0;
    uint32_t blocksPerGroup = 0;
    uint32_t inodesPerGroup = 0;
    uint32_t inodeSize = 0;
    uint32_t groupCount = 0;
    uint32_t blockcount = 0;
    uint16_t blockgroupno = 0;
    uint32_t inodescount = 0;
    uint32_t featureIncompat = 0;
    uint32_t featureRoCompat = 0;
    bool sparseSuper = false;

    // Loaded groups by number; a group's holders keep it alive after the
    // volume drops it.
    std::map<uint32_t, std::shared_ptr<TEXT2BlockGroup>> groups;
    int64_t lastLoadedGroup = -1;

private:
    // The root item made by mount while no tree has taken it.
    std::unique_ptr<TEXT2VolumeItem> ownedRoot_;
};

class TEXT2VolumeItem : public TVolumeItem {
public:
    TEXT2VolumeItem(const std::string& name, uint32_t inodeNo, bool isContainer, TVolume* volume);

    void getDBSchema(TSchemaType& schema) override;
    void loadFromDB(TDBRecordSet& recordSet) override;
    void saveToDB(TDBRecordSet& recordSet, bool newRecord) override;
    int64_t getID() const override { return inode; }
    int64_t getFirstDataBlock() const override;
    uint32_t getDateModified() const override { return date_modified; }
    // The inode's change time: ext2 keeps no creation time.
    uint32_t getDateCreated() const override { return date_created; }
    uint32_t getDateLastAccess() const override { return date_lastacc; }
    std::string getAttributesText() const override;
    int64_t getFSSize() const override { return size; }
    int64_t readFileAt(void* buffer, int64_t count, int64_t offset) override;
    bool addChildren(int32_t level, int32_t maxLevel) override;
    // Restores the access and modification times and the permission bits
    // (without setuid, setgid and sticky; the owner keeps read and write).
    void PostSave(const std::string& fileName) override;

    uint32_t inode = 0;
    uint32_t acl = 0;  // the inode's mode word: file type and permission bits
    uint16_t uid = 0;
    uint16_t gid = 0;
    int64_t size = 0;
    uint32_t date_modified = 0;
    uint32_t date_lastacc = 0;
    uint32_t date_created = 0;

private:
    TEXT2Volume* ext2Volume() const;
    // Whether a child folder of this inode would repeat this folder or one
    // of its ancestors on the same volume (a loop on a damaged medium).
    bool isOnFolderChain(uint32_t inodeNo) const;
};

// Registers the ext2/ext3 volume class with the mounter.
void registerEXT2FileSystem();

}  // namespace kv
