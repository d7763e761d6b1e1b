// The ext2 analyser in the engine's scans: lost partitions from primary and
// backup superblocks, volumes rebuilt from their directory inodes, and
// deleted files brought back from inodes that keep their block map.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "fs/ext2/ext2analyser.h"
#include "fs/ext2/support_ext2.h"
#include "support/logcapture.h"
#include "support/lostpartitions.h"

using namespace kv;
using namespace kvtest;

namespace {

constexpr int64_t MiB = 1024 * 1024;

// One line of an image's ".files" listing.
struct TLiveFile {
    int64_t size = 0;
    uint32_t mtime = 0;
    std::string md5;
};

std::map<std::string, TLiveFile> LiveFiles(const std::string& image) {
    std::istringstream lines(FixtureText(Ext2Folder, image + ".files"));
    std::map<std::string, TLiveFile> files;
    TLiveFile f;
    std::string path;
    while (lines >> f.size >> f.mtime >> f.md5 >> path) {
        files[path] = f;
    }
    return files;
}

// One line of an image's ".deleted" listing.
struct TDeletedFile {
    uint32_t inode = 0;
    int64_t size = 0;
    uint32_t mtime = 0;
    uint32_t dtime = 0;
    std::string md5;
    std::string path;
};

std::vector<TDeletedFile> DeletedFiles(const std::string& image) {
    std::istringstream lines(FixtureText(Ext2Folder, image + ".deleted"));
    std::vector<TDeletedFile> files;
    TDeletedFile f;
    while (lines >> f.inode >> f.size >> f.mtime >> f.dtime >> f.md5 >> f.path) {
        files.push_back(f);
    }
    return files;
}

void RunScan(TRecovery& engine, TDisk* disk, TScanType type) {
    ASSERT_TRUE(engine.setDisk(disk));
    engine.FScanType = type;
    engine.FFileSystems = fileSystemBit(fsEXT2);
    engine.doScan();
}

// Every live file of the listing is in the tree below root with its size,
// time and content.
void ExpectFiles(TVolumeItem* root, const std::map<std::string, TLiveFile>& files) {
    ASSERT_NE(root, nullptr);
    for (const auto& [path, file] : files) {
        SCOPED_TRACE(path);
        TVolumeItem* item = FindItem(root, path);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->getSize(), file.size);
        EXPECT_EQ(item->getDateModified(), file.mtime);
        EXPECT_EQ(ItemMd5(*item), file.md5);
    }
}

// The lost partition mounts like any other and holds the files.
void ExpectPartitionHolds(TPartition& partition, const std::string& image) {
    TMountedExt2 mounted(partition);
    ASSERT_TRUE(mounted.mounted);
    ExpectFiles(mounted.root(), LiveFiles(image));
}

// Where an inode lies on the disk, read through a volume at volOfs that
// mounts from its superblock at superblockOfs (relative to volOfs).
int64_t InodeDiskOffset(TDisk& disk, int64_t volOfs, int64_t superblockOfs, uint32_t n) {
    TEXT2Volume volume(&disk, nullptr);
    volume.setDiskOffset(volOfs);
    volume.superblockofs = superblockOfs;
    EXPECT_TRUE(volume.readSuperblock());
    const auto group = volume.getBlockGroup(volume.groupOfInode(n));
    EXPECT_NE(group, nullptr);
    TEXT2GroupDescriptor d;
    EXPECT_TRUE(group && group->getDescriptor(volume.groupOfInode(n), d));
    return volOfs + int64_t{d.inodeTable} * volume.getAllocBlockSize() +
           int64_t{(n - 1) % volume.inodesPerGroup} * volume.inodeSize;
}

constexpr int64_t MbrVolumeOfs = 2048 * 512;
constexpr int64_t MbrVolumeSectors = 12 * MiB / 512;

}  // namespace

// The MBR is gone: the primary superblock and its backup give the same
// partition, added once, which mounts from the primary.
// Once for ext2, once for ext3 written by the kernel, whose journal holds
// copies of the superblock: copies inside the volume found are no volumes.
class Ext2ScanMbr : public ::testing::TestWithParam<const char*> {};

TEST_P(Ext2ScanMbr, ZeroedMbrGivesOneLostPartitionAtSector2048) {
    TFileSystemRegistrySnapshot registry;
    registerEXT2FileSystem();
    TExt2Image image(GetParam());
    ASSERT_TRUE(image.ok());
    TImageDisk disk(image.path());
    TRecovery engine;
    RunScan(engine, &disk, scanLostVolumes);

    const auto lostByBlock = LostPartitions(disk);
    ASSERT_EQ(lostByBlock.size(), 1u);
    TPartition* lost = lostByBlock.begin()->second;
    // Without a label, by its kind.
    EXPECT_EQ(lost->getName(), std::string(GetParam()).substr(4, 4));
    EXPECT_EQ(lost->firstBlock, 2048);
    EXPECT_EQ(lost->lastBlock, 2048 + MbrVolumeSectors - 1);
    EXPECT_EQ(lost->getBaseOffset(), 1024);
    engine.setDisk(nullptr);
    ExpectPartitionHolds(*lost, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Images, Ext2ScanMbr, ::testing::Values("mbr-ext2.img", "mbr-ext3.img"),
                         [](const auto& info) { return std::string(info.param).substr(4, 4); });

// On 1 KiB blocks the groups count from block 1: the backup of group 1 lies
// at volume block 8193, and the volume found through it starts where the
// partition did, not 1024 bytes later.
TEST(Ext2Scan, BackupSuperblockOfOneKiBBlocksPlacesTheVolumeRight) {
    TFileSystemRegistrySnapshot registry;
    registerEXT2FileSystem();
    TExt2Image image("mbr-ext2.img");
    ASSERT_TRUE(image.ok());
    std::vector<uint8_t> bytes = image.bytes(0, 14 * MiB);
    std::fill_n(bytes.begin() + MbrVolumeOfs + 1024, 1024, 0);  // the primary superblock
    auto disk = MemDiskFrom(bytes);
    TRecovery engine;
    RunScan(engine, disk.get(), scanLostVolumes);

    const auto lostByBlock = LostPartitions(*disk);
    ASSERT_EQ(lostByBlock.size(), 1u);
    TPartition* lost = lostByBlock.begin()->second;
    EXPECT_EQ(lost->firstBlock, 2048);
    EXPECT_EQ(lost->lastBlock, 2048 + MbrVolumeSectors - 1);
    EXPECT_EQ(lost->getBaseOffset(), 8193 * 1024);
    engine.setDisk(nullptr);
    ExpectPartitionHolds(*lost, "mbr-ext2.img");

    // A lost-files scan rebuilds the volume from the same copy, in place.
    TRecovery rebuild;
    RunScan(rebuild, disk.get(), scanLostFiles);
    ASSERT_EQ(rebuild.getVolumeCount(), 1u);
    EXPECT_EQ(rebuild.getVolume(0)->getDiskOffset(), MbrVolumeOfs);
    ExpectFiles(rebuild.getVolume(0)->getRootItem(), LiveFiles("mbr-ext2.img"));
    rebuild.setDisk(nullptr);
}

// Two copies of one volume, same size, at different places: two lost
// partitions, each mounting with the files, on disks of small and large
// blocks.
TEST(Ext2Scan, EqualVolumesAtDifferentOffsetsGiveTwoPartitions) {
    TFileSystemRegistrySnapshot registry;
    registerEXT2FileSystem();
    TExt2Image image("mbr-ext2.img");
    ASSERT_TRUE(image.ok());
    std::vector<uint8_t> bytes = image.bytes(0, 14 * MiB);
    const int64_t secondOfs = 14 * MiB;
    bytes.resize(static_cast<size_t>(secondOfs + 12 * MiB + MiB));
    std::copy_n(bytes.begin() + MbrVolumeOfs, 12 * MiB, bytes.begin() + secondOfs);
    for (const uint32_t blockSize : {512u, 4096u}) {
        SCOPED_TRACE(blockSize);
        TMemDisk disk(bytes.size() / blockSize, blockSize);
        disk.data = bytes;
        TRecovery engine;
        RunScan(engine, &disk, scanLostVolumes);

        const auto lostByBlock = LostPartitions(disk);
        ASSERT_EQ(lostByBlock.size(), 2u);
        engine.setDisk(nullptr);
        for (const int64_t ofs : {MbrVolumeOfs, secondOfs}) {
            SCOPED_TRACE(ofs);
            const auto at = lostByBlock.find(ofs / blockSize);
            ASSERT_NE(at, lostByBlock.end());
            EXPECT_EQ(at->second->lastBlock, (ofs + 12 * MiB) / blockSize - 1);
            ExpectPartitionHolds(*at->second, "mbr-ext2.img");
        }
    }
}

TEST(Ext2Scan, ZeroedPrimarySuperblockOfFourKiBBlocksIsFoundThroughItsBackup) {
    TFileSystemRegistrySnapshot registry;
    registerEXT2FileSystem();
    TExt2Image image("lost-4k.img");
    ASSERT_TRUE(image.ok());
    TImageDisk disk(image.path());
    {
        // Without the primary nothing mounts at the disk's start.
        TMountedExt2 plain(disk);
        EXPECT_FALSE(plain.mounted);
    }
    TRecovery engine;
    RunScan(engine, &disk, scanLostVolumes);

    const auto lostByBlock = LostPartitions(disk);
    ASSERT_EQ(lostByBlock.size(), 1u);
    TPartition* lost = lostByBlock.begin()->second;
    EXPECT_EQ(lost->firstBlock, 0);
    EXPECT_EQ(lost->lastBlock, 40 * MiB / 512 - 1);
    EXPECT_EQ(lost->getBaseOffset(), 8192 * 4096);
    engine.setDisk(nullptr);
    ExpectPartitionHolds(*lost, "lost-4k.img");
}

// The probe's arithmetic on its own: the primary lies 1024 bytes into the
// volume, a backup at the start of its group.
TEST(Ext2Scan, ProbeGivesTheVolumeStartOfEachSuperblockCopy) {
    TExt2Image image("mbr-ext2.img");
    ASSERT_TRUE(image.ok());
    TImageDisk disk(image.path());
    ASSERT_TRUE(disk.open(false));
    TEXT2Analyser analyser(nullptr);
    struct Case {
        int64_t diskOfs;
        bool found;
        uint16_t group;
    } cases[] = {{MbrVolumeOfs + 1024, true, 0},
                 {MbrVolumeOfs + 8193 * 1024, true, 1},
                 {MbrVolumeOfs + 8192 * 1024, false, 0},  // no superblock there
                 {MbrVolumeOfs, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.diskOfs);
        std::vector<uint8_t> buffer(1024);
        ASSERT_TRUE(disk.read(1024, buffer.data(), static_cast<uint64_t>(c.diskOfs)));
        TEXT2Probe probe;
        ASSERT_EQ(analyser.probeSuperblock(&disk, buffer.data(), 1024, c.diskOfs, probe), c.found);
        if (c.found) {
            EXPECT_EQ(probe.volOfs, MbrVolumeOfs);
            EXPECT_EQ(probe.groupNo, c.group);
            EXPECT_EQ(probe.blockSize, 1024u);
            EXPECT_EQ(probe.blocksPerGroup, 8192u);
            EXPECT_EQ(probe.blockCount, 12u * 1024);
        }
    }
    // A revision-0 superblock is never probed.
    std::vector<uint8_t> buffer(1024);
    ASSERT_TRUE(disk.read(1024, buffer.data(), MbrVolumeOfs + 1024));
    Put32(buffer, 76, 0);
    TEXT2Probe probe;
    EXPECT_FALSE(analyser.probeSuperblock(&disk, buffer.data(), 1024, MbrVolumeOfs + 1024, probe));
    disk.close();
}

// A lost-files scan rebuilds the volume once, whatever number of
// superblock copies it meets, with the tree from its directory inodes.
TEST(Ext2Scan, LostFilesScanRebuildsTheTreeOnce) {
    TFileSystemRegistrySnapshot registry;
    registerEXT2FileSystem();
    TExt2Image image("lost-4k.img");
    ASSERT_TRUE(image.ok());
    TImageDisk disk(image.path());
    TRecovery engine;
    RunScan(engine, &disk, scanLostFiles);

    ASSERT_EQ(engine.getVolumeCount(), 1u);
    auto* volume = dynamic_cast<TEXT2Volume*>(engine.getVolume(0));
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->getDiskOffset(), 0);
    EXPECT_EQ(volume->sbGroup, 1u);
    TVolumeItem* root = volume->getRootItem();
    ExpectFiles(root, LiveFiles("lost-4k.img"));
    EXPECT_EQ(FindItem(root, "OrphanedFolders"), nullptr);
    TVolumeItem* notes = FindItem(root, "/docs/notes.txt");
    ASSERT_NE(notes, nullptr);
    EXPECT_TRUE(notes->hasStatus(LOST));
    engine.setDisk(nullptr);
}

// With the root folder's inode damaged, no folder lists /docs: the entries
// of /docs share one "inode N" folder under "OrphanedFolders", and its own
// subfolder keeps its place below it.
TEST(Ext2Scan, EntriesOfAFolderNoOneListsGoUnderOrphanedFolders) {
    TFileSystemRegistrySnapshot registry;
    registerEXT2FileSystem();
    TExt2Image image("mbr-ext2.img");
    ASSERT_TRUE(image.ok());
    std::vector<uint8_t> bytes = image.bytes(0, 14 * MiB);
    auto disk = MemDiskFrom(bytes);
    uint32_t docsInode = 0;
    {
        TEXT2Volume volume(disk.get(), nullptr);
        volume.setDiskOffset(MbrVolumeOfs);
        ASSERT_TRUE(disk->open(false));
        ASSERT_TRUE(volume.mount(true));
        auto* docs = FindExt2Item(volume.getRootItem(), "/docs");
        ASSERT_NE(docs, nullptr);
        docsInode = docs->inode;
        const int64_t at = InodeDiskOffset(*disk, MbrVolumeOfs, 1024, 2);
        Put16(disk->data, static_cast<size_t>(at), 0);  // mode: no longer a folder
        disk->close();
    }
    TRecovery engine;
    RunScan(engine, disk.get(), scanLostFiles);

    ASSERT_EQ(engine.getVolumeCount(), 1u);
    TVolumeItem* root = engine.getVolume(0)->getRootItem();
    const std::string orphan = "OrphanedFolders/inode " + std::to_string(docsInode);
    std::map<std::string, TLiveFile> moved;
    for (const auto& [path, file] : LiveFiles("mbr-ext2.img")) {
        if (path.rfind("/docs/", 0) == 0) {
            moved[orphan + path.substr(5)] = file;
        }
    }
    ASSERT_EQ(moved.size(), 3u);
    ExpectFiles(root, moved);
    ASSERT_NE(FindItem(root, orphan), nullptr);
    EXPECT_EQ(FindItem(root, orphan)->getChildCount(true), 3u);  // notes, small, sub
    EXPECT_EQ(FindItem(root, "readme.txt"), nullptr);            // the root was never read
    engine.setDisk(nullptr);
}

// ext2 keeps a deleted inode's size and block map: both files come back
// whole with their sizes and times; the one whose map was zeroed on delete
// is not listed.
TEST(Ext2Scan, DeletedFilesOfExt2ComeBackByteExact) {
    TFileSystemRegistrySnapshot registry;
    registerEXT2FileSystem();
    TExt2Image image("deleted-ext2.img");
    ASSERT_TRUE(image.ok());
    TImageDisk disk(image.path());
    TRecovery engine;
    RunScan(engine, &disk, scanDeletedFiles);

    TVolumeItem* root = engine.getRootItem();
    ASSERT_NE(root, nullptr);
    const std::vector<TDeletedFile> deleted = DeletedFiles("deleted-ext2.img");
    ASSERT_EQ(deleted.size(), 2u);
    EXPECT_EQ(root->getChildCount(true), deleted.size());
    for (const TDeletedFile& f : deleted) {
        SCOPED_TRACE(f.path);
        auto* item =
            dynamic_cast<TEXT2VolumeItem*>(FindItem(root, "inode " + std::to_string(f.inode)));
        ASSERT_NE(item, nullptr);
        EXPECT_TRUE(item->hasStatus(DELETED));
        EXPECT_FALSE(item->isContainer());
        EXPECT_EQ(item->getSize(), f.size);
        EXPECT_EQ(item->getDateModified(), f.mtime);
        EXPECT_EQ(ItemMd5(*item), f.md5);
    }
    engine.setDisk(nullptr);
}

// ext3 zeroes the size and block map of a deleted inode: the scan runs and
// has nothing to list.
TEST(Ext2Scan, DeletedFilesOfExt3LeaveNothingToList) {
    TFileSystemRegistrySnapshot registry;
    registerEXT2FileSystem();
    TExt2Image image("deleted-ext3.img");
    ASSERT_TRUE(image.ok());
    for (const TDeletedFile& f : DeletedFiles("deleted-ext3.img")) {
        EXPECT_EQ(f.size, 0) << f.path;
    }
    TImageDisk disk(image.path());
    TLogCapture log(TLogLevel::INFO);
    TRecovery engine;
    RunScan(engine, &disk, scanDeletedFiles);
    ASSERT_NE(engine.getRootItem(), nullptr);
    EXPECT_EQ(engine.getRootItem()->getChildCount(true), 0u);
    EXPECT_EQ(log.sink().Count(TLogLevel::INFO, "TEXT2Analyser > recoverdeleted"), 1);
    engine.setDisk(nullptr);
}

// Deleted inodes whose maps point past the volume or loop through their
// index blocks are skipped with a line saying why.
TEST(Ext2Scan, DeletedInodesWithBadBlockMapsAreSkipped) {
    TExt2Image image("deleted-ext2.img");
    ASSERT_TRUE(image.ok());
    const std::vector<TDeletedFile> deleted = DeletedFiles("deleted-ext2.img");
    ASSERT_EQ(deleted.size(), 2u);
    const uint32_t big = deleted[0].inode;
    const uint32_t small = deleted[1].inode;
    std::vector<uint8_t> bytes = image.bytes(0, 4 * MiB);
    auto disk = MemDiskFrom(bytes);
    const int64_t bigAt = InodeDiskOffset(*disk, 0, 1024, big);
    const int64_t smallAt = InodeDiskOffset(*disk, 0, 1024, small);
    // The small file's second block lies far beyond the 4096 blocks.
    Put32(disk->data, static_cast<size_t>(smallAt) + 40 + 4, 0x00FFFFF0);
    // The big file reaches the double-indirect tree, which starts at its
    // single-indirect block again.
    const uint32_t looping = GetLE32(disk->data.data() + bigAt + 40 + 12 * 4);
    Put32(disk->data, static_cast<size_t>(bigAt) + 4, 300 * 1024);
    Put32(disk->data, static_cast<size_t>(bigAt) + 40 + 13 * 4, looping);

    TLogCapture log(TLogLevel::WARNING);
    TMountedExt2 mounted(*disk);
    ASSERT_TRUE(mounted.mounted);
    TDummyVolumeItem parent("Deleted", mounted.volume.get(), true);
    TEXT2Analyser analyser(nullptr);
    EXPECT_EQ(analyser.recoverdeleted(*mounted.volume, parent), 0);
    EXPECT_EQ(parent.getChildCount(true), 0u);
    EXPECT_TRUE(log.sink().Has(
        TLogLevel::WARNING, "deleted inode " + std::to_string(small) + " skipped: block 16777200"));
    EXPECT_TRUE(log.sink().Has(TLogLevel::WARNING,
                               "deleted inode " + std::to_string(big) + " skipped: index block " +
                                   std::to_string(looping) + " is reached twice"));
}

// On the 1 KiB-block fixture one file was removed with debugfs: it is the
// only deleted file. The short symbolic links keep their target text in the
// block map, which reads as a first block number the volume does not use:
// they are live and not listed.
TEST(Ext2Scan, ShortSymbolicLinksAreNotTakenForDeletedFiles) {
    TFileSystemRegistrySnapshot registry;
    registerEXT2FileSystem();
    TExt2Image image("ext2-1k.img");
    ASSERT_TRUE(image.ok());
    TImageDisk disk(image.path());
    TRecovery engine;
    RunScan(engine, &disk, scanDeletedFiles);

    TVolumeItem* root = engine.getRootItem();
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->getChildCount(true), 1u);
    TVolumeItem* gone = root->getChild(0, true);
    EXPECT_EQ(gone->getSize(), 30000);
    // "/gone.bin": 30000 bytes of the fixture's text with seed 12.
    EXPECT_EQ(ItemMd5(*gone), "385beaa041b25cc0f57421fd5f233b28");
    engine.setDisk(nullptr);
}

// A volume cut short by the disk's end (an interrupted image: the first 8 of
// the disk's 14 MiB) is shortened to the disk's end and said so in the log.
// The files in the part kept come back whole; /docs, whose blocks lie in the
// part cut off, is empty, and nothing of it comes back with wrong bytes.
void ExpectCutVolumeHolds(TVolumeItem* root) {
    ASSERT_NE(root, nullptr);
    const std::set<std::string> kept = {"/big.bin", "/readme.txt", "/wiped.txt"};
    for (const auto& [path, file] : LiveFiles("mbr-ext2.img")) {
        SCOPED_TRACE(path);
        TVolumeItem* item = FindItem(root, path);
        if (kept.count(path) == 0) {
            EXPECT_EQ(item, nullptr);
            continue;
        }
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(ItemMd5(*item), file.md5);
    }
}

TEST(Ext2Scan, VolumeCutByTheDiskEndIsShortenedToIt) {
    TFileSystemRegistrySnapshot registry;
    registerEXT2FileSystem();
    TExt2Image image("mbr-ext2.img");
    ASSERT_TRUE(image.ok());
    auto disk = MemDiskFrom(image.bytes(0, 8 * MiB));
    const int64_t diskBlocks = 8 * MiB / 512;
    {
        TLogCapture log(TLogLevel::INFO);
        TRecovery engine;
        RunScan(engine, disk.get(), scanLostVolumes);
        EXPECT_TRUE(log.sink().Has(TLogLevel::WARNING, "is cut by the disk's end"));
        const auto lost = LostPartitions(*disk);
        ASSERT_EQ(lost.size(), 1u);
        TPartition* partition = lost.begin()->second;
        EXPECT_EQ(partition->firstBlock, 2048);
        EXPECT_EQ(partition->lastBlock, diskBlocks - 1);
        engine.setDisk(nullptr);
        TMountedExt2 mounted(*partition);
        ASSERT_TRUE(mounted.mounted);
        ExpectCutVolumeHolds(mounted.root());
    }
    {
        TLogCapture log(TLogLevel::INFO);
        TRecovery engine;
        RunScan(engine, disk.get(), scanLostFiles);
        EXPECT_TRUE(log.sink().Has(TLogLevel::WARNING, "is cut by the disk's end"));
        ASSERT_EQ(engine.getVolumeCount(), 1u);
        auto* volume = dynamic_cast<TEXT2Volume*>(engine.getVolume(0));
        ASSERT_NE(volume, nullptr);
        EXPECT_EQ(volume->getDiskOffset(), MbrVolumeOfs);
        ExpectCutVolumeHolds(volume->getRootItem());
        engine.setDisk(nullptr);
    }
}
