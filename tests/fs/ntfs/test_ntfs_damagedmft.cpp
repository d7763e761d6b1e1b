// $MFT record 0 marked "BAAD" while $MFTMirr is older than $MFT and $MFT
// has grown into further runs (the baadmft fixtures, made by ntfs-3g: three
// runs with 4 KiB clusters, two runs with 1 KiB clusters). The mirror's runs
// end short; the damaged record's runs reach the files in the further runs,
// each of whose records is taken only where it is a FILE record with its own
// number, and every file found that way is named.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "disks/disks.h"
#include "engine/params.h"
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "foundation/byteorder.h"
#include "fs/ntfs/ntfsrecordmap.h"
#include "fs/ntfs/ntfsvolume.h"
#include "support_mount.h"
#include "support_ntfs.h"

namespace {

using kv::TVolumeItem;

constexpr int64_t kRecordSize = 1024;

const std::string kMirrorUsed =
    "$MFT record 0 could not be read; its copy in $MFTMirr was used, which may be older than "
    "$MFT: it gives $MFT ";

class NtfsDamagedRecordZero : public ::testing::Test {
protected:
    // Unpacks fixture name and reads its "mft" line: the cluster size, the
    // $MFT bytes the mirror gives, and $MFT's bytes and runs.
    NtfsDamagedRecordZero() { kv::registerNTFSFileSystem(); }

    void load(const std::string& name) {
        fixture = std::make_unique<kvtest::TNtfsFixture>(name);
        image = kvtest::ReadWholeFile(fixture->image);
        mftRuns.clear();
        std::ifstream in(std::string(KV_FIXTURE_DIR) + "/ntfs/" + name + ".MANIFEST");
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string kind;
            std::string runs;
            words >> kind;
            if (kind == "mft") {
                words >> cluster >> mirrorBytes >> mftBytes >> runs;
                std::istringstream parts(runs);
                for (std::string part; std::getline(parts, part, ',');) {
                    const size_t colon = part.find(':');
                    mftRuns.emplace_back(std::stoll(part.substr(0, colon)),
                                         std::stoll(part.substr(colon + 1)));
                }
            }
        }
        ASSERT_GT(cluster, 0);
        ASSERT_FALSE(mftRuns.empty());
        mftAt = kv::GetLE64(image.data() + 0x30) * cluster;
    }

    // The records the mirror and the records right after it reach: those
    // of $MFT's first run.
    int64_t reachedWithoutRecordZero() const {
        return mftRuns.front().second * cluster / kRecordSize;
    }

    void mount(const std::vector<uint8_t>& data) {
        volume.reset();
        disk = std::make_unique<kvtest::TVecDisk>(data.size());
        disk->data = data;
        volume = kvtest::MountNtfs(disk.get());
        ASSERT_NE(volume, nullptr);
    }

    // Every file below the folders of the root, by path.
    static std::map<std::string, TVolumeItem*> files(TVolumeItem* root) {
        std::map<std::string, TVolumeItem*> found;
        root->addChildren(0, 0);
        for (uint32_t i = 0; i < root->getChildCount(true); ++i) {
            TVolumeItem* folder = root->getChild(i, true);
            if (!folder->isContainer() || folder->getName().starts_with("$")) {
                continue;
            }
            folder->addChildren(0, 0);
            for (uint32_t j = 0; j < folder->getChildCount(true); ++j) {
                TVolumeItem* item = folder->getChild(j, true);
                found["/" + folder->getName() + "/" + item->getName()] = item;
            }
        }
        return found;
    }

    static std::string through(int64_t mft) {
        return "its record " + std::to_string(mft) +
               " was reached only through the runs of the damaged $MFT record 0";
    }

    // The volume's one warning (errors name the folders whose entries
    // could not be read).
    std::string warning() const {
        std::vector<std::string> warnings;
        for (const kv::TVolumeNotice& n : volume->notices()) {
            if (!n.error) {
                warnings.push_back(n.text);
            }
        }
        EXPECT_EQ(warnings.size(), 1u);
        return warnings.empty() ? std::string() : warnings[0];
    }

    // Where record mft of the fixture's $MFT lies in the image.
    size_t recordAt(int64_t mft) const {
        int64_t vcn = mft * kRecordSize / cluster;
        for (const auto& [lcn, length] : mftRuns) {
            if (vcn < length) {
                return static_cast<size_t>((lcn + vcn) * cluster + mft * kRecordSize % cluster);
            }
            vcn -= length;
        }
        return 0;
    }

    std::unique_ptr<kvtest::TNtfsFixture> fixture;
    kv::TFileSystemRegistrySnapshot registry;
    std::vector<uint8_t> image;
    std::unique_ptr<kvtest::TVecDisk> disk;
    std::unique_ptr<kv::TNTFSVolume> volume;
    int64_t cluster = 0;
    int64_t mirrorBytes = 0;
    int64_t mftBytes = 0;
    std::vector<std::pair<int64_t, int64_t>> mftRuns;  // first LCN, clusters
    size_t mftAt = 0;
};

TEST_F(NtfsDamagedRecordZero, FilesInFurtherRunsAreReadAndNamed) {
    for (const std::string name : {"baadmft", "baadmft2"}) {
        SCOPED_TRACE(name);
        load(name);
        mount(image);
        const int64_t reached = reachedWithoutRecordZero();
        std::map<std::string, TVolumeItem*> listed = files(volume->getRootItem());
        int64_t named = 0;
        for (const auto& e : fixture->manifest.entries) {
            if (e.deleted || e.directory) {
                continue;
            }
            TVolumeItem* item = listed[e.path];
            ASSERT_NE(item, nullptr) << e.path;
            EXPECT_EQ(kvtest::ContentMd5(item), e.md5) << e.path;
            EXPECT_EQ(item->savedDataDoubt(), e.mft >= reached ? through(e.mft) : "") << e.path;
            named += e.mft >= reached ? 1 : 0;
        }
        EXPECT_GT(named, 0);
        EXPECT_EQ(volume->notices().size(), 1u);
        EXPECT_EQ(warning(), kMirrorUsed + std::to_string(mirrorBytes / kRecordSize) +
                                 " records, and " +
                                 std::to_string(reached - mirrorBytes / kRecordSize) +
                                 " more records were found right after them; the damaged record 0 "
                                 "itself gives " +
                                 std::to_string(mftBytes / kRecordSize - reached) +
                                 " more records in further runs, each read only where it is a FILE "
                                 "record with its own number, and the files found through them are "
                                 "named");
        volume.reset();
    }
}

TEST_F(NtfsDamagedRecordZero, DeletedFilesScanFindsAndNamesThoseInFurtherRuns) {
    load("baadmft");
    disk = std::make_unique<kvtest::TVecDisk>(image.size());
    disk->data = image;
    kv::TRecovery engine;
    ASSERT_TRUE(engine.setDisk(disk.get()));
    engine.openDiskAsVolume(true);
    engine.FScanType = kv::scanDeletedFiles;
    engine.FFileSystems = kv::fileSystemBit(kv::fsNTFS);
    engine.getScanParams()->setScanRangePercent(*engine.getDisk(), 0, 100);
    engine.doScan();
    TVolumeItem* deleted = nullptr;
    for (size_t v = 0; v < engine.getVolumeCount(); ++v) {
        if (engine.getVolume(v)->getName().starts_with("NTFS deleted volume of")) {
            deleted = engine.getVolume(v)->getRootItem();
        }
    }
    ASSERT_NE(deleted, nullptr);
    const std::map<std::string, TVolumeItem*> found = files(deleted);
    int64_t named = 0;
    for (const auto& e : fixture->manifest.entries) {
        if (!e.deleted) {
            continue;
        }
        const auto it = found.find(e.path);
        ASSERT_NE(it, found.end()) << e.path;
        EXPECT_TRUE(it->second->hasStatus(kv::DELETED)) << e.path;
        EXPECT_EQ(kvtest::ContentMd5(it->second), e.md5) << e.path;
        EXPECT_EQ(it->second->savedDataDoubt(),
                  e.mft >= reachedWithoutRecordZero() ? through(e.mft) : "")
            << e.path;
        named += e.mft >= reachedWithoutRecordZero() ? 1 : 0;
    }
    EXPECT_EQ(named, 1);
    engine.setDisk(nullptr);
}

// What the damaged record gives is taken only where it holds: a record in
// its further runs with another number is not read (and not taken by the
// map of the folders' records), runs that do not agree with the mirror's
// are not taken at all, and a mirror as current as $MFT leaves nothing to
// take.
TEST_F(NtfsDamagedRecordZero, ItsRunsAndRecordsAreTakenOnlyWhereTheyHold) {
    load("baadmft");
    const int64_t reached = reachedWithoutRecordZero();
    const kvtest::TManifestEntry& moved = fixture->manifest.byPath("/more/file9.txt");
    ASSERT_GE(moved.mft, reached);
    const size_t movedAt = recordAt(moved.mft);
    ASSERT_EQ(kv::GetLE32(image.data() + movedAt + 0x2C), moved.mft);
    const int64_t mirrorLcn = static_cast<int64_t>(kv::GetLE64(image.data() + 0x38));

    // The first run's LCN field in the damaged record's $DATA run list.
    const uint8_t* record = image.data() + mftAt;
    size_t runLcnAt = 0;
    for (size_t a = kv::GetLE16(record + 0x14); kv::GetLE32(record + a) != 0xFFFFFFFF;
         a += kv::GetLE32(record + a + 4)) {
        if (kv::GetLE32(record + a) == 0x80 && record[a + 8] == 1) {
            const size_t runs = a + kv::GetLE16(record + a + 0x20);
            runLcnAt = mftAt + runs + 1 + (record[runs] & 0x0F);
            break;
        }
    }
    ASSERT_NE(runLcnAt, 0u);

    const std::string pastEnd = " lies past the end of $MFT as its mirror gives it";
    struct TCase {
        std::string damage;
        bool takesFurtherRuns;
    };
    for (const TCase& c : {TCase{"another number", true}, TCase{"runs that disagree", false},
                           TCase{"current mirror", false}}) {
        SCOPED_TRACE(c.damage);
        std::vector<uint8_t> copy = image;
        if (c.damage == "another number") {
            kv::PutLE32(copy.data() + movedAt + 0x2C, static_cast<uint32_t>(moved.mft + 1000));
        } else if (c.damage == "runs that disagree") {
            ++copy[runLcnAt];
        } else {
            std::memcpy(copy.data() + mirrorLcn * cluster, copy.data() + mftAt, 4 * kRecordSize);
            std::memcpy(copy.data() + mirrorLcn * cluster, "FILE", 4);
        }
        mount(copy);
        const std::map<std::string, TVolumeItem*> listed = files(volume->getRootItem());
        for (const auto& e : fixture->manifest.entries) {
            if (e.deleted || e.directory) {
                continue;
            }
            SCOPED_TRACE(e.path);
            TVolumeItem* item = listed.at(e.path);
            const std::string record = "its record " + std::to_string(e.mft);
            if (e.mft < reached || c.damage == "current mirror") {
                EXPECT_EQ(kvtest::ContentMd5(item), e.md5);
                EXPECT_EQ(item->savedDataDoubt(), "");
            } else if (!c.takesFurtherRuns) {
                EXPECT_EQ(item->readFailureReason(), record + pastEnd);
            } else if (e.mft == moved.mft) {
                EXPECT_EQ(item->readFailureReason(),
                          record +
                              ", reached only through the runs of the damaged $MFT record 0, is "
                              "not a FILE record with its own number");
            } else {
                EXPECT_EQ(kvtest::ContentMd5(item), e.md5);
                EXPECT_EQ(item->savedDataDoubt(), through(e.mft));
            }
        }
        const std::string told = warning();
        EXPECT_EQ(told.find("the damaged record 0 itself gives") != std::string::npos,
                  c.takesFurtherRuns)
            << told;
        if (c.damage == "another number") {
            const kv::TNTFSRecordMap* map = volume->recordMap();
            ASSERT_NE(map, nullptr);
            EXPECT_EQ(map->unreadRecords(), 1);
            const std::vector<int64_t>& more = map->childrenOf(moved.parent);
            EXPECT_EQ(std::count(more.begin(), more.end(), moved.mft), 0);
            EXPECT_GT(more.size(), 1u);
        }
        if (c.damage == "current mirror") {
            EXPECT_EQ(told, kMirrorUsed + std::to_string(mftBytes / kRecordSize) + " records");
        }
        volume.reset();
    }
}

}  // namespace
