// A folder whose index block cannot be read, on the ntfs-3g fixture: its
// files are found through the records that name it, saved and named; the
// folder is told. When records cannot be read either, the folder is named
// among the items not saved. The deleted-files scan lists a record in use
// that no folder's index lists as a lost file.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/params.h"
#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "engine/volumes.h"
#include "foundation/byteorder.h"
#include "fs/ntfs/ntfsvolume.h"
#include "support_ntfs.h"

namespace {

using kv::TVolumeItem;

constexpr uint32_t kCluster = 4096;

// An "INDX" block of the image: where it lies and the files it lists.
struct TIndexBlock {
    uint64_t offset = 0;
    std::set<int64_t> files;
};

// The index blocks of a folder after the first (which the root's own
// entries lead to), found by the parent its entries name.
std::vector<TIndexBlock> LaterBlocksOf(const std::vector<uint8_t>& image, int64_t folder) {
    std::vector<TIndexBlock> blocks;
    for (uint64_t at = 0; at + kCluster <= image.size(); at += kCluster) {
        const uint8_t* b = image.data() + at;
        if (std::memcmp(b, "INDX", 4) != 0 || kv::GetLE64(b + 0x10) == 0) {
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

class NtfsUnreadIndex : public ::testing::Test {
protected:
    void SetUp() override {
        kv::registerNTFSFileSystem();
        image = kvtest::ReadWholeFile(fixture.image);
        many = fixture.manifest.byPath("/many").mft;
        blocks = LaterBlocksOf(image, many);
        ASSERT_GE(blocks.size(), 2u) << "the fixture's /many needs several index blocks";
    }

    std::unique_ptr<kvtest::TVecDisk> failingDisk(const std::set<uint64_t>& sectors) const {
        auto disk = std::make_unique<kvtest::TVecDisk>(image.size());
        disk->data = image;
        disk->failing = sectors;
        return disk;
    }

    void mount(std::unique_ptr<kvtest::TVecDisk> failing) {
        disk = std::move(failing);
        kv::TRecoveryMounter mounter(nullptr);
        kv::TFileSystemType type = kv::fsNone;
        std::unique_ptr<kv::TVolume> mounted;
        ASSERT_TRUE(mounter.automount(disk.get(), true, type, mounted));
        volume.reset(dynamic_cast<kv::TNTFSVolume*>(mounted.release()));
        ASSERT_NE(volume, nullptr);
    }

    TVolumeItem* child(TVolumeItem* folder, const std::string& name) {
        folder->addChildren(0, 0);
        for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
            if (folder->getChild(i, true)->getName() == name) {
                return folder->getChild(i, true);
            }
        }
        return nullptr;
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

    // The sector of the failing block that fails (not its first, which
    // holds the signature: the whole block must be refused).
    static uint64_t sectorIn(const TIndexBlock& block) { return block.offset / 512 + 3; }

    kvtest::TNtfsFixture fixture{"basic"};
    kv::TFileSystemRegistrySnapshot registry;
    std::vector<uint8_t> image;
    int64_t many = 0;
    std::vector<TIndexBlock> blocks;
    std::unique_ptr<kvtest::TVecDisk> disk;
    std::unique_ptr<kv::TNTFSVolume> volume;
    kvtest::TTempDir destination;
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

TEST_F(NtfsUnreadIndex, FolderIsNotSavedWholeWhenRecordsFailToo) {
    const TIndexBlock& bad = blocks.front();
    const int64_t lostFile = *bad.files.rbegin();
    int64_t recordOffset = 0;
    {
        mount(failingDisk({}));
        const auto record = kv::TFileRecord::CreateFromMFTNo(volume.get(), lostFile, 0x0B);
        ASSERT_TRUE(record->isValid());
        recordOffset = record->diskOffset;
        volume.reset();
    }
    mount(failingDisk({sectorIn(bad), static_cast<uint64_t>(recordOffset) / 512}));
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

TEST_F(NtfsUnreadIndex, DeletedFilesScanListsRecordsNoIndexListsAsLost) {
    const TIndexBlock& bad = blocks.front();
    auto failing = failingDisk({sectorIn(bad)});
    kv::TRecovery engine;
    ASSERT_TRUE(engine.setDisk(failing.get()));
    engine.openDiskAsVolume(true);
    engine.FScanType = kv::scanDeletedFiles;
    engine.FFileSystems = kv::fileSystemBit(kv::fsNTFS);
    engine.getScanParams()->setScanRangePercent(*engine.getDisk(), 0, 100);
    engine.doScan();
    TVolumeItem* folder = nullptr;
    for (size_t v = 0; v < engine.getVolumeCount(); ++v) {
        kv::TVolume* deleted = engine.getVolume(v);
        if (deleted->getName().rfind("NTFS deleted volume of", 0) == 0) {
            folder = child(deleted->getRootItem(), "many");
        }
    }
    ASSERT_NE(folder, nullptr);
    std::set<int64_t> listed;
    for (uint32_t i = 0; i < folder->getChildCount(true); ++i) {
        TVolumeItem* item = folder->getChild(i, true);
        listed.insert(item->getID());
        EXPECT_TRUE(item->hasStatus(kv::LOST)) << item->getName();
        EXPECT_FALSE(item->hasStatus(kv::DELETED)) << item->getName();
        const auto& e = fixture.manifest.byPath("/many/" + item->getName());
        std::vector<uint8_t> content(static_cast<size_t>(item->getSize()));
        ASSERT_EQ(item->readFileAt(content.data(), item->getSize(), 0), e.size);
        EXPECT_EQ(kvtest::Md5Hex(content), e.md5) << e.path;
        EXPECT_EQ(item->savedDataDoubt(), "") << e.path;
    }
    EXPECT_EQ(listed, bad.files);
    engine.setDisk(nullptr);
}

}  // namespace
