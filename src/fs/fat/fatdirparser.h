// The FAT directory parser: reads one directory (a cluster chain, or a fixed
// area at an offset of the volume) and turns its entries into items, live and
// deleted. Chains that loop and fixed root areas without an end entry end the
// parse.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/common.h"
#include "fs/fat/fatentries.h"

namespace kv {

class TVolume;
class TFATVolume;
class TFATVolumeItem;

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
    // The first piece of the directory that could not be read whole ("cluster
    // 7", "sector 40"); empty when every piece read cleanly. The entries
    // before it are parsed, the ones from it on are lost.
    std::string unreadPlace;
    // The first place read whole but in doubt (a RAID row whose parity
    // does not hold, a member that may not belong), with the disk's words.
    std::string doubtPlace;
    // Why entries past a link that could not be read were taken as the
    // directory's ("the FAT sector holding its chain at cluster 7 could not
    // be read in any copy; ..."); empty when the chain was read.
    std::string guessedLink;

private:
    void noteUnread(const std::string& place);
    // Past a link no FAT copy gives: reads the next cluster as the
    // directory's when it looks like its entries; false ends the parse.
    bool guessNextCluster(TFATVolume& fv, int64_t maxCluster);
    // Appends the record and item of a valid short entry named name.
    TFATVolumeItem* addRecord(const uint8_t* entry, const std::string& name, bool deleted,
                              TFATVolume* fv);

    // Whether the piece in the buffer looks like directory entries.
    bool continuesDirectory(int64_t maxCluster) const;

    int64_t dirOfs_;
    // End (volume offset) of a fixed root area being parsed; -1 otherwise.
    int64_t areaEnd_ = -1;
    // Clusters of the chain read so far, so a chain that loops ends.
    std::unordered_set<int64_t> visited_;
};

}  // namespace kv
