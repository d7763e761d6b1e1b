// The NTFS volume's module. TNTFSParams holds the geometry of one NTFS
// volume, taken from its boot sector or set directly when no boot sector can
// be trusted; every NTFS structure reader sizes its reads from it.
// TNTFSVolume is the mounted volume: its $MFT record, through which every
// other record is read, the cluster bitmap, $BadClus, and the record pools of
// a volume rebuilt from found records. TNTFSVolumeItem is one file or folder
// of it in the result tree, backed by a file record, by the index entry it
// was listed from, or by a substitute record that only numbers it. The
// module's parts: ntfsparams.cpp, ntfsvolume.cpp, ntfsvolumeitem.cpp and
// ntfswipe.cpp (the record wipe of deleted and lost items). The scan's
// deleted-record search is the NTFS analyser (ntfsanalyser.h).
//
// Threads: a scan or save and the thumbnail reader may read items of one
// volume at the same time. Records change as they are read (bodies loaded on
// demand, run lists decoded, attribute lists followed), so every item
// operation that touches a record holds the volume's item lock; nothing here
// keeps process-wide scratch buffers.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/volumes.h"
#include "foundation/common.h"
#include "fs/ntfs/ntfs_records.h"
#include "fs/ntfs/ntfsdataplan.h"
#include "fs/ntfs/ntfsowners.h"
#include "fs/ntfs/ntfsrecordmap.h"

namespace kv {

class TDisk;
class THashTable64;
class TRangeCollection;

class TNTFSParams : public TBaseObject {
public:
    // Defaults from the disk (which may be nullptr: 512-byte blocks, size 0).
    explicit TNTFSParams(TDisk* disk);

    // Recomputes the geometry from BootSector. Every implausible field is
    // replaced by a default and logged; true (also in BootSecValid) when no
    // field needed a correction. Neither the signature nor the OEM id is
    // tested here (IsNTFSBootSector does that).
    bool CalcParamsFromBootB();
    // Whether the boot sector lacks the NTFS name while automount tries each
    // reader: then it is another kind's, and its misfits are no error.
    bool isOtherKindOnTrial() const;
    // Sets cluster size, index-block size and total size without a boot
    // sector. A cluster size of 0 or above kMaxBytesPerClus becomes 4096.
    void PrepareParams(uint32_t aBytesPerIndexBlock, uint32_t aBytesPerClus, int64_t aTotalBytes);
    // Five DEBUG lines with the geometry.
    void OutputValuesToLog() const;

    std::array<uint8_t, 512> BootSector{};
    TDisk* disk = nullptr;  // not owned
    uint32_t BytesPerFileRecord = 1024;
    uint32_t ClusPerFileRecordMinOneClus = 1;
    uint32_t BytesPerFileRecordMinOneClus = 4096;
    uint32_t BytesPerIndexBlock = 4096;
    uint32_t BytesPerClus = 4096;
    uint16_t BytesPerSectorBPB = 512;
    int64_t TotalBytes = 0;
    int64_t CountOfClusters = 0;
    int64_t MetaMftStartLcn = 0;
    int64_t MetaMftMirrorStartLcn = 0;
    bool BootSecValid = false;
    int64_t BootSecOfs = -1;
    int64_t BackupBootSecOfs = -1;

    // Largest file record the reader accepts.
    static constexpr uint32_t kMaxRecordSize = kMaxFileRecordSize;
    // Largest cluster PrepareParams takes: 4096 sectors of 512 bytes.
    static constexpr uint32_t kMaxBytesPerClus = 2097152;

private:
    uint32_t diskBlockSize() const;
    int64_t diskSize() const;
    void updateRecordClusters();
};

// A volume whose items take their records from the record pools of the NTFS
// analyser instead of reading them from $MFT (a volume rebuilt from found
// records). It has no translation key and is not shown among the flags.
inline constexpr TVolumeFlags flag_recordPools = 0x40000;
// A volume a lost-files scan keeps at its end (bit 17 of the volume flags).
inline constexpr TVolumeFlags flag_keepVolume = 0x20000;

// Record build modes the volume and its items use.
inline constexpr uint32_t kModeSystemRecord = 0x13;  // $MFT, $Volume, $Bitmap, root
inline constexpr uint32_t kModeItemRecord = 0x0B;    // an item loading its record

// Why an item's record is in doubt when only the runs of a damaged $MFT
// record 0 lead to it: read (it is a FILE record with its number), or not.
inline constexpr const char* kThroughDamagedMftRecord =
    "its record %d was reached only through the runs of the damaged $MFT record 0";
inline constexpr const char* kUncheckedThroughDamagedMftRecord =
    "its record %d, reached only through the runs of the damaged $MFT record 0, is not a FILE "
    "record with its own number";

class TNTFSVolumeItem;
class TNTFSVolume;

// The records a lost-files scan found, shared by every volume rebuilt from
// them: each such volume holds the arena, which frees the records (and the
// volume the scan parsed them with, whose address unplaced records keep)
// when the last of those volumes goes.
class TNTFSRecordArena {
public:
    TNTFSRecordArena();
    ~TNTFSRecordArena();
    TNTFSRecordArena(const TNTFSRecordArena&) = delete;
    TNTFSRecordArena& operator=(const TNTFSRecordArena&) = delete;

    TFileRecord* keep(std::unique_ptr<TFileRecord> record);

    // Declared before the records, so it outlives them.
    std::unique_ptr<TNTFSVolume> parseVolume;
    std::vector<std::unique_ptr<TFileRecord>> records;
};

class TNTFSVolume : public TVolume, public INTFSVolume {
public:
    TNTFSVolume(TDisk* disk, TGeneralParams* params) : TNTFSVolume("TNTFSVolume", disk, params) {}
    ~TNTFSVolume() override;

    // ---- TVolume
    void setAllocBlockSize(uint32_t size) override;
    bool isAllocationBlockUsed(int64_t cluster) override;
    bool mount(bool addRootItem) override { return mountFS(addRootItem); }
    // From the count on, the clusters of the files whose records it reads
    // are marked for the check of the owners (clusterOwners), which then
    // reads only the records the count did not; dropped at the save's end.
    void saveCountStarts() override;
    void saveEnded() override;
    int64_t getAllocBlockCount() override;
    bool addMetadataRanges(TRangeCollection& ranges) override;

    // ---- Mounting
    bool mountFS(bool addRootItem);
    // Loads $MFT and reads $Volume (name, version, dirty flag). When $MFT's
    // record 0 is damaged, records 0 to 3 are taken from $MFTMirr, as chkdsk
    // would (logged).
    bool CreateMFTandVolumeInfo();
    // $MFT's record 0 came from $MFTMirr: tells so (a notice), and takes
    // the records that follow right after the $MFT length the mirror gives,
    // as far as each is a FILE record with its own number.
    void noteMirroredMft();
    // The records found past the mirror's $MFT length; $MFT's runs, length
    // and $BITMAP length are grown to hold them. 0 when none.
    int64_t findRecordsPastMirroredMft();
    // $MFT's own record 0, refused, read all the same: where its $DATA
    // runs agree with those known and reach further, $MFT takes them. The
    // records it gives beyond those known (0 when none); from then on they
    // are read only where each is a FILE record with its own number.
    int64_t takeRunsOfDamagedRecordZero();
    // Whether $MFT's record 0 came from $MFTMirr and record mftNo lies past
    // the $MFT length it gives (after the records found beyond it).
    bool isPastMirroredMft(int64_t mftNo) const;
    // Whether record mftNo was reached only through the runs of the damaged
    // record 0 of $MFT.
    bool isThroughDamagedMftRecord(int64_t mftNo) const;
    // The boot sector at the volume's start is damaged: takes its backup,
    // which lies right after the volume's last sector (where a scan found
    // it, else the disk's last sector), when it says so; logged.
    bool readBackupBootSector();
    // Frees $MFT, $BadClus, the cluster bitmap and a root item no tree took.
    void unmount();
    void FreeClusBitmapAndBadClusRecord();
    void ReadClusBitmap();
    void ReadBadClus();
    // The $BITMAP of $MFT (which entries are in use); true when in memory.
    bool LoadMFTBitmap();
    // Adds the disk-block ranges of the $MFT data runs.
    void MapMFTToCollection(TRangeCollection& blocks);

    // ---- Records
    // Whether a record (of a rebuilt volume's pools) lies inside this volume:
    // an unknown disk offset (-1) counts as inside.
    bool isRecordInVolume(const TFileRecord* record) const;
    // Both valid, with equal names and equal parent numbers above 0.
    static bool isSameFileRecord(TFileRecord* a, TFileRecord* b);
    // Frees the three record pools and every record in them (when owned).
    void FreeRecordPool();

    // ---- INTFSVolume
    TDisk* ntfsDisk() const override { return disk_; }
    int64_t ntfsDiskOffset() const override { return diskOffset_; }
    uint32_t ntfsBytesPerClus() const override { return ntfsparams->BytesPerClus; }
    uint32_t ntfsBytesPerFileRecord() const override { return ntfsparams->BytesPerFileRecord; }
    uint32_t ntfsBytesPerIndexBlock() const override { return ntfsparams->BytesPerIndexBlock; }
    int64_t ntfsCountOfClusters() const override { return ntfsparams->CountOfClusters; }
    int64_t ntfsMetaMftStartLcn() const override { return ntfsparams->MetaMftStartLcn; }
    int64_t ntfsMirroredRecordsLcn() const override { return mirroredRecordsLcn_; }
    int64_t ntfsCheckedRecordsFrom() const override { return checkedRecordsFrom_; }
    std::string ntfsVolumeName() const override { return name_; }
    TFileRecord* ntfsMFT() const override { return MFT.get(); }
    THashTable64* ntfsRecordPoolSMFTNo() const override { return recordPoolSMFTNo.get(); }
    THashTable64* ntfsRecordPoolBaseMFTNo() const override { return recordPoolBaseMFTNo.get(); }
    const uint8_t* ntfsClusterBitmap() const override {
        return clusbitmap.empty() ? nullptr : clusbitmap.data();
    }
    int64_t ntfsClusterBitmapSize() const override {
        return static_cast<int64_t>(clusbitmap.size());
    }
    // Reads count clusters from lcn on; with NTFSSkipBadMarkedClus, clusters
    // that $BadClus lists are not read but handed back as zeros. True when
    // every read made succeeded; false when no cluster could be read.
    bool readClusters(int64_t count, void* buffer, int64_t lcn, size_t bufferSize);
    // With NTFSSkipBadMarkedClus and $BadClus open: the list without the
    // clusters $BadClus marks (or cannot map).
    bool ntfsDropBadClusters(const TExtentList& list, TExtentList& filtered) override;

    // Which records name which folder as their parent, read from the whole
    // $MFT on first use (under the item lock); nullptr without $MFT.
    const TNTFSRecordMap* recordMap();
    // The clusters that two owners claim among the system files and the
    // live files and folders of the tree, found at the first call (a walk
    // of the whole tree, under the item lock; the records a save's count
    // marked are not read again); nullptr without a tree, and for a volume
    // rebuilt from found records (its items are lost ones).
    const TNTFSClusterOwners* clusterOwners();
    // Under the item lock: record mftNo of a live item, read for its size,
    // is marked for that check while a save's count gathers the marks.
    void noteOwnerRecord(int64_t mftNo, TFileRecord& record);

    // The lock every item of this volume holds while it touches records.
    std::recursive_mutex& itemLock() const { return itemLock_; }
    // Under the item lock: record mftNo read from $MFT for an item by its
    // index entry's number. The names of one file (hard links) are listed
    // one after another, so a file's record still held by the item of its
    // last name, read the same way, is handed out again rather than read
    // and parsed once per name.
    std::shared_ptr<TFileRecord> numberedItemRecord(int64_t mftNo, uint32_t mode);
    // A record written over on the medium (a wipe) is read afresh next time,
    // and the owners' marks made from records read before are dropped.
    void forgetNumberedItemRecord() {
        std::lock_guard<std::recursive_mutex> lock(itemLock_);
        lastNumbered_ = TLastNumbered();
        ownerMarks_.reset();
    }

    // ---- Fields
    std::unique_ptr<TFileRecord> FbadClusRecord;
    std::vector<uint8_t> clusbitmap;  // empty: not read
    uint32_t clusbitmapsize = 0;
    std::vector<uint8_t> MFTBitmap;  // empty: not loaded
    uint32_t MFTBitmapSz = 0;
    uint32_t MFTbitmapszAlloc = 0;
    int64_t MFTEntriesCount = 0;
    bool ownsRecordPools = false;
    std::unique_ptr<TFileRecord> MFT;
    // Where records 0 to 3 are read from instead of $MFT (-1: from $MFT).
    int64_t mirroredRecordsLcn_ = -1;
    // The first record reached only through the damaged record 0 of $MFT
    // (-1: none).
    int64_t checkedRecordsFrom_ = -1;
    bool NTFSSkipBadMarkedClus = false;
    std::unique_ptr<TNTFSParams> ntfsparams;
    // Values are TFileRecord pointers; the same records are in the first two.
    // Volumes rebuilt by one lost-files scan share the tables and the arena
    // that owns their records; without an arena, a volume that owns the
    // pools frees the records it finds in them.
    std::shared_ptr<THashTable64> recordPoolPMFTNo;
    std::shared_ptr<THashTable64> recordPoolSMFTNo;
    std::shared_ptr<THashTable64> recordPoolBaseMFTNo;
    std::shared_ptr<TNTFSRecordArena> recordArena;

    // Makes a root item made for this volume its root, owned by the volume
    // until a result tree takes it over.
    void adoptRootItem(std::unique_ptr<TNTFSVolumeItem> root);

    // The largest cluster bitmap held in memory (2^31 clusters).
    static constexpr int64_t kMaxClusBitmapSize = 268435456;

protected:
    TNTFSVolume(const char* className, TDisk* disk, TGeneralParams* params);

private:
    // Whether cluster c is free of bad-cluster marks: 0 free (a hole of the
    // $Bad stream), 1 bad (a real run), 2 not mapped; run is the number of
    // clusters from c on with the same answer.
    int badClusterState(int64_t c, int64_t& run);
    bool readClusterRange(int64_t count, uint8_t* buffer, int64_t lcn);
    // $MFT's data runs become runs (first LCN, clusters; written only when
    // they hold more than its allocation), its length bytes; $BITMAP's
    // length grows to match where its clusters hold it.
    void setMftRuns(const std::vector<std::pair<int64_t, int64_t>>& runs, int64_t clusters,
                    int64_t bytes);

    std::unique_ptr<TNTFSVolumeItem> ownedRoot_;
    std::unique_ptr<TNTFSRecordMap> recordMap_;
    std::unique_ptr<TNTFSClusterOwners> clusterOwners_;
    std::unique_ptr<TNTFSOwnerMarks> ownerMarks_;
    bool buildingOwners_ = false;
    // Whether clusterOwners would build them now.
    bool ownersCanBeBuilt() const;
    // The record numberedItemRecord read last, and how.
    struct TLastNumbered {
        int64_t mftNo = -1;
        uint32_t mode = 0;
        std::weak_ptr<TFileRecord> record;
    };
    TLastNumbered lastNumbered_;
    mutable std::recursive_mutex itemLock_;
};

// A substitute record: only the numbers of a folder that exists in the
// result tree alone.
struct TVirtualRec {
    TVirtualRec(int64_t mftNo, int64_t parentMFTNo) : MFTNo(mftNo), ParentMFTNo(parentMFTNo) {}
    int64_t MFTNo = 0;
    int64_t ParentMFTNo = 0;
};

class TNTFSVolumeItem : public TVolumeItem {
public:
    ~TNTFSVolumeItem() override;

    // Items are made one per entry listed: they come from a pool of their
    // size (TFixedSizePool) rather than one by one from the allocator.
    static void* operator new(size_t size);
    static void operator delete(void* item, size_t size) noexcept;

    // ---- Constructors. Failures are logged; the item is usable anyway.
    // The record of that MFT number read from the volume's $MFT.
    static std::unique_ptr<TNTFSVolumeItem> CreateFromMFTNo(TNTFSVolume* volume, int64_t mftNo,
                                                            uint32_t mode);
    // A record at hand: a pooled record (state rsPooled) stays its pool's,
    // any other becomes the item's.
    static std::unique_ptr<TNTFSVolumeItem> CreateFromRecord(TFileRecord* record,
                                                             TNTFSVolume* volume);
    // An entry of the parent folder's index; the item keeps its own copy.
    static std::unique_ptr<TNTFSVolumeItem> CreateFromDirEntry(const TIdxDirEntry* entry,
                                                               TNTFSVolume* volume);
    // The same with the entry itself, which the item keeps.
    static std::unique_ptr<TNTFSVolumeItem> CreateFromOwnedEntry(
        std::unique_ptr<TIdxDirEntry> entry, TNTFSVolume* volume);
    // The record of that MFT number as the folder parent would list it, from
    // the record's $FILE_NAME attributes that name parent: one item for each
    // name the folder lists it under (TFileRecord::namesIn; hard links in one
    // folder are items of their own), found through its record where no
    // index entry is at hand. The first item holds the record read; the
    // others read it again when asked. Without such a name, one item with
    // the record's own name and parent.
    static std::vector<std::unique_ptr<TNTFSVolumeItem>> CreateFromRecordIn(TNTFSVolume* volume,
                                                                            int64_t mftNo,
                                                                            int64_t parent,
                                                                            uint32_t mode);
    static std::unique_ptr<TNTFSVolumeItem> CreateVirtual(TNTFSVolume* volume, int64_t mftNo,
                                                          int64_t parentMFTNo, bool isContainer,
                                                          const std::string& name);

    // ---- TVolumeItem
    void getDBSchema(TSchemaType& schema) override;
    void loadFromDB(TDBRecordSet& recordSet) override;
    void saveToDB(TDBRecordSet& recordSet, bool newRecord) override;
    int64_t getID() const override;
    int64_t getParentID() const override;
    int64_t getFSEntryOffset() const override;
    int64_t getFSChainStart() const override;
    int64_t getFirstDataBlock() const override;
    uint32_t getDateModified() const override;
    uint32_t getDateCreated() const override;
    uint32_t getDateLastWrite() const override;
    uint32_t getDateLastAccess() const override;
    std::string getForksText() const override;
    std::string getAttributesText() const override;
    int64_t getFSSize() const override;
    int64_t readFileAt(void* buffer, int64_t count, int64_t offset) override;
    bool addChildren(int32_t level, int32_t maxLevel) override;
    std::string unreadEntriesReason() const override;
    std::string doubtedEntriesReason() const override;
    bool PreSave(const std::string& fileName) override;
    // The encrypted export whose close failed.
    int presaveCloseError(std::string& path) const override;
    bool presaveRenamed(std::string& what, std::string& path) const override;
    void PostSave(const std::string& fileName) override;
    bool PostSaveOnHandle(THandle handle, uint32_t madeMode) override;
    // A deleted or lost file whose data runs lie in clusters that $Bitmap
    // marks in use now; a file whose record only the runs of a damaged
    // $MFT record 0 lead to.
    std::string savedDataDoubt() override;
    // The export's reason when the encrypted data was not saved; why a
    // read stopped (a record or piece that could not be read, a cluster
    // another owner holds too).
    std::string readFailureReason() override;
    // A record read from $MFT by the number of the item's index entry is
    // dropped (read again when next needed; a folder's index entries with
    // it, its children stay); any other record keeps its headers and drops
    // the copies of its bodies.
    void releaseLoadedData() override;
    // A deleted or lost item: its MFT record is overwritten with the wipe
    // pattern (a folder's only once all its children are wiped). Live items
    // go to TVolumeItem::wipe.
    int32_t wipe(TWipeParams& params) override;

    // ---- NTFS
    // The attached file record; nullptr for none or a substitute record.
    TFileRecord* getFileRecord() const { return record_.load(); }
    const TVirtualRec* getVirtualRecord() const { return virtual_.get(); }
    const TIdxDirEntry* getDirEntry() const { return dirEntry_.get(); }
    // Attaches the record when none is attached: from the pools of a rebuilt
    // volume, otherwise read from $MFT.
    void loadFileRecord() const;
    // The index entry's DOS attributes, else the record's, else 0.
    uint32_t getFileAttributes() const;
    void inheritDeletedLost(TVolumeItem* child) const;
    // Marks an item of a record in use (listed as lost by the deleted-files
    // scan because no folder's index lists it).
    void setInUseRecord() { inUseRecord_ = true; }

    // The texts of the DOS attribute bits, in the order they are listed.
    static std::string AttributesText(uint32_t attributes);

private:
    // Only the Create functions make items.
    struct TKey {
        explicit TKey() = default;
    };

public:
    TNTFSVolumeItem(TKey, const std::string& name, bool isContainer, TNTFSVolume* volume);

private:
    // The item's volume as an NTFS volume; nullptr once it has none.
    TNTFSVolume* ntfsVolume() const;
    // The save of a file whose name carries the encrypted flag: writes its
    // encrypted export; false when that takes the place of the data, true
    // when the data is to be saved as it is (not encrypted) or, refused by
    // the read, counted as not saved.
    bool saveEncrypted(const std::string& fileName);
    // PostSave's work, by the saved file's path or through its handle;
    // fileName names it in the log.
    void restoreTimesAndAttributes(const TSavedFile& file, const std::string& fileName);
    // Whether another item of this item's folder is saved under name (a
    // plain file of the volume where the encrypted export would go).
    bool siblingSavedAs(const std::string& name) const;
    // savedDataDoubt's words on the record and the data it maps.
    std::string recordDataDoubt();
    // The first cluster of a live file's data that another owner holds
    // too; nullptr for none, for folders and for deleted or lost items.
    const TNTFSClusterOwners::TShared* sharedCluster() const;
    // The byte at which the data stops being the file's own alone (at its
    // compression unit's start in compressed data); the largest offset
    // for none. data: the record's unnamed data, if it has one.
    int64_t ownEnd(const TAttributeData* data) const;
    // readFileAt's read through the plan, with no record attached.
    int64_t readPlanned(TNTFSVolume& volume, uint8_t* buffer, int64_t count, int64_t offset);
    // loadFileRecord under the volume's lock held by the caller.
    // mode: how a record read from $MFT is built.
    void loadFileRecordLocked(TNTFSVolume* volume, uint32_t mode = kModeItemRecord) const;
    // The record after loadFileRecord; nullptr when none can be had.
    TFileRecord* loadedRecord() const;
    // Under the volume's lock: drops a record read by the number of the
    // item's index entry (it is read again when next needed). False, and
    // nothing dropped, for any other record. Only a record attached by the
    // caller's own call may be dropped: no pointer of the caller's into it
    // is left then. Items of the record's other names that share it keep it.
    bool dropNumberedRecord() const;
    // Whether dropNumberedRecord would drop the attached record.
    bool numberedRecordDroppable() const;
    // Whether the attached record is such a record and no other item shares
    // it: only then may the item take parts of it over.
    bool numberedRecordAlone() const;
    void attachOwned(std::shared_ptr<TFileRecord> record) const;
    // Makes the item the one the entry names (folder or file, name).
    void takeEntry(std::unique_ptr<TIdxDirEntry> entry);
    // The same with the entry a folder would hold for record mftNo under
    // that name.
    void takeName(const TAttributeFilename& name, int64_t mftNo);
    // The four $FILE_NAME times: creation, modification, MFT change, access.
    uint32_t fileNameTime(int which) const;
    // Whether a folder on the way up is the file-system object of this number.
    bool isAncestorNumber(int64_t mftNo) const;
    // Lists the entries of the folder's index; false when it has none to
    // list. why, when given, says why a folder has no index that can be
    // read ("record 5 has no index"), and is left empty for an empty one.
    // With takeEntries the children take the index's entries over (the
    // record is dropped after the listing).
    bool addIndexChildren(TNTFSVolume* volume, bool fromPools, bool takeEntries, int32_t level,
                          int32_t maxLevel, std::string* why = nullptr);
    // The pooled records whose parent is this folder, an item for each name
    // they have in it; with skipListed (the folder's index was listed) only
    // the deleted ones, under the names not among the children yet.
    void addPoolChildren(TNTFSVolume* volume, int32_t level, int32_t maxLevel, bool skipListed);
    // The children the index's entries name.
    void addEntryChildren(TNTFSVolume* volume, TAttributeIndexRoot& root, bool fromPools,
                          bool takeEntries, int32_t level, int32_t maxLevel);
    // The index missed blocks: the records in use that name this folder as
    // their parent and are not listed yet become its children (named when
    // saved); the folder is told among the volume's notices. why gets the
    // reason when records that could not be read may have held more of
    // them. True when a child was added.
    bool addRecordChildren(TNTFSVolume* volume, const TAttributeIndexRoot& root, int32_t level,
                           int32_t maxLevel, std::string* why);
    // The folder's path from the volume's root ("/docs"; "/" for the root).
    std::string pathInVolume() const;
    // The parts of wipe: a folder's children (true when all are wiped), the
    // record's checks, and the write of the pattern over it.
    bool wipeChildren(TWipeParams& params);
    void wipeRecord(TWipeParams& params);
    // A live folder in the tree of deleted items stands for the path to
    // them: only the deleted items listed below it are wiped, never the
    // folder or a live file.
    bool inDeletedTree() const;
    void wipeDeletedBelow(TWipeParams& params);
    // Overwrites the free clusters of a file's data streams. False when a
    // write failed (ItemWiped 3) or the wipe was cancelled.
    bool wipeData(TWipeParams& params, TNTFSVolume& volume, TFileRecord& record);
    void writePattern(TWipeParams& params, TDisk& disk, int64_t offset, int64_t size);
    // After the record: the names of its entries in its folder's index.
    void scrubParentIndex(TWipeParams& params, TNTFSVolume& volume, TDisk& disk,
                          TFileRecord& record);
    TFileRecord* findParentRecord(TNTFSVolume& volume, int64_t parent,
                                  std::unique_ptr<TFileRecord>& owned) const;

    // The backing record: owned (read by the item; a record read by number
    // may be shared with the items of its other names) or pooled (the
    // pools'). It is attached and released under the volume's item lock.
    // The number queries read the pointer without the lock; a record that
    // can be released (read by the number of the index entry) is therefore
    // never read by them: they answer from the entry.
    mutable std::shared_ptr<TFileRecord> ownedRecord_;
    mutable std::atomic<TFileRecord*> record_{nullptr};
    // The size getFSSize worked out from a record it did not keep; -1
    // until then.
    mutable std::atomic<int64_t> fsSize_{-1};
    // Where that record put a plain file's data: its data is read through
    // it without the record (under the volume's item lock).
    mutable TNTFSDataPlan plan_;
    std::unique_ptr<TVirtualRec> virtual_;
    // The words a few items need, made only for them: most items of a
    // volume have none.
    struct TNotes {
        // Why the last listing of this folder found no index it could
        // read; empty when it listed what its index holds.
        std::string unreadIndex;
        // Why the last listing's entries may not be the folder's own (its
        // record or index blocks read where the medium could not vouch for
        // them); empty when it vouched for all of them.
        std::string entriesDoubt;
        // Why a file's encrypted export could not be written (set with
        // encryptedUnsaved_, by the thread of the save).
        std::string encryptedWhy;
        // The encrypted export whose close failed (exportCloseError_).
        std::string exportPath;
        // The numbered path the last export took where its own name was in
        // the way; empty when it took its own.
        std::string exportRenamed;
    };
    std::unique_ptr<TNotes> notes_;
    TNotes& notes();
    void noteEntriesDoubt();
    std::unique_ptr<TIdxDirEntry> dirEntry_;
    // Set by a save whose encrypted export could not be written while the
    // data is stored encrypted: its bytes are not the file's, so none are
    // read.
    std::atomic<bool> encryptedUnsaved_{false};
    // Set before the first record read by the entry's number is attached.
    mutable std::atomic<bool> readByNumber_{false};
    // The errno the destination reported when the encrypted export (at
    // notes' exportPath) was closed; 0: none. Set by the thread of the save.
    int exportCloseError_ = 0;
    // Listed from its record, not from its folder's index (which could not
    // be read): the save names it.
    bool foundThroughRecord_ = false;
    // A record in use that the deleted-files scan lists (no folder's index
    // lists it): its clusters are its own, not another item's.
    bool inUseRecord_ = false;
};

// Registers the NTFS volume class with the mounter (fsNTFS).
void registerNTFSFileSystem();

}  // namespace kv
