// The deleted-files scan of a mounted NTFS volume, on an image made by
// ntfs-3g with files and a folder deleted after writing.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "engine/volumes.h"
#include "fs/ntfs/ntfsanalyser.h"
#include "fs/ntfs/ntfsvolume.h"
#include "support_ntfs.h"

namespace {

using kv::TVolumeItem;

std::vector<uint8_t> Content(TVolumeItem& item) {
    std::vector<uint8_t> out(static_cast<size_t>(item.getSize()));
    const int64_t got = item.readFileAt(out.data(), item.getSize(), 0);
    out.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
    return out;
}

// Every item below a folder by its path from there ("/docs/sub/x").
void Collect(TVolumeItem& folder, const std::string& path,
             std::map<std::string, TVolumeItem*>& out) {
    for (uint32_t i = 0; i < folder.getChildCount(true); ++i) {
        TVolumeItem* child = folder.getChild(i, true);
        const std::string p = path + "/" + child->getName();
        out[p] = child;
        Collect(*child, p, out);
    }
}

class NtfsDeletedScan : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fixture = new kvtest::TNtfsFixture("deleted"); }
    static void TearDownTestSuite() {
        delete fixture;
        fixture = nullptr;
    }

    // Runs a deleted-files scan; the items under "NTFS deleted" by path.
    std::map<std::string, TVolumeItem*> scan() {
        kv::registerNTFSFileSystem();
        EXPECT_TRUE(engine.setDisk(fixture->disk.get()));
        engine.openDiskAsVolume(true);
        engine.FScanType = kv::scanDeletedFiles;
        engine.FFileSystems = kv::fileSystemBit(kv::fsNTFS);
        engine.getScanParams()->setScanRangePercent(*engine.getDisk(), 0, 100);
        engine.doScan();
        std::map<std::string, TVolumeItem*> items;
        for (size_t v = 0; v < engine.getVolumeCount(); ++v) {
            kv::TVolume* volume = engine.getVolume(v);
            if (volume->getName().rfind("NTFS deleted volume of \"", 0) == 0) {
                deletedRoot = volume->getRootItem();
            }
        }
        if (deletedRoot != nullptr) {
            Collect(*deletedRoot, "", items);
        }
        return items;
    }
    void TearDown() override { engine.setDisk(nullptr); }

    static kvtest::TNtfsFixture* fixture;
    kv::TFileSystemRegistrySnapshot registry;
    kv::TRecovery engine;
    TVolumeItem* deletedRoot = nullptr;
};
kvtest::TNtfsFixture* NtfsDeletedScan::fixture = nullptr;

TEST_F(NtfsDeletedScan, DeletedFilesComeBackUnderTheirFoldersByteExact) {
    auto items = scan();
    ASSERT_NE(deletedRoot, nullptr);
    EXPECT_EQ(deletedRoot->getName(), "NTFS deleted");
    int deletedFiles = 0;
    for (const auto& e : fixture->manifest.entries) {
        if (!e.deleted) {
            // Live files are not listed as deleted.
            EXPECT_TRUE(items.count(e.path) == 0 || e.directory) << e.path;
            continue;
        }
        ASSERT_EQ(items.count(e.path), 1u) << e.path;
        TVolumeItem* item = items[e.path];
        EXPECT_TRUE(item->isDeleted()) << e.path;
        EXPECT_EQ(item->getID(), e.mft) << e.path;
        if (e.directory) {
            EXPECT_TRUE(item->isContainer()) << e.path;
            continue;
        }
        ++deletedFiles;
        EXPECT_FALSE(item->isContainer()) << e.path;
        EXPECT_EQ(kvtest::Md5Hex(Content(*item)), e.md5) << e.path;
        const auto time = fixture->manifest.times.find(e.path);
        ASSERT_NE(time, fixture->manifest.times.end()) << e.path;
        EXPECT_EQ(item->getDateModified(), static_cast<uint32_t>(time->second.first)) << e.path;
    }
    EXPECT_EQ(deletedFiles, 6);
    // The live folders on the way are shown as they are, not as deleted.
    ASSERT_EQ(items.count("/docs/sub"), 1u);
    EXPECT_FALSE(items["/docs/sub"]->isDeleted());
}

}  // namespace
