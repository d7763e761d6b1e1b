// The partition-table parser: finds the partitions of a disk in a GUID
// partition table, an Apple partition map or an MBR with its chain of
// extended boot records, tried in that order; the first kind of table that
// is recognised ends the search. A GPT counts only with a header that passes
// its CRC (the backup at the disk's end stands in for a damaged primary) and
// a protective MBR entry; otherwise the MBR holds.
//
// Tables come from damaged and hostile media, so every count, size and link
// read from them is bounded: at most 128 GPT entries of at least 128 bytes
// each, at most 256 Apple map entries, and an EBR chain that never reads a
// table block twice and stops after a fixed number of tables.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "disks/disks.h"
#include "foundation/common.h"
#include "foundation/ranges.h"

namespace kv {

struct TGPTHeader;

class TPartitionTableParser : public TBaseObject {
public:
    static constexpr uint32_t kMaxGPTEntries = 128;
    static constexpr uint32_t kMinGPTEntrySize = 128;
    static constexpr uint32_t kMaxAppleMapEntries = 256;
    static constexpr uint32_t kMaxAppleBadEntries = 10;
    static constexpr uint16_t kMaxMBRLevel = 10;
    // Tables read in one MBR walk: far above any real chain, low enough that
    // a table whose extended entries fan out cannot multiply the reads.
    static constexpr uint32_t kMaxMBRTables = 128;
    static constexpr uint32_t kCacheSize = 40960;
    static constexpr uint32_t kReadAheadSize = 4096;

    TPartitionTableParser() : TBaseObject("TPartitionTableParser") {}

    // Finds the partitions of disk. True also when no table was found; an
    // exception raised by the disk reaches the caller.
    bool parsePartitionTable(TDisk* disk);

    // The readers; disk is the read cache made by parsePartitionTable (any
    // disk will do). True when that kind of table was recognised. The LBAs
    // of a GPT and of an MBR count in the table's own sectors: the disk's
    // blocks, or 512 bytes on optical media and ISO images (hybrid ISOs), and
    // so do the MBR reader's block and firstEbrBlock; the partitions made
    // count in the disk's blocks.
    bool parseGUIDPartitionMap(TDisk* disk);
    bool parseApplePartitionMap(TDisk* disk);
    bool parseMBRPartitionTable(TDisk* disk, uint16_t level, int64_t block, int64_t firstEbrBlock);
    // The consistency test of one MBR or EBR sector (512 bytes) read at
    // block. Entries are placed as the walk reads them: a partition at block
    // plus its LBA; in an extended boot record (firstEbrBlock not 0) a link
    // at firstEbrBlock plus its LBA, tested only as the table it names, which
    // must not lie inside a partition of this record (a link back to a table
    // already read is the walk's to refuse, not a reason to drop the record's
    // own partition). why, when given, gets the reason of a refusal.
    bool isValidMBRTable(const uint8_t* sector, int64_t block, int64_t firstEbrBlock = 0,
                         std::string* why = nullptr);

    // The partitions found, in the order found. The parser holds them until
    // the disk takes them over.
    std::vector<std::unique_ptr<TPartition>> Partitions;
    // Every block that held a partition-table structure that was read, as
    // one-block ranges tagged with the scanned disk.
    TRangeCollection tableBlocks;
    // Number given to the next partition made by the GPT or MBR reader.
    int32_t partitionNo = 0;
    // What the user is told of tables that were not read whole (entries
    // past the cap, a table refused below the MBR): their partitions may be
    // missing from the list, and a search for lost volumes finds them.
    std::vector<std::string> Notices;

private:
    void addTableBlock(int64_t block);
    // Picks the GPT header to read the table from; false when there is no
    // GPT to take (headers invalid, or no protective MBR beside them).
    bool chooseGPTHeader(TDisk* disk, uint64_t sectorSize, TGPTHeader& header, uint64_t& headerLBA);
    // Makes a partition on the innermost disk of the scanned disk, sets its
    // type and, for a known type, the name suffix, and appends it. An entry
    // that starts beyond the scanned disk gives nullptr, one that ends beyond
    // it is cut to the disk's last block; both are logged.
    TPartition* addPartition(std::string name, int64_t firstBlock, int64_t lastBlock,
                             TPartitionType type, int64_t tableBlock, int64_t tableOffset);

    TDisk* scannedDisk_ = nullptr;
    // Table blocks read by the current MBR walk; a block is never read twice.
    std::set<int64_t> mbrTablesRead_;
    bool mbrCapLogged_ = false;
};

// The type a GPT partition type GUID (16 bytes as stored on disk) stands for;
// false for the unused (all zero) GUID and for every GUID not listed.
bool GPTPartitionType(const uint8_t* guid, TPartitionType& type);
// The name a GPT partition of a type GPTPartitionType does not know is
// listed under: "Linux_Home", "Linux_Root_x86-64" ... for Linux's
// discoverable types, else the GUID in its usual text form.
std::string GPTTypeName(const uint8_t* guid);
// Whether the type is the EFI system partition's, which is not listed.
bool IsEFISystemPartitionType(const uint8_t* guid);
// The kinds of partition that hold no file system (Microsoft reserved,
// swap): none found there is no failure.
bool HoldsNoFileSystem(TPartitionType type);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" of a GUID as stored on disk.
std::string GUIDToString(const uint8_t* guid);
// The type an MBR entry's type byte gives (not for 0 or the extended types).
TPartitionType MBRPartitionType(uint8_t typeByte);

// The entry the disk's partition scan calls: runs one parser over disk and
// hands its partitions (appended to found, in the order found), its table
// blocks (tableRanges becomes a copy) and, when asked, its notices to the
// caller.
void ParsePartitionTableInto(TDisk& disk, std::vector<std::unique_ptr<TDisk>>& found,
                             TRangeCollection& tableRanges,
                             std::vector<std::string>* notices = nullptr);

}  // namespace kv
