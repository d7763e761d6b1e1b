// ext2 volumes whose primary superblock or group descriptors are damaged:
// the mount reads them from a backup copy, as e2fsck -b does, and says which;
// a file whose inode is not in use is an error of the save, never an empty
// file counted as saved.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "fs/ext2/ext2analyser.h"
#include "fs/ext2/support_ext2.h"
#include "support/files.h"
#include "support/logcapture.h"

using namespace kv;
using namespace kvtest;

namespace {

// "<size> <mtime> <md5> <path>" of the readable files.
std::map<std::string, std::string> FileMd5s(const std::string& image) {
    std::istringstream lines(FixtureText(Ext2Folder, image + ".files"));
    std::map<std::string, std::string> files;
    std::string size, mtime, md5, path;
    while (lines >> size >> mtime >> md5 >> path) {
        files[path] = md5;
    }
    return files;
}

void ExpectReadable(TVolumeItem* root, const std::string& image) {
    ASSERT_NE(root, nullptr);
    const auto files = FileMd5s(image);
    ASSERT_EQ(files.size(), 11u);
    for (const auto& [path, md5] : files) {
        SCOPED_TRACE(path);
        TVolumeItem* item = FindItem(root, path);
        ASSERT_NE(item, nullptr);
        EXPECT_FALSE(item->hasStatus(UNREADABLE));
        EXPECT_EQ(ItemMd5(*item), md5);
    }
    // Its directory entry stayed when its inode was cleared.
    TVolumeItem* cleared = FindItem(root, "/docs/cleared.txt");
    ASSERT_NE(cleared, nullptr);
    EXPECT_TRUE(cleared->hasStatus(UNREADABLE));
}

struct TDamage {
    const char* image;
    const char* logged;  // the WARNING that says which copy was used
    uint32_t sbGroup;
};

const TDamage Damages[] = {
    {"desc0-ext2.img", "reading the volume with the copy of the group descriptors in group 1", 1},
    {"descblock-ext2.img", "reading the volume with the copy of the group descriptors in group 1",
     1},
    {"nosb-ext2.img", "mounted from the backup superblock of group 1 at byte 8389632", 1},
};

}  // namespace

TEST(Ext2Backup, MountReadsDamagedDescriptorsAndSuperblocksFromTheirCopies) {
    for (const TDamage& d : Damages) {
        SCOPED_TRACE(d.image);
        TExt2Image image(d.image);
        ASSERT_TRUE(image.ok());
        TImageDisk disk(image.path());
        TLogCapture log(TLogLevel::INFO);
        TMountedExt2 mounted(disk);
        ASSERT_TRUE(mounted.mounted);
        EXPECT_TRUE(log.sink().Has(TLogLevel::WARNING, d.logged));
        EXPECT_EQ(mounted.volume->sbGroup, d.sbGroup);
        ExpectReadable(mounted.root(), d.image);
    }
}

TEST(Ext2Backup, LostFilesScanReadsTheVolumeThroughTheCopies) {
    TFileSystemRegistrySnapshot registry;
    registerEXT2FileSystem();
    TExt2Image image("desc0-ext2.img");
    ASSERT_TRUE(image.ok());
    TImageDisk disk(image.path());
    TRecovery engine;
    ASSERT_TRUE(engine.setDisk(&disk));
    engine.FScanType = scanLostFiles;
    engine.FFileSystems = fileSystemBit(fsEXT2);
    engine.doScan();
    ASSERT_EQ(engine.getVolumeCount(), 1u);
    auto* volume = dynamic_cast<TEXT2Volume*>(engine.getVolume(0));
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->getDiskOffset(), 0);
    ExpectReadable(volume->getRootItem(), "desc0-ext2.img");
    engine.setDisk(nullptr);
}

// The save of the whole volume: every readable file byte for byte, the file
// whose inode is not in use counted as an error and not written.
TEST(Ext2Backup, SaveCountsTheFileWithoutInodeAsAnError) {
    TTempDir dir;
    const std::string image = UnpackFixture(Ext2Folder, "desc0-ext2.img", dir);
    ASSERT_FALSE(image.empty());
    const std::string saved = dir.file("saved");
    std::string output;
    const int exitCode =
        RunToolOutput(KV_KVRECOVER, {image, "--save", saved}, dir.file("driver.out"), output);
    EXPECT_EQ(exitCode, 1) << output;
    EXPECT_NE(output.find("files_saved=11 "), std::string::npos) << output;
    EXPECT_NE(output.find(" save_errors=1"), std::string::npos) << output;
    for (const auto& [path, md5] : FileMd5s("desc0-ext2.img")) {
        EXPECT_EQ(Md5Hex(ReadWholeFile(saved + path)), md5) << path;
    }
    EXPECT_FALSE(std::ifstream(saved + "/docs/cleared.txt").good());
}
