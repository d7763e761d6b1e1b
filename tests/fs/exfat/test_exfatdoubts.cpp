// exFAT structures read from one place, on volumes the tools made: a FAT
// sector that fails under a fragmented file, an allocation bitmap that fails
// (the live items' chains stand in for it), and entry sets whose checksum no
// longer matches after a byte changed on the medium. Each file whose bytes
// may not be its own is named with the reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "disks/support_disks.h"
#include "foundation/byteorder.h"
#include "fs/exfat/support_exfat.h"
#include "support/files.h"
#include "support/tempdir.h"

using namespace kv;
using namespace kvtest;

namespace {

// A memory disk holding bytes, made without the pattern the disk double
// fills itself with first (megabytes of it, byte by byte, only to be
// replaced).
std::unique_ptr<TMemDisk> MemDiskHolding(const std::vector<uint8_t>& bytes) {
    auto disk = std::make_unique<TMemDisk>(0, 512);
    disk->setCount(bytes.size() / 512);
    disk->data = bytes;
    return disk;
}

// A fixture image on a memory disk whose chosen sectors fail.
class TFailingImage {
public:
    TFailingImage(const char* image) {
        path_ = UnpackFixture(kExFATFixtures, image, dir_);
        bytes = ReadWholeFile(path_);
    }
    bool ok() const { return !bytes.empty(); }

    TExFATMounted mount(const std::set<uint64_t>& failing = {}) const {
        auto disk = MemDiskHolding(bytes);
        disk->failing = failing;
        return MountExFAT(std::move(disk));
    }
    // The reason a save gives for the item (empty for a clean save) and
    // the bytes it wrote.
    std::pair<std::string, std::string> save(TVolumeItem* item) const {
        std::vector<uint8_t> buffer(65536);
        TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
        params.DestinationFolder = dir_.file("out");
        params.CurrentFolder = params.DestinationFolder + "/";
        std::filesystem::remove_all(params.DestinationFolder);
        std::filesystem::create_directories(params.DestinationFolder);
        item->saveItem(params);
        std::string reason;
        for (const auto* list : {&params.IncompleteFiles, &params.NotSavedFiles}) {
            for (const TSaveFileNote& note : *list) {
                reason += note.Reason;
            }
        }
        const std::vector<uint8_t> written = ReadWholeFile(params.CurrentFolder + item->getName());
        return {reason, Md5Hex(written.data(), written.size())};
    }

    std::vector<uint8_t> bytes;

private:
    TTempDir dir_;
    std::string path_;
};

// The md5 of a file of a fixture's list.
std::string ListedMd5(const char* list, const std::string& path, size_t md5Column,
                      size_t pathColumn, size_t columns) {
    for (const auto& row : FixtureRows(kExFATFixtures, list, columns)) {
        if (row[pathColumn] == path) {
            return row[md5Column];
        }
    }
    return std::string();
}

}  // namespace

// A fragmented file whose FAT sector cannot be read is read on as if its
// clusters followed one another, and named for it; the other fragmented
// file, whose entries lie in a sector that reads, stays exact.
TEST(ExFATDoubts, FragmentedFileWhoseFatSectorFailsIsNamed) {
    TFailingImage image("exfat.img");
    ASSERT_TRUE(image.ok());
    uint64_t fatSector = 0;
    uint32_t first = 0;
    {
        TExFATMounted m = image.mount();
        ASSERT_TRUE(m.ok);
        auto* a = dynamic_cast<TExFATVolumeItem*>(FindItem(m.root(), "Docs/fragA.bin"));
        ASSERT_NE(a, nullptr);
        first = a->cluster;
        fatSector = static_cast<uint64_t>(m.volume->superBlock->fatEntryOffset(first) / 512);
        // fragB's entries lie in the same sector: it is named too.
    }
    TExFATMounted m = image.mount({fatSector});
    ASSERT_TRUE(m.ok);
    const auto [reason, md5] = image.save(FindItem(m.root(), "Docs/fragA.bin"));
    EXPECT_EQ(reason, "the FAT sector holding its chain at cluster " + std::to_string(first) +
                          " could not be read; the rest is guessed as contiguous");
    EXPECT_NE(md5, ListedMd5("exfat.img.files", "Docs/fragA.bin", 4, 5, 6));
    // A file whose chain lies elsewhere is read as before.
    const auto [nestedReason, nestedMd5] = image.save(FindItem(m.root(), "big.bin"));
    EXPECT_EQ(nestedReason, "");
    EXPECT_EQ(nestedMd5, ListedMd5("exfat.img.files", "big.bin", 4, 5, 6));
}

// The bitmap's sector fails: the clusters in use are those of the live
// chains, so a deleted file whose clusters interleave with a live file's is
// read past them as with the bitmap, and exact.
TEST(ExFATDoubts, UnreadableBitmapIsReplacedByTheLiveChains) {
    TFailingImage image("deleted.img");
    ASSERT_TRUE(image.ok());
    uint64_t bitmapSector = 0;
    {
        TExFATMounted m = image.mount();
        ASSERT_TRUE(m.ok);
        bitmapSector =
            static_cast<uint64_t>(m.volume->clusterDiskOffset(m.volume->bitmapClus) / 512);
    }
    TExFATMounted m = image.mount({bitmapSector});
    ASSERT_TRUE(m.ok);
    TVolumeItem* gone = FindItem(m.root(), "dir/gone.bin");
    ASSERT_NE(gone, nullptr);
    ASSERT_TRUE(gone->hasStatus(DELETED));
    const auto [reason, md5] = image.save(gone);
    EXPECT_EQ(md5, ListedMd5("deleted.img.files", "dir/gone.bin", 2, 3, 4));
    // The live file's clusters count as used for the engine too.
    auto* live = dynamic_cast<TExFATVolumeItem*>(FindItem(m.root(), "dir/live.bin"));
    ASSERT_NE(live, nullptr);
    EXPECT_TRUE(m.volume->isAllocationBlockUsed(live->cluster - 2));
    EXPECT_FALSE(m.volume->bitmapKnows(live->cluster));
}

// Entry sets whose bytes changed on the medium after they were written: a
// live file's name and a deleted file's name. The unchanged sets, a deleted
// one among them (its checksum counts its in-use bits as set), pass.
TEST(ExFATDoubts, EntrySetWhoseChecksumFailsIsNamed) {
    TFailingImage image("exfat.img");
    ASSERT_TRUE(image.ok());
    const char* mismatch = "its entry set's checksum does not match: its name or size may be wrong";
    {
        TExFATMounted m = image.mount();
        ASSERT_TRUE(m.ok);
        for (const char* path : {"readme.txt", "deleted_contig.bin", "Docs/fragB.bin"}) {
            TVolumeItem* item = FindItem(m.root(), path);
            ASSERT_NE(item, nullptr) << path;
            EXPECT_EQ(image.save(item).first, "") << path;
        }
        // The second name character of both files.
        for (const char* path : {"readme.txt", "deleted_contig.bin"}) {
            const int64_t at = FindItem(m.root(), path)->getFSEntryOffset() + 64 + 4;
            image.bytes[static_cast<size_t>(at)] ^= 0x20;
        }
    }
    TExFATMounted m = image.mount();
    ASSERT_TRUE(m.ok);
    for (const char* path : {"rEadme.txt", "dEleted_contig.bin"}) {
        TVolumeItem* item = FindItem(m.root(), path);
        ASSERT_NE(item, nullptr) << path;
        EXPECT_EQ(image.save(item).first.substr(0, std::string(mismatch).size()), mismatch) << path;
    }
}

// A folder's entry set whose name byte changed on the medium: its own name,
// size or first cluster may be wrong, and with them what it lists. The
// folder and every file found through it are named; before, the folder was
// only logged and its files saved as clean.
TEST(ExFATDoubts, FolderWhoseEntrySetChecksumFailsNamesItsFiles) {
    TFailingImage image("exfat.img");
    ASSERT_TRUE(image.ok());
    {
        TExFATMounted m = image.mount();
        ASSERT_TRUE(m.ok);
        // The second name character of "Docs".
        const int64_t at = FindItem(m.root(), "Docs")->getFSEntryOffset() + 64 + 4;
        image.bytes[static_cast<size_t>(at)] ^= 0x20;
    }
    TExFATMounted m = image.mount();
    ASSERT_TRUE(m.ok);
    TVolumeItem* docs = FindItem(m.root(), "DOcs");
    ASSERT_NE(docs, nullptr);
    const std::string mismatch =
        "its entry set's checksum does not match: its name, size or first cluster may be wrong";
    EXPECT_EQ(docs->doubtedEntriesReason(), mismatch);
    // A file of the folder and one of a folder below it.
    for (const char* path : {"DOcs/fragB.bin", "DOcs/Deep/Deeper/nested.txt"}) {
        SCOPED_TRACE(path);
        TVolumeItem* item = FindItem(m.root(), path);
        ASSERT_NE(item, nullptr);
        const auto [reason, md5] = image.save(item);
        EXPECT_EQ(reason, "found through folder DOcs, " + mismatch);
        // The bytes are read as before: only where they were found is in doubt.
        const std::string listed = std::string(path).replace(0, 4, "Docs");
        EXPECT_EQ(md5, ListedMd5("exfat.img.files", listed, 4, 5, 6));
    }
    // A folder whose set matches names nothing.
    EXPECT_EQ(FindItem(m.root(), "Photos")->doubtedEntriesReason(), "");
}

// A folder whose clusters do not follow one another, and the FAT sector
// holding its link fails: the listing reads the next cluster as the
// folder's (as a file's chain is guessed), and the folder and the files
// found through it are named. Before, the guess was silent.
TEST(ExFATDoubts, FolderWhoseFatSectorFailsIsNamed) {
    TFailingImage image("folders.img");
    ASSERT_TRUE(image.ok());
    uint64_t fatSector = 0;
    uint32_t first = 0;
    size_t listed = 0;
    {
        TExFATMounted m = image.mount();
        ASSERT_TRUE(m.ok);
        auto* many = dynamic_cast<TExFATVolumeItem*>(FindItem(m.root(), "many"));
        ASSERT_NE(many, nullptr);
        first = many->cluster;
        // Its second cluster does not follow its first.
        ASSERT_NE(m.volume->getNextFatCluster(first), first + 1);
        fatSector = static_cast<uint64_t>(m.volume->superBlock->fatEntryOffset(first) / 512);
        listed = many->getChildCount(true);
        EXPECT_EQ(many->doubtedEntriesReason(), "");
    }
    TExFATMounted m = image.mount({fatSector});
    ASSERT_TRUE(m.ok);
    TVolumeItem* many = FindItem(m.root(), "many");
    ASSERT_NE(many, nullptr);
    const std::string guess = "the FAT sector holding its chain at cluster " +
                              std::to_string(first) +
                              " could not be read; the rest is guessed as contiguous";
    EXPECT_EQ(many->doubtedEntriesReason(), guess);
    // What the first cluster lists is still listed.
    EXPECT_GT(many->getChildCount(true), 0u);
    EXPECT_LT(many->getChildCount(true), listed);
    TVolumeItem* file = many->getChild(0, true);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(image.save(file).first, "found through folder many, " + guess);
    // The cluster guessed is the next folder's: its files, listed there
    // too, are still one file each (not one that shares its clusters with
    // itself); the failing sector holds their own chains too.
    auto* a = dynamic_cast<TExFATVolumeItem*>(FindItem(m.root(), "frag/a.bin"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(image.save(a).first, "the FAT sector holding its chain at cluster " +
                                       std::to_string(a->cluster) +
                                       " could not be read; the rest is guessed as contiguous");
}
