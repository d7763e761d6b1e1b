// FAT items on the fixture images: the tree as the tools made it, the content
// of every file (deleted ones included), restoring times and attributes after
// a save, and the guesses made for deleted items.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "foundation/unicodestream.h"
#include "fs/fat/support_fat.h"
#include "support/postsave.h"

using namespace kv;
using namespace kvtest;

namespace {

std::string attributesText(int attr) {
    static const std::map<int, std::string> texts = {
        {16, "(16) , SubDir"},
        {32, "(32) , Archive"},
        {33, "(33) , Read only, Archive"},
        {38, "(38) , Hidden, System, Archive"},
    };
    auto it = texts.find(attr);
    return it == texts.end() ? "unexpected attributes " + std::to_string(attr) : it->second;
}

class FixtureItems : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        image = GetParam();
        path = UnpackImage(image, dir);
        ASSERT_FALSE(path.empty());
        m = MountDisk(std::make_unique<TImageDisk>(path));
        ASSERT_TRUE(m.ok);
        CollectTree(m.root(), "", items);
    }

    std::string image;
    TTempDir dir;
    std::string path;
    TMounted m;
    std::map<std::string, TVolumeItem*> items;
};

TEST_P(FixtureItems, TreeListsWhatTheToolsWrote) {
    const std::vector<TFixtureEntry> expected = FixtureFiles(image);
    ASSERT_FALSE(expected.empty());
    std::set<std::string> listed;
    for (const auto& [p, item] : items) {
        listed.insert(p);
    }
    for (const TFixtureEntry& e : expected) {
        const std::string shown = ShownPath(e.path);
        SCOPED_TRACE(shown);
        auto it = items.find(shown);
        ASSERT_NE(it, items.end()) << "not listed";
        listed.erase(shown);
        TVolumeItem* item = it->second;
        EXPECT_EQ(item->isContainer(), e.folder);
        EXPECT_EQ(item->hasStatus(DELETED), e.deleted);
        EXPECT_EQ(item->getAttributesText(), attributesText(e.attr));
        if (!e.folder) {
            EXPECT_EQ(item->getSize(), e.size);
            EXPECT_EQ(item->getDateModified(), static_cast<uint32_t>(e.mtime));
        }
    }
    EXPECT_TRUE(listed.empty()) << "listed but not made by the tools: " << *listed.begin();
}

TEST_P(FixtureItems, EveryFileReadsAsWritten) {
    int checked = 0;
    for (const TFixtureEntry& e : FixtureFiles(image)) {
        if (e.folder || e.md5 == "-") {
            continue;
        }
        SCOPED_TRACE(e.path);
        TVolumeItem* item = items.at(ShownPath(e.path));
        std::vector<uint8_t> content;
        ASSERT_TRUE(ReadAll(item, content));
        EXPECT_EQ(Md5Hex(content), e.md5);
        // Pieces that begin and end inside clusters give the same bytes.
        if (e.size > 0 && e.size < 1000000) {
            std::vector<uint8_t> pieces;
            ASSERT_TRUE(ReadAll(item, pieces, 777));
            EXPECT_EQ(pieces, content);
        }
        ++checked;
    }
    EXPECT_GE(checked, 14);
}

INSTANTIATE_TEST_SUITE_P(Images, FixtureItems,
                         ::testing::Values("fat12.img", "fat16.img", "fat32.img"));

TEST(FATItems, PostSaveRestoresTimesAndReadOnly) {
    TTempDir dir;
    const std::string path = UnpackImage("fat16.img", dir);
    ASSERT_FALSE(path.empty());
    TMounted m = MountDisk(std::make_unique<TImageDisk>(path));
    ASSERT_TRUE(m.ok);
    for (const char* name : {"DIR1/Read only file.txt", "README.TXT"}) {
        for (const auto way : {TPostSaveWay::path, TPostSaveWay::handle}) {
            SCOPED_TRACE(std::string(name) + " " + PostSaveWayName(way));
            auto* item = dynamic_cast<TFATVolumeItem*>(FindItem(m.root(), ShownPath(name)));
            ASSERT_NE(item, nullptr);
            std::vector<uint8_t> content;
            ASSERT_TRUE(ReadAll(item, content));
            const std::string target = dir.file(item->getName());
            ASSERT_TRUE(item->PreSave(target));
            struct stat st {};
            ASSERT_TRUE(WriteAndPostSave(*item, target, content, way, st));
            EXPECT_EQ(st.st_mtime, item->getDateModified());
            EXPECT_EQ(st.st_atime, item->getDateLastAccess());
            const bool readOnly = (item->attributes & 0x01) != 0;
            // No owner or mode on the medium: the mode a new file gets.
            EXPECT_EQ(st.st_mode & 0777, readOnly ? (NewFileMode() & ~0222u) : NewFileMode());
            ::unlink(target.c_str());
        }
    }
}

// A deleted file whose clusters were taken by no one is read as consecutive
// clusters; clusters that an older live file holds are passed over.
class DeletedRead : public ::testing::Test {
protected:
    void SetUp() override {
        TEntry old = ShortEntry("OLD     TXT", 0x20, 32, 1024);
        kv::PutLE16(&old[16], DosDate(2020, 1, 1));
        TEntry gone = ShortEntry("GONE    TXT", 0x20, 30, 2048);
        kv::PutLE16(&gone[16], DosDate(2021, 1, 1));
        gone[0] = 0xE5;
        tiny.putRoot(0, {old, gone});
        tiny.chain(32, 2);
        const char fill[] = "ABXYCD";
        for (uint32_t c = 30; c < 36; ++c) {
            tiny.fillCluster(c, static_cast<uint8_t>(fill[c - 30]));
        }
    }
    std::string readGone(TGeneralParams* params) {
        m = MountBytes(tiny.image, params);
        EXPECT_TRUE(m.ok);
        TVolumeItem* gone = FindItem(m.root(), "_ONE.TXT");
        EXPECT_NE(gone, nullptr);
        std::vector<uint8_t> content;
        EXPECT_TRUE(ReadAll(gone, content));
        std::string clusters;
        for (size_t i = 0; i < content.size(); i += 512) {
            clusters += static_cast<char>(content[i]);
        }
        return clusters;
    }

    TTinyFat tiny{400};
    TMounted m;
};

TEST_F(DeletedRead, SkipsClustersOfAnOlderLiveFile) {
    EXPECT_EQ(readGone(nullptr), "ABCD");
    EXPECT_NE(m.volume->reverseLookupTable, nullptr);
    EXPECT_FALSE(m.volume->enableReverseLookupTable) << "only for the read's duration";
}

TEST_F(DeletedRead, TableCanBeSwitchedOff) {
    TGeneralParams params(ropt_DisableFATReverseLookupTable);
    EXPECT_EQ(readGone(&params), "ABXY");
    EXPECT_EQ(m.volume->reverseLookupTable, nullptr);
}

// Every file an image's ".files" list names (state size md5 path) reads as
// the tools wrote it, from the volume at the list's first sector.
void ExpectFilesReadAsListed(const std::string& image) {
    TTempDir dir;
    const std::string path = UnpackImage(image, dir);
    ASSERT_FALSE(path.empty());
    const int64_t first =
        std::stoll(FixtureKeyValues(kFixtureFolder, image + ".info").at("first_sector"));
    auto disk = std::make_unique<TImageDisk>(path);
    ASSERT_TRUE(disk->open(false));
    disk->scanPartitionTable();
    TDisk* volumeDisk = disk.get();
    for (int i = 0; first != 0 && i < disk->getPartitionCount(); ++i) {
        auto* p = dynamic_cast<TPartition*>(disk->getPartition(i));
        if (p != nullptr && p->firstBlock == first) {
            volumeDisk = p;
        }
    }
    ASSERT_TRUE(first == 0 || volumeDisk != disk.get()) << "the logical partition is listed";
    TFATVolume volume(volumeDisk, nullptr);
    ASSERT_TRUE(volume.mount(true));
    const auto rows = FixtureRows(kFixtureFolder, image + ".files", 4);
    ASSERT_FALSE(rows.empty());
    for (const auto& row : rows) {
        const std::string& name = row[3];
        SCOPED_TRACE(name);
        TVolumeItem* item = FindItem(volume.getRootItem(), ShownPath(name));
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->hasStatus(DELETED), row[0] == "deleted");
        EXPECT_EQ(item->getSize(), std::stoll(row[1]));
        std::vector<uint8_t> content;
        ASSERT_TRUE(ReadAll(item, content));
        EXPECT_EQ(Md5Hex(content), row[2]);
    }
}

// mtools wrote a folder (two clusters), a live file and a deleted file in
// one second; the deleted file lies around the folder's clusters and the live
// file's. The folder's clusters and the live file's are passed over: the
// deleted file reads as it was written. Once on a bare FAT32 volume, once on
// FAT16 in a logical partition of an MBR disk.
class SameSecond : public ::testing::TestWithParam<const char*> {};

TEST_P(SameSecond, DeletedFileSkipsTheLiveItemsOfItsSecond) {
    ExpectFilesReadAsListed(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Images, SameSecond, ::testing::Values("samesec32.img", "logical16.img"));

// Deleted files that lie around older live files of one to six clusters,
// whose sizes end anywhere in their last cluster, contiguous or split around
// another file: each deleted file passes over every cluster of its live
// file, the last one included, on 512-byte (FAT32) and 2 KiB (FAT16)
// clusters.
class AroundLive : public ::testing::TestWithParam<const char*> {};

TEST_P(AroundLive, DeletedFilePassesOverTheWholeLiveFile) {
    ExpectFilesReadAsListed(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Images, AroundLive, ::testing::Values("around32.img", "around16.img"));

// Reading a deleted file walks the live tree for the clusters live files
// hold; the folders that walk opens first keep their deleted entries.
TEST(FATItems, ReadingADeletedFileKeepsTheDeletedEntriesOfOtherFolders) {
    TTempDir dir;
    const std::string path = UnpackImage("fat16.img", dir);
    ASSERT_FALSE(path.empty());
    TMounted m = MountDisk(std::make_unique<TImageDisk>(path));
    ASSERT_TRUE(m.ok);
    TVolumeItem* gone = FindItem(m.root(), ShownPath("Deleted file one.txt"));
    ASSERT_NE(gone, nullptr);
    std::vector<uint8_t> content;
    ASSERT_TRUE(ReadAll(gone, content));
    ASSERT_NE(m.volume->reverseLookupTable, nullptr) << "the read walked the tree";
    TVolumeItem* other = FindItem(m.root(), ShownPath("DIR1/Deleted file two.bin"));
    ASSERT_NE(other, nullptr) << "a deleted file of a folder the walk opened went missing";
    EXPECT_TRUE(other->hasStatus(DELETED));
}

// A search loads the folders it walks into; a folder where it found a hit
// still lists all its files afterwards, deleted ones too.
TEST(FATItems, ASearchLeavesTheFoldersItOpenedWhole) {
    TTempDir dir;
    const std::string path = UnpackImage("fat16.img", dir);
    ASSERT_FALSE(path.empty());
    TFileSystemRegistrySnapshot registry;
    registerFATFileSystem();
    TImageDisk disk(path);
    TRecovery engine;
    ASSERT_TRUE(engine.setDisk(&disk));
    engine.openDiskAsVolume(true);
    TVolumeItem* root = engine.getRootItem();
    ASSERT_NE(root, nullptr);
    LoadChildren(root);
    engine.doSearchItems("only");
    ASSERT_NE(engine.SearchResultsFolder, nullptr);
    EXPECT_EQ(engine.SearchResultsFolder->getChildCount(true), 1u);
    for (const char* inFolder : {"DIR1/Deleted file two.bin", "DIR1/HIDDEN.SYS", "DIR1/DIR2"}) {
        EXPECT_NE(FindItem(root, ShownPath(inFolder)), nullptr) << inFolder;
    }
    engine.setDisk(nullptr);
}

TEST(FATItems, ReadsOutsideTheVolume) {
    TMounted m = MountBytes(TTinyFat(400).image);
    ASSERT_TRUE(m.ok);
    uint8_t buffer[16];
    EXPECT_FALSE(m.volume->readFileAt(buffer, true, 1000000, 0, 10, 0, 0)) << "past the disk";
    EXPECT_TRUE(m.volume->readFileAt(buffer, true, 5, 0, 0, 0, 0)) << "nothing asked";
    EXPECT_FALSE(m.volume->readFileAt(buffer, true, 0, 0, 10, 0, 0))
        << "cluster 0 is the root area, not a file";
    EXPECT_FALSE(m.volume->readFileAt(buffer, true, 402, 0, 10, 0, 0)) << "past the last cluster";
}

TEST(FATItems, ListingDepthAndFiles) {
    TTinyFat tiny(400);
    tiny.putRoot(0, {ShortEntry("SUB", 0x10, 5, 0), ShortEntry("FILE    TXT", 0x20, 0, 0)});
    tiny.setFat(5, 0xFFF);
    tiny.putDir(5, 0,
                {ShortEntry(".", 0x10, 5, 0), ShortEntry("..", 0x10, 0, 0),
                 ShortEntry("INNER   TXT", 0x20, 0, 0)});
    TMounted m = MountBytes(tiny.image);
    ASSERT_TRUE(m.ok);
    EXPECT_FALSE(m.root()->addChildren(2, 1));
    EXPECT_FALSE(m.root()->addChildren(-1, 1));
    EXPECT_EQ(m.root()->getChildCount(true), 0u);
    ASSERT_TRUE(m.root()->addChildren(0, 1));
    TVolumeItem* sub = m.root()->getChild(0, true);
    TVolumeItem* file = m.root()->getChild(1, true);
    EXPECT_EQ(sub->getChildCount(true), 1u) << "one level further down";
    EXPECT_FALSE(file->addChildren(0, 0));
    EXPECT_EQ(file->getChildCount(true), 0u);
}

// ---- FAT32 high clusters -------------------------------------------------------------------

TEST(FATHighCluster, FileTakesTheBandOfItsDirectory) {
    uint32_t total = 0;
    std::vector<uint8_t> boot = Fat32BootSector(0x80000, total, 4096);
    TMounted m = MountDisk(std::make_unique<TBytesDisk>(boot, total));
    ASSERT_TRUE(m.ok);
    ASSERT_EQ(m.volume->fat->fatType, FAT32);
    struct Row {
        uint32_t dirCluster;
        uint32_t expected;
    };
    for (const Row& r : {Row{0x51234, 0x51234}, Row{0x70002, 0x71234}}) {
        TFATVolumeItem item("file", false, m.volume.get());
        item.setStatus(DELETED, true);
        item.dataCluster = 0x1234;
        item.dirCluster = r.dirCluster;
        item.reconstructHighCluster();
        EXPECT_EQ(item.dataCluster, r.expected);
        EXPECT_TRUE(item.hasStatus(FAT_HIGHCLUSRECONSTRUCTED));
        // Once only.
        item.dataCluster = 0x1234;
        item.reconstructHighCluster();
        EXPECT_EQ(item.dataCluster, 0x1234u);
    }
    TFATVolumeItem live("live", false, m.volume.get());
    live.dataCluster = 0x1234;
    live.dirCluster = 0x51234;
    live.reconstructHighCluster();
    EXPECT_EQ(live.dataCluster, 0x1234u);
    EXPECT_FALSE(live.hasStatus(FAT_HIGHCLUSRECONSTRUCTED));
}

TEST(FATHighCluster, NotOnFAT12Or16) {
    TMounted m = MountBytes(TTinyFat(400).image);
    ASSERT_TRUE(m.ok);
    TFATVolumeItem item("file", false, m.volume.get());
    item.setStatus(DELETED, true);
    item.dataCluster = 0x34;
    item.dirCluster = 0x10000;
    item.reconstructHighCluster();
    EXPECT_EQ(item.dataCluster, 0x34u);
    EXPECT_FALSE(item.hasStatus(FAT_HIGHCLUSRECONSTRUCTED));
}

// Deleted entries whose high cluster word was cleared (as some systems do on
// delete) are found again: a folder by the "." entry of its first cluster, a
// file in the band of its directory.
TEST(FATHighCluster, ClearedHighWordsOnTheFixture) {
    TTempDir dir;
    const std::string path = UnpackImage("fat32.img", dir);
    ASSERT_FALSE(path.empty());
    struct Target {
        std::string name;
        int64_t entry = 0;
        uint32_t cluster = 0;
    };
    std::vector<Target> targets = {{"Deleted_high_folder"}, {"High_folder/Deleted_high_file.txt"}};
    {
        TMounted m = MountDisk(std::make_unique<TImageDisk>(path));
        ASSERT_TRUE(m.ok);
        for (Target& t : targets) {
            auto* item = dynamic_cast<TFATVolumeItem*>(FindItem(m.root(), t.name));
            ASSERT_NE(item, nullptr) << t.name;
            ASSERT_TRUE(item->hasStatus(DELETED));
            t.entry = item->getFSEntryOffset();
            t.cluster = item->dataCluster;
            ASSERT_GT(t.cluster, 0xFFFFu) << "the fixture puts it beyond cluster 0x10000";
        }
    }
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        for (const Target& t : targets) {
            f.seekp(t.entry + 20);
            f.write("\0\0", 2);
        }
    }
    TMounted m = MountDisk(std::make_unique<TImageDisk>(path));
    ASSERT_TRUE(m.ok);
    for (const Target& t : targets) {
        SCOPED_TRACE(t.name);
        auto* item = dynamic_cast<TFATVolumeItem*>(FindItem(m.root(), t.name));
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->dataCluster, t.cluster);
        EXPECT_TRUE(item->hasStatus(FAT_HIGHCLUSRECONSTRUCTED));
    }
    // The file's content is back too.
    for (const TFixtureEntry& e : FixtureFiles("fat32.img")) {
        if (e.path == "High folder/Deleted high file.txt") {
            std::vector<uint8_t> content;
            ASSERT_TRUE(ReadAll(FindItem(m.root(), ShownPath(e.path)), content));
            EXPECT_EQ(Md5Hex(content), e.md5);
        }
    }
}

}  // namespace

// ---- Folders that cannot be read --------------------------------------------------------------

// A folder whose directory cluster fails to read, in part (the disk hands
// back zeros for the failed sector) or whole, is named by the save with the
// cluster, never saved as an empty folder; a failing sector of the fixed
// root area is named with the sector.
TEST(FATUnreadableFolder, IsNamedWithItsPlace) {
    TTempDir dir;
    const std::string image = UnpackImage("fat16.img", dir);
    ASSERT_FALSE(image.empty());
    const std::vector<uint8_t> bytes = ReadWholeFile(image);
    uint64_t firstSector = 0;
    uint64_t sectorsPerCluster = 0;
    uint32_t cluster = 0;
    uint64_t rootSector = 0;
    {
        TMounted clean = MountBytes(bytes);
        ASSERT_TRUE(clean.ok);
        auto* dir1 = dynamic_cast<TFATVolumeItem*>(FindItem(clean.root(), "DIR1"));
        ASSERT_NE(dir1, nullptr);
        ASSERT_GT(dir1->getChildCount(true), 0u);
        EXPECT_EQ(dir1->unreadEntriesReason(), "");
        EXPECT_EQ(clean.root()->unreadEntriesReason(), "");
        cluster = dir1->dataCluster;
        firstSector = static_cast<uint64_t>(dir1->getFirstDataBlock());
        sectorsPerCluster = clean.volume->getAllocBlockSize() / 512;
        rootSector = static_cast<uint64_t>(clean.volume->rootDirOfs / 512);
    }
    const std::string reason =
        "its folder entries could not be read (cluster " + std::to_string(cluster) + ")";
    for (const uint64_t failing : {uint64_t{1}, sectorsPerCluster}) {
        SCOPED_TRACE(failing);
        auto disk = std::make_unique<TBytesDisk>(bytes);
        for (uint64_t s = 0; s < failing; ++s) {
            disk->failingBlocks.insert(firstSector + s);
        }
        TMounted m = MountDisk(std::move(disk));
        ASSERT_TRUE(m.ok);
        TVolumeItem* dir1 = FindItem(m.root(), "DIR1");
        ASSERT_NE(dir1, nullptr);
        std::vector<uint8_t> buffer(65536);
        TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
        params.DestinationFolder = dir.file("out" + std::to_string(failing));
        params.CurrentFolder = params.DestinationFolder + "/";
        EXPECT_FALSE(dir1->saveItem(params));
        EXPECT_EQ(params.ErrorCount, 1);
        ASSERT_EQ(params.NotSavedFiles.size(), 1u);
        EXPECT_EQ(params.NotSavedFiles[0].Path, params.CurrentFolder + "DIR1");
        EXPECT_EQ(params.NotSavedFiles[0].Reason, reason);
    }
    auto disk = std::make_unique<TBytesDisk>(bytes);
    disk->failingBlocks.insert(rootSector);
    TMounted m = MountDisk(std::move(disk));
    ASSERT_TRUE(m.ok);
    m.root()->addChildren(0, 0);
    EXPECT_EQ(m.root()->unreadEntriesReason(),
              "its folder entries could not be read (sector " + std::to_string(rootSector) + ")");
}
