// The FAT12/16/32 volume: checks the boot sector, derives the geometry and
// the FAT type, names the volume and serves every read of file content over
// cluster chains, as a list of runs read by the engine's extent reader.
//
// Threads: a volume, its table and its items take no locks; reads of items of
// one volume must not overlap.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/extents.h"
#include "engine/volumes.h"
#include "foundation/ranges.h"
#include "fs/fat/fatlive.h"
#include "fs/fat/fattable.h"

namespace kv {

class TExtentList;
struct TExtentReadResult;
class TFATVolumeItem;

// ---- Volume -------------------------------------------------------------------------

class TFATVolume : public TVolume {
public:
    static constexpr uint32_t DirBufferSize = 65536;

    TFATVolume(TDisk* disk, TGeneralParams* params);
    ~TFATVolume() override;

    bool isAllocationBlockUsed(int64_t block) override;
    bool mount(bool addRootItem) override;
    int64_t getAllocBlockCount() override;
    bool addMetadataRanges(TRangeCollection& ranges) override;
    std::string structuresPastMediumEnd() const override;
    void getDBSchema(TSchemaType& schema) override;
    void loadFromDB(TDBRecordSet& recordSet) override;
    void saveToDB(TDBRecordSet& recordSet) override;

    // Mounts from the boot sector, or (noBootSector) from the geometry the
    // caller set. lenient takes a default for every failed check.
    bool mountEx(bool addRootItem, bool lenient, bool noBootSector);
    // The volume offset of the boot sector the mount read: 0, or the
    // backup's when the main one was damaged.
    int64_t bootSectorOffset() const { return bootSectorOfs_; }
    // Reads count bytes at offset of the file or folder beginning at
    // firstCluster. dateCreated and status are the reading item's (0 and 0
    // for directory reads). With result, the read's own account: the bytes
    // read before the first that could not be, and the places the medium
    // handed back in doubt.
    bool readFileAt(void* buffer, bool viaFAT, int64_t firstCluster, int64_t offset, int64_t count,
                    uint32_t dateCreated, uint32_t status, TExtentReadResult* result = nullptr);
    // The runs of clusters that a read of the first count bytes of the file
    // beginning at firstCluster takes (dateCreated and status as for
    // readFileAt). False, and nothing added, without a FAT or for a first
    // cluster outside the data area; runs must count in clusters.
    bool getDataRuns(TExtentList& runs, int64_t firstCluster, int64_t count, uint32_t dateCreated,
                     uint32_t status);
    // The disk byte offset of cluster 0: cluster n lies n cluster sizes
    // after it (the data area begins with cluster 2).
    int64_t clusterBase() const { return diskOffset_ + VolDataOfs - 2 * int64_t{allocBlockSize_}; }
    // Whether a folder begins at the cluster: its "." entry names it.
    bool isDirAtClus(uint32_t cluster, uint32_t& parentCluster);
    void CreateReverseLookupTable();
    void freeReverseLookupTable();
    // The clusters every live chain holds, walked once over the whole tree
    // (folders are listed as needed); nil without a FAT or a root.
    const TFATLiveClusters* liveClusters();
    // The chain of a live item as far as its size needs (a folder: to its
    // end), with its first fault.
    TFATChainWalk walkChainOf(const TFATVolumeItem& item);
    void dump();

    // The highest cluster number of the data area (clusters run from 2).
    int64_t lastClusterNumber() const;

    uint32_t rootDirCluster = 0;
    uint32_t rootDirSize = 0;
    int64_t rootDirOfs = 0;
    int64_t VolDataOfs = 0;
    std::unique_ptr<TFAT> fat;
    // A volume rebuilt without a FAT of its own where a mounted volume's data
    // area lies: that volume's table, which tells the clusters its live
    // files hold. Reads never follow it.
    std::unique_ptr<TFAT> liveTable;
    uint32_t blockCount = 0;
    // Bytes per sector, in which blockCount counts.
    uint32_t bytesPerSector = 512;
    uint32_t clusterCount = 0;
    bool parseDeleted = true;
    std::unique_ptr<TRangeCollection> reverseLookupTable;
    bool enableReverseLookupTable = false;
    int64_t bootBLoc = -1;
    int64_t bootBCopyLoc = -1;
    std::unique_ptr<uint8_t[]> dirBuffer;

protected:
    TFATVolume(const char* className, TDisk* disk, TGeneralParams* params);

private:
    struct TBootGeometry;

    bool mountSteps(bool addRootItem, bool lenient, bool noBootSector);
    // The mount's steps; each false refuses the volume (never when lenient).
    bool readBootSector(uint8_t* bs, bool lenient);
    bool takeClusterGeometry(const uint8_t* bs, bool lenient, bool noBootSector, TBootGeometry& g);
    bool takeAreas(const uint8_t* bs, bool lenient, bool noBootSector, TBootGeometry& g);
    bool locateRoot(const uint8_t* bs, bool lenient, bool noBootSector, const TBootGeometry& g);
    void nameVolume(const uint8_t* bs, bool noBootSector, const TBootGeometry& g);
    // Tells when no FAT copy begins as a FAT does, or the root's first piece
    // holds no valid entry: the volume is damaged or read at the wrong place.
    void noteWhenNotLikeAFAT(uint8_t media, const TBootGeometry& g);
    // Tells, as an error, when the root folder lies past the end of the
    // medium (a boot sector on a piece of a volume, or one that is no
    // FAT's): none of the volume's files can be reached.
    void noteWhenPastTheMediumEnd(const TBootGeometry& g);
    // Appends the runs of clusters that hold bytes offset .. end - 1 of the
    // file beginning at firstCluster; they end early where its chain does.
    void addChainRuns(TExtentList& runs, int64_t firstCluster, int64_t offset, int64_t end,
                      uint32_t dateCreated, uint32_t status);
    // The runs of bytes offset .. end - 1: over the chain, or (no FAT, or
    // viaFAT false) contiguous from firstCluster.
    void collectRuns(TExtentList& runs, bool viaFAT, int64_t firstCluster, int64_t offset,
                     int64_t end, uint32_t dateCreated, uint32_t status);

    // The volume offset of a FAT32 backup boot sector that can stand in for
    // a damaged main one; 0 when there is none.
    int64_t findBackupBootSector();

    int64_t bootSectorOfs_ = 0;
    std::unique_ptr<TFATLiveClusters> liveClusters_;
    // The root item this volume made, until a tree takes it over.
    std::unique_ptr<TFATVolumeItem> ownedRoot_;
};

// The sector, counted from the volume's start, that holds the backup of this
// FAT32 boot sector (BPB_BkBootSec); 0 for another FAT type or without one.
uint32_t FATBackupBootSector(const uint8_t* bootSector);
// Whether two boot sectors describe the same volume: the same layout, root
// cluster and serial number.
bool SameFATBootSector(const uint8_t* a, const uint8_t* b);

// Registers the FAT volume and analyser classes with the mounter.
void registerFATFileSystem();

}  // namespace kv
