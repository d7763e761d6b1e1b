// The deleted-files scan of an NTFS volume with carving on: the scan steps
// sector by sector, so what the analysers ask to see at each step is copied
// for every sector; the deleted-record search keeps its pace all the same.
// Blocks of 0x30 and seven zero bytes, common on NTFS volumes, are no "toc"
// file there; a lost-files scan still carves them.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "carving/rawanalyser.h"
#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "engine/volumes.h"
#include "fs/ntfs/ntfsvolume.h"
#include "support/logcapture.h"
#include "support_ntfs.h"

namespace test_ntfs_deletedcarving {

namespace {

using kv::TVolumeItem;

constexpr int64_t kCluster = 4096;

void Collect(TVolumeItem& folder, const std::string& path,
             std::vector<std::pair<std::string, TVolumeItem*>>& out) {
    for (uint32_t i = 0; i < folder.getChildCount(true); ++i) {
        TVolumeItem* child = folder.getChild(i, true);
        out.emplace_back(path + "/" + child->getName(), child);
        Collect(*child, path + "/" + child->getName(), out);
    }
}

class NtfsDeletedCarving : public ::testing::Test {
protected:
    void SetUp() override {
        kv::registerNTFSFileSystem();
        kv::registerCarvingAnalyser();
    }

    // Scans the fixture's disk with carving; every item of the result, by
    // path from the engine's root.
    std::vector<std::pair<std::string, TVolumeItem*>> scan(kv::TScanType type) {
        engine = std::make_unique<kv::TRecovery>();
        EXPECT_TRUE(engine->setDisk(fixture.disk.get()));
        if (type == kv::scanDeletedFiles) {
            engine->openDiskAsVolume(true);
        }
        engine->FScanType = type;
        engine->FFileSystems = kv::fileSystemBit(kv::fsNTFS) | kv::fileSystemBit(kv::fsRaw);
        engine->getScanParams()->setScanRangePercent(*engine->getDisk(), 0, 100);
        engine->doScan();
        std::vector<std::pair<std::string, TVolumeItem*>> items;
        Collect(*engine->getRootItem(), "", items);
        return items;
    }

    void TearDown() override {
        if (engine) {
            engine->setDisk(nullptr);
        }
    }

    kvtest::TNtfsFixture fixture{"deleted"};
    kv::TFileSystemRegistrySnapshot registry;
    std::unique_ptr<kv::TRecovery> engine;
};

TEST_F(NtfsDeletedCarving, StepsCopyNoClusterAndEveryDeletedFileComesBack) {
    kvtest::TLogCapture log(kv::TLogLevel::INFO);
    const auto items = scan(kv::scanDeletedFiles);
    // Sector-sized steps see one sector, not two clusters each.
    EXPECT_TRUE(log.sink().Has(kv::TLogLevel::REPORT, "analyseSize: 512"));
    std::set<std::string> found;
    for (const auto& [path, item] : items) {
        const size_t at = path.find("/NTFS deleted/");
        if (at != std::string::npos && item->isDeleted() && !item->isContainer()) {
            found.insert(path.substr(at + std::string("/NTFS deleted").size()));
        }
    }
    int deleted = 0;
    for (const auto& e : fixture.manifest.entries) {
        if (e.deleted && !e.directory) {
            ++deleted;
            EXPECT_EQ(found.count(e.path), 1u) << e.path;
        }
    }
    EXPECT_GT(deleted, 0);
}

TEST_F(NtfsDeletedCarving, ShortTocSignatureIsCarvedOnlyByALostFilesScan) {
    // A free cluster, away from the deleted files' runs, that starts with
    // the short "toc" signature.
    int64_t cluster = 0;
    {
        kv::TRecoveryMounter mounter(nullptr);
        kv::TFileSystemType type = kv::fsNone;
        std::unique_ptr<kv::TVolume> volume;
        ASSERT_TRUE(mounter.automount(fixture.disk.get(), true, type, volume));
        std::set<int64_t> deletedRuns;
        for (const auto& [path, runs] : fixture.manifest.runs) {
            for (const auto& run : runs) {
                for (int64_t c = run.lcn; c < run.lcn + run.length; ++c) {
                    deletedRuns.insert(c);
                }
            }
        }
        for (int64_t c = volume->getAllocBlockCount() - 16; c > 0 && cluster == 0; --c) {
            if (!volume->isAllocationBlockUsed(c) && deletedRuns.count(c) == 0) {
                cluster = c;
            }
        }
    }
    ASSERT_GT(cluster, 0);
    std::vector<uint8_t> image = kvtest::ReadWholeFile(fixture.image);
    std::vector<uint8_t> block(kCluster, 'x');
    std::fill(block.begin(), block.begin() + 8, 0);
    block[0] = 0x30;
    std::copy(block.begin(), block.end(), image.begin() + cluster * kCluster);
    fixture.disk.reset();
    kvtest::WriteFile(fixture.image, image);
    fixture.disk = std::make_unique<kv::TImageDisk>(fixture.image);

    struct Row {
        kv::TScanType type;
        bool carved;
    };
    for (const Row row : {Row{kv::scanDeletedFiles, false}, Row{kv::scanLostFiles, true}}) {
        SCOPED_TRACE(row.type);
        bool carved = false;
        for (const auto& [path, item] : scan(row.type)) {
            carved = carved || (item->getMimeType() == "application/x-toc" &&
                                item->getFirstDataBlock() == cluster * kCluster / 512);
        }
        EXPECT_EQ(carved, row.carved);
        engine->setDisk(nullptr);
    }
}

}  // namespace

}  // namespace test_ntfs_deletedcarving
