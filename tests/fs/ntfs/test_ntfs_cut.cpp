// NTFS volumes on images that end before the volume does, as an interrupted
// copy leaves them: a file whose clusters lie past the image's end reads
// short, up to its first cluster that is not there, and the save does not
// count it as saved; a file wholly before the end reads byte-exact. Live
// files on the mounted volume and deleted files found by the scan.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/params.h"
#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "engine/volumes.h"
#include "fs/ntfs/ntfsvolume.h"
#include "support_ntfs.h"

namespace {

using kv::TVolumeItem;

constexpr int64_t kCluster = 4096;  // both fixtures

// Every item below a folder by its MFT number.
void Collect(TVolumeItem& folder, std::map<int64_t, TVolumeItem*>& out) {
    folder.addChildren(0, 0);
    for (uint32_t i = 0; i < folder.getChildCount(true); ++i) {
        TVolumeItem* child = folder.getChild(i, true);
        out.emplace(child->getID(), child);
        Collect(*child, out);
    }
}

// The bytes of a file that lie before the cut: all of them when no run
// reaches it; for a plain file in one run, its clusters before the cut; -1
// when only "fewer than all" can be told (several runs, holes, compression).
int64_t BytesBeforeCut(const kvtest::TManifest& manifest, const kvtest::TManifestEntry& e,
                       int64_t cutCluster) {
    const auto it = manifest.runs.find(e.path);
    if (it == manifest.runs.end()) {
        return e.size;  // resident: inside its record
    }
    bool reaches = false;
    for (const kvtest::TManifestRun& run : it->second) {
        reaches = reaches || run.lcn + run.length > cutCluster;
    }
    if (!reaches) {
        return e.size;
    }
    const kvtest::TManifestRun& first = it->second.front();
    if (it->second.size() == 1 && first.length * kCluster >= e.size) {
        return std::max<int64_t>(cutCluster - first.lcn, 0) * kCluster;
    }
    return -1;
}

struct TCutCase {
    const char* fixture;
    int64_t cutCluster;
    bool deleted;  // the deleted files of a scan, else the live tree
    int wholeFiles;
    int cutFiles;
    // Of the whole files, those listed from their records (the folder's
    // index block lies past the end): saved, but named.
    int fromRecords;
};

class NtfsCutImage : public ::testing::TestWithParam<TCutCase> {
protected:
    void SetUp() override {
        kv::registerNTFSFileSystem();
        fixture.volume.reset();
        fixture.disk.reset();
        std::filesystem::resize_file(fixture.image, GetParam().cutCluster * kCluster);
        fixture.disk = std::make_unique<kv::TImageDisk>(fixture.image);
        if (GetParam().deleted) {
            ASSERT_TRUE(engine.setDisk(fixture.disk.get()));
            engine.openDiskAsVolume(true);
            engine.FScanType = kv::scanDeletedFiles;
            engine.FFileSystems = kv::fileSystemBit(kv::fsNTFS);
            engine.getScanParams()->setScanRangePercent(*engine.getDisk(), 0, 100);
            engine.doScan();
            for (size_t v = 0; v < engine.getVolumeCount(); ++v) {
                kv::TVolume* volume = engine.getVolume(v);
                if (volume->getName().rfind("NTFS deleted volume of \"", 0) == 0) {
                    Collect(*volume->getRootItem(), items);
                }
            }
        } else {
            kv::TRecoveryMounter mounter(nullptr);
            kv::TFileSystemType type = kv::fsNone;
            ASSERT_TRUE(mounter.automount(fixture.disk.get(), true, type, mounted));
            Collect(*mounted->getRootItem(), items);
        }
    }
    void TearDown() override { engine.setDisk(nullptr); }

    kvtest::TNtfsFixture fixture{GetParam().fixture};
    kv::TFileSystemRegistrySnapshot registry;
    kv::TRecovery engine;
    std::unique_ptr<kv::TVolume> mounted;
    std::map<int64_t, TVolumeItem*> items;
};

TEST_P(NtfsCutImage, FilesPastTheEndReadShortAndAreNotCountedAsSaved) {
    const TCutCase& c = GetParam();
    kv::TVolumeItemList whole;
    kv::TVolumeItemList cut;
    for (const kvtest::TManifestEntry& e : fixture.manifest.entries) {
        const auto it = items.find(e.mft);
        if (e.directory || e.deleted != c.deleted || it == items.end()) {
            continue;
        }
        SCOPED_TRACE(e.path);
        TVolumeItem& item = *it->second;
        ASSERT_EQ(item.getSize(), e.size);
        std::vector<uint8_t> content(static_cast<size_t>(e.size) + 1);
        const int64_t got = e.size > 0 ? item.readFileAt(content.data(), e.size, 0) : 0;
        const int64_t before = BytesBeforeCut(fixture.manifest, e, c.cutCluster);
        if (before == e.size) {
            ASSERT_EQ(got, e.size);
            content.resize(static_cast<size_t>(got));
            EXPECT_EQ(kvtest::Md5Hex(content), e.md5);
            whole.Add(&item);
            continue;
        }
        if (before >= 0) {
            EXPECT_EQ(got, before) << "the bytes up to the first cluster past the end";
        } else {
            EXPECT_LT(got, e.size);
        }
        // Asked for from where the read stopped: nothing more comes.
        EXPECT_LE(item.readFileAt(content.data(), e.size - std::max<int64_t>(got, 0),
                                  std::max<int64_t>(got, 0)),
                  0);
        cut.Add(&item);
    }
    EXPECT_EQ(whole.count(), c.wholeFiles);
    EXPECT_EQ(cut.count(), c.cutFiles);

    // The save keeps the whole files and counts each cut one as a file the
    // source could not give whole, and names it.
    for (kv::TVolumeItemList* list : {&whole, &cut}) {
        kvtest::TTempDir destination;
        std::vector<uint8_t> buffer(65536);
        kv::TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
        params.DestinationFolder = destination.path();
        list->saveItems(params);
        const bool cutOnes = list == &cut;
        EXPECT_EQ(params.ProcessedFiles, cutOnes ? 0 : list->count() - c.fromRecords);
        EXPECT_EQ(params.ReadErrorCount, cutOnes ? list->count() : 0);
        // Each cut one is named to the user, kept in part or not kept.
        EXPECT_EQ(params.IncompleteFiles.size() + params.NotSavedFiles.size(),
                  cutOnes ? list->count() : static_cast<uint32_t>(c.fromRecords));
    }
}

INSTANTIATE_TEST_SUITE_P(Cuts, NtfsCutImage,
                         ::testing::Values(
                             // 10.2 MiB of 16: the compressed and the sparse file lie past the
                             // end, and so does the index block that lists the last files of
                             // /many: those are found through their records, and named.
                             TCutCase{"basic", 2600, false, 51, 19, 7},
                             // Through the middle of the one run of /docs/sub/gone_big.bin: the
                             // deleted compressed and sparse files lie past the end.
                             TCutCase{"deleted", 2585, true, 3, 3, 0}),
                         [](const auto& info) { return std::string(info.param.fixture); });

}  // namespace
