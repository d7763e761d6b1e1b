// Damaged block maps of live ext2 files: a file's data ends where its map
// can no longer be trusted (an index block reached twice, a block beyond the
// volume, more blocks than the inode holds), and the save names it with the
// reason; a sound map, holes and all, is trusted whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fs/ext2/support_ext2.h"
#include "support/files.h"

using namespace kv;
using namespace kvtest;

namespace {

const char* const Image = "blockmap-ext2.img";
constexpr int64_t BlockSize = 1024;

// The volume's bytes with a change made to them before the mount.
struct TPatch {
    const char* name;
    // Patches the image given the offset of big.bin's inode and its map.
    void (*apply)(std::vector<uint8_t>& bytes, size_t inodeAt, uint32_t single, uint32_t dbl);
    int64_t blocks;      // the blocks of big.bin trusted
    std::string reason;  // the start of the doubt; "" for none
};

std::vector<uint8_t> ReadPrefix(TVolumeItem& item, int64_t count) {
    std::vector<uint8_t> data(static_cast<size_t>(count));
    EXPECT_EQ(item.readFileAt(data.data(), count, 0), count);
    return data;
}

// A file of the sound volume: where its inode lies in the volume's bytes,
// its block map and its whole content (empty when it cannot be found).
struct TFileOnVolume {
    size_t inodeAt = 0;
    std::array<uint32_t, 15> map{};
    std::vector<uint8_t> content;
};

TFileOnVolume Locate(const std::vector<uint8_t>& pristine, const char* path) {
    TFileOnVolume file;
    auto disk = MemDiskFrom(pristine);
    TMountedExt2 mounted(*disk);
    TEXT2VolumeItem* item = mounted.mounted ? FindExt2Item(mounted.root(), path) : nullptr;
    TEXT2GroupDescriptor group;
    if (item == nullptr || !mounted.volume->getBlockGroup(0)->getDescriptor(0, group)) {
        ADD_FAILURE() << path << " not found";
        return file;
    }
    file.inodeAt = static_cast<size_t>(group.inodeTable * BlockSize + (item->inode - 1) * 128);
    const auto node = mounted.volume->getInode(item->inode);
    for (int i = 0; i < 15; ++i) {
        file.map[static_cast<size_t>(i)] = node->blockMap(i);
    }
    file.content = ReadPrefix(*item, item->getSize());
    return file;
}

}  // namespace

TEST(Ext2BlockMap, DataEndsWhereTheMapCannotBeTrusted) {
    TExt2Image image(Image);
    ASSERT_TRUE(image.ok());
    const std::vector<uint8_t> pristine = image.bytes(0, 1024 * 1024);

    // Where big.bin's inode lies, its map's heads and its whole content.
    const TFileOnVolume bigFile = Locate(pristine, "/big.bin");
    const size_t inodeAt = bigFile.inodeAt;
    const uint32_t single = bigFile.map[12];
    const uint32_t dbl = bigFile.map[13];
    const std::vector<uint8_t>& content = bigFile.content;
    ASSERT_NE(dbl, 0u);
    ASSERT_EQ(content.size(), 307200u);

    const TPatch patches[] = {
        {"sound", [](std::vector<uint8_t>&, size_t, uint32_t, uint32_t) {}, 300, ""},
        {"double tree starts at the single-indirect block",
         [](std::vector<uint8_t>& b, size_t at, uint32_t s, uint32_t) {
             Put32(b, at + 40 + 52, s);
         },
         268, "index block " + std::to_string(single) + " is reached twice"},
        {"double tree beyond the volume",
         [](std::vector<uint8_t>& b, size_t at, uint32_t, uint32_t) {
             Put32(b, at + 40 + 52, 0x00FFFFF0);
         },
         268, "index block 16777200 lies beyond the volume"},
        {"data block beyond the volume",
         [](std::vector<uint8_t>& b, size_t, uint32_t s, uint32_t) {
             Put32(b, static_cast<size_t>(s * BlockSize + 5 * 4), 0x00FFFFF0);
         },
         17, "block 16777200 lies beyond the volume"},
        {"data block mapped twice",
         [](std::vector<uint8_t>& b, size_t, uint32_t s, uint32_t) {
             Put32(b, static_cast<size_t>(s * BlockSize + 7 * 4),
                   GetLE32(b.data() + s * BlockSize + 2 * 4));
         },
         19,
         "block " + std::to_string(GetLE32(pristine.data() + single * BlockSize + 8)) +
             " is mapped twice"},
        {"data block mapped as an index block",
         [](std::vector<uint8_t>& b, size_t, uint32_t s, uint32_t d) {
             Put32(b, static_cast<size_t>(d * BlockSize), GetLE32(b.data() + s * BlockSize + 8));
         },
         268,
         "index block " + std::to_string(GetLE32(pristine.data() + single * BlockSize + 8)) +
             " is also mapped as data"},
        // 50 blocks: 12 direct, the single-indirect block and 37 of its entries.
        {"fewer sectors than the map names",
         [](std::vector<uint8_t>& b, size_t at, uint32_t, uint32_t) { Put32(b, at + 28, 100); }, 49,
         "its block map names more blocks than its inode holds (100 sectors)"},
    };
    for (const TPatch& patch : patches) {
        SCOPED_TRACE(patch.name);
        std::vector<uint8_t> bytes = pristine;
        patch.apply(bytes, inodeAt, single, dbl);
        auto disk = MemDiskFrom(bytes);
        TMountedExt2 mounted(*disk);
        ASSERT_TRUE(mounted.mounted);
        TEXT2VolumeItem* big = FindExt2Item(mounted.root(), "/big.bin");
        ASSERT_NE(big, nullptr);
        const int64_t size = patch.blocks * BlockSize;
        EXPECT_EQ(big->getSize(), size);
        EXPECT_EQ(big->hasStatus(SIZE_CUT), patch.blocks < 300);
        const std::string doubt = big->savedDataDoubt();
        EXPECT_EQ(doubt.rfind(patch.reason, 0), 0u) << doubt;
        if (patch.blocks < 300) {
            EXPECT_NE(doubt.find(": its data ends at byte " + std::to_string(size) + " of 307200"),
                      std::string::npos)
                << doubt;
        } else {
            EXPECT_EQ(doubt, "");
        }
        EXPECT_EQ(ReadPrefix(*big, size),
                  std::vector<uint8_t>(content.begin(), content.begin() + size));
        char past = 0;
        EXPECT_EQ(big->readFileAt(&past, 1, size), 0);
    }
}

// A map whose indirect, double- and triple-indirect pointers all name one
// block that names itself, under a size of 2^40: the save writes the blocks
// before the first one mapped twice and names the file, and every other
// file is saved whole.
TEST(Ext2BlockMap, SelfPointingMapIsSavedAsFarAsTheInodeHoldsAndNamed) {
    TTempDir dir;
    const std::string image = UnpackFixture(Ext2Folder, Image, dir);
    ASSERT_FALSE(image.empty());
    const std::string saved = dir.file("saved");
    const std::string outputFile = dir.file("driver.out");
    const int exitCode = RunTool({KV_KVRECOVER, image, "--list", "--save", saved}, outputFile);
    const std::string output = ReadTextFile(outputFile);
    EXPECT_EQ(exitCode, 0) << output;
    EXPECT_NE(output.find("kvrecover: item F live 12288 /loop.bin\n"), std::string::npos) << output;
    // Its first indirect entry names the indirect block itself.
    EXPECT_NE(output.find("kvrecover: incomplete: " + saved + "/loop.bin: block "),
              std::string::npos)
        << output;
    EXPECT_NE(output.find(" is mapped twice: its data ends at byte 12288 of 1099511627776\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(std::filesystem::file_size(saved + "/loop.bin"), 12288u);
    std::istringstream lines(FixtureText(Ext2Folder, std::string(Image) + ".files"));
    std::string size, md5, path;
    int files = 0;
    while (lines >> size >> md5 >> path) {
        ++files;
        EXPECT_EQ(Md5Hex(ReadWholeFile(saved + path)), md5) << path;
    }
    EXPECT_EQ(files, 2);
}

// An index block with a sector that cannot be read maps nothing that can be
// trusted: every byte it maps is zeros, and the save names the file with
// the block and the bytes; the rest of the file is saved as it is.
TEST(Ext2BlockMap, UnreadableIndexBlockNamesTheBytesItMaps) {
    TExt2Image image(Image);
    ASSERT_TRUE(image.ok());
    const std::vector<uint8_t> pristine = image.bytes(0, 1024 * 1024);
    const TFileOnVolume bigFile = Locate(pristine, "/big.bin");
    const uint32_t single = bigFile.map[12];
    const uint32_t dbl = bigFile.map[13];
    ASSERT_NE(dbl, 0u);
    // The first index block below the double-indirect one.
    const uint32_t leaf = GetLE32(pristine.data() + dbl * BlockSize);
    const std::vector<uint8_t>& content = bigFile.content;
    const struct {
        uint32_t block;
        int sector;    // of the block's two
        int64_t from;  // the bytes named
        int64_t to;
    } cases[] = {
        {single, 1, 12 * BlockSize, 268 * BlockSize - 1},
        {dbl, 0, 268 * BlockSize, 307199},
        {leaf, 0, 268 * BlockSize, 307199},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        auto disk = MemDiskFrom(pristine);
        disk->failing.insert(uint64_t{c.block} * 2 + static_cast<uint64_t>(c.sector));
        TMountedExt2 mounted(*disk);
        ASSERT_TRUE(mounted.mounted);
        TVolumeItem* big = FindExt2Item(mounted.root(), "/big.bin");
        ASSERT_NE(big, nullptr);
        EXPECT_EQ(big->getSize(), 307200);
        TTempDir dir;
        std::vector<uint8_t> buffer(65536);
        TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
        params.DestinationFolder = dir.path();
        params.CurrentFolder = dir.path() + "/";
        big->saveItem(params);
        ASSERT_EQ(params.IncompleteFiles.size(), 1u);
        EXPECT_EQ(params.IncompleteFiles[0].Reason, "its block map could not be read (block " +
                                                        std::to_string(c.block) + "): bytes " +
                                                        std::to_string(c.from) + "-" +
                                                        std::to_string(c.to) + " are zeros");
        std::vector<uint8_t> expected = content;
        std::fill(expected.begin() + c.from, expected.begin() + c.to + 1, 0);
        EXPECT_EQ(ReadWholeFile(dir.file("big.bin")), expected);
    }
}

// An inode that was read when the folder was listed and whose sector fails
// when the file is saved (a sector going bad, a stick pulled out) must not
// pass for an empty or free inode: the file is named with it.
TEST(Ext2BlockMap, InodeUnreadableAtTheSaveNamesTheFile) {
    TExt2Image image(Image);
    ASSERT_TRUE(image.ok());
    auto disk = MemDiskFrom(image.bytes(0, 1024 * 1024));
    TMountedExt2 mounted(*disk);
    ASSERT_TRUE(mounted.mounted);
    TEXT2VolumeItem* big = FindExt2Item(mounted.root(), "/big.bin");
    ASSERT_NE(big, nullptr);
    TEXT2GroupDescriptor group;
    ASSERT_TRUE(mounted.volume->getBlockGroup(0)->getDescriptor(0, group));
    disk->failing.insert((group.inodeTable * BlockSize + (big->inode - 1) * 128) / 512);
    TTempDir dir;
    std::vector<uint8_t> buffer(65536);
    TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
    params.DestinationFolder = dir.path();
    params.CurrentFolder = dir.path() + "/";
    EXPECT_FALSE(big->saveItem(params));
    ASSERT_EQ(params.NotSavedFiles.size(), 1u);
    EXPECT_EQ(params.NotSavedFiles[0].Reason,
              "its inode " + std::to_string(big->inode) + " could not be read");
    EXPECT_EQ(params.ProcessedFiles, 0);
}

// A file of a few blocks, all named by the inode's own entries: the same
// checks as for a file with index blocks, and its holes are where its
// entries are 0.
TEST(Ext2BlockMap, DirectEntriesAreCheckedAndTheirHolesFound) {
    TExt2Image image(Image);
    ASSERT_TRUE(image.ok());
    const std::vector<uint8_t> pristine = image.bytes(0, 1024 * 1024);
    const TFileOnVolume smallFile = Locate(pristine, "/small.txt");
    const size_t inodeAt = smallFile.inodeAt;
    const uint32_t first = smallFile.map[0];
    const std::vector<uint8_t>& content = smallFile.content;
    ASSERT_EQ(content.size(), 3000u);
    const struct {
        const char* name;
        size_t field;    // in the inode
        uint32_t value;  // written there
        int64_t size;    // the bytes trusted
        std::string reason;
        int64_t hole;  // the first byte of a hole; past the size for none
    } cases[] = {
        {"sound", 0, 0, 3000, "", 3000},
        {"third block is the first one", 40 + 8, first, 2048,
         "block " + std::to_string(first) + " is mapped twice", 3000},
        {"second block beyond the volume", 40 + 4, 0x00FFFFF0, 1024,
         "block 16777200 lies beyond the volume", 3000},
        {"fewer sectors than the map names", 28, 4, 2048,
         "its block map names more blocks than its inode holds (4 sectors)", 3000},
        {"second block a hole", 40 + 4, 0, 3000, "", 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = pristine;
        if (c.field != 0) {
            Put32(bytes, inodeAt + c.field, c.value);
        }
        auto disk = MemDiskFrom(bytes);
        TMountedExt2 mounted(*disk);
        ASSERT_TRUE(mounted.mounted);
        TEXT2VolumeItem* small = FindExt2Item(mounted.root(), "/small.txt");
        ASSERT_NE(small, nullptr);
        EXPECT_EQ(small->getSize(), c.size);
        const std::string doubt = small->savedDataDoubt();
        EXPECT_EQ(doubt.rfind(c.reason, 0), 0u) << doubt;
        EXPECT_EQ(doubt.empty(), c.reason.empty()) << doubt;
        const int64_t hole = std::min(c.hole, c.size);
        EXPECT_EQ(small->nextHoleOffset(0, c.size), hole);
        EXPECT_EQ(small->nextDataOffset(hole, c.size), hole < c.size ? hole + 1024 : c.size);
        std::vector<uint8_t> expected(content.begin(), content.begin() + c.size);
        if (hole < c.size) {
            std::fill(expected.begin() + hole, expected.begin() + hole + 1024, 0);
        }
        EXPECT_EQ(ReadPrefix(*small, c.size), expected);
    }
}

namespace {

// Where the inode of the file at path lies in an image file (byte offset).
int64_t InodeOffsetIn(const std::string& image, const std::string& path) {
    kv::TImageDisk disk(image);
    TMountedExt2 mounted(disk);
    TEXT2VolumeItem* item = mounted.mounted ? FindExt2Item(mounted.root(), path) : nullptr;
    if (item == nullptr) {
        ADD_FAILURE() << path << " not found in " << image;
        return -1;
    }
    TEXT2Volume& v = *mounted.volume;
    const uint32_t group = v.groupOfInode(item->inode);
    TEXT2GroupDescriptor d;
    if (!v.getBlockGroup(group)->getDescriptor(group, d)) {
        ADD_FAILURE() << "no descriptor for group " << group;
        return -1;
    }
    return int64_t{d.inodeTable} * v.getAllocBlockSize() +
           int64_t{(item->inode - 1) % v.inodesPerGroup} * v.inodeSize;
}

}  // namespace

// A size of 2^63 - 1 bytes (debugfs: sif FILE size 0x7fffffffffffffff) is
// more than any block map reaches: the file is saved to the end of its last
// block and named as cut, not written out to the map's whole reach (16 GiB
// of zeros on 1 KiB blocks, 4 TiB on 4 KiB blocks, on a destination without
// holes); every other file is saved as it is.
TEST(Ext2BlockMap, SizeNoBlockMapReachesIsSavedToTheEndOfItsLastBlock) {
    const struct {
        const char* image;
        const char* path;
        int64_t size;   // the file's own
        int64_t saved;  // to the end of its last block
    } cases[] = {
        {Image, "/small.txt", 3000, 3072},
        {"ext2-4k.img", "/docs/sub/notes.txt", 5000, 8192},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        TTempDir dir;
        const std::string image = UnpackFixture(Ext2Folder, c.image, dir);
        ASSERT_FALSE(image.empty());
        const std::vector<uint8_t> content = [&] {
            kv::TImageDisk disk(image);
            TMountedExt2 mounted(disk);
            TEXT2VolumeItem* item = FindExt2Item(mounted.root(), c.path);
            return item != nullptr ? ReadPrefix(*item, c.size) : std::vector<uint8_t>();
        }();
        const int64_t inodeAt = InodeOffsetIn(image, c.path);
        ASSERT_GT(inodeAt, 0);
        {
            std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
            const uint8_t low[4] = {0xFF, 0xFF, 0xFF, 0xFF};
            const uint8_t high[4] = {0xFF, 0xFF, 0xFF, 0x7F};
            f.seekp(inodeAt + 4);
            f.write(reinterpret_cast<const char*>(low), 4);
            f.seekp(inodeAt + 108);
            f.write(reinterpret_cast<const char*>(high), 4);
        }
        const std::string saved = dir.file("saved");
        const std::string outputFile = dir.file("driver.out");
        const int exitCode = RunTool({KV_KVRECOVER, image, "--save", saved}, outputFile);
        const std::string output = ReadTextFile(outputFile);
        EXPECT_EQ(exitCode, 0) << output;
        EXPECT_NE(output.find("kvrecover: incomplete: " + saved + c.path +
                              ": size cut: its data on the medium ends before its recorded size\n"),
                  std::string::npos)
            << output;
        std::vector<uint8_t> expected = content;
        expected.resize(static_cast<size_t>(c.saved), 0);
        EXPECT_EQ(ReadWholeFile(saved + c.path), expected);
        EXPECT_EQ(std::filesystem::file_size(saved + c.path), static_cast<uint64_t>(c.saved));
    }
}
