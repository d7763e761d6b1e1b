// The exFAT directory entries: the parser (TExFATDirectoryParser) that walks
// the 32-byte entries of a directory, gathers each file's entry set (file,
// stream extension, names), checks every entry and reports what it finds to a
// visitor; and the records of entry runs found by the lost-volume scan.
//
// The parser reads a directory along its clusters (cluster mode), or from an
// absolute disk offset on, starting on a caller's buffer and going on from
// the disk (offset mode). Directories read from the medium are untrusted: a
// cluster walk stops at a cluster already read, outside the heap, or past the
// directory's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kv {

class TExFATVolume;
class TExFATDirectoryParser;

inline constexpr size_t ExFATEntrySize = 32;
// The largest directory the format allows.
inline constexpr int64_t ExFATMaxDirectorySize = 256 * 1024 * 1024;

// A folder met in a run of entries: its first cluster and its entry set's
// disk offset.
struct TContainerInfo {
    uint32_t cluster = 0;
    int64_t entryOfs = 0;
    // The folder's length, and whether its clusters follow one another
    // without a FAT chain.
    int64_t dataLength = 0;
    bool contiguous = false;
};

// One run of directory entries found by the lost-volume scan.
struct TDirEntriesSeq {
    static constexpr uint32_t FlagRoot = 1;
    static constexpr uint32_t FlagFolderContents = 4;
    static constexpr uint32_t FlagPlaced = 8;
    // The volume's geometry is not confirmed for it: its files are read
    // from a guessed place.
    static constexpr uint32_t FlagPlaceDoubted = 16;

    TDirEntriesSeq() { containers.reserve(16); }

    int64_t startOfs = 0;
    int64_t endOfs = 0;
    uint32_t entryCount = 0;
    uint32_t setCount = 0;
    uint32_t flags = 0;
    std::vector<TContainerInfo> containers;
};

class TExFATDirectoryVisitor {
public:
    explicit TExFATDirectoryVisitor(TExFATDirectoryParser* p) : parser(p) {}
    virtual ~TExFATDirectoryVisitor() = default;

    virtual void visitVolumeLabel(const std::string& label) = 0;
    virtual void visitBitmap() = 0;
    virtual void visitUpcaseTable() = 0;
    virtual void visitEntrySet() = 0;

    TExFATDirectoryParser* parser = nullptr;
    TDirEntriesSeq* sequence = nullptr;
};

class TExFATDirectoryParser {
public:
    static constexpr uint32_t MaxRejects = 8;
    static constexpr uint32_t RootBitmap = 1;
    static constexpr uint32_t RootLabel = 2;
    static constexpr uint32_t RootUpcase = 4;

    // Cluster mode: the directory beginning at cluster, at most maxBytes long.
    static std::unique_ptr<TExFATDirectoryParser> CreateForCluster(
        TExFATVolume* volume, uint32_t cluster, bool contiguous,
        int64_t maxBytes = ExFATMaxDirectorySize);
    // Offset mode from an absolute disk offset, read from the disk.
    static std::unique_ptr<TExFATDirectoryParser> CreateForOffset(TExFATVolume* volume,
                                                                  int64_t diskOfs, bool contiguous);
    // Offset mode over a caller's buffer holding the bytes found at diskOfs;
    // the buffer stays the caller's and must outlive the parse.
    static std::unique_ptr<TExFATDirectoryParser> CreateForBuffer(TExFATVolume* volume,
                                                                  int64_t diskOfs,
                                                                  const uint8_t* buffer,
                                                                  size_t size);

    // Walks the entries; without followChain it stops at the end of what it
    // holds.
    void parse(TExFATDirectoryVisitor* visitor, bool followChain);
    // Cluster mode: the clusters the parse went to.
    const std::set<uint32_t>& clustersRead() const { return visited_; }

    // ---- State the visitors read
    TExFATDirectoryVisitor* visitor = nullptr;
    uint32_t startCluster = 0;
    uint32_t currentCluster = 0;
    int64_t startOfs = 0;
    int64_t currentOfs = 0;
    bool contiguous = false;
    TExFATVolume* volume = nullptr;

    int64_t entryOfs = 0;
    int64_t nextOfs = 0;
    uint32_t rejectCount = 0;
    bool deleted = false;
    uint32_t firstCluster = 0;
    uint8_t nameLength = 0;
    uint16_t setChecksum = 0;
    int32_t remainingSecondaries = -1;
    std::string name;
    uint32_t dateCreated = 0;
    uint32_t dateModified = 0;
    uint32_t dateLastAccess = 0;
    uint8_t fileAttributes = 0;
    uint8_t secondaryFlags = 0;
    uint16_t nameHash = 0;
    int64_t validDataLength = 0;
    int64_t dataLength = 0;
    // The set just completed: whether its checksum matches its entries (for
    // a deleted set, with their in-use bits set again).
    bool checksumMatches = true;
    // The set just completed broke off at the end of a cluster and its rest
    // was not found: it holds only the entries before that end.
    bool setCut = false;
    // Offset mode over a volume whose geometry is set: a set still open at
    // the start of a cluster is read on where its rest lies (the next
    // cluster, the FAT's successor or the start of another cluster a found
    // run begins at; its checksum tells which), and cut there when none
    // fits. A set joined with a rest elsewhere ends the parse: the entries
    // after the rest are that cluster's own run.
    bool joinSplitSets = false;

    int64_t setsFound = 0;
    int64_t setsVisited = 0;
    bool offsetMode = false;
    bool rejectFlag = false;
    uint32_t entriesRead = 0;
    int32_t entryLimit = -1;
    uint32_t rootEntriesMask = 0;
    int64_t rootEntriesOfs = 0;
    // The cluster of the directory that could not be read whole (the parse
    // ended there); 0 when every cluster it reached was read.
    uint32_t unreadCluster = 0;
    // The first cluster of the directory whose FAT link was guessed (a free
    // or bad entry, or one in a FAT sector that could not be read: the
    // cluster after it was read as the next one); 0 when no cluster read
    // was reached by a guess.
    uint32_t guessedLink = 0;
    bool guessedLinkUnread = false;

private:
    TExFATDirectoryParser(TExFATVolume* volume);

    void resetEntrySet();
    // Makes at least one entry available; false ends the parse.
    bool loadMore(bool followChain);
    bool loadNextCluster();
    bool loadFromDisk();
    // The entry's handler; false marks it unrecognised.
    bool handleEntry(uint8_t type, const uint8_t* e);
    bool handleFileEntry(const uint8_t* e);
    bool handleStreamEntry(const uint8_t* e);
    bool handleNameEntry(const uint8_t* e);
    bool handleBitmapEntry(const uint8_t* e);
    bool handleUpcaseEntry(const uint8_t* e);
    bool clusterInHeap(int64_t cluster) const;
    void completeSetIfDone();
    bool atClusterStart(int64_t ofs) const;
    // For the set open at currentOfs, a cluster's start: goes on where its
    // rest lies, or cuts it.
    void joinOrCutOpenSet();
    bool restFitsAt(int64_t ofs);
    void cutOpenSet();

    // The bytes held: the caller's buffer or own_.
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t pos_ = 0;
    std::vector<uint8_t> own_;
    // Offset mode: disk offset of data_[0].
    int64_t base_ = 0;
    bool clusterLoaded_ = false;
    int64_t maxBytes_ = ExFATMaxDirectorySize;
    int64_t bytesLoaded_ = 0;
    std::set<uint32_t> visited_;
    std::string nameUnits_;
    // The entries of the open set as they stand on the medium, its file
    // entry first.
    std::vector<uint8_t> setBytes_;
    bool joinedElsewhere_ = false;
    // The entry limit was reached with a set open at a cluster's end: the
    // parse goes on only to complete that set.
    bool pastLimit_ = false;
};

// The checksum of an entry set (its entries' bytes, those of the checksum
// field itself left out); with inUse the type bytes count with their in-use
// bit set, as the set was written.
uint16_t ExFATEntrySetChecksum(const uint8_t* entries, size_t size, bool inUse);

// The timestamp test of a file entry: time fields within a day, a date with
// a day and a month of 1 to 12 (halves of 0 pass).
bool IsValidExFATTimestamp(uint32_t stamp);
// Unix seconds of a timestamp with its UTC-offset byte (0: local time); 0 for
// a date half of 0.
uint32_t ExFATTimestampToUnix(uint32_t stamp, uint8_t utcOffset);

}  // namespace kv
