// Wiping deleted FAT entries: on copies of the fixture images (checked byte
// by byte and, where the tool is installed, with fsck.fat), and the cases in
// which an entry must be left alone.
#include <gtest/gtest.h>

#include <filesystem>

#include "fs/fat/support_fat.h"

using namespace kv;
using namespace kvtest;

namespace {

constexpr int64_t kPatternSize = 65536;

struct Pattern {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kPatternSize, 0xAA);
    TWipeParams params{bytes.data(), kPatternSize, 0};
    bool intact() const {
        return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xAA; });
    }
};

// The normalised report of fsck.fat -n on an image; "" when the tool is not
// installed.
std::string fsckReport(const std::string& image, const TTempDir& dir) {
    const std::string out = dir.file("fsck.txt");
    const int rc = RunTool({"fsck.fat", "-n", image}, out);
    if (rc < 0) {
        return "";
    }
    const std::vector<uint8_t> bytes = ReadWholeFile(out);
    std::string text(bytes.begin(), bytes.end());
    for (size_t at; (at = text.find(image)) != std::string::npos;) {
        text.replace(at, image.size(), "IMAGE");
    }
    return "rc=" + std::to_string(rc) + "\n" + text;
}

// Fills the clusters of a contiguous deleted file (from its first block,
// whole clusters of 4 blocks) with the pattern, as a wipe must.
void patternClusters(std::vector<uint8_t>& expected, int64_t firstBlock, int64_t size,
                     int64_t clusterSize) {
    const int64_t bytes = (size + clusterSize - 1) / clusterSize * clusterSize;
    std::fill(expected.begin() + firstBlock * 512, expected.begin() + firstBlock * 512 + bytes,
              0xAA);
}

// Clears bytes 1 to 31 of count entries ending with the short entry at
// shortEntry, as a wipe must, and checks that each kept its deletion mark.
void clearEntries(std::vector<uint8_t>& expected, const std::vector<uint8_t>& after,
                  int64_t shortEntry, int count) {
    for (int64_t at = shortEntry - 32 * (count - 1); at <= shortEntry; at += 32) {
        EXPECT_EQ(after[at], 0xE5) << "the deletion mark stays at " << at;
        std::fill(expected.begin() + at + 1, expected.begin() + at + 32, 0);
    }
}

struct ImageCopy {
    TTempDir dir;
    std::string original;
    std::string work;
    explicit ImageCopy(const std::string& image) {
        original = UnpackImage(image, dir);
        if (!original.empty()) {
            std::filesystem::create_directory(dir.file("work"));
            work = dir.file("work/" + image);
            std::filesystem::copy_file(original, work);
        }
    }
};

TEST(FATWipe, DeletedFilesOnACopyOfTheImage) {
    ImageCopy copy("fat16.img");
    ASSERT_FALSE(copy.work.empty());
    const std::string fsckBefore = fsckReport(copy.original, copy.dir);

    struct Target {
        const char* path;
        int entries;  // long-name entries + the short entry
        int64_t offset = 0;
        int64_t firstBlock = 0;
        int64_t size = 0;
        TVolumeItem* item = nullptr;
    };
    std::vector<Target> targets = {{"Deleted_file_one.txt", 3}, {"DIR1/Deleted_file_two.bin", 3}};
    Pattern pattern;
    int started = 0;
    int done = 0;
    pattern.params.OnItemStart = [&](TBaseObject*, TGeneralParams*) { ++started; };
    pattern.params.OnItemDone = [&](TBaseObject*, TGeneralParams*) { ++done; };
    {
        auto disk = std::make_unique<TFileDisk>(copy.work);
        ASSERT_TRUE(disk->valid());
        TMounted m = MountDisk(std::move(disk));
        ASSERT_TRUE(m.ok);
        // Every target is found first: reading a deleted file's data lists
        // the live files of the folders not yet opened, deleted ones left out.
        for (Target& t : targets) {
            SCOPED_TRACE(t.path);
            t.item = FindItem(m.root(), t.path);
            ASSERT_NE(t.item, nullptr);
        }
        for (Target& t : targets) {
            SCOPED_TRACE(t.path);
            TVolumeItem* item = t.item;
            ASSERT_TRUE(item->hasStatus(DELETED));
            t.offset = item->getFSEntryOffset();
            t.firstBlock = item->getFirstDataBlock();
            t.size = item->getSize();
            EXPECT_EQ(item->wipe(pattern.params), 0);
            EXPECT_EQ(pattern.params.ItemWiped, 0);
            EXPECT_TRUE(item->hasStatus(WIPED));
        }
    }
    EXPECT_EQ(started, 2);
    EXPECT_EQ(done, 2);
    EXPECT_EQ(pattern.params.ProcessedFiles, 2);
    EXPECT_EQ(pattern.params.ProcessedBytes, 1800 + 7000);
    EXPECT_TRUE(pattern.intact()) << "directory bytes went into the pattern buffer";

    const std::vector<uint8_t> before = ReadWholeFile(copy.original);
    const std::vector<uint8_t> after = ReadWholeFile(copy.work);
    // Two long-name entries hold the 20 characters of each name; the data
    // clusters (2048 bytes) hold the pattern; nothing else changed.
    std::vector<uint8_t> expected = before;
    for (const Target& t : targets) {
        clearEntries(expected, after, t.offset, t.entries);
        patternClusters(expected, t.firstBlock, t.size, 2048);
    }
    EXPECT_TRUE(expected == after);

    // The entries are gone from the listing; the entries after them stay.
    TMounted m = MountDisk(std::make_unique<TFileDisk>(copy.work));
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(FindItem(m.root(), "Deleted_file_one.txt"), nullptr);
    EXPECT_EQ(FindItem(m.root(), "DIR1/Deleted_file_two.bin"), nullptr);
    EXPECT_NE(FindItem(m.root(), "Deleted_folder"), nullptr);
    EXPECT_NE(FindItem(m.root(), "In_the_last_cluster.txt"), nullptr);

    const std::string fsckAfter = fsckReport(copy.work, copy.dir);
    EXPECT_EQ(fsckAfter, fsckBefore) << "fsck.fat reports something new";
}

TEST(FATWipe, DeletedFolderWithItsFilesOnFAT32) {
    ImageCopy copy("fat32.img");
    ASSERT_FALSE(copy.work.empty());
    const std::string fsckBefore = fsckReport(copy.original, copy.dir);
    Pattern pattern;
    int64_t folderEntry = 0;
    int64_t fileEntry = 0;
    int64_t fileBlock = 0;
    int64_t fileSize = 0;
    int64_t clusterSize = 0;
    {
        TMounted m = MountDisk(std::make_unique<TFileDisk>(copy.work));
        ASSERT_TRUE(m.ok);
        TVolumeItem* folder = FindItem(m.root(), "Deleted_high_folder");
        TVolumeItem* file = FindItem(m.root(), "Deleted_high_folder/High_inner_file.txt");
        ASSERT_NE(folder, nullptr);
        ASSERT_NE(file, nullptr);
        folderEntry = folder->getFSEntryOffset();
        fileEntry = file->getFSEntryOffset();
        fileBlock = file->getFirstDataBlock();
        fileSize = file->getSize();
        clusterSize = m.volume->getAllocBlockSize();
        EXPECT_EQ(folder->wipe(pattern.params), 0);
        EXPECT_TRUE(folder->hasStatus(WIPED));
        EXPECT_EQ(folder->getChildCount(true), 0u) << "wiped children leave the tree";
    }
    EXPECT_EQ(pattern.params.ProcessedFiles, 2);
    EXPECT_TRUE(pattern.intact());
    const std::vector<uint8_t> before = ReadWholeFile(copy.original);
    const std::vector<uint8_t> after = ReadWholeFile(copy.work);
    std::vector<uint8_t> expected = before;
    // "Deleted high folder" and "High inner file.txt" (19 characters each):
    // two long-name entries each.
    clearEntries(expected, after, folderEntry, 3);
    clearEntries(expected, after, fileEntry, 3);
    ASSERT_GT(fileSize, 0);
    patternClusters(expected, fileBlock, fileSize, clusterSize);
    EXPECT_TRUE(expected == after);
    EXPECT_EQ(fsckReport(copy.work, copy.dir), fsckBefore);
}

// A deleted file whose name, made valid, clashes with a live file's is
// numbered in the tree; its entries still name it for the wipe.
TEST(FATWipe, AFileNumberedForANameClashIsStillWiped) {
    TTinyFat tiny(400);
    TEntry gone = ShortEntry("AB~1    TXT", 0x20, 9, 10);
    std::vector<TEntry> entries = LongEntries(u"a b.txt", ShortNameChecksum(gone.data()));
    entries.push_back(gone);
    for (TEntry& e : entries) {
        e[0] = 0xE5;
    }
    entries.push_back(ShortEntry("A_B     TXT", 0x20, 8, 10));
    tiny.putRoot(0, entries);
    TMounted m = MountBytes(tiny.image);
    ASSERT_TRUE(m.ok);
    m.root()->addChildren(0, 0);
    ASSERT_NE(FindItem(m.root(), "A_B.TXT"), nullptr);
    TVolumeItem* numbered = FindItem(m.root(), "a_b_0001.txt");
    ASSERT_NE(numbered, nullptr);
    Pattern pattern;
    EXPECT_EQ(numbered->wipe(pattern.params), 0);
    const auto& data = static_cast<TBytesDisk*>(m.disk.get())->data;
    for (size_t entry = 0; entry < 2; ++entry) {
        const size_t at = tiny.rootOffset() + entry * 32;
        EXPECT_EQ(data[at], 0xE5);
        EXPECT_TRUE(std::all_of(data.begin() + at + 1, data.begin() + at + 32,
                                [](uint8_t b) { return b == 0; }));
    }
}

// ---- Entries that stay ------------------------------------------------------------------

class WipeRefused : public ::testing::Test {
protected:
    void SetUp() override {
        TEntry folder = ShortEntry("FOLDER", 0x10, 5, 0);
        folder[0] = 0xE5;
        TEntry gone = ShortEntry("GONE    TXT", 0x20, 9, 10);
        gone[0] = 0xE5;
        TEntry empty = ShortEntry("EMPTY", 0x10, 7, 0);
        empty[0] = 0xE5;
        tiny.putRoot(0, {ShortEntry("LIVE    TXT", 0x20, 8, 10), folder, gone, empty});
        TEntry inner = ShortEntry("INNER   TXT", 0x20, 0, 0);
        inner[0] = 0xE5;
        tiny.putDir(5, 0,
                    {ShortEntry(".", 0x10, 5, 0), ShortEntry("..", 0x10, 0, 0), inner,
                     ShortEntry("KEPT    TXT", 0x20, 0, 0)});
        m = MountBytes(tiny.image);
        ASSERT_TRUE(m.ok);
        disk = static_cast<TBytesDisk*>(m.disk.get());
        m.root()->addChildren(0, 0);
        original = disk->data;
    }
    TVolumeItem* item(const char* name) { return FindItem(m.root(), name); }
    bool unchanged() const { return disk->data == original; }

    TTinyFat tiny{400};
    TMounted m;
    TBytesDisk* disk = nullptr;
    std::vector<uint8_t> original;
    Pattern pattern;
};

TEST_F(WipeRefused, LiveItemGoesToTheOperatingSystem) {
    EXPECT_EQ(item("LIVE.TXT")->wipe(pattern.params), TWipeParams::ItemNotWiped);
    EXPECT_TRUE(unchanged());
}

TEST_F(WipeRefused, AlreadyCancelled) {
    pattern.params.Cancelled = true;
    EXPECT_NE(item("_ONE.TXT")->wipe(pattern.params), 0);
    EXPECT_TRUE(unchanged());
}

TEST_F(WipeRefused, EntryThatNoLongerNamesTheItem) {
    auto* gone = dynamic_cast<TFATVolumeItem*>(item("_ONE.TXT"));
    ASSERT_NE(gone, nullptr);
    gone->setName("OTHER.TXT");
    gone->entryName = "OTHER.TXT";
    EXPECT_EQ(gone->wipe(pattern.params), TWipeParams::ItemNotWiped);
    EXPECT_TRUE(unchanged());
    EXPECT_EQ(pattern.params.ItemsFoundWiped, 1) << "read and found gone: wiped already";
}

// Where a rebuilt volume's items lie is the scan's guess: nothing is written
// and nothing is said to be wiped already.
TEST_F(WipeRefused, ItemOfARebuiltVolume) {
    m.volume->setFlags(flag_fsreconstructed, true);
    EXPECT_EQ(item("_ONE.TXT")->wipe(pattern.params), TWipeParams::ItemNotWiped);
    EXPECT_TRUE(unchanged());
    EXPECT_EQ(pattern.params.ItemsFoundWiped, 0);
}

TEST_F(WipeRefused, UnreadableDirectoryBlocks) {
    TVolumeItem* gone = item("_ONE.TXT");
    disk->failReadsFromBlock = 0;
    EXPECT_EQ(gone->wipe(pattern.params), 3);
    disk->failReadsFromBlock = -1;
    EXPECT_TRUE(unchanged());
}

TEST_F(WipeRefused, WriteRefused) {
    disk->refuseWrites = true;
    EXPECT_EQ(item("_ONE.TXT")->wipe(pattern.params), 3);
    EXPECT_FALSE(item("_ONE.TXT")->hasStatus(WIPED));
}

TEST_F(WipeRefused, PatternBufferTooSmallForTheBlocks) {
    pattern.params.PatternBufferSize = 3 * 512;
    EXPECT_EQ(item("_ONE.TXT")->wipe(pattern.params), TWipeParams::ItemNotWiped);
    EXPECT_TRUE(unchanged());
    EXPECT_EQ(pattern.params.ItemsFoundWiped, 0) << "not read: not known to be wiped";
}

TEST_F(WipeRefused, FolderWithAChildThatStays) {
    TVolumeItem* folder = item("_OLDER");
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->wipe(pattern.params), TWipeParams::ItemNotWiped) << "the last child's answer";
    ASSERT_EQ(folder->getChildCount(true), 1u);
    EXPECT_EQ(folder->getChild(0, true)->getName(), "KEPT.TXT");
    // The deleted child is cleared; the folder's own entry stays.
    const size_t innerAt = tiny.clusterOffset(5) + 2 * 32;
    EXPECT_EQ(disk->data[innerAt], 0xE5);
    EXPECT_EQ(disk->data[innerAt + 1], 0);
    const size_t folderAt = tiny.rootOffset() + 32;
    EXPECT_TRUE(std::equal(original.begin() + folderAt, original.begin() + folderAt + 32,
                           disk->data.begin() + folderAt));
}

TEST_F(WipeRefused, FolderWithoutChildren) {
    TVolumeItem* empty = item("_MPTY");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->wipe(pattern.params), TWipeParams::ItemNotWiped);
    EXPECT_TRUE(unchanged());
}

}  // namespace
