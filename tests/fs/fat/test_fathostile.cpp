// Damaged and hostile FAT structures: chains and folders that loop, a full
// root without an end entry, and names that try to leave the folder they are
// saved to. Every walk must end, and nothing may be read or written outside
// its buffer (the sanitizer build checks that).
#include <gtest/gtest.h>

#include <filesystem>

#include "disks/imagedisk.h"
#include "fs/fat/support_fat.h"

using namespace kv;
using namespace kvtest;

namespace {

// Fills a directory cluster completely (no end entry), starting at slot.
void fillDir(TTinyFat& tiny, uint32_t cluster, uint32_t slot, const std::string& prefix) {
    for (uint32_t i = slot; i < 16; ++i) {
        tiny.putDir(cluster, i, {ShortEntry(prefix + std::to_string(i), 0x20, 0, 0)});
    }
}

TEST(FATHostile, DirectoryChainThatLoopsEnds) {
    TTinyFat tiny(400);
    tiny.putRoot(0, {ShortEntry("SUB", 0x10, 5, 0)});
    tiny.setFat(5, 6);
    tiny.setFat(6, 5);
    tiny.putDir(5, 0, {ShortEntry(".", 0x10, 5, 0), ShortEntry("..", 0x10, 0, 0)});
    fillDir(tiny, 5, 2, "A");
    fillDir(tiny, 6, 0, "B");
    TMounted m = MountBytes(tiny.image);
    ASSERT_TRUE(m.ok);
    TVolumeItem* sub = FindItem(m.root(), "SUB");
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->getChildCount(true), 14u + 16) << "each cluster of the loop once";
}

TEST(FATHostile, DirectoryChainLeavingTheVolumeEnds) {
    TTinyFat tiny(400);
    tiny.putRoot(0, {ShortEntry("SUB", 0x10, 5, 0)});
    tiny.setFat(5, 0x900);
    fillDir(tiny, 5, 0, "A");
    TMounted m = MountBytes(tiny.image);
    ASSERT_TRUE(m.ok);
    TVolumeItem* sub = FindItem(m.root(), "SUB");
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->getChildCount(true), 16u);
}

TEST(FATHostile, FoldersPointingAtThemselvesOrAboveEnd) {
    TTinyFat tiny(400);
    tiny.putRoot(0, {ShortEntry("SUB", 0x10, 5, 0), ShortEntry("SUB2", 0x10, 7, 0)});
    tiny.setFat(5, 0xFFF);
    tiny.setFat(6, 0xFFF);
    tiny.setFat(7, 0xFFF);
    tiny.putDir(5, 0,
                {ShortEntry(".", 0x10, 5, 0), ShortEntry("..", 0x10, 0, 0),
                 ShortEntry("SELF", 0x10, 5, 0), ShortEntry("UP", 0x10, 0, 0),
                 ShortEntry("DOWN", 0x10, 6, 0), ShortEntry("FILE    TXT", 0x20, 0, 0)});
    // SUB/DOWN points back at SUB; SUB2 and SUB2/X point at each other.
    tiny.putDir(6, 0, {ShortEntry("BACK", 0x10, 5, 0)});
    tiny.putDir(7, 0, {ShortEntry("X", 0x10, 7, 0)});
    TMounted m = MountBytes(tiny.image);
    ASSERT_TRUE(m.ok);

    // The engine's walk, loading on demand, ends and sees each entry once.
    std::vector<std::string> seen;
    bool anyKept = false;
    m.root()->forEachItem(
        [&](TVolumeItem* child, bool&, bool& keep) {
            seen.push_back(child->getName());
            keep = true;
        },
        false, anyKept, 0, true);
    std::sort(seen.begin(), seen.end());
    const std::vector<std::string> expected = {"BACK", "DOWN", "FILE.TXT", "SELF",
                                               "SUB",  "SUB2", "UP",       "X"};
    EXPECT_EQ(seen, expected);

    // The folders are there, without the repeated content.
    TVolumeItem* self = FindItem(m.root(), "SUB/SELF");
    ASSERT_NE(self, nullptr);
    EXPECT_TRUE(self->isContainer());
    EXPECT_EQ(self->getChildCount(true), 0u);
}

TEST(FATHostile, ReverseTableOverALoopingTreeAndChain) {
    TTinyFat tiny(400);
    TEntry gone = ShortEntry("GONE    TXT", 0x20, 100, 2048, DosDate(2022, 1, 1));
    gone[0] = 0xE5;
    tiny.putRoot(0, {ShortEntry("SUB", 0x10, 5, 0),
                     ShortEntry("LOOPING BIN", 0x20, 40, 10 * 512, DosDate(2020, 1, 1)), gone});
    tiny.setFat(5, 0xFFF);
    tiny.putDir(5, 0, {ShortEntry("AGAIN", 0x10, 5, 0)});
    tiny.setFat(40, 41);
    tiny.setFat(41, 40);
    TMounted m = MountBytes(tiny.image);
    ASSERT_TRUE(m.ok);
    TVolumeItem* item = FindItem(m.root(), "_ONE.TXT");
    ASSERT_NE(item, nullptr);
    std::vector<uint8_t> content;
    EXPECT_TRUE(ReadAll(item, content));
    ASSERT_NE(m.volume->reverseLookupTable, nullptr);
    EXPECT_EQ(m.volume->reverseLookupTable->count(), 2u)
        << "the folder's cluster (its tree loops) and the loop's clusters, once each";
}

TEST(FATHostile, ReverseTableOverALongLoopOfAHugeFileEnds) {
    // A 4 GiB file whose chain runs through 300 clusters and back to its
    // start: reading a deleted file builds the table, which walks no more
    // clusters than the volume has.
    TTinyFat tiny(400);
    TEntry gone = ShortEntry("GONE    TXT", 0x20, 350, 10, DosDate(2022, 1, 1));
    gone[0] = 0xE5;
    tiny.putRoot(0, {ShortEntry("BIG     BIN", 0x20, 40, 0xFFFFFFFF), gone});
    tiny.chain(40, 300);
    tiny.setFat(339, 40);
    tiny.fillCluster(350, 'a');
    TMounted m = MountBytes(tiny.image);
    ASSERT_TRUE(m.ok);
    TVolumeItem* item = FindItem(m.root(), "_ONE.TXT");
    ASSERT_NE(item, nullptr);
    std::vector<uint8_t> content;
    EXPECT_TRUE(ReadAll(item, content));
    EXPECT_EQ(content, std::vector<uint8_t>(10, 'a'));
    ASSERT_NE(m.volume->reverseLookupTable, nullptr);
    EXPECT_EQ(m.volume->reverseLookupTable->count(), 1u) << "the loop's clusters, once";
}

TEST(FATHostile, NamesDoNotLeaveTheDestination) {
    TTinyFat tiny(400);
    const std::u16string names[] = {u"..", u"../../evil", u"/etc/x", u"a\nb"};
    uint32_t slot = 0;
    int n = 0;
    for (const std::u16string& name : names) {
        const std::string shortName = "HOSTILE" + std::to_string(n++);
        TEntry e = ShortEntry(shortName, 0x20, 10 + n, 5);
        std::vector<TEntry> entries = LongEntries(name, ShortNameChecksum(e.data()));
        entries.push_back(e);
        tiny.putRoot(slot, entries);
        slot += static_cast<uint32_t>(entries.size());
        tiny.setFat(10 + n, 0xFFF);
        tiny.fillCluster(10 + n, 'x');
    }
    TMounted m = MountBytes(tiny.image);
    ASSERT_TRUE(m.ok);
    ASSERT_TRUE(m.root()->addChildren(0, 0));
    ASSERT_EQ(m.root()->getChildCount(true), 4u);

    TTempDir dir;
    const std::filesystem::path top = dir.file("");
    const std::filesystem::path destination = dir.file("dest");
    std::filesystem::create_directory(destination);
    for (uint32_t i = 0; i < 4; ++i) {
        TVolumeItem* item = m.root()->getChild(i, true);
        const std::string name = item->getName();
        SCOPED_TRACE(name);
        EXPECT_NE(name, "..");
        EXPECT_NE(name, ".");
        EXPECT_EQ(name.find('/'), std::string::npos);
        EXPECT_EQ(name.find('\n'), std::string::npos);
        std::vector<uint8_t> content;
        ASSERT_TRUE(ReadAll(item, content));
        const std::filesystem::path target = destination / name;
        WriteFile(target.string(), content);
        EXPECT_EQ(std::filesystem::canonical(target).parent_path(),
                  std::filesystem::canonical(destination));
    }
    // Nothing but the destination appeared beside it.
    int outside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(top)) {
        outside += entry.path().filename() != "dest";
    }
    EXPECT_EQ(outside, 0);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(destination),
                            std::filesystem::directory_iterator()),
              4);
}

TEST(FATHostile, FullRootEndsAtTheDataArea) {
    TTempDir dir;
    const std::string path = UnpackImage("fat12root.img", dir);
    ASSERT_FALSE(path.empty());
    TMounted m = MountDisk(std::make_unique<TImageDisk>(path));
    ASSERT_TRUE(m.ok);
    ASSERT_TRUE(m.root()->addChildren(0, 0));
    EXPECT_EQ(m.root()->getChildCount(true), 224u);
    EXPECT_EQ(FixtureFiles("fat12root.img").size(), 224u);
    for (uint32_t i = 0; i < m.root()->getChildCount(true); ++i) {
        EXPECT_NE(m.root()->getChild(i, true)->getName(), "EVIL.TXT")
            << "entries read from the data area";
    }
}

}  // namespace

namespace {

// A file entry whose first character marks it deleted.
TEntry DeletedEntry(const std::string& name11, uint32_t cluster, uint32_t size) {
    TEntry e = ShortEntry(name11, 0x20, cluster, size);
    e[0] = 0xE5;
    return e;
}

}  // namespace

// A size beyond what the file's clusters hold (one changed byte in its entry)
// is cut to them: its chain to the end mark, or, without a chain to follow,
// the clusters to the volume's end; the cut marks the item. A size that fits
// stays.
TEST(FATHostile, SizesAreCutToWhatTheClustersHold) {
    TTinyFat tiny(400);  // clusters 2 .. 401 of 512 bytes
    tiny.setFat(5, 6);
    tiny.setFat(6, 0xFFF);
    tiny.setFat(10, 0xFFF);
    tiny.setFat(20, 0);  // a chain that breaks at once: read on contiguously
    tiny.putRoot(
        0,
        {ShortEntry("CHAIN   BIN", 0x20, 5, 0x7FFFFFFF), ShortEntry("FITS    BIN", 0x20, 10, 512),
         ShortEntry("BROKEN  BIN", 0x20, 20, 0xFFFFFFFF), DeletedEntry("GONE    BIN", 390, 100000),
         DeletedEntry("SMALL   BIN", 390, 6000)});
    TMounted m = MountBytes(tiny.image);
    ASSERT_TRUE(m.ok);
    struct Row {
        const char* name;
        int64_t size;
        bool cut;
    };
    const Row rows[] = {
        {"CHAIN.BIN", 2 * 512, true},    {"FITS.BIN", 512, false},
        {"BROKEN.BIN", (401 - 20 + 1) * 512, true}, {"_ONE.BIN", (401 - 390 + 1) * 512, true},
        {"_MALL.BIN", 6000, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TVolumeItem* item = FindItem(m.root(), r.name);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->getSize(), r.size);
        EXPECT_EQ(item->hasStatus(SIZE_CUT), r.cut);
        std::vector<uint8_t> content;
        EXPECT_TRUE(ReadAll(item, content)) << "every byte of the cut size reads";
    }
}

// A folder whose chain link lies in a FAT sector that fails in both copies:
// its listing goes on in the next cluster only when that cluster holds more
// of its entries, and the folder is named either way (the entries past the
// link may not be its own, or some may be lost). Before, the listing ended
// there without a word.
TEST(FATHostile, FolderWhoseFatSectorFailsInEveryCopyIsNamed) {
    struct TCase {
        const char* name;
        bool nextHoldsEntries;  // cluster 6, after the folder's first one
        uint32_t children;
        const char* doubted;
        const char* unread;
    };
    const TCase cases[] = {
        {"the next cluster holds more entries", true, 16u + 16,
         "the FAT sector holding its chain at cluster 5 could not be read in any copy; the rest "
         "is guessed as contiguous",
         ""},
        {"the next cluster holds file data", false, 16u, "",
         "its folder entries could not be read (the link after cluster 5: its FAT sector could "
         "not be read in any copy)"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TTinyFat tiny(400);
        tiny.putRoot(0, {ShortEntry("SUB", 0x10, 5, 0)});
        fillDir(tiny, 5, 0, "A");
        if (c.nextHoldsEntries) {
            tiny.chain(5, 2);
            fillDir(tiny, 6, 0, "B");
        } else {
            tiny.setFat(5, 9);
            tiny.setFat(9, 0xFFF);
            tiny.fillCluster(6, 0x55);
            fillDir(tiny, 9, 0, "B");
        }
        auto disk = std::make_unique<TBytesDisk>(tiny.image);
        // The first sector of each FAT copy: the entries of clusters 0-340.
        disk->failingBlocks = {1, 1 + tiny.fatSectors()};
        TMounted m = MountDisk(std::move(disk));
        ASSERT_TRUE(m.ok);
        TVolumeItem* sub = FindItem(m.root(), "SUB");
        ASSERT_NE(sub, nullptr);
        EXPECT_EQ(sub->getChildCount(true), c.children);
        EXPECT_EQ(sub->doubtedEntriesReason(), c.doubted);
        EXPECT_EQ(sub->unreadEntriesReason(), c.unread);
    }
}
