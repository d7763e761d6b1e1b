// NTFS folder indexes: the "$I30" file-name index of a folder, whose root
// lies in the folder record's $INDEX_ROOT and whose further nodes are "INDX"
// blocks in its $INDEX_ALLOCATION; the index entries found in them; and
// "INDX" blocks found loose on a damaged disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/bytebuffer.h"
#include "foundation/common.h"
#include "fs/ntfs/ntfsattributes.h"

namespace kv {

class THashTable64;

// ---- Index entries ------------------------------------------------------------

// One entry of a file-name index with the $FILE_NAME key copied from it.
class TIdxDirEntry : public TBaseObject {
public:
    // An empty, invalid entry.
    TIdxDirEntry();
    // Decodes the entry at entry, of which available bytes may be read (the
    // rest of its block or index root); an entry too short for its key stays
    // invalid.
    TIdxDirEntry(const uint8_t* entry, size_t available);

    bool valid = false;  // the entry has a non-empty name
    int64_t MFTNo = 0;
    uint32_t entryFlags = 0;
    std::string name;
    int64_t parentMFTNo = 0;
    uint32_t creationTime = 0;
    uint32_t modificationTime = 0;
    uint32_t mftChangeTime = 0;
    uint32_t accessTime = 0;
    int64_t size = 0;
    uint32_t fileFlags = 0;
    uint8_t nameSpace = 0;

    // Index entry layout.
    static constexpr size_t kKeyOffset = 0x10;
    static constexpr size_t kNameOffset = 0x52;  // fixed part of entry and key
    static constexpr uint32_t kFlagSubNode = 0x01;
    static constexpr uint32_t kFlagLast = 0x02;
};

// Index entries of one folder by the MFT number of the file they name: one
// per name the folder lists the file under (FoldName), so a file with hard
// links in the folder has several. The table owns the entries; `table` is the
// hash table itself, whose values are TIdxDirEntry pointers, for walks with
// First/Next.
class TIdxDirEntryTable {
public:
    explicit TIdxDirEntryTable(uint32_t capacity);
    ~TIdxDirEntryTable();
    TIdxDirEntryTable(const TIdxDirEntryTable&) = delete;
    TIdxDirEntryTable& operator=(const TIdxDirEntryTable&) = delete;

    // The first entry held for that number; nullptr when none.
    TIdxDirEntry* find(int64_t mftNo);
    // Every entry held for that number.
    std::vector<TIdxDirEntry*> findAll(int64_t mftNo);
    // Keeps the entry under its MFT number unless the folder lists the file
    // under a name held already: a DOS name gives way to its Win32 name,
    // which takes the DOS name's place when it comes later. False when the
    // entry was not kept.
    bool take(std::unique_ptr<TIdxDirEntry> entry);
    int64_t count() const;
    // Every entry, in table order.
    std::vector<TIdxDirEntry*> list();
    // Every entry, in table order, handed over to the caller: the table is
    // left empty.
    std::vector<std::unique_ptr<TIdxDirEntry>> takeAll();
    THashTable64& table() { return *table_; }

private:
    std::unique_ptr<THashTable64> table_;
};
class TAttributeIndexAllocation : public TAttribute {
public:
    TAttributeIndexAllocation(const uint8_t* header, TFileRecord* record, int mode);

    bool loadBlocks();
    void freeBlocks();
    bool hasBlocks() const { return !blockData.empty(); }
    // Whether some of the bytes from offset (count bytes) could not be read
    // by the last loadBlocks (the medium handed back zeros for them).
    bool bytesUnread(uint64_t offset, uint64_t count) const;
    // The cluster that holds byte offset of the allocation; -1 when no run
    // maps it.
    int64_t clusterOf(uint64_t offset);
    // The first place of the last loadBlocks read whole where the medium
    // could not vouch for it ("where the set's parity does not hold
    // (cluster 70)"); empty when it vouched for every byte.
    const std::string& doubtedPlace() const { return doubted_; }

    TByteBuffer blockData;
    int64_t firstLcn = -1;

    static constexpr int64_t kMaxAllocationSize = 0x4000000;

private:
    // [first, end) byte ranges of blockData the medium could not give.
    std::vector<std::pair<uint64_t, uint64_t>> unread_;
    std::string doubted_;
};

// $INDEX_ROOT of a file-name index with the entries found in it and in its
// blocks.
class TAttributeIndexRoot : public TAttribute {
public:
    TAttributeIndexRoot(const uint8_t* header, TFileRecord* record, int mode);
    ~TAttributeIndexRoot() override;

    // Mode bits: 0x01 parse, 0x02 also walk the $INDEX_ALLOCATION blocks,
    // 0x20 sampling (at most 4 entries from blocks).
    void parseEntries(uint32_t mode);
    // Takes an index entry (available bytes readable at entry) into the
    // table; false when it names another folder than the record.
    bool addDirEntry(const uint8_t* entry, size_t available);
    bool isLargeIndex() const { return (headerFlags & 0x01) != 0; }
    bool isComplete() const;
    bool isUsable() const;
    // Whether the last parse that walked the blocks missed some of them: a
    // block could not be read or was no index block, or the allocation
    // could not be loaded at all. Its entries are then not all in the table.
    bool blocksUnread() const { return blocksUnread_; }
    // The clusters of the blocks missed, in the order met (those no run
    // maps are left out).
    const std::vector<int64_t>& unreadBlockLcns() const { return unreadBlockLcns_; }
    // The allocation's doubtedPlace as the last parse that walked the
    // blocks loaded it.
    const std::string& doubtedBlocks() const { return doubtedBlocks_; }

    uint32_t parseMode = 0;
    uint32_t sampleCount = 0;
    std::unique_ptr<TIdxDirEntryTable> entries;
    std::vector<int64_t> subNodeVCNs;
    TAttributeIndexAllocation* allocation = nullptr;  // not owned
    uint32_t indexedType = 0;
    uint32_t collationRule = 0;
    uint32_t bytesPerIndexBlock = 0;
    uint32_t clustersPerIndexBlock = 0;
    uint32_t headerFlags = 0;

    static constexpr int kMaxBTreeDepth = 16;
    static constexpr uint32_t kMaxSampleEntries = 4;

private:
    bool parseBlock(int level, int64_t vcn);
    // The folder's record: the base record when the root lies in one of its
    // extension records (its allocation is found through the base's list).
    TFileRecord* owner() const;

    // Notes a block (at byte offset of the allocation) that could not be
    // taken.
    void noteUnreadBlock(uint64_t offset);

    // VCNs of the blocks walked by the running parse.
    std::set<int64_t> visited_;
    bool blocksUnread_ = false;
    std::vector<int64_t> unreadBlockLcns_;
    std::string doubtedBlocks_;
};
// ---- Loose index blocks ----------------------------------------------------------

// An "INDX" block found on a damaged disk, with up to 4 of its entries.
class TRcvdIndxBlk : public TBaseObject {
public:
    TRcvdIndxBlk();
    ~TRcvdIndxBlk() override;
    TRcvdIndxBlk(const TRcvdIndxBlk&) = delete;
    TRcvdIndxBlk& operator=(const TRcvdIndxBlk&) = delete;

    // Reads the block's entries; the block (blockSize bytes, fixups already
    // applied by the caller) is not changed or kept.
    static std::unique_ptr<TRcvdIndxBlk> CreateFromBlock(const uint8_t* block, int64_t diskOffset,
                                                         size_t blockSize);
    bool AddDirEntry(const uint8_t* entry, size_t available);

    int64_t parentMFTNo = 0;
    int64_t diskOffset = -1;
    int64_t blockVCN = 0;
    TIdxDirEntryTable entries{4};
    bool valid = false;

    static constexpr size_t kMaxEntries = 4;
};
}  // namespace kv
