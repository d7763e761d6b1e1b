// A folder whose index block cannot be read, on the ntfs-3g fixture: its
// files are found through the records that name it, saved and named; the
// folder is told. When records cannot be read either, the folder is named
// among the items not saved. The deleted-files scan lists a record in use
// that no folder's index lists as a lost file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "disks/disks.h"
#include "engine/params.h"
#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "engine/volumes.h"
#include "foundation/byteorder.h"
#include "fs/ntfs/ntfsvolume.h"
#include "support_mount.h"
#include "support_ntfs.h"

namespace test_ntfs_unreadindex {

namespace {

using kv::TVolumeItem;

constexpr uint32_t kCluster = 4096;

// An "INDX" block of the image: where it lies and the files it lists.
struct TIndexBlock {
    uint64_t offset = 0;
    std::set<int64_t> files;
};

// The index blocks of a folder, found by the parent their entries name; all
// of them, or only those after the first (which the root's own entries lead
// to).
std::vector<TIndexBlock> BlocksOf(const std::vector<uint8_t>& image, int64_t folder,
                                  bool laterOnly) {
    std::vector<TIndexBlock> blocks;
    for (uint64_t at = 0; at + kCluster <= image.size(); at += kCluster) {
        const uint8_t* b = image.data() + at;
        if (std::memcmp(b, "INDX", 4) != 0 || (laterOnly && kv::GetLE64(b + 0x10) == 0)) {
            continue;
        }
        std::vector<uint8_t> copy(b, b + kCluster);
        kv::ApplyUpdateSequence(copy.data(), copy.size());
        TIndexBlock block{at, {}};
        for (size_t e = 0x18 + kv::GetLE32(copy.data() + 0x18); e + 0x52 < copy.size();) {
            const uint8_t* entry = copy.data() + e;
            if ((kv::GetLE32(entry + 0x0C) & 0x02) != 0 || kv::GetLE16(entry + 8) == 0) {
                break;
            }
            if (kv::MFTRefToNo(kv::GetLE64(entry + 0x10)) != folder) {
                break;
            }
            block.files.insert(kv::MFTRefToNo(kv::GetLE64(entry)));
            e += kv::GetLE16(entry + 8);
        }
        if (!block.files.empty()) {
            blocks.push_back(block);
        }
    }
    return blocks;
}

// A fixture image on a disk whose chosen sectors fail, mounted, or scanned
// for deleted files.
class UnreadIndexTest : public ::testing::Test {
protected:
    explicit UnreadIndexTest(const std::string& name) : fixture(name) {
        kv::registerNTFSFileSystem();
        image = kvtest::ReadWholeFile(fixture.image);
    }

    std::unique_ptr<kvtest::TVecDisk> failingDisk(const std::set<uint64_t>& sectors) const {
        auto disk = std::make_unique<kvtest::TVecDisk>(image.size());
        disk->data = image;
        disk->failing = sectors;
        return disk;
    }

    void mount(std::unique_ptr<kvtest::TVecDisk> failing) {
        disk = std::move(failing);
        volume = kvtest::MountNtfs(disk.get());
        ASSERT_NE(volume, nullptr);
    }

    // Runs the deleted-files scan over disk (set up first) and answers the
    // root of its "NTFS deleted" volume; nullptr when it made none.
    TVolumeItem* scanDeleted() {
        EXPECT_TRUE(engine.setDisk(disk.get()));
        engine.openDiskAsVolume(true);
        engine.FScanType = kv::scanDeletedFiles;
        engine.FFileSystems = kv::fileSystemBit(kv::fsNTFS);
        engine.getScanParams()->setScanRangePercent(*engine.getDisk(), 0, 100);
        engine.doScan();
        for (size_t v = 0; v < engine.getVolumeCount(); ++v) {
            kv::TVolume* deleted = engine.getVolume(v);
            if (deleted->getName().rfind("NTFS deleted volume of", 0) == 0) {
                return deleted->getRootItem();
            }
        }
        return nullptr;
    }

    TVolumeItem* child(TVolumeItem* folder, const std::string& name) {
        if (folder == nullptr) {
            return nullptr;
        }
        folder->addChildren(0, 0);
        for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
            if (folder->getChild(i, true)->getName() == name) {
                return folder->getChild(i, true);
            }
        }
        return nullptr;
    }

    // The disk sector where record mft of $MFT begins, on the healthy image.
    uint64_t recordSector(int64_t mft) {
        mount(failingDisk({}));
        const auto record = kv::TFileRecord::CreateFromMFTNo(volume.get(), mft, 0x0B);
        EXPECT_TRUE(record->isValid());
        const auto sector = static_cast<uint64_t>(record->diskOffset) / 512;
        volume.reset();
        return sector;
    }

    // The sector of a failing block that fails (not its first, which
    // holds the signature: the whole block must be refused).
    static uint64_t sectorIn(const TIndexBlock& block) { return block.offset / 512 + 3; }

    // The MD5 of an item's content as the reader gives it.

    kvtest::TNtfsFixture fixture;
    kv::TFileSystemRegistrySnapshot registry;
    std::vector<uint8_t> image;
    std::unique_ptr<kvtest::TVecDisk> disk;
    std::unique_ptr<kv::TNTFSVolume> volume;
    kv::TRecovery engine;
    kvtest::TTempDir destination;
};

class NtfsUnreadIndex : public UnreadIndexTest {
protected:
    NtfsUnreadIndex() : UnreadIndexTest("basic") {}

    void SetUp() override {
        many = fixture.manifest.byPath("/many").mft;
        blocks = BlocksOf(image, many, true);
        ASSERT_GE(blocks.size(), 2u) << "the fixture's /many needs several index blocks";
    }

    // Saves /many; the saved files by name with their digests.
    std::map<std::string, std::string> saveMany(kv::TSaveParams& params) {
        TVolumeItem* folder = child(volume->getRootItem(), "many");
        EXPECT_NE(folder, nullptr);
        params.DestinationFolder = destination.path();
        kv::TVolumeItemList list;
        list.Add(folder);
        list.saveItems(params);
        std::map<std::string, std::string> saved;
        for (const auto& e : fixture.manifest.entries) {
            if (e.parent == many) {
                const auto bytes = kvtest::ReadWholeFile(destination.path() + "/many/" + e.name());
                saved[e.name()] = bytes.empty() && e.size != 0 ? "" : kvtest::Md5Hex(bytes);
            }
        }
        return saved;
    }

    int64_t many = 0;
    std::vector<TIndexBlock> blocks;
};

TEST_F(NtfsUnreadIndex, FilesOfAnUnreadableIndexBlockAreFoundThroughTheirRecords) {
    const TIndexBlock& bad = blocks.front();
    mount(failingDisk({sectorIn(bad)}));
    std::vector<uint8_t> buffer(65536);
    kv::TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
    const auto saved = saveMany(params);

    // Every file of the folder is saved byte-exact.
    for (const auto& e : fixture.manifest.entries) {
        if (e.parent == many) {
            EXPECT_EQ(saved.at(e.name()), e.md5) << e.path;
        }
    }
    EXPECT_EQ(params.ErrorCount, 0);
    EXPECT_TRUE(params.NotSavedFiles.empty());
    // Those of the failing block, and only they, are named with the reason.
    std::set<std::string> named;
    for (const auto& note : params.IncompleteFiles) {
        EXPECT_EQ(note.Reason, "found through its record: its folder's index could not be read");
        named.insert(note.Path.substr(note.Path.rfind('/') + 1));
    }
    std::set<std::string> inBadBlock;
    for (const auto& e : fixture.manifest.entries) {
        if (bad.files.count(e.mft) != 0) {
            inBadBlock.insert(e.name());
        }
    }
    EXPECT_EQ(named, inBadBlock);
    const std::vector<kv::TVolumeNotice> notices = volume->notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_FALSE(notices[0].error);
    EXPECT_EQ(notices[0].text,
              "/many: its index block at cluster " + std::to_string(bad.offset / kCluster) +
                  " could not be read; its files were found through their records");
}

// Two blocks fail: the notice names both, not the first alone.
TEST_F(NtfsUnreadIndex, NoticeNamesEveryIndexBlockThatFails) {
    mount(failingDisk({sectorIn(blocks[0]), sectorIn(blocks[1])}));
    std::vector<uint8_t> buffer(65536);
    kv::TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
    saveMany(params);
    EXPECT_TRUE(params.NotSavedFiles.empty());
    const std::vector<kv::TVolumeNotice> notices = volume->notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].text, "/many: its index blocks at clusters " +
                                   std::to_string(blocks[0].offset / kCluster) + ", " +
                                   std::to_string(blocks[1].offset / kCluster) +
                                   " could not be read; its files were found through their "
                                   "records");
}

TEST_F(NtfsUnreadIndex, FolderIsNotSavedWholeWhenRecordsFailToo) {
    const TIndexBlock& bad = blocks.front();
    const int64_t lostFile = *bad.files.rbegin();
    const uint64_t recordAt = recordSector(lostFile);
    mount(failingDisk({sectorIn(bad), recordAt}));
    std::vector<uint8_t> buffer(65536);
    kv::TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
    const auto saved = saveMany(params);

    ASSERT_EQ(params.NotSavedFiles.size(), 1u);
    EXPECT_EQ(params.NotSavedFiles[0].Path, destination.path() + "/many");
    EXPECT_EQ(params.NotSavedFiles[0].Reason,
              "its folder entries could not be read (its index block at cluster " +
                  std::to_string(bad.offset / kCluster) +
                  " could not be read, nor 1 record of $MFT)");
    EXPECT_GE(params.ErrorCount, 1);
    // The files that could be found are saved still.
    for (const auto& e : fixture.manifest.entries) {
        if (e.parent == many && e.mft != lostFile) {
            EXPECT_EQ(saved.at(e.name()), e.md5) << e.path;
        }
    }
}

// The folder's own record cannot be read: the reason says so, not that the
// record has no index.
TEST_F(NtfsUnreadIndex, FolderWhoseRecordFailsIsNamedWithThatReason) {
    const uint64_t recordAt = recordSector(many);
    mount(failingDisk({recordAt}));
    std::vector<uint8_t> buffer(65536);
    kv::TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
    saveMany(params);

    ASSERT_EQ(params.NotSavedFiles.size(), 1u);
    EXPECT_EQ(params.NotSavedFiles[0].Path, destination.path() + "/many");
    EXPECT_EQ(params.NotSavedFiles[0].Reason, "its folder entries could not be read (its record " +
                                                  std::to_string(many) + " could not be read)");
}

// A file's own record cannot be read: the file is named with that reason,
// not as a file of which nothing could be read.
TEST_F(NtfsUnreadIndex, FileWhoseRecordFailsIsNamedWithThatReason) {
    const auto file = std::find_if(fixture.manifest.entries.begin(), fixture.manifest.entries.end(),
                                   [&](const auto& e) { return e.parent == many && e.size > 0; });
    ASSERT_NE(file, fixture.manifest.entries.end());
    const uint64_t recordAt = recordSector(file->mft);
    mount(failingDisk({recordAt}));
    std::vector<uint8_t> buffer(65536);
    kv::TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
    saveMany(params);

    ASSERT_EQ(params.NotSavedFiles.size(), 1u);
    EXPECT_EQ(params.NotSavedFiles[0].Path, destination.path() + "/many/" + file->name());
    EXPECT_EQ(params.NotSavedFiles[0].Reason,
              "its record " + std::to_string(file->mft) + " of $MFT could not be read");
}

TEST_F(NtfsUnreadIndex, DeletedFilesScanListsRecordsNoIndexListsAsLost) {
    const TIndexBlock& bad = blocks.front();
    disk = failingDisk({sectorIn(bad)});
    TVolumeItem* folder = child(scanDeleted(), "many");
    ASSERT_NE(folder, nullptr);
    std::set<int64_t> listed;
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
        TVolumeItem* item = folder->getChild(i, true);
        listed.insert(item->getID());
        EXPECT_TRUE(item->hasStatus(kv::LOST)) << item->getName();
        EXPECT_FALSE(item->hasStatus(kv::DELETED)) << item->getName();
        const auto& e = fixture.manifest.byPath("/many/" + item->getName());
        EXPECT_EQ(item->getSize(), e.size) << e.path;
        EXPECT_EQ(kvtest::ContentMd5(item), e.md5) << e.path;
        EXPECT_EQ(item->savedDataDoubt(), "") << e.path;
    }
    EXPECT_EQ(listed, bad.files);
    engine.setDisk(nullptr);
}

// The links fixture with every index block of /a and /b failing: their
// files are found through their records. One of them is a hard link named
// in both folders (in /a with a DOS name beside its long one); /a/inner, a
// folder with files of its own and a deleted one, is found that way too.
class NtfsRecordNames : public UnreadIndexTest {
protected:
    NtfsRecordNames() : UnreadIndexTest("links") {}

    void SetUp() override {
        for (const char* folder : {"/a", "/b"}) {
            for (const TIndexBlock& block :
                 BlocksOf(image, fixture.manifest.byPath(folder).mft, false)) {
                failing.insert(sectorIn(block));
            }
        }
        ASSERT_GE(failing.size(), 4u) << "/a and /b need index blocks";
    }

    // The manifest's live names in the folder at path.
    std::set<std::string> namesIn(const std::string& path) const {
        std::set<std::string> names;
        for (const auto& e : fixture.manifest.entries) {
            if (!e.deleted && e.parent == fixture.manifest.byPath(path).mft) {
                names.insert(e.name());
            }
        }
        return names;
    }

    std::set<uint64_t> failing;
};

TEST_F(NtfsRecordNames, HardLinkFoundThroughItsRecordTakesTheNameOfEachFolder) {
    mount(failingDisk(failing));
    for (const std::string path : {"/a", "/b"}) {
        SCOPED_TRACE(path);
        TVolumeItem* folder = child(volume->getRootItem(), path.substr(1));
        ASSERT_NE(folder, nullptr);
        folder->addChildren(0, 0);
        std::set<std::string> names;
        for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
            TVolumeItem* item = folder->getChild(i, true);
            names.insert(item->getName());
            const auto& e = fixture.manifest.byPath(path + "/" + item->getName());
            EXPECT_EQ(item->getParentID(), e.parent) << e.path;
            if (!e.directory) {
                EXPECT_EQ(kvtest::ContentMd5(item), e.md5) << e.path;
            }
        }
        // Each name as the folder's index held it: the long name, not the
        // DOS one, in /a; the second link's own name in /b.
        EXPECT_EQ(names, namesIn(path));
    }
}

TEST_F(NtfsRecordNames, DeletedFilesScanListsLostFoldersWithTheirFilesAndEachLink) {
    disk = failingDisk(failing);
    TVolumeItem* root = scanDeleted();
    ASSERT_NE(root, nullptr);
    struct TCase {
        std::string path;
        bool deleted;
    };
    const TCase cases[] = {
        {"/a/Linked Long Name.txt", false}, {"/a/second name in a.txt", false},
        {"/b/link in b.txt", false},        {"/a/inner", false},
        {"/a/inner/first.txt", false},      {"/a/inner/second.txt", false},
        {"/a/inner/deeper", false},         {"/a/inner/deeper/third.txt", false},
        {"/a/inner/gone.txt", true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.path);
        TVolumeItem* item = root;
        for (size_t at = 1; item != nullptr && at < c.path.size();) {
            const size_t end = std::min(c.path.find('/', at), c.path.size());
            item = child(item, c.path.substr(at, end - at));
            at = end + 1;
        }
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->hasStatus(kv::DELETED), c.deleted);
        EXPECT_EQ(item->hasStatus(kv::LOST), !c.deleted);
        const auto& e = fixture.manifest.byPath(c.path);
        EXPECT_EQ(item->getID(), e.mft);
        if (!e.directory) {
            EXPECT_EQ(kvtest::ContentMd5(item), e.md5);
        }
    }
    // Each folder lists an item once.
    TVolumeItem* inner = child(child(root, "a"), "inner");
    ASSERT_NE(inner, nullptr);
    std::set<std::string> names;
    for (uint32_t i = 0; i < inner->getChildCount(true); ++i) {
        EXPECT_TRUE(names.insert(inner->getChild(i, true)->getName()).second);
    }
    EXPECT_EQ(names, (std::set<std::string>{"deeper", "first.txt", "gone.txt", "second.txt"}));
    engine.setDisk(nullptr);
}

// kvrecover --list names each item with its state in the tree: a lost one
// as "lost". The blocks are damaged on a copy of the image (they no longer
// start with "INDX"), so the run needs no failing medium.
TEST_F(NtfsRecordNames, ListNamesLostItemsAsLost) {
    std::vector<uint8_t> damaged = image;
    for (const uint64_t sector : failing) {
        std::memset(damaged.data() + (sector - 3) * 512, 0, 4);
    }
    const std::string path = destination.file("damaged.img");
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(damaged.data()),
                  static_cast<std::streamsize>(damaged.size()));
    }
    std::string output;
    const int code = kvtest::RunToolOutput(KV_KVRECOVER, {path, "--scan", "deleted", "--list"},
                                           destination.file("out.txt"), output);
    EXPECT_EQ(code, 0) << output;
    for (const std::string line : {
             "kvrecover: item F lost 1500 /NTFS deleted/a/Linked Long Name.txt",
             "kvrecover: item F lost 1500 /NTFS deleted/a/second name in a.txt",
             "kvrecover: item F lost 1500 /NTFS deleted/b/link in b.txt",
             "kvrecover: item D lost 0 /NTFS deleted/a/inner",
             "kvrecover: item F lost 4500 /NTFS deleted/a/inner/deeper/third.txt",
             "kvrecover: item F deleted 5500 /NTFS deleted/a/inner/gone.txt",
             "kvrecover: item D live 0 /NTFS deleted/a",
         }) {
        EXPECT_NE(output.find(line + "\n"), std::string::npos) << line << "\n" << output;
    }
}

// The lost-files scan of the same volume with its boot sectors gone as
// well: the volume is rebuilt from what the scan found, with /a and /b
// listed from the records that name them; or, with the first records of
// $MFT gone instead of those index blocks, from the pooled records under
// their folders' index entries. Either way each name of the hard-linked file
// is an item with its bytes, the DOS name none.
TEST_F(NtfsRecordNames, LostFilesScanListsEachNameOfAFile) {
    for (const bool blocksLost : {true, false}) {
        SCOPED_TRACE(blocksLost ? "index blocks lost" : "first records lost");
        std::vector<uint8_t> damaged = image;
        if (blocksLost) {
            for (const uint64_t sector : failing) {
                std::memset(damaged.data() + (sector - 3) * 512, 0, 4);
            }
        } else {
            const uint64_t mft = kv::GetLE64(image.data() + 0x30) * kCluster;
            std::memset(damaged.data() + mft, 0, 16 * 1024);
        }
        std::memset(damaged.data(), 0, 512);
        std::memset(damaged.data() + damaged.size() - 512, 0, 512);
        const std::string path = destination.file("lost.img");
        {
            std::ofstream out(path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(damaged.data()),
                      static_cast<std::streamsize>(damaged.size()));
        }
        const std::string saved = destination.file(blocksLost ? "saved1" : "saved2");
        std::string output;
        const int code = kvtest::RunToolOutput(
            KV_KVRECOVER, {path, "--scan", "lost", "--fs", "ntfs", "--list", "--save", saved},
            destination.file("out.txt"), output);
        EXPECT_EQ(code, 0) << output;
        const std::string volume = blocksLost ? "/KVLINKS" : "/NTFS FS rebuilt at block 0";
        for (const auto& e : fixture.manifest.entries) {
            if (e.mft != fixture.manifest.byPath("/b/link in b.txt").mft) {
                continue;
            }
            const std::string line = "kvrecover: item F lost 1500 " + volume + e.path + "\n";
            EXPECT_NE(output.find(line), std::string::npos) << line << output;
            // Saved with blanks made underscores.
            std::string file = volume + e.path;
            std::replace(file.begin(), file.end(), ' ', '_');
            EXPECT_EQ(kvtest::Md5Hex(kvtest::ReadWholeFile(saved + file)), e.md5) << file;
        }
        EXPECT_EQ(output.find("LINKED~1.TXT"), std::string::npos) << output;
    }
}

// /links/target.txt of the basic fixture has so many names that its record
// needs an attribute list (itself in a cluster of its own); the runs of its
// data go on in an extension record. When that record, or the list, cannot be
// read, the file is kept with the part its base record maps, named with what
// could not be read, and counted as an error: not saved whole at a size cut
// to the runs that were found. Read through the engine's cache, as a save
// reads, whose failed sectors come back as zeros in doubt.
class NtfsUnreadExtension : public UnreadIndexTest {
protected:
    NtfsUnreadExtension() : UnreadIndexTest("basic") {}

    void SetUp() override {
        target = fixture.manifest.byPath("/links/target.txt");
        mount(failingDisk({}));
        const auto record = kv::TFileRecord::CreateFromMFTNo(volume.get(), target.mft, 0x0B);
        ASSERT_TRUE(record->isValid());
        ASSERT_NE(record->attrList, nullptr);
        ASSERT_NE(record->mainData, nullptr);
        // The base record maps the data up to its piece's last cluster.
        baseBytes = (record->mainData->getHighVCN() + 1) * kCluster;
        ASSERT_LT(baseBytes, target.size);
        for (const auto& entry : record->attrList->entries) {
            if (entry->attributeType == 0x80 && entry->name.empty() && entry->lowVCN > 0) {
                extension = kv::MFTRefToNo(entry->fileRef);
            }
        }
        ASSERT_GT(extension, 0) << "the data must go on in an extension record";
        listSector = static_cast<uint64_t>(record->attrList->getFirstLcn()) * kCluster / 512;
        ASSERT_GT(record->attrList->getFirstLcn(), 0) << "the list must lie in a cluster";
        volume.reset();
    }

    // Saves target.txt from the image whose sectors fail, read through a
    // cache; the bytes saved.
    std::vector<uint8_t> saveTarget(const std::set<uint64_t>& failing, kv::TSaveParams& params) {
        auto raw = failingDisk(failing);
        kv::TCachedDisk cache(raw.get(), 1 << 20, 65536);
        kv::TRecoveryMounter mounter(nullptr);
        kv::TFileSystemType type = kv::fsNone;
        std::unique_ptr<kv::TVolume> mounted;
        EXPECT_TRUE(mounter.automount(&cache, true, type, mounted));
        if (mounted == nullptr) {
            return {};
        }
        TVolumeItem* item = targetIn(mounted->getRootItem());
        EXPECT_NE(item, nullptr);
        if (item == nullptr) {
            return {};
        }
        // The listing shows the size the record holds.
        EXPECT_EQ(item->getSize(), target.size);
        EXPECT_FALSE(item->hasStatus(kv::SIZE_CUT));
        params.DestinationFolder = destination.path();
        kv::TVolumeItemList list;
        list.Add(item);
        list.saveItems(params);
        savedAs = destination.path() + "/" + item->getName();
        return kvtest::ReadWholeFile(savedAs);
    }

    // The file in /links: its folder lists it once, under one of its names.
    TVolumeItem* targetIn(TVolumeItem* root) {
        TVolumeItem* links = child(root, "links");
        if (links != nullptr) {
            links->addChildren(0, 0);
        }
        for (uint32_t i = 0; links != nullptr && i < links->getChildCount(true); ++i) {
            if (links->getChild(i, true)->getID() == target.mft) {
                return links->getChild(i, true);
            }
        }
        return nullptr;
    }

    kvtest::TManifestEntry target;
    int64_t baseBytes = 0;
    int64_t extension = 0;
    uint64_t listSector = 0;
    std::string savedAs;
};

TEST_F(NtfsUnreadExtension, FileIsKeptShortAndNamedWithWhatCouldNotBeRead) {
    struct TCase {
        const char* what;
        bool list;  // the list fails, else the extension record
        std::string reason;
    };
    const TCase cases[] = {
        {"extension record", false,
         "its extension record " + std::to_string(extension) +
             " of $MFT, which maps part of its data, could not be read"},
        {"attribute list", true,
         "its attribute list, which maps its data's pieces, could not be read"},
    };
    std::vector<uint8_t> original;
    {
        mount(failingDisk({}));
        TVolumeItem* item = targetIn(volume->getRootItem());
        ASSERT_NE(item, nullptr);
        original.resize(static_cast<size_t>(target.size));
        ASSERT_EQ(item->readFileAt(original.data(), target.size, 0), target.size);
        ASSERT_EQ(kvtest::Md5Hex(original), target.md5);
        volume.reset();
    }
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> buffer(65536);
        kv::TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
        const std::set<uint64_t> failing{c.list ? listSector : recordSector(extension)};
        const std::vector<uint8_t> saved = saveTarget(failing, params);
        // The beginning its base record maps is kept, byte for byte.
        ASSERT_EQ(static_cast<int64_t>(saved.size()), baseBytes);
        EXPECT_TRUE(std::equal(saved.begin(), saved.end(), original.begin()));
        EXPECT_EQ(params.ErrorCount, 1);
        EXPECT_TRUE(params.NotSavedFiles.empty());
        ASSERT_EQ(params.IncompleteFiles.size(), 1u);
        EXPECT_EQ(params.IncompleteFiles[0].Path, savedAs);
        EXPECT_EQ(params.IncompleteFiles[0].Reason, "only " + std::to_string(baseBytes) + " of " +
                                                        std::to_string(target.size) +
                                                        " bytes could be read: " + c.reason);
        std::filesystem::remove(savedAs);
    }
}

}  // namespace

// The stalemirror fixture: $MFTMirr was written back from before the second
// half of the files, so its copy of record 0 gives $MFT 85 records where
// it has 166. With the boot sector and $MFT's records 0 to 3 failing, the
// volume is read through the backup boot sector and the mirror. Its
// records past the mirror's length follow right after it in $MFT's area:
// every file is listed (none lost without a word), the deleted files too,
// and the notice says the mirror was used. A mirror copied from the
// current $MFT (as a healthy volume has it) finds nothing more.
// The $MFT's data claims far more records than its runs hold (damage, or a
// hostile medium): the records past the runs cannot be read and count as
// unread in use, without a read for each.
class NtfsOversizedMft : public UnreadIndexTest {
protected:
    NtfsOversizedMft() : UnreadIndexTest("basic") {}

    // The record map of the image with the $MFT's data and initialized
    // sizes set to hold extra records more than its runs do.
    const kv::TNTFSRecordMap* mapWithExtraRecords(int64_t extra) {
        volume.reset();
        mount(failingDisk({}));
        const uint32_t recordSize = volume->ntfsBytesPerFileRecord();
        const auto mft = kv::TFileRecord::CreateFromMFTNo(volume.get(), 0, 0x0B);
        const auto at = static_cast<size_t>(mft->diskOffset);
        volume.reset();
        uint8_t* record = image.data() + at;
        for (size_t a = kv::GetLE16(record + 0x14); a + 0x40 < recordSize;
             a += kv::GetLE32(record + a + 4)) {
            if (kv::GetLE32(record + a) == 0x80 && record[a + 8] == 1) {
                const int64_t held = static_cast<int64_t>(kv::GetLE64(record + a + 0x28));
                const auto size = static_cast<uint64_t>(held + extra * recordSize);
                kv::PutLE64(record + a + 0x30, size);
                kv::PutLE64(record + a + 0x38, size);
                break;
            }
        }
        mount(failingDisk({}));
        return volume->recordMap();
    }
};

TEST_F(NtfsOversizedMft, RecordsPastItsRunsCountAsUnreadWithoutAReadEach) {
    const int64_t many = fixture.manifest.byPath("/many").mft;
    const kv::TNTFSRecordMap* few = mapWithExtraRecords(4096);
    ASSERT_NE(few, nullptr);
    const int64_t unreadOfFew = few->unreadRecords();
    const std::vector<int64_t> childrenOfMany = few->childrenOf(many);
    EXPECT_FALSE(childrenOfMany.empty());
    // Reading 2^40 records took the walk of the folders' records hours.
    const int64_t huge = int64_t{1} << 40;
    image = kvtest::ReadWholeFile(fixture.image);
    const kv::TNTFSRecordMap* lots = mapWithExtraRecords(huge);
    ASSERT_NE(lots, nullptr);
    EXPECT_EQ(lots->unreadRecords() - unreadOfFew, huge - 4096);
    EXPECT_EQ(lots->childrenOf(many), childrenOfMany);
}

class NtfsStaleMirror : public UnreadIndexTest {
protected:
    NtfsStaleMirror() : UnreadIndexTest("stalemirror") {
        mftLcn = kv::GetLE64(image.data() + 0x30);
        mirrorLcn = kv::GetLE64(image.data() + 0x38);
    }

    // The boot sector and the 4 KiB of records 0 to 3 fail.
    std::set<uint64_t> failingMetadata() const {
        std::set<uint64_t> sectors{0};
        for (uint64_t s = 0; s < kCluster / 512; ++s) {
            sectors.insert(mftLcn * kCluster / 512 + s);
        }
        return sectors;
    }

    // Every live file of the manifest, by path, with the MD5 of what the
    // mounted volume reads for it.
    std::map<std::string, std::string> listedFiles(TVolumeItem* root) {
        std::map<std::string, std::string> found;
        for (const std::string folder : {"early", "late"}) {
            TVolumeItem* dir = child(root, folder);
            if (dir == nullptr) {
                continue;
            }
            dir->addChildren(0, 0);
            for (uint32_t i = 0; i < dir->getChildCount(true); ++i) {
                TVolumeItem* item = dir->getChild(i, true);
                found["/" + folder + "/" + item->getName()] = kvtest::ContentMd5(item);
            }
        }
        return found;
    }

    std::map<std::string, std::string> expected(bool deleted) const {
        std::map<std::string, std::string> files;
        for (const auto& e : fixture.manifest.entries) {
            if (!e.directory && e.deleted == deleted) {
                files[e.path] = e.md5;
            }
        }
        return files;
    }

    uint64_t mftLcn = 0;
    uint64_t mirrorLcn = 0;
};

TEST_F(NtfsStaleMirror, RecordsPastTheMirrorsLengthAreReadAndTheMirrorIsTold) {
    struct TCase {
        bool currentMirror;
        std::string notice;
    };
    const std::string used =
        "$MFT record 0 could not be read; its copy in $MFTMirr was used, which may be older "
        "than $MFT: it gives $MFT ";
    for (const TCase& c : {TCase{false, used + "85 records, and 81 more records were found "
                                               "right after them"},
                           TCase{true, used + "166 records"}}) {
        SCOPED_TRACE(c.currentMirror ? "current mirror" : "stale mirror");
        std::vector<uint8_t> copy = image;
        if (c.currentMirror) {
            std::memcpy(copy.data() + mirrorLcn * kCluster, copy.data() + mftLcn * kCluster,
                        kCluster);
        }
        auto failing = failingDisk(failingMetadata());
        failing->data = copy;
        mount(std::move(failing));
        EXPECT_EQ(listedFiles(volume->getRootItem()), expected(false));
        const std::vector<kv::TVolumeNotice> notices = volume->notices();
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_FALSE(notices[0].error);
        EXPECT_EQ(notices[0].text, c.notice);
        volume.reset();
    }
}

TEST_F(NtfsStaleMirror, DeletedFilesScanFindsRecordsPastTheMirrorsLength) {
    disk = failingDisk(failingMetadata());
    TVolumeItem* early = child(scanDeleted(), "early");
    ASSERT_NE(early, nullptr);
    std::map<std::string, std::string> found;
    for (uint32_t i = 0; i < early->getChildCount(true); ++i) {
        TVolumeItem* item = early->getChild(i, true);
        EXPECT_TRUE(item->hasStatus(kv::DELETED)) << item->getName();
        found["/early/" + item->getName()] = kvtest::ContentMd5(item);
    }
    EXPECT_EQ(found, expected(true));
    engine.setDisk(nullptr);
}

// The first record past the mirror's length is not a FILE record: nothing
// is taken past that length. The files whose records lie there are still
// listed, and each folder that lists them is named in an error notice; a
// file's reason and a folder's say where its record lies.
TEST_F(NtfsStaleMirror, EntriesPastTheMirrorsLengthAreNamed) {
    constexpr int64_t kMirrorRecords = 85;
    std::vector<uint8_t> copy = image;
    copy[mftLcn * kCluster + kMirrorRecords * 1024] = 'X';
    auto failing = failingDisk(failingMetadata());
    failing->data = copy;
    mount(std::move(failing));
    TVolumeItem* root = volume->getRootItem();

    // What the manifest says: files read whole, and, for each folder that
    // can be read, the entries whose records lie past the mirror's length.
    std::map<std::string, std::string> readable;
    std::set<std::string> listedPastEnd;
    std::map<std::string, int64_t> pastEnd;
    for (const auto& e : fixture.manifest.entries) {
        const std::string folder = e.path.substr(0, e.path.rfind('/'));
        if (e.deleted ||
            (!folder.empty() && fixture.manifest.byPath(folder).mft >= kMirrorRecords)) {
            continue;
        }
        if (e.mft >= kMirrorRecords) {
            ++pastEnd[folder.empty() ? "/" : folder];
            listedPastEnd.insert(e.path);
        } else if (!e.directory) {
            readable[e.path] = e.md5;
        }
    }
    std::map<std::string, std::string> read;
    std::set<std::string> listed;
    TVolumeItem* unreadFolder = nullptr;
    for (const std::string folder : {"early", "late"}) {
        TVolumeItem* dir = child(root, folder);
        ASSERT_NE(dir, nullptr) << folder;
        dir->addChildren(0, 0);
        if (dir->getID() >= kMirrorRecords) {
            unreadFolder = dir;
            listed.insert("/" + folder);
            EXPECT_EQ(dir->getChildCount(true), 0u);
            continue;
        }
        for (uint32_t i = 0; i < dir->getChildCount(true); ++i) {
            TVolumeItem* item = dir->getChild(i, true);
            const std::string path = "/" + folder + "/" + item->getName();
            if (item->getID() >= kMirrorRecords) {
                listed.insert(path);
                EXPECT_EQ(item->readFailureReason(),
                          "its record " + std::to_string(item->getID()) +
                              " lies past the end of $MFT as its mirror gives it");
            } else {
                read[path] = kvtest::ContentMd5(item);
            }
        }
    }
    EXPECT_EQ(read, readable);
    EXPECT_EQ(listed, listedPastEnd);

    std::set<std::string> errors;
    for (const kv::TVolumeNotice& notice : volume->notices()) {
        if (notice.error) {
            errors.insert(notice.text);
        }
    }
    std::set<std::string> named;
    for (const auto& [folder, count] : pastEnd) {
        named.insert(folder + ": " +
                     (count == 1 ? std::string("1 of its entries names a record")
                                 : std::to_string(count) + " of its entries name records") +
                     " past the end of $MFT as its mirror gives it: not read");
    }
    EXPECT_EQ(errors, named);
    const int64_t late = fixture.manifest.byPath("/late").mft;
    ASSERT_NE(unreadFolder, nullptr);
    EXPECT_EQ(unreadFolder->unreadEntriesReason(),
              "its folder entries could not be read (its record " + std::to_string(late) +
                  " lies past the end of $MFT as its mirror gives it)");
}

}  // namespace test_ntfs_unreadindex
