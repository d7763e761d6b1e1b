/*
 * Mounts an ext2 or ext3 volume for reading and answers questions about its groups, inodes and
 * block use. Mounting parses the superblock, falls back to the copy in group 1, then picks a group
 * whose descriptor table is plausible. That choice lives in sbGroup, and later group and inode
 * lookups go through the table of that group. Loaded groups are cached, so a change of
 * superblockofs or sbGroup has to be followed by dropGroups. Lookups by block or inode number
 * depend on the geometry parseSuperblock stored, so mounting comes first.
 */
#include "fs/ext2/ext2volume.h"

#include <algorithm>

#include "disks/disks.h"
#include "engine/mountrefusals.h"
#include "engine/recoverymounter.h"
#include "foundation/byteorder.h"
#include "foundation/format.h"
#include "foundation/ranges.h"
#include "fs/ext2/ext2analyser.h"
#include "fs/ext2/ext2owners.h"

namespace kv {

namespace {

// 524288 is 8 * 65536: the bits one bitmap block holds at the largest block size parseSuperblock
// accepts (1024 << 6 bytes). It bounds both blocks and inodes per group.
constexpr uint32_t MaxPerGroup = 524288;

// True when value is a power of base (base^1, base^2, ...).
bool isPowerOf(uint32_t value, uint32_t base) {
    // This turns away 0 as well as 1: zero divided by base leaves no remainder for ever, so the
    // loop below would not end.
    if (value < base) {
        return false;
    }
    // Divides out base as often as it goes: 49 with base 7 becomes 7, then 1, and is a power; 45
    // with base 3 becomes 15, then 5, and is not.
    while (value % base == 0) {
        value /= base;
    }
    return value == 1;
}

// The refusal of a superblock whose values cannot be read, with the first
// value at fault.
std::string unusable(const std::string& why) {
    return "ext2 volume not read: no usable superblock (" + why + ")";
}

std::string roCompatText(uint32_t features) {
    std::string text;
    if (features & 0x0001) {
        text += "Sparse Superblock, ";
    }
    if (features & 0x0002) {
        text += ",Large file support/64-bit file size, ";
    }
    if (features & 0x0004) {
        text += "Binary tree sorted directory files, ";
    }
    return text;
}

// The names of incompatible features this reader cannot read, for the line
// that says why a volume is not mounted.
std::string unsupportedFeaturesText(uint32_t features) {
    static constexpr struct {
        uint32_t bit;
        const char* name;
    } known[] = {{0x0008, "journal device"},
                 {0x0010, "meta block groups"},
                 {0x0040, "extents"},
                 {0x0080, "64-bit"},
                 {0x0100, "multiple mount protection"},
                 {0x0400, "extended attributes in inodes"},
                 {0x1000, "data in directory entries"},
                 {0x2000, "checksum seed"},
                 {0x4000, "large directories"},
                 {0x8000, "inline data"},
                 {0x10000, "encryption"},
                 {0x20000, "case folding"}};
    std::string text;
    // Bits are struck from rest as they are named, so what is left has no entry in the table and
    // is printed as a number: 0x00100040 gives "extents, unknown (00100000)".
    uint32_t rest = features;
    for (const auto& feature : known) {
        if (features & feature.bit) {
            text += text.empty() ? "" : ", ";
            text += feature.name;
            rest &= ~feature.bit;
        }
    }
    if (rest != 0) {
        text += text.empty() ? "" : ", ";
        text += Format("unknown (%.8X)", rest);
    }
    return text;
}

}  // namespace

// ---- TEXT2Volume ---------------------------------------------------------------------

TEXT2Volume::TEXT2Volume(TDisk* disk, TGeneralParams* params)
    : TVolume("TEXT2Volume", disk, params) {}

// Settles who frees the root item. The pointer is released from ownedRoot_ first, because the tree
// may hold or already have freed the same object; it is deleted here only while it is still the
// volume's root and has no parent. The comparison with rootItem_ must stay ahead of getParent,
// which would otherwise be called on a freed item.
TEXT2Volume::~TEXT2Volume() {
    dropGroups();
    if (ownedRoot_) {
        TEXT2VolumeItem* root = ownedRoot_.release();
        // A root that a tree took (it has a parent) stays with that tree; one
        // the tree already freed is no longer the volume's root.
        if (rootItem_ == root && root->getParent() == nullptr) {
            std::unique_ptr<TEXT2VolumeItem> drop(root);
        }
    }
}

// Returns false for a disk that is no readable ext2 or ext3 volume, and leaves flag_mountSuccess
// equal to the result. An exception clears the flag and is passed on to the caller.
bool TEXT2Volume::mount(bool addRootItem) {
    TVolume::mount(addRootItem);
    bool result = false;
    try {
        if (disk_ == nullptr) {
            Log(TLogLevel::ERROR, "read - error: no disk assigned!");
        } else {
            // A base offset other than 0 replaces the place where the superblock is looked for; 0
            // leaves superblockofs as it was.
            const int64_t hint = disk_->getInnermostDisk()->getBaseOffset();
            if (hint != 0) {
                Log(TLogLevel::INFO, "fileSystemOfsHint=%d", hint);
                superblockofs = hint;
            }
            Log(TLogLevel::INFO, "EXT2Volume::mount (superblockofs=%d)", superblockofs);
            const bool primary = readSuperblock();
            // The backup copies are read with the same checks: the
            // primary's refusal is the one to tell.
            const std::string primaryRefusal = superblockRefusal_;
            // The refusal was copied beforehand because readBackupSuperblock calls readSuperblock
            // for its attempts, and that clears superblockRefusal_ on entry. An empty copy means
            // the bytes did not look like ext at all, or could not be read, and then no reason is
            // told.
            if (!primary && !readBackupSuperblock()) {
                Log(TLogLevel::INFO, "not an EXT2/3 volume!");
                if (!primaryRefusal.empty()) {
                    Log(TLogLevel::INFO, "%s", primaryRefusal);
                    // Told to the user when no other reader takes the disk.
                    if (isTryingReaders()) {
                        NoteMountRefusal(disk_, primaryRefusal);
                    }
                }
            } else {
                // Has to come before the root item is made: the root is inode 2, and its place on
                // the disk is found through the descriptor table chosen here.
                chooseDescriptorTable();
                if (addRootItem && rootItem_ == nullptr) {
                    auto root = std::make_unique<TEXT2VolumeItem>("Root", 2, true, this);
                    // The volume's root pointer does not own the item; ownedRoot_ does, until the
                    // destructor decides whether a tree has taken it.
                    setRootItem(root.get());
                    ownedRoot_ = std::move(root);
                }
                result = true;
            }
        }
    } catch (...) {
        setFlags(flag_mountSuccess, false);
        throw;
    }
    setFlags(flag_mountSuccess, result);
    return result;
}

// Reads and parses the superblock at superblockofs. On failure the volume's fields may already
// hold values from the refused bytes, so callers must not use them after false.
bool TEXT2Volume::readSuperblock() {
    superblockRefusal_.clear();
    if (!read(superblock.data(), EXT2SuperblockSize, superblockofs)) {
        return false;
    }
    if (!parseSuperblock(superblock.data(), EXT2SuperblockSize)) {
        return false;
    }
    // Loads the group that holds this superblock copy, and with it the descriptor table. A group
    // that cannot be built does not fail the superblock: getBlockGroup then gives null, and
    // chooseDescriptorTable looks for another copy.
    if (const std::shared_ptr<TEXT2BlockGroup> group = getBlockGroup(sbGroup)) {
        group->dumpDescriptors();
    }
    return true;
}

// The block size is unknown when the primary is lost, so the start of group 1 is tried for block
// sizes of 1 KiB to 64 KiB, assuming the full 8 * blockSize blocks per group that one bitmap block
// can describe. For 1 KiB that is (1 + 8192) * 1024 = byte 8389632, for 4 KiB 32768 * 4096 = byte
// 134217728.
bool TEXT2Volume::readBackupSuperblock() {
    const int64_t damaged = superblockofs;
    for (uint32_t logBlockSize = 0; logBlockSize <= 6; ++logBlockSize) {
        const int64_t blockSize = int64_t{1024} << logBlockSize;
        const int64_t perGroup = 8 * blockSize;
        const int64_t firstBlock = blockSize == 1024 ? 1 : 0;
        const int64_t at = (firstBlock + perGroup) * blockSize;
        // The places tried grow with the block size, so once one lies past the end of the disk the
        // larger ones do too, and the search can stop.
        if (disk_ == nullptr || at + EXT2SuperblockSize > disk_->getSize() - getDiskOffset()) {
            break;
        }
        // readSuperblock reads at superblockofs, so it is moved first; groups loaded by the
        // previous attempt were built with another geometry and would be returned from the cache
        // if they were kept.
        superblockofs = at;
        dropGroups();
        // The copy must confirm the guess that led to it: it names group 1 as its own and has the
        // block size and group size the offset was computed from. A superblock found here by
        // chance, such as one inside a disk image stored as a file, would otherwise be mounted.
        // The values compared are set by readSuperblock, so it must run first.
        if (readSuperblock() && sbGroup == 1 && getAllocBlockSize() == blockSize &&
            blocksPerGroup == perGroup) {
            Log(TLogLevel::WARNING,
                "superblock at byte %d is not usable: mounted from the backup superblock of group "
                "1 at byte %d (block %d of %d bytes)",
                damaged, at, at / blockSize, blockSize);
            return true;
        }
    }
    superblockofs = damaged;
    dropGroups();
    return false;
}

// Reads the descriptor table that follows the superblock copy in group n, without touching the
// group cache. With 1 KiB blocks the table of group 0 starts at byte 1024 + 1024 = 2048, block 2;
// with 4 KiB blocks the sum 0 + 1024 is rounded up to byte 4096, block 1. After a failed read
// table may be partly filled and is not to be used.
bool TEXT2Volume::readDescriptorTable(uint32_t n, std::vector<TEXT2GroupDescriptor>& table) {
    // Read in pieces well below the disk's largest byte read.
    constexpr int64_t ReadChunk = 4 * 1024 * 1024;
    const int64_t blockSize = getAllocBlockSize();
    if (blockSize <= 0 || disk_ == nullptr) {
        return false;
    }
    // The table follows the superblock copy in the next whole block.
    const int64_t start = DivRoundUp(groupStart(n) + EXT2SuperblockSize, blockSize) * blockSize;
    const int64_t tableBytes = int64_t{groupCount} * EXT2DescriptorSize;
    // A table that cannot lie on the disk is not worth its memory.
    if (start > disk_->getSize() - getDiskOffset() - tableBytes) {
        return false;
    }
    table.assign(groupCount, TEXT2GroupDescriptor());
    // The piece size and the table size are both multiples of 32, so no descriptor is split
    // between two reads and the inner loop stays inside the chunk.
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min(tableBytes, ReadChunk)));
    for (int64_t done = 0; done < tableBytes;) {
        const int64_t count = std::min(tableBytes - done, ReadChunk);
        if (!read(chunk.data(), count, start + done)) {
            return false;
        }
        for (int64_t ofs = 0; ofs < count; ofs += EXT2DescriptorSize) {
            const uint8_t* p = chunk.data() + ofs;
            // The index counts from the start of the table, not of the chunk: the first entry of
            // the second piece is 4194304 / 32 = 131072.
            TEXT2GroupDescriptor& d = table[static_cast<size_t>((done + ofs) / EXT2DescriptorSize)];
            d.blockBitmap = GetLE32(p);
            d.inodeBitmap = GetLE32(p + 4);
            d.inodeTable = GetLE32(p + 8);
            d.freeBlocks = GetLE16(p + 12);
            d.freeInodes = GetLE16(p + 14);
            d.usedDirs = GetLE16(p + 16);
        }
        done += count;
    }
    return true;
}

// Judges a table by where its pointers lead, not by what lies there: both bitmaps and the whole
// inode table must fit the permitted blocks. The first descriptor that does not ends the check and
// is described in why, which is left alone on success.
bool TEXT2Volume::descriptorsFit(const std::vector<TEXT2GroupDescriptor>& table,
                                 std::string& why) const {
    const int64_t blockSize = getAllocBlockSize();
    if (blockSize <= 0 || table.size() < groupCount) {
        why = "the table is short";
        return false;
    }
    // The inode table's length in blocks, which is the same for all groups: 8192 inodes of 128
    // bytes take 256 blocks of 4 KiB.
    const int64_t tableBlocks = DivRoundUp(int64_t{inodesPerGroup} * inodeSize, blockSize);
    const bool flexible = (featureIncompat & IncompatFlexBG) != 0;
    for (uint32_t i = 0; i < groupCount; ++i) {
        const TEXT2GroupDescriptor& d = table[i];
        // Without flexible groups a group's bitmaps and inode table lie in
        // its own blocks; with them anywhere in the volume.
        int64_t low = firstDataBlock;
        int64_t high = blockcount;
        if (!flexible) {
            // The range is half-open and the last group is cut at the end of the volume. With
            // first data block 1 and 8192 blocks per group, group 2 has blocks 16385 up to but not
            // including 24577.
            low = int64_t{firstDataBlock} + int64_t{i} * blocksPerGroup;
            high = std::min<int64_t>(low + blocksPerGroup, blockcount);
        }
        auto inside = [&](int64_t block, int64_t blocks) {
            // Block 0 is tested by itself because low is 0 in the first group of volumes with
            // larger blocks, where a zeroed descriptor would otherwise pass for its bitmaps.
            return block != 0 && block >= low && block + blocks <= high;
        };
        if (!inside(d.blockBitmap, 1) || !inside(d.inodeBitmap, 1) ||
            !inside(d.inodeTable, tableBlocks)) {
            why = Format(
                "the descriptor of group %d points at blocks %d, %d and %d, outside blocks %d to "
                "%d",
                i, d.blockBitmap, d.inodeBitmap, d.inodeTable, low, high - 1);
            return false;
        }
    }
    return true;
}

// Tables are read into a local vector only to be judged. The choice is recorded as sbGroup, and
// the group object loads the table for itself when it is next asked for. Having no usable copy
// does not fail the mount: sbGroup stays, and groups that cannot be built are refused one by one.
void TEXT2Volume::chooseDescriptorTable() {
    std::vector<TEXT2GroupDescriptor> table;
    // The text for a failed read is set in advance; descriptorsFit overwrites it when the table
    // was read but does not fit.
    std::string why = Format("the table of group %d cannot be read", sbGroup);
    if (readDescriptorTable(sbGroup, table) && descriptorsFit(table, why)) {
        return;
    }
    Log(TLogLevel::WARNING, "group descriptors of group %d are damaged: %s", sbGroup, why);
    // Copies lie in groups 1, 3, 5, 7, 9, 25, 27, 49, ... (every group
    // without sparse superblocks); a few are enough to outlast local damage.
    constexpr int MaxCopiesTried = 16;
    int tried = 0;
    for (uint32_t g = 1; g < groupCount && tried < MaxCopiesTried; ++g) {
        if (g == sbGroup || !groupHasSuperblock(g)) {
            continue;
        }
        // Counted after the skip, so the limit applies to copies looked at and not to groups
        // passed over.
        ++tried;
        std::string fault;
        if (readDescriptorTable(g, table) && descriptorsFit(table, fault)) {
            Log(TLogLevel::WARNING,
                "reading the volume with the copy of the group descriptors in group %d", g);
            sbGroup = g;
            // The groups loaded so far took their descriptors from the old table; without this
            // getBlockGroup would go on returning them.
            dropGroups();
            return;
        }
        Log(TLogLevel::INFO, "copy of the group descriptors in group %d is not usable either", g);
    }
    Log(TLogLevel::WARNING,
        "no sound copy of the group descriptors: reading with those of group %d", sbGroup);
}

// Returns false in every case, so that a check can log, store the reason for mount and fail in one
// statement.
bool TEXT2Volume::refuseSuperblock(const char* logLine, std::string reason) {
    Log(TLogLevel::DEBUG, "%s", std::string(logLine));
    superblockRefusal_ = std::move(reason);
    return false;
}

// Takes the values in an order in which each is bounded before it is used as a shift or divisor,
// and stores them in the volume as it goes. False with an empty superblockRefusal_ means "not ext2
// or ext3"; false with a text means such a volume was recognised but cannot be read.
bool TEXT2Volume::parseSuperblock(const uint8_t* b, int64_t size) {
    superblockRefusal_.clear();
    if (b == nullptr || size < EXT2SuperblockSize) {
        return false;
    }
    const uint16_t magic = GetLE16(b + 56);
    Log(TLogLevel::DEBUG, "superblock magic: %.4X", magic);
    if (magic != 0xEF53) {
        Log(TLogLevel::DEBUG, "not an EXT2/3 superblock!");
        return false;
    }
    revMajor = GetLE32(b + 76);
    revMinor = GetLE16(b + 62);
    Log(TLogLevel::DEBUG, "revision: %d.%d", revMajor, revMinor);
    if (revMajor > 1) {
        // Two magic bytes and a revision no ext2 has: more likely chance
        // bytes than a volume, so no refusal is told.
        Log(TLogLevel::DEBUG, "major revision not supported!");
        return false;
    }

    // An external journal carries an ext superblock with no inodes and no
    // groups: the journal's blocks follow it, and no file lies there.
    if (revMajor == 1 && (GetLE32(b + 96) & IncompatJournalDevice) != 0) {
        return refuseSuperblock(
            "external journal device, not a volume",
            "ext3 external journal: it holds no files, only the journal of an ext3 volume on "
            "another device; recover from that volume");
    }

    firstDataBlock = GetLE32(b + 20);
    Log(TLogLevel::DEBUG, "firstDataBlock: %d", firstDataBlock);
    // Tested before the shift: a larger value would shift past the width.
    const uint32_t logBlockSize = GetLE32(b + 24);
    if (logBlockSize > 6) {
        return refuseSuperblock(
            "we think there's a problem with blocksize",
            unusable(Format("its block size field is %d, at most 6", logBlockSize)));
    }
    setAllocBlockSize(1024u << logBlockSize);
    Log(TLogLevel::DEBUG, "allocBlockSize: %d", getAllocBlockSize());
    const int64_t blockSize = getAllocBlockSize();

    // Zero per group would divide by zero in every group and inode lookup.
    blocksPerGroup = GetLE32(b + 32);
    Log(TLogLevel::DEBUG, "blocksPerGroup: %d", blocksPerGroup);
    if (blocksPerGroup == 0 || blocksPerGroup > MaxPerGroup) {
        return refuseSuperblock("we think there's a problem with blocksPerGroup",
                                unusable(Format("it gives %d blocks per group", blocksPerGroup)));
    }
    inodesPerGroup = GetLE32(b + 40);
    Log(TLogLevel::DEBUG, "inodesPerGroup: %d", inodesPerGroup);
    if (inodesPerGroup == 0 || inodesPerGroup > MaxPerGroup) {
        return refuseSuperblock("we think there's a problem with inodesPerGroup",
                                unusable(Format("it gives %d inodes per group", inodesPerGroup)));
    }

    // Reset because the parser runs again for backup copies, and the values below are set only for
    // revision 1: those of an earlier attempt would stay otherwise.
    sparseSuper = false;
    blockgroupno = 0;
    blockcount = GetLE32(b + 4);
    Log(TLogLevel::DEBUG, "blockcount: %d", blockcount);

    if (revMajor == 1) {
        blockgroupno = GetLE16(b + 90);
        // The copy says which group it lies in, and the descriptor table behind it is the one to
        // read. The number is not bounded here; getBlockGroup returns null when it is not below
        // groupCount.
        sbGroup = blockgroupno;
        Log(TLogLevel::DEBUG, "blockgroupno: %d", blockgroupno);
        // These bits matter for writing, so none of them refuses the volume; only the sparse bit
        // is used, to tell which groups hold a superblock copy.
        featureRoCompat = GetLE32(b + 100);
        sparseSuper = (featureRoCompat & 0x0001) != 0;
        Log(TLogLevel::DEBUG, "Features required for writing: %d (%s)", featureRoCompat,
            roCompatText(featureRoCompat));
        featureIncompat = GetLE32(b + 96);
        Log(TLogLevel::DEBUG, "Features required for reading: %d (%s)", featureIncompat,
            std::string((featureIncompat & IncompatCompression) ? "Disk/File compression is used, "
                                                                : ""));
        if (featureIncompat & IncompatCompression) {
            return refuseSuperblock(
                "disk compression not supported!",
                "ext2 volume not read: it uses disk compression, which this reader does not read");
        }
        // Extents, 64-bit descriptors, inline data and the like change where
        // data lies: read as ext2 they would give wrong content.
        const uint32_t unsupported = featureIncompat & ~IncompatUnderstood;
        if (unsupported != 0) {
            Log(TLogLevel::WARNING,
                "not mounted as EXT2/3: the volume needs features this reader does not support: "
                "%s (incompatible features %.8X)",
                unsupportedFeaturesText(unsupported), featureIncompat);
            superblockRefusal_ =
                "ext2 volume not read: it needs features this reader does not read: " +
                unsupportedFeaturesText(unsupported);
            return false;
        }
    }

    // The free counts are summaries the file system keeps up to date as it
    // goes; after a crash they may be stale (e2fsck corrects them without
    // asking). Nothing here relies on them.
    const uint32_t inodesCountField = GetLE32(b + 0);
    if (const uint32_t freeInodes = GetLE32(b + 16); freeInodes > inodesCountField) {
        Log(TLogLevel::WARNING,
            "free inodes count %d is above the inodes count %d (stale after a crash?): ignored",
            freeInodes, inodesCountField);
    }
    if (const uint32_t freeBlocks = GetLE32(b + 12); freeBlocks > blockcount) {
        Log(TLogLevel::WARNING,
            "free blocks count %d is above the blocks count %d (stale after a crash?): ignored",
            freeBlocks, blockcount);
    }

    inodeSize = GetLE16(b + 88);
    Log(TLogLevel::DEBUG, "inode size: %d", inodeSize);
    if (revMajor == 0 && inodeSize != 128 && inodeSize != 256) {
        // Revision 0 has no inode-size field (128 bytes are implied) and a
        // fixed first inode; this reader takes only the dynamic revision.
        return refuseSuperblock("inode size should be a power of 2 and >= 128",
                                "ext2 revision 0: not read");
    }
    if (inodeSize != 128 && inodeSize != 256) {
        return refuseSuperblock(
            "inode size should be a power of 2 and >= 128",
            unusable(Format("its inode size is %d, not 128 or 256", inodeSize)));
    }

    inodescount = inodesCountField;
    const uint32_t firstInode = GetLE32(b + 84);
    Log(TLogLevel::DEBUG, "inodescount: %d", inodescount);
    Log(TLogLevel::DEBUG, "first inode: %d", firstInode);
    Log(TLogLevel::DEBUG, "blocks: %d", blockcount);
    // Groups are counted from the first data block (1 on 1 KiB-block volumes).
    const int64_t groupedBlocks =
        blockcount > firstDataBlock ? int64_t{blockcount} - firstDataBlock : 0;
    // Rounded up because the last group may be short: 20000 blocks of 1 KiB with first data block
    // 1 leave 19999 to share out, which at 8192 per group makes 3 groups, the last with 3615
    // blocks.
    groupCount = static_cast<uint32_t>(DivRoundUp(groupedBlocks, blocksPerGroup));
    Log(TLogLevel::DEBUG, "block groups: %d", groupCount);
    // The descriptor table sits inside the first group; a count whose table
    // could not fit there is damage, and would only cost memory.
    if (int64_t{groupCount} * EXT2DescriptorSize > int64_t{blocksPerGroup} * blockSize) {
        return refuseSuperblock(
            "we think there's a problem with the number of block groups",
            unusable(
                Format("its %d block groups leave no room for their descriptors", groupCount)));
    }
    Log(TLogLevel::DEBUG, "first inode: %d", firstInode);
    Log(TLogLevel::DEBUG, "blockcount: %d", blockcount);
    // The journal's fields are logged and not used further: parsing does not replay the journal.
    const uint32_t journalInode = GetLE32(b + 224);
    if (journalInode != 0) {
        Log(TLogLevel::DEBUG, "journal inum: %d", journalInode);
        Log(TLogLevel::DEBUG, "journal dev: %d", GetLE32(b + 228));
        Log(TLogLevel::DEBUG, "journal last orphan: %d", GetLE32(b + 232));
    }
    return true;
}

// With sparse superblocks the copies lie in groups 0 and 1 and in the powers of 3, 5 and 7;
// without them in every group. Both the search for a spare descriptor table and metadataRuns
// depend on this.
bool TEXT2Volume::groupHasSuperblock(uint32_t group) const {
    if (!sparseSuper || group <= 1) {
        return true;
    }
    return isPowerOf(group, 3) || isPowerOf(group, 5) || isPowerOf(group, 7);
}

// The byte where group n begins, relative to the volume. The factors are widened to 64 bits before
// multiplying, since the product can exceed 32 bits. With 1 KiB blocks group 0 begins at byte
// 1024, where its superblock is; with larger blocks it begins at 0, ahead of the superblock at
// 1024.
int64_t TEXT2Volume::groupStart(uint32_t n) const {
    return (int64_t{firstDataBlock} + int64_t{n} * blocksPerGroup) * getAllocBlockSize();
}

// Keeps two groups at most: the one with the descriptor table for as long as the table is in use,
// and the last other one asked for. The shared pointer keeps a group alive for its caller after
// another has taken its place here. A null result means a number beyond the volume or a group that
// could not be built.
std::shared_ptr<TEXT2BlockGroup> TEXT2Volume::getBlockGroup(uint32_t n) {
    if (n >= groupCount) {
        return nullptr;
    }
    if (n == sbGroup && tableGroup_) {
        return tableGroup_;
    }
    if (lastGroup_ && lastGroup_->number == n) {
        return lastGroup_;
    }
    // A refused group is not tried again, which saves repeating failing reads for every inode in
    // it.
    if (n < groupStates_.size() && groupStates_[n] == GroupRefused) {
        return nullptr;
    }
    // The old group is let go before the new one is built, so its bitmaps need not be in memory
    // together with the new ones unless a caller still holds them.
    if (n != sbGroup) {
        lastGroup_.reset();
    }
    try {
        auto group = std::make_shared<TEXT2BlockGroup>(this, n);
        if (n == sbGroup) {
            tableGroup_ = group;
            // Loading the table group starts the verdicts afresh, since those of other groups rest
            // on its table. It must come before noteGroup, whose entry for this group would be
            // wiped otherwise.
            groupStates_.assign(groupCount, GroupUntried);
        } else {
            lastGroup_ = group;
        }
        noteGroup(n, true);
        return group;
    } catch (const std::exception& e) {
        LogCaught(e);
        noteGroup(n, false);
        return nullptr;
    }
}

// Answers from the recorded verdict where there is one, without building the group again after it
// has left the cache. For an untried group it builds it, which may replace the last group held.
bool TEXT2Volume::canBuildGroup(uint32_t n) {
    if (n < groupStates_.size() && groupStates_[n] != GroupUntried) {
        return groupStates_[n] == GroupBuilt;
    }
    return getBlockGroup(n) != nullptr;
}

void TEXT2Volume::noteGroup(uint32_t n, bool built) {
    // Until the table group has been loaded the list is empty and verdicts are not kept, so a
    // group that failed by then can be tried again.
    if (n < groupStates_.size()) {
        groupStates_[n] = built ? GroupBuilt : GroupRefused;
    }
}

void TEXT2Volume::dropGroups() {
    tableGroup_.reset();
    lastGroup_.reset();
    groupStates_ = {};
}

uint32_t TEXT2Volume::groupOfInode(uint32_t n) const {
    // Inodes are numbered from 1, hence the subtraction: with 8192 per group, inode 8192 is in
    // group 0 and 8193 in group 1. Inode 0 also gives group 0, so callers have to reject it
    // themselves, as readInode does.
    return inodesPerGroup != 0 && n != 0 ? (n - 1) / inodesPerGroup : 0;
}

uint32_t TEXT2Volume::inodesInGroup(uint32_t n) const {
    if (n == groupCount - 1 && inodescount < inodesPerGroup) {
        return inodescount % inodesPerGroup;
    }
    return inodesPerGroup;
}

// Reads into a place on the stack first, so that an inode that fails or is not wanted costs no
// heap object. The caller owns the result; null stands for every kind of failure.
std::unique_ptr<TEXT2Inode> TEXT2Volume::getInode(uint32_t n, const TEXT2InodeFilter& wanted,
                                                  TEXT2InodeRead how) {
    std::optional<TEXT2Inode> found;
    if (!readInode(n, found, wanted, how)) {
        return nullptr;
    }
    auto node = std::make_unique<TEXT2Inode>(found->raw.data(), this, n);
    // The constructor gets only the raw bytes, so a doubt noted while reading them has to be
    // carried over by hand.
    node->placeDoubt = std::move(found->placeDoubt);
    return node;
}

// Leaves into empty on failure, whatever it held before. An inode is read only when its group
// could be built, although the usual path then needs no more than the descriptor: a walk that
// jumps between groups does not rebuild them for each inode.
bool TEXT2Volume::readInode(uint32_t n, std::optional<TEXT2Inode>& into,
                            const TEXT2InodeFilter& wanted, TEXT2InodeRead how) {
    into.reset();
    if (n == 0 || n > inodescount) {
        return false;
    }
    const uint32_t group = groupOfInode(n);
    if (!canBuildGroup(group)) {
        return false;
    }
    // Every group takes its descriptor from the table group's table.
    TEXT2GroupDescriptor descriptor;
    if (tableGroup_) {
        return tableGroup_->getDescriptor(group, descriptor) &&
               ReadEXT2Inode(*this, descriptor.inodeTable, inodesInGroup(group), n, into, wanted,
                             how);
    }
    // Reached when the table group is not loaded; the group's own object then supplies the inode
    // table's place.
    const std::shared_ptr<TEXT2BlockGroup> built = getBlockGroup(group);
    return built && built->readInode(n, into, wanted, how);
}

// False does not prove that a block is free: it is also the answer for a block outside the
// volume's groups and for a group whose bitmap could not be loaded.
bool TEXT2Volume::isAllocationBlockUsed(int64_t block) {
    if (block < 0 || blocksPerGroup == 0) {
        return false;
    }
    // The boot record before the first data block belongs to no group.
    if (block < firstDataBlock) {
        return true;
    }
    const int64_t relative = block - firstDataBlock;
    const int64_t group = relative / blocksPerGroup;
    if (group >= groupCount) {
        return false;
    }
    const std::shared_ptr<TEXT2BlockGroup> loaded = getBlockGroup(static_cast<uint32_t>(group));
    if (!loaded || !loaded->blockBitmap) {
        return false;
    }
    // Bit 0 stands for the group's first block, counted from the first data block: with first data
    // block 1 and 8192 per group, block 8193 becomes 8192, which is bit 0 of group 1.
    return loaded->blockBitmap->isSet(relative % blocksPerGroup);
}

// Lists the blocks the file system uses for itself, in group order, with a text for each run. Runs
// may overlap: with 4 KiB blocks, block 0 is both the boot block and the start of group 0's
// superblock run. The list is empty when the table group cannot be loaded.
std::vector<TEXT2Volume::TMetadataRun> TEXT2Volume::metadataRuns() {
    std::vector<TMetadataRun> runs;
    const int64_t blockSize = getAllocBlockSize();
    const std::shared_ptr<TEXT2BlockGroup> holder =
        groupCount > 0 ? getBlockGroup(sbGroup) : nullptr;
    if (blockSize <= 0 || !holder) {
        return runs;
    }
    // Blocks [first, first + count) of the volume, within the volume.
    const auto add = [&](int64_t first, int64_t count, std::string what) {
        // Cuts a run at the end of the volume. One that begins beyond it gets a negative count and
        // is dropped, which also deals with descriptors that point outside.
        count = std::min<int64_t>(count, int64_t{blockcount} - first);
        if (first >= 0 && count > 0) {
            runs.push_back({first, count, std::move(what)});
        }
    };
    // Bytes 0xCE-0xCF: the descriptor blocks kept free for the volume to grow.
    const int64_t reserved = std::min<int64_t>(GetLE16(superblock.data() + 0xCE), blocksPerGroup);
    const int64_t tableBlocks = std::min<int64_t>(
        DivRoundUp(int64_t{inodesPerGroup} * inodeSize, blockSize), blocksPerGroup);
    add(0, std::max<int64_t>(firstDataBlock, 1), "the boot block");
    for (uint32_t g = 0; g < groupCount; ++g) {
        if (groupHasSuperblock(g)) {
            // The copy, then the descriptor table in the next whole block.
            const int64_t first = groupStart(g) / blockSize;
            const int64_t table =
                DivRoundUp(groupStart(g) + EXT2SuperblockSize, blockSize) * blockSize / blockSize;
            const int64_t tableSize =
                DivRoundUp(int64_t{groupCount} * EXT2DescriptorSize, blockSize);
            // The run spans the superblock's blocks, the table and the reserved blocks. With 4 KiB
            // blocks, 32768 per group, 10 groups and 256 reserved, group 1 gives first 32768,
            // table 32769 and tableSize 1, so 258 blocks.
            add(first, table - first + tableSize + reserved,
                Format("the superblock and group descriptors of group %d", g));
        }
        if (g < holder->descriptors.size()) {
            const TEXT2GroupDescriptor& d = holder->descriptors[g];
            add(d.blockBitmap, 1, Format("the block bitmap of group %d", g));
            add(d.inodeBitmap, 1, Format("the inode bitmap of group %d", g));
            add(d.inodeTable, tableBlocks, Format("the inode table of group %d", g));
        }
    }
    return runs;
}

// Adds the metadata runs as ranges of disk blocks, shifted by the volume's place on the disk. When
// it returns false, nothing has been added.
bool TEXT2Volume::addMetadataRanges(TRangeCollection& ranges) {
    const int64_t blockSize = getAllocBlockSize();
    if (disk_ == nullptr || disk_->getBlockSize() == 0 || blockSize <= 0) {
        return false;
    }
    const std::vector<TMetadataRun> runs = metadataRuns();
    if (runs.empty()) {
        return false;
    }
    const int64_t diskBlock = disk_->getBlockSize();
    for (const TMetadataRun& run : runs) {
        const int64_t from = getDiskOffset() + run.first * blockSize;
        // Both ends are inclusive, hence the - 1: one 1 KiB block at byte 3072 covers 512-byte
        // disk blocks 6 to 7. A disk block that a run covers only in part is included whole.
        ranges.Add(this, from / diskBlock, (from + run.count * blockSize - 1) / diskBlock);
    }
    return true;
}

// Returns null while there is no root item and during the building itself; buildingOwners_ stops a
// call made from within build from starting a second one. The volume keeps ownership of the
// result.
const TEXT2BlockOwners* TEXT2Volume::blockOwners() {
    // Built once, at the first read of a live file; a walk that is building
    // them reads no file.
    if (!blockOwners_ && !buildingOwners_ && rootItem_ != nullptr) {
        buildingOwners_ = true;
        auto owners = std::make_unique<TEXT2BlockOwners>();
        try {
            owners->build(*this, rootItem_);
        } catch (const std::exception& e) {
            LogCaught(e);
        }
        // Stored even after a caught exception, so a failed walk is not repeated at every read;
        // the owners may then be incomplete.
        blockOwners_ = std::move(owners);
        buildingOwners_ = false;
    }
    return blockOwners_.get();
}

// ---- Registration --------------------------------------------------------------------

void registerEXT2FileSystem() {
    // The factory only makes the object; the superblock is read when mount is called on it.
    registerVolumeFactory(fsEXT2, [](TDisk* disk, TGeneralParams* params) {
        return std::make_unique<TEXT2Volume>(disk, params);
    });
    registerEXT2Analyser();
}

}  // namespace kv
