/*
 * Reads the entries of NTFS "$I30" folder indexes and gathers them in tables keyed by MFT number.
 * TAttributeIndexRoot::parseEntries drives the work: it has TAttributeIndexAllocation load its
 * blocks into memory, walks the root's entries and descends through parseBlock wherever an entry
 * links to a sub-node. Both walk a node with WalkIndexEntries, and addDirEntry decodes what they
 * find and hands it to TIdxDirEntryTable, which owns the entries and folds names of the same file.
 * Parsing may come in stages, with flags, saved sub-node VCNs and sampleCount carrying the state
 * from one call to the next, and the block data is released when a call ends. TRcvdIndxBlk reads a
 * single loose block with its own, stricter walk and needs no folder record.
 */
#include "fs/ntfs/ntfs_records.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "disks/disks.h"
#include "engine/doubtedplace.h"
#include "foundation/byteorder.h"
#include "foundation/datetimeext.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"
#include "foundation/hashtables64.h"
#include "fs/ntfs/ntfsutils.h"

namespace kv {

namespace {

// Index node layout.
constexpr size_t kIdxEntryWalkSize = 24;
// Both offsets locate the node header, whose first four bytes give the start of the entries
// counted from the header itself. In an INDX block a value of 0x28 there puts the first entry at
// 0x18 + 0x28 = 0x40.
constexpr size_t kIndxNodeHeader = 0x18;
constexpr size_t kRootNodeHeader = 0x10;
// The name length is one byte, so a name has at most 255 UTF-16 units, or 510 bytes, and fits this
// cap.
constexpr size_t kIdxNameMaxBytes = 512;

// Walks the entries of an index node from start to size (the node's bytes
// from base): a sub-node link goes to onSubNode(vcn); every entry before the
// last goes to onEntry(entry, bytes left), which ends the walk by answering
// false. A zero length or an entry running past the node ends it too.
template <typename SubNode, typename Entry>
void WalkIndexEntries(const uint8_t* base, size_t start, size_t size, SubNode onSubNode,
                      Entry onEntry) {
    // An entry length can carry e past the node, so e <= size is tested first to keep size - e
    // from wrapping. A bare 16-byte end entry at the very end of the node is not visited, which
    // loses nothing, as it has neither key nor link.
    size_t e = start;
    while (e <= size && size - e >= kIdxEntryWalkSize) {
        const uint8_t* entry = base + e;
        const size_t length = GetLE16(entry + 8);
        if (length == 0) {
            break;
        }
        const uint32_t entryFlags = GetLE32(entry + 0x0C);
        // The link is the last eight bytes of the entry: with a length of 0x18 it lies at 0x10. It
        // is followed before the entry is handed on, because the names in the sub-node sort before
        // the entry's own, and also for the last entry, which has no name but may still link to a
        // sub-node.
        if ((entryFlags & TIdxDirEntry::kFlagSubNode) != 0 && length >= 0x18 &&
            length <= size - e) {
            onSubNode(static_cast<int64_t>(GetLE64(entry + length - 8)));
        }
        // The length has not been checked against the node for this call, so onEntry must keep to
        // the bytes left that it is given and not rely on the entry's own length.
        if ((entryFlags & TIdxDirEntry::kFlagLast) != 0 || !onEntry(entry, size - e)) {
            break;
        }
        e += length;
    }
}

}  // namespace

// ==== TIdxDirEntry ======================================================================

TIdxDirEntry::TIdxDirEntry() : TBaseObject("TIdxDirEntry") {}

TIdxDirEntry::TIdxDirEntry(const uint8_t* entry, size_t available) : TBaseObject("TIdxDirEntry") {
    // kNameOffset is 0x10 + 0x42, the end of the fixed key fields, so this one test covers every
    // fixed read below and keeps available - kNameOffset from wrapping.
    if (entry == nullptr || available < kNameOffset) {
        return;
    }
    MFTNo = MFTRefToNo(GetLE64(entry));
    entryFlags = GetLE32(entry + 0x0C);
    const uint8_t* key = entry + kKeyOffset;
    parentMFTNo = MFTRefToNo(GetLE64(key));
    creationTime = FileTimeToUnixWithBias(static_cast<int64_t>(GetLE64(key + 0x08)));
    modificationTime = FileTimeToUnixWithBias(static_cast<int64_t>(GetLE64(key + 0x10)));
    mftChangeTime = FileTimeToUnixWithBias(static_cast<int64_t>(GetLE64(key + 0x18)));
    accessTime = FileTimeToUnixWithBias(static_cast<int64_t>(GetLE64(key + 0x20)));
    // This is the file's data size; the allocated size lies just before it at key + 0x28 and is
    // not kept.
    size = static_cast<int64_t>(GetLE64(key + 0x30));
    fileFlags = GetLE32(key + 0x38);
    const uint8_t nameLength = key[0x40];
    nameSpace = key[0x41];
    name = UTF16ToUTF8(entry + kNameOffset, nameLength,
                       std::min(available - kNameOffset, kIdxNameMaxBytes), false);
    valid = !name.empty();
}

// ==== TIdxDirEntryTable =================================================================

TIdxDirEntryTable::TIdxDirEntryTable(uint32_t capacity)
    : table_(std::make_unique<THashTable64>(capacity)) {}

// The hash table holds the entries as plain integers and cannot delete them, so they are freed
// here before it goes. A value of 0 marks the end of a walk, which is why a null pointer must not
// be stored.
TIdxDirEntryTable::~TIdxDirEntryTable() {
    for (THashValue v = table_->First(); v != 0; v = table_->Next()) {
        std::unique_ptr<TIdxDirEntry> owned(reinterpret_cast<TIdxDirEntry*>(v));
    }
}

TIdxDirEntry* TIdxDirEntryTable::find(int64_t mftNo) {
    // take refuses negative numbers, so no entry can be held under one.
    return mftNo < 0 ? nullptr : reinterpret_cast<TIdxDirEntry*>(table_->Find(mftNo));
}

std::vector<TIdxDirEntry*> TIdxDirEntryTable::findAll(int64_t mftNo) {
    std::vector<TIdxDirEntry*> found;
    if (mftNo < 0) {
        return found;
    }
    for (THashValue v = table_->FindFirst(mftNo); v != 0; v = table_->FindNext(mftNo)) {
        found.push_back(reinterpret_cast<TIdxDirEntry*>(v));
    }
    return found;
}

// The entry must not be null. It is destroyed on return when it is not kept, so a caller must not
// go on using a raw pointer to it after false.
bool TIdxDirEntryTable::take(std::unique_ptr<TIdxDirEntry> entry) {
    const int64_t key = entry->MFTNo;
    if (key < 0) {
        return false;
    }
    // names is built in the order of held, so the index in fold.at picks the same entry in both.
    const std::vector<TIdxDirEntry*> held = findAll(key);
    std::vector<THeldName> names;
    names.reserve(held.size());
    for (const TIdxDirEntry* h : held) {
        names.push_back({h->nameSpace, h->name});
    }
    const TNameFold fold = FoldName(entry->nameSpace, entry->name, names);
    if (fold.kind == TNameFold::kDropped) {
        return false;
    }
    if (fold.kind == TNameFold::kReplaces) {
        // In the DOS name's slot, so the folder's order stays.
        for (THashValue v = table_->FindFirst(key); v != 0; v = table_->FindNext(key)) {
            if (reinterpret_cast<TIdxDirEntry*>(v) == held[fold.at]) {
                // SetCurrentValue acts on the item where the FindFirst/FindNext walk stands, so no
                // other lookup may come between. The old entry is deleted once the table points to
                // the new one, and pointers to it that find or list gave out earlier become
                // invalid.
                table_->SetCurrentValue(reinterpret_cast<THashValue>(entry.release()));
                std::unique_ptr<TIdxDirEntry> replaced(held[fold.at]);
                return true;
            }
        }
    }
    table_->Add(key, reinterpret_cast<THashValue>(entry.release()));
    return true;
}

int64_t TIdxDirEntryTable::count() const {
    return table_->count();
}

std::vector<TIdxDirEntry*> TIdxDirEntryTable::list() {
    std::vector<TIdxDirEntry*> result;
    for (THashValue v = table_->First(); v != 0; v = table_->Next()) {
        result.push_back(reinterpret_cast<TIdxDirEntry*>(v));
    }
    return result;
}

// Until Clear runs, the table and the result both refer to the entries. Clear drops the table's
// integers without deleting what they point to, so the destructor finds nothing left to free.
std::vector<std::unique_ptr<TIdxDirEntry>> TIdxDirEntryTable::takeAll() {
    std::vector<std::unique_ptr<TIdxDirEntry>> result;
    result.reserve(static_cast<size_t>(table_->count()));
    for (THashValue v = table_->First(); v != 0; v = table_->Next()) {
        result.emplace_back(reinterpret_cast<TIdxDirEntry*>(v));
    }
    table_->Clear();
    return result;
}

// ==== TAttributeIndexAllocation =========================================================

TAttributeIndexAllocation::TAttributeIndexAllocation(const uint8_t* header, TFileRecord* aRecord,
                                                     int mode)
    : TAttribute("TAttributeIndexAllocation", header, aRecord, mode) {
    // A listing reads the folder's blocks while it reads its files'
    // records: a cache line for each block read the files' data around it
    // before the save reads it again.
    readAside();
}

// True means that the first block carries the "INDX" signature. On a bad first signature the data
// is kept and the attribute stays valid, as later blocks may still be good; parseEntries therefore
// goes by hasBlocks and isValid and not by this result.
bool TAttributeIndexAllocation::loadBlocks() {
    if (isResident()) {
        Log(TLogLevel::ERROR, "AttributeIndexAllocation is Resident! (MFTNo: %d)", record->MFTNo);
        setValid(false);
        return false;
    }
    if (!blockData.empty()) {
        return true;
    }
    const int64_t size = getAllocatedSize();
    const uint32_t clus = bytesPerCluster();
    // The size comes from the medium and sets how much memory is taken, so anything above
    // kMaxAllocationSize (64 MiB) is refused before the buffer grows.
    if (size <= 0 || size > kMaxAllocationSize || clus == 0) {
        blockData.clear();
        setValid(false);
        return false;
    }
    // The first piece knows the size of the whole allocation; reading all of
    // it takes the blocks of further pieces (in extension records) as well.
    // A later piece reads its own VCN range. The VCNs come from the medium:
    // a range that is empty, starts below 0 or holds more clusters than the
    // allocated size is damage, and no arithmetic is done on it.
    const int64_t low = getLowVCN();
    const int64_t high = getHighVCN();
    // With 32768 bytes allocated and clusters of 4096, fit is 8. A piece from VCN 0 reads 8
    // clusters whatever its high VCN says; one from 4 to 7 reads 4; one from 4 to 12 is refused,
    // since 12 - 4 is not below 8. An allocation smaller than a cluster gives fit 0 and is refused
    // too.
    const int64_t fit = size / clus;
    const bool sound = low == 0 || (low > 0 && high >= low && high - low < fit);
    const int64_t count = !sound ? 0 : (low == 0 ? fit : high - low + 1);
    if (count <= 0) {
        Log(TLogLevel::ERROR,
            "Bad indexallocation VCN range (MFTNo: %d, LowVCN=%d, HighVCN=%d, AllocatedSize=%d)",
            record->MFTNo, low, high, size);
        setValid(false);
        return false;
    }
    // The read writes each byte of its clusters (zeros for those it cannot
    // read); what lies past them is zeros.
    blockData.resize(static_cast<size_t>(size));
    unread_.clear();
    TExtentReadResult account;
    readAccount = &account;
    const int64_t got = readClusters(low, count, blockData.data(), blockData.size(), false);
    readAccount = nullptr;
    // count is at most size / clus, so got does not pass the end of the buffer here. A later piece
    // is placed at the start of the buffer, not at its VCN, and leaves a zeroed tail.
    if (got == count * clus) {
        std::fill(blockData.begin() + got, blockData.end(), 0);
    }
    // Blocks the medium gave as zeros are not taken for the index's own;
    // blocks read whole but in doubt are, and named.
    const int64_t base = low * clus;
    doubted_.clear();
    for (const TByteDoubt& d : account.doubts.ranges()) {
        if (d.bytes != TDisk::kZerosPhrase) {
            TByteDoubts one;
            one.add(d);
            // The first such place is put into words and later ones are passed over.
            if (doubted_.empty()) {
                doubted_ = DoubtedPlaceWords(one) + Format(" (cluster %d)", clusterOf(d.offset));
            }
            continue;
        }
        const int64_t first = std::max<int64_t>(d.offset - base, 0);
        const int64_t end = std::max<int64_t>(d.end() - base, first);
        unread_.emplace_back(static_cast<uint64_t>(first), static_cast<uint64_t>(end));
    }
    // A read that came up short leaves no data behind, so hasBlocks answers false and no block is
    // walked.
    if (got != count * clus) {
        setValid(false);
        blockData.clear();
        Log(TLogLevel::DEBUG,
            "Bad indexAlloc signature (MFTNo: %d, LowVCN=%d, HighVCN=%d, AllocatedSize=%d)",
            record->MFTNo, getLowVCN(), getHighVCN(), size);
        return false;
    }
    const bool result = std::memcmp(blockData.data(), "INDX", 4) == 0;
    int64_t remaining = 0;
    uint32_t next = 0;
    int64_t start = 0;
    if (!VcnToLcn(getLowVCN(), firstLcn, remaining, next, start)) {
        firstLcn = -1;
    }
    return result;
}

// This also forgets the unread ranges and the doubted place, so both must be used or copied before
// the blocks are freed.
void TAttributeIndexAllocation::freeBlocks() {
    blockData.clear();
    blockData.shrink_to_fit();
    unread_.clear();
    doubted_.clear();
}

bool TAttributeIndexAllocation::bytesUnread(uint64_t offset, uint64_t count) const {
    for (const auto& [first, end] : unread_) {
        // Both ranges are half open, so touching is not overlapping: with [4096, 8192) unread, a
        // block of 4096 bytes at 8192 is unaffected, while one at 4096 is hit.
        if (first < offset + count && offset < end) {
            return true;
        }
    }
    return false;
}

int64_t TAttributeIndexAllocation::clusterOf(uint64_t offset) {
    const uint32_t clus = bytesPerCluster();
    int64_t lcn = -1;
    int64_t remaining = 0;
    uint32_t next = 0;
    int64_t start = 0;
    if (clus == 0 || !VcnToLcn(static_cast<int64_t>(offset / clus), lcn, remaining, next, start)) {
        return -1;
    }
    return lcn;
}

// ==== TAttributeIndexRoot ===============================================================

TAttributeIndexRoot::TAttributeIndexRoot(const uint8_t* header, TFileRecord* aRecord, int mode)
    : TAttribute("TAttributeIndexRoot", header, aRecord, mode) {
    // The volume's figures are set first as defaults and stay when the attribute's value is not
    // resident or too short. headerFlags then stays 0, so the index counts as not large.
    const INTFSVolume* vol = aRecord != nullptr ? aRecord->volume : nullptr;
    if (vol != nullptr) {
        const uint32_t clus = vol->ntfsBytesPerClus();
        bytesPerIndexBlock = vol->ntfsBytesPerIndexBlock();
        clustersPerIndexBlock = clus != 0 ? bytesPerIndexBlock / clus : 0;
    }
    const uint8_t* v = getValue();
    // The last field read is the four bytes at 0x1C, which end at byte 32.
    if (isResident() && v != nullptr && valueBytesAvailable() >= 32) {
        indexedType = GetLE32(v);
        collationRule = GetLE32(v + 4);
        bytesPerIndexBlock = GetLE32(v + 8);
        clustersPerIndexBlock = GetLE32(v + 0x0C);
        headerFlags = GetLE32(v + 0x1C);
    }
}

TAttributeIndexRoot::~TAttributeIndexRoot() = default;

// A small index is complete once its root is parsed. A large one needs a full walk of its blocks,
// and sampleCount back at 0 shows that this walk met again all the entries counted while sampling.
bool TAttributeIndexRoot::isComplete() const {
    const bool parsed = (flags & afEntriesParsed) != 0;
    return (parsed && !isLargeIndex()) || ((flags & afAllocationParsed) != 0 && sampleCount == 0);
}

bool TAttributeIndexRoot::isUsable() const {
    if (!isValid()) {
        return false;
    }
    if ((flags & afAllocationParsed) != 0 && (allocation == nullptr || !allocation->isValid())) {
        return false;
    }
    return true;
}

// May be called more than once on the same root. The first parse takes the root's entries and
// saves their sub-node VCNs; a later call that asks for the blocks goes by those VCNs and does not
// add the root's entries again. Problems with blocks are reported through flags, blocksUnread_ and
// the list of clusters, while exceptions pass to the caller.
void TAttributeIndexRoot::parseEntries(uint32_t mode) {
    allocation = nullptr;
    parseMode = mode;
    const bool parsedBefore = (flags & afEntriesParsed) != 0;
    if ((mode & kBuildParseIndex) == 0 || (!parsedBefore && getValue() == nullptr)) {
        return;
    }
    // The reports on blocks describe one parse, so they start afresh here. A call that returned
    // above leaves those of the earlier parse standing.
    visited_.clear();
    bool walkBlocks = false;
    bool blockFailed = false;
    blocksUnread_ = false;
    unreadBlockLcns_.clear();
    doubtedBlocks_.clear();
    const bool wantBlocks = isLargeIndex() && (mode & kBuildReadIndexBlocks) != 0;
    const bool sampling = (mode & kBuildSampleIndex) != 0;
    try {
        if (wantBlocks) {
            allocation = dynamic_cast<TAttributeIndexAllocation*>(
                owner()->FindAttribute(kAttrIndexAllocation, 0, 0, "$I30", false, 0));
            if (allocation == nullptr) {
                Log(TLogLevel::DEBUG, "IndexAllocAttr not found! MFTNo=%d", owner()->MFTNo);
            } else if (allocation->isValid()) {
                allocation->loadBlocks();
                // Copied now because freeBlocks at the end of this call clears it in the
                // allocation.
                doubtedBlocks_ = allocation->doubtedPlace();
            }
            walkBlocks = allocation != nullptr && allocation->hasBlocks() && allocation->isValid();
        }

        if (!parsedBefore) {
            const uint8_t* v = getValue();
            const size_t size = static_cast<size_t>(body->valueLength);
            // A value too short to hold the offset at 0x10 gives start = size, and the walk then
            // finds no entries.
            const size_t start =
                size >= kRootNodeHeader + 4
                    ? kRootNodeHeader + static_cast<size_t>(GetLE32(v + kRootNodeHeader))
                    : size;
            WalkIndexEntries(
                v, start, size,
                [&](int64_t subVcn) {
                    // Kept even when no blocks are walked now, since a later call with the block
                    // bit set has no other source for them.
                    subNodeVCNs.push_back(subVcn);
                    // A block that fails leaves out its own entries only: the
                    // blocks after it are walked still.
                    if (walkBlocks && !(blockFailed && sampling) && !parseBlock(0, subVcn)) {
                        Log(TLogLevel::DEBUG, "IndexAllocation parsing error at attr subVCN=%d",
                            subVcn);
                        blockFailed = true;
                    }
                },
                [&](const uint8_t* entry, size_t left) {
                    // Unlike in parseBlock, a refused entry does not end the walk, so the root's
                    // remaining entries and links are still visited.
                    addDirEntry(entry, left);
                    return true;
                });
            flags |= afEntriesParsed;
        } else if ((flags & afAllocationParsed) == 0 && walkBlocks) {
            for (const int64_t subVcn : subNodeVCNs) {
                if (!parseBlock(0, subVcn)) {
                    Log(TLogLevel::DEBUG, "IndexAllocation parsing error at attr subVCN=%d",
                        subVcn);
                    blockFailed = true;
                    if (sampling) {
                        break;
                    }
                }
            }
        }
    } catch (...) {
        if (allocation != nullptr) {
            allocation->freeBlocks();
        }
        throw;
    }
    // Set even when some blocks failed, so they are not walked again; the failure shows in
    // afIndexError. A sampling parse leaves the flag unset, so that a full parse can follow it.
    if (walkBlocks && (mode & kBuildSampleIndex) == 0) {
        flags |= afAllocationParsed;
    }
    // The blocks were asked for but none could be walked, so the allocation's first cluster, if
    // mapped, stands for all that is missing.
    if (wantBlocks && !walkBlocks) {
        blocksUnread_ = true;
        if (allocation != nullptr && allocation->clusterOf(0) >= 0) {
            unreadBlockLcns_.push_back(allocation->clusterOf(0));
        }
    }
    if (blockFailed || blocksUnread_) {
        flags |= afIndexError;
    }
    if (allocation != nullptr) {
        allocation->freeBlocks();
    }
    visited_.clear();
}

// Walks one block and, through its links, the blocks below it. True means that this block or one
// beneath it yielded at least one entry, so an empty block counts as failed. Levels run from 0 to
// kMaxBTreeDepth, which bounds the recursion on a damaged tree.
bool TAttributeIndexRoot::parseBlock(int level, int64_t vcn) {
    if (level > kMaxBTreeDepth) {
        Log(TLogLevel::ERROR, "reclevel > MaxBTreeDepth (%d>%d)", level, kMaxBTreeDepth);
        return false;
    }
    if (allocation == nullptr) {
        return false;
    }
    // A block that leads back to one already walked (damage) is not walked
    // again: the walk ends instead of going round.
    if (!visited_.insert(vcn).second) {
        Log(TLogLevel::DEBUG, "IdxBlock for VCN %d already walked, MFTNo=%d", vcn, record->MFTNo);
        return false;
    }
    try {
        TByteBuffer& data = allocation->blockData;
        const uint64_t blockSize = bytesPerIndexBlock;
        const uint32_t clus = bytesPerCluster();
        uint64_t offset = 0;
        bool inside = vcn >= 0;
        if (inside) {
            const auto v = static_cast<uint64_t>(vcn);
            // A VCN is scaled by the number of VCN units in a block: with blocks of 4096 bytes and
            // a count of 8, VCN 16 lies at 4096 * 16 / 8 = 8192. Without that count a VCN is taken
            // as whole clusters. The VCN comes from the medium, so the product is checked against
            // overflow before it is formed.
            if (clustersPerIndexBlock > 0 && blockSize > 0) {
                inside = v <= std::numeric_limits<uint64_t>::max() / blockSize;
                offset = inside ? blockSize * v / clustersPerIndexBlock : 0;
            } else {
                inside = clus > 0 && v <= std::numeric_limits<uint64_t>::max() / clus;
                offset = inside ? uint64_t{clus} * v : 0;
            }
        }
        // offset is compared with the data size first, so the subtraction after it cannot wrap.
        if (!inside || offset > data.size() || blockSize > data.size() - offset) {
            Log(TLogLevel::ERROR, "IdxBlock for VCN %d exceeds indexallocation body size %d", vcn,
                data.size());
            return false;
        }
        // Ensures that the entry offset at 0x18 and the rest of the node header lie inside the
        // block before they are read.
        if (blockSize < kIndxNodeHeader + 16) {
            Log(TLogLevel::ERROR, "dirIdx out of IdxBlock, VCN=%d, MFTNo=%d", vcn, record->MFTNo);
            return false;
        }
        uint8_t* block = data.data() + offset;
        // Tested before the signature, because a block returned as zeros would otherwise pass for
        // one with a bad signature and set the record's AttributeError, though the medium is at
        // fault.
        if (allocation->bytesUnread(offset, blockSize)) {
            Log(TLogLevel::ERROR, "IdxBlock for VCN %d could not be read, MFTNo=%d", vcn,
                record->MFTNo);
            noteUnreadBlock(offset);
            return false;
        }
        if (std::memcmp(block, "INDX", 4) != 0) {
            Log(TLogLevel::DEBUG, "Bad indexAllocation block signature! VCN=%d, MFTNo=%d", vcn,
                record->MFTNo);
            noteUnreadBlock(offset);
            record->AttributeError = attrType;
            return false;
        }
        // The allocation's data is this object's own copy.
        ApplyUpdateSequence(block, static_cast<size_t>(blockSize));
        const size_t size = static_cast<size_t>(blockSize);
        const size_t start =
            kIndxNodeHeader + static_cast<size_t>(GetLE32(block + kIndxNodeHeader));
        bool result = false;
        WalkIndexEntries(
            block, start, size,
            [&](int64_t subVcn) {
                if (parseBlock(level + 1, subVcn)) {
                    result = true;
                }
            },
            [&](const uint8_t* entry, size_t left) {
                // Sampling counts what it takes in sampleCount, and a later full parse counts the
                // same entries down instead of adding them. After a sample of 4, the full parse
                // passes over the first four entries and adds from the fifth on. This relies on
                // both parses meeting the blocks and entries in the same order.
                if ((parseMode & kBuildSampleIndex) != 0) {
                    if (sampleCount >= kMaxSampleEntries) {
                        return false;
                    }
                    const bool added = addDirEntry(entry, left);
                    ++sampleCount;
                    if (!added) {
                        return false;
                    }
                    result = true;
                } else if (sampleCount > 0) {
                    // Taken by the sampling parse already.
                    --sampleCount;
                    result = true;
                } else if (addDirEntry(entry, left)) {
                    result = true;
                } else {
                    // addDirEntry refuses an entry that names another folder, so the rest of this
                    // block is not taken either.
                    return false;
                }
                return true;
            });
        allocation->setValid(result);
        return result;
    } catch (const std::exception& e) {
        LogCaught(e);
        throw;
    }
}

// blocksUnread_ is set even when no cluster can be named, so an empty cluster list does not mean
// that every block was read. Blocks that share a cluster list it once.
void TAttributeIndexRoot::noteUnreadBlock(uint64_t offset) {
    const int64_t lcn = allocation != nullptr ? allocation->clusterOf(offset) : -1;
    if (lcn >= 0 && std::find(unreadBlockLcns_.begin(), unreadBlockLcns_.end(), lcn) ==
                        unreadBlockLcns_.end()) {
        unreadBlockLcns_.push_back(lcn);
    }
    blocksUnread_ = true;
}

TFileRecord* TAttributeIndexRoot::owner() const {
    if (record != nullptr && record->baseRecord && record->baseRecord->record != nullptr) {
        return record->baseRecord->record;
    }
    return record;
}

// True means that the entry fits this folder, not that it was stored: system files, the folder
// itself and names folded away by the table also give true. Callers use false to stop a walk.
bool TAttributeIndexRoot::addDirEntry(const uint8_t* entry, size_t available) {
    if (entry == nullptr || available < TIdxDirEntry::kNameOffset) {
        return false;
    }
    const int64_t m = MFTRefToNo(GetLE64(entry));
    const int64_t p = MFTRefToNo(GetLE64(entry + TIdxDirEntry::kKeyOffset));
    // A record that does not know its number yet takes it from the first entry: with MFTNo 0 and a
    // parent of 5120 it becomes 5120, and an entry with parent 5121 is then refused. An extension
    // record has a number of its own that differs from the folder's, so it is neither set nor
    // compared.
    if (!record->baseRecord) {
        if (record->MFTNo == 0) {
            record->MFTNo = p;
        } else if (record->MFTNo != p) {
            Log(TLogLevel::ERROR, "record MFTNo %d does not match to dirEntry ParentMFTNo %d",
                record->MFTNo, p);
            return false;
        }
    }
    // The folder itself and the system files up to $Extend are no children.
    if (m == owner()->MFTNo || m <= 11) {
        return true;
    }
    // Made on first need, so entries stays null for a folder in which no child was found.
    if (!entries) {
        entries = std::make_unique<TIdxDirEntryTable>(4);
    }
    entries->take(std::make_unique<TIdxDirEntry>(entry, available));
    return true;
}

// ==== TRcvdIndxBlk ======================================================================

TRcvdIndxBlk::TRcvdIndxBlk() : TBaseObject("TRcvdIndxBlk") {}

TRcvdIndxBlk::~TRcvdIndxBlk() = default;

// The result is never null; whether the block was usable shows in its valid field. diskOffset is
// filled in even for a block that is refused.
std::unique_ptr<TRcvdIndxBlk> TRcvdIndxBlk::CreateFromBlock(const uint8_t* block,
                                                            int64_t diskOffset, size_t blockSize) {
    auto result = std::make_unique<TRcvdIndxBlk>();
    result->diskOffset = diskOffset;
    if (block == nullptr || blockSize < kIndxNodeHeader + 4) {
        return result;
    }
    try {
        result->blockVCN = static_cast<int64_t>(GetLE64(block + 0x10));
        size_t e = kIndxNodeHeader + static_cast<size_t>(GetLE32(block + kIndxNodeHeader));
        // 0x54 is the fixed part of an entry (0x52) plus one UTF-16 unit, the least that can hold
        // a name.
        while (e <= blockSize && blockSize - e >= 0x54) {
            const uint8_t* entry = block + e;
            const size_t length = GetLE16(entry + 8);
            // The end entry carries no key, so it must be recognised before the length test and
            // before its parent is read.
            if ((GetLE32(entry + 0x0C) & TIdxDirEntry::kFlagLast) != 0) {
                break;
            }
            // An entry too short for its key, or one that runs past the
            // block, ends the walk: what follows cannot be trusted.
            if (length < TIdxDirEntry::kNameOffset || length > blockSize - e) {
                break;
            }
            const int64_t parent = MFTRefToNo(GetLE64(entry + TIdxDirEntry::kKeyOffset));
            // The first positive parent number becomes the block's folder, and every later entry
            // looked at must agree with it. Entries beyond the point where the walk stops are not
            // compared.
            if (result->parentMFTNo == 0 && parent > 0) {
                result->parentMFTNo = parent;
            } else if (parent != result->parentMFTNo) {
                // Entries of two folders cannot share a block.
                result->valid = false;
                return result;
            }
            result->AddDirEntry(entry, blockSize - e);
            // Counts the entries held, not those met, so refused names and a DOS name folded with
            // its Win32 name do not use up the limit.
            if (static_cast<size_t>(result->entries.count()) >= kMaxEntries) {
                break;
            }
            e += length;
        }
        result->valid = result->entries.count() > 0 && result->parentMFTNo > 0;
    } catch (const std::exception& e) {
        // valid is set as the last step of the walk, so a result that reaches the return through
        // here is still marked invalid.
        globalLogger().LogFmt(TLogLevel::ERROR,
                              "TRcvdIndxBlk.Create: EXCEPTION occured: %s at address: %p", e.what(),
                              static_cast<const void*>(&e));
    }
    return result;
}

// Does not compare the entry's parent with parentMFTNo; CreateFromBlock does that before it calls.
// False covers an unusable name, a name the table already has and an exception, which is logged
// and not passed on.
bool TRcvdIndxBlk::AddDirEntry(const uint8_t* entry, size_t available) {
    try {
        if (entry == nullptr || available < TIdxDirEntry::kNameOffset ||
            entry[TIdxDirEntry::kKeyOffset + 0x40] == 0) {
            return false;
        }
        auto dirEntry = std::make_unique<TIdxDirEntry>(entry, available);
        // "." (the root folder's own entry) and ".." are no files; other names
        // that start with a dot are.
        if (dirEntry->name.empty() || dirEntry->name == "." || dirEntry->name == "..") {
            return false;
        }
        return entries.take(std::move(dirEntry));
    } catch (const std::exception& e) {
        globalLogger().LogFmt(TLogLevel::ERROR,
                              "TRcvdIndxBlk.AddDirEntry: EXCEPTION occured: %s at address: %p",
                              e.what(), static_cast<const void*>(&e));
        return false;
    }
}

}  // namespace kv
