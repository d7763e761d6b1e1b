// The ext2 on-disk structures: the superblock checks, the groups that hold
// superblock copies, and damaged volumes (copies of a mke2fs image with
// chosen bytes changed) that must mount or fail without crashing.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "fs/ext2/support_ext2.h"

using kv::TEXT2Inode;
using kv::TEXT2Volume;
using kv::TEXT2VolumeItem;
using kvtest::FindExt2Item;
using kvtest::Put16;
using kvtest::Put32;
using kvtest::TExt2Image;
using kvtest::TMountedExt2;

namespace {

// Superblock field offsets.
constexpr size_t SbInodesCount = 0;
constexpr size_t SbBlocksCount = 4;
constexpr size_t SbFreeBlocks = 12;
constexpr size_t SbFreeInodes = 16;
constexpr size_t SbLogBlockSize = 24;
constexpr size_t SbBlocksPerGroup = 32;
constexpr size_t SbInodesPerGroup = 40;
constexpr size_t SbMagic = 56;
constexpr size_t SbRevision = 76;
constexpr size_t SbInodeSize = 88;
constexpr size_t SbGroupNumber = 90;
constexpr size_t SbIncompat = 96;

// The whole 16 MiB ext3 image with 1 KiB blocks, in memory.
std::vector<uint8_t> PristineImage() {
    TExt2Image image("ext3-1k.img");
    EXPECT_TRUE(image.ok());
    return image.bytes(0, 16 * 1024 * 1024);
}

// Where an inode lies in the image, from a mounted copy's descriptors.
int64_t InodeOffset(TEXT2Volume& volume, uint32_t n) {
    const auto group = volume.getBlockGroup(volume.groupOfInode(n));
    EXPECT_NE(group, nullptr);
    kv::TEXT2GroupDescriptor d;
    EXPECT_TRUE(group->getDescriptor(volume.groupOfInode(n), d));
    return int64_t{d.inodeTable} * volume.getAllocBlockSize() +
           int64_t{(n - 1) % volume.inodesPerGroup} * volume.inodeSize;
}

// Facts of the pristine image that the damage cases aim at.
struct TLayout {
    int64_t rootInode = 0;                    // byte offset of inode 2
    int64_t rootDirBlock = 0;                 // byte offset of the root folder's first block
    int64_t docsDirBlock = 0;                 // byte offset of /docs's first block
    int64_t deepInode = 0;                    // byte offset of /docs/sub/deep/deep.bin's inode
    int64_t groupTable = 2048;                // the descriptor table of group 0
    int64_t backupTable = (8193 + 1) * 1024;  // its copy in group 1
};

TLayout Survey(const std::vector<uint8_t>& bytes) {
    auto disk = kvtest::MemDiskFrom(bytes);
    TMountedExt2 mounted(*disk);
    EXPECT_TRUE(mounted.mounted);
    TLayout layout;
    TEXT2Volume& v = *mounted.volume;
    layout.rootInode = InodeOffset(v, 2);
    layout.rootDirBlock = int64_t{v.getInode(2)->blockMap(0)} * 1024;
    TEXT2VolumeItem* docs = FindExt2Item(mounted.root(), "/docs");
    TEXT2VolumeItem* deep = FindExt2Item(mounted.root(), "/docs/sub/deep/deep.bin");
    EXPECT_NE(docs, nullptr);
    EXPECT_NE(deep, nullptr);
    layout.docsDirBlock = int64_t{v.getInode(docs->inode)->blockMap(0)} * 1024;
    layout.deepInode = InodeOffset(v, deep->inode);
    return layout;
}

std::vector<std::string> ChildNames(kv::TVolumeItem* folder) {
    std::vector<std::string> names;
    if (folder == nullptr) {
        return names;
    }
    folder->addChildren(0, 0);
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
        names.push_back(folder->getChild(i, true)->getName());
    }
    return names;
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Each damaged field is refused (or, at the limits, accepted) by the
// superblock check, which never shifts, divides or allocates on a bad value;
// a refusal says why in the user's words. Free counts above their totals
// are stale summaries (after a crash), not a reason to refuse the volume.
TEST(Ext2Superblock, ChecksEveryFieldItReliesOn) {
    const std::vector<uint8_t> image = PristineImage();
    const std::vector<uint8_t> pristine(image.begin() + 1024, image.begin() + 2048);
    constexpr const char* kUnusable = "ext2 volume not read: no usable superblock (";
    const struct {
        const char* what;
        size_t at;
        int width;
        uint32_t value;
        bool accepted;
        std::string refusal;
    } cases[] = {
        {"unchanged", SbMagic, 2, 0xEF53, true, ""},
        {"magic", SbMagic, 2, 0xEF54, false, ""},
        {"revision 2", SbRevision, 4, 2, false, ""},
        {"inode size 512", SbInodeSize, 2, 512, false,
         std::string(kUnusable) + "its inode size is 512, not 128 or 256)"},
        {"inode size 0", SbInodeSize, 2, 0, false,
         std::string(kUnusable) + "its inode size is 0, not 128 or 256)"},
        {"inode size 200", SbInodeSize, 2, 200, false, kUnusable},
        {"block size 65536", SbLogBlockSize, 4, 6, true, ""},
        {"block size 131072", SbLogBlockSize, 4, 7, false,
         std::string(kUnusable) + "its block size field is 7, at most 6)"},
        {"block size shift 32", SbLogBlockSize, 4, 32, false, kUnusable},
        {"block size shift huge", SbLogBlockSize, 4, 0xFFFFFFFF, false, kUnusable},
        {"no blocks per group", SbBlocksPerGroup, 4, 0, false,
         std::string(kUnusable) + "it gives 0 blocks per group)"},
        {"too many blocks per group", SbBlocksPerGroup, 4, 524289, false, kUnusable},
        {"no inodes per group", SbInodesPerGroup, 4, 0, false,
         std::string(kUnusable) + "it gives 0 inodes per group)"},
        {"too many inodes per group", SbInodesPerGroup, 4, 524289, false, kUnusable},
        {"free inodes above inodes", SbFreeInodes, 4, 0xFFFFFFFF, true, ""},
        {"free blocks above blocks", SbFreeBlocks, 4, 0xFFFFFFFF, true, ""},
        {"compression", SbIncompat, 4, 0x0003, false,
         "ext2 volume not read: it uses disk compression, which this reader does not read"},
        {"extents", SbIncompat, 4, 0x0042, false,
         "ext2 volume not read: it needs features this reader does not read: extents"},
        {"64-bit", SbIncompat, 4, 0x0082, false, "64-bit"},
        {"meta block groups", SbIncompat, 4, 0x0012, false, "meta block groups"},
        {"encryption", SbIncompat, 4, 0x10002, false,
         "ext2 volume not read: it needs features this reader does not read: encryption"},
        {"extended attributes in inodes", SbIncompat, 4, 0x0402, false,
         "ext2 volume not read: it needs features this reader does not read: extended "
         "attributes in inodes"},
        {"unknown feature", SbIncompat, 4, 0x80000002, false, "unknown (80000000)"},
        {"recovery needed and flexible groups", SbIncompat, 4, 0x0206, true, ""},
        // Four billion groups of eight blocks: a descriptor table of 16 GiB.
        {"groups beyond any table", SbBlocksPerGroup, 4, 8, false,
         std::string(kUnusable) + "its 536870912 block groups leave no room"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> sb = pristine;
        if (c.width == 2) {
            Put16(sb, c.at, static_cast<uint16_t>(c.value));
        } else {
            Put32(sb, c.at, c.value);
        }
        if (std::string(c.what) == "groups beyond any table") {
            Put32(sb, SbBlocksCount, 0xFFFFFFFF);
        }
        kvtest::TMemDisk disk(16);
        TEXT2Volume volume(&disk, nullptr);
        EXPECT_EQ(volume.parseSuperblock(sb.data(), static_cast<int64_t>(sb.size())), c.accepted);
        if (c.refusal.empty()) {
            EXPECT_EQ(volume.superblockRefusal(), "");
        } else {
            EXPECT_NE(volume.superblockRefusal().find(c.refusal), std::string::npos)
                << volume.superblockRefusal();
        }
    }

    // A revision-0 superblock has no inode size and is refused as such.
    std::vector<uint8_t> rev0 = pristine;
    Put32(rev0, SbRevision, 0);
    Put16(rev0, SbInodeSize, 0);
    kvtest::TMemDisk disk(16);
    TEXT2Volume volume(&disk, nullptr);
    EXPECT_FALSE(volume.parseSuperblock(rev0.data(), 1024));
    EXPECT_EQ(volume.superblockRefusal(), "ext2 revision 0: not read");
    EXPECT_FALSE(volume.parseSuperblock(pristine.data(), 1023));

    // The facts taken from the pristine superblock.
    ASSERT_TRUE(volume.parseSuperblock(pristine.data(), 1024));
    EXPECT_EQ(volume.getAllocBlockSize(), 1024u);
    EXPECT_EQ(volume.firstDataBlock, 1u);
    EXPECT_EQ(volume.blocksPerGroup, 8192u);
    EXPECT_EQ(volume.blockcount, 16384u);
    EXPECT_EQ(volume.groupCount, 2u);
    EXPECT_EQ(volume.inodescount, kv::GetLE32(pristine.data() + SbInodesCount));
    EXPECT_EQ(volume.inodeSize, 128u);
    EXPECT_TRUE(volume.sparseSuper);
    EXPECT_EQ(volume.groupStart(0), 1024);
    EXPECT_EQ(volume.groupStart(1), (1 + 8192) * 1024);
}

TEST(Ext2Superblock, GroupsThatHoldSuperblockCopies) {
    kvtest::TMemDisk disk(16);
    TEXT2Volume volume(&disk, nullptr);
    volume.sparseSuper = true;
    for (uint32_t g : {0u, 1u, 3u, 5u, 7u, 9u, 25u, 27u, 49u, 81u, 125u, 343u}) {
        EXPECT_TRUE(volume.groupHasSuperblock(g)) << g;
    }
    for (uint32_t g : {2u, 4u, 6u, 8u, 10u, 15u, 21u, 35u, 50u}) {
        EXPECT_FALSE(volume.groupHasSuperblock(g)) << g;
    }
    volume.sparseSuper = false;
    for (uint32_t g : {2u, 4u, 6u, 10u}) {
        EXPECT_TRUE(volume.groupHasSuperblock(g)) << g;
    }
}

// The descriptor table of group 0 lies in the block after the superblock:
// at byte 2048 with 1 KiB blocks (first data block 1), 4096 with 4 KiB blocks.
TEST(Ext2Superblock, DescriptorTablePlaces) {
    for (const auto& [name, place] :
         {std::pair<const char*, int64_t>{"ext3-1k.img", 2048}, {"ext3-4k.img", 4096}}) {
        SCOPED_TRACE(name);
        TExt2Image image(name);
        ASSERT_TRUE(image.ok());
        kv::TImageDisk disk(image.path());
        TMountedExt2 mounted(disk);
        ASSERT_TRUE(mounted.mounted);
        const auto group = mounted.volume->getBlockGroup(0);
        ASSERT_NE(group, nullptr);
        ASSERT_FALSE(group->descriptors.empty());
        const std::vector<uint8_t> table = image.bytes(place, 12);
        EXPECT_EQ(group->descriptors[0].blockBitmap, kv::GetLE32(table.data()));
        EXPECT_EQ(group->descriptors[0].inodeBitmap, kv::GetLE32(table.data() + 4));
        EXPECT_EQ(group->descriptors[0].inodeTable, kv::GetLE32(table.data() + 8));
        EXPECT_NE(group->descriptors[0].inodeTable, 0u);
    }
}

// Damage in the structures below the superblock: the volume mounts or not,
// lists what it can, reads what it can, and nothing crashes or loops.
TEST(Ext2Volume, DamagedStructuresAreSkippedWithoutCrashing) {
    const std::vector<uint8_t> pristine = PristineImage();
    const TLayout layout = Survey(pristine);

    // Root folder unreadable: its inode table lies beyond the disk, in the
    // descriptor table and in its copy.
    {
        std::vector<uint8_t> b = pristine;
        Put32(b, layout.groupTable + 8, 0xFFFFFFF0);
        Put32(b, layout.backupTable + 8, 0xFFFFFFF0);
        auto disk = kvtest::MemDiskFrom(b);
        TMountedExt2 mounted(*disk);
        ASSERT_TRUE(mounted.mounted);
        EXPECT_TRUE(ChildNames(mounted.root()).empty());
    }
    // Root folder's block map points past the volume.
    {
        std::vector<uint8_t> b = pristine;
        Put32(b, layout.rootInode + 40, 0xFFFFFFFF);
        auto disk = kvtest::MemDiskFrom(b);
        TMountedExt2 mounted(*disk);
        ASSERT_TRUE(mounted.mounted);
        EXPECT_TRUE(ChildNames(mounted.root()).empty());
    }
    // The first entry's record length is 0, or shorter than an entry.
    for (uint16_t length : {0, 3}) {
        std::vector<uint8_t> b = pristine;
        Put16(b, layout.rootDirBlock + 4, length);
        auto disk = kvtest::MemDiskFrom(b);
        TMountedExt2 mounted(*disk);
        EXPECT_TRUE(ChildNames(mounted.root()).empty()) << length;
    }
    // A folder whose first entry is not "." lists nothing.
    {
        std::vector<uint8_t> b = pristine;
        ASSERT_EQ(b[layout.docsDirBlock + 6], 1);
        b[layout.docsDirBlock + 6] = 3;
        auto disk = kvtest::MemDiskFrom(b);
        TMountedExt2 mounted(*disk);
        EXPECT_TRUE(Contains(ChildNames(mounted.root()), "docs"));
        EXPECT_TRUE(ChildNames(FindExt2Item(mounted.root(), "/docs")).empty());
    }
}

// A folder entry that leads back to the root or to the folder itself is left
// out, so walking the tree ends.
TEST(Ext2Volume, FolderEntriesThatLoopBackAreSkipped) {
    const std::vector<uint8_t> pristine = PristineImage();
    const TLayout layout = Survey(pristine);
    std::vector<uint8_t> b = pristine;
    // The third entry of /docs (after "." and "..") becomes the root folder.
    const int64_t dot = layout.docsDirBlock;
    const int64_t dotdot = dot + kv::GetLE16(b.data() + dot + 4);
    const int64_t third = dotdot + kv::GetLE16(b.data() + dotdot + 4);
    const std::string victim(reinterpret_cast<const char*>(&b[third + 8]), b[third + 6]);
    Put32(b, third, 2);
    b[third + 7] = 2;  // a folder
    auto disk = kvtest::MemDiskFrom(b);
    TMountedExt2 mounted(*disk);
    ASSERT_TRUE(mounted.mounted);
    const std::vector<std::string> names = ChildNames(FindExt2Item(mounted.root(), "/docs"));
    EXPECT_FALSE(names.empty());
    EXPECT_FALSE(Contains(names, victim)) << victim;

    // A deep walk of the whole tree ends with every item once: no more items
    // than the volume has inodes.
    TMountedExt2 fresh(*disk);
    ASSERT_TRUE(fresh.mounted);
    EXPECT_TRUE(fresh.root()->addChildren(0, 1000));
    uint32_t count = 0;
    std::vector<kv::TVolumeItem*> work{fresh.root()};
    while (!work.empty()) {
        kv::TVolumeItem* item = work.back();
        work.pop_back();
        for (uint32_t i = 0; i < item->getChildCount(true); ++i) {
            ++count;
            work.push_back(item->getChild(i, true));
        }
    }
    EXPECT_GT(count, 100u);
    EXPECT_LT(count, 200u);
}

// Block maps with loops and sizes beyond what a block map can address give
// short reads, not hangs or reads outside the buffer; the file's data ends
// where its map leaves the volume.
TEST(Ext2Volume, DamagedBlockMapsGiveShortReads) {
    const std::vector<uint8_t> pristine = PristineImage();
    const TLayout layout = Survey(pristine);
    std::vector<uint8_t> b = pristine;
    // An index block whose every entry is itself, heading the triple tree,
    // and a size of 1 TiB.
    const uint32_t loop = 16383;  // the last block of the volume, unused
    {
        auto check = kvtest::MemDiskFrom(pristine);
        TMountedExt2 mounted(*check);
        ASSERT_FALSE(mounted.volume->isAllocationBlockUsed(loop));
    }
    for (int i = 0; i < 256; ++i) {
        Put32(b, int64_t{loop} * 1024 + 4 * i, loop);
    }
    Put32(b, layout.deepInode + 40 + 4 * 14, loop);
    Put32(b, layout.deepInode + 40 + 4 * 13, 0xFFFFFFFE);  // double tree past the volume
    Put32(b, layout.deepInode + 108, 256);                 // size high word: 1 TiB + 20000
    auto disk = kvtest::MemDiskFrom(b);
    TMountedExt2 mounted(*disk);
    ASSERT_TRUE(mounted.mounted);
    TEXT2VolumeItem* deep = FindExt2Item(mounted.root(), "/docs/sub/deep/deep.bin");
    ASSERT_NE(deep, nullptr);
    // The data ends where the double tree leaves the volume.
    const int64_t doubleStart = (12 + 256) * int64_t{1024};
    EXPECT_EQ(deep->getSize(), doubleStart);
    EXPECT_TRUE(deep->hasStatus(kv::SIZE_CUT));
    EXPECT_EQ(deep->savedDataDoubt().rfind("index block 4294967294 lies beyond the volume", 0), 0u)
        << deep->savedDataDoubt();
    // The room counted: the 20 blocks of its data, the single tree's other
    // 248 entries are holes.
    EXPECT_EQ(deep->getDataSize(), 20 * 1024);
    EXPECT_EQ(deep->nextDataOffset(0, deep->getSize()), 0);

    std::vector<uint8_t> buffer(4096);
    // The direct and single-indirect blocks still read.
    EXPECT_EQ(deep->readFileAt(buffer.data(), 4096, 0), 4096);
    EXPECT_EQ(deep->readFileAt(buffer.data(), 4096, 15000), 4096);
    // Nothing from the double tree on.
    EXPECT_EQ(deep->readFileAt(buffer.data(), 4096, doubleStart), 0);
    // The inode's own read of the looping triple tree ends at its depth and
    // hands back the loop block.
    const auto node = mounted.volume->getInode(deep->inode);
    const int64_t tripleStart = (12 + 256 + 65536) * int64_t{1024};
    ASSERT_EQ(node->readAt(buffer.data(), 1024, tripleStart), 1024);
    EXPECT_EQ(kv::GetLE32(buffer.data()), loop);
    // Beyond the triple tree there is nothing to address.
    const int64_t beyond = (12 + 256 + 65536 + int64_t{16777216}) * 1024;
    EXPECT_EQ(node->readAt(buffer.data(), 4096, beyond), 0);
    uint32_t block = 0;
    EXPECT_FALSE(node->getBlockByOfs(block, beyond));
}

// Blocks a block map leaves out are holes, at the end of a file as in its
// middle: a size the map can address stays (the rest reads as zeros); a
// size beyond 12 + p + p^2 + p^3 blocks is damage, cut to the end of the
// last block the map names (not to the map's reach: gigabytes of zeros)
// and marked, and so is a map that names more blocks than the inode holds.
TEST(Ext2Volume, SizesBeyondWhatABlockMapAddressesAreCut) {
    const std::vector<uint8_t> pristine = PristineImage();
    const TLayout layout = Survey(pristine);
    // deep.bin: 20000 bytes in 20 blocks, 12 direct and 8 below the single tree.
    const uint32_t sizeLow = 20000;
    struct TCase {
        uint32_t sizeHigh;
        uint32_t sizeLow;
        uint32_t doubleIndex;
        uint32_t tripleIndex;
        int64_t size;
        bool cut;
    } cases[] = {{0, sizeLow, 0, 0, 20000, false},
                 {1, sizeLow, 0, 0, (int64_t{1} << 32) + 20000, false},
                 // An index block of zeros the inode's sectors do not count:
                 // the data ends where the map names more than the inode holds.
                 {1, sizeLow, 16383, 0, (12 + 256) * 1024, true},
                 {5, sizeLow, 0, 0, 20 * 1024, true},
                 {0x7FFFFFFF, 0xFFFFFFFF, 0, 0, 20 * 1024, true},
                 // Trees of zeros after the data name no block: the data
                 // still ends at block 20.
                 {0x7FFFFFFF, 0xFFFFFFFF, 16383, 16383, 20 * 1024, true}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<uint8_t> b = pristine;
        Put32(b, layout.deepInode + 4, c.sizeLow);
        Put32(b, layout.deepInode + 108, c.sizeHigh);
        Put32(b, layout.deepInode + 40 + 4 * 13, c.doubleIndex);
        Put32(b, layout.deepInode + 40 + 4 * 14, c.tripleIndex);
        auto disk = kvtest::MemDiskFrom(b);
        TMountedExt2 mounted(*disk);
        ASSERT_TRUE(mounted.mounted);
        TEXT2VolumeItem* deep = FindExt2Item(mounted.root(), "/docs/sub/deep/deep.bin");
        ASSERT_NE(deep, nullptr);
        EXPECT_EQ(deep->getSize(), c.size);
        EXPECT_EQ(deep->hasStatus(kv::SIZE_CUT), c.cut);
        if (c.doubleIndex == 0 && c.sizeHigh != 0 && !c.cut) {
            // The end past the data is a hole: zeros, and known as a hole.
            std::vector<uint8_t> tail(4096, 0xAA);
            EXPECT_EQ(deep->readFileAt(tail.data(), 4096, c.size - 4096), 4096);
            EXPECT_EQ(std::count(tail.begin(), tail.end(), 0), 4096);
            EXPECT_EQ(deep->nextDataOffset(20480, c.size), c.size);
        }
    }
}

// A superblock that names a group without a descriptor table as its own
// (group 2 of a volume with sparse superblocks): what lies there is no
// table, so the volume is read with the copy of group 1.
TEST(Ext2Volume, BadSuperblockGroupNumberLeavesOtherGroupsReadable) {
    TExt2Image image("ext2-1k.img");
    ASSERT_TRUE(image.ok());
    {
        std::fstream f(image.path(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(1024 + SbGroupNumber);
        const char two[2] = {2, 0};
        f.write(two, 2);
    }
    kv::TImageDisk disk(image.path());
    TMountedExt2 mounted(disk);
    ASSERT_TRUE(mounted.mounted);
    EXPECT_EQ(mounted.volume->sbGroup, 1u);
    EXPECT_GE(mounted.volume->groupCount, 3u);
    const std::vector<std::string> names = ChildNames(mounted.root());
    EXPECT_TRUE(Contains(names, "docs"));
    EXPECT_TRUE(Contains(names, "readme.txt"));
    TEXT2VolumeItem* notes = FindExt2Item(mounted.root(), "/docs/sub/notes.txt");
    ASSERT_NE(notes, nullptr);
    EXPECT_EQ(notes->getSize(), 5000);
}

// Bitmaps past their size answer "not set"; a group that cannot be built
// answers "not in use".
TEST(Ext2Volume, BitmapAndBlockUseBounds) {
    kv::TEXT2Bitmap bitmap(2);
    bitmap.data()[0] = 0x81;
    bitmap.data()[1] = 0x02;
    EXPECT_TRUE(bitmap.isSet(0));
    EXPECT_FALSE(bitmap.isSet(1));
    EXPECT_TRUE(bitmap.isSet(7));
    EXPECT_TRUE(bitmap.isSet(9));
    EXPECT_FALSE(bitmap.isSet(16));
    EXPECT_FALSE(bitmap.isSet(-1));
    EXPECT_EQ(kv::TEXT2Bitmap(1 << 20).size(), kv::TEXT2Bitmap::MaxSize);

    std::vector<uint8_t> b = PristineImage();
    // Group 1's descriptor names a block bitmap beyond the disk, in the table
    // and in its copy; the group still builds (its bitmap stays zero) and its
    // blocks read as free.
    Put32(b, 2048 + 32, 0xFFFFFFF0);
    Put32(b, (8193 + 1) * 1024 + 32, 0xFFFFFFF0);
    auto disk = kvtest::MemDiskFrom(b);
    TMountedExt2 mounted(*disk);
    ASSERT_TRUE(mounted.mounted);
    EXPECT_FALSE(mounted.volume->isAllocationBlockUsed(8193 + 1));
    EXPECT_TRUE(mounted.volume->isAllocationBlockUsed(1));  // group 0's superblock
    EXPECT_TRUE(mounted.volume->isAllocationBlockUsed(0));  // the boot block
}
