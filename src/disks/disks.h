// Block devices. TDisk is the base of every disk of the program: physical
// disks and their partitions, images, RAID sets, test disks and the read
// cache. It keeps geometry and identity, counts nested opens, and its block
// read is where damaged media are survived: failing ranges are retried block
// by block, unreadable blocks are zero-filled and listed in the disk's
// bad-block list, and a medium's own sector size is translated to the logical
// block size. Descendants supply only four raw operations.
//
// Also here: the bad-block list (TBadBlockMan), the read cache (TCachedDisk),
// the partition view (TPartition) and the stream over a disk (TDiskStream).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/common.h"
#include "foundation/datablock.h"
#include "foundation/generalutils.h"
#include "foundation/ranges.h"
#include "foundation/stream.h"

namespace kv {

class TDisk;

enum class TDiskType : int32_t { Unknown = 0, Removable = 1, CD_DVD = 2, Fixed = 3 };
// "Unknown", "Removable", "CD_DVD", "Fixed"; "Unknown" for a value outside.
const char* DiskTypeName(TDiskType type);

// The kind of a partition as a partition table tells it.
enum class TPartitionType : int32_t {
    Unknown = 0,
    Other = 1,
    Linux_Data = 2,
    Linux_Swap = 3,
    Linux_RAID = 4,
    Linux_LVM = 5,
    FAT = 6,
    NTFS_HPFS_exFAT = 7,
    Apple_HFS = 8,
    Apple_RAID = 9,
    Win_Reserved = 10,
    Win_Basic_Data = 11,
    Win_LVM_Meta = 12,
    Win_LVM_Data = 13,
};
// The text the program shows ("NTFS/HPFS/exFAT" ...); "Unknown" for a value outside.
const char* PartitionTypeName(TPartitionType type);

// ---- Module globals ---------------------------------------------------------

// The one page-aligned 8 MiB buffer that all disks share for sector-size
// translation. Allocated once for the process; size 0 when that failed.
uint8_t* sharedAlignedBuffer();
uint32_t sharedAlignedBufferSize();

// Test switches: simulate read errors / a corrupt disk on every disk.
extern std::atomic<bool> SIM_READ_ERRORS;
extern std::atomic<bool> SIM_CORRUPT_DISK;
// Shared by all disks; reset by every read of block 0 while a simulation is on.
extern std::atomic<int64_t> simulationCounter;

// Sets the two switches from the stored command line ("-SIMREADERRORS",
// "-SIMCORRUPTDISK", compared upper-cased). The start-up calls it once the
// command line is stored.
void InitDiskSimulationFlags();

// "TDisk", "TCachedDisk", "TImageDisk", ... for the disk's class; "Unknown
// type" for nullptr.
std::string getDiskClassName(const TDisk* disk);

// ---- Bad-block list ---------------------------------------------------------

class TBadBlockEntry : public TBaseObject {
public:
    TBadBlockEntry(int64_t from, int64_t to)
        : TBaseObject("TBadBlockEntry"), fromBlock(from), toBlock(to) {}
    int64_t fromBlock;
    int64_t toBlock;  // inclusive
};

// The bad ranges of one disk. The entries are kept in ascending order and
// never overlap or touch: every addition merges what it overlaps or adjoins,
// so the lookups below can rely on the order whatever order ranges come in.
class TBadBlockMan : public TBaseObject {
public:
    static constexpr const char* kHeaderLine =
        "Quintavell Intl. - KESTRALVINOX v5.0 - bad block list";
    static constexpr const char* kColumnsLine = "fromBlock;toBlock;";

    explicit TBadBlockMan(TDisk* disk);

    int getCount() const { return static_cast<int>(entries_.size()); }
    // nullptr for an index outside 0..getCount()-1.
    TBadBlockEntry* getEntry(int index) const;
    // Adds from..to (nothing when from > to). changed becomes false when the
    // range was already listed whole.
    void addRange(int64_t fromBlock, int64_t toBlock);
    // Removes the entry that is exactly from..to; nothing when there is none.
    void removeRange(int64_t fromBlock, int64_t toBlock);
    void sort();
    void clear();
    bool isBadBlock(int64_t block) const;
    // Shortens the run start..stop that a read wants: false when start is bad
    // (stop then ends the bad part, at most requestEnd), true when start..stop
    // is free of listed blocks (stop cut before the next bad range).
    bool splitAtBadRanges(int64_t& start, int64_t& stop, int64_t requestStart,
                          int64_t requestEnd) const;
    // The file's content with every line ended by CR LF; "" for an empty list.
    std::string getAsText() const;
    void saveToFile(const std::string& fileName) const;
    void loadFromFile(const std::string& fileName);

    TDisk* disk() const { return disk_; }

    bool sorted = false;
    bool changed = false;

private:
    TDisk* disk_;
    std::vector<std::unique_ptr<TBadBlockEntry>> entries_;
};

// ---- Block device -----------------------------------------------------------

// Blocks a read handed back that the disk cannot vouch for, and why, in words
// for the user: the reason follows their count ("8 sectors could not be
// read"), the bytes phrase tells what the bytes from them are ("are zeros").
struct TReadDoubt {
    uint64_t firstBlock = 0;
    uint64_t blockCount = 0;
    std::string reason;
    std::string bytes;
};
using TReadDoubts = std::vector<TReadDoubt>;
// Appends a doubt, joined to the last when it continues it for the same reason.
void AddReadDoubt(TReadDoubts& doubts, const TReadDoubt& doubt);

class TDisk : public TBaseObject {
public:
    static constexpr uint32_t kScratchBlockSize = 4096;
    static constexpr uint32_t kMaxByteRead = 8388608;
    static constexpr uint32_t kMaxTranslatedBlocks = 16384;
    static constexpr uint32_t kFullReadCredit = 100;
    // Rescue reading: the bytes of one run.
    static constexpr uint32_t kRescueRunBytes = 65536;

    TDisk() : TDisk("TDisk") {}
    ~TDisk() override;

    // The class's text for getDiskClassName; every disk class that the
    // disk information window names overrides it.
    virtual const char* diskClassName() const { return "TDisk"; }

    // ---- Geometry and identity (forward to the filtered disk when set)
    virtual int64_t getSize() const;
    virtual int64_t getErrorCounter() const;
    virtual std::string getID() const;
    virtual uint32_t getBlockSize() const;
    virtual uint32_t getBlockShift() const;
    virtual uint32_t getBlockMask() const;
    virtual uint64_t getBlockCount() const;

    // ---- Reading and writing
    // The raw read with its range check and the two simulations.
    virtual bool readBlocksImplCaller(uint32_t count, void* buffer, uint64_t startBlock);
    virtual void flushImpl() {}
    // The public block read. Hands back count blocks: unreadable blocks are
    // zeros; false when the request is out of range or had to be given up
    // (then the blocks not read are zeros too).
    virtual bool readBlocks(uint32_t count, void* buffer, uint64_t startBlock);
    // As readBlocks, for a few blocks apart from where reading goes on (a
    // folder's block among its files' data): a read cache below takes no
    // line for them where it holds none, which would read a whole line for
    // them and push out a line still wanted. The base reads as readBlocks.
    virtual bool readBlocksAside(uint32_t count, void* buffer, uint64_t startBlock) {
        return readBlocks(count, buffer, startBlock);
    }
    // size bytes at a byte offset (at most 8 MiB), through readBlocks.
    virtual bool read(size_t size, void* buffer, uint64_t byteOffset);
    virtual bool writeBlocks(uint32_t count, const void* buffer, uint64_t startBlock);
    // Byte writes are not supported: always false, nothing written.
    virtual bool write(size_t size, const void* buffer, uint64_t byteOffset);
    virtual void flush();
    // Fills the partition list from the disk's partition table.
    virtual void scanPartitionTable();
    virtual void dump();
    virtual void eject() {}
    // Reads and rewrites the block before the last one to prove the disk
    // takes writes.
    virtual bool PerformTestWrite();

    // True when the last readBlocks call took every block from the medium:
    // no block came back as zeros for a read error or a listed bad range.
    bool lastReadWasClean() const { return lastReadClean_; }

    // How a disk reports a doubt. After a read that was not clean,
    // lastReadDoubts names the blocks in doubt (this disk's block numbers)
    // with the reason, for the thread that read; empty after a clean read.
    // readBlocks notes the blocks it hands back as zeros (read errors,
    // listed bad ranges, a request given up) with readDoubtReason. A disk
    // whose raw read hands back data it cannot vouch for (a RAID row whose
    // parity does not hold) calls noteReadDoubt from readBlocksImpl with its
    // own reason; the read is then not clean either. Wrappers (partitions,
    // the cache) hand on the doubts of the disk they read, moved to their
    // own block numbers, as they hand on the clean flag.
    const TReadDoubts& lastReadDoubts() const;
    // True when the last readBlocks call handed back every block from the
    // medium: clean, or in doubt only over what the bytes hold (a RAID row
    // whose parity does not hold), none as zeros for a block not read.
    bool lastReadWasWhole() const;
    // Why blocks this disk could not read are in doubt.
    virtual std::string readDoubtReason() const { return "sectors could not be read"; }
    // The medium says it is gone (a device that was removed or no longer
    // answers as a device): reads of it cannot succeed any more. The base
    // asks the filtered disk; a disk of its own knows nothing of the kind.
    virtual bool mediumGone() const {
        return filteredDisk_ != nullptr && filteredDisk_->mediumGone();
    }
    // Why the last open of the medium failed, in the system's words (and,
    // where access was asked for, why that failed too); "" when it did not
    // fail or the disk cannot tell. The base asks the filtered disk.
    virtual std::string openRefusal() const {
        return filteredDisk_ != nullptr ? filteredDisk_->openRefusal() : std::string();
    }
    static constexpr const char* kZerosPhrase = "are zeros";

    // ---- Geometry setters (never forwarded)
    void setBlockSize(uint32_t size);
    void setPhysicalBlockSize(uint32_t size);

    // ---- Forwarding accessors
    std::string getDevicePath() const;
    std::string getMountPoint() const;
    std::string getName() const;
    void setName(const std::string& value);
    TDiskType getDiskType() const;
    void setDiskType(TDiskType value);
    bool isLost() const;
    void setLost(bool value);
    bool isWholePhysicalDisk() const;
    void setWholePhysicalDisk(bool value);
    void setBlockCount(uint64_t value);
    int64_t getBaseOffset() const;
    void setBaseOffset(int64_t value);
    void incErrorCounter(int64_t n);
    TDisk* getInnermostDisk();

    // ---- Nested open and close
    bool open(bool writeAccess);
    void close();

    // ---- Partitions (owned by the disk)
    int getPartitionCount() const;
    // Raises EBadIndex "Bad index passed to vector get!" for a bad index.
    TDisk* getPartition(int index) const;
    TDisk* findPartitionByID(const std::string& id) const;
    // Takes the partition when its identity is new (partition becomes empty)
    // and returns true; otherwise the caller keeps it and gets false.
    bool addPartition(std::unique_ptr<TDisk>& partition);
    // Frees one listed partition; false when it is not in the list.
    bool removePartition(TDisk* partition);
    void clearPartitionList();
    void sortPartitionList();

    // ---- Fields under their own names. Only the disk and its descendants
    // change most of them; the engine sets the bad-block flags and the block
    // offset, and the enumeration of devices the identity of what it finds.
    TDisk* filteredDisk() const { return filteredDisk_; }
    // Whether the disk owns the one it wraps. No wrapper does: the cache
    // wraps a disk its owner keeps.
    bool isFilteredDisk() const { return isFilteredDisk_; }
    const std::string& interface() const { return interface_; }
    void setInterface(const std::string& value) { interface_ = value; }
    void setDevicePath(const std::string& value) { devicePath = value; }
    void setMountPoint(const std::string& value) { mountPoint = value; }
    int64_t parentBaseBlock() const { return parentBaseBlock_; }
    uint32_t FLockCount() const { return FLockCount_; }
    bool errorCountingEnabled() const { return errorCountingEnabled_; }
    bool openedForWrite() const { return openedForWrite_; }
    const TRangeCollection& partitionTableRanges() const { return partitionTableRanges_; }
    // What the last partition-table scan could not read whole, in words for
    // the user (partitions it may have missed); empty when nothing.
    const std::vector<std::string>& partitionTableNotices() const {
        return filteredDisk_ ? filteredDisk_->partitionTableNotices() : partitionTableNotices_;
    }
    bool isSystemVolume() const { return isSystemVolume_; }
    void setSystemVolume(bool value) { isSystemVolume_ = value; }
    TDisk* parentDisk() const { return parentDisk_; }
    TBadBlockMan* badBlocks() const { return badBlocks_.get(); }
    uint32_t readCredit() const { return readCredit_; }
    bool autoAddBadBlocks() const { return autoAddBadBlocks_; }
    void setAutoAddBadBlocks(bool value) { autoAddBadBlocks_ = value; }
    bool autoSkipBadBlocks() const { return autoSkipBadBlocks_; }
    void setAutoSkipBadBlocks(bool value) { autoSkipBadBlocks_ = value; }
    bool fastSkipBadBlocks() const { return fastSkipBadBlocks_; }
    void setFastSkipBadBlocks(bool value) { fastSkipBadBlocks_ = value; }
    // Rescue reading, for copying a failing disk whole (image creation), as
    // GNU ddrescue's first pass reads: runs of 64 KiB, and a run that fails
    // is read again block by block. A block that read cleanly is never asked
    // for again and a readable block of a failed run only once more, so a
    // dying disk is spared passes over its good areas, while a failure costs
    // the device no more than one small run read again. The same blocks are
    // listed and zero-filled as by the block read as specified. Off: the
    // block read as specified.
    bool rescueReading() const { return rescueReading_; }
    void setRescueReading(bool value) { rescueReading_ = value; }
    uint32_t physicalBlockOfs() const { return physicalBlockOfs_; }
    void setPhysicalBlockOfs(uint32_t value) { physicalBlockOfs_ = value; }
    uint32_t physicalBlockSize() const { return physicalBlockSize_; }
    TPartitionType partitionType() const { return partitionType_; }
    void setPartitionType(TPartitionType value) { partitionType_ = value; }
    // Whether the table marks this partition as one of a kind that holds no
    // file system (swap, reserved, boot code), so none found there is no failure.
    bool holdsNoFileSystem() const { return holdsNoFileSystem_; }
    void setHoldsNoFileSystem(bool value) { holdsNoFileSystem_ = value; }

protected:
    explicit TDisk(const char* className);

    // The four operations a descendant supplies. readBlocksImpl reads count
    // sectors of physicalBlockSize bytes at sector startBlock; a failure is
    // counted with incErrorCounter(1).
    virtual bool openImpl(bool writeAccess) = 0;
    virtual void closeImpl() = 0;
    virtual bool readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) = 0;
    virtual bool writeBlocksImpl(uint32_t count, const void* buffer, uint64_t startBlock) = 0;

    uint32_t blockSize = 512;
    uint32_t blockShift = 9;
    uint32_t blockMask = 511;
    uint64_t blockCount = 0;
    int64_t errorCounter = 0;
    std::vector<std::unique_ptr<TDisk>> partitions;
    uint8_t* FAlignedTranslationBuf = nullptr;
    uint32_t FAlignedTranslationBufSize = 0;
    // Holds one block during byte reads; made by the first of them (a disk
    // that is only read in blocks, like a cache's source, needs none).
    std::vector<uint8_t> scratchBlock;
    bool lastReadClean_ = false;

    // Called from readBlocksImpl: count blocks from first (raw block
    // numbers, those readBlocksImpl was given) are handed back in doubt.
    // Blocks of a raw read that then fails are read again and lose it.
    void noteReadDoubt(uint64_t first, uint64_t count, const std::string& reason,
                       const std::string& bytes);
    // Ends a read: its clean flag and its doubts, for lastReadDoubts.
    void publishRead(bool clean, TReadDoubts doubts);

    // What descendants set on themselves: their own open (an image opens
    // itself when it is made), its access, and where a slice starts.
    void setFLockCount(uint32_t value) { FLockCount_ = value; }
    void setOpenedForWrite(bool value) { openedForWrite_ = value; }
    void setParentBaseBlock(int64_t value) { parentBaseBlock_ = value; }
    // Lets a test force the single-block reads that follow a failure.
    void setReadCredit(uint32_t value) { readCredit_ = value; }
    // True while readBlocks reads near a recent failure (block by block):
    // a raw read should then go past any cache of the operating system,
    // whose pages hold several sectors, so that only the sectors that
    // cannot be read fail.
    bool readingNearFailure() const { return readingNearFailure_; }

private:
    // Wrappers hand their raw operations to the disk they wrap.
    friend class TCachedDisk;
    friend class TPartition;

    enum class RunResult { ok, failed, refused };
    RunResult readRun(uint32_t n, uint8_t* position, uint64_t cur);
    RunResult readTranslated(uint32_t n, uint8_t* position, uint64_t cur);

    TDisk* filteredDisk_ = nullptr;
    bool isFilteredDisk_ = false;
    // The doubts of the readBlocks call under way, for noteReadDoubt.
    TReadDoubts* pendingDoubts_ = nullptr;
    std::string devicePath;
    std::string mountPoint;
    std::string name;
    std::string interface_;
    int64_t parentBaseBlock_ = 0;
    TDiskType diskType = TDiskType::Unknown;
    uint32_t FLockCount_ = 0;
    bool lost = false;
    bool wholePhysicalDisk = true;
    bool errorCountingEnabled_ = true;
    int64_t baseOffset = 0;
    bool openedForWrite_ = false;
    TRangeCollection partitionTableRanges_;
    std::vector<std::string> partitionTableNotices_;
    bool isSystemVolume_ = false;
    TDisk* parentDisk_ = nullptr;
    std::unique_ptr<TBadBlockMan> badBlocks_;
    uint32_t readCredit_ = kFullReadCredit;
    bool readingNearFailure_ = false;
    bool autoAddBadBlocks_ = true;
    bool autoSkipBadBlocks_ = true;
    bool fastSkipBadBlocks_ = false;
    bool rescueReading_ = false;
    uint32_t physicalBlockOfs_ = 0;
    uint32_t physicalBlockSize_ = 0;
    TPartitionType partitionType_ = TPartitionType::Unknown;
    bool holdsNoFileSystem_ = false;

    // Set while the base destructor runs: the derived part has released its
    // device already, so a close coming from a partition must not reach it.
    bool destroying_ = false;
};

// ---- Read cache -------------------------------------------------------------

// Releases a cache line of bytes bytes: it goes to the process's pool of
// lines, where the next cache takes it (cachelines.cpp).
struct TCacheLineRelease {
    size_t bytes = 0;
    void operator()(uint8_t* block) const;
};

// Keeps recently read lines (blocksPerRead consecutive blocks starting at a
// multiple of blocksPerRead) of a source disk, recycling the least recently
// used line, except the one lent out through getOfsData. Everything but
// reading and writing goes to the source. Reads are serialised by a lock, so
// a second thread (thumbnails) may read through the same cache.
//
// A scan asks getOfsData for block after block of the line it has just
// borrowed. Such a request changes nothing in the cache (the line is the
// last one looked up and already the lent one), so it is answered without
// the lock from a snapshot of the lent line that every locked operation
// withdraws first; a sequence counter tells a reader that raced with one.
class TCachedDisk : public TDisk {
public:
    TCachedDisk(TDisk* source, uint32_t cacheSize, uint32_t readAheadSize);
    ~TCachedDisk() override;

    const char* diskClassName() const override { return "TCachedDisk"; }

    void invalidate();
    bool readBlocks(uint32_t count, void* buffer, uint64_t startBlock) override;
    bool readBlocksAside(uint32_t count, void* buffer, uint64_t startBlock) override;
    bool read(size_t size, void* buffer, uint64_t byteOffset) override;
    // As read where every line the bytes touch is held; otherwise reads
    // them alone from the source and keeps no line: a look far from where
    // reading goes on, which would read a whole line for a few bytes and
    // push out a line still wanted.
    bool readWithoutLine(size_t size, void* buffer, uint64_t byteOffset);
    // Where a reader that goes through the disk front to back (a carving
    // scan) reads now; -1 (the default) when none does. While one is set,
    // read and readBlocks take no line for bytes further than half the
    // cache from it (they read as readWithoutLine): the reader would have
    // pushed such a line out before it got there, and reads those bytes
    // again then; the line would push out one it still wants.
    void setSequentialPlace(int64_t place) {
        sequentialPlace_.store(place, std::memory_order_relaxed);
    }
    // Whether the bytes [byteOffset, byteOffset + size) lie that far from
    // the sequential reader's place.
    bool farFromSequential(uint64_t byteOffset, uint64_t size);
    // Whether reading the bytes [byteOffset, byteOffset + size) (at most
    // kMaxByteRead) takes nothing from the source: every line they touch is
    // held, or they are all zeros the cache knows of.
    bool holdsBytes(uint64_t byteOffset, uint64_t size);
    // Whether the cache knows the bytes for zeros (lines the source gave
    // clean and all zeros while a sequential reader was set).
    bool knownZeros(uint64_t byteOffset, uint64_t size);
    // The bytes read from the source, since the sequential place was first
    // set, that lay far behind it: what a reader behind the scan (a save, a
    // check) paid for bytes the cache had let go.
    uint64_t bytesReadFarBehind() const { return readFarBehind_.load(std::memory_order_relaxed); }
    bool writeBlocks(uint32_t count, const void* buffer, uint64_t startBlock) override;
    // Makes data show count bytes at byteOffset: borrowed cache memory when
    // they lie in one line (that line is then not recycled until the next
    // getOfsData), else an owned copy.
    bool getOfsData(uint32_t count, TDataBlock& data, uint64_t byteOffset);

    // The line the last getOfsData lent, for a reader that keeps its place
    // in it from one request to the next: the disk bytes [first, end) at
    // data, and whether the source read them all. While stillLent(line)
    // holds no locked operation has run since, and getOfsData would answer
    // a request inside the range from this very line without the lock (the
    // disk's size as it is now, which may have shrunk, is the caller's to
    // check). False, leaving line unusable, while no line is lent.
    struct TLentLine {
        const uint8_t* data = nullptr;
        uint64_t first = 0;
        uint64_t end = 0;
        bool complete = false;
        uint64_t sequence = 1;  // odd: a locked operation, never current
    };
    bool lentLine(TLentLine& line) const;
    bool stillLent(const TLentLine& line) const {
        return sequence_.load(std::memory_order_acquire) == line.sequence;
    }

    uint32_t cacheLines = 0;
    uint32_t blocksPerRead = 1;

    // The bytes the cache may hold (cacheLines whole lines).
    uint64_t cacheSize();
    // Sets cacheLines for a cache of cacheSize bytes (at least one line),
    // the way creation does; the line size stays. Lines beyond the new
    // count go, least recently used first, never the lent one. An operation
    // whose working set is larger than the configured cache (a save that
    // visits records and data spread over the volume) sizes it for its run
    // and gives the old size back afterwards.
    void setCacheSize(uint64_t cacheSize);

    // Lines held now (tests and statistics).
    size_t cachedLineCount();

protected:
    bool openImpl(bool) override { return false; }
    void closeImpl() override {}
    bool readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) override;
    bool writeBlocksImpl(uint32_t count, const void* buffer, uint64_t startBlock) override;

private:
    using LineBuffer = std::unique_ptr<uint8_t[], TCacheLineRelease>;
    LineBuffer takeLine();

    struct Line {
        LineBuffer buffer;
        std::list<uint64_t>::iterator order;
        // The source read the line fully. When it gave the line up, the
        // blocks its doubts name as zeros were not read and reads that touch
        // them report failure; blocks it named none of were read and serve as
        // sound (a table in front of a bad area). A line given up without
        // doubts fails every read that touches it.
        bool complete = true;
        // Every block came from the medium (none zero-filled for an error).
        bool clean = true;
        // The source's doubts of the line, when it is not clean.
        TReadDoubts doubts;
    };
    // The clean flag and the doubts of one request, piece by piece.
    struct ReadTally {
        bool clean = true;
        TReadDoubts doubts;
        // Blocks from..from+count-1 of the request lie in the line.
        void add(const Line& line, uint64_t from, uint64_t count);
    };
    // Address of the block inside its line; nullptr when it cannot be had.
    // Sets complete to false when the block's line was not read fully.
    uint8_t* getBlockPtr(uint64_t block, bool& complete);
    void invalidateLocked();
    void setLockedLine(int64_t line, uint8_t* lentBuffer);

    std::map<uint64_t, Line> lineMap;
    std::list<uint64_t> lineOrder;  // least recently used first
    int64_t lockedLine = -1;
    uint64_t lastLine = 0;
    Line* lastLineData = nullptr;
    // The buffer lent out by getOfsData, and that buffer kept alive after an
    // invalidate until the lock moves on.
    uint8_t* lentBuffer_ = nullptr;
    LineBuffer parkedLine_;
    std::mutex lock_;

    // getOfsData under the lock: every request the unlocked path cannot
    // answer.
    bool getOfsDataLocked(uint32_t count, TDataBlock& data, uint64_t byteOffset);
    // Marks a locked operation: the counter is odd while it runs, and the
    // snapshot below is withdrawn before anything changes.
    struct WriteSection;
    std::atomic<uint64_t> sequence_{0};
    // The lent line as getOfsData left it: its memory, the disk bytes
    // [lentFirst_, lentEnd_) it holds, and whether it is complete.
    // lentData_ is nil while there is no such line.
    std::atomic<uint8_t*> lentData_{nullptr};
    std::atomic<uint64_t> lentFirst_{0};
    std::atomic<uint64_t> lentEnd_{0};
    std::atomic<bool> lentComplete_{false};
    std::atomic<int64_t> sequentialPlace_{-1};
    std::atomic<uint64_t> readFarBehind_{0};
    // read through the lines, whatever the place of the bytes.
    bool readThroughLines(size_t size, void* buffer, uint64_t byteOffset);
    // Under the lock: whether every line the bytes touch is held.
    bool holdsLines(uint64_t byteOffset, uint64_t size) const;
    // Under the lock: the bytes read from the source without a line, the
    // blocks they touch in requests of up to a line each (a byte read of
    // the source would ask it for one block at a time).
    bool readAlone(size_t size, uint8_t* out, uint64_t byteOffset);
    // The blocks around bytes read alone that do not begin or end on a
    // block boundary.
    std::vector<uint8_t> alone_;
    // Lines the source gave whole and clean, all zeros, while a sequential
    // reader was set, a bit per line: their bytes are known without the
    // source (the free room of a disk that a save far behind the scan, or
    // a look far from it, asks for again). Forgotten with the lines.
    std::vector<uint64_t> zeroLines_;
    bool zeroLine(uint64_t line) const;
    // Notes the line just read into data (blocks of it) when it is zeros.
    void noteZeroLine(uint64_t line, const uint8_t* data, uint64_t blocks);
};

// ---- Partition and disk stream ----------------------------------------------

// A block range of a parent disk shown as a disk of its own. Reads and writes
// go to the parent's public operations in parent block numbers.
class TPartition : public TDisk {
public:
    TPartition(const std::string& name, TDisk* parent, int64_t firstBlock, int64_t lastBlock);
    ~TPartition() override;

    uint64_t getBlockCount() const override;
    int64_t getErrorCounter() const override;
    std::string getID() const override;
    bool readBlocks(uint32_t count, void* buffer, uint64_t startBlock) override;
    bool readBlocksAside(uint32_t count, void* buffer, uint64_t startBlock) override;
    bool writeBlocks(uint32_t count, const void* buffer, uint64_t startBlock) override;

    int64_t firstBlock;
    int64_t lastBlock;  // inclusive
    int64_t partitionTableBlock = 0;
    int64_t partitionTableOffset = 0;

protected:
    bool openImpl(bool writeAccess) override;
    void closeImpl() override;
    bool readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) override;
    bool writeBlocksImpl(uint32_t count, const void* buffer, uint64_t startBlock) override;

private:
    // readBlocks, or readBlocksAside, of the parent, in its block numbers.
    bool readParentBlocks(uint32_t count, void* buffer, uint64_t startBlock, bool aside);
};

// A stream over the bytes of a disk. It holds one open on the disk for its
// whole life; the disk must outlive it.
class TDiskStream : public TStream {
public:
    explicit TDiskStream(TDisk* disk);
    ~TDiskStream() override;

    int64_t Read(void* buffer, int64_t count) override;
    int64_t Write(const void*, int64_t) override { return 0; }
    // Outside 0..Size() the position stays and the result is -1.
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t Position() override { return position; }
    int64_t Size() override;
    bool SetSize(int64_t) override { return false; }

    TDisk* disk;
    int64_t position = 0;
};

}  // namespace kv
