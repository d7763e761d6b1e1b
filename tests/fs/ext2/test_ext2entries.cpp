// Directory entries of an ext2 volume from which files were deleted: an
// entry whose inode field is 0 (a deleted entry that kept its name, being
// the first of its block) is no file; an entry whose inode cannot be read or
// is not in use stays, named as a failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "fs/ext2/support_ext2.h"
#include "support/files.h"

using namespace kv;
using namespace kvtest;

namespace test_ext2entries {

namespace {

const char* const Image = "entries-ext2.img";

// "<size> <mtime> <md5> <path>" of the live files.
std::map<std::string, std::string> LiveFiles() {
    std::istringstream lines(FixtureText(Ext2Folder, std::string(Image) + ".files"));
    std::map<std::string, std::string> files;
    std::string size, mtime, md5, path;
    while (lines >> size >> mtime >> md5 >> path) {
        files[path] = md5;
    }
    return files;
}

std::set<std::string> Paths(const std::string& list) {
    std::istringstream lines(FixtureText(Ext2Folder, std::string(Image) + "." + list));
    std::set<std::string> paths;
    for (std::string path; lines >> path;) {
        paths.insert(path);
    }
    return paths;
}

}  // namespace

TEST(Ext2Entries, InodeZeroIsNoFileWhileUnreadableAndUnusedInodesAreNamed) {
    TExt2Image image(Image);
    ASSERT_TRUE(image.ok());
    auto disk = MemDiskFrom(image.bytes(0, 4 * 1024 * 1024));
    TMountedExt2 mounted(*disk);
    ASSERT_TRUE(mounted.mounted);
    ASSERT_EQ(Paths("zero"), (std::set<std::string>{"/files/file-051.bin", "/files/file-102.bin"}));

    // The sector of the inode table that holds inode 22 (/files/file-010.bin)
    // and its neighbours 21 to 24 fails to read.
    TEXT2GroupDescriptor group;
    ASSERT_TRUE(mounted.volume->getBlockGroup(0)->getDescriptor(0, group));
    const int64_t sector = (int64_t{group.inodeTable} * 1024 + (22 - 1) * 128) / 512;
    disk->failing.insert(static_cast<uint64_t>(sector));
    const std::set<std::string> unreadable = {"/files/file-009.bin", "/files/file-010.bin",
                                              "/files/file-012.bin"};

    struct TCase {
        const char* path;
        bool listed;
        bool named;  // marked as a file that cannot be saved
    };
    const TCase cases[] = {
        {"/files/file-051.bin", false, false},  // deleted, its entry kept with inode 0
        {"/files/file-102.bin", false, false},
        {"/files/file-003.bin", false, false},  // deleted, its entry joined to the one before
        {"/files/file-002.bin", true, true},    // inode cleared: mode 0
        {"/files/file-010.bin", true, true},    // inode cannot be read
        {"/files/file-001.bin", true, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.path);
        TVolumeItem* item = FindItem(mounted.root(), c.path);
        ASSERT_EQ(item != nullptr, c.listed);
        if (item != nullptr) {
            EXPECT_EQ(item->hasStatus(UNREADABLE), c.named);
        }
    }

    // Every other live file reads whole.
    TVolumeItem* folder = FindItem(mounted.root(), "/files");
    ASSERT_NE(folder, nullptr);
    const auto live = LiveFiles();
    EXPECT_EQ(folder->getChildCount(true), live.size() + 1);  // and the cleared one
    for (const auto& [path, md5] : live) {
        SCOPED_TRACE(path);
        TVolumeItem* item = FindItem(mounted.root(), path);
        ASSERT_NE(item, nullptr);
        if (unreadable.count(path) == 0) {
            EXPECT_EQ(ItemMd5(*item), md5);
        }
    }
}

// The whole save: no file that is not there is reported; the cleared one is.
TEST(Ext2Entries, SaveNamesOnlyTheFileWhoseInodeIsNotInUse) {
    TTempDir dir;
    const std::string image = UnpackFixture(Ext2Folder, Image, dir);
    ASSERT_FALSE(image.empty());
    const std::string saved = dir.file("saved");
    const std::string outputFile = dir.file("driver.out");
    const int exitCode = RunTool({KV_KVRECOVER, image, "--save", saved}, outputFile);
    const std::string output = ReadTextFile(outputFile);
    EXPECT_EQ(exitCode, 1) << output;
    EXPECT_NE(output.find("kvrecover: not saved: " + saved +
                          "/files/file-002.bin: its entry on the medium cannot be read"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("kvrecover: 1 of 89 files were not saved"), std::string::npos) << output;
    for (const std::string& path : Paths("deleted")) {
        EXPECT_EQ(output.find(path), std::string::npos) << path;
    }
    for (const auto& [path, md5] : LiveFiles()) {
        EXPECT_EQ(Md5Hex(ReadWholeFile(saved + path)), md5) << path;
    }
}

// Entries renamed to "." and ".." (debugfs lists them; e2fsck calls them
// duplicate entries): a file of its own inode named "..", a folder that is
// neither the folder nor its parent named "..", a file named "." below
// /sub. Each is listed by the name the volume gives it and saved under a
// name the destination can hold, told on a renamed: line, with its bytes;
// the folders' own links stay out of the listing.
TEST(Ext2Entries, DotNamesThatAreNoLinksAreListedAndSavedRenamed) {
    TTempDir dir;
    const std::string image = UnpackFixture(Ext2Folder, "dotnames-ext2.img", dir);
    ASSERT_FALSE(image.empty());
    const std::string saved = dir.file("saved");
    const std::string outputFile = dir.file("driver.out");
    const int exitCode = RunTool({KV_KVRECOVER, image, "--list", "--save", saved}, outputFile);
    const std::string output = ReadTextFile(outputFile);
    EXPECT_EQ(exitCode, 0) << output;
    for (const char* line :
         {"kvrecover: item F live 38 /..\n", "kvrecover: item D live 0 /..\n",
          "kvrecover: item F live 47 /../inner.txt\n", "kvrecover: item F live 34 /sub/.\n",
          "kvrecover: renamed: sub/. saved as ", "kvrecover: items=5 folders=0 files_saved=5 "}) {
        EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
    }
    // The file and the folder named ".." are both saved, one of them numbered.
    size_t renamedDots = 0;
    for (size_t at = 0;
         (at = output.find("kvrecover: renamed: .. saved as ", at)) != std::string::npos; ++at) {
        ++renamedDots;
    }
    EXPECT_EQ(renamedDots, 2u) << output;
    // No link is listed: the root lists its four entries and lost+found.
    EXPECT_EQ(output.find(" /.\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("/sub/..\n"), std::string::npos) << output;

    // Every file's bytes, wherever its safe name put it.
    std::multiset<std::string> savedMd5;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(saved)) {
        if (entry.is_regular_file()) {
            savedMd5.insert(Md5Hex(ReadWholeFile(entry.path().string())));
        }
    }
    std::istringstream lines(FixtureText(Ext2Folder, "dotnames-ext2.img.files"));
    std::multiset<std::string> written;
    std::map<std::string, std::string> byPath;
    std::string size, md5, path;
    while (lines >> size >> md5 >> path) {
        written.insert(md5);
        byPath[path] = md5;
    }
    EXPECT_EQ(written.size(), 5u);
    EXPECT_EQ(savedMd5, written);
    EXPECT_EQ(Md5Hex(ReadWholeFile(saved + "/sub/_")), byPath["/sub/."]);
}

}  // namespace test_ext2entries
