// The ISO analyser in the engine's scan: lost volumes inside a raw disk and
// directory trees rebuilt when the descriptors are gone.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "fs/iso9660/isoanalyser.h"
#include "fs/iso9660/isovolume.h"
#include "fs/iso9660/support_iso.h"
#include "support/items.h"

using namespace kv;
using namespace kvtest;

namespace {

// A disk of blockSize blocks holding the image at byte offset at.
std::vector<uint8_t> DiskWithImage(const std::vector<uint8_t>& image, size_t at, size_t total) {
    std::vector<uint8_t> disk(total, 0);
    std::copy(image.begin(), image.end(), disk.begin() + static_cast<std::ptrdiff_t>(at));
    return disk;
}

void RunScan(TRecovery& engine, TDisk* disk, TScanType type) {
    ASSERT_TRUE(engine.setDisk(disk));
    engine.FScanType = type;
    engine.FFileSystems = fileSystemBit(fsISO);
    engine.doScan();
}

}  // namespace

TEST(IsoScan, LostVolumeAt2048ByteBlock100GivesOnePartitionThere) {
    TFileSystemRegistrySnapshot registry;
    registerISOFileSystem();
    const std::vector<uint8_t> image = IsoFixture("joliet.iso");
    ASSERT_FALSE(image.empty());
    // The same bytes on a device of 512-byte blocks: the volume starts at
    // block 400 there.
    for (const uint32_t blockSize : {2048u, 512u}) {
        SCOPED_TRACE(blockSize);
        const int64_t first = 100 * kIsoBlock / blockSize;
        TIsoBytesDisk disk(DiskWithImage(image, 100 * kIsoBlock, image.size() + 150 * kIsoBlock),
                           blockSize);
        TRecovery engine;
        RunScan(engine, &disk, scanLostVolumes);

        ASSERT_EQ(disk.getPartitionCount(), 1);
        auto* partition = dynamic_cast<TPartition*>(disk.getPartition(0));
        ASSERT_NE(partition, nullptr);
        EXPECT_TRUE(partition->isLost());
        EXPECT_EQ(partition->firstBlock, first);
        EXPECT_EQ(partition->lastBlock, first + static_cast<int64_t>(image.size() / blockSize) - 1);
        EXPECT_EQ(partition->getName(), "KV Joliet Ünï");

        // The partition mounts like any other and reads the files.
        TISOVolume volume(partition, nullptr);
        ASSERT_TRUE(partition->open(false));
        ASSERT_TRUE(volume.mount(true));
        TVolumeItem* hello = FindItem(volume.getRootItem(), "hello.txt");
        ASSERT_NE(hello, nullptr);
        EXPECT_EQ(ItemMd5(*hello), IsoFixtureFiles().at("hello.txt").md5);
        partition->close();
    }
}

TEST(IsoScan, VolumeAtDiskStartKeepsItsAddresses) {
    TFileSystemRegistrySnapshot registry;
    registerISOFileSystem();
    const std::vector<uint8_t> image = IsoFixture("primary.iso");
    TIsoBytesDisk disk(DiskWithImage(image, 0, image.size() + 8 * kIsoBlock), kIsoBlock);
    TRecovery engine;
    RunScan(engine, &disk, scanLostVolumes);
    ASSERT_EQ(disk.getPartitionCount(), 1);
    auto* partition = dynamic_cast<TPartition*>(disk.getPartition(0));
    EXPECT_EQ(partition->firstBlock, 0);
    EXPECT_EQ(partition->getBaseOffset(), 0);
}

TEST(IsoScan, ZeroedDescriptorsGiveOneRebuiltTreeUnderOrphanedFolders) {
    TFileSystemRegistrySnapshot registry;
    registerISOFileSystem();
    std::vector<uint8_t> image = IsoFixture("joliet.iso");
    ASSERT_FALSE(image.empty());
    std::fill(image.begin() + 16 * kIsoBlock, image.begin() + 19 * kIsoBlock, 0);
    TIsoBytesDisk disk(image, kIsoBlock);
    TRecovery engine;
    RunScan(engine, &disk, scanLostFiles);

    ASSERT_EQ(engine.getVolumeCount(), 1u);
    TVolumeItem* volumeRoot = engine.getVolume(0)->getRootItem();
    ASSERT_NE(volumeRoot, nullptr);
    TVolumeItem* orphans = FindItem(volumeRoot, "OrphanedFolders");
    ASSERT_NE(orphans, nullptr);
    // The image holds two trees (primary and Joliet names); each root
    // directory was never listed in a parent, so each is an "Extent N".
    std::map<std::string, TVolumeItem*> tree;
    CollectTree(orphans, "", tree);
    std::string jolietRoot;
    for (const auto& [path, item] : tree) {
        if (path.find('/') == std::string::npos && tree.count(path + "/hello.txt") != 0) {
            jolietRoot = path;
        }
    }
    ASSERT_FALSE(jolietRoot.empty());
    EXPECT_EQ(jolietRoot.rfind("Extent ", 0), 0u);
    for (const auto& [path, info] : IsoFixtureFiles()) {
        SCOPED_TRACE(path);
        ASSERT_EQ(tree.count(jolietRoot + "/" + path), 1u);
        TVolumeItem* item = tree[jolietRoot + "/" + path];
        EXPECT_EQ(ItemMd5(*item), info.md5);
        EXPECT_EQ(item->getDateModified(), info.mtime);
    }
    EXPECT_EQ(tree[jolietRoot + "/many"]->getChildCount(true), 200u);
}

// With its descriptors in place, the scan's volume shows the root that they
// name as its root, not as an orphaned folder.
TEST(IsoScan, TheRootDirectoryIsTheVolumesRoot) {
    TFileSystemRegistrySnapshot registry;
    registerISOFileSystem();
    std::vector<uint8_t> image = IsoFixture("joliet.iso");
    ASSERT_FALSE(image.empty());
    TIsoBytesDisk disk(image, kIsoBlock);
    TRecovery engine;
    RunScan(engine, &disk, scanLostFiles);

    ASSERT_EQ(engine.getVolumeCount(), 1u);
    TVolumeItem* volumeRoot = engine.getVolume(0)->getRootItem();
    ASSERT_NE(volumeRoot, nullptr);
    for (const auto& [path, info] : IsoFixtureFiles()) {
        SCOPED_TRACE(path);
        TVolumeItem* item = FindItem(volumeRoot, path);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(ItemMd5(*item), info.md5);
    }
}

TEST(IsoScan, FoldersThatHoldEachOtherJoinTheRootOnce) {
    TFileSystemRegistrySnapshot registry;
    registerISOFileSystem();
    // Directory 21 holds folder B (extent 22); directory 22 holds folder A
    // (extent 21): each is the other's ancestor.
    std::vector<uint8_t> image(24 * kIsoBlock, 0);
    const std::string dot(1, '\0');
    const std::string dotDot(1, '\1');
    size_t at = 21 * kIsoBlock;
    for (const auto& r : {IsoRecord(21, kIsoBlock, 2, dot), IsoRecord(22, kIsoBlock, 2, dotDot),
                          IsoRecord(22, kIsoBlock, 2, "B")}) {
        PutBytes(image, at, r);
        at += r.size();
    }
    at = 22 * kIsoBlock;
    for (const auto& r : {IsoRecord(22, kIsoBlock, 2, dot), IsoRecord(21, kIsoBlock, 2, dotDot),
                          IsoRecord(21, kIsoBlock, 2, "A")}) {
        PutBytes(image, at, r);
        at += r.size();
    }
    TIsoBytesDisk disk(image, kIsoBlock);
    TRecovery engine;
    RunScan(engine, &disk, scanLostFiles);
    ASSERT_EQ(engine.getVolumeCount(), 1u);
    TVolumeItem* root = engine.getVolume(0)->getRootItem();
    ASSERT_EQ(root->getChildCount(true), 1u);
    TVolumeItem* a = root->getChild(0, true);
    EXPECT_EQ(a->getName(), "A");
    ASSERT_EQ(a->getChildCount(true), 1u);
    EXPECT_EQ(a->getChild(0, true)->getName(), "B");
}
