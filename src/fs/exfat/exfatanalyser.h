// The exFAT analyser of the scans (TexFATAnalyser). In a lost-volumes scan it
// turns every exFAT boot sector that mounts into a lost partition. In a
// deleted-files or lost-files scan it rebuilds exFAT volumes whose boot
// sector is gone: it notes FAT starts, runs of a fully used bitmap, up-case
// tables and runs of directory entries, groups the runs into a volume at each
// root directory it recognises, works out each volume's cluster size and
// heap position from what it found and builds the volume's tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/recovery.h"
#include "fs/exfat/exfatentries.h"
#include "fs/exfat/exfatsuperblock.h"

namespace kv {

class TExFATVolume;
class TexFATAnalyser;

// Collects, for the lost-volume scan, the root facts and the folders of one
// run of entries.
class TExFATLostFileScanVisitor : public TExFATDirectoryVisitor {
public:
    TExFATLostFileScanVisitor(TExFATDirectoryParser* p, TexFATAnalyser* a)
        : TExFATDirectoryVisitor(p), analyser(a) {}

    void visitVolumeLabel(const std::string& label) override;
    void visitBitmap() override;
    void visitUpcaseTable() override;
    void visitEntrySet() override;

    TexFATAnalyser* analyser = nullptr;
    std::string label;
    int64_t rootEntriesOfs = -1;
    uint32_t bitmapClus = 0;
    int64_t bitmapLen = 0;
    uint32_t upcaseClus = 0;
    int64_t upcaseLen = 0;

private:
    void rootEntryMet();
};

class TexFATAnalyser : public TAbstractAnalyser {
public:
    explicit TexFATAnalyser(TRecovery* engine);
    ~TexFATAnalyser() override;

    void ScanBegin() override;
    void AnalyseBlock(const TScanBlock& block) override;
    void ScanEnd() override;
    int32_t PreferredAnalyseSize() override;
    bool SkipBlock(bool blockUsed, int64_t) override { return blockUsed; }

    bool isExFATBootSector(const uint8_t* buffer, size_t size);
    // The scan offset when the buffer starts a FAT; -1 otherwise.
    int64_t detectFat(const uint8_t* buffer, size_t size, int64_t scanOfs) const;
    // Leading bytes of whole 0xFFFFFFFF words within the first 4096 bytes.
    size_t countLeadingFF(const uint8_t* buffer, size_t size) const;
    // An up-case table's start, plain or compressed.
    bool isUpcaseTable(const uint8_t* buffer, size_t size) const;
    // The cluster size that the distances between the volume's runs suggest.
    int32_t CalcClusterSize(const TExFATVolume& volume);
    // Sets the volume's heap start and cluster count for a cluster size,
    // anchored at a structure whose cluster is known. diskOfsOrig: the
    // volume's disk offset before any adaptation.
    bool adaptVolumeToClusterSize(TExFATVolume& volume, int64_t diskOfsOrig, int32_t probe);
    // A root directory (bitmap, up-case and label entries in a row) was met.
    void RootHeapFound(TExFATLostFileScanVisitor& visitor);
    // Whether a sector before a root directory's entries, where its up-case
    // table lies (after the bitmap, when one was seen), could not be read.
    bool upcaseAreaUnread(int64_t rootEntriesOfs, bool bitmapCounts);

    // A boot sector a deleted-files or lost-files scan met: where the volume
    // it describes begins (read as the main boot sector, or as the backup
    // region's), and its fields.
    struct TFoundBootSector {
        int64_t volumeOfs = 0;
        TExFATSuperBlock superBlock;
    };
    std::vector<TFoundBootSector> bootSectors;
    // The disk offset up to which noteSectors has looked: the blocks of a
    // scan overlap (a cluster seen at every sector step), and each sector is
    // looked at once.
    int64_t sectorsSeenTo = 0;
    // The sectors that begin with the rest of an entry set (see
    // ExFATBeginsSetRest), ascending; bounded.
    std::vector<int64_t> setRestSectors;

    // Histogram figures of the last CalcClusterSize.
    uint32_t modeCount = 0, modeDiff = 0, minDiff = 0, minCount = 0, maxDiff = 0, maxCount = 0;
    std::vector<int64_t> fatOffsets;
    int64_t lastFoundFATOfs = 0;
    int64_t analyseFromOfs = 0;
    std::vector<TExFATVolume*> foundVolumes;
    int64_t upcaseOfs = 0;
    int64_t bitmapOfs = 0;
    int64_t bitmapRunStart = 0;
    uint32_t bitmapRunBytes = 0;
    int64_t lastSeqStartOfs = 0;

    TExFATVolume* currentVolume() const { return currVol_.get(); }

private:
    void analyseBootSector(const TScanBlock& block, const uint8_t* data, size_t size);
    // Where the volume of a boot sector found at diskOfs begins: there, or,
    // for a backup boot region whose main one is gone, at the main one's
    // place. False for the backup of a main boot sector still there, which
    // stands for the same volume.
    bool volumeStartOfBackup(const uint8_t* bootSector, int64_t diskOfs, int64_t& start);
    // Whether a FAT begins where the boot sector places it for a volume
    // starting at volumeOfs.
    bool beginsWithFAT(const uint8_t* bootSector, int64_t volumeOfs);
    void analyseStructures(const TScanBlock& block, const uint8_t* data, size_t size);
    bool detectAndSaveItemEntries(const TScanBlock& block, const uint8_t* data, size_t size);
    std::unique_ptr<TExFATVolume> newVolume(const std::string& name, bool reconstructed);
    void CloseCurrVol();
    // Whether the volume's root is the root directory of the volume mounted
    // for the scan.
    bool isMountedRoot(const TExFATVolume& volume) const;
    void finishFoundVolumes();
    void finishVolume(TExFATVolume& volume);
    int32_t probeClusterSize(TExFATVolume& volume, int64_t diskOfsOrig);
    // Notes the exFAT boot sectors and the rests of entry sets among the
    // buffer's sectors not looked at before, wherever a run of entries the
    // scan read lies.
    void noteSectors(const uint8_t* data, size_t size, int64_t scanOfs);
    void noteBootSector(const uint8_t* sector, int64_t ofs);
    // Gives the volume the geometry of the boot sector (met by the scan, or
    // the mounted volume's) that fits its found folders and agrees with
    // itself best; false when none fits. agrees: the one taken agrees with
    // itself (its FAT or its root directory lies where it says).
    bool takeBootSectorGeometry(TExFATVolume& volume, bool& agrees);
    // What the root directory a boot sector names, for a volume starting at
    // volumeOfs, holds: whether it begins with the bitmap and up-case
    // entries and the up-case table lies at its cluster, and the bitmap.
    struct TBootRoot {
        bool holds = false;
        uint32_t bitmapClus = 0;
        int64_t bitmapSize = 0;
    };
    TBootRoot rootOfBootSector(const TExFATSuperBlock& sb, int64_t volumeOfs);
    // The found folders whose first cluster lies, under the geometry of sb
    // for a volume beginning at volumeOfs, where a run of entries was found;
    // -1 when a run lies outside that volume's heap.
    int64_t folderHits(const TExFATVolume& volume, const TExFATSuperBlock& sb,
                       int64_t volumeOfs) const;
    // The found folders whose first cluster, under the geometry of sb for a
    // volume beginning at volumeOfs, begins with an entry set (held), and
    // those where it holds neither entries nor an empty folder's zeros
    // (against); at most the first thousand or so are read.
    struct TFolderFit {
        int64_t held = 0;
        int64_t against = 0;
    };
    TFolderFit foldersFit(const TExFATVolume& volume, const TExFATSuperBlock& sb,
                          int64_t volumeOfs) const;
    // The volume's runs that begin where a cluster does under that geometry.
    int64_t runsOnClusterStarts(const TExFATVolume& volume, const TExFATSuperBlock& sb,
                                int64_t volumeOfs) const;
    // Whether a FAT begins where the boot sector's fields place it for a
    // volume starting at volumeOfs.
    bool beginsWithFAT(const TExFATSuperBlock& sb, int64_t volumeOfs);
    uint32_t diskBlockSize() const;
    // Marks the runs whose files the volume's geometry does not place where
    // their own entries say (FlagPlaceDoubted), and logs why.
    void checkGeometry(TExFATVolume& volume);
    // 1 when the root's up-case table and bitmap lie where the geometry puts
    // their clusters, -1 when not, 0 when the root named neither.
    int rootFactsAgree(TExFATVolume& volume) const;
    // Whether an entry set (file and stream entries) begins at the offset.
    bool holdsEntrySet(int64_t ofs) const;
    // Whether an up-case table, plain or compressed, begins at the offset.
    bool holdsUpcaseTable(int64_t ofs) const;

    std::unique_ptr<TExFATSuperBlock> superBlock_;
    std::unique_ptr<TExFATVolume> currVol_;
    // Volumes closed without runs while a parser may still refer to them;
    // freed once that parse is over.
    std::vector<std::unique_ptr<TExFATVolume>> retired_;
    // The position of the block being analysed.
    int64_t scanDiskOfs_ = 0;
    bool scanning_ = false;
};

}  // namespace kv
