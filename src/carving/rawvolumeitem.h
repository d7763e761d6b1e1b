// The item of a file found by its content: where it lies on the disk (one
// run, or pieces), how it is read, wiped and kept in the result database.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "carving/indirectblocks.h"
#include "carving/scanspool.h"
#include "engine/volumes.h"

namespace kv {

// A carved file: one contiguous run of the scanned disk, or, on an ext2/3
// volume, the runs between the blocks of its block map.
class TRawVolumeItem : public TVolumeItem {
public:
    // startByte: the file's first byte on the volume's disk; the start block
    // is that byte's block.
    TRawVolumeItem(const std::string& name, TVolume* volume, int64_t size, int64_t startByte,
                   int64_t startBlock);

    int64_t getID() const override { return startBlock_; }
    int64_t getFirstDataBlock() const override { return startBlock_; }
    uint32_t getDateModified() const override { return 0; }
    int64_t getFSSize() const override { return size_; }
    // count bytes at offset of the file through the volume; 0 (logged "read
    // error") when they cannot be read. The size is not checked here.
    int64_t readFileAt(void* buffer, int64_t count, int64_t offset) override;
    bool addChildren(int32_t level, int32_t maxLevel) override;
    // Overwrites every block of the file (its runs and block-map blocks)
    // with the pattern except those that
    // a volume on the disk counts as used (its size is a guess, and it may
    // run into a live file). A file whose first block a volume uses is the
    // live file's data (a copy found by its content): nothing is written.
    // 0 when wiped, 3 when a write failed, 20 when nothing was done.
    int32_t wipe(TWipeParams& params) override;
    void getDBSchema(TSchemaType& schema) override;
    void loadFromDB(TDBRecordSet& recordSet) override;
    void saveToDB(TDBRecordSet& recordSet, bool newRecord) override;

    int64_t getStartBlock() const { return startBlock_; }
    int64_t getStartByte() const { return startByte_; }
    // The file's pieces when it is not one run (the first starts at the
    // start byte; holes read as zeros); its size becomes their total.
    // mapBlocks: the file's own blocks that hold no data (its ext2/3 block
    // map), wiped with it; the bytes between the runs are others'.
    void setRuns(std::vector<TDiskRun> runs, std::vector<TDiskRun> mapBlocks = {});
    const std::vector<TDiskRun>& getRuns() const;
    // Why the file breaks off before its format's own end (empty: nothing
    // is known against it).
    void setBroken(std::string reason);
    const std::string& getBroken() const;
    // What the base knows against the saved bytes, joined with why the file
    // breaks off.
    std::string savedDataDoubt() override;

private:
    int32_t wipeData(TWipeParams& params);
    // The bytes of [offset, offset + count) of the file through the runs.
    bool readRuns(uint8_t* buffer, int64_t count, int64_t offset, TExtentReadResult& account);
    // count bytes at a volume offset, the file's bytes from fileOffset on:
    // false when they are not all on the disk or not all could be read;
    // the places the disk handed back in doubt go to the account.
    bool readBytes(uint8_t* buffer, int64_t count, int64_t position, int64_t fileOffset,
                   TExtentReadResult& account);

    int64_t startBlock_;
    int64_t size_;
    // Kept besides the block so that a file that does not start on a block
    // boundary is read from its real first byte.
    int64_t startByte_;
    // What only a file in pieces or one broken off has. Most files found
    // are neither, and a scan keeps every item it found: apart, the
    // record of each of those is 72 bytes smaller.
    struct TApart {
        std::vector<TDiskRun> runs;
        std::vector<TDiskRun> mapBlocks;
        std::string broken;
    };
    TApart& apart();

    std::unique_ptr<TApart> apart_;
};

// While one lives, the reads of carved files on its thread take the bytes
// the spool keeps from it where the disk's read cache does not hold them: a
// scan that saves each file as it finds it reads the file then, on its own
// thread. Kept out of the items themselves, of which a scan makes millions.
class TSpoolReads {
public:
    explicit TSpoolReads(const TScanSpool* spool);
    ~TSpoolReads();
    TSpoolReads(const TSpoolReads&) = delete;
    TSpoolReads& operator=(const TSpoolReads&) = delete;

private:
    const TScanSpool* previous_;
};

}  // namespace kv
