/*
 * Finds the deleted files of an NTFS volume by reading the $MFT entries its bitmap marks unused,
 * adds in-use records that no folder index lists, and hangs them all in a tree of their own. A
 * scan goes through ScanBegin, AnalyseBlock for each block and ScanEnd, while
 * searchDeletedRecordsOf runs the same steps at once over a given volume. DeletedItemsTable finds
 * items by MFT number without owning them; owned_ holds them until FindDeletedEnd has linked them
 * to parents and freed the rest. Scans for lost volumes and lost files are only passed on from
 * here.
 */
#include "fs/ntfs/ntfsanalyser.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "engine/recoverymounter.h"
#include "engine/volumes.h"
#include "foundation/logging.h"
#include "fs/ntfs/ntfs_records.h"
#include "fs/ntfs/ntfsvolume.h"

namespace kv {

namespace {

// The record build mode of the search: attributes only, no index.
constexpr uint32_t kDeletedMode = 8;
// Entries 0 to 15 are the file system's own; 5 is the root folder.
constexpr int64_t kFirstUserEntry = 16;
constexpr int64_t kRootMFTNo = 5;
constexpr int64_t kExtendMFTNo = 11;
constexpr int64_t kMinEntries = 17;

// The root answers false although it is below 16, because user files hang directly from it.
// Negative numbers answer false too.
bool isSystemNumber(int64_t mftNo) {
    return mftNo >= 0 && mftNo < kFirstUserEntry && mftNo != kRootMFTNo;
}

}  // namespace

TNTFSAnalyser::TNTFSAnalyser(TRecovery* recovery) : TAbstractAnalyser("TNTFSAnalyser", recovery) {}

TNTFSAnalyser::~TNTFSAnalyser() = default;

// A volume set by searchDeletedRecordsOf goes before the one the recovery analyses. The cast
// yields null for a volume of another file system, so one null test covers both that case and
// having no volume.
TNTFSVolume* TNTFSAnalyser::searchedVolume() const {
    if (deletedSearchVolume_ != nullptr) {
        return deletedSearchVolume_;
    }
    return recovery_ != nullptr ? dynamic_cast<TNTFSVolume*>(recovery_->getAnalyseVolume())
                                : nullptr;
}

// Reports through flags, not by throwing: scanInternCanceled makes AnalyseBlock and ScanEnd do
// nothing, and Finished is set along with it.
void TNTFSAnalyser::ScanBegin() {
    Log(TLogLevel::DEBUG, "ScanBegin");
    scanInternCanceled = false;
    searching_ = false;
    try {
        // Without a recovery the scan type counts as browsing, which falls to the default case and
        // cancels.
        switch (recovery_ != nullptr ? recovery_->FScanType : scanBrowse) {
            case scanDeletedFiles:
                if (searchedVolume() != nullptr) {
                    // Set before the begin step and left set if that step cancels; AnalyseBlock
                    // and ScanEnd look at scanInternCanceled first.
                    searching_ = true;
                    FindDeletedBegin();
                } else {
                    Log(TLogLevel::ERROR,
                        "ScanBegin: Analysevolume must be TNTFSVolume.; NTFS deleted scan "
                        "internally canceled.");
                    scanInternCanceled = true;
                }
                break;
            case scanLostVolumes:
                // SkipBlock then lets blocks in use through as well, since this search must see
                // the whole disk.
                skipUsedBlocks = false;
                break;
            case scanLostFiles:
                FindLostFilesBegin();
                break;
            default:
                // Nothing of NTFS is looked for in other scans.
                scanInternCanceled = true;
                break;
        }
    } catch (const std::exception& e) {
        Log(TLogLevel::ERROR,
            "ScanBegin: EXCEPTION occured: %s at address: %p; NTFS internal canceling of the "
            "scan",
            e.what(), static_cast<const void*>(&e));
        scanInternCanceled = true;
    }
    Finished = scanInternCanceled;
    Log(TLogLevel::DEBUG, "ScanBegin: done, scanInternCanceled=%d", scanInternCanceled ? 1 : 0);
}

// Clusters of 512 bytes are raised to 4096 and ask for 8192 bytes; clusters of 2 MiB are cut to
// 65536 and ask for 131072.
int32_t TNTFSAnalyser::PreferredAnalyseSize() {
    // The deleted-record search reads its records through $MFT, not from
    // the scanned bytes: it wants none of them (a wish of two large
    // clusters would have every step of the scan copy them again).
    if (recovery_ != nullptr && recovery_->FScanType == scanDeletedFiles) {
        return 0;
    }
    uint32_t cluster = 4096;
    if (recovery_ != nullptr && recovery_->getAnalyseVolume() != nullptr) {
        cluster = std::max<uint32_t>(cluster, recovery_->getAnalyseVolume()->getAllocBlockSize());
    }
    // Clusters above 64 KiB are not read by this reader; a record or index
    // block is never larger than that.
    cluster = std::min<uint32_t>(cluster, 65536);
    return static_cast<int32_t>(2 * cluster);
}

void TNTFSAnalyser::AnalyseBlock(const TScanBlock& block) {
    if (scanInternCanceled || recovery_ == nullptr) {
        return;
    }
    // A boot sector needs one sector: the last block of a disk, shorter than
    // two clusters, may hold the backup boot sector of a volume that runs to
    // the disk's end. Records and index blocks need two clusters.
    constexpr int32_t kBootSectorSize = 512;
    const int32_t preferred =
        recovery_->FScanType == scanLostVolumes ? kBootSectorSize : PreferredAnalyseSize();
    // The deleted-file search has a preferred size of 0, so only a block without memory is turned
    // away there. For the other scans a shorter block is logged and dropped, and the scan goes on.
    if (block.data.getSize() < preferred || block.data.memory() == nullptr) {
        Log(TLogLevel::DEBUG, "scan: blocksize must be at least %d; current blockSize=%d.",
            preferred, block.data.getSize());
        return;
    }
    switch (recovery_->FScanType) {
        case scanDeletedFiles:
            if (searching_) {
                FindDeletedScan(block);
            }
            break;
        case scanLostVolumes:
            FindLostVolumesScan(block);
            break;
        case scanLostFiles:
            FindLostFilesScan(block);
            break;
        default:
            break;
    }
}

// Lost volumes need no closing step. A scan that cancelled itself returns at the top, so its end
// step does not run either.
void TNTFSAnalyser::ScanEnd() {
    if (scanInternCanceled || recovery_ == nullptr) {
        return;
    }
    Log(TLogLevel::DEBUG, "ScanEnd");
    if (recovery_->FScanType == scanDeletedFiles && searching_) {
        FindDeletedEnd();
    } else if (recovery_->FScanType == scanLostFiles) {
        FindLostFilesEnd();
    }
    searching_ = false;
    Log(TLogLevel::DEBUG, "ScanEnd: done");
}

// Once the last $MFT entry has been passed, each remaining block is skipped, used or not. Before
// that a used block is skipped only if skipUsedBlocks is set and an NTFS volume is known.
bool TNTFSAnalyser::SkipBlock(bool blockUsed, int64_t /*allocBlock*/) {
    if (MFTScanComplete) {
        return true;
    }
    return skipUsedBlocks && blockUsed && searchedVolume() != nullptr;
}

// Entry 42 is bit 2 of byte 5, counted from the lowest bit. A number past the bitmap throws
// instead of being taken for free or used, so callers need a handler; mftNo must not be negative.
bool TNTFSAnalyser::entryInUse(const TNTFSVolume& volume, int64_t mftNo) const {
    const int64_t byte = mftNo / 8;
    if (byte >= static_cast<int64_t>(volume.MFTBitmapSz) ||
        byte >= static_cast<int64_t>(volume.MFTBitmap.size())) {
        char text[128];
        std::snprintf(text, sizeof text, "NTFS: bitmapGetBit: byteNo>=pointerSize (%lld>=%lld) ",
                      static_cast<long long>(byte), static_cast<long long>(volume.MFTBitmapSz));
        throw std::runtime_error(text);
    }
    return ((volume.MFTBitmap[static_cast<size_t>(byte)] >> (mftNo % 8)) & 1) != 0;
}

// Sets up what the search fills: the bitmap, the table, and a second volume whose root gathers the
// results. A bitmap that does not load cancels the scan. Too few entries end the step before the
// table is made, and the later steps test for the table.
void TNTFSAnalyser::FindDeletedBegin() {
    try {
        TNTFSVolume* volume = searchedVolume();
        if (volume == nullptr || !volume->LoadMFTBitmap()) {
            Log(TLogLevel::ERROR,
                "FindDeletedBegin: Error loading MFT bitmap. Scan internal canceled.");
            scanInternCanceled = true;
            return;
        }
        if (volume->MFTEntriesCount <= kMinEntries) {
            Log(TLogLevel::ERROR,
                "FindDeletedBegin: $MFT data attr. has less than 17 entries. MFTEntriesCount=%d",
                volume->MFTEntriesCount);
            return;
        }
        int64_t unused = 0;
        // The count is only logged, but the pass also touches the bit of each entry: a bitmap too
        // short for MFTEntriesCount throws here, before the table or the second volume exists.
        for (int64_t m = 0; m < volume->MFTEntriesCount; ++m) {
            unused += entryInUse(*volume, m) ? 0 : 1;
        }
        Log(TLogLevel::INFO, "FindDeletedBegin: MFT entries not used (=deleted files entries): %d",
            unused);
        DeletedItemsTable = std::make_unique<std::unordered_multimap<int64_t, TNTFSVolumeItem*>>();

        auto deletedVolume = std::make_unique<TNTFSVolume>(volume->getDisk(), volume->getParams());
        deletedVolume->setName("NTFS deleted volume of \"" + volume->getName() + "\"");
        // The root belongs to the "deleted" volume, which holds only the
        // tree; every item below it reads through the searched volume.
        std::unique_ptr<TNTFSVolumeItem> root = TNTFSVolumeItem::CreateVirtual(
            deletedVolume.get(), kRootMFTNo, 0, true, "NTFS deleted");
        root->setStatus(DELETED | ADDEDTOGUI | PROCESSED | NOADDCHILDREN | IS_FS_ROOT, true);
        NTFSRootDeleted = root.get();
        // Listed under number 5, so an item whose parent is the volume's root finds this root
        // through findDeletedItem like any other folder.
        DeletedItemsTable->emplace(kRootMFTNo, NTFSRootDeleted);
        deletedVolume->setRootItem(NTFSRootDeleted);
        // The root changes owner only if it really got a parent in the result tree. Otherwise
        // owned_ keeps it, and freeUnattached deletes it later.
        if (recovery_->addVolume(fsNTFS, std::move(deletedVolume)) != nullptr &&
            NTFSRootDeleted->getParent() != nullptr) {
            root.release();  // the result tree holds it now
        } else {
            owned_.push_back(std::move(root));
        }
        recovery_->fireRecoveryItemAdded(recovery_->getRootItem());
        skipUsedBlocks = false;
    } catch (const std::exception& e) {
        Log(TLogLevel::ERROR, "FindDeletedBegin: EXCEPTION occured: %s at address: %p", e.what(),
            static_cast<const void*>(&e));
    }
}

// The block's bytes are not looked at; its size only sets how many entries are read in this step.
// That spreads the reading of $MFT over the whole scan.
void TNTFSAnalyser::FindDeletedScan(const TScanBlock& block) {
    TNTFSVolume* volume = searchedVolume();
    if (block.data.getSize() == 0 || scanInternCanceled || volume == nullptr) {
        return;
    }
    const int64_t recordSize = volume->ntfsBytesPerFileRecord();
    if (recordSize <= 0) {
        return;
    }
    // As many entries as fit in the bytes scanned so far: the search keeps
    // pace with the scan, also when a scan-engine block is smaller than a
    // record.
    const int64_t blockBytes = recovery_->getScanEngineBlockSize();
    scanBytesDone_ += blockBytes > 0 ? blockBytes : block.data.getSize();
    const int64_t first = nextDeletedEntry_;
    // With 1024-byte records a 65536-byte block brings 64 entries. With 512-byte blocks the first
    // brings none and the second brings entry 0. The maximum keeps the range from running
    // backwards.
    const int64_t last = std::max(scanBytesDone_ / recordSize, first);
    // Moved on before the loop, so an entry that throws is not tried again with the next block.
    nextDeletedEntry_ = last;
    const int64_t count = volume->MFTEntriesCount;
    for (int64_t m = first; m < last; ++m) {
        try {
            // Reaching the end stops the search for good through both flags. The summary appears
            // once, because nextDeletedEntry_ already lies beyond count when the next block comes.
            if (m >= count) {
                Finished = true;
                MFTScanComplete = true;
                if (m == count) {
                    Log(TLogLevel::INFO,
                        "FindDeletedScan: Analyzer has completed the MFT scan. %d items are "
                        "valid. AnalyserHasFinished flag set.",
                        static_cast<int64_t>(DeletedItemsTable ? DeletedItemsTable->size() : 0));
                }
                break;
            }
            examineDeletedEntry(*volume, m);
        } catch (const std::exception& e) {
            Log(TLogLevel::ERROR,
                "FindDeletedScan: EXCEPTION occured: %s at address: %p (in main loop)", e.what(),
                static_cast<const void*>(&e));
        }
    }
}

// The bitmap is asked first, so a record in use costs no disk read. Null also comes back for the
// system's entries, for unreadable records, for extension records, which hold only a part of
// another file, and for records without a valid name. A number past the bitmap throws.
std::unique_ptr<TNTFSVolumeItem> TNTFSAnalyser::deletedRecordItem(TNTFSVolume& volume,
                                                                  int64_t m) const {
    if (m < kFirstUserEntry || entryInUse(volume, m)) {
        return nullptr;
    }
    std::unique_ptr<TNTFSVolumeItem> item =
        TNTFSVolumeItem::CreateFromMFTNo(&volume, m, kDeletedMode);
    TFileRecord* record = item ? item->getFileRecord() : nullptr;
    if (record == nullptr || !record->isValid() || record->baseRecord ||
        record->mainName == nullptr || !record->mainName->isValid()) {
        return nullptr;
    }
    return item;
}

void TNTFSAnalyser::examineDeletedEntry(TNTFSVolume& volume, int64_t m) {
    // Without a table the search never got ready. A number already present is left alone, so no
    // entry is reported twice.
    if (!DeletedItemsTable || DeletedItemsTable->count(m) != 0) {
        return;
    }
    std::unique_ptr<TNTFSVolumeItem> item = deletedRecordItem(volume, m);
    if (!item) {
        return;
    }
    item->getFileRecord()->checkDataClusters();
    Log(TLogLevel::DEBUG, "FindDeletedScan: MFTNo %d of %d is a valid, deleted file record.", m,
        volume.MFTEntriesCount - 1);
    item->setStatus(DELETED | NOADDCHILDREN, true);
    TNTFSVolumeItem* kept = keep(m, std::move(item));
    // The listener gets a pointer, not ownership. The item has no parent yet and is deleted in
    // FindDeletedEnd if it gets none, so the pointer may not outlive that step.
    if (OnItemFound) {
        OnItemFound(this, kept);
    }
}

// Goes over the entries twice: the first pass stops at the first deleted record, and only if there
// is one does the second set up the tree and collect them. An exception before a record is found
// ends like a volume without any.
void TNTFSAnalyser::searchDeletedRecordsOf(TNTFSVolume& volume) {
    Log(TLogLevel::INFO, "searching the deleted records of the volume found: %s", volume.getName());
    // A volume without deleted records gets no deleted volume beside it.
    bool any = false;
    try {
        if (volume.LoadMFTBitmap()) {
            for (int64_t m = kFirstUserEntry; m < volume.MFTEntriesCount && !any; ++m) {
                any = deletedRecordItem(volume, m) != nullptr;
            }
        }
    } catch (const std::exception& e) {
        LogCaught(e);
    }
    if (!any) {
        Log(TLogLevel::INFO, "no deleted records in %s", volume.getName());
        return;
    }
    // FindDeletedBegin may set this flag for the volume searched here. It is put back at the end,
    // so that failure does not stop the scan this call is made from.
    const bool cancelled = scanInternCanceled;
    // Has to be set before FindDeletedBegin and stay until after FindDeletedEnd, as both get their
    // volume from searchedVolume.
    deletedSearchVolume_ = &volume;
    try {
        FindDeletedBegin();
        if (DeletedItemsTable && !scanInternCanceled) {
            for (int64_t m = kFirstUserEntry; m < volume.MFTEntriesCount; ++m) {
                try {
                    examineDeletedEntry(volume, m);
                } catch (const std::exception& e) {
                    LogCaught(e);
                }
            }
        }
        FindDeletedEnd();
    } catch (const std::exception& e) {
        LogCaught(e);
    }
    // Does nothing if FindDeletedEnd got as far as freeing. If an exception cut that short, the
    // leftovers go here, so the next volume starts with an empty list and no table.
    freeUnattached();
    NTFSRootDeleted = nullptr;
    deletedSearchVolume_ = nullptr;
    scanInternCanceled = cancelled;
}

// Enters an item in both places: the table for looking it up, owned_ for its lifetime. The table
// takes several items under one number, as a hard-linked file has one for each name. It must exist
// already. The returned pointer stays good when owned_ grows, since only the unique_ptrs move.
TNTFSVolumeItem* TNTFSAnalyser::keep(int64_t mftNo, std::unique_ptr<TNTFSVolumeItem> item) {
    TNTFSVolumeItem* raw = item.get();
    DeletedItemsTable->emplace(mftNo, raw);
    owned_.push_back(std::move(item));
    return raw;
}

// Answers only with an item that can serve as a parent: a folder, carrying that number, whose
// record is valid or which has no record at all, as with a made-up folder. System numbers give
// null.
TNTFSVolumeItem* TNTFSAnalyser::findDeletedItem(int64_t mftNo) const {
    if (!DeletedItemsTable || isSystemNumber(mftNo)) {
        return nullptr;
    }
    auto [from, to] = DeletedItemsTable->equal_range(mftNo);
    for (auto it = from; it != to; ++it) {
        TNTFSVolumeItem* item = it->second;
        if (!item->isContainer() || item->getID() != mftNo) {
            continue;
        }
        const TFileRecord* record = item->getFileRecord();
        if (record == nullptr || record->isValid()) {
            return item;
        }
    }
    return nullptr;
}

// Finds or makes folder p and links it upwards, calling itself for ancestors not yet in the table.
// A null result leaves the child outside the tree: p is a system entry, the chain is too deep, or
// an exception was caught.
TNTFSVolumeItem* TNTFSAnalyser::CreateNewParent(int depth, bool searchFirst, int64_t p) {
    try {
        if (isSystemNumber(p) || depth >= kMaxParentDepth) {
            return nullptr;
        }
        if (p == kRootMFTNo) {
            return NTFSRootDeleted;
        }
        TNTFSVolume* volume = searchedVolume();
        TNTFSVolumeItem* item = searchFirst ? findDeletedItem(p) : nullptr;
        // The bitmap is not asked here, unlike in deletedRecordItem: a file can be deleted from a
        // folder that still exists, and that folder is then needed as its parent.
        if (item == nullptr && volume != nullptr) {
            std::unique_ptr<TNTFSVolumeItem> made =
                TNTFSVolumeItem::CreateFromMFTNo(volume, p, kDeletedMode);
            const TFileRecord* record = made ? made->getFileRecord() : nullptr;
            if (record != nullptr && record->isValid() && made->isContainer()) {
                item = keep(p, std::move(made));
            }
        }
        const int64_t q = item != nullptr ? item->getParentID() : 0;
        if (item != nullptr && q > 0) {
            // Guards against a parent reference that leads back to itself.
            TNTFSVolumeItem* grandparent = q == p ? nullptr : findDeletedItem(q);
            // The call returns with the grandparent already linked to its own parent where that
            // worked, so the chain is built from the top down. It ends at number 5, which gives
            // the root.
            if (grandparent == nullptr && q != p) {
                grandparent = CreateNewParent(depth + 1, true, q);
            }
            // A folder that already has a parent is not moved. If addChild refuses, the folder is
            // still returned, only without a place in the tree.
            if (grandparent != nullptr && item->getParent() == nullptr &&
                grandparent->addChild(item)) {
                item->setStatus(ADDEDTOGUI | PROCESSED, true);
                grandparent->setStatus(ADDEDTOGUI, true);
            }
            return item;
        }
        auto folder = TNTFSVolumeItem::CreateVirtual(volume, p, NTFSRootDeleted->getID(), true,
                                                     "MFT " + std::to_string(p));
        folder->setStatus(DELETED | ADDEDTOGUI | PROCESSED | NOADDCHILDREN, true);
        TNTFSVolumeItem* raw = keep(p, std::move(folder));
        NTFSRootDeleted->addChild(raw);
        if (OnItemFound) {
            OnItemFound(this, raw);
        }
        return raw;
    } catch (const std::exception& e) {
        Log(TLogLevel::ERROR,
            "FindDeletedEnd - CreateNewParent: EXCEPTION occured: %s at address: %p", e.what(),
            static_cast<const void*>(&e));
        return nullptr;
    }
}

void TNTFSAnalyser::connect(TNTFSVolumeItem* item) {
    if (item->hasStatus(PROCESSED)) {
        return;
    }
    // Marked before anything else, so an item is handled once even when no parent is found.
    // Parents already placed by CreateNewParent carry the mark too and are passed over.
    item->setStatus(PROCESSED, true);
    const int64_t number = item->getParentID();
    if (number <= 0) {
        return;
    }
    TNTFSVolumeItem* parent = findDeletedItem(number);
    if (parent == nullptr) {
        // searchFirst is false because the lookup just above has already failed.
        parent = CreateNewParent(0, false, number);
    }
    // A parent that is the item itself, or lies below it, is refused by
    // addChild; the item then stays outside the tree.
    if (parent != nullptr && item->getParent() == nullptr && parent->addChild(item)) {
        item->setStatus(ADDEDTOGUI, true);
        parent->setStatus(ADDEDTOGUI, true);
    }
}

// Gives number and name for each entry of the folder's index. A record listed under two names
// appears twice, which the caller counts. A folder that cannot be read gives an empty result, so
// all its children then count as unlisted. The names are copied, as the entries go with the record
// on return.
std::multimap<int64_t, std::string> TNTFSAnalyser::indexedChildren(TNTFSVolume& volume,
                                                                   int64_t folder) const {
    std::multimap<int64_t, std::string> listed;
    const std::unique_ptr<TFileRecord> record =
        TFileRecord::CreateFromMFTNo(&volume, folder, kModeItemRecord);
    TAttributeIndexRoot* root = record->isValid() ? record->indexRoot : nullptr;
    if (root != nullptr && root->entries) {
        for (const TIdxDirEntry* entry : root->entries->list()) {
            listed.emplace(entry->MFTNo, entry->name);
        }
    }
    return listed;
}

// A deleted item under this number settles it whatever its folder or name. Other items must match
// in both, so a hard link still missing elsewhere can be added. The table must exist.
bool TNTFSAnalyser::heldIn(int64_t mftNo, int64_t folder, const std::string& name) const {
    auto [from, to] = DeletedItemsTable->equal_range(mftNo);
    for (auto it = from; it != to; ++it) {
        if (it->second->hasStatus(DELETED) ||
            (it->second->getParentID() == folder && it->second->getName() == name)) {
            return true;
        }
    }
    return false;
}

// Marks the item LOST and not DELETED, since its record is in use. This also matters to heldIn,
// which would otherwise take the first such item as covering all other names of the record.
TNTFSVolumeItem* TNTFSAnalyser::keepLost(int64_t mftNo, std::unique_ptr<TNTFSVolumeItem> item) {
    item->setStatus(LOST | NOADDCHILDREN, true);
    item->setInUseRecord();
    TNTFSVolumeItem* kept = keep(mftNo, std::move(item));
    if (OnItemFound) {
        OnItemFound(this, kept);
    }
    return kept;
}

// Compares two views of each folder: the records that name it as parent, from the record map, and
// the names its index lists. What only the records know becomes a lost item. The volume's item
// lock is held throughout, and without a map nothing is done.
void TNTFSAnalyser::findUnindexedRecords(TNTFSVolume& volume) {
    std::lock_guard<std::recursive_mutex> lock(volume.itemLock());
    const TNTFSRecordMap* map = volume.recordMap();
    if (map == nullptr) {
        return;
    }
    std::vector<TNTFSVolumeItem*> folders;
    for (const auto& [folder, children] : map->parents()) {
        // The system files' own folder lists them; they are no user's files.
        if (isSystemNumber(folder) || folder == kExtendMFTNo) {
            continue;
        }
        const std::multimap<int64_t, std::string> listed = indexedChildren(volume, folder);
        for (const int64_t m : children) {
            // A hard link is looked for in each folder its record names, and
            // under each of its names there; a record the index lists under
            // all of them is not read.
            const auto names = static_cast<int64_t>(listed.count(m));
            // If a record has two names in this folder and the index lists one, it is read and the
            // missing name sought; if the index lists both, the record is passed over without a
            // read.
            if (m < kFirstUserEntry || names >= map->namesIn(folder, m)) {
                continue;
            }
            auto items = TNTFSVolumeItem::CreateFromRecordIn(&volume, m, folder, kDeletedMode);
            const TFileRecord* record = items.front()->getFileRecord();
            if (record == nullptr || !record->isValid() || record->mainName == nullptr ||
                !record->mainName->isValid()) {
                continue;
            }
            for (auto& item : items) {
                const auto [from, to] = listed.equal_range(m);
                // Decided for each name separately, so a record with one listed and one missing
                // name yields an item for the missing one only.
                if (heldIn(m, folder, item->getName()) || std::any_of(from, to, [&](const auto& l) {
                        return l.second == item->getName();
                    })) {
                    continue;
                }
                Log(TLogLevel::INFO, "MFTNo %d (%s) is in use, but no folder's index lists it", m,
                    item->getName());
                TNTFSVolumeItem* kept = keepLost(m, std::move(item));
                if (kept->isContainer()) {
                    folders.push_back(kept);
                }
            }
        }
    }
    // Done after the comparison, which cannot find these files: the index of a lost folder still
    // lists them, yet the folder itself cannot be reached from above.
    addListedChildren(volume, folders);
}

void TNTFSAnalyser::addListedChildren(TNTFSVolume& volume, std::vector<TNTFSVolumeItem*>& folders) {
    // The list grows with the sub-folders; each folder is walked once, so
    // an index that names a folder above it ends there.
    std::unordered_set<int64_t> walked;
    // Counts by index because keepLost results are appended to folders inside the loop, and growth
    // would invalidate an iterator.
    for (size_t i = 0; i < folders.size(); ++i) {
        const int64_t folder = folders[i]->getID();
        if (!walked.insert(folder).second) {
            continue;
        }
        const std::unique_ptr<TFileRecord> record =
            TFileRecord::CreateFromMFTNo(&volume, folder, kModeItemRecord);
        TAttributeIndexRoot* root = record->isValid() ? record->indexRoot : nullptr;
        if (root == nullptr || !root->entries) {
            continue;
        }
        for (const TIdxDirEntry* entry : root->entries->list()) {
            const int64_t m = entry->MFTNo;
            // Skips system entries, folders already walked and names already held, so a file found
            // by its record is not added a second time from the index.
            if (m < kFirstUserEntry || walked.count(m) != 0 || heldIn(m, folder, entry->name)) {
                continue;
            }
            TNTFSVolumeItem* kept =
                keepLost(m, TNTFSVolumeItem::CreateFromDirEntry(entry, &volume));
            if (kept->isContainer()) {
                folders.push_back(kept);
            }
        }
    }
}

// The order counts. Unindexed records come first so that they are linked with the rest, then each
// item seeks its parent, and only then are those without one freed. A cancelled search goes
// straight to the freeing. The bitmap is dropped at the end and has to be loaded again for another
// search.
void TNTFSAnalyser::FindDeletedEnd() {
    try {
        if (!scanInternCanceled && DeletedItemsTable) {
            if (TNTFSVolume* volume = searchedVolume()) {
                findUnindexedRecords(*volume);
            }
            Log(TLogLevel::INFO, "FindDeletedEnd: Connecting %d deleted items.",
                static_cast<int64_t>(DeletedItemsTable->size()));
            // The list grows while parents are made; they are walked too.
            for (size_t i = 0; i < owned_.size(); ++i) {
                globalLogger().LogFmtThrottled(
                    TLogLevel::INFO, 10,
                    "TNTFSVolume.FindDeletedEnd: DeletedItemsTable: processing item %d/%d",
                    static_cast<int64_t>(i + 1), static_cast<int64_t>(owned_.size()));
                // The root is in owned_ only if the result tree did not take it, and it must not
                // be given a parent here. connect gets the bare pointer because owned_ may be
                // reallocated while parents are made.
                if (owned_[i] && owned_[i].get() != NTFSRootDeleted) {
                    connect(owned_[i].get());
                }
            }
            Log(TLogLevel::INFO,
                "FindDeletedEnd: fireItemChangedEvent executed for NTFSRootDeleted.");
            recovery_->fireRecoveryItemAdded(NTFSRootDeleted);
        }
        Log(TLogLevel::INFO, "FindDeletedEnd: Freeing unused items. ");
        freeUnattached();
        Log(TLogLevel::INFO, "FindDeletedEnd: done. ");
        if (TNTFSVolume* volume = searchedVolume()) {
            volume->MFTBitmap.clear();
            volume->MFTBitmap.shrink_to_fit();
            volume->MFTBitmapSz = 0;
        }
    } catch (const std::exception& e) {
        Log(TLogLevel::ERROR, "FindDeletedEnd: EXCEPTION occured: %s at address: %p", e.what(),
            static_cast<const void*>(&e));
    }
    Log(TLogLevel::DEBUG, "FindDeletedEnd: done.");
}

// Must run after the linking, for an item still without a parent is deleted here. The table goes
// too, as its pointers would otherwise lead to freed items.
void TNTFSAnalyser::freeUnattached() {
    // Items with a parent belong to it; the others go, and with them what
    // hangs below them (released first, so nothing is freed twice).
    for (auto& item : owned_) {
        if (item && item->getParent() != nullptr) {
            item.release();
        }
    }
    owned_.clear();
    DeletedItemsTable.reset();
}

// Ties this analyser to fsNTFS. Each call of the factory makes a new analyser, so tables and
// positions of one recovery are not shared with another.
void registerNTFSAnalyser() {
    registerAnalyserFactory(
        fsNTFS, [](TRecovery* engine) { return std::make_unique<TNTFSAnalyser>(engine); });
}

}  // namespace kv
