// The recovery driver tools/kvrecover on ext2 images: a deleted-files scan
// lists the deleted files and saves them byte for byte; files whose names
// clash once made valid for saving are each saved with their own bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/fixtures.h"
#include "support/md5.h"
#include "support/nameclash.h"

TEST(Ext2KvRecover, DeletedFilesScanListsAndSavesTheDeletedFiles) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackFixture("ext2", "deleted-ext2.img", dir);
    ASSERT_FALSE(image.empty());
    const std::string saved = dir.file("saved");
    const std::string outputFile = dir.file("driver.out");
    const int exitCode = kvtest::RunTool(
        {KV_KVRECOVER, image, "--scan", "deleted", "--list", "--save", saved}, outputFile);
    std::ifstream in(outputFile);
    std::stringstream output;
    output << in.rdbuf();
    ASSERT_EQ(exitCode, 0) << output.str();

    // "<inode> <size> <mtime> <dtime> <md5> <path>" per deleted file.
    std::istringstream lines(kvtest::FixtureText("ext2", "deleted-ext2.img.deleted"));
    std::string inode, size, mtime, dtime, md5, path;
    int count = 0;
    while (lines >> inode >> size >> mtime >> dtime >> md5 >> path) {
        SCOPED_TRACE(path);
        ++count;
        EXPECT_NE(
            output.str().find("kvrecover: item F deleted " + size + " /inode " + inode + "\n"),
            std::string::npos)
            << output.str();
        // The save turns the blank of "inode N" into an underscore.
        EXPECT_EQ(kvtest::Md5Hex(kvtest::ReadWholeFile(saved + "/inode_" + inode)), md5);
    }
    EXPECT_EQ(count, 2);
    EXPECT_NE(output.str().find("kvrecover: items=2 folders=0 files_saved=2 bytes=49000 errors=0"),
              std::string::npos)
        << output.str();
}

// JPEGs deleted from an ext3 volume through the kernel: ext3 clears their
// block maps, so the deleted-files scan finds them by carving; each holds
// its indirect block after its 12th block, which the carved file leaves out.
TEST(Ext2KvRecover, DeletedFilesScanCarvesExt3FilesWithoutTheirIndirectBlocks) {
    kvtest::TTempDir dir;
    const std::string folder = "carving/ext3deleted";
    const std::string image = kvtest::UnpackFixture(folder, "ext3-1k.img", dir);
    ASSERT_FALSE(image.empty());
    const std::string saved = dir.file("saved");
    const std::string outputFile = dir.file("driver.out");
    const int exitCode =
        kvtest::RunTool({KV_KVRECOVER, image, "--scan", "deleted", "--save", saved}, outputFile);
    ASSERT_EQ(exitCode, 0) << kvtest::ReadTextFile(outputFile);
    std::set<std::string> savedMd5;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(saved)) {
        if (entry.is_regular_file()) {
            savedMd5.insert(kvtest::Md5Hex(kvtest::ReadWholeFile(entry.path().string())));
        }
    }
    std::istringstream lines(kvtest::FixtureText(folder, "MANIFEST"));
    std::string name, size, md5;
    int pictures = 0;
    while (lines >> name >> size >> md5) {
        if (name.ends_with(".jpg")) {
            ++pictures;
            EXPECT_EQ(savedMd5.count(md5), 1u) << name;
        }
    }
    EXPECT_EQ(pictures, 3);
}

// The same volume on a disk whose partition entry is gone: the lost-volumes
// scan finds it and carves its deleted pictures, which leave out their
// indirect blocks as they do on the volume itself.
TEST(Ext2KvRecover, LostVolumesScanCarvesWithoutTheIndirectBlocksOfTheVolumeFound) {
    kvtest::TTempDir dir;
    const std::string folder = "carving/ext3deleted";
    const std::vector<uint8_t> volume =
        kvtest::ReadWholeFile(kvtest::UnpackFixture(folder, "ext3-1k.img", dir));
    ASSERT_FALSE(volume.empty());
    // A partition table with its signature but no entry left, the volume
    // one MiB in, another MiB of zeros after it.
    constexpr size_t kMiB = 1 << 20;
    std::vector<uint8_t> disk(kMiB + volume.size() + kMiB, 0);
    disk[510] = 0x55;
    disk[511] = 0xAA;
    std::copy(volume.begin(), volume.end(), disk.begin() + kMiB);
    const std::string image = dir.file("disk.img");
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(disk.data()),
               static_cast<std::streamsize>(disk.size()));

    const std::string saved = dir.file("saved");
    const std::string outputFile = dir.file("driver.out");
    const int exitCode = kvtest::RunTool(
        {KV_KVRECOVER, image, "--scan", "lostvolumes", "--save", saved}, outputFile);
    ASSERT_EQ(exitCode, 0) << kvtest::ReadTextFile(outputFile);
    std::set<std::string> savedMd5;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(saved)) {
        if (entry.is_regular_file()) {
            savedMd5.insert(kvtest::Md5Hex(kvtest::ReadWholeFile(entry.path().string())));
        }
    }
    std::istringstream lines(kvtest::FixtureText(folder, "MANIFEST"));
    std::string name, size, md5;
    int pictures = 0;
    while (lines >> name >> size >> md5) {
        if (name.ends_with(".jpg")) {
            ++pictures;
            EXPECT_EQ(savedMd5.count(md5), 1u) << name << "\n" << kvtest::ReadTextFile(outputFile);
        }
    }
    EXPECT_EQ(pictures, 3);
}

// Names that clash once made valid (a blank, a colon, a question mark, a
// parenthesis, letter case): mounted, and rebuilt from its folders by a
// lost-files scan, every file is saved with its own bytes, the one whose
// name had to change numbered.
TEST(Ext2KvRecover, FilesWhoseNamesClashOnceMadeValidKeepTheirBytes) {
    const std::vector<std::string> root = {"a b.txt",  "a_b.txt",  "c:d",      "c_d",
                                           "p(1).txt", "p[1].txt", "Case.txt", "CASE.TXT"};
    for (const bool scan : {false, true}) {
        SCOPED_TRACE(scan ? "lost-files scan" : "mounted");
        kvtest::TTempDir dir;
        const std::string image = kvtest::UnpackFixture("ext2", "names-ext2.img", dir);
        ASSERT_FALSE(image.empty());
        std::vector<std::string> arguments = {KV_KVRECOVER, image, "--save", dir.file("saved")};
        if (scan) {
            arguments.insert(arguments.end(), {"--scan", "lost", "--fs", "ext2"});
        }
        const std::string outputFile = dir.file("driver.out");
        ASSERT_EQ(kvtest::RunTool(arguments, outputFile), 0) << kvtest::ReadTextFile(outputFile);
        const std::string saved = dir.file(scan ? "saved/Volume_1" : "saved");
        kvtest::ExpectClashesSaved(saved, root);
        kvtest::ExpectClashesSaved(saved + "/sub", {"x?y", "x_y"});
    }
}
