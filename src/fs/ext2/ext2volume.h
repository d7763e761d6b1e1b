// The ext2/ext3 reader. An ext3 journal is ignored: the volume is read as
// ext2, as the file system's own tools do for a cleanly unmounted volume.
//
// TEXT2Volume checks the superblock and hands out block groups and inodes on
// demand; TEXT2VolumeItem is one file or folder of the volume, identified by
// its inode number.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/volumes.h"
#include "foundation/common.h"
#include "fs/ext2/ext2owners.h"
#include "fs/ext2/ext2structures.h"

namespace kv {

class TEXT2Volume : public TVolume {
public:
    // Superblock features this reader reads correctly when they are present.
    static constexpr uint32_t IncompatCompression = 0x0001;
    static constexpr uint32_t IncompatFiletype = 0x0002;
    static constexpr uint32_t IncompatRecover = 0x0004;
    // The device is an ext3 volume's external journal, not a volume.
    static constexpr uint32_t IncompatJournalDevice = 0x0008;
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
    // The blocks of the file system's own structures, as blocks of the
    // volume's disk: the boot record, every superblock copy with its
    // descriptor table and reserved descriptor blocks, and each group's
    // bitmaps and inode table. False without a descriptor table.
    bool addMetadataRanges(TRangeCollection& ranges) override;
    // A run of blocks of the file system's own structures, and what it is
    // ("the inode table of group 3").
    struct TMetadataRun {
        int64_t first = 0;
        int64_t count = 0;
        std::string what;
    };
    // The runs addMetadataRanges adds, in blocks of the volume; empty
    // without a descriptor table.
    std::vector<TMetadataRun> metadataRuns();
    // The blocks that two owners claim among the volume's structures and
    // the live files and folders of its tree, found at the first call (a
    // walk of the whole tree); nullptr without a tree.
    const TEXT2BlockOwners* blockOwners();

    // Reads and checks the superblock at superblockofs and loads the group
    // that holds the descriptor table; false when there is no usable superblock.
    bool readSuperblock();
    // Takes the superblock's fields; false (with the reason at DEBUG, or at
    // WARNING for features this reader cannot read) when it refuses them.
    // A refused superblock that carries the magic and a revision ext2 has
    // leaves the user's words for why in superblockRefusal().
    bool parseSuperblock(const uint8_t* buffer, int64_t size);
    const std::string& superblockRefusal() const { return superblockRefusal_; }
    // Whether a group holds a superblock copy and the descriptor table.
    bool groupHasSuperblock(uint32_t group) const;
    // Group n, built when it is not at hand: the group that holds the
    // descriptor table in use is kept while the volume lives, any other
    // replaces the one built before it. nil for a group beyond the volume
    // or one that cannot be built (not tried again once the table's group
    // is built). The group stays valid for as long as the caller holds it.
    std::shared_ptr<TEXT2BlockGroup> getBlockGroup(uint32_t n);
    // Whether group n can be built; once known, told without building it
    // again.
    bool canBuildGroup(uint32_t n);
    uint32_t groupOfInode(uint32_t n) const;
    // The inodes group n holds: the last group may hold fewer.
    uint32_t inodesInGroup(uint32_t n) const;
    // nil for 0, for a number beyond inodescount, an unreadable inode, or
    // one wanted refuses.
    std::unique_ptr<TEXT2Inode> getInode(uint32_t n, const TEXT2InodeFilter& wanted = {},
                                         TEXT2InodeRead how = TEXT2InodeRead::withLine);
    // The same into the caller's place; false where getInode gives nil.
    bool readInode(uint32_t n, std::optional<TEXT2Inode>& into, const TEXT2InodeFilter& wanted = {},
                   TEXT2InodeRead how = TEXT2InodeRead::withLine);
    // The byte of the volume where inode n lies in its group's table; -1
    // where readInode would not read it.
    int64_t inodeOffset(uint32_t n);
    // Byte offset in the volume where group n's blocks begin.
    int64_t groupStart(uint32_t n) const;
    // Reads the descriptor table that follows the superblock copy of group
    // n (a group that holds one); false when it cannot lie on the disk or
    // cannot be read.
    bool readDescriptorTable(uint32_t n, std::vector<TEXT2GroupDescriptor>& table);
    // Whether every descriptor of the table points inside its own group
    // (inside the volume with flexible groups) and never at block 0; else
    // false with the first fault in why.
    bool descriptorsFit(const std::vector<TEXT2GroupDescriptor>& table, std::string& why) const;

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
    // Bytes of the inode tables a folder's listing holds for its entries.
    TEXT2HeldInodes heldInodes;

private:
    // Forgets every group built (the descriptor table in use changed).
    void dropGroups();
    // Notes whether group n could be built.
    void noteGroup(uint32_t n, bool built);

    // The group of the descriptor table in use (sbGroup), whose table
    // gives every other group its descriptor, and the last other group
    // built (for its bitmaps).
    std::shared_ptr<TEXT2BlockGroup> tableGroup_;
    std::shared_ptr<TEXT2BlockGroup> lastGroup_;
    // For each group, from the table group's building on: not tried yet,
    // built or not buildable. An inode is read through its group's
    // descriptor in the table group: a folder whose entries' inodes lie in
    // turn in several groups would otherwise build one (its bitmaps and
    // descriptor table read again) for every entry.
    enum : uint8_t { GroupUntried, GroupBuilt, GroupRefused };
    std::vector<uint8_t> groupStates_;

    // The superblock at superblockofs failed: looks for the backup of group 1
    // at the places mke2fs's default group size gives for each block size
    // (as e2fsck -b does) and takes the first one that holds; false when
    // none does (superblockofs is then as before).
    bool readBackupSuperblock();
    // Keeps the descriptor table of sbGroup when it fits, else switches to
    // the first copy in a later group that does (logged either way).
    void chooseDescriptorTable();

    // Logs the check's line, keeps the refusal and answers false.
    bool refuseSuperblock(const char* logLine, std::string refusal);

    std::unique_ptr<TEXT2BlockOwners> blockOwners_;
    bool buildingOwners_ = false;
    // The root item made by mount while no tree has taken it.
    std::unique_ptr<TEXT2VolumeItem> ownedRoot_;
    std::string superblockRefusal_;
};

class TEXT2VolumeItem : public TVolumeItem {
public:
    TEXT2VolumeItem(const std::string& name, uint32_t inodeNo, bool isContainer, TVolume* volume);

    // Items are made one per entry listed: they come from a pool of their
    // size (TFixedSizePool) rather than one by one from the allocator.
    static void* operator new(size_t size);
    static void operator delete(void* item, size_t size) noexcept;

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
    // Holes are the blocks the inode's block map leaves out.
    int64_t nextDataOffset(int64_t offset, int64_t limit) override;
    int64_t nextHoleOffset(int64_t offset, int64_t limit) override;
    int64_t getDataSize() override;
    bool addChildren(int32_t level, int32_t maxLevel) override;
    std::string unreadEntriesReason() const override;
    std::string doubtedEntriesReason() const override;
    // Why the saved data may not all be the file's: where its block map
    // stopped being trusted, or the base's size cut.
    std::string savedDataDoubt() override;
    // A file whose inode could not be read when its content was asked for
    // (its sectors failed after the listing) is named with it; so is one
    // whose read stopped at a block another owner holds too.
    std::string readFailureReason() override;
    // Restores the access and modification times and the permission bits
    // (without setuid, setgid and sticky; the owner keeps read and write).
    void PostSave(const std::string& fileName) override;
    // The same through the saved file's open handle.
    bool PostSaveOnHandle(THandle handle, uint32_t madeMode) override;
    // Those of the mode restored.
    uint32_t savedFileRights() const override;

    // Ordered so that no field leaves a gap (a volume holds an item per
    // file), which puts private fields among them.
    uint16_t uid = 0;
    uint16_t gid = 0;

private:
    // What the inode told when the item was made, so that counting a
    // selection and finding a file's holes need not read it again: how many
    // of its first block map entries name a block (no hole before that many
    // blocks), whether it is a link whose target lies in the map itself,
    // and its 512-byte sectors (i_blocks).
    uint8_t mappedDirect_ : 4 = 0;
    bool fastLink_ : 1 = false;
    bool inodeUnread_ : 1 = false;
    uint32_t sectors_ = 0;

public:
    uint32_t inode = 0;
    uint32_t acl = 0;  // the inode's mode word: file type and permission bits
    uint32_t date_modified = 0;
    uint32_t date_lastacc = 0;
    uint32_t date_created = 0;
    int64_t size = 0;

private:
    // The words a few items need, made only for them: most items of a
    // volume have none.
    struct TNotes {
        std::string mapDoubt;
        // A size field the file's kind cannot hold (a link's target longer
        // than a block), cut when the item was made.
        std::string sizeDoubt;
        // Where the last listing of this folder could not read on ("block
        // 7", "its inode 12"); empty when it read every entry.
        std::string unreadPlace;
        // Why the last listing's entries may not be the folder's own (its
        // inode, block map or a block of entries read where the medium
        // could not vouch for it); empty when it vouched for all of them.
        std::string entriesDoubt;
        // The same for a file's inode or block map, named when it is saved.
        std::string placeDoubt;
    };
    std::unique_ptr<TNotes> notes_;
    TNotes& notes();
    TEXT2Volume* ext2Volume() const;
    // Cuts the size where the block map can no longer be trusted (a loop, a
    // block beyond the volume, more blocks than the inode holds), logged
    // and kept as the doubt of a save.
    void boundToBlockMap(TEXT2Inode& node);
    // The first block of a live file that another owner holds too (the
    // volume's structures or another live file); nullptr for none, and for
    // folders and deleted or lost items.
    const TEXT2BlockOwners::TShared* sharedBlock() const;
    // The byte at which the file's data stops being its own alone: the
    // start of its first shared block; the largest offset for none.
    int64_t ownEnd() const;
    // The inode of a file whose content goes through the block map; nil for
    // a folder, a short link or an inode that cannot be read.
    std::unique_ptr<TEXT2Inode> fileInode() const;
    // Whether the bytes before limit lie in blocks the map names (no hole),
    // as the item's first block map entries tell.
    bool mappedBefore(int64_t limit) const;
    // The mode a saved copy gets from the inode's.
    uint32_t savedMode() const;
    // PostSave's work, by the saved file's path or through its handle.
    void restoreTimesAndMode(const TSavedFile& file) const;
    // Whether a child folder of this inode would repeat this folder or one
    // of its ancestors on the same volume (a loop on a damaged medium).
    bool isOnFolderChain(uint32_t inodeNo) const;
};

// Registers the ext2/ext3 volume and analyser classes with the mounter.
void registerEXT2FileSystem();

}  // namespace kv
