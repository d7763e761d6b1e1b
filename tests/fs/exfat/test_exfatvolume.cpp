// The exFAT reader on an image made by mkfs.exfat and filled through
// exfat-fuse: mount and label, the tree, byte-exact saves with their times,
// deleted files and the used/free answer from the bitmap.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>

#include "engine/params.h"
#include "engine/recoverymounter.h"
#include "foundation/unicodestream.h"
#include "fs/exfat/support_exfat.h"
#include "support/files.h"

using namespace kv;
using namespace kvtest;

namespace {

class ExFATImage : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = UnpackFixture(kExFATFixtures, "exfat.img", dir_);
        ASSERT_FALSE(path_.empty());
        m_ = MountExFAT(std::make_unique<TImageDisk>(path_));
        ASSERT_TRUE(m_.ok);
        CollectTree(m_.root(), "", items_);
    }

    TVolumeItem* item(const std::string& path) const {
        auto it = items_.find(path);
        return it == items_.end() ? nullptr : it->second;
    }

    TTempDir dir_;
    std::string path_;
    TExFATMounted m_;
    std::map<std::string, TVolumeItem*> items_;
};

TEST_F(ExFATImage, MountsWithLabelAndGeometry) {
    const auto info = ExFATFixtureInfo();
    EXPECT_EQ(m_.volume->getName(), info.at("label"));
    EXPECT_EQ(std::to_string(m_.volume->getAllocBlockSize()), info.at("clustersize"));
    EXPECT_EQ(std::to_string(m_.volume->getAllocBlockCount()), info.at("clustercount"));
    EXPECT_TRUE(m_.volume->hasFlags(flag_mountSuccess | flag_bsvalid));
    ASSERT_NE(m_.root(), nullptr);
    EXPECT_EQ(m_.root()->getName(), "Root");
    EXPECT_TRUE(m_.root()->isContainer());
    EXPECT_TRUE(m_.root()->hasStatus(IS_FS_ROOT));
    EXPECT_EQ(m_.root()->cluster, m_.volume->superBlock->rootdircluster);
    EXPECT_GT(m_.volume->upcaseClus, 1u);
    EXPECT_GT(m_.volume->bitmapClus, 1u);
    // The engine's block 0 is the heap's first cluster (sectors of 512 bytes).
    EXPECT_EQ(std::to_string(m_.volume->getFirstAllocBlockOffset() / 512), info.at("heapoffset"));
}

TEST_F(ExFATImage, TreeListsEveryNamedEntryWithItsState) {
    for (const TExFATFixtureEntry& e : ExFATFixtureFiles()) {
        SCOPED_TRACE(e.path);
        TVolumeItem* it = item(e.path);
        ASSERT_NE(it, nullptr);
        EXPECT_EQ(it->isContainer(), e.folder);
        EXPECT_EQ(it->isDeleted(), e.deleted);
        if (!e.folder) {
            EXPECT_EQ(it->getSize(), e.size);
        }
    }
    // Names of 255 characters and non-ASCII names come through whole.
    EXPECT_NE(item(std::string(251, 'L') + ".txt"), nullptr);
    EXPECT_NE(item("Grüße_日本語_ÄÖÜ.txt"), nullptr);
    EXPECT_NE(item("Photos/Ελληνικά.jpg"), nullptr);
}

TEST_F(ExFATImage, FilesReadByteExactContiguousAndAlongTheFat) {
    int chained = 0;
    for (const TExFATFixtureEntry& e : ExFATFixtureFiles()) {
        TVolumeItem* it = item(e.path);
        if (e.folder || it == nullptr) {
            continue;
        }
        SCOPED_TRACE(e.path);
        chained += it->hasStatus(DATA_CONTIGUOUS) ? 0 : 1;
        // Deleted files here were written in one go: their clusters are
        // still theirs.
        EXPECT_EQ(ItemMd5(*it), e.md5);
        // Pieces that straddle cluster ends give the same bytes.
        std::vector<uint8_t> whole, pieces;
        ASSERT_TRUE(ReadAll(it, whole));
        ASSERT_TRUE(ReadAll(it, pieces, 32767));
        EXPECT_EQ(whole, pieces);
    }
    // The two files written in turns follow the FAT.
    EXPECT_GE(chained, 2);
    EXPECT_FALSE(item("Docs/fragA.bin")->hasStatus(DATA_CONTIGUOUS));
    EXPECT_TRUE(item("big.bin")->hasStatus(DATA_CONTIGUOUS));
}

TEST_F(ExFATImage, SavedFilesCarryTheirModificationTime) {
    std::vector<uint8_t> buffer(1 << 20);
    TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
    params.CurrentFolder = dir_.file("saved") + "/";
    params.DestinationFolder = params.CurrentFolder;
    ASSERT_TRUE(ForceDirectoriesUNC(params.CurrentFolder));
    int saved = 0;
    for (const TExFATFixtureEntry& e : ExFATFixtureFiles()) {
        TVolumeItem* it = item(e.path);
        if (e.folder || e.deleted || it == nullptr) {
            continue;
        }
        SCOPED_TRACE(e.path);
        ASSERT_TRUE(it->saveItem(params));
        const std::string target = params.CurrentFolder + it->getName();
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, e.size);
        EXPECT_EQ(st.st_mtime, e.mtime);
        // The volume's access time (exfat-fuse set it when the fixture
        // script read the file back).
        EXPECT_NE(it->getDateLastAccess(), 0u);
        EXPECT_EQ(st.st_atime, it->getDateLastAccess());
        EXPECT_EQ(Md5Hex(ReadWholeFile(target)), e.md5);
        ++saved;
    }
    EXPECT_GE(saved, 10);
}

TEST_F(ExFATImage, UsedAndFreeFollowTheBitmap) {
    // Block n of the engine is cluster n + 2.
    auto block = [](TVolumeItem* it) {
        return static_cast<int64_t>(dynamic_cast<TExFATVolumeItem*>(it)->cluster) - 2;
    };
    for (const char* live : {"big.bin", "readme.txt", "Docs/fragB.bin", "Docs"}) {
        SCOPED_TRACE(live);
        ASSERT_NE(item(live), nullptr);
        EXPECT_TRUE(m_.volume->isAllocationBlockUsed(block(item(live))));
    }
    for (const char* gone : {"deleted_contig.bin", "Docs/deleted_small.txt"}) {
        SCOPED_TRACE(gone);
        ASSERT_NE(item(gone), nullptr);
        EXPECT_FALSE(m_.volume->isAllocationBlockUsed(block(item(gone))));
    }
    EXPECT_FALSE(m_.volume->isAllocationBlockUsed(-1));
    EXPECT_FALSE(m_.volume->isAllocationBlockUsed(m_.volume->getAllocBlockCount() + 8));
}

// The main boot sector zeroed: the backup boot region twelve sectors in
// mounts the volume, and every file reads as before.
// deleted.img: "dir/gone.bin" and "dir/live.bin" were written in turns, then
// gone.bin was deleted; the driver cleared its FAT entries. Its read does not
// run on into live.bin's clusters: past its first cluster it takes the free
// clusters that follow, passing over those the bitmap marks in use, and says
// the file may be incomplete. The file deleted in one piece reads whole.
TEST(ExFATDeleted, FragmentedFilePassesOverClustersInUse) {
    TTempDir dir;
    const std::string path = UnpackFixture(kExFATFixtures, "deleted.img", dir);
    ASSERT_FALSE(path.empty());
    TExFATMounted m = MountExFAT(std::make_unique<TImageDisk>(path));
    ASSERT_TRUE(m.ok);
    int checked = 0;
    for (const auto& row : FixtureRows(kExFATFixtures, "deleted.img.files", 4)) {
        SCOPED_TRACE(row[3]);
        auto* item = dynamic_cast<TExFATVolumeItem*>(FindItem(m.root(), row[3]));
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->hasStatus(DELETED), row[0] == "deleted");
        EXPECT_EQ(item->getSize(), std::stoll(row[1]));
        EXPECT_EQ(ItemMd5(*item), row[2]);
        EXPECT_EQ(item->possiblyIncomplete(), row[3] == "dir/gone.bin");
        ++checked;
    }
    EXPECT_EQ(checked, 4);
}

TEST(ExFATMount, MountsFromTheBackupBootRegion) {
    TTempDir dir;
    const std::string original = UnpackFixture(kExFATFixtures, "exfat.img", dir);
    ASSERT_FALSE(original.empty());
    const std::string damaged = dir.file("damaged.img");
    {
        std::vector<uint8_t> bytes = ReadWholeFile(original);
        std::fill(bytes.begin(), bytes.begin() + 512, 0);
        std::ofstream out(damaged, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good());
    }
    TExFATMounted before = MountExFAT(std::make_unique<TImageDisk>(original));
    TExFATMounted after = MountExFAT(std::make_unique<TImageDisk>(damaged));
    ASSERT_TRUE(before.ok);
    ASSERT_TRUE(after.ok);
    EXPECT_EQ(after.volume->getName(), "KVEXFAT");
    std::map<std::string, TVolumeItem*> expected;
    std::map<std::string, TVolumeItem*> shown;
    CollectTree(before.root(), "", expected);
    CollectTree(after.root(), "", shown);
    ASSERT_EQ(shown.size(), expected.size());
    for (const auto& [path, item] : expected) {
        SCOPED_TRACE(path);
        ASSERT_EQ(shown.count(path), 1u);
        if (!item->isContainer()) {
            EXPECT_EQ(ItemMd5(*shown.at(path)), ItemMd5(*item));
        }
    }
}

TEST(ExFATMount, RegisteredWithTheMounterAndFoundByAutomount) {
    TFileSystemRegistrySnapshot snapshot;
    registerExFATFileSystem();
    TTempDir dir;
    const std::string path = UnpackFixture(kExFATFixtures, "exfat.img", dir);
    ASSERT_FALSE(path.empty());
    TImageDisk disk(path);
    TRecoveryMounter mounter(nullptr);
    std::unique_ptr<TVolume> volume;
    TFileSystemType type = fsNone;
    ASSERT_TRUE(mounter.automount(&disk, true, type, volume));
    EXPECT_EQ(type, fsExFAT);
    ASSERT_NE(dynamic_cast<TExFATVolume*>(volume.get()), nullptr);
    EXPECT_EQ(volume->getName(), "KVEXFAT");
}

}  // namespace

// An empty file is a file: saved with its name and times, nothing read.
TEST(ExFATEmptyFiles, AreSavedWithTheirNameAndTimes) {
    TTempDir dir;
    const std::string path = UnpackFixture(kExFATFixtures, "small.img", dir);
    ASSERT_FALSE(path.empty());
    TExFATMounted m = MountExFAT(std::make_unique<TImageDisk>(path));
    ASSERT_TRUE(m.ok);
    std::vector<uint8_t> buffer(1 << 16);
    TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
    params.CurrentFolder = dir.file("saved") + "/";
    params.DestinationFolder = params.CurrentFolder;
    ASSERT_TRUE(ForceDirectoriesUNC(params.CurrentFolder));
    for (const char* name : {"empty1.txt", "gone_empty.txt"}) {
        SCOPED_TRACE(name);
        TVolumeItem* item = FindItem(m.root(), name);
        ASSERT_NE(item, nullptr);
        ASSERT_TRUE(item->saveItem(params));
        struct stat st {};
        ASSERT_EQ(::stat((params.CurrentFolder + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0);
        EXPECT_NE(item->getDateModified(), 0u);
        EXPECT_EQ(st.st_mtime, item->getDateModified());
    }
    EXPECT_EQ(params.ProcessedFiles, 2);
    EXPECT_EQ(params.ErrorCount, 0);
}

// names.img: names the save cannot keep as the volume holds them. The tree
// shows the volume's names; every rename is told with the volume's name as
// its source, and each saved file holds its own bytes: "a_b.txt" keeps its
// name while "a b.txt", whose blank had to go, takes the number, and the
// names over 255 bytes are cut apart.
TEST(ExFATNames, SaveTellsEachRenameByTheNameOnTheVolume) {
    TTempDir dir;
    const std::string path = UnpackFixture(kExFATFixtures, "names.img", dir);
    ASSERT_FALSE(path.empty());
    TExFATMounted m = MountExFAT(std::make_unique<TImageDisk>(path));
    ASSERT_TRUE(m.ok);
    const auto rows = FixtureRows(kExFATFixtures, "names.img.files", 3);
    ASSERT_EQ(rows.size(), 5u);
    std::set<std::string> onVolume;
    for (const auto& row : rows) {
        onVolume.insert(row[2]);
    }

    std::vector<uint8_t> buffer(1 << 16);
    TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
    params.CurrentFolder = dir.file("saved") + "/";
    params.DestinationFolder = params.CurrentFolder;
    ASSERT_TRUE(ForceDirectoriesUNC(params.CurrentFolder));
    LoadChildren(m.root());
    std::set<std::string> listed;
    for (uint32_t i = 0; i < m.root()->getChildCount(true); ++i) {
        TVolumeItem* child = m.root()->getChild(i, true);
        listed.insert(child->getUnnumberedName());
        ASSERT_TRUE(child->saveItem(params));
    }
    EXPECT_EQ(listed, onVolume);

    std::map<std::string, std::string> savedAs;
    for (const TSaveRename& rename : params.RenamedItems) {
        savedAs[rename.SourceName] = rename.SavedPath;
    }
    std::set<std::string> renamed;
    for (const auto& [source, saved] : savedAs) {
        renamed.insert(source);
        EXPECT_LE(saved.size() - saved.rfind('/') - 1, 255u) << saved;
    }
    std::set<std::string> expected = onVolume;
    expected.erase("a_b.txt");
    EXPECT_EQ(renamed, expected);
    EXPECT_EQ(savedAs["a b.txt"], params.CurrentFolder + "a_b_0001.txt");
    for (const auto& row : rows) {
        SCOPED_TRACE(row[2]);
        const auto it = savedAs.find(row[2]);
        const std::string saved = it != savedAs.end() ? it->second : params.CurrentFolder + row[2];
        EXPECT_EQ(Md5Hex(ReadWholeFile(saved)), row[1]);
    }
}
