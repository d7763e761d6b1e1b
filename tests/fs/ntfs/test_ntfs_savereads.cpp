// What a save of an NTFS volume reads besides the files' data. Each file's
// record is read once for the count (its size; the clusters it holds are
// marked then for the check of the owners). A file whose data lies in one
// stretch of clusters is then read from where the count found it; any other
// file's record is read once more for its data, whose bodies are kept from
// that read. The check of the owners reads again only
// the records the count did not meet; every file is saved whole as before.
// The listing reads the folders' index blocks, and attribute lists too long
// for their records, alone: without the cache line around them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "disks/disks.h"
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

// [first, end) byte ranges of the image.
using TRanges = std::vector<std::pair<int64_t, int64_t>>;

void AddRuns(kv::TAttribute& attribute, int64_t cluster, TRanges& ranges) {
    for (const kv::TExtent& run : attribute.extents().runs()) {
        if (!run.isSparse()) {
            ranges.emplace_back(run.physical * cluster, (run.physical + run.length) * cluster);
        }
    }
}

// Where the index blocks of every folder of the fixture lie, and the
// attribute lists too long for their records.
TRanges IndexBlocksAndLists(TNtfsFixture& fixture) {
    TTestVolume& volume = *fixture.volume;
    const int64_t cluster = volume.ntfsBytesPerClus();
    const int64_t records = volume.mft->mainData->getDataSize() / volume.ntfsBytesPerFileRecord();
    TRanges ranges;
    for (int64_t n = 1; n < records; ++n) {
        auto record = kv::TFileRecord::CreateFromMFTNo(&volume, n, kv::kBuildAttributes);
        if (!record->isValid()) {
            continue;
        }
        record->loadBodies();
        for (const auto& a : record->fAttributes) {
            if (a->attrType == kv::kAttrIndexAllocation && !a->isResident()) {
                AddRuns(*a, cluster, ranges);
            }
        }
        if (record->attrList && !record->attrList->isResident()) {
            AddRuns(*record->attrList, cluster, ranges);
        }
    }
    return ranges;
}

bool Inside(const TRanges& ranges, int64_t first, int64_t end) {
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const auto& r) { return r.first <= first && end <= r.second; });
}

}  // namespace

TEST(NtfsSaveReads, ListingReadsIndexBlocksAndListsWithoutTheirCacheLines) {
    TNtfsFixture fixture("basic", true);
    ASSERT_TRUE(fixture.volume->mount());
    const TRanges index = IndexBlocksAndLists(fixture);
    ASSERT_FALSE(index.empty());
    TRanges mft;
    AddRuns(*fixture.volume->mft->mainData, fixture.volume->ntfsBytesPerClus(), mft);

    kv::TFileSystemRegistrySnapshot registry;
    kv::registerNTFSFileSystem();
    const std::vector<uint8_t> bytes = ReadWholeFile(fixture.image);
    TMemDisk disk(bytes.size() / 512);
    disk.data = bytes;
    constexpr uint32_t kLine = 256 << 10;
    kv::TCachedDisk cache(&disk, 16 << 20, kLine);
    std::unique_ptr<kv::TNTFSVolume> volume = MountNtfs(&cache);
    ASSERT_NE(volume, nullptr);
    disk.reads.clear();
    std::map<std::string, kv::TVolumeItem*> items;
    CollectTree(volume->getRootItem(), "", items);
    ASSERT_GT(items.size(), 100u);

    // The records come in the lines of $MFT; any other read is an index's
    // or a list's own.
    int others = 0;
    for (const TMemDisk::Call& r : disk.reads) {
        const auto first = static_cast<int64_t>(r.start) * 512;
        const int64_t end = first + int64_t{r.count} * 512;
        const bool ofMft = std::any_of(mft.begin(), mft.end(), [&](const auto& m) {
            return first < m.second && m.first < end;
        });
        if (!ofMft) {
            ++others;
            EXPECT_TRUE(Inside(index, first, end)) << "bytes " << first << " to " << end;
        }
    }
    EXPECT_GT(others, 0);
}

// Whether the record's unnamed data lies in one stretch of clusters, whole:
// not resident, compressed, sparse or in pieces.
bool InOneStretch(kv::TNTFSVolume& volume, int64_t mftNo) {
    auto record = kv::TFileRecord::CreateFromMFTNo(&volume, mftNo, kv::kModeItemRecord);
    kv::TAttributeData* data = record->isValid() ? record->mainData : nullptr;
    if (data == nullptr || data->isResident() || data->isCompressed() ||
        (data->flags & kv::afSparse) != 0 || record->attrList) {
        return false;
    }
    const auto& runs = data->extents().runs();
    return runs.size() == 1 && !runs.front().isSparse();
}

TEST(NtfsSaveReads, APlainFilesRecordIsReadOnlyForTheCountAnyOtherAgainForItsData) {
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
    int plain = 0;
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
        // saved after another file's.
        const int names = e.mft == manifest.linksMft ? static_cast<int>(manifest.linkCount) : 1;
        const int recordReads = ReadsOf(reads, static_cast<uint64_t>(offset / 512));
        if (names == 1 && InOneStretch(*volume, e.mft)) {
            ++plain;
            EXPECT_EQ(recordReads, 1);
        } else {
            EXPECT_LE(recordReads, 2 * names);
        }
        std::string saved = e.path;
        std::replace(saved.begin(), saved.end(), ' ', '_');
        EXPECT_EQ(Md5Hex(ReadWholeFile(engine.FSaveFolder + saved)), e.md5);
    }
    EXPECT_GT(files, 60);
    EXPECT_GT(plain, 30);
    EXPECT_TRUE(engine.getSaveParams()->NotSavedFiles.empty());
    EXPECT_TRUE(engine.getSaveParams()->IncompleteFiles.empty());
}

}  // namespace test_ntfs_savereads
