// What a save of an NTFS volume reads of its $MFT. Each file's record is
// read once for the count (its size; the clusters it holds are marked then
// for the check of the owners) and once for its data, whose bodies are kept
// from that read. The check of the owners reads again only the records the
// count did not meet; every file is saved whole as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "disks/support_disks.h"
#include "engine/params.h"
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "fs/ntfs/support_mount.h"
#include "fs/ntfs/support_ntfs.h"
#include "support/fixtures.h"
#include "support/items.h"

namespace test_ntfs_savereads {

using namespace kvtest;

namespace {

// The reads of the disk that cover its block.
int ReadsOf(const std::vector<TMemDisk::Call>& reads, uint64_t block) {
    return static_cast<int>(std::count_if(reads.begin(), reads.end(), [&](const auto& r) {
        return r.start <= block && block < r.start + r.count;
    }));
}

}  // namespace

TEST(NtfsSaveReads, EachFilesRecordIsReadOnceForTheCountAndOnceForItsData) {
    kv::TFileSystemRegistrySnapshot registry;
    kv::registerNTFSFileSystem();
    TTempDir dir;
    const std::string image = dir.file("basic.img");
    ASSERT_TRUE(UnpackXz(FixturePath("ntfs", "basic.img.xz"), image));
    const std::vector<uint8_t> bytes = ReadWholeFile(image);
    TMemDisk disk(bytes.size() / 512);
    disk.data = bytes;
    std::unique_ptr<kv::TNTFSVolume> volume = MountNtfs(&disk);
    ASSERT_NE(volume, nullptr);
    kv::TVolumeItem* root = volume->getRootItem();
    LoadChildren(root);
    kv::TVolumeItemList selection;
    for (uint32_t i = 0; i < root->getChildCount(true); ++i) {
        selection.Add(root->getChild(i, true));
    }
    const TManifest manifest = ReadManifest(FixturePath("ntfs", "MANIFEST"));

    kv::TRecovery engine;
    engine.FSaveFolder = dir.file("saved");
    engine.setOption(true, kv::ropt_UseOverallSize);
    disk.reads.clear();
    engine.doSave(selection);
    const std::vector<TMemDisk::Call> reads = disk.reads;

    int files = 0;
    for (const TManifestEntry& e : manifest.entries) {
        if (e.deleted || e.directory || e.size == 0) {
            continue;
        }
        SCOPED_TRACE(e.path);
        ++files;
        kv::TVolumeItem* item = FindItem(root, e.path);
        ASSERT_NE(item, nullptr);
        const int64_t offset = item->getFSEntryOffset();
        ASSERT_GT(offset, 0);
        // A file of many names (hard links) is read again for the names
        // saved after another file's; a file of one name twice.
        const int names = e.mft == manifest.linksMft ? static_cast<int>(manifest.linkCount) : 1;
        EXPECT_LE(ReadsOf(reads, static_cast<uint64_t>(offset / 512)), 2 * names);
        std::string saved = e.path;
        std::replace(saved.begin(), saved.end(), ' ', '_');
        EXPECT_EQ(Md5Hex(ReadWholeFile(engine.FSaveFolder + saved)), e.md5);
    }
    EXPECT_GT(files, 60);
    EXPECT_TRUE(engine.getSaveParams()->NotSavedFiles.empty());
    EXPECT_TRUE(engine.getSaveParams()->IncompleteFiles.empty());
}

}  // namespace test_ntfs_savereads
