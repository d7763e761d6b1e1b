// The FAT analyser of the engine's scans. A lost-volumes scan looks for FAT
// boot sectors and adds a lost partition to the disk for every one that
// mounts. A deleted-files or lost-files scan collects the directory clusters
// and the beginnings of FATs it meets; at its end the pairs of directories
// whose own cluster numbers are known place the data area of each lost
// volume (a folder no other one pairs with is placed by the boot sector on
// the medium when that puts its own cluster where it lies), which is then
// rebuilt without a boot sector and gets its folder tree back (entries
// whose folder was not found go under "OrphanedFolders").
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "engine/recovery.h"
#include "fs/fat/fattypes.h"

namespace kv {

class TFATVolume;
class TFATVolumeItem;
class TVolumeItem;

// A directory found by the scan, with the items of its entries. The items
// stay here until the rebuild hangs them into a volume's tree.
class TFATDir : public TBaseObject {
public:
    TFATDir(uint32_t currentDirCluster, uint32_t parentDirCluster, int64_t diskBlock);
    ~TFATDir() override;

    // The directory's own cluster ("." entry; 0 without one) and its
    // parent's ("..").
    uint32_t currentDirCluster;
    uint32_t parentDirCluster;
    // The scan's disk block where the directory was found.
    int64_t diskBlock;
    // The disk byte offset where its parse ended (past its last entry).
    int64_t endOfs = 0;
    std::vector<std::unique_ptr<TFATVolumeItem>> items;
};

// Where a pair of directories places a lost volume's data area.
struct TFATPairGeometry {
    int64_t blocksPerCluster = 0;
    int64_t dataAreaBlock = 0;
};
// The geometry that two directories give (their own clusters and the disk
// blocks where they lie); false when the clusters are equal or 0, the
// blocks per cluster are not a power of two up to 128, or the data area
// begins before block 0 or at or after diskBlocks.
bool FATPairGeometry(uint32_t clusterA, int64_t blockA, uint32_t clusterB, int64_t blockB,
                     int64_t diskBlocks, TFATPairGeometry& geometry);

class TFATAnalyser : public TAbstractAnalyser {
public:
    explicit TFATAnalyser(TRecovery* recovery);
    ~TFATAnalyser() override;

    void ScanBegin() override;
    void AnalyseBlock(const TScanBlock& block) override;
    void ScanEnd() override;
    int32_t PreferredAnalyseSize() override;
    bool SkipBlock(bool blockUsed, int64_t allocBlock) override;

    // Quick byte tests of a boot sector, then a trial mount at diskOfs.
    bool isPotentialBootSector(const uint8_t* buffer, int64_t size, int64_t diskOfs);
    void dumpFolderMap(const std::map<uint32_t, TVolumeItem*>& folderMap,
                       const std::vector<std::pair<TFATVolumeItem*, uint32_t>>& itemList);

    bool DefaultParseDeleted = false;
    int64_t MaxClusterCount = 0;
    int64_t nextDirOfs = 0;
    std::vector<std::unique_ptr<TFATDir>> dirList;
    // The FAT beginnings found: type and the disk byte offset of the block.
    std::vector<std::pair<TFatType, int64_t>> fatList;

private:
    void analyseBootSector(const TScanBlock& block);
    void analyseDirectory(const TScanBlock& block);
    // The partition a mounted boot sector at the block stands for.
    void addLostPartition(int64_t firstBlock, const TFATVolume& volume);
    // Where the volume of a boot sector found at diskOfs begins: there, or,
    // for a FAT32 backup whose main boot sector is gone, at the main one's
    // place. False for the backup of a main boot sector still there, which
    // stands for the same volume.
    bool volumeStartOfBackup(const uint8_t* bootSector, int64_t diskOfs, int64_t& start);
    // Whether a FAT begins where the boot sector places it for a volume
    // starting at volumeOfs.
    bool beginsWithFAT(const uint8_t* bootSector, int64_t volumeOfs);

    // The end of a deleted-files or lost-files scan (fatrebuild.cpp).
    void rebuildLostVolumes();
    // Mounts the FAT volumes of the scanned disk with their live and deleted
    // entries and adds them to the result (fatrebuild.cpp).
    void addMountedVolumes();
    void linkItems(TFATVolume& volume, std::map<uint32_t, TVolumeItem*>& folderMap,
                   std::vector<std::pair<TFATVolumeItem*, uint32_t>>& itemList);
    void assignFAT(TFATVolume& volume);
    // Gives each directory piece without a "." entry the folder it
    // continues: the folder whose chain holds its cluster, or, where the FAT
    // does not tell, the folder that ends in the cluster just before it. A
    // piece that continues no folder is the root's, unless the FAT has its
    // cluster free: then it stands for a lost folder of its own cluster.
    void assignFolderPieces(TFATVolume& volume, std::vector<TFATDir*>& dirs);
    // The volume that directories are read through.
    TVolume* parseVolume();

    // The volumes the deleted-files scan mounted, with the disk byte range
    // [first, end) each lies in: the rebuild does not list their live
    // directories a second time.
    struct TMountedVolume {
        int64_t first;
        int64_t end;
        TFATVolume* volume;  // owned by the engine's result
    };
    std::vector<TMountedVolume> mountedVolumes_;
    // Whether a mounted volume lists the directory found at the disk byte
    // offset: one of its own live directories (its FAT holds the cluster).
    bool listedByMountedVolume(int64_t diskOfs) const;
    // A geometry a boot sector of the scanned medium states, in the scanned
    // disk's blocks, with the mounted volume that lists its folders, if any.
    struct TStatedGeometry {
        TFATPairGeometry geometry;
        TFATVolume* mounted = nullptr;
        bool foldersKnown = false;
        std::set<uint32_t> folders;
    };
    // The mounted volumes' geometries, or, when none was mounted, the
    // analysed volume's.
    std::vector<TStatedGeometry> bootSectorGeometries() const;
    // The clusters of the folders, live or deleted, the volume's tree lists.
    std::set<uint32_t> foldersListedBy(TFATVolume& volume) const;
    // Gives a volume rebuilt without a FAT of its own, over the data area of
    // a mounted volume, that volume's table to tell which of its clusters
    // live files hold.
    void takeMountedTable(TFATVolume& volume) const;
    // Reads directories when the engine has no analysed volume; the found
    // items refer to it until they are linked into a rebuilt volume.
    std::unique_ptr<TFATVolume> plainVolume_;
};

// Registers the FAT analyser with the mounter.
void registerFATAnalyser();

}  // namespace kv
