// A deleted-files scan through the FAT reader over a medium with unreadable
// sectors: the scan's end tells how many sectors it could not read and
// names the folder whose entries it could not read, and the result tree
// marks that folder instead of showing it as an empty one.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "disks/support_disks.h"
#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "engine/volumemodel.h"
#include "fs/fat/fatanalyser.h"
#include "fs/fat/fatvolume.h"
#include "support/files.h"
#include "support/fixtures.h"
#include "support/tempdir.h"

using namespace kv;

namespace {

// The first sector of DIR1's folder cluster in fat/fat16.img (istat).
constexpr uint64_t kDir1Sector = 156;

// The item below folder with the given name; nil when there is none.
TVolumeItem* childNamed(TVolumeItem* folder, const std::string& name) {
    for (uint32_t i = 0; folder != nullptr && i < folder->getChildCount(true); ++i) {
        if (folder->getChild(i, true)->getName() == name) {
            return folder->getChild(i, true);
        }
    }
    return nullptr;
}

}  // namespace

TEST(ScanUnreadFolders, DeletedFilesScanNamesTheFolderItCouldNotRead) {
    TFileSystemRegistrySnapshot registry;
    registerFATFileSystem();
    registerFATAnalyser();
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackFixture("fat", "fat16.img", dir);
    ASSERT_FALSE(image.empty());
    const std::vector<uint8_t> bytes = kvtest::ReadWholeFile(image);
    kvtest::TMemDisk disk(bytes.size() / 512);
    std::memcpy(disk.data.data(), bytes.data(), bytes.size());
    disk.failing = {kDir1Sector};
    TRecovery engine;
    ASSERT_TRUE(engine.setDisk(&disk));
    engine.FScanType = scanDeletedFiles;
    engine.FFileSystems = fileSystemBit(fsFAT);

    engine.doScan();

    EXPECT_EQ(engine.scanUnread().stoppedAt, -1);
    EXPECT_EQ(engine.scanUnread().sectors, 1);
    ASSERT_EQ(engine.scanUnreadFolders().size(), 1u);
    const std::string& named = engine.scanUnreadFolders()[0];
    EXPECT_EQ(named.rfind("KVFAT16/DIR1: its folder entries could not be read (cluster ", 0), 0u)
        << named;
    TVolumeItem* volume = childNamed(engine.getRootItem(), "KVFAT16");
    TVolumeItem* dir1 = childNamed(volume, "DIR1");
    ASSERT_NE(dir1, nullptr);
    TVolumeTreeModel tree(&engine);
    std::string text;
    tree.getText(dir1, text);
    EXPECT_EQ(text, "DIR1 (couldnotberead)");

    // The names go with the tree they name: a result freed (another disk
    // selected) leaves none behind.
    ASSERT_TRUE(engine.setDisk(nullptr));
    EXPECT_TRUE(engine.scanUnreadFolders().empty());
}
