// The NTFS analyser in the lost-volumes and lost-files scans, on a disk made
// by mkntfs and ntfs-3g (one NTFS partition at sector 2048) and damaged with
// dd: the MBR zeroed, the boot sector and its backup zeroed, the first MFT
// records zeroed, the volume formatted again.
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
#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "fs/ntfs/ntfsanalyser.h"
#include "fs/ntfs/ntfsvolume.h"
#include "support/items.h"
#include "support_ntfs.h"

namespace {

using kv::TVolumeItem;
using kvtest::TManifest;

std::string FixtureDir() {
    return std::string(KV_FIXTURE_DIR) + "/ntfs/";
}

// The value of "volume <first> <sectors> <cluster> <mft lcn>".
std::vector<int64_t> VolumeLine() {
    std::ifstream in(FixtureDir() + "lost.MANIFEST");
    std::string word;
    std::vector<int64_t> values;
    while (in >> word) {
        if (word == "volume") {
            for (int i = 0; i < 4; ++i) {
                int64_t v = 0;
                in >> v;
                values.push_back(v);
            }
        }
    }
    return values;
}

// An image of the lost-volume family, unpacked, with an engine over it.
class TLostImage {
public:
    explicit TLostImage(const std::string& name,
                        const std::string& manifestName = "lost.MANIFEST") {
        kv::registerNTFSFileSystem();
        path = temp.file(name);
        if (!kvtest::UnpackXz(FixtureDir() + name + ".xz", path)) {
            throw std::runtime_error("cannot unpack " + name);
        }
        manifest = kvtest::ReadManifest(FixtureDir() + manifestName);
        disk = std::make_unique<kv::TImageDisk>(path);
    }
    ~TLostImage() { engine.setDisk(nullptr); }

    // Overwrites bytes of the image with zeros (before any scan).
    void zero(int64_t offset, int64_t count) {
        disk.reset();
        {
            std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(offset);
            const std::vector<char> zeros(static_cast<size_t>(count), 0);
            file.write(zeros.data(), count);
        }
        disk = std::make_unique<kv::TImageDisk>(path);
    }

    // Cuts the image after its first bytes (before any scan).
    void cut(int64_t bytes) {
        disk.reset();
        std::filesystem::resize_file(path, static_cast<uintmax_t>(bytes));
        disk = std::make_unique<kv::TImageDisk>(path);
    }

    void scan(kv::TScanType type) {
        ASSERT_TRUE(engine.setDisk(disk.get()));
        engine.FScanType = type;
        engine.FFileSystems = kv::fileSystemBit(kv::fsNTFS);
        engine.doScan();
    }

    // The engine's volumes by name.
    std::map<std::string, kv::TVolume*> volumes() const {
        std::map<std::string, kv::TVolume*> out;
        for (size_t i = 0; i < engine.getVolumeCount(); ++i) {
            out[engine.getVolume(i)->getName()] = engine.getVolume(i);
        }
        return out;
    }

    kvtest::TTempDir temp;
    std::string path;
    TManifest manifest;
    std::unique_ptr<kv::TImageDisk> disk;
    kv::TFileSystemRegistrySnapshot registry;
    kv::TRecovery engine;
};

// The paths below a root that the manifest lists, with how many of its files
// came back with the right bytes.
struct TTreeCheck {
    std::set<std::string> paths;  // every item below the root
    int filesExact = 0;
    int filesMissing = 0;
    std::vector<std::string> wrong;
};

TTreeCheck CheckTree(TVolumeItem* root, const TManifest& manifest) {
    TTreeCheck check;
    std::map<std::string, TVolumeItem*> items;
    kvtest::CollectTree(root, "", items);
    for (const auto& [path, item] : items) {
        check.paths.insert("/" + path);
    }
    for (const auto& e : manifest.entries) {
        if (e.directory) {
            continue;
        }
        const auto it = items.find(e.path.substr(1));
        if (it == items.end()) {
            ++check.filesMissing;
            continue;
        }
        if (kvtest::ItemMd5(*it->second) == e.md5) {
            ++check.filesExact;
        } else {
            check.wrong.push_back(e.path);
        }
    }
    return check;
}

std::set<std::string> ManifestPaths(const TManifest& manifest) {
    std::set<std::string> paths;
    for (const auto& e : manifest.entries) {
        paths.insert(e.path);
    }
    return paths;
}

std::map<int64_t, kv::TPartition*> LostPartitions(kv::TDisk& disk) {
    std::map<int64_t, kv::TPartition*> found;
    kv::TDisk* inner = disk.getInnermostDisk();
    for (int i = 0; i < inner->getPartitionCount(); ++i) {
        auto* p = dynamic_cast<kv::TPartition*>(inner->getPartition(i));
        if (p != nullptr && p->isLost()) {
            found[p->firstBlock] = p;
        }
    }
    return found;
}

}  // namespace

// The partition table is gone; the volume's boot sector and its backup in the
// sector after the volume are whole.
TEST(NtfsLost, LostVolumesScanFindsThePartitionOnce) {
    TLostImage image("lostmbr.img");
    kvtest::TLogCapture log(kv::TLogLevel::INFO);
    image.scan(kv::scanLostVolumes);
    const auto lost = LostPartitions(*image.disk);
    ASSERT_EQ(lost.size(), 1u);
    const std::vector<int64_t> volume = VolumeLine();
    ASSERT_EQ(volume.size(), 4u);
    kv::TPartition* p = lost.begin()->second;
    EXPECT_EQ(p->firstBlock, volume[0]);
    // The volume's sectors and the backup boot sector after them.
    EXPECT_EQ(p->lastBlock, volume[0] + volume[1] - 1);
    EXPECT_EQ(p->getName(), "KVLOST");
    EXPECT_EQ(image.engine.getStatistic()->TotalVolumesFound, 1);
    EXPECT_TRUE(log.sink().HasAny("FindLostVolumesScan: Mount successfull. Volume name=KVLOST"));
    // The backup boot sector is known as the volume's own, never a volume.
    EXPECT_TRUE(
        log.sink().HasAny("is the backup of the volume at " + std::to_string(volume[0] * 512)));
    EXPECT_FALSE(log.sink().HasAny("FindLostVolumesScan: mount error!"));

    // The partition mounts as the volume it stands for.
    kv::TNTFSVolume mounted(p, nullptr);
    ASSERT_TRUE(mounted.mount(true));
    const TTreeCheck check = CheckTree(mounted.getRootItem(), image.manifest);
    EXPECT_EQ(check.filesMissing, 0);
    EXPECT_TRUE(check.wrong.empty());
}

// The boot sector is zeroed with the MBR; the backup in the sector after the
// volume gives the volume at its real start (not a second volume at the
// backup), and the partition mounts through that backup. Also when the
// partition runs to the disk's end, so that the backup is the disk's last
// sector (the usual case).
class NtfsLostBackup : public ::testing::TestWithParam<bool> {};

TEST_P(NtfsLostBackup, LostVolumesScanFindsTheVolumeOfABackupBootSector) {
    TLostImage image("lostboot.img");
    if (GetParam()) {
        const std::vector<int64_t> v = VolumeLine();
        ASSERT_EQ(v.size(), 4u);
        image.cut((v[0] + v[1]) * 512);
    }
    kvtest::TLogCapture log(kv::TLogLevel::INFO);
    image.scan(kv::scanLostVolumes);
    const std::vector<int64_t> volume = VolumeLine();
    ASSERT_EQ(volume.size(), 4u);
    const auto lost = LostPartitions(*image.disk);
    ASSERT_EQ(lost.size(), 1u);
    kv::TPartition* p = lost.begin()->second;
    EXPECT_EQ(p->firstBlock, volume[0]);
    EXPECT_EQ(p->lastBlock, volume[0] + volume[1] - 1);
    EXPECT_EQ(p->getName(), "KVLOST");
    EXPECT_TRUE(
        log.sink().HasAny("is the backup of a lost volume at " + std::to_string(volume[0] * 512)));

    kv::TNTFSVolume mounted(p, nullptr);
    ASSERT_TRUE(mounted.mount(true));
    EXPECT_TRUE(log.sink().Has(kv::TLogLevel::WARNING, "mounted with its backup"));
    const TTreeCheck check = CheckTree(mounted.getRootItem(), image.manifest);
    EXPECT_EQ(check.filesMissing, 0);
    EXPECT_TRUE(check.wrong.empty());
}

INSTANTIATE_TEST_SUITE_P(DiskEnds, NtfsLostBackup, ::testing::Values(false, true),
                         [](const auto& info) {
                             return std::string(info.param ? "AtTheBackup" : "Later");
                         });

// $MFT's first four records are zeroed; $MFTMirr keeps their copy, which the
// mount takes (as chkdsk would): the volume and its name are back, and every
// file with it.
TEST(NtfsLost, MountTakesTheFirstRecordsFromTheMirror) {
    TLostImage image("lostmbr.img");
    const std::vector<int64_t> volume = VolumeLine();
    ASSERT_EQ(volume.size(), 4u);
    const int64_t volumeOfs = volume[0] * 512;
    image.zero(volumeOfs + volume[3] * volume[2], 4 * 1024);
    ASSERT_TRUE(image.disk->open(false));
    kv::TPartition part("p", image.disk.get(), volume[0], volume[0] + volume[1] - 1);
    kvtest::TLogCapture log(kv::TLogLevel::INFO);
    kv::TNTFSVolume mounted(&part, nullptr);
    ASSERT_TRUE(mounted.mount(true));
    EXPECT_TRUE(log.sink().Has(kv::TLogLevel::WARNING, "taking records 0 to 3 from $MFTMirr"));
    EXPECT_EQ(mounted.getName(), "KVLOST");
    const TTreeCheck check = CheckTree(mounted.getRootItem(), image.manifest);
    EXPECT_EQ(check.paths, ManifestPaths(image.manifest));
    EXPECT_EQ(check.filesMissing, 0);
    EXPECT_TRUE(check.wrong.empty());
    image.disk->close();
}

// A deleted-files scan needs a mounted volume: on one that does not mount it
// says so and counts an error, rather than finding 0 items with success.
TEST(NtfsLost, DeletedFilesScanOfAVolumeThatDoesNotMountSaysSo) {
    TLostImage image("lostboth.img");
    kvtest::TLogCapture log(kv::TLogLevel::INFO);
    image.scan(kv::scanDeletedFiles);
    EXPECT_TRUE(log.sink().Has(kv::TLogLevel::ERROR, "no file system could be mounted"));
    EXPECT_EQ(image.engine.getFatalErrorCounter(), 1);
}

// Without its boot sector (and without the backup as well) the volume is
// rebuilt from its row of system records: $MFT gives the offset, the root
// folder's index the cluster size.
TEST(NtfsLost, LostFilesScanRebuildsTheVolumeFromItsSystemRecords) {
    for (const char* name : {"lostboot.img", "lostboth.img"}) {
        SCOPED_TRACE(name);
        TLostImage image(name);
        kvtest::TLogCapture log(kv::TLogLevel::INFO);
        image.scan(kv::scanLostFiles);
        const auto volumes = image.volumes();
        ASSERT_EQ(volumes.count("KVLOST"), 1u);
        kv::TVolume* volume = volumes.at("KVLOST");
        EXPECT_EQ(volume->getDiskOffset(), VolumeLine()[0] * 512);
        EXPECT_TRUE(volume->hasFlags(kv::flag_bsrebuilt));
        EXPECT_TRUE(log.sink().HasAny("(rebuilt from sysfilelist) to reconstructedVolumes list"));
        const TTreeCheck check = CheckTree(volume->getRootItem(), image.manifest);
        // The same tree as the original's, every file byte-exact.
        EXPECT_EQ(check.paths, ManifestPaths(image.manifest));
        EXPECT_EQ(check.filesMissing, 0);
        EXPECT_TRUE(check.wrong.empty()) << check.wrong.front();
        EXPECT_TRUE(volume->getRootItem()->hasStatus(kv::LOST));
    }
}

// The first 16 records of $MFT are zeroed as well: no row of system records
// is left (the mirror holds only the first four), so the volume is rebuilt
// from a folder's first index block and that folder's record, and the pooled
// records are placed in it under their folders.
TEST(NtfsLost, LostFilesScanWithoutSystemRecordsRebuildsFromIndexBlocks) {
    TLostImage image("lostmft.img");
    kvtest::TLogCapture log(kv::TLogLevel::INFO);
    image.scan(kv::scanLostFiles);
    const auto volumes = image.volumes();
    ASSERT_EQ(volumes.size(), 1u);
    ASSERT_EQ(volumes.count("NTFS FS rebuilt at block 2048"), 1u);
    kv::TVolume* volume = volumes.begin()->second;
    EXPECT_EQ(volume->getDiskOffset(), VolumeLine()[0] * 512);
    EXPECT_EQ(volume->getAllocBlockSize(), static_cast<uint32_t>(VolumeLine()[2]));
    EXPECT_TRUE(volume->hasFlags(kv::flag_fsreconstructed));
    EXPECT_TRUE(log.sink().HasAny("ReconstructVolumes: 1 volumes reconstructed"));
    const TTreeCheck check = CheckTree(volume->getRootItem(), image.manifest);
    // Every one of the fixture's 66 files comes back with its path and bytes.
    EXPECT_EQ(check.filesExact, 66);
    EXPECT_EQ(check.paths, ManifestPaths(image.manifest));
}

// The record of /docs/sub is lost too: its files and its subfolder hang
// under a substitute folder named by its number, listed under the root.
TEST(NtfsLost, RecordsWhoseFolderIsLostHangUnderASubstitute) {
    TLostImage image("lostmft.img");
    const TManifest& m = image.manifest;
    const std::vector<int64_t> volume = VolumeLine();
    const int64_t sub = m.byPath("/docs/sub").mft;
    image.zero(volume[0] * 512 + volume[3] * volume[2] + sub * 1024, 1024);
    image.scan(kv::scanLostFiles);
    const auto volumes = image.volumes();
    ASSERT_EQ(volumes.size(), 1u);
    TVolumeItem* root = volumes.begin()->second->getRootItem();
    const std::string substitute = "MFT " + std::to_string(sub);
    for (const auto& e : m.entries) {
        if (e.path.rfind("/docs/sub/", 0) != 0) {
            continue;
        }
        SCOPED_TRACE(e.path);
        TVolumeItem* item = kvtest::FindItem(root, substitute + e.path.substr(9));
        ASSERT_NE(item, nullptr);
        if (!e.directory) {
            EXPECT_EQ(kvtest::ItemMd5(*item), e.md5);
        }
    }
    EXPECT_EQ(kvtest::FindItem(root, "docs/sub"), nullptr);
    EXPECT_NE(kvtest::FindItem(root, "docs/readme.txt"), nullptr);
}

// "mkntfs -Q" over the filled volume: a new, empty root, but the old records
// beyond the new $MFT's first ones survive and come back in the volume.
TEST(NtfsLost, ReformattedVolumeGivesBackTheRecordsThatSurvived) {
    TLostImage image("reformat.img");
    image.scan(kv::scanLostFiles);
    const auto volumes = image.volumes();
    ASSERT_EQ(volumes.size(), 1u);
    ASSERT_EQ(volumes.count("KVNEW"), 1u);
    const TTreeCheck check = CheckTree(volumes.at("KVNEW")->getRootItem(), image.manifest);
    EXPECT_EQ(check.filesExact, 66);
    EXPECT_EQ(check.paths, ManifestPaths(image.manifest));
}

// "mkntfs -Q" over a volume with deleted files and a deleted folder: their
// records come back under their old folders, byte for byte, and stay
// deleted; the records of the files that were live are not.
TEST(NtfsLost, ReformattedVolumeListsDeletedFilesUnderTheirFolders) {
    TLostImage image("refdel.img", "refdel.MANIFEST");
    image.scan(kv::scanLostFiles);
    const auto volumes = image.volumes();
    ASSERT_EQ(volumes.count("KVNEW"), 1u);
    TVolumeItem* root = volumes.at("KVNEW")->getRootItem();
    const TTreeCheck check = CheckTree(root, image.manifest);
    EXPECT_EQ(check.filesExact, 11) << ::testing::PrintToString(check.wrong);
    for (const auto& e : image.manifest.entries) {
        SCOPED_TRACE(e.path);
        TVolumeItem* item = kvtest::FindItem(root, e.path.substr(1));
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->isDeleted(), e.deleted);
    }
}

// Wiping a lost file of the reformatted volume: its record and the entry its
// old folder's index still lists are overwritten, nothing else.
TEST(NtfsLost, WipingALostFileTakesItsNameOutOfItsFoldersIndex) {
    TLostImage image("reformat.img");
    const std::vector<uint8_t> original = kvtest::ReadWholeFile(image.path);
    kvtest::TVecDisk disk(original.size());
    disk.data = original;
    disk.writable = true;
    ASSERT_TRUE(image.engine.setDisk(&disk));
    image.engine.FScanType = kv::scanLostFiles;
    image.engine.FFileSystems = kv::fileSystemBit(kv::fsNTFS);
    image.engine.doScan();
    const auto volumes = image.volumes();
    ASSERT_EQ(volumes.count("KVNEW"), 1u);
    auto* item = dynamic_cast<kv::TNTFSVolumeItem*>(
        kvtest::FindItem(volumes.at("KVNEW")->getRootItem(), "docs/readme.txt"));
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(item->hasStatus(kv::LOST));
    ASSERT_NE(item->getFileRecord(), nullptr);
    const int64_t record = item->getFileRecord()->diskOffset;
    // Its data clusters, free in the volume formatted over it, go too.
    std::vector<std::pair<int64_t, int64_t>> clusters;
    ASSERT_NE(item->getFileRecord()->mainData, nullptr);
    item->getFileRecord()->loadBodies();
    const kv::TExtentList& runs = item->getFileRecord()->mainData->extents();
    for (const kv::TExtent& run : runs.runs()) {
        if (!run.isSparse()) {
            clusters.emplace_back(
                volumes.at("KVNEW")->getDiskOffset() + run.physical * runs.unitSize(),
                run.length * runs.unitSize());
        }
    }
    ASSERT_FALSE(clusters.empty());
    std::vector<uint8_t> pattern(65536, 0xAA);
    kv::TWipeParams params(pattern.data(), static_cast<int64_t>(pattern.size()), 0);
    kvtest::TLogCapture log(kv::TLogLevel::INFO);
    EXPECT_EQ(item->wipe(params), 0);
    EXPECT_TRUE(log.sink().HasAny("Wipe: 1 index entries naming MFTNo=" +
                                  std::to_string(image.manifest.byPath("/docs/readme.txt").mft)));
    image.engine.setDisk(nullptr);

    // "readme.txt" as a $FILE_NAME key holds it: gone from the disk.
    std::vector<uint8_t> name = {10, 0};
    for (char c : std::string("readme.txt")) {
        name.push_back(static_cast<uint8_t>(c));
        name.push_back(0);
    }
    const auto count = [&](const std::vector<uint8_t>& in) {
        int n = 0;
        for (auto at = in.begin();
             (at = std::search(at, in.end(), name.begin() + 2, name.end())) != in.end(); ++at) {
            n += *(at - 2) == 10 && *(at - 1) <= 3 ? 1 : 0;
        }
        return n;
    };
    EXPECT_GE(count(original), 2);  // the record and the folder's index entry
    EXPECT_EQ(count(disk.data), 0);
    // Besides the record, only bytes of the folder's record changed.
    const int64_t folder = VolumeLine()[0] * 512 + VolumeLine()[3] * VolumeLine()[2] +
                           image.manifest.byPath("/docs").mft * 1024;
    const bool clean = kvtest::OnlyRangesChanged(disk.data, original, clusters, 0xAA,
                                                 {{record, 1024}, {folder, 1024}});
    for (size_t i = 0; !clean && i < original.size(); ++i) {
        const auto at = static_cast<int64_t>(i);
        const bool inClusters = std::any_of(clusters.begin(), clusters.end(), [at](auto run) {
            return at >= run.first && at < run.first + run.second;
        });
        if (inClusters) {
            EXPECT_EQ(disk.data[i], 0xAA) << "byte " << i << " of the data";
        }
        const bool allowed = inClusters || (at >= record && at < record + 1024) ||
                             (at >= folder && at < folder + 1024);
        if (!allowed && disk.data[i] != original[i]) {
            ADD_FAILURE() << "byte " << i << " changed";
            break;
        }
    }
}
