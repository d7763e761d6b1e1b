// Blocks that two owners claim on an ext2 volume (e2fsck's "multiply-claimed
// blocks"): a live file's block that another live file or the volume's own
// structures hold too. Its data stops at the first such block and the save
// names it with the other owner; the names of a hard link hold the same
// blocks rightly and are saved whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "engine/params.h"
#include "fs/ext2/support_ext2.h"
#include "support/files.h"

using namespace kv;
using namespace kvtest;

namespace test_ext2owners {

namespace {

const char* const Image = "shared-ext2.img";
constexpr int64_t BlockSize = 1024;

// "<name> <block>" of the fixture: the block big.bin and other.bin share,
// the first block of group 0's inode table.
uint32_t FixtureBlock(const std::string& which) {
    std::istringstream lines(FixtureText(Ext2Folder, std::string(Image) + ".blocks"));
    std::string name;
    uint32_t block = 0;
    while (lines >> name >> block) {
        if (name == which) {
            return block;
        }
    }
    ADD_FAILURE() << which << " not in the fixture's blocks";
    return 0;
}

// "<size> <md5> <path>" of the files as they were written.
std::map<std::string, std::string> WrittenMd5s() {
    std::istringstream lines(FixtureText(Ext2Folder, std::string(Image) + ".files"));
    std::map<std::string, std::string> files;
    std::string size, md5, path;
    while (lines >> size >> md5 >> path) {
        files[path] = md5;
    }
    return files;
}

// The file's bytes and the reason its save gave (empty for a clean save).
struct TSaved {
    std::vector<uint8_t> bytes;
    std::string reason;
};

TSaved SaveOne(TVolumeItem& item) {
    TTempDir dir;
    std::vector<uint8_t> buffer(65536);
    TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
    params.DestinationFolder = dir.path();
    params.CurrentFolder = dir.path() + "/";
    item.saveItem(params);
    TSaved saved;
    const std::string path = dir.file(item.getName());
    if (std::filesystem::exists(path)) {
        saved.bytes = ReadWholeFile(path);
    }
    for (const auto* notes : {&params.NotSavedFiles, &params.IncompleteFiles}) {
        for (const TSaveFileNote& note : *notes) {
            saved.reason += note.Reason;
        }
    }
    return saved;
}

}  // namespace

// The debugfs-made volume: big.bin's third block is other.bin's fourth,
// meta.bin's second block is the inode table's first. Each of the three
// stops at its first shared block and is named with the other owner; the
// hard link's two names and the plain file are saved whole and unnamed.
TEST(Ext2Owners, SharedBlocksStopTheSaveAndNameTheOtherOwner) {
    TTempDir dir;
    const std::string image = UnpackFixture(Ext2Folder, Image, dir);
    ASSERT_FALSE(image.empty());
    const std::string saved = dir.file("saved");
    const std::string outputFile = dir.file("driver.out");
    const int exitCode = RunTool({KV_KVRECOVER, image, "--save", saved}, outputFile);
    const std::string output = ReadTextFile(outputFile);
    EXPECT_EQ(exitCode, 1) << output;

    const std::string shared = std::to_string(FixtureBlock("file"));
    const std::string table = std::to_string(FixtureBlock("table"));
    const struct {
        const char* path;
        int64_t bytes;  // saved: the blocks before the shared one
        std::string reason;
    } cases[] = {
        {"/big.bin", 2 * BlockSize, "shares block " + shared + " with /other.bin"},
        {"/other.bin", 3 * BlockSize, "shares block " + shared + " with /big.bin"},
        {"/meta.bin", 1 * BlockSize, "shares block " + table + " with the inode table of group 0"},
    };
    const std::map<std::string, std::string> md5s = WrittenMd5s();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::vector<uint8_t> bytes = ReadWholeFile(saved + c.path);
        EXPECT_EQ(static_cast<int64_t>(bytes.size()), c.bytes);
        EXPECT_NE(output.find(saved + c.path + ": "), std::string::npos) << output;
        const size_t line = output.find(saved + c.path + ": ");
        const std::string text =
            line == std::string::npos ? "" : output.substr(line, output.find('\n', line) - line);
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    }
    // The bytes before the shared block are the file's own.
    const std::vector<uint8_t> big = ReadWholeFile(saved + "/big.bin");
    EXPECT_EQ(std::string(big.begin(), big.begin() + 34), "ext2 shared blocks fixture, seed 1");
    for (const char* path : {"/hard-a.txt", "/hard-b.txt", "/plain.txt"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Md5Hex(ReadWholeFile(saved + path)), md5s.at(path));
        EXPECT_EQ(output.find(saved + std::string(path) + ":"), std::string::npos) << output;
    }
}

// Blocks shared in other places of the map, on the same volume in memory:
// an index block, a folder's block, a block the file itself lies before in
// the walk's order; what stops is each file's first shared block.
TEST(Ext2Owners, FirstSharedBlockOfEachOwnerWhereverItLies) {
    TExt2Image image(Image);
    ASSERT_TRUE(image.ok());
    std::vector<uint8_t> pristine = image.bytes(0, 1024 * 1024);
    const uint32_t table = FixtureBlock("table");
    // Undo the fixture's damage, for cases of their own.
    struct TInodes {
        size_t big, other, meta, plain;
        uint32_t rootBlock, bigIndirect, bigBlock15;
    };
    const TInodes at = [&] {
        auto disk = MemDiskFrom(pristine);
        TMountedExt2 m(*disk);
        TInodes t{};
        TEXT2GroupDescriptor d;
        EXPECT_TRUE(m.volume->getBlockGroup(0)->getDescriptor(0, d));
        const auto offset = [&](const char* path) {
            TEXT2VolumeItem* item = FindExt2Item(m.root(), path);
            EXPECT_NE(item, nullptr) << path;
            return item == nullptr
                       ? 0
                       : static_cast<size_t>(d.inodeTable * BlockSize + (item->inode - 1) * 128);
        };
        t.big = offset("/big.bin");
        t.other = offset("/other.bin");
        t.meta = offset("/meta.bin");
        t.plain = offset("/plain.txt");
        t.rootBlock = m.volume->getInode(2)->blockMap(0);
        t.bigIndirect = GetLE32(pristine.data() + t.big + 40 + 12 * 4);
        t.bigBlock15 = GetLE32(pristine.data() + t.bigIndirect * BlockSize + 3 * 4);
        return t;
    }();
    // big.bin's own third block was the one after its second.
    Put32(pristine, at.big + 40 + 2 * 4, GetLE32(pristine.data() + at.big + 40 + 4) + 1);
    Put32(pristine, at.meta + 40 + 4, GetLE32(pristine.data() + at.meta + 40) + 1);
    const struct {
        const char* name;
        size_t field;  // in the image
        uint32_t value;
        // path, bytes read, reason ("" for none)
        std::vector<std::tuple<const char*, int64_t, std::string>> files;
    } cases[] = {
        {"sound",
         0,
         0,
         {{"/big.bin", 20480, ""}, {"/other.bin", 8192, ""}, {"/meta.bin", 4096, ""}}},
        {"plain.txt's block is one big.bin's indirect block maps",
         at.plain + 40,
         at.bigBlock15,
         {{"/plain.txt", 0, "shares block " + std::to_string(at.bigBlock15) + " with /big.bin"},
          {"/big.bin", 15 * BlockSize,
           "shares block " + std::to_string(at.bigBlock15) + " with /plain.txt"}}},
        {"plain.txt's block is the root folder's",
         at.plain + 40,
         at.rootBlock,
         {{"/plain.txt", 0, "shares block " + std::to_string(at.rootBlock) + " with /"},
          {"/big.bin", 20480, ""}}},
        {"other.bin's last block is the block bitmap",
         at.other + 40 + 7 * 4,
         table - 2,
         {{"/other.bin", 7 * BlockSize,
           "shares block " + std::to_string(table - 2) + " with the block bitmap of group 0"}}},
        {"other.bin's first block is big.bin's indirect block",
         at.other + 40,
         at.bigIndirect,
         {{"/other.bin", 0, "shares block " + std::to_string(at.bigIndirect) + " with /big.bin"},
          {"/big.bin", 12 * BlockSize,
           "shares block " + std::to_string(at.bigIndirect) + " with /other.bin"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = pristine;
        if (c.field != 0) {
            Put32(bytes, c.field, c.value);
        }
        auto disk = MemDiskFrom(bytes);
        TMountedExt2 mounted(*disk);
        ASSERT_TRUE(mounted.mounted);
        for (const auto& [path, read, reason] : c.files) {
            SCOPED_TRACE(path);
            TEXT2VolumeItem* item = FindExt2Item(mounted.root(), path);
            ASSERT_NE(item, nullptr);
            std::vector<uint8_t> buffer(static_cast<size_t>(item->getSize()) + 1);
            EXPECT_EQ(item->readFileAt(buffer.data(), item->getSize(), 0), read);
            EXPECT_EQ(item->readFailureReason(), reason);
            const TSaved saved = SaveOne(*item);
            EXPECT_EQ(static_cast<int64_t>(saved.bytes.size()), read);
            EXPECT_EQ(saved.reason.empty(), reason.empty()) << saved.reason;
        }
    }
}

}  // namespace test_ext2owners
