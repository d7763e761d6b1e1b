// Damaged block maps of live ext2 files: a file's data ends where its map
// can no longer be trusted (an index block reached twice, a block beyond the
// volume, more blocks than the inode holds), and the save names it with the
// reason; a sound map, holes and all, is trusted whole.
#include <gtest/gtest.h>

#include <filesystem>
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

}  // namespace

TEST(Ext2BlockMap, DataEndsWhereTheMapCannotBeTrusted) {
    TExt2Image image(Image);
    ASSERT_TRUE(image.ok());
    const std::vector<uint8_t> pristine = image.bytes(0, 1024 * 1024);

    // Where big.bin's inode lies, its map's heads and its whole content.
    size_t inodeAt = 0;
    uint32_t single = 0;
    uint32_t dbl = 0;
    std::vector<uint8_t> content;
    {
        auto disk = MemDiskFrom(pristine);
        TMountedExt2 mounted(*disk);
        ASSERT_TRUE(mounted.mounted);
        TEXT2VolumeItem* big = FindExt2Item(mounted.root(), "/big.bin");
        ASSERT_NE(big, nullptr);
        const auto node = mounted.volume->getInode(big->inode);
        TEXT2GroupDescriptor group;
        ASSERT_TRUE(mounted.volume->getBlockGroup(0)->getDescriptor(0, group));
        inodeAt = static_cast<size_t>(group.inodeTable * BlockSize + (big->inode - 1) * 128);
        single = node->blockMap(12);
        dbl = node->blockMap(13);
        ASSERT_NE(dbl, 0u);
        content = ReadPrefix(*big, big->getSize());
    }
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
// the inode holds and names the file, and every other file is saved whole.
TEST(Ext2BlockMap, SelfPointingMapIsSavedAsFarAsTheInodeHoldsAndNamed) {
    TTempDir dir;
    const std::string image = UnpackFixture(Ext2Folder, Image, dir);
    ASSERT_FALSE(image.empty());
    const std::string saved = dir.file("saved");
    const std::string outputFile = dir.file("driver.out");
    const int exitCode = RunTool({KV_KVRECOVER, image, "--list", "--save", saved}, outputFile);
    const std::string output = ReadTextFile(outputFile);
    EXPECT_EQ(exitCode, 0) << output;
    EXPECT_NE(output.find("kvrecover: item F live 13312 /loop.bin\n"), std::string::npos) << output;
    EXPECT_NE(output.find("kvrecover: incomplete: " + saved +
                          "/loop.bin: its block map names more blocks than its inode holds (28 "
                          "sectors): its data ends at byte 13312 of 1099511627776\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(std::filesystem::file_size(saved + "/loop.bin"), 13312u);
    std::istringstream lines(FixtureText(Ext2Folder, std::string(Image) + ".files"));
    std::string size, md5, path;
    int files = 0;
    while (lines >> size >> md5 >> path) {
        ++files;
        EXPECT_EQ(Md5Hex(ReadWholeFile(saved + path)), md5) << path;
    }
    EXPECT_EQ(files, 2);
}
