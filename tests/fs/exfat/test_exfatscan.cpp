// The exFAT analyser in the engine's own scan: lost partitions from boot
// sectors, and volumes rebuilt from their structures when the boot regions
// are gone. The images are the fixture, placed behind a zeroed MBR or with
// its boot regions zeroed.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "disks/imagedisk.h"
#include "disks/support_disks.h"
#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "engine/volumemodel.h"
#include "foundation/byteorder.h"
#include "foundation/unicodestream.h"
#include "fs/exfat/support_exfat.h"
#include "support/files.h"

using namespace kv;
using namespace kvtest;

namespace {

// exfat.img unpacked once for the program, for the tests that only read it
// (unpacking its 64 MiB again for each cost more than most of them).
const std::string& ExfatImage() {
    static const TTempDir dir;
    static const std::string path = UnpackFixture(kExFATFixtures, "exfat.img", dir);
    return path;
}

// The fixture's bytes with a change applied, written to a new image.
std::string MakeImage(const TTempDir& dir, const std::string& name, int64_t leadingZeros,
                      int64_t zeroSectors) {
    const std::string& fixture = ExfatImage();
    if (fixture.empty()) {
        return "";
    }
    std::vector<uint8_t> bytes = ReadWholeFile(fixture);
    std::fill(bytes.begin(), bytes.begin() + zeroSectors * 512, 0);
    const std::string path = dir.file(name);
    std::ofstream out(path, std::ios::binary);
    const std::vector<char> zeros(static_cast<size_t>(leadingZeros), 0);
    out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return out ? path : "";
}

// The volume behind a zeroed MBR, with its main boot sector and with it
// zeroed: one lost partition at the volume's start each time (the backup
// boot region twelve sectors in stands for the same volume), which mounts
// and lists the volume.
TEST(ExFATScan, LostVolumesScanFindsTheVolumeBehindAZeroedMbr) {
    for (const int64_t zeroSectors : {0, 1}) {
        SCOPED_TRACE(zeroSectors == 0 ? "boot sector kept" : "boot sector zeroed");
        TFileSystemRegistrySnapshot registry;
        registerExFATFileSystem();
        TTempDir dir;
        const std::string path = MakeImage(dir, "mbr.img", 2048 * 512, zeroSectors);
        ASSERT_FALSE(path.empty());
        TImageDisk image(path);
        TRecovery engine;
        ASSERT_TRUE(engine.setDisk(&image));
        engine.FScanType = scanLostVolumes;
        engine.FFileSystems = fileSystemBit(fsExFAT);
        engine.doScan();

        TDisk* disk = engine.getDisk()->getInnermostDisk();
        ASSERT_NE(disk, nullptr);
        std::vector<TPartition*> found;
        for (int i = 0; i < disk->getPartitionCount(); ++i) {
            if (auto* p = dynamic_cast<TPartition*>(disk->getPartition(i)); p && p->isLost()) {
                found.push_back(p);
            }
        }
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0]->firstBlock, 2048);
        // The whole volume (64 MiB) from its boot sector on.
        EXPECT_EQ(found[0]->lastBlock - found[0]->firstBlock + 1, 64 * 2048);
        EXPECT_EQ(found[0]->getName(), "KVEXFAT");
        EXPECT_EQ(engine.getStatistic()->TotalVolumesFound, 1);

        TRecoveryMounter mounter(nullptr);
        std::unique_ptr<TVolume> volume;
        ASSERT_TRUE(mounter.mountAs(found[0], true, fsExFAT, volume));
        EXPECT_EQ(volume->getName(), "KVEXFAT");
        EXPECT_NE(FindItem(volume->getRootItem(), "Docs/Deep/Deeper/nested.txt"), nullptr);
        engine.setDisk(nullptr);
    }
}

TEST(ExFATScan, LostFilesScanRebuildsAVolumeWithoutBootRegions) {
    TFileSystemRegistrySnapshot registry;
    registerExFATFileSystem();
    TTempDir dir;
    const std::string path = MakeImage(dir, "noboot.img", 0, 24);
    ASSERT_FALSE(path.empty());
    TImageDisk image(path);
    TRecovery engine;
    ASSERT_TRUE(engine.setDisk(&image));
    engine.FScanType = scanLostFiles;
    engine.FFileSystems = fileSystemBit(fsExFAT);
    engine.doScan();

    std::vector<TExFATVolume*> rebuilt;
    for (size_t i = 0; i < engine.getVolumeCount(); ++i) {
        auto* v = dynamic_cast<TExFATVolume*>(engine.getVolume(i));
        if (v != nullptr && v->hasFlags(flag_fsreconstructed)) {
            rebuilt.push_back(v);
        }
    }
    ASSERT_EQ(rebuilt.size(), 1u);
    TExFATVolume& v = *rebuilt[0];
    EXPECT_EQ(v.getAllocBlockSize(), 32768u);
    EXPECT_EQ(v.getName(), "KVEXFAT");
    TVolumeItem* root = v.getRootItem();
    ASSERT_NE(root, nullptr);
    std::set<std::string> names;
    for (uint32_t i = 0; i < root->getChildCount(true); ++i) {
        names.insert(root->getChild(i, true)->getName());
    }
    int contiguous = 0;
    for (const TExFATFixtureEntry& e : ExFATFixtureFiles()) {
        if (e.path.find('/') != std::string::npos || (!e.folder && e.size == 0)) {
            continue;
        }
        SCOPED_TRACE(e.path);
        EXPECT_EQ(names.count(e.path), 1u);
        TVolumeItem* item = FindItem(root, e.path);
        if (!e.folder && item != nullptr && item->hasStatus(DATA_CONTIGUOUS)) {
            EXPECT_EQ(ItemMd5(*item), e.md5);
            ++contiguous;
        }
    }
    EXPECT_GE(contiguous, 6);
    // Folders open from the rebuilt geometry.
    TVolumeItem* nested = FindItem(root, "Docs/Deep/Deeper/nested.txt");
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(ItemMd5(*nested), "7f108403a11f979b3100e8571dc73b32");
    engine.setDisk(nullptr);
}

// The root directory's cluster of the fixture zeroed, the boot sector kept
// (a deleted-files scan with the volume mounted), or zeroed too (a lost-files
// scan; the backup boot region remains), or both boot regions zeroed as well.
// The folders below the root are found; their files read as the tools wrote
// them, the volume taking its geometry from a boot sector that fits the
// folders. Without any boot sector the geometry is a guess, which holds only
// where the folders' own cluster numbers confirm it. Never does a file read
// other bytes under its name.
TEST(ExFATScan, RootClusterZeroedFilesReadExactOrNotAtAll) {
    struct Case {
        const char* what;
        TScanType type;
        int64_t zeroSectors;
        int minExact;
    };
    for (const Case& c : {Case{"boot sector kept, mounted", scanDeletedFiles, 0, 5},
                          Case{"main boot sector zeroed", scanLostFiles, 1, 5},
                          Case{"both boot regions zeroed", scanLostFiles, 24, 0}}) {
        SCOPED_TRACE(c.what);
        TFileSystemRegistrySnapshot registry;
        registerExFATFileSystem();
        TTempDir dir;
        const std::string path = UnpackFixture(kExFATFixtures, "exfat.img", dir);
        ASSERT_FALSE(path.empty());
        {
            std::fstream image(path, std::ios::in | std::ios::out | std::ios::binary);
            std::vector<uint8_t> boot(512);
            image.read(reinterpret_cast<char*>(boot.data()), 512);
            const int64_t sector = int64_t{1} << boot[108];
            const int64_t cluster = sector << boot[109];
            const int64_t root =
                GetLE32(&boot[88]) * sector + (GetLE32(&boot[96]) - int64_t{2}) * cluster;
            const std::vector<char> zeros(static_cast<size_t>(cluster), 0);
            image.seekp(root);
            image.write(zeros.data(), cluster);
            image.seekp(0);
            image.write(zeros.data(), c.zeroSectors * 512);
            ASSERT_TRUE(image.good());
        }
        TImageDisk disk(path);
        TRecovery engine;
        ASSERT_TRUE(engine.setDisk(&disk));
        if (c.type == scanDeletedFiles) {
            engine.openDiskAsVolume(true);
        }
        engine.FScanType = c.type;
        engine.FFileSystems = fileSystemBit(fsExFAT);
        engine.doScan();

        std::map<std::string, std::string> md5ByName;
        for (const TExFATFixtureEntry& e : ExFATFixtureFiles()) {
            if (!e.folder) {
                md5ByName[e.path.substr(e.path.rfind('/') + 1)] = e.md5;
            }
        }
        int exact = 0;
        int wrong = 0;
        for (size_t i = 0; i < engine.getVolumeCount(); ++i) {
            auto* v = dynamic_cast<TExFATVolume*>(engine.getVolume(i));
            if (v == nullptr || v->getRootItem() == nullptr) {
                continue;
            }
            std::map<std::string, TVolumeItem*> items;
            CollectTree(v->getRootItem(), "", items);
            for (const auto& [shown, item] : items) {
                const std::string name = item->getName();
                if (item->isContainer() || md5ByName.count(name) == 0 || item->getSize() == 0) {
                    continue;
                }
                std::vector<uint8_t> content(static_cast<size_t>(item->getSize()));
                if (item->readFileAt(content.data(), item->getSize(), 0) != item->getSize()) {
                    continue;  // not read: missing, not wrong
                }
                (Md5Hex(content) == md5ByName[name] ? exact : wrong) += 1;
                EXPECT_EQ(Md5Hex(content), md5ByName[name]) << shown;
            }
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_GE(exact, c.minExact);
        engine.setDisk(nullptr);
    }
}

// deleted.img scanned for deleted files (mounted) and lost files: the volume
// rebuilt from the found root takes the mounted volume's bitmap, or, found
// without one, tells clusters in use by their FAT entries; either way the
// deleted file written in turns with a live one passes over the live one's
// clusters.
TEST(ExFATScan, RebuiltVolumesReadDeletedFragmentedFilesExactly) {
    for (const TScanType type : {scanDeletedFiles, scanLostFiles}) {
        SCOPED_TRACE(type == scanDeletedFiles ? "deleted files" : "lost files");
        TFileSystemRegistrySnapshot registry;
        registerExFATFileSystem();
        TTempDir dir;
        const std::string path = UnpackFixture(kExFATFixtures, "deleted.img", dir);
        ASSERT_FALSE(path.empty());
        TImageDisk disk(path);
        TRecovery engine;
        ASSERT_TRUE(engine.setDisk(&disk));
        if (type == scanDeletedFiles) {
            engine.openDiskAsVolume(true);
        }
        engine.FScanType = type;
        engine.FFileSystems = fileSystemBit(fsExFAT);
        engine.doScan();
        int read = 0;
        for (size_t i = 0; i < engine.getVolumeCount(); ++i) {
            auto* v = dynamic_cast<TExFATVolume*>(engine.getVolume(i));
            TVolumeItem* gone = v != nullptr ? FindItem(v->getRootItem(), "dir/gone.bin") : nullptr;
            if (gone != nullptr) {
                EXPECT_EQ(ItemMd5(*gone), "3ce9aae3c9c88cafa1eac5355e8eb623");
                ++read;
            }
        }
        EXPECT_GE(read, 1);
        engine.setDisk(nullptr);
    }
}

// deleted.img scanned for deleted files with the volume mounted: the root the
// scan finds is the mounted volume's root directory, shown as a folder of
// its own; with both boot regions zeroed nothing mounts, and the root a scan
// for lost files finds is a lost one.
TEST(ExFATScan, MountedVolumesRootIsAFolderAndAFoundOneIsLost) {
    for (const TScanType type : {scanDeletedFiles, scanLostFiles}) {
        const bool mounted = type == scanDeletedFiles;
        SCOPED_TRACE(mounted ? "deleted files, mounted" : "lost files, no boot regions");
        TFileSystemRegistrySnapshot registry;
        registerExFATFileSystem();
        TTempDir dir;
        const std::string path = UnpackFixture(kExFATFixtures, "deleted.img", dir);
        ASSERT_FALSE(path.empty());
        if (!mounted) {
            std::fstream image(path, std::ios::in | std::ios::out | std::ios::binary);
            const std::vector<char> zeros(24 * 512, 0);
            image.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
            ASSERT_TRUE(image.good());
        }
        TImageDisk disk(path);
        TRecovery engine;
        ASSERT_TRUE(engine.setDisk(&disk));
        if (mounted) {
            engine.openDiskAsVolume(true);
        }
        engine.FScanType = type;
        engine.FFileSystems = fileSystemBit(fsExFAT);
        engine.doScan();
        TVolumeTreeModel model(&engine);
        int roots = 0;
        for (size_t i = 0; i < engine.getVolumeCount(); ++i) {
            auto* v = dynamic_cast<TExFATVolume*>(engine.getVolume(i));
            TVolumeItem* root = v != nullptr ? v->getRootItem() : nullptr;
            if (root == nullptr || root->getName() != "DELETED") {
                continue;
            }
            ++roots;
            EXPECT_EQ(root->isLost(), !mounted);
            EXPECT_EQ(model.getImageIndex(root, false),
                      mounted ? volumeimages::Folder : volumeimages::LostFolder);
            EXPECT_EQ(model.getImageIndex(root, true),
                      mounted ? volumeimages::FolderOpen : volumeimages::LostFolderOpen);
        }
        EXPECT_EQ(roots, 1);
        engine.setDisk(nullptr);
    }
}

// deleted.img with its root cluster and its main boot sector zeroed: its one
// folder holds files only, so no found folder tells where clusters lie. The
// backup boot sector, read as a main one twelve sectors on, or as the backup
// it is, fits either way; the reading whose FAT begins where it says wins, and
// the files read as written.
TEST(ExFATScan, BackupBootSectorWithoutFoldersToGoBy) {
    TFileSystemRegistrySnapshot registry;
    registerExFATFileSystem();
    TTempDir dir;
    const std::string path = UnpackFixture(kExFATFixtures, "deleted.img", dir);
    ASSERT_FALSE(path.empty());
    {
        std::fstream image(path, std::ios::in | std::ios::out | std::ios::binary);
        std::vector<uint8_t> boot(512);
        image.read(reinterpret_cast<char*>(boot.data()), 512);
        const int64_t sector = int64_t{1} << boot[108];
        const int64_t cluster = sector << boot[109];
        const std::vector<char> zeros(static_cast<size_t>(cluster), 0);
        image.seekp(GetLE32(&boot[88]) * sector + (GetLE32(&boot[96]) - int64_t{2}) * cluster);
        image.write(zeros.data(), cluster);
        image.seekp(0);
        image.write(zeros.data(), 512);
        ASSERT_TRUE(image.good());
    }
    TImageDisk disk(path);
    TRecovery engine;
    ASSERT_TRUE(engine.setDisk(&disk));
    engine.FScanType = scanLostFiles;
    engine.FFileSystems = fileSystemBit(fsExFAT);
    engine.doScan();
    std::map<std::string, std::string> read;
    for (size_t i = 0; i < engine.getVolumeCount(); ++i) {
        auto* v = dynamic_cast<TExFATVolume*>(engine.getVolume(i));
        if (v == nullptr || v->getRootItem() == nullptr) {
            continue;
        }
        EXPECT_EQ(v->getDiskOffset(), 0);
        std::map<std::string, TVolumeItem*> items;
        CollectTree(v->getRootItem(), "", items);
        for (const auto& [shown, item] : items) {
            if (!item->isContainer()) {
                read[item->getName()] = ItemMd5(*item);
            }
        }
    }
    EXPECT_EQ(read["live.bin"], "1a36fe9fd1a394a48f8ce4fa1c3555bb");
    EXPECT_EQ(read["gone.bin"], "3ce9aae3c9c88cafa1eac5355e8eb623");
    engine.setDisk(nullptr);
}

// folders.img, scanned for deleted files with the volume mounted, and for
// lost files with both boot regions zeroed: the FAT is found (mkfs.exfat
// gives the up-case table two clusters), so the files written in turns read
// along it, and the folder whose entries go on in a cluster that does not
// follow its first keeps all 60 (none under "OrphanedFolders").
TEST(ExFATScan, ScansKeepFoldersWholeAndFollowTheFoundFAT) {
    for (const TScanType type : {scanDeletedFiles, scanLostFiles}) {
        SCOPED_TRACE(type == scanDeletedFiles ? "deleted files, mounted" : "lost files, no boot");
        TFileSystemRegistrySnapshot registry;
        registerExFATFileSystem();
        TTempDir dir;
        const std::string path = UnpackFixture(kExFATFixtures, "folders.img", dir);
        ASSERT_FALSE(path.empty());
        if (type == scanLostFiles) {
            std::fstream image(path, std::ios::in | std::ios::out | std::ios::binary);
            const std::vector<char> zeros(24 * 512, 0);
            image.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
            ASSERT_TRUE(image.good());
        }
        TImageDisk disk(path);
        TRecovery engine;
        ASSERT_TRUE(engine.setDisk(&disk));
        if (type == scanDeletedFiles) {
            engine.openDiskAsVolume(true);
        }
        engine.FScanType = type;
        engine.FFileSystems = fileSystemBit(fsExFAT);
        engine.doScan();

        ASSERT_EQ(engine.getVolumeCount(), 1u);
        auto* v = dynamic_cast<TExFATVolume*>(engine.getVolume(0));
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->superBlock->fatcount, 1);
        TVolumeItem* root = v->getRootItem();
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(FindItem(root, "OrphanedFolders"), nullptr);
        TVolumeItem* many = FindItem(root, "many");
        ASSERT_NE(many, nullptr);
        EXPECT_EQ(many->getChildCount(true), 60u);
        int exact = 0;
        const auto rows = FixtureRows(kExFATFixtures, "folders.img.files", 3);
        for (const auto& f : rows) {
            SCOPED_TRACE(f[2]);
            TVolumeItem* item = FindItem(root, f[2]);
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(ItemMd5(*item), f[1]);
            exact += ItemMd5(*item) == f[1] ? 1 : 0;
        }
        EXPECT_EQ(exact, static_cast<int>(rows.size()));
        engine.setDisk(nullptr);
    }
}

}  // namespace

// small.img (512-byte clusters): its root's clusters lie apart along the FAT
// and entry sets cross from one into the next; it holds empty files and
// names that clash once made valid. Mounted, and scanned for deleted files,
// every file is listed at its place with its bytes, the empty ones too, and
// the file whose name had to change takes the number. The last deleted file
// is left out: its set runs past the end of the root's chain.
TEST(ExFATScan, RootWhoseClustersLieApartKeepsSetsThatCrossThem) {
    // The names clash once made valid for saving: the one the sanitiser
    // changes is numbered, in its own characters.
    const std::map<std::string, std::string> renamed = {{"a b.txt", "a b_0001.txt"},
                                                        {"p(1).txt", "p(1)_0001.txt"}};
    for (const bool scan : {false, true}) {
        SCOPED_TRACE(scan ? "deleted-files scan" : "mounted");
        TFileSystemRegistrySnapshot registry;
        registerExFATFileSystem();
        TTempDir dir;
        const std::string path = UnpackFixture(kExFATFixtures, "small.img", dir);
        ASSERT_FALSE(path.empty());
        TImageDisk disk(path);
        TRecovery engine;
        ASSERT_TRUE(engine.setDisk(&disk));
        engine.openDiskAsVolume(true);
        TVolumeItem* root = engine.getAnalyseVolume()->getRootItem();
        if (scan) {
            engine.FScanType = scanDeletedFiles;
            engine.FFileSystems = fileSystemBit(fsExFAT);
            engine.doScan();
            ASSERT_EQ(engine.getVolumeCount(), 1u);
            root = engine.getVolume(0)->getRootItem();
        }
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(FindItem(root, "OrphanedFolders"), nullptr);
        int exact = 0;
        const auto rows = FixtureRows(kExFATFixtures, "small.img.files", 4);
        for (const auto& f : rows) {
            SCOPED_TRACE(f[3]);
            const auto to = renamed.find(f[3]);
            TVolumeItem* item = FindItem(root, to != renamed.end() ? to->second : f[3]);
            if (f[3] == "root file with a long name 24.bin") {
                EXPECT_EQ(item, nullptr);
                continue;
            }
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(item->isDeleted(), f[0] == "deleted");
            EXPECT_EQ(item->getSize(), std::stoll(f[1]));
            exact += ItemMd5(*item) == f[2] ? 1 : 0;
        }
        EXPECT_EQ(exact, static_cast<int>(rows.size()) - 1);
        engine.setDisk(nullptr);
    }
}

// The fixture without its boot regions, its up-case table's first sector
// failing: the scan cannot see the table before the root directory, and
// keeps the root all the same (the volume keeps its label and its files)
// rather than read it as a nameless lost volume.
TEST(ExFATScan, RootWhoseUpcaseTableFailsToReadIsKept) {
    TFileSystemRegistrySnapshot registry;
    registerExFATFileSystem();
    TTempDir dir;
    const std::string path = MakeImage(dir, "noboot.img", 0, 24);
    ASSERT_FALSE(path.empty());
    const std::vector<uint8_t> bytes = ReadWholeFile(path);
    uint64_t upcaseSector = 0;
    {
        TExFATMounted m = MountExFAT(std::make_unique<TImageDisk>(ExfatImage()));
        ASSERT_TRUE(m.ok);
        upcaseSector =
            static_cast<uint64_t>(m.volume->clusterDiskOffset(m.volume->upcaseClus) / 512);
    }
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "up-case table fails" : "up-case table reads");
        TMemDisk disk(0, 512);
        disk.setCount(bytes.size() / 512);
        disk.data = bytes;
        if (fails) {
            disk.failing.insert(upcaseSector);
        }
        TRecovery engine;
        ASSERT_TRUE(engine.setDisk(&disk));
        engine.FScanType = scanLostFiles;
        engine.FFileSystems = fileSystemBit(fsExFAT);
        engine.doScan();
        std::vector<TExFATVolume*> rebuilt;
        for (size_t i = 0; i < engine.getVolumeCount(); ++i) {
            auto* v = dynamic_cast<TExFATVolume*>(engine.getVolume(i));
            if (v != nullptr && v->hasFlags(flag_fsreconstructed)) {
                rebuilt.push_back(v);
            }
        }
        ASSERT_EQ(rebuilt.size(), 1u);
        EXPECT_EQ(rebuilt[0]->getName(), "KVEXFAT");
        TVolumeItem* nested = FindItem(rebuilt[0]->getRootItem(), "Docs/Deep/Deeper/nested.txt");
        ASSERT_NE(nested, nullptr);
        EXPECT_EQ(ItemMd5(*nested), "7f108403a11f979b3100e8571dc73b32");
        engine.setDisk(nullptr);
    }
}
