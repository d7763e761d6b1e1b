// The FAT analyser in the engine's scans: lost partitions from boot sectors,
// lost volumes rebuilt from found directories after the boot sector and the
// FATs were lost or the volume was quick-formatted, the deleted-files scan of
// a mounted volume, and damaged or hostile directory blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "disks/disks.h"
#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "fs/fat/support_fat.h"
#include "support/logcapture.h"
#include "support/lostpartitions.h"
#include "support/nameclash.h"
#include "support/tempdir.h"

using namespace kv;
using namespace kvtest;

namespace {

constexpr const char* kLostFolder = "fatlost";

struct TLostFile {
    bool deleted = false;
    bool fragmented = false;
    int64_t size = 0;
    std::string md5;
    std::string path;
};

std::vector<TLostFile> LostFiles(const std::string& image) {
    std::vector<TLostFile> files;
    for (const auto& f : FixtureRows(kLostFolder, image + ".files", 5)) {
        TLostFile file{f[0] == "deleted", f[1] == "fragmented", std::stoll(f[2]), f[3], f[4]};
        // As the reader shows it: names sanitised, and a deleted short
        // entry has lost its first character.
        file.path = ShownPath(file.path);
        if (file.deleted) {
            const size_t slash = file.path.rfind('/');
            file.path[slash == std::string::npos ? 0 : slash + 1] = '_';
        }
        files.push_back(file);
    }
    return files;
}

// Damage as dd conv=notrunc does it: count sectors of 512 bytes zeroed.
void ZeroSectors(const std::string& path, int64_t first, int64_t count) {
    std::fstream image(path, std::ios::in | std::ios::out | std::ios::binary);
    image.seekp(first * 512);
    const std::vector<char> zeros(static_cast<size_t>(count) * 512, 0);
    image.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    ASSERT_TRUE(image.good()) << path;
}

int64_t InfoValue(const std::string& image, const std::string& key) {
    const auto values = FixtureKeyValues(kLostFolder, image + ".info");
    if (const auto it = values.find(key); it != values.end()) {
        return std::stoll(it->second);
    }
    ADD_FAILURE() << "no " << key << " in " << image << ".info";
    return -1;
}

// An engine with the FAT reader and analyser only, scanning the disk on the
// test's thread.
class TFATScan {
public:
    TFATScan() { registerFATFileSystem(); }

    void run(TDisk* disk, TScanType type) {
        ASSERT_TRUE(engine.setDisk(disk));
        engine.FScanType = type;
        engine.FFileSystems = fileSystemBit(fsFAT);
        engine.setOption(true, ropt_DetDelInLostFileScan);
        engine.doScan();
    }

    TFileSystemRegistrySnapshot registry;
    TRecovery engine;
};

// How many of the fixture's files came back byte-exact (fragmented ones: to
// their length), looked up by the path where rebuilt() says each one is.
template <typename PathOf>
int CountRecovered(TVolumeItem* root, const std::vector<TLostFile>& files, PathOf rebuilt) {
    int recovered = 0;
    for (const TLostFile& f : files) {
        const std::string path = rebuilt(f.path);
        SCOPED_TRACE(path);
        if (path.empty()) {
            continue;
        }
        TVolumeItem* item = FindItem(root, path);
        if (item == nullptr) {
            ADD_FAILURE() << "not found";
            continue;
        }
        EXPECT_EQ(item->getSize(), f.size);
        EXPECT_EQ(item->hasStatus(DELETED), f.deleted);
        std::vector<uint8_t> content;
        if (!ReadAll(item, content)) {
            ADD_FAILURE() << "not read to the length the entry gives";
            continue;
        }
        if (f.fragmented) {
            ++recovered;  // read as contiguous clusters: only the length is known
        } else {
            EXPECT_EQ(Md5Hex(content), f.md5);
            recovered += Md5Hex(content) == f.md5 ? 1 : 0;
        }
    }
    return recovered;
}

}  // namespace

TEST(FATLost, PairGeometry) {
    struct Row {
        uint32_t clusterA;
        int64_t blockA;
        uint32_t clusterB;
        int64_t blockB;
        bool ok;
        int64_t perCluster;
        int64_t dataBlock;
    };
    const Row rows[] = {
        {10, 1000, 20, 1080, true, 8, 936},        // the worked example
        {20, 1080, 10, 1000, true, 8, 936},        // either order
        {10, 1000, 20, 1030, false, 0, 0},         // 3 blocks per cluster
        {10, 1000, 20, 1020, true, 2, 984},        //
        {100, 10, 110, 20, false, 0, 0},           // data area before block 0
        {2, 5000, 4, 5016, true, 8, 5000},         // data area ...
        {2, 10000, 4, 10016, false, 0, 0},         // ... and one past the disk
        {10, 1000, 10, 1080, false, 0, 0},         // the same cluster
        {0, 1000, 20, 1080, false, 0, 0},          // no "." entry
        {10, 1000, 20, 1000 + 2560, false, 0, 0},  // 256 blocks per cluster
        {10, 1080, 20, 1000, false, 0, 0},         // clusters run backwards
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message()
                     << r.clusterA << "@" << r.blockA << " " << r.clusterB << "@" << r.blockB);
        TFATPairGeometry g;
        ASSERT_EQ(FATPairGeometry(r.clusterA, r.blockA, r.clusterB, r.blockB, 10000, g), r.ok);
        if (r.ok) {
            EXPECT_EQ(g.blocksPerCluster, r.perCluster);
            EXPECT_EQ(g.dataAreaBlock, r.dataBlock);
        }
    }
}

// The partition-table entry of a FAT16 volume at sector 2048 was zeroed.
TEST(FATLost, LostVolumesScanAddsTheFAT16Partition) {
    TTempDir dir;
    const std::string path = UnpackFixture(kLostFolder, "mbr16.img", dir);
    ASSERT_FALSE(path.empty());
    TImageDisk disk(path);
    TLogCapture log(TLogLevel::INFO);
    TFATScan scan;
    scan.run(&disk, scanLostVolumes);

    const auto lost = LostPartitions(disk);
    ASSERT_EQ(lost.size(), 1u);
    TPartition* p = lost.begin()->second;
    EXPECT_EQ(p->firstBlock, 2048);
    // The volume's sectors, the last one inclusive.
    EXPECT_EQ(p->lastBlock, 2048 + InfoValue("mbr16.img", "volume_sectors") - 1);
    EXPECT_EQ(p->getName(), "LOST16");
    EXPECT_TRUE(log.sink().HasAny("adding lost volume at block: 2048"));
    EXPECT_EQ(scan.engine.getStatistic()->TotalVolumesFound, 1);

    // The partition mounts as the volume it stands for.
    TMounted m = MountDisk(std::make_unique<TPartition>("p", &disk, p->firstBlock, p->lastBlock));
    ASSERT_TRUE(m.ok);
    EXPECT_NE(FindItem(m.root(), "NOTE.TXT"), nullptr);
}

// FAT32 keeps a copy of its boot sector six sectors in. It stands for the
// same volume: one lost partition, at the volume's start, whether the main
// boot sector is there or zeroed (then the partition mounts from the copy).
TEST(FATLost, LostVolumesScanTakesTheFAT32BackupBootSectorForItsVolume) {
    for (const bool zeroed : {false, true}) {
        SCOPED_TRACE(zeroed ? "boot sector zeroed" : "boot sector kept");
        TTempDir dir;
        const std::string path = UnpackFixture(kLostFolder, "mbr32.img", dir);
        ASSERT_FALSE(path.empty());
        if (zeroed) {
            ZeroSectors(path, 2048, 1);
        }
        TImageDisk disk(path);
        TFATScan scan;
        TLogCapture log(TLogLevel::DEBUG);
        scan.run(&disk, scanLostVolumes);
        // The copy probed as a volume of its own is no fault of a healthy
        // volume: nothing is logged as an error or a warning.
        if (!zeroed) {
            for (const auto& [level, text] : log.sink().Lines()) {
                EXPECT_TRUE(level != TLogLevel::ERROR && level != TLogLevel::WARNING)
                    << LogLevelName(level) << ": " << text;
            }
        }

        const int64_t sectors = InfoValue("mbr32.img", "volume_sectors");
        const auto lost = LostPartitions(disk);
        ASSERT_EQ(lost.size(), 1u);
        ASSERT_EQ(lost.count(2048), 1u);
        EXPECT_EQ(lost.at(2048)->lastBlock, 2048 + sectors - 1);
        EXPECT_EQ(lost.at(2048)->getName(), "LOST32");
        EXPECT_EQ(scan.engine.getStatistic()->TotalVolumesFound, 1);

        TMounted real =
            MountDisk(std::make_unique<TPartition>("r", &disk, 2048, 2048 + sectors - 1));
        ASSERT_TRUE(real.ok);
        EXPECT_NE(FindItem(real.root(), "NOTE.TXT"), nullptr);
    }
}

// Boot sector, FSInfo, backup and both FATs zeroed: the directories place the
// data area, and the volume comes back with its folders.
TEST(FATLost, LostFilesScanRebuildsAVolumeWithoutBootSectorOrFAT) {
    TTempDir dir;
    const std::string path = UnpackFixture(kLostFolder, "lost32.img", dir);
    ASSERT_FALSE(path.empty());
    TImageDisk disk(path);
    TLogCapture log(TLogLevel::INFO);
    TFATScan scan;
    scan.run(&disk, scanLostFiles);

    ASSERT_EQ(scan.engine.getVolumeCount(), 1u);
    auto* volume = dynamic_cast<TFATVolume*>(scan.engine.getVolume(0));
    ASSERT_NE(volume, nullptr);
    EXPECT_TRUE(volume->hasFlags(flag_fsreconstructed));
    const int64_t firstData = InfoValue("lost32.img", "first_data_sector");
    EXPECT_EQ(volume->VolDataOfs, firstData * 512);
    EXPECT_EQ(volume->getAllocBlockSize(), 512u);
    EXPECT_EQ(volume->fat, nullptr);
    EXPECT_TRUE(log.sink().HasAny("could not assign FAT to volume"));
    TVolumeItem* root = volume->getRootItem();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->getParent(), scan.engine.getRootItem());
    // Found in the root's label entry.
    EXPECT_EQ(root->getName(), "FILLED");

    // The root has no "." entry, and its folders' ".." entries name it as
    // cluster 0: its entries are the rebuilt root's.
    const std::string top;
    std::map<std::string, TVolumeItem*> tree;
    CollectTree(root, "", tree);
    for (const char* folder : {"DOCS", "PHOTOS", "PHOTOS/2023", "MUSIC", "MUSIC/Live_Sets"}) {
        ASSERT_EQ(tree.count(top + folder), 1u) << folder;
        EXPECT_TRUE(tree.at(top + folder)->isContainer());
    }
    const std::vector<TLostFile> files = LostFiles("lost32.img");
    const int recovered =
        CountRecovered(root, files, [&](const std::string& p) { return top + p; });
    EXPECT_EQ(recovered, static_cast<int>(files.size()));
    std::cout << "lost32: " << recovered << " of " << files.size() << " files came back\n";
}

// mkfs.fat again over the filled volume: the new root is empty, the old
// folders' clusters are still there and give their files back.
TEST(FATLost, LostFilesScanAfterQuickFormat) {
    TTempDir dir;
    const std::string path = UnpackFixture(kLostFolder, "quick32.img", dir);
    ASSERT_FALSE(path.empty());
    TImageDisk disk(path);
    TFATScan scan;
    scan.run(&disk, scanLostFiles);

    ASSERT_EQ(scan.engine.getVolumeCount(), 1u);
    TVolume* volume = scan.engine.getVolume(0);
    EXPECT_EQ(dynamic_cast<TFATVolume*>(volume)->VolDataOfs,
              InfoValue("quick32.img", "first_data_sector") * 512);
    std::map<std::string, TVolumeItem*> tree;
    CollectTree(volume->getRootItem(), "", tree);
    // The old root's entries are gone with it: each top folder's content
    // hangs under the folder of its cluster, the levels below keep names.
    auto rebuilt = [&](const std::string& p) -> std::string {
        const size_t slash = p.find('/');
        if (slash == std::string::npos) {
            return "";  // a file of the old root: its entry was overwritten
        }
        const std::string below = p.substr(slash);
        for (const auto& [shown, item] : tree) {
            if (shown.rfind("OrphanedFolders/Cluster ", 0) == 0 && shown.size() > below.size() &&
                shown.compare(shown.size() - below.size(), below.size(), below) == 0 &&
                std::count(shown.begin(), shown.end(), '/') ==
                    std::count(below.begin(), below.end(), '/') + 1) {
                return shown;
            }
        }
        return "missing " + p;
    };
    const std::vector<TLostFile> files = LostFiles("quick32.img");
    const int recovered = CountRecovered(volume->getRootItem(), files, rebuilt);
    const auto inFolders = std::count_if(files.begin(), files.end(), [](const TLostFile& f) {
        return f.path.find('/') != std::string::npos;
    });
    EXPECT_EQ(recovered, inFolders);
    std::cout << "quick32: " << recovered << " of " << files.size() << " files came back\n";
    EXPECT_EQ(tree.count("OrphanedFolders/Cluster 0/readme.txt"), 0u);
}

// A deleted-files scan of a FAT volume lists its deleted files with their
// names and folders, beside its live ones.
TEST(FATLost, DeletedFilesScanListsTheVolumeWithItsDeletedFiles) {
    TTempDir dir;
    const std::string path = UnpackImage("fat16.img", dir);
    ASSERT_FALSE(path.empty());
    TImageDisk disk(path);
    TFATScan scan;
    scan.run(&disk, scanDeletedFiles);

    // The deleted folder, whose own cluster lies where the boot sector
    // places it, is listed by the volume and not rebuilt a second time.
    EXPECT_EQ(scan.engine.getVolumeCount(), 1u);
    TVolumeItem* result = scan.engine.getRootItem();
    ASSERT_NE(result, nullptr);
    TVolumeItem* volumeRoot = FindItem(result, "KVFAT16");
    ASSERT_NE(volumeRoot, nullptr);
    int deleted = 0;
    for (const TFixtureEntry& e : FixtureFiles("fat16.img")) {
        std::string shown = ShownPath(e.path);
        if (e.deleted) {
            // A deleted short entry has lost its first character; these
            // have long names, which keep it.
        }
        SCOPED_TRACE(shown);
        TVolumeItem* item = FindItem(volumeRoot, shown);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->hasStatus(DELETED), e.deleted);
        if (e.deleted && !e.folder && e.md5 != "-") {
            ++deleted;
            EXPECT_EQ(ItemMd5(*item), e.md5);
        }
    }
    EXPECT_EQ(deleted, 3);
}

// folders32.img with its boot sector and the backup zeroed: the FATs are
// found (mkfs.fat ends the root's chain with 0x0FFFFFF8), so the folder of
// 60 entries, whose clusters lie between its files', keeps all of them, the
// root's entries are the root's, and the fragmented file follows the FAT.
TEST(FATLost, LostFilesScanKeepsFoldersWholeAlongTheFoundFAT) {
    TTempDir dir;
    const std::string path = UnpackFixture(kLostFolder, "folders32.img", dir);
    ASSERT_FALSE(path.empty());
    ZeroSectors(path, 0, 1);
    ZeroSectors(path, InfoValue("folders32.img", "backup_boot_sector"), 1);
    TImageDisk disk(path);
    TFATScan scan;
    scan.run(&disk, scanLostFiles);

    ASSERT_EQ(scan.engine.getVolumeCount(), 1u);
    auto* volume = dynamic_cast<TFATVolume*>(scan.engine.getVolume(0));
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->VolDataOfs, InfoValue("folders32.img", "first_data_sector") * 512);
    ASSERT_NE(volume->fat, nullptr);
    EXPECT_EQ(volume->fat->fatType, FAT32);

    std::map<std::string, TVolumeItem*> tree;
    CollectTree(volume->getRootItem(), "", tree);
    ASSERT_EQ(tree.count("MANY"), 1u);
    EXPECT_EQ(tree.at("MANY")->getChildCount(true), 60u);
    EXPECT_EQ(tree.count("OrphanedFolders"), 0u);
    int exact = 0;
    const std::vector<TLostFile> files = LostFiles("folders32.img");
    for (const TLostFile& f : files) {
        SCOPED_TRACE(f.path);
        TVolumeItem* item = FindItem(volume->getRootItem(), f.path);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(ItemMd5(*item), f.md5);
        exact += ItemMd5(*item) == f.md5 ? 1 : 0;
    }
    std::cout << "folders32 without boot sectors: " << exact << " of " << files.size()
              << " files exact\n";
}

// A FAT12 volume whose boot sector and FATs are gone, rebuilt from its
// folders: long names that clash once made valid (a blank, a parenthesis)
// are saved each with its own bytes, the one whose name had to change
// numbered.
TEST(FATLost, RebuiltFoldersSaveFilesWhoseNamesClashWithTheirOwnBytes) {
    TTempDir dir;
    const std::string path = UnpackFixture(kLostFolder, "names12.img", dir);
    ASSERT_FALSE(path.empty());
    TImageDisk disk(path);
    TFATScan scan;
    scan.run(&disk, scanLostFiles);
    ASSERT_EQ(scan.engine.getVolumeCount(), 1u);
    // The root is not found: the first folder hangs under the orphans by its
    // cluster, the folder within it in its place.
    TVolumeItem* sub =
        FindItem(scan.engine.getVolume(0)->getRootItem(), "OrphanedFolders/Cluster 2");
    ASSERT_NE(sub, nullptr);
    std::vector<uint8_t> buffer(4096);
    TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
    params.DestinationFolder = dir.file("out");
    params.CurrentFolder = params.DestinationFolder + "/";
    ASSERT_TRUE(ForceDirectoriesUNC(params.CurrentFolder));
    ASSERT_TRUE(sub->saveItem(params));
    EXPECT_EQ(params.ErrorCount, 0);
    ExpectClashesSaved(dir.file("out/Cluster_2"), {"x y", "x_y"});
    ExpectClashesSaved(dir.file("out/Cluster_2/TWO"), {"p(1).txt", "p[1].txt"});
}

// A volume without a partition table whose boot sector was zeroed mounts
// from the backup boot sector and gives every file.
TEST(FATLost, MountFromTheBackupBootSector) {
    TTempDir dir;
    const std::string path = UnpackFixture(kLostFolder, "folders32.img", dir);
    ASSERT_FALSE(path.empty());
    ZeroSectors(path, 0, 1);
    TMounted m = MountDisk(std::make_unique<TImageDisk>(path));
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.root()->getName(), "FOLDERS");
    for (const TLostFile& f : LostFiles("folders32.img")) {
        SCOPED_TRACE(f.path);
        TVolumeItem* item = FindItem(m.root(), f.path);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(ItemMd5(*item), f.md5);
    }

    // With the backup gone too, nothing stands for the boot sector.
    ZeroSectors(path, InfoValue("folders32.img", "backup_boot_sector"), 1);
    EXPECT_FALSE(MountDisk(std::make_unique<TImageDisk>(path)).ok);
}

// A deleted-files scan of a mounted volume lists it once: its live
// directories are not rebuilt into a second copy of it. The folders of a
// volume formatted over it lie in clusters its FAT has free: they are
// rebuilt beside it.
TEST(FATLost, DeletedFilesScanListsAMountedVolumeOnce) {
    struct Row {
        const char* image;
        size_t volumes;
    };
    for (const Row& r : {Row{"folders32.img", 1}, Row{"quick32.img", 2}}) {
        SCOPED_TRACE(r.image);
        TTempDir dir;
        const std::string path = UnpackFixture(kLostFolder, r.image, dir);
        ASSERT_FALSE(path.empty());
        TImageDisk disk(path);
        TFATScan scan;
        ASSERT_TRUE(scan.engine.setDisk(&disk));
        scan.engine.openDiskAsVolume(true);
        scan.engine.FScanType = scanDeletedFiles;
        scan.engine.FFileSystems = fileSystemBit(fsFAT);
        scan.engine.doScan();
        ASSERT_EQ(scan.engine.getVolumeCount(), r.volumes);
        EXPECT_FALSE(scan.engine.getVolume(0)->hasFlags(flag_fsreconstructed));
        if (r.volumes == 2) {
            TVolume* rebuilt = scan.engine.getVolume(1);
            EXPECT_TRUE(rebuilt->hasFlags(flag_fsreconstructed));
            std::map<std::string, TVolumeItem*> tree;
            CollectTree(rebuilt->getRootItem(), "", tree);
            const bool song = std::any_of(tree.begin(), tree.end(), [](const auto& t) {
                return t.first.find("/Live_Sets/first_set.mp3") != std::string::npos;
            });
            EXPECT_TRUE(song) << "the old folders come back";
        }
    }
}

// A card whose photos lay in one folder, formatted over: no second folder
// pairs with it, the new boot sector places the folder's own cluster where
// it lies, so the volume is rebuilt with that geometry and the photos keep
// their names. Formatted with another cluster size, the boot sector puts
// the cluster elsewhere and no volume is made from it.
TEST(FATLost, ACardFormattedOverKeepsItsOneFoldersNames) {
    std::map<std::string, std::string> photos;
    for (const auto& row : FixtureRows(kLostFolder, "cards.files", 3)) {
        photos[row[2]] = row[1];
    }
    ASSERT_EQ(photos.size(), 8u);
    struct Row {
        const char* image;
        uint32_t folderCluster;  // 0: the folder is not placed
    };
    for (const Row& r : {Row{"card32.img", 3}, Row{"card16.img", 2}, Row{"card12.img", 2},
                         Row{"card32s.img", 0}}) {
        for (const TScanType type : {scanLostFiles, scanDeletedFiles}) {
            SCOPED_TRACE(std::string(r.image) + (type == scanLostFiles ? " lost" : " deleted"));
            TTempDir dir;
            const std::string path = UnpackFixture(kLostFolder, r.image, dir);
            ASSERT_FALSE(path.empty());
            TImageDisk disk(path);
            TFATScan scan;
            ASSERT_TRUE(scan.engine.setDisk(&disk));
            if (type == scanDeletedFiles) {
                scan.engine.openDiskAsVolume(true);
            }
            scan.engine.FScanType = type;
            scan.engine.FFileSystems = fileSystemBit(fsFAT);
            scan.engine.doScan();
            // The mounted (new, empty) volume of the deleted-files scan
            // comes first.
            const size_t mounted = type == scanDeletedFiles ? 1 : 0;
            if (r.folderCluster == 0) {
                EXPECT_EQ(scan.engine.getVolumeCount(), mounted);
                continue;
            }
            ASSERT_EQ(scan.engine.getVolumeCount(), mounted + 1);
            auto* rebuilt = dynamic_cast<TFATVolume*>(scan.engine.getVolume(mounted));
            ASSERT_NE(rebuilt, nullptr);
            EXPECT_TRUE(rebuilt->hasFlags(flag_fsreconstructed));
            TFATVolume fresh(&disk, nullptr);
            ASSERT_TRUE(fresh.mount(false));
            EXPECT_EQ(rebuilt->VolDataOfs, fresh.VolDataOfs);
            EXPECT_EQ(rebuilt->getAllocBlockSize(), fresh.getAllocBlockSize());
            const std::string folder =
                "OrphanedFolders/Cluster " + std::to_string(r.folderCluster) + "/";
            for (const auto& [name, md5] : photos) {
                TVolumeItem* item = FindItem(rebuilt->getRootItem(), folder + name);
                ASSERT_NE(item, nullptr) << name;
                EXPECT_EQ(ItemMd5(*item), md5) << name;
            }
        }
    }
}

namespace {

// A small disk of 512-byte blocks made by hand.
struct THandDisk {
    explicit THandDisk(int64_t blocks) : bytes(static_cast<size_t>(blocks) * 512, 0) {}
    void put(int64_t block, int index, const TEntry& e) {
        std::memcpy(&bytes[static_cast<size_t>(block) * 512 + index * 32], e.data(), e.size());
    }
    // A directory block with its "." and ".." entries and n files.
    void dir(int64_t block, uint32_t self, uint32_t parent, int files, uint32_t firstCluster) {
        put(block, 0, ShortEntry(".", 0x10, self, 0));
        put(block, 1, ShortEntry("..", 0x10, parent, 0));
        for (int i = 0; i < files; ++i) {
            put(block, 2 + i,
                ShortEntry("FILE" + std::to_string(i) + "   TXT", 0x20, firstCluster + i, 100));
        }
    }
    std::vector<uint8_t> bytes;
};

std::unique_ptr<TBytesDisk> Disk(const THandDisk& hand) {
    return std::make_unique<TBytesDisk>(hand.bytes);
}

}  // namespace

// Damaged and hostile directory blocks give no volume and no entry, and end.
TEST(FATLost, HostileDirectoriesGiveNoVolume) {
    struct Row {
        const char* what;
        uint32_t clusterA;
        int64_t blockA;
        uint32_t clusterB;
        int64_t blockB;
    };
    const Row rows[] = {
        {"3 blocks per cluster", 10, 1000, 20, 1030},
        {"data area before the disk", 100, 10, 110, 20},
        {"data area past the disk", 3, 1000, 1000000, 1000 + 999997 * 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        THandDisk hand(2048);
        hand.dir(r.blockA, r.clusterA, 0, 2, 50);
        if (r.blockB < 2048) {
            hand.dir(r.blockB, r.clusterB, 0, 2, 60);
        }
        auto disk = Disk(hand);
        TFATScan scan;
        scan.run(disk.get(), scanLostFiles);
        EXPECT_EQ(scan.engine.getVolumeCount(), 0u);
    }

    // A file whose cluster lies past the end of the disk: no directory.
    THandDisk hand(2048);
    hand.dir(1000, 10, 0, 2, 50);
    hand.put(1000, 4, ShortEntry("FAR     TXT", 0x20, 5000000, 100));
    hand.dir(1080, 20, 0, 2, 60);
    auto disk = Disk(hand);
    TFATScan scan;
    scan.run(disk.get(), scanLostFiles);
    ASSERT_EQ(scan.engine.getVolumeCount(), 0u) << "one directory left: no pair";
    EXPECT_EQ(scan.engine.getStatistic()->TotalFoldersFound, 1);
}

// Folders that name each other as parent, and a folder whose cluster chain
// in the found FAT loops: the tree ends and every entry is listed once.
TEST(FATLost, LoopingFoldersAndChainsEnd) {
    THandDisk hand(1024);
    // A FAT16 at block 4: cluster 10 -> 11 -> 10, and a long chain 20..60
    // so that the block is taken for a FAT.
    auto fat = [&](uint32_t n, uint16_t v) { PutLE16(&hand.bytes[4 * 512 + n * 2], v); };
    fat(0, 0xFFF8);
    fat(1, 0xFFFF);
    fat(10, 11);
    fat(11, 10);
    for (uint32_t c = 20; c < 60; ++c) {
        fat(c, static_cast<uint16_t>(c + 1));
    }
    fat(60, 0xFFFF);
    // Data area at block 102, one block per cluster. Folders A (cluster 30)
    // and B (cluster 40) each hold the other; A also holds LOOP (cluster 10).
    hand.dir(130, 30, 40, 1, 70);
    hand.put(130, 3, ShortEntry("B", 0x10, 40, 0));
    hand.put(130, 4, ShortEntry("LOOP", 0x10, 10, 0));
    hand.dir(140, 40, 30, 1, 80);
    hand.put(140, 3, ShortEntry("A", 0x10, 30, 0));
    // Clusters 10 and 11: full blocks of entries without an end entry; they
    // have no "." entry and are not told apart from a FAT32 root.
    for (int64_t block : {110, 111}) {
        for (int i = 0; i < 16; ++i) {
            std::string base = "L" + std::to_string(block) + "_" + std::to_string(i);
            base.resize(8, ' ');
            hand.put(block, i, ShortEntry(base + "DAT", 0x20, 90, 10));
        }
    }
    auto disk = Disk(hand);
    TFATScan scan;
    scan.run(disk.get(), scanLostFiles);
    ASSERT_EQ(scan.engine.getVolumeCount(), 1u);
    auto* volume = dynamic_cast<TFATVolume*>(scan.engine.getVolume(0));
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->VolDataOfs, 102 * 512);
    ASSERT_NE(volume->fat, nullptr);
    EXPECT_EQ(volume->fat->fatOfs, 4 * 512);

    std::map<std::string, TVolumeItem*> tree;
    CollectTree(volume->getRootItem(), "", tree);
    // A lies in B and B in A: the second link would close the circle, so
    // that folder hangs at the root.
    const bool aInB = tree.count("B/A") == 1 && tree.count("B/A/FILE0.TXT") == 1;
    const bool bInA = tree.count("A/B") == 1 && tree.count("A/B/FILE0.TXT") == 1;
    EXPECT_TRUE(aInB != bInA);
    const std::string a = aInB ? "B/A" : "A";
    // LOOP lists clusters 10 and 11 once each, then its chain ends.
    ASSERT_EQ(tree.count(a + "/LOOP"), 1u);
    EXPECT_EQ(tree.at(a + "/LOOP")->getChildCount(true), 32u);
}

// quickover32.img: a quick format over a volume whose folder "a" held the
// folder "b"; a's files come back under "OrphanedFolders", and new.bin, the
// new volume's file, took the clusters of b/over.bin. The lost-files scan
// (the new root rebuilt with the old folders) took over.bin's entry for one
// of the new volume's files: both files were named for sharing a cluster
// and neither was saved, and exact.txt was named for a chain the new FAT
// does not hold. The deleted-files scan (the old folders rebuilt beside the
// mounted volume, without a FAT) read over.bin with new.bin's bytes,
// unnamed. Now new.bin is exact, the old files whose clusters nothing took
// are exact, and over.bin is named for the clusters new.bin holds.
TEST(FATLost, FilesOfAVolumeFormattedOverAreJudgedByWhatTheNewVolumeHolds) {
    std::map<std::string, std::string> md5;
    for (const auto& row : FixtureRows(kFixtureFolder, "quickover32.img.files", 4)) {
        md5[row[3].substr(row[3].rfind('/') + 1)] = row[2];
    }
    struct Row {
        TScanType type;
        const char* held;
    };
    for (const Row& r : {Row{scanLostFiles, "a live file's chain holds them"},
                         Row{scanDeletedFiles, "their FAT entries are not free"}}) {
        SCOPED_TRACE(r.type == scanLostFiles ? "lost files" : "deleted files");
        TTempDir dir;
        const std::string path = UnpackFixture(kFixtureFolder, "quickover32.img", dir);
        ASSERT_FALSE(path.empty());
        TImageDisk disk(path);
        TFATScan scan;
        ASSERT_TRUE(scan.engine.setDisk(&disk));
        if (r.type == scanDeletedFiles) {
            scan.engine.openDiskAsVolume(true);
        }
        scan.engine.FScanType = r.type;
        scan.engine.FFileSystems = fileSystemBit(fsFAT);
        scan.engine.doScan();
        std::map<std::string, TVolumeItem*> found;
        const std::string o = "OrphanedFolders/Cluster 6/";
        for (size_t i = 0; i < scan.engine.getVolumeCount(); ++i) {
            TVolumeItem* root = scan.engine.getVolume(i)->getRootItem();
            for (const std::string& p :
                 {std::string("new.bin"), o + "top.txt", o + "b/exact.txt", o + "b/over.bin"}) {
                if (TVolumeItem* item = FindItem(root, p)) {
                    found.emplace(p.substr(p.rfind('/') + 1), item);
                }
            }
        }
        ASSERT_EQ(found.size(), 4u);
        for (const char* exact : {"new.bin", "top.txt", "exact.txt"}) {
            EXPECT_EQ(found[exact]->savedDataDoubt(), "") << exact;
            EXPECT_EQ(found[exact]->readFailureReason(), "") << exact;
            EXPECT_EQ(ItemMd5(*found[exact]), md5[exact]) << exact;
        }
        EXPECT_EQ(ItemMd5(*found["over.bin"]), md5["new.bin"]);
        EXPECT_EQ(found["over.bin"]->savedDataDoubt(),
                  std::string("3 of its 3 clusters are held by a live item now (") + r.held + ")");
    }
}
