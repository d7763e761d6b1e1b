// The file allocation table of a FAT12/16/32 volume (TFAT), read through a
// window of two disk blocks and never loaded whole, and the plain routines on
// FAT entry values and on FAT content held in memory that the lost-volume
// scan uses to recognise a FAT among raw blocks.
//
// Deleted and lost files have no chain any more: their clusters are taken to
// follow one another, skipping the clusters of live files and folders created
// before the file being read or at the same time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "engine/dbutil.h"
#include "foundation/common.h"
#include "foundation/ranges.h"
#include "fs/fat/fattypes.h"

namespace kv {

class TFATVolume;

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
// Used or end of chain: some file holds the cluster.
inline bool isUsedOrEof(TFATEntryClass c) {
    return c == fecUsed || c == fecEof;
}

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
    // Whether the last getEntry came from a stretch of the table that no
    // copy could read: its value is a failed sector's zeros, not a link.
    bool lastEntryUnread() const { return lastEntryUnread_; }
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
    // Moves cluster past the clusters of live items created before
    // dateCreated or at that time; true when it moved.
    bool skipOlderFiles(int64_t& cluster, uint32_t dateCreated);
    bool follows(uint32_t status, int64_t value) const;
    // Fills the window from byte at of the volume (two disk blocks of bs
    // bytes, or one at the disk's end); false when the read is refused.
    bool readWindowAt(int64_t at, int64_t bs);
    // The same for the window of the copy in use; where that copy's sectors
    // cannot be read, from the first other copy that reads whole.
    bool readWindow(int64_t at, int64_t bs);

    // The window holds zeros of sectors that failed in every copy.
    bool windowUnread_ = false;
    bool lastEntryUnread_ = false;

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

}  // namespace kv
