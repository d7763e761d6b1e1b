// The exFAT volume (TExFATVolume): checks the boot sector, reads the root
// directory's allocation bitmap, up-case table and label, answers which
// clusters are in use and reads clusters and FAT entries for the parser and
// the items. The lost-volume scan builds volumes of this class without a
// boot sector and sets their geometry itself.
//
// Threads: a volume and its items take no locks; reads of items of one
// volume must not overlap.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "engine/volumes.h"
#include "fs/exfat/exfatdeleted.h"
#include "fs/exfat/exfatentries.h"
#include "fs/exfat/exfatlive.h"
#include "fs/exfat/exfatsetrests.h"
#include "fs/exfat/exfatsuperblock.h"

namespace kv {

class TExFATVolumeItem;

class TExFATVolume : public TVolume {
public:
    static constexpr int64_t MaxBitmapSize = 268435456;

    TExFATVolume(TDisk* disk, TGeneralParams* params);
    ~TExFATVolume() override;

    bool isAllocationBlockUsed(int64_t block) override;
    bool mount(bool addRootItem) override;
    int64_t getAllocBlockCount() override { return superBlock->clustercount; }

    // Reads the allocation bitmap named by bitmapClus and bitmapSize.
    void readBitmap();
    // One cluster into dest (resized to the cluster size); false when the
    // cluster lies outside the disk or the read failed.
    bool readCluster(std::vector<uint8_t>& dest, int64_t cluster);
    // The FAT entry of a cluster; 0 without a FAT or when it cannot be read.
    uint32_t getNextFatCluster(uint32_t cluster);
    // Whether the last getNextFatCluster answered 0 because the FAT's sector
    // holding the entry could not be read.
    bool lastFatEntryUnread() const { return fatEntryUnread_; }
    // The chains of the live files and folders, walked on first use (their
    // folders are read then); nil for a volume not mounted or rebuilt by the
    // lost-volume scan.
    const TExFATLiveClusters* liveClusters();
    // The clusters of the deleted files in the volume's tree, gathered on
    // first use; nil without a root item.
    const TExFATDeletedClusters* deletedClusters();
    // Whether the allocation bitmap has the bit of the cluster as read from
    // the medium (false where its sectors could not be read).
    bool bitmapKnows(int64_t cluster) const;
    // Cluster numbers of the heap: 2 .. clustercount + 1.
    bool clusterInHeap(int64_t cluster) const {
        return cluster >= 2 && cluster <= superBlock->clustercount + 1;
    }
    // Disk byte offset of a cluster.
    int64_t clusterDiskOffset(int64_t cluster) const {
        return diskOffset_ + superBlock->heapOffset(cluster);
    }
    // Makes (once) and names the root folder item for a volume built
    // without a mount; the volume holds it until a tree takes it.
    TExFATVolumeItem* makeRootItem(const std::string& name, uint32_t cluster);

    std::unique_ptr<TExFATSuperBlock> superBlock;
    uint32_t upcaseClus = 0;
    int64_t upcaseSize = 0;
    int64_t upcaseOfs = 0;
    uint32_t bitmapClus = 0;
    int64_t bitmapSize = 0;
    int64_t bitmapOfs = 0;
    std::vector<uint8_t> bitmap;
    std::vector<std::unique_ptr<TDirEntriesSeq>> sequences;
    TExFATVolumeItem* orphanedFolders = nullptr;
    int64_t endOfs = 0;
    int64_t labelOfs = 0;
    int64_t rootOfs = 0;
    // False for a volume rebuilt without a boot sector whose cluster size
    // and heap position no found folder confirms: its files are listed, but
    // reading them would give other bytes under their names.
    bool geometryConfirmed = true;
    // The rests of entry sets split between two clusters, gathered from the
    // found runs and setRestSectors on first use (once the geometry is set).
    TExFATSetRests& setRests();
    // Disk offsets of the sectors a scan saw begin with the rest of an
    // entry set, ascending.
    std::vector<int64_t> setRestSectors;

private:
    // Reads the FAT window at a disk offset; which of its disk blocks read.
    bool readFatWindow(int64_t windowOfs);

    std::unique_ptr<TExFATVolumeItem> ownedRoot_;
    // One block of the FAT, read once for the entries in it, and which of
    // its disk blocks the medium gave.
    std::vector<uint8_t> fatWindow_;
    std::vector<bool> fatWindowRead_;
    int64_t fatWindowOfs_ = -1;
    bool fatEntryUnread_ = false;
    // Bytes of the bitmap whose sectors could not be read: first -> end.
    std::map<int64_t, int64_t> bitmapUnread_;
    std::unique_ptr<TExFATLiveClusters> live_;
    bool liveBuilding_ = false;
    std::unique_ptr<TExFATDeletedClusters> deleted_;
    bool deletedBuilding_ = false;
    std::unique_ptr<TExFATSetRests> setRests_;
};

// Registers the exFAT volume and analyser classes with the mounter.
void registerExFATFileSystem();

}  // namespace kv
