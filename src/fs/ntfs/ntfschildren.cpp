// How an NTFS folder lists its children: from its $I30 index (resident
// root and index blocks), completed from the $MFT records when the index
// could not be read whole, and the reasons a folder gives when its entries
// are in doubt or unread.
#include "fs/ntfs/ntfsvolume.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "foundation/format.h"
#include "fs/ntfs/ntfsutils.h"

namespace kv {

namespace {

// The index blocks of a folder that could not be read, by cluster: one
// block as itself, several as a list.
std::string UnreadBlocksPlace(std::vector<int64_t> lcns) {
    std::sort(lcns.begin(), lcns.end());
    if (lcns.empty()) {
        return "its index blocks could not be read";
    }
    if (lcns.size() == 1) {
        return Format("its index block at cluster %d could not be read", lcns.front());
    }
    std::string list;
    for (const int64_t lcn : lcns) {
        list += (list.empty() ? "" : ", ") + std::to_string(lcn);
    }
    return "its index blocks at clusters " + list + " could not be read";
}

// A folder's or file's record past the $MFT length that $MFTMirr gives.
constexpr const char* kPastMirroredMft =
    "its record %d lies past the end of $MFT as its mirror gives it";

}  // namespace

bool TNTFSVolumeItem::isAncestorNumber(int64_t mftNo) const {
    for (const TVolumeItem* item = this; item != nullptr; item = item->getParent()) {
        if (item->getVolume() == volume_ && item->getID() == mftNo) {
            return true;
        }
        if (item->hasStatus(IS_FS_ROOT)) {
            break;
        }
    }
    return false;
}

bool TNTFSVolumeItem::addIndexChildren(TNTFSVolume* volume, bool fromPools, bool takeEntries,
                                       int32_t level, int32_t maxLevel, std::string* why) {
    const auto none = [&](const char* reason) {
        if (why != nullptr) {
            *why = Format(reason, getID());
        }
        return false;
    };
    TFileRecord* record = record_;
    if (record == nullptr) {
        return none("its record %d could not be read");
    }
    if (record->indexRoot == nullptr) {
        // A record whose sectors failed came back as no record at all.
        return none(record->isValid()                    ? "record %d has no index"
                    : volume->isPastMirroredMft(getID()) ? kPastMirroredMft
                    : volume->isThroughDamagedMftRecord(getID())
                        ? kUncheckedThroughDamagedMftRecord
                        : "its record %d could not be read");
    }
    if (!record->indexRoot->isComplete() && record->indexRoot->isUsable()) {
        record->ReInitAllNonResidentAttr(true);
    }
    TAttributeIndexRoot* root = record->indexRoot;
    // Blocks of the index that could not be read leave their files out:
    // the records that name this folder give them (a rebuilt volume has
    // its pools for that).
    const bool missed = root != nullptr && root->blocksUnread() && !fromPools;
    if (!missed && (root == nullptr || !root->isComplete() || !root->isUsable())) {
        return none("the index of record %d could not be read");
    }
    bool listed = false;
    if (root->entries && root->entries->count() > 0) {
        addEntryChildren(volume, *root, fromPools, takeEntries, level, maxLevel);
        listed = true;
    }
    if (missed) {
        listed = addRecordChildren(volume, *root, level, maxLevel, why) || listed;
    }
    return listed;
}

void TNTFSVolumeItem::addEntryChildren(TNTFSVolume* volume, TAttributeIndexRoot& root,
                                       bool fromPools, bool takeEntries, int32_t level,
                                       int32_t maxLevel) {
    int64_t pastEnd = 0;
    // A record read for this listing alone is dropped after it: its
    // entries go to the children as they are instead of as copies.
    std::vector<std::unique_ptr<TIdxDirEntry>> taken;
    std::vector<TIdxDirEntry*> held;
    if (takeEntries) {
        taken = root.entries->takeAll();
    } else {
        held = root.entries->list();
    }
    const size_t count = takeEntries ? taken.size() : held.size();
    for (size_t i = 0; i < count; ++i) {
        const TIdxDirEntry* entry = takeEntries ? taken[i].get() : held[i];
        // An entry that names this folder or one above it would make the
        // tree endless.
        if (entry == nullptr || isAncestorNumber(entry->MFTNo)) {
            continue;
        }
        if (!fromPools && volume->isPastMirroredMft(entry->MFTNo)) {
            ++pastEnd;
        }
        auto child = takeEntries ? CreateFromOwnedEntry(std::move(taken[i]), volume)
                                 : CreateFromDirEntry(entry, volume);
        inheritDeletedLost(child.get());
        if (fromPools) {
            child->loadFileRecordLocked(volume);
            if (child->record_ == nullptr) {
                continue;
            }
        }
        TNTFSVolumeItem* added = addNewChild(std::move(child));
        if (added != nullptr && level < maxLevel) {
            added->addChildren(level + 1, maxLevel);
        }
    }
    if (pastEnd > 0) {
        // Listed, but their records cannot be read: an error, not a silence.
        const std::string text =
            pathInVolume() + ": " +
            (pastEnd == 1 ? std::string("1 of its entries names a record")
                          : Format("%d of its entries name records", pastEnd)) +
            " past the end of $MFT as its mirror gives it: not read";
        Log(TLogLevel::ERROR, "%s", text);
        volume->addNotice(true, text);
    }
}

bool TNTFSVolumeItem::addRecordChildren(TNTFSVolume* volume, const TAttributeIndexRoot& root,
                                        int32_t level, int32_t maxLevel, std::string* why) {
    const std::string place = UnreadBlocksPlace(root.unreadBlockLcns());
    const TNTFSRecordMap* map = nullptr;
    try {
        map = volume->recordMap();
    } catch (const std::exception& e) {
        LogCaught(e);
    }
    if (map == nullptr) {
        if (why != nullptr) {
            *why = place;
        }
        return false;
    }
    const int64_t self = getID();
    // Each name of a file is an item: a hard link the index left out is
    // found beside one it listed.
    std::set<std::pair<int64_t, std::string>> listed;
    std::unordered_map<int64_t, int> listedItems;
    for (uint32_t i = 0; i < getChildCount(true); ++i) {
        listed.emplace(getChild(i, true)->getID(), getChild(i, true)->getName());
        ++listedItems[getChild(i, true)->getID()];
    }
    bool any = false;
    for (const int64_t m : map->childrenOf(self)) {
        // A record the index lists under each of its names there is not
        // read again.
        const auto held = listedItems.find(m);
        if (isAncestorNumber(m) ||
            (held != listedItems.end() && held->second >= map->namesIn(self, m))) {
            continue;
        }
        auto children = CreateFromRecordIn(volume, m, self, kModeItemRecord);
        const TFileRecord* record = children.front()->getFileRecord();
        if (record == nullptr || !record->isValid()) {
            continue;
        }
        for (auto& child : children) {
            if (listed.count({m, child->getName()}) != 0 ||
                (self == 5 && IsNTFSSystemFileName(child->getName()))) {
                continue;
            }
            Log(TLogLevel::INFO,
                "MFTNo %d (%s) found through its record: not in its folder's index", m,
                child->getName());
            child->foundThroughRecord_ = true;
            inheritDeletedLost(child.get());
            TNTFSVolumeItem* added = addNewChild(std::move(child));
            if (added != nullptr && level < maxLevel) {
                added->addChildren(level + 1, maxLevel);
            }
            any = true;
        }
    }
    std::string text =
        pathInVolume() + ": " + place + "; its files were found through their records";
    if (map->unreadRecords() > 0) {
        // Files of this folder may lie in the records that failed too.
        const int64_t n = map->unreadRecords();
        const std::string records =
            n == 1 ? std::string("1 record of $MFT") : Format("%d records of $MFT", n);
        text += ", but " + records + " could not be read either";
        if (why != nullptr) {
            *why = place + ", nor " + records;
        }
    }
    Log(TLogLevel::WARNING, "%s", text);
    volume->addNotice(false, text);
    return any;
}

std::string TNTFSVolumeItem::pathInVolume() const {
    std::string path;
    for (const TVolumeItem* item = this; item != nullptr && !item->hasStatus(IS_FS_ROOT);
         item = item->getParent()) {
        path = "/" + item->getName() + path;
    }
    return path.empty() ? "/" : path;
}

void TNTFSVolumeItem::addPoolChildren(TNTFSVolume* volume, int32_t level, int32_t maxLevel,
                                      bool skipListed) {
    THashTable64& pool = *volume->recordPoolPMFTNo;
    const int64_t self = getID();
    std::set<std::pair<int64_t, std::string>> listed;
    if (skipListed) {
        for (uint32_t i = 0; i < getChildCount(true); ++i) {
            listed.emplace(getChild(i, true)->getID(), getChild(i, true)->getName());
        }
    }
    for (THashValue v = pool.FindFirst(self); v != 0; v = pool.FindNext(self)) {
        auto* record = reinterpret_cast<TFileRecord*>(v);
        if (record->volume != static_cast<INTFSVolume*>(volume)) {
            continue;
        }
        const int64_t parent = record->getParentMFTNo();
        if (parent <= 0 || isAncestorNumber(record->MFTNo) ||
            (skipListed && (record->state & rsNotInUse) == 0)) {
            continue;
        }
        // The child's own listing walks this same table.
        TPoolCursor keep(pool);
        const std::vector<const TAttributeFilename*> names =
            (record->state & rsSubstitute) != 0 ? std::vector<const TAttributeFilename*>()
                                                : record->namesIn(self);
        // A record without a name here (a substitute folder) is one item
        // under its own name.
        for (size_t i = 0; i < std::max<size_t>(names.size(), 1); ++i) {
            auto child = CreateFromRecord(record, volume);
            if (i < names.size()) {
                child->takeName(*names[i], record->MFTNo);
            }
            if ((self == 5 && IsNTFSSystemFileName(child->getName())) ||
                listed.count({record->MFTNo, child->getName()}) != 0) {
                continue;
            }
            inheritDeletedLost(child.get());
            TNTFSVolumeItem* added = addNewChild(std::move(child));
            if (added != nullptr && level < maxLevel) {
                added->addChildren(level + 1, maxLevel);
            }
        }
    }
}

bool TNTFSVolumeItem::addChildren(int32_t level, int32_t maxLevel) {
    if (!isContainer() || hasStatus(NOADDCHILDREN)) {
        return false;
    }
    TNTFSVolume* volume = ntfsVolume();
    if (volume == nullptr) {
        return false;
    }
    Log(TLogLevel::DEBUG, "addChildren called for: %s (MFTFileNo=%d)", name_, getID());
    try {
        std::lock_guard<std::recursive_mutex> lock(volume->itemLock());
        const bool fromPools = volume->hasFlags(flag_recordPools);
        const bool attached = record_ != nullptr;
        loadFileRecordLocked(volume);
        // A volume rebuilt from its records lists a folder from them
        // whatever its index holds; a mounted one has nothing else.
        if (notes_) {
            notes_->unreadIndex.clear();
        }
        std::string unread;
        const bool walkedIndex =
            addIndexChildren(volume, fromPools, !attached && numberedRecordAlone(), level, maxLevel,
                             fromPools ? nullptr : &unread);
        if (!unread.empty()) {
            notes().unreadIndex = std::move(unread);
        }
        noteEntriesDoubt();
        if (fromPools && getID() > 0 && volume->recordPoolPMFTNo) {
            // A deleted file keeps its record but not its folder's entry:
            // beside what the index lists, the pool gives the deleted
            // records (a live one the index leaves out stays out).
            addPoolChildren(volume, level, maxLevel, walkedIndex);
        }
        makeChildNamesUnique(false, false);
        if (!attached) {
            // The children hold the entries (taken over or copied): a
            // record read for this listing alone, with its index, is not
            // kept.
            dropNumberedRecord();
        }
    } catch (const std::exception& e) {
        Log(TLogLevel::ERROR, "addChildren: EXCEPTION occured: %s at address: %p", e.what(),
            static_cast<const void*>(&e));
    }
    Log(TLogLevel::DEBUG, "addChildren done");
    TVolumeItem::addChildren(level, maxLevel);
    return true;
}

void TNTFSVolumeItem::noteEntriesDoubt() {
    // The index root lies in the record, its blocks in the allocation.
    const TFileRecord* record = record_;
    std::string doubt;
    if (record != nullptr && !record->doubtWords.empty()) {
        doubt = Format("its entries lie %s (record %d)", record->doubtWords, getID());
    } else if (record != nullptr && record->indexRoot != nullptr &&
               !record->indexRoot->doubtedBlocks().empty()) {
        doubt = "its entries lie " + record->indexRoot->doubtedBlocks();
    }
    if (notes_ || !doubt.empty()) {
        notes().entriesDoubt = std::move(doubt);
    }
}

std::string TNTFSVolumeItem::doubtedEntriesReason() const {
    return notes_ ? notes_->entriesDoubt : std::string();
}

std::string TNTFSVolumeItem::unreadEntriesReason() const {
    return !notes_ || notes_->unreadIndex.empty()
               ? std::string()
               : "its folder entries could not be read (" + notes_->unreadIndex + ")";
}

}  // namespace kv
