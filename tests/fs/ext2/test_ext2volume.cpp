// The ext2/ext3 reader on images written by mke2fs: browsing, content,
// permissions and times, block use, mounting from a backup superblock, and
// the refusal of ext4.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/recoverymounter.h"
#include "engine/savepublisher.h"
#include "foundation/unicodestream.h"
#include "fs/ext2/support_ext2.h"

using kv::TEXT2Inode;
using kv::TEXT2Volume;
using kv::TEXT2VolumeItem;
using kv::TLogLevel;
using kvtest::FindExt2Item;
using kvtest::TExt2Entry;
using kvtest::TExt2Image;
using kvtest::TMountedExt2;

namespace {

using TItemMap = std::map<std::string, TEXT2VolumeItem*>;

// A destination that notes the mode each file of a save is made with.
class TMadeModes : public kv::TSaveDestinationOps {
public:
    kv::THandle createPiece(const kv::TSaveFolder& folder, const std::string& name,
                            std::string& part, uint32_t rights) override {
        const kv::THandle fd = TSaveDestinationOps::createPiece(folder, name, part, rights);
        struct stat st {};
        if (fd != kv::kInvalidHandle && ::fstat(fd, &st) == 0) {
            made[name] = st.st_mode & 07777;
        }
        return fd;
    }
    std::map<std::string, uint32_t> made;
};

void Walk(kv::TVolumeItem* folder, const std::string& path, TItemMap& items) {
    folder->addChildren(0, 0);
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
        auto* child = dynamic_cast<TEXT2VolumeItem*>(folder->getChild(i, true));
        ASSERT_NE(child, nullptr);
        const std::string childPath = path + "/" + child->getName();
        items[childPath] = child;
        if (child->isContainer()) {
            Walk(child, childPath, items);
        }
    }
}

uint32_t TypeBits(const std::string& kind) {
    return kind == "dir" ? 0x4000 : kind == "link" ? 0xA000 : 0x8000;
}

// The 1 KiB block i of /big/pattern.bin as make.sh writes it.
std::string PatternBlock(int64_t i) {
    std::string filler;
    for (int k = 0; k < 30; ++k) {
        filler += "KESTRALVINOX ext2 triple-indirect pattern. ";
    }
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "block %08lld ", static_cast<long long>(i));
    return (stamp + filler).substr(0, 1024);
}

// A piece of a sparse file's data: its bytes at an offset.
struct TDataPiece {
    int64_t at;
    std::string bytes;
};

// make.sh's text(): its line, with the seed, repeated to count bytes.
std::string FixtureText(size_t count, int seed) {
    const std::string line =
        "line of text for the ext2 fixture, seed " + std::to_string(seed) + "\n";
    std::string text;
    while (text.size() < count) {
        text += line;
    }
    return text.substr(0, count);
}

// /huge-sparse.bin of ext2-4k.img as make.sh writes it: zeros but for two
// pieces of text, the last past 4 GiB. Its bytes are compared with these
// (the listing's MD5 of them is the same): hashing 4.5 GiB was most of the
// listing test's time.
std::vector<TDataPiece> HugeSparsePieces() {
    return {{1000, FixtureText(1500, 30)}, {4563402752, FixtureText(6000, 31)}};
}

// Whether the item's content (getSize bytes) is zeros but for the pieces
// (in order, apart), read in pieces of 8 MiB as ItemMd5 reads it.
::testing::AssertionResult ReadsAsZerosBut(kv::TVolumeItem& item,
                                           const std::vector<TDataPiece>& pieces) {
    constexpr int64_t kPiece = 8 << 20;
    const int64_t size = item.getSize();
    std::vector<uint8_t> read(static_cast<size_t>(std::min(size, kPiece)));
    std::vector<uint8_t> want(read.size(), 0);
    for (int64_t ofs = 0; ofs < size; ofs += kPiece) {
        const int64_t n = std::min(kPiece, size - ofs);
        if (item.readFileAt(read.data(), n, ofs) != n) {
            return ::testing::AssertionFailure() << "a short read at " << ofs;
        }
        // The pieces' bytes within this one, put in and taken out again.
        const auto place = [&](bool in) {
            for (const TDataPiece& p : pieces) {
                const int64_t from = std::max(ofs, p.at);
                const int64_t to = std::min(ofs + n, p.at + static_cast<int64_t>(p.bytes.size()));
                for (int64_t i = from; i < to; ++i) {
                    want[static_cast<size_t>(i - ofs)] =
                        in ? static_cast<uint8_t>(p.bytes[static_cast<size_t>(i - p.at)]) : 0;
                }
            }
        };
        place(true);
        if (std::memcmp(read.data(), want.data(), static_cast<size_t>(n)) != 0) {
            return ::testing::AssertionFailure() << "other bytes in the 8 MiB from " << ofs;
        }
        place(false);
    }
    return ::testing::AssertionSuccess();
}

class Ext2Fixture : public ::testing::TestWithParam<const char*> {};

}  // namespace

// Every path of the listing is found with its inode, type, mode, owner,
// size and times, and every file and link reads back whole with the listed
// MD5 (sparse files with their holes as zeros, the 66 MiB file through its
// triple-indirect blocks, the 4.5 GiB sparse file through a 64-bit size).
TEST_P(Ext2Fixture, BrowsesAndReadsAsTheListingSays) {
    const std::string name = GetParam();
    TExt2Image image(name);
    ASSERT_TRUE(image.ok());
    kv::TImageDisk disk(image.path());
    TMountedExt2 mounted(disk);
    ASSERT_TRUE(mounted.mounted);
    EXPECT_TRUE(mounted.volume->hasFlags(kv::flag_mountSuccess));

    TItemMap items;
    Walk(mounted.root(), "", items);
    ASSERT_TRUE(items.count("/lost+found"));
    EXPECT_TRUE(items["/lost+found"]->isContainer());
    items.erase("/lost+found");

    const std::vector<TExt2Entry> listing = kvtest::ReadListing(name);
    ASSERT_GT(listing.size(), 100u);
    std::set<std::string> listed;
    for (const TExt2Entry& e : listing) {
        listed.insert(e.path);
        SCOPED_TRACE(e.path);
        const auto it = items.find(e.path);
        ASSERT_NE(it, items.end());
        TEXT2VolumeItem& item = *it->second;
        EXPECT_EQ(item.isContainer(), e.kind == "dir");
        EXPECT_EQ(item.getID(), e.inode);
        EXPECT_EQ(item.acl & 0xF000, TypeBits(e.kind));
        EXPECT_EQ(item.acl & 07777, e.mode);
        EXPECT_EQ(item.uid, e.uid);
        EXPECT_EQ(item.gid, e.gid);
        EXPECT_EQ(item.getSize(), e.size);
        EXPECT_EQ(item.getDateModified(), e.mtime);
        EXPECT_EQ(item.getDateLastAccess(), e.atime);
        EXPECT_EQ(item.getDateCreated(), e.ctime);
        if (e.path == "/huge-sparse.bin") {
            EXPECT_TRUE(ReadsAsZerosBut(item, HugeSparsePieces()));
        } else if (e.kind != "dir") {
            EXPECT_EQ(kvtest::ItemMd5(item), e.md5);
        }
    }
    for (const auto& [path, item] : items) {
        EXPECT_TRUE(listed.count(path)) << "not in the listing: " << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Ext2Images, Ext2Fixture,
                         ::testing::Values("ext2-1k.img", "ext2-4k.img", "ext3-1k.img",
                                           "ext3-4k.img", "ext2-notype.img"),
                         [](const auto& info) {
                             std::string n = info.param;
                             for (char& c : n) {
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return n;
                         });

// Logical block 12 is the first entry of the single-indirect block, 12 +
// perBlock the first leaf of the double-indirect tree, and so on; a read that
// starts inside a triple-indirect block hands back the rest of it and then
// whole blocks, contiguous in the buffer.
TEST(Ext2Volume, BlockMapLevelsAndReadsFromTheMiddleOfABlock) {
    TExt2Image image("ext2-1k.img");
    ASSERT_TRUE(image.ok());
    kv::TImageDisk disk(image.path());
    TMountedExt2 mounted(disk);
    ASSERT_TRUE(mounted.mounted);
    TEXT2VolumeItem* big = FindExt2Item(mounted.root(), "/big/pattern.bin");
    ASSERT_NE(big, nullptr);
    const std::unique_ptr<TEXT2Inode> inode = mounted.volume->getInode(big->inode);
    ASSERT_NE(inode, nullptr);
    ASSERT_EQ(inode->perBlock, 256u);

    auto entry = [&](uint32_t indexBlock, int i) {
        return kv::GetLE32(image.bytes(int64_t{indexBlock} * 1024 + 4 * i, 4).data());
    };
    const uint32_t single = inode->blockMap(12);
    const uint32_t dbl = inode->blockMap(13);
    const uint32_t triple = inode->blockMap(14);
    ASSERT_NE(triple, 0u);
    const struct {
        int64_t logical;
        uint32_t expected;
    } cases[] = {
        {0, inode->blockMap(0)},
        {11, inode->blockMap(11)},
        {12, entry(single, 0)},
        {12 + 255, entry(single, 255)},
        {12 + 256, entry(entry(dbl, 0), 0)},
        {12 + 256 + 256 * 3 + 7, entry(entry(dbl, 3), 7)},
        {12 + 256 + 65536, entry(entry(entry(triple, 0), 0), 0)},
        {12 + 256 + 65536 + 256 + 5, entry(entry(entry(triple, 0), 1), 5)},
    };
    for (const auto& c : cases) {
        uint32_t block = 0;
        EXPECT_TRUE(inode->getBlockByOfs(block, c.logical * 1024 + 100)) << c.logical;
        EXPECT_EQ(block, c.expected) << c.logical;
        EXPECT_NE(block, 0u);
    }

    // From the middle of block 66000 (triple-indirect) into block 66003.
    const int64_t offset = 66000 * 1024 + 700;
    std::vector<char> buffer(3000);
    ASSERT_EQ(big->readFileAt(buffer.data(), 3000, offset), 3000);
    const std::string expected =
        (PatternBlock(66000) + PatternBlock(66001) + PatternBlock(66002) + PatternBlock(66003))
            .substr(700, 3000);
    EXPECT_EQ(std::string(buffer.data(), buffer.size()), expected);

    // Nothing past the end: the last bytes, then none.
    const int64_t size = big->getSize();
    EXPECT_EQ(big->readFileAt(buffer.data(), 3000, size - 10), 10);
    EXPECT_EQ(std::string(buffer.data(), 10), PatternBlock(size / 1024 - 1).substr(1014));
    EXPECT_EQ(big->readFileAt(buffer.data(), 3000, size), 0);
}

// A sparse file's holes are zeros, including whole indirect trees left out
// (the 4 KiB image's huge file has no single- or double-indirect block at
// all, and its data lies in the triple-indirect tree).
TEST(Ext2Volume, HolesReadAsZerosAndDataBeyondThemIsFound) {
    TExt2Image image("ext2-4k.img");
    ASSERT_TRUE(image.ok());
    kv::TImageDisk disk(image.path());
    TMountedExt2 mounted(disk);
    ASSERT_TRUE(mounted.mounted);
    TEXT2VolumeItem* huge = FindExt2Item(mounted.root(), "/huge-sparse.bin");
    ASSERT_NE(huge, nullptr);
    EXPECT_EQ(huge->getSize(), int64_t{4608} * 1024 * 1024);
    const std::unique_ptr<TEXT2Inode> inode = mounted.volume->getInode(huge->inode);
    ASSERT_NE(inode, nullptr);
    EXPECT_EQ(inode->blockMap(12), 0u);
    EXPECT_EQ(inode->blockMap(13), 0u);
    EXPECT_NE(inode->blockMap(14), 0u);

    std::vector<uint8_t> buffer(8192, 0xAA);
    // A hole in the single-indirect range.
    ASSERT_EQ(huge->readFileAt(buffer.data(), 8192, 100 * 4096), 8192);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0), 8192);
    uint32_t block = 1;
    EXPECT_FALSE(inode->getBlockByOfs(block, 100 * 4096));
    // The data written at 4563402752 (6000 bytes of text).
    ASSERT_EQ(huge->readFileAt(buffer.data(), 6000, 4563402752), 6000);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), 20), "line of text for the");
    EXPECT_TRUE(inode->getBlockByOfs(block, 4563402752));
    EXPECT_NE(block, 0u);
}

// The "Root" folder is inode 2 with no size of its own; inode numbers 0 and
// beyond the count have no inode; inode 1 lies in group 0.
TEST(Ext2Volume, RootItemAndInodeLookups) {
    TExt2Image image("ext3-4k.img");
    ASSERT_TRUE(image.ok());
    kv::TImageDisk disk(image.path());
    TMountedExt2 mounted(disk);
    ASSERT_TRUE(mounted.mounted);
    kv::TVolumeItem* root = mounted.root();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->getName(), "Root");
    EXPECT_EQ(root->getID(), 2);
    EXPECT_TRUE(root->isContainer());
    EXPECT_TRUE(root->hasStatus(kv::IS_FS_ROOT));
    EXPECT_EQ(root->getFSSize(), 0);
    EXPECT_EQ(root->getFirstDataBlock(), 0);

    TEXT2Volume& v = *mounted.volume;
    EXPECT_EQ(v.getInode(0), nullptr);
    EXPECT_EQ(v.getInode(v.inodescount + 1), nullptr);
    EXPECT_NE(v.getInode(v.inodescount), nullptr);
    EXPECT_EQ(v.groupOfInode(1), 0u);
    EXPECT_NE(v.getInode(1), nullptr);

    // A file's first data block is where its first bytes lie.
    TEXT2VolumeItem* readme = FindExt2Item(root, "/readme.txt");
    ASSERT_NE(readme, nullptr);
    const int64_t first = readme->getFirstDataBlock();
    ASSERT_GT(first, 0);
    std::vector<uint8_t> content(300);
    ASSERT_EQ(readme->readFileAt(content.data(), 300, 0), 300);
    EXPECT_EQ(image.bytes(first * 4096, 300), content);
    // A short link keeps its target in the block map and has no data block.
    TEXT2VolumeItem* link = FindExt2Item(root, "/link-to-readme");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->getFirstDataBlock(), 0);
}

// A listing reads each folder's blocks and each file's block map alone,
// through the read cache a save runs with: both lie among the files' data,
// and a cache line read for each of their blocks read that data for the
// listing, and again for the save (on the 1 KiB-block volume every byte of
// a 66 MiB file, whose map has a block every 256 KiB; on a volume of 300
// folders a third more than the whole save).
TEST(Ext2Volume, ListingReadsFolderAndMapBlocksWithoutTheirCacheLines) {
    constexpr uint32_t kLine = 256 << 10;
    for (const char* name : {"ext2-1k.img", "ext2-4k.img"}) {
        SCOPED_TRACE(name);
        TExt2Image image(name);
        ASSERT_TRUE(image.ok());
        const auto size = static_cast<int64_t>(std::filesystem::file_size(image.path()));
        auto disk = kvtest::MemDiskFrom(image.bytes(0, size));
        kv::TCachedDisk cache(disk.get(), 16 << 20, kLine);
        TMountedExt2 mounted(cache);
        ASSERT_TRUE(mounted.mounted);
        kvtest::LoadChildren(mounted.root());
        disk->reads.clear();
        std::map<std::string, kv::TVolumeItem*> items;
        kvtest::CollectTree(mounted.root(), "", items);
        int64_t read = 0;
        for (const auto& r : disk->reads) {
            read += int64_t{r.count} * 512;
        }
        int64_t folderBytes = 0;
        int64_t fileBytes = 0;
        for (const auto& [path, item] : items) {
            const auto inode = mounted.volume->getInode(static_cast<uint32_t>(item->getID()));
            ASSERT_NE(inode, nullptr) << path;
            (item->isContainer() ? folderBytes : fileBytes) += int64_t{inode->sectors()} * 512;
        }
        ASSERT_GT(folderBytes, 0);
        // A map takes one block in 256 of a file's at most (1 KiB blocks); two
        // lines for the inode tables the mount did not read.
        EXPECT_LE(read, folderBytes + fileBytes / 128 + 2 * int64_t{kLine})
            << folderBytes << " bytes of folders, " << fileBytes << " of files";
    }
}

namespace {

// The times each sector of the volume's inode tables was read from disk.
std::map<uint64_t, int> TableSectorReads(TEXT2Volume& volume, const kvtest::TMemDisk& disk) {
    std::map<uint64_t, int> reads;
    for (const auto& run : volume.metadataRuns()) {
        if (run.what.rfind("the inode table of group ", 0) != 0) {
            continue;
        }
        const auto first = static_cast<uint64_t>(run.first * volume.getAllocBlockSize() / 512);
        const auto end =
            first + static_cast<uint64_t>(run.count * volume.getAllocBlockSize() / 512);
        for (const auto& r : disk.reads) {
            for (uint64_t s = std::max(first, r.start); s < std::min(end, r.start + r.count); ++s) {
                ++reads[s];
            }
        }
    }
    return reads;
}

}  // namespace

// The inode tables of a large volume outgrow the read cache (wide-ext2.img:
// a table of 128 KiB, a cache of four 4 KiB lines; make_wide.sh). Each pass
// over the volume reads each table block once: the listing, where a
// folder's inode, read when its parent is listed, is read alone (the line
// around it holds the files it lists later, and would be pushed out by
// then), and the walk of every live file's block map before the first
// file is read. The sector of a folder's inode is read again when the
// folder is listed, and with the files before and after it.
TEST(Ext2Volume, EachPassReadsTheInodeTablesOnce) {
    TExt2Image image("wide-ext2.img");
    ASSERT_TRUE(image.ok());
    auto disk = kvtest::MemDiskFrom(image.bytes(0, 2 << 20));
    kv::TCachedDisk cache(disk.get(), 16 << 10, 4 << 10);
    TMountedExt2 m(cache);
    ASSERT_TRUE(m.mounted);
    ASSERT_EQ(m.volume->getAllocBlockSize(), 1024);
    disk->reads.clear();
    std::map<std::string, kv::TVolumeItem*> items;
    kvtest::CollectTree(m.root(), "", items);
    ASSERT_EQ(items.size(), 1u + 24u * 41u);  // lost+found, the folders and their files
    std::set<uint64_t> folderSectors{static_cast<uint64_t>(m.volume->inodeOffset(2) / 512)};
    for (const auto& [path, item] : items) {
        if (item->isContainer()) {
            const auto inode = static_cast<uint32_t>(item->getID());
            folderSectors.insert(static_cast<uint64_t>(m.volume->inodeOffset(inode) / 512));
        }
    }
    const std::map<uint64_t, int> listing = TableSectorReads(*m.volume, *disk);
    for (const auto& [sector, count] : listing) {
        EXPECT_LE(count, folderSectors.count(sector) ? 4 : 1) << "listing, sector " << sector;
    }
    disk->reads.clear();
    ASSERT_NE(m.volume->blockOwners(), nullptr);
    int owners = 0;
    for (const auto& [sector, count] : TableSectorReads(*m.volume, *disk)) {
        owners += count;
    }
    EXPECT_LE(owners, 256) << "block owners";
}

// A hashed folder lists its entries in the order of their names' hashes,
// whose inodes lie anywhere in five groups' tables (htree-ext2.img: 3000
// files of /many, tables of 86 KiB each; make_htree.sh). Listing it, with a
// read cache far smaller than the tables, reads each table block once, but
// the sector of the folder's own inode, read when the root is listed and
// again when the folder is.
TEST(Ext2Volume, HashedFolderReadsEachInodeTableBlockOnce) {
    TExt2Image image("htree-ext2.img");
    ASSERT_TRUE(image.ok());
    auto disk = kvtest::MemDiskFrom(image.bytes(0, 6 << 20));
    kv::TCachedDisk cache(disk.get(), 16 << 10, 4 << 10);
    TMountedExt2 m(cache);
    ASSERT_TRUE(m.mounted);
    disk->reads.clear();
    kv::TVolumeItem* many = FindExt2Item(m.root(), "many");
    ASSERT_NE(many, nullptr);
    ASSERT_EQ(many->getChildCount(true), 3000u);
    const auto own = static_cast<uint64_t>(m.volume->inodeOffset(12) / 512);
    const std::map<uint64_t, int> reads = TableSectorReads(*m.volume, *disk);
    ASSERT_TRUE(reads.count(own));
    for (const auto& [sector, count] : reads) {
        EXPECT_LE(count, sector == own ? 2 : 1) << "sector " << sector;
    }
}

// The attribute text: owner, group and the mode word, then the type, the
// special bits and the permissions in the fixed order.
TEST(Ext2Volume, AttributesTextNamesTypeSpecialBitsAndPermissions) {
    TExt2Image image("ext3-1k.img");
    ASSERT_TRUE(image.ok());
    kv::TImageDisk disk(image.path());
    TMountedExt2 mounted(disk);
    ASSERT_TRUE(mounted.mounted);
    const struct {
        const char* path;
        const char* text;
    } cases[] = {
        {"/readme.txt",
         "UID=0 GID=0, (ACL=33188), regular file, user may: , read, write, group may: , read, "
         "other may: , read"},
        {"/tools/run.sh",
         "UID=1000 GID=100, (ACL=36328), regular file, user id set, group id set, user may: , "
         "read, write, execute, group may: , read, execute"},
        {"/tools/private.txt",
         "UID=1000 GID=100, (ACL=33152), regular file, user may: , read, write"},
        {"/shared",
         "UID=0 GID=0, (ACL=17407), directory, sticky bit set, user may: , read, write, execute, "
         "group may: , read, write, execute, other may: , read, write, execute"},
        {"/link-to-readme",
         "UID=0 GID=0, (ACL=41471), symbolic link, user may: , read, write, execute, group may: , "
         "read, write, execute, other may: , read, write, execute"},
    };
    for (const auto& c : cases) {
        TEXT2VolumeItem* item = FindExt2Item(mounted.root(), c.path);
        ASSERT_NE(item, nullptr) << c.path;
        EXPECT_EQ(item->getAttributesText(), c.text);
    }
}

// A saved file gets the item's access and modification times and its
// permission bits, never setuid, setgid or sticky, and stays readable and
// writable for its owner. A symbolic link, saved as a file holding its
// target's path, gets a plain file's rights under the user's umask instead
// of the link's 0777. A save makes the file with those rights where the
// umask leaves them all, and needs no change of its mode after.
TEST(Ext2Volume, PostSaveSetsTimesAndPermissionsWithoutSpecialBits) {
    struct TUmask {
        mode_t old = ::umask(027);
        TUmask() { kv::UmaskChanged(); }
        ~TUmask() {
            ::umask(old);
            kv::UmaskChanged();
        }
    } umask027;
    TExt2Image image("ext2-4k.img");
    ASSERT_TRUE(image.ok());
    kv::TImageDisk disk(image.path());
    TMountedExt2 mounted(disk);
    ASSERT_TRUE(mounted.mounted);
    kvtest::TTempDir out;
    const struct {
        const char* path;
        mode_t expected;
    } cases[] = {
        {"/tools/setuid.bin", 0755},  // 04755 on the volume
        {"/tools/run.sh", 0750},      // 06750
        {"/tools/ro.txt", 0644},      // 0444: the owner keeps write
        {"/shared", 0777},            // 01777
        {"/readme.txt", 0644},
        // Links: 0777 on the volume, saved under umask 027.
        {"/link-to-readme", 0640},
        {"/long-link", 0640},
    };
    // By the file's name, through the handle the data was written into
    // before its close, and by a save of the item, which does the latter;
    // also into a folder whose default ACL gives new files a mode of its
    // own (0600), not the umask's, which a save that took the mode a file
    // was made with for the umask's would keep.
    enum class TWay { name, handle, save, saveUnderAcl };
    for (const auto& c : cases) {
        for (const TWay way : {TWay::name, TWay::handle, TWay::save, TWay::saveUnderAcl}) {
            SCOPED_TRACE(std::string(c.path) + " way " + std::to_string(static_cast<int>(way)));
            TEXT2VolumeItem* item = FindExt2Item(mounted.root(), c.path);
            ASSERT_NE(item, nullptr);
            ASSERT_NE(item->acl & 0777, 0u);
            kvtest::TTempDir folder;
            const std::string target = folder.file(item->getName());
            if (way == TWay::save || way == TWay::saveUnderAcl) {
                // A saved folder's own times and mode are not restored.
                if (item->isContainer()) {
                    continue;
                }
                if (way == TWay::saveUnderAcl && std::system(("setfacl -d -m u::rw,g::-,o::- '" +
                                                              folder.path() + "' 2>/dev/null")
                                                                 .c_str()) != 0) {
                    continue;  // no setfacl, or a file system without ACLs
                }
                std::vector<uint8_t> buffer(65536);
                kv::TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
                params.DestinationFolder = folder.path();
                params.CurrentFolder = folder.path() + "/";
                const auto made = std::make_shared<TMadeModes>();
                params.Publisher->setOps(made);
                ASSERT_TRUE(item->saveItem(params));
                if (way == TWay::save && (c.expected & 027) == 0) {
                    EXPECT_EQ(made->made[item->getName()], c.expected);
                }
            } else {
                kvtest::WriteFile(target, {1, 2, 3});
                ::chmod(target.c_str(), 07777 & ~07000);
            }
            if (way == TWay::handle) {
                const int fd = ::open(target.c_str(), O_WRONLY | O_APPEND);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(::write(fd, "4", 1), 1);
                EXPECT_TRUE(item->PostSaveOnHandle(fd, 0));
                ASSERT_EQ(::close(fd), 0);
            } else if (way == TWay::name) {
                item->PostSave(target);
            }
            struct stat st {};
            ASSERT_EQ(::stat(target.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.expected);
            EXPECT_EQ(st.st_mode & 07000, 0u);
            EXPECT_EQ(st.st_mtime, static_cast<time_t>(item->getDateModified()));
            EXPECT_EQ(st.st_atime, static_cast<time_t>(item->getDateLastAccess()));
        }
    }
}

// On a 1 KiB-block volume (first data block 1) every sampled block's answer
// matches debugfs's "testb", at group boundaries and where used and free meet.
TEST(Ext2Volume, BlockUseAgreesWithDebugfsOnOneKiBBlocks) {
    TExt2Image image("ext2-1k.img");
    ASSERT_TRUE(image.ok());
    kv::TImageDisk disk(image.path());
    TMountedExt2 mounted(disk);
    ASSERT_TRUE(mounted.mounted);
    ASSERT_EQ(mounted.volume->firstDataBlock, 1u);
    std::istringstream lines(kvtest::FixtureText(kvtest::Ext2Folder, "ext2-1k.testb"));
    int64_t block = 0;
    std::string state;
    int used = 0;
    int free = 0;
    while (lines >> block >> state) {
        EXPECT_EQ(mounted.volume->isAllocationBlockUsed(block), state == "used") << block;
        (state == "used" ? used : free) += 1;
    }
    EXPECT_GT(used, 10);
    EXPECT_GT(free, 5);
    // Beyond the last group there is nothing in use.
    EXPECT_FALSE(mounted.volume->isAllocationBlockUsed(int64_t{1} << 40));
}

// A disk whose base offset points at a backup superblock (as a found lost
// partition carries it) is mounted from that copy, with that group's
// descriptor table.
TEST(Ext2Volume, MountsFromABackupSuperblockGivenAsBaseOffset) {
    // Without the hint the mount finds the backup only where mke2fs's
    // default group size puts it (8 x the block size blocks per group).
    const struct {
        const char* image;
        int64_t offset;
        bool foundWithoutHint;
    } cases[] = {
        {"ext2-1k.img", (1 + 8192) * int64_t{1024}, true},  // group 1 of a 1 KiB-block volume
        {"ext2-4k.img", 33554432, false},                   // group 1 of 8192 blocks of 4 KiB
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        TExt2Image image(c.image);
        ASSERT_TRUE(image.ok());
        // The primary superblock is gone: only the backup can be used.
        std::vector<uint8_t> zeros(1024, 0);
        {
            std::fstream f(image.path(), std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(1024);
            f.write(reinterpret_cast<const char*>(zeros.data()), 1024);
        }
        kv::TImageDisk disk(image.path());
        {
            TMountedExt2 plain(disk);
            EXPECT_EQ(plain.mounted, c.foundWithoutHint);
        }
        kvtest::TLogCapture log;
        kv::globalLogger().SetLogLevel(TLogLevel::INFO);
        disk.setBaseOffset(c.offset);
        TMountedExt2 mounted(disk);
        ASSERT_TRUE(mounted.mounted);
        EXPECT_EQ(mounted.volume->superblockofs, c.offset);
        EXPECT_EQ(mounted.volume->sbGroup, 1u);
        EXPECT_TRUE(
            log.sink().Has(TLogLevel::INFO, "fileSystemOfsHint=" + std::to_string(c.offset)));
        for (const TExt2Entry& e : kvtest::ReadListing(c.image)) {
            if (e.path == "/docs/sub/deep/deep.bin" || e.path == "/tools/setuid.bin") {
                TEXT2VolumeItem* item = FindExt2Item(mounted.root(), e.path);
                ASSERT_NE(item, nullptr) << e.path;
                EXPECT_EQ(kvtest::ItemMd5(*item), e.md5) << e.path;
            }
        }
    }
}

// ext4 is not read as ext2: its extents would be taken for block maps. The
// log says why; the mounter then finds no reader for it.
TEST(Ext2Volume, Ext4IsRefusedWithTheReasonLogged) {
    kv::TFileSystemRegistrySnapshot keep;
    kv::registerEXT2FileSystem();
    TExt2Image image("ext4.img");
    ASSERT_TRUE(image.ok());
    kv::TImageDisk disk(image.path());
    kvtest::TLogCapture log;
    kv::globalLogger().SetLogLevel(TLogLevel::INFO);
    TMountedExt2 mounted(disk);
    EXPECT_FALSE(mounted.mounted);
    EXPECT_FALSE(mounted.volume->hasFlags(kv::flag_mountSuccess));
    EXPECT_EQ(mounted.volume->getRootItem(), nullptr);
    EXPECT_TRUE(log.sink().Has(TLogLevel::WARNING, "not mounted as EXT2/3"));
    EXPECT_TRUE(log.sink().Has(TLogLevel::WARNING, "extents"));
    EXPECT_TRUE(log.sink().Has(TLogLevel::WARNING, "64-bit"));
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "not an EXT2/3 volume!"));

    std::unique_ptr<kv::TVolume> volume;
    kv::TRecoveryMounter mounter(nullptr);
    EXPECT_FALSE(mounter.mountAs(&disk, true, kv::fsEXT2, volume));
    EXPECT_EQ(volume, nullptr);
}

// Registered, the reader is what the mounter finds on an ext3 image.
TEST(Ext2Volume, TheMounterFindsTheReaderOnceRegistered) {
    kv::TFileSystemRegistrySnapshot keep;
    kv::registerEXT2FileSystem();
    TExt2Image image("ext3-4k.img");
    ASSERT_TRUE(image.ok());
    kv::TImageDisk disk(image.path());
    kv::TRecoveryMounter mounter(nullptr);
    kv::TFileSystemType type = kv::fsNone;
    std::unique_ptr<kv::TVolume> volume;
    ASSERT_TRUE(mounter.automount(&disk, true, type, volume));
    EXPECT_EQ(type, kv::fsEXT2);
    auto* ext2 = dynamic_cast<TEXT2Volume*>(volume.get());
    ASSERT_NE(ext2, nullptr);
    ASSERT_NE(ext2->getRootItem(), nullptr);
    EXPECT_NE(FindExt2Item(ext2->getRootItem(), "/docs/sub/notes.txt"), nullptr);
    volume.reset();
    disk.close();
}

// Every line the reader writes at the most detailed level is well formed
// (a directive that does not match its argument would log the logger's
// "Badly formatted" warning instead).
TEST(Ext2Volume, DetailedLogLinesAreWellFormed) {
    TExt2Image image("ext2-1k.img");
    ASSERT_TRUE(image.ok());
    kv::TImageDisk disk(image.path());
    kvtest::TLogCapture log;
    kv::globalLogger().SetLogLevel(TLogLevel::DEBUG2);
    TMountedExt2 mounted(disk);
    ASSERT_TRUE(mounted.mounted);
    TEXT2VolumeItem* big = FindExt2Item(mounted.root(), "/big/pattern.bin");
    ASSERT_NE(big, nullptr);
    std::vector<char> buffer(2048);
    EXPECT_EQ(big->readFileAt(buffer.data(), 2048, 66000 * 1024), 2048);
    kvtest::TTempDir out;
    kvtest::WriteFile(out.file("saved"), {1});
    big->PostSave(out.file("saved"));
    EXPECT_FALSE(log.sink().HasAny("Badly formatted"));
    EXPECT_TRUE(log.sink().Has(TLogLevel::DEBUG, "superblock magic: EF53"));
    EXPECT_TRUE(log.sink().Has(TLogLevel::DEBUG, "group  block_bitmap  inode_bitmap"));
    EXPECT_TRUE(log.sink().Has(TLogLevel::DEBUG, "getBlockByOfs: going down"));
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "EXT2Volume::mount (superblockofs=1024)"));
    EXPECT_TRUE(log.sink().Has(TLogLevel::DEBUG, "TEXT2VolumeItem.PostSave: done"));
}

// A folder whose directory block, or whose inode, sits on sectors that fail
// to read is named by the save with the place, not saved as an empty folder.
TEST(Ext2Volume, UnreadableFolderIsNamedWithItsPlace) {
    TExt2Image image("ext3-1k.img");
    ASSERT_TRUE(image.ok());
    const std::vector<uint8_t> bytes = image.bytes(0, 16 << 20);
    uint32_t dirBlock = 0;
    int64_t inodeOffset = 0;
    {
        auto disk = kvtest::MemDiskFrom(bytes);
        TMountedExt2 m(*disk);
        ASSERT_TRUE(m.mounted);
        TEXT2VolumeItem* docs = FindExt2Item(m.root(), "docs");
        ASSERT_NE(docs, nullptr);
        ASSERT_GT(docs->getChildCount(true), 0u);
        EXPECT_EQ(docs->unreadEntriesReason(), "");
        ASSERT_TRUE(m.volume->getInode(docs->inode)->getBlockByOfs(dirBlock, 0));
        kv::TEXT2GroupDescriptor descriptor;
        const uint32_t group = (docs->inode - 1) / m.volume->inodesPerGroup;
        ASSERT_TRUE(m.volume->getBlockGroup(group)->getDescriptor(group, descriptor));
        inodeOffset = int64_t{descriptor.inodeTable} * 1024 +
                      int64_t{(docs->inode - 1) % m.volume->inodesPerGroup} * m.volume->inodeSize;
    }
    const struct {
        uint64_t sector;
        std::string place;
    } cases[] = {
        {uint64_t{dirBlock} * 2 + 1, "block " + std::to_string(dirBlock)},
        {static_cast<uint64_t>(inodeOffset / 512), "its inode 12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.place);
        auto disk = kvtest::MemDiskFrom(bytes);
        disk->failing.insert(c.sector);
        TMountedExt2 m(*disk);
        ASSERT_TRUE(m.mounted);
        kv::TVolumeItem* docs = FindExt2Item(m.root(), "docs");
        ASSERT_NE(docs, nullptr);
        kvtest::TTempDir dir;
        std::vector<uint8_t> buffer(65536);
        kv::TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
        params.DestinationFolder = dir.path();
        params.CurrentFolder = dir.path() + "/";
        EXPECT_FALSE(docs->saveItem(params));
        EXPECT_EQ(params.ErrorCount, 1);
        ASSERT_EQ(params.NotSavedFiles.size(), 1u);
        EXPECT_EQ(params.NotSavedFiles[0].Path, params.CurrentFolder + "docs");
        EXPECT_EQ(params.NotSavedFiles[0].Reason,
                  "its folder entries could not be read (" + c.place + ")");
    }
}

// A hashed folder holds its entries in the order of their names' hashes:
// the inodes of /many lie in turn in five groups (make_htree.sh). Listing
// it reads each group's bitmaps and descriptor table copy once at most, not
// again for every entry whose inode lies in another group than the one
// before; every entry's inode is read.
TEST(Ext2Volume, HashedFolderBuildsEachGroupOnce) {
    TExt2Image image("htree-ext2.img");
    ASSERT_TRUE(image.ok());
    auto disk = kvtest::MemDiskFrom(image.bytes(0, 6 << 20));
    TMountedExt2 m(*disk);
    ASSERT_TRUE(m.mounted);
    ASSERT_EQ(m.volume->getAllocBlockSize(), 1024);
    std::map<uint64_t, std::string> structures;  // by their first sector
    for (uint32_t g = 0; g < m.volume->groupCount; ++g) {
        kv::TEXT2GroupDescriptor d;
        ASSERT_TRUE(m.volume->getBlockGroup(0)->getDescriptor(g, d));
        const std::string group = " of group " + std::to_string(g);
        structures[uint64_t{d.blockBitmap} * 2] = "the block bitmap" + group;
        structures[uint64_t{d.inodeBitmap} * 2] = "the inode bitmap" + group;
        if (m.volume->groupHasSuperblock(g)) {
            structures[static_cast<uint64_t>(m.volume->groupStart(g) + 1024) / 512] =
                "the descriptor table copy" + group;
        }
    }
    disk->reads.clear();
    kv::TVolumeItem* many = FindExt2Item(m.root(), "many");
    ASSERT_NE(many, nullptr);
    ASSERT_EQ(many->getChildCount(true), 3000u);
    std::set<std::string> names;
    for (uint32_t i = 0; i < many->getChildCount(true); ++i) {
        const kv::TVolumeItem* child = many->getChild(i, true);
        EXPECT_FALSE(child->hasStatus(kv::UNREADABLE)) << child->getName();
        names.insert(child->getName());
    }
    EXPECT_EQ(names.size(), 3000u);
    EXPECT_EQ(names.count("file1.txt") + names.count("file3000.txt"), 2u);
    std::map<std::string, int> reads;
    for (const auto& call : disk->reads) {
        for (uint64_t s = call.start; s < call.start + call.count; ++s) {
            if (const auto it = structures.find(s); it != structures.end()) {
                ++reads[it->second];
            }
        }
    }
    for (const auto& [what, count] : reads) {
        EXPECT_LE(count, 1) << what;
    }
}
