// The NTFS analyser of the engine's scan. In a deleted-files scan of a
// mounted NTFS volume it searches the volume's $MFT for records that are no
// longer in use (their bit in the $MFT bitmap is clear) and still hold a
// valid base record with a name, keeps each as a deleted item, and at the
// end hangs the items under their parent folders in an extra volume, "NTFS
// deleted volume of "<name>"", whose root "NTFS deleted" stands for the root
// directory. Parents that are gone show as folders "MFT <number>".
//
// The MFT entries are read through the volume's $MFT, not from the scanned
// blocks: each block the scan hands over lets the search examine as many
// entries as fit in that many bytes, so the search keeps pace with the scan's
// progress.
//
// In a lost-volumes scan every NTFS boot sector of the disk that mounts
// becomes a lost partition (ntfslostscan.cpp). In a lost-files scan boot
// sectors, "FILE" records and "INDX" blocks anywhere on the disk are
// collected: volumes whose boot sector or row of system records is found are
// mounted while scanning, the other records are pooled, and at the end
// further volumes are rebuilt from the index blocks and the pooled records
// are placed in the volumes (ntfsrebuild.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/recovery.h"
#include "foundation/ranges.h"

namespace kv {

class TFileRecord;
class THashTable64;
class TNTFSRecordArena;
class TNTFSVolume;
class TNTFSVolumeItem;
class TRcvdIndxBlk;

class TNTFSAnalyser : public TAbstractAnalyser {
public:
    explicit TNTFSAnalyser(TRecovery* recovery);
    ~TNTFSAnalyser() override;

    void ScanBegin() override;
    void AnalyseBlock(const TScanBlock& block) override;
    void ScanEnd() override;
    int32_t PreferredAnalyseSize() override;
    bool SkipBlock(bool blockUsed, int64_t allocBlock) override;

    void FindDeletedBegin();
    void FindDeletedScan(const TScanBlock& block);
    void FindDeletedEnd();

    // ---- Lost volumes and lost files (ntfslostscan.cpp)
    void FindLostVolumesScan(const TScanBlock& block);
    // The lost partition a boot sector found at disk offset at stands for:
    // its own volume, or, for the backup of a volume whose main boot sector
    // is gone, that volume at its real start; nothing for the backup of a
    // volume whose main boot sector is there.
    void addLostVolume(const uint8_t* bootSector, int64_t at);
    // Whether an NTFS boot sector of the same geometry and serial number as
    // bootSector lies at that disk offset.
    bool sameBootSectorAt(int64_t offset, const uint8_t* bootSector);
    void FindLostFilesBegin();
    void FindLostFilesScan(const TScanBlock& block);
    bool DetectAndSaveIndexBlocks(const TScanBlock& block);
    bool DetectAndSaveFileRecords(const TScanBlock& block);
    bool DetectAndSaveBootSectors(const TScanBlock& block);

    // ---- The end of a lost-files scan (ntfsrebuild.cpp)
    void FindLostFilesEnd();
    void ReconstructVolumes();
    void PrepareVolumes();
    void AssignItems();
    TFileRecord* linkParentChain(TFileRecord* record, TNTFSVolume* volume, bool stopHere,
                                 uint32_t depth);
    void linkSubtree(TFileRecord* record, TNTFSVolume* volume, uint32_t depth);
    TFileRecord* findOrMakeParent(TFileRecord* record, TNTFSVolume* volume);
    // A volume of the list at the same disk offset with the same geometry.
    TNTFSVolume* findSameVolume(const TNTFSVolume* volume) const;

    bool scanInternCanceled = false;
    bool MFTScanComplete = false;
    TNTFSVolumeItem* NTFSRootDeleted = nullptr;  // owned by the result tree once added

    // Parent chains deeper than this are cut.
    static constexpr int kMaxParentDepth = 100;
    // Limits of the reconstruction's parent chains and subtrees.
    static constexpr uint32_t kMaxLinkDepth = 32;
    static constexpr uint32_t kMaxSubtreeDepth = 64;

    // The volumes the lost-files scan found or rebuilt; freed slots are
    // nullptr. Those not yet handed to the engine are held in ownedVolumes_.
    const std::vector<TNTFSVolume*>& getReconstructedVolumes() const {
        return reconstructedVolumes;
    }

private:
    // ---- Lost-files state
    void clearSystemRow();
    void examineRecord(const uint8_t* image, size_t size, int64_t diskOfs);
    void continueSystemRow(TFileRecord& record, int64_t diskOfs, bool& pool);
    void rebuildFromSystemRow(TFileRecord& root);
    void addRebuiltVolume(std::unique_ptr<TNTFSVolume> volume, bool rootEmpty);
    void poolRecord(const uint8_t* image, size_t size, int64_t diskOfs, TFileRecord* parsed);
    // The volume as the list's own (appended) or handed to the engine.
    TNTFSVolume* appendVolume(std::unique_ptr<TNTFSVolume> volume);
    std::unique_ptr<TNTFSVolume> releaseVolume(TNTFSVolume* volume);
    void freeVolume(size_t slot);
    bool addToEngine(TNTFSVolume* volume);
    // Each candidate record of one index block; true when a volume was
    // rebuilt (or found to exist) from it.
    bool reconstructFrom(const TRcvdIndxBlk& block, TFileRecord& record);
    bool probeAnchor(TFileRecord& record, TNTFSVolume& volume);
    int64_t innermostDiskSize() const;
    uint32_t innermostBlockSize() const;
    bool progress(double percent);
    void freeLostFilesState();

    int32_t systemRecordCount = 0;
    bool resetSystemSequence = false;
    int64_t mftRecordOfs = 0;
    int64_t mftStartLcn = 0;
    int64_t mftMirrRecordOfs = 0;
    int64_t mftMirrStartLcn = 0;
    int64_t rootRecordOfs = 0;
    bool lostFilesReady_ = false;
    bool continueLinking = true;
    TNTFSVolume* parseVolume = nullptr;  // held by the arena
    TNTFSVolume* detectVol = nullptr;
    std::shared_ptr<TNTFSRecordArena> arena_;
    std::shared_ptr<THashTable64> recordPoolPMFTNo;
    std::shared_ptr<THashTable64> recordPoolSMFTNo;
    std::shared_ptr<THashTable64> recordPoolBaseMFTNo;
    std::vector<std::unique_ptr<TRcvdIndxBlk>> indexPool_;
    std::vector<TNTFSVolume*> reconstructedVolumes;
    std::vector<std::unique_ptr<TNTFSVolume>> ownedVolumes_;
    std::unordered_set<int64_t> visitedFolders;
    std::unique_ptr<TRangeCollection> mftRanges;
    // The structure being examined, copied out of the scan buffer so that
    // its fixups change nothing another analyser sees.
    std::vector<uint8_t> fixupBuf_;

    // The volume searched; nullptr when the engine's volume is not NTFS.
    TNTFSVolume* searchedVolume() const;
    // The item of an MFT entry that is not in use and holds a valid base
    // record with a name (a deleted file's); nullptr otherwise.
    std::unique_ptr<TNTFSVolumeItem> deletedRecordItem(TNTFSVolume& volume, int64_t mftNo) const;
    // One MFT entry of the searched volume: kept as a deleted item when it is
    // a deleted file's record.
    void examineDeletedEntry(TNTFSVolume& volume, int64_t mftNo);
    // The deleted-files search over a volume the lost-files scan found and
    // mounted (its $MFT is not read for records, so its deleted files would
    // not come back): an "NTFS deleted volume of" it, as a deleted-files scan
    // makes.
    void searchDeletedRecordsOf(TNTFSVolume& volume);
    // Whether an MFT entry is marked in use; a bit past the bitmap throws.
    bool entryInUse(const TNTFSVolume& volume, int64_t mftNo) const;
    TNTFSVolumeItem* findDeletedItem(int64_t mftNo) const;
    // Records in use whose folder's index does not list them (their entry
    // was lost): kept as lost items, to be hung under their folders with
    // the deleted ones. The records are found through the volume's map of
    // records by parent.
    void findUnindexedRecords(TNTFSVolume& volume);
    // The MFT numbers a folder's index lists, each with every name it lists
    // it under; empty when it cannot be read.
    std::multimap<int64_t, std::string> indexedChildren(TNTFSVolume& volume, int64_t folder) const;
    // A folder found that way is no less a folder: the files its own index
    // lists (and those of its sub-folders) are kept as lost items too, to
    // be hung under it.
    void addListedChildren(TNTFSVolume& volume, std::vector<TNTFSVolumeItem*>& folders);
    // Whether the table holds the record as a deleted item, or as an item
    // of that name in that folder already.
    bool heldIn(int64_t mftNo, int64_t folder, const std::string& name) const;
    // Keeps the item of a record in use as a lost item and tells it.
    TNTFSVolumeItem* keepLost(int64_t mftNo, std::unique_ptr<TNTFSVolumeItem> item);
    TNTFSVolumeItem* CreateNewParent(int depth, bool searchFirst, int64_t parentMFTNo);
    // Keeps a new item in the table under its MFT number.
    TNTFSVolumeItem* keep(int64_t mftNo, std::unique_ptr<TNTFSVolumeItem> item);
    void connect(TNTFSVolumeItem* item);
    void freeUnattached();

    bool searching_ = false;
    // The volume the deleted search reads while it searches one the
    // lost-files scan found; nullptr: the engine's volume.
    TNTFSVolume* deletedSearchVolume_ = nullptr;
    bool skipUsedBlocks = true;
    int64_t scanBytesDone_ = 0;
    // The next MFT entry the deleted-record search examines.
    int64_t nextDeletedEntry_ = 0;
    // MFT number -> item (several per number are allowed; findDeletedItem
    // picks the right one). Items are owned by owned_ until they get a
    // parent, then by their parent.
    std::unique_ptr<std::unordered_multimap<int64_t, TNTFSVolumeItem*>> DeletedItemsTable;
    std::vector<std::unique_ptr<TNTFSVolumeItem>> owned_;
};

// Registers the NTFS analyser class with the mounter (fsNTFS).
void registerNTFSAnalyser();

}  // namespace kv
