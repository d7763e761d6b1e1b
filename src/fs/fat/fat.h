// The FAT12/16/32 reader: the file allocation table (TFAT), the directory
// parser with its entry tests (TFATDirParser), the volume (TFATVolume) and its
// files and folders (TFATVolumeItem), live or deleted.
//
// The table is read through a window of two disk blocks and never loaded
// whole. Deleted and lost files have no chain any more: their clusters are
// taken to follow one another, skipping the clusters of live files that are
// older than the file being read.
//
// Everything read from the medium is untrusted. Chains, folder trees and
// directory areas are walked with bounds: a chain that loops, a folder entry
// that points back at one of its ancestors and a fixed root area without an
// end entry all end the walk. Names pass the file-name sanitiser before they
// become item names, so no name from the medium can lead a saved file out of
// its destination folder.
//
// Threads: a volume, its table and its items take no locks; reads of items of
// one volume must not overlap.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/volumes.h"
#include "foundation/common.h"
#include "foundation/ranges.h"
#include "fs/fat/fattypes.h"

namespace kv {

class TFATVolume;
class TFATVolumeItem;

// ---- FAT entry values ---------------------------------------------------------------

enum TFATEntryClass : int32_t {
    fecUsed = 1,
    fecFree = 2,
    fecBad = 4,
    fecEof = 8,
};
// "used", "free", "bad", "eof"; "" for another value.
const char* FATEntryClassName(TFATEntryClass entryClass);

// The media byte values with which a FAT may begin.
inline constexpr std::array<uint8_t, 8> FATMediaBytes = {0xF0, 0xF8, 0xF9, 0xFA,
                                                         0xFB, 0xFC, 0xFD, 0xFE};

// The class of an entry value: 0 is free; the top values of each type are
// end of chain, the ones just below them bad; anything else (1 included) is
// used. A type outside FAT12..FAT32 gives used.
TFATEntryClass getFATEntryClass(TFatType fatType, int64_t value);

// Entry n of a FAT held in memory; 0 when the entry does not lie wholly
// inside the buffer.
uint32_t getFATEntryFromBuffer(const void* buffer, uint32_t size, TFatType fatType, uint32_t n);

// Whether the buffer begins like a FAT of that type (media entry and the
// reserved entries that follow it); false for a buffer under 12 bytes.
bool isFATStart(const void* buffer, uint32_t size, TFatType fatType);
// isFATStart for FAT32, then FAT12, then FAT16.
bool isFATStartAnyType(const void* buffer, uint32_t size);

// Whether the buffer holds a stretch of FAT entries of some type: more than
// 32 links from a cluster to the next one, and no used value twice.
bool detectFATTable(const void* buffer, uint32_t size, bool& startMatched, uint32_t& maxValue,
                    TFatType& fatType);

// ---- The file allocation table ------------------------------------------------------

class TFAT : public TBaseObject {
public:
    TFAT(TFATVolume* volume, TFatType fatType, int64_t fatOfs, int64_t fatSize, uint32_t fatCount);

    // The entry value of a cluster; 0 after a failed read. With useFat 0,
    // cluster + 1 (every chain taken as contiguous).
    int64_t getEntry(int64_t cluster);
    // The cluster that holds byte offset of the file beginning at
    // startCluster. False when a followed chain ends (or leaves the volume)
    // before that offset.
    bool findClusterAtOffset(uint32_t dateCreated, uint32_t status, int64_t offset,
                             int64_t startCluster, int64_t& cluster);
    // Measures the run of consecutive clusters from startCluster, at most
    // maxCount long; answers the cluster that follows the run (the next
    // cluster of the chain or an end-of-chain value when following the FAT).
    int64_t getContiguousRun(int64_t& runLength, uint32_t dateCreated, uint32_t status,
                             int64_t maxCount, int64_t startCluster);
    void dump();
    // Drops the position the last lookup ended at (the walks' rules changed).
    void forgetCursor() { cursor_.valid = false; }

    // Byte offset of a cluster's entry inside one FAT copy.
    int64_t entryByteOffset(int64_t cluster) const;

    static void getDBSchema(TSchemaType& schema);
    void loadFromDB(TDBRecordSet& recordSet);
    void saveToDB(TDBRecordSet& recordSet);

    // Number of the copy that is read, from 1; 0: no FAT.
    uint32_t useFat = 1;
    // Disk block held at the start of the window; -1 while it holds none.
    int64_t windowBlock = -1;
    std::unique_ptr<uint8_t[]> windowBuffer;
    uint32_t windowSize = 0;
    TFATVolume* volume;  // not owned
    TFatType fatType;
    int64_t fatOfs;
    int64_t fatSize;
    uint32_t fatCount;
    // Cluster ranges of live files, each tagged with its file's creation
    // time; set by the volume for one read of a deleted or lost item.
    const TRangeCollection* reverseLookupTable = nullptr;

private:
    // The highest cluster number the volume has; chains that lead past it
    // are broken.
    int64_t lastCluster() const;
    // Moves cluster past the clusters of live files created before
    // dateCreated; true when it moved.
    bool skipOlderFiles(int64_t& cluster, uint32_t dateCreated);
    bool follows(uint32_t status, int64_t value) const;

    // Where the last lookup of findClusterAtOffset ended, so that reading a
    // file piece after piece does not walk its chain from the start each time.
    struct Cursor {
        bool valid = false;
        int64_t startCluster = 0;
        uint32_t dateCreated = 0;
        uint32_t status = 0;
        const TRangeCollection* table = nullptr;
        uint32_t useFat = 0;
        int64_t steps = 0;
        int64_t current = 0;
        bool following = false;
    };
    Cursor cursor_;
};

// ---- Directory entries --------------------------------------------------------------

inline constexpr uint32_t FATDirEntrySize = 32;
inline constexpr uint8_t faFATReadOnly = 0x01;
inline constexpr uint8_t faFATHidden = 0x02;
inline constexpr uint8_t faFATSystem = 0x04;
inline constexpr uint8_t faFATVolume = 0x08;
inline constexpr uint8_t faFATDirectory = 0x10;
inline constexpr uint8_t faFATArchive = 0x20;
inline constexpr uint8_t faFATLongName = 0x0F;
inline constexpr uint8_t faFATReserved = 0xC0;

// Each test looks at one 32-byte entry.
bool hasNoReservedAttributes(const uint8_t* entry);
bool isLFNEntry(const uint8_t* entry);
// A deleted entry: first byte 0xE5. (0x05 stands for a live name that
// begins with the byte 0xE5.)
bool isDeletedEntry(const uint8_t* entry);
bool isValidShortName(const uint8_t* entry, uint32_t& blanks);
// 0 when the entry's times and dates are plausible, else the code of the
// first fault (1-5 write time and date, 7-11 creation, 12-13 last access).
uint32_t checkEntryDateTime(const uint8_t* entry);
// The first cluster is below maxCluster; false when maxCluster is 0.
bool isClusterInRange(const uint8_t* entry, int64_t maxCluster);
// The 13 characters of a long-name entry are text: no "?" and no unpaired
// surrogate (a half of a pair split between two entries is accepted).
bool isValidLFNEntry(const uint8_t* entry);
// The first cluster of an entry (high word x 65536 + low word).
uint32_t entryFirstCluster(const uint8_t* entry);

// The 11 name bytes without blanks and 0 bytes, with a dot before the
// extension when withDot; bytes below 0x20 become "_", and so does a first
// character 0xE5 or 0x05.
std::string ShortNameToText(const uint8_t* name11, bool withDot);
// The UTF-16 units (little-endian bytes) of one long-name entry, each of its
// three groups ending at its first 0x0000 or 0xFFFF unit.
std::string LFNEntryToText(const uint8_t* entry);
uint8_t LFNChecksum(const uint8_t* name11);

// The name of a short entry as items show it: the short name (with a dot
// unless it is a volume label) from code page 850, in UTF-8, sanitised.
std::string FATShortEntryName(const uint8_t* entry);
// A gathered long name (UTF-16 little-endian bytes) as items show it.
std::string FATLongName(std::string_view utf16);
// Unix seconds of an entry's DOS date and time; 0 when the date word is 0
// (no date was stored).
uint32_t FATDateTimeToUnix(uint16_t date, uint16_t time);

// The first two entries of the buffer (64 bytes) are the "." and ".."
// entries of a folder.
bool isDotDirStart(const uint8_t* buffer);
bool getDotEntryClusters(const uint8_t* buffer, uint32_t& dotCluster, uint32_t& dotDotCluster);

// 0 in the low byte when the buffer looks like directory entries, else a
// fault code (1 long-name cluster field, 2 long-name text, 3 short name,
// 4 date or time, 5 cluster, 6 reserved attributes, 7 no entry at all); the
// upper bytes hold the index of the faulty entry.
uint32_t checkDirCluster(const uint8_t* buffer, uint32_t size, int64_t maxCluster);

// ---- Directory parser ---------------------------------------------------------------

// One accepted entry. The item stays here until the caller takes it; items
// nobody took are freed with the record.
class TFATDirRecord : public TBaseObject {
public:
    TFATDirRecord(uint32_t index, std::unique_ptr<TFATVolumeItem> item, const uint8_t* entry);
    ~TFATDirRecord() override;

    uint32_t index;
    std::unique_ptr<TFATVolumeItem> item;
    std::array<uint8_t, FATDirEntrySize> entry{};
};

class TFATDirParser : public TBaseObject {
public:
    // A directory of 65536 entries is the largest FAT allows.
    static constexpr int64_t MaxDirectoryBytes = 65536 * FATDirEntrySize;

    // Reads the directory at cluster (cluster 0: bufSize-byte pieces at the
    // volume offset dirOfs) and parses it at once.
    TFATDirParser(TVolume* volume, bool followChain, bool parseDeleted, int64_t dirOfs,
                  int64_t cluster, uint32_t bufSize);
    ~TFATDirParser() override;

    // Fills the buffer with the piece of the directory at dirOfs (cluster 0)
    // or at cluster; the buffer is zeros where nothing was read.
    bool readCluster(int64_t dirOfs, int64_t cluster);
    void getRecords();

    bool parseDeleted;
    bool followChain;
    int64_t endOfs = 0;
    int64_t nextCluster = 0;
    TVolume* volume;  // not owned
    int64_t currentCluster = 0;
    int64_t currentOffset = 0;
    uint32_t bufSize;
    std::unique_ptr<uint8_t[]> buffer;
    uint32_t currentDirCluster;
    uint32_t parentDirCluster = 0;
    std::vector<std::unique_ptr<TFATDirRecord>> records;
    uint32_t entryOffset = 0;
    std::string volumeLabel;

private:
    int64_t dirOfs_;
    // End (volume offset) of a fixed root area being parsed; -1 otherwise.
    int64_t areaEnd_ = -1;
    // Clusters of the chain read so far, so a chain that loops ends.
    std::unordered_set<int64_t> visited_;
};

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
    void getDBSchema(TSchemaType& schema) override;
    void loadFromDB(TDBRecordSet& recordSet) override;
    void saveToDB(TDBRecordSet& recordSet) override;

    // Mounts from the boot sector, or (noBootSector) from the geometry the
    // caller set. lenient takes a default for every failed check.
    bool mountEx(bool addRootItem, bool lenient, bool noBootSector);
    // Reads count bytes at offset of the file or folder beginning at
    // firstCluster. dateCreated and status are the reading item's (0 and 0
    // for directory reads).
    bool readFileAt(void* buffer, bool viaFAT, int64_t firstCluster, int64_t offset, int64_t count,
                    uint32_t dateCreated, uint32_t status);
    // Whether a folder begins at the cluster: its "." entry names it.
    bool isDirAtClus(uint32_t cluster, uint32_t& parentCluster);
    void CreateReverseLookupTable();
    void freeReverseLookupTable();
    void dump();

    // The highest cluster number of the data area (clusters run from 2).
    int64_t lastClusterNumber() const;

    uint32_t rootDirCluster = 0;
    uint32_t rootDirSize = 0;
    int64_t rootDirOfs = 0;
    int64_t VolDataOfs = 0;
    std::unique_ptr<TFAT> fat;
    uint32_t blockCount = 0;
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
    bool mountSteps(bool addRootItem, bool lenient, bool noBootSector);
    // Reads count bytes at a volume offset in pieces the disk takes.
    bool readBytes(uint8_t* buffer, int64_t count, int64_t offset);

    // The root item this volume made, until a tree takes it over.
    std::unique_ptr<TFATVolumeItem> ownedRoot_;
};

// ---- Items --------------------------------------------------------------------------

class TFATVolumeItem : public TVolumeItem {
public:
    TFATVolumeItem(const std::string& name, bool isContainer, TVolume* volume)
        : TFATVolumeItem("TFATVolumeItem", name, isContainer, volume) {}
    ~TFATVolumeItem() override;

    void getDBSchema(TSchemaType& schema) override;
    void loadFromDB(TDBRecordSet& recordSet) override;
    void saveToDB(TDBRecordSet& recordSet, bool newRecord) override;
    int64_t getID() const override { return dataCluster; }
    int64_t getParentID() const override { return parentCluster; }
    int64_t getFSEntryOffset() const override;
    int64_t getFSChainStart() const override;
    int64_t getFirstDataBlock() const override;
    int64_t getFirstDataCluster() const override { return dataCluster; }
    uint32_t getDateModified() const override { return date_modified; }
    uint32_t getDateCreated() const override { return date_created; }
    uint32_t getDateLastAccess() const override { return date_lastacc; }
    std::string getAttributesText() const override;
    int64_t getFSSize() const override { return size; }
    int64_t readFileAt(void* buffer, int64_t count, int64_t offset) override;
    bool addChildren(int32_t curDepth, int32_t maxDepth) override;
    void PostSave(const std::string& fileName) override;
    int32_t wipe(TWipeParams& params) override;

    void setFirstDataCluster(uint32_t value) { dataCluster = value; }
    // Guesses the high half of the first cluster of a deleted FAT32 item.
    void reconstructHighCluster();

    uint32_t dataCluster = 0;
    int64_t dataOfs = 0;
    uint32_t dirCluster = 0;
    uint32_t date_modified = 0;
    uint32_t date_created = 0;
    uint32_t date_lastacc = 0;
    int64_t size = 0;
    uint32_t parentCluster = 0;
    uint8_t attributes = 0;
    // Offset of the entry inside the directory cluster that held it
    // (entryCluster), or from the start of a directory area that is not
    // made of clusters (entryCluster 0).
    uint32_t entryOffset = 0;
    uint32_t entryCluster = 0;

protected:
    TFATVolumeItem(const char* className, const std::string& name, bool isContainer,
                   TVolume* volume);

private:
    TFATVolume* fatVolume() const;
    // The wipe of a deleted or lost item: its children, then its own entry.
    void wipeDeleted(TWipeParams& params);
    // Whether this folder's content is also the content of one of its
    // ancestors, so listing it would repeat the tree without end.
    bool repeatsAncestor() const;
};

// Clears the deleted short entry at position and the deleted long-name
// entries before it, all but their first byte, when they name the item.
// The number of entries cleared; 0 leaves the buffer unchanged.
uint32_t wipeDirEntries(const TFATVolumeItem& item, uint8_t* buffer, size_t bufferSize,
                        size_t position);

// Registers the FAT volume class with the mounter.
void registerFATFileSystem();

}  // namespace kv
