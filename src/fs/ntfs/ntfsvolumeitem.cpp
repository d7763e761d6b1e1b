/*
 * Represents one file or folder of an NTFS volume, backed by a folder index entry, an MFT record,
 * or a bare pair of numbers for a virtual folder. The factories attach one of these sources, and
 * an item may later hold both an entry and a record. Questions the entry can answer are mostly
 * answered from it; the rest load the record on demand under the volume's recursive item lock.
 * Records come from the volume's pools, where they are borrowed, or are read by number, where the
 * item shares ownership and may drop them again. Saving to the database stores one source per
 * item, and loading rebuilds from that.
 */
#include "fs/ntfs/ntfsvolume.h"

#include <algorithm>
#include <unordered_set>

#include "disks/disks.h"
#include "engine/dbsession.h"
#include "foundation/fixedpool.h"
#include "foundation/format.h"
#include "foundation/hashtables64.h"
#include "fs/ntfs/ntfsutils.h"

namespace kv {

// ==== TNTFSVolumeItem ===================================================================

namespace {

// Copies field by field, so a field added to TIdxDirEntry reaches the copy only when it is added
// here as well.
std::unique_ptr<TIdxDirEntry> copyDirEntry(const TIdxDirEntry& e) {
    auto copy = std::make_unique<TIdxDirEntry>();
    copy->valid = e.valid;
    copy->MFTNo = e.MFTNo;
    copy->entryFlags = e.entryFlags;
    copy->name = e.name;
    copy->parentMFTNo = e.parentMFTNo;
    copy->creationTime = e.creationTime;
    copy->modificationTime = e.modificationTime;
    copy->mftChangeTime = e.mftChangeTime;
    copy->accessTime = e.accessTime;
    copy->size = e.size;
    copy->fileFlags = e.fileFlags;
    copy->nameSpace = e.nameSpace;
    return copy;
}

// The index entry a folder would hold for a file under this name.
std::unique_ptr<TIdxDirEntry> entryFromName(const TAttributeFilename& name, int64_t mftNo) {
    auto entry = std::make_unique<TIdxDirEntry>();
    // A name attribute with no text still yields an entry, but one marked not valid.
    entry->valid = !name.fileName.empty();
    entry->MFTNo = mftNo;
    entry->name = name.fileName;
    // An NTFS file reference carries a sequence number above the record number, so it has to be
    // reduced before it can be compared with MFT numbers.
    const int64_t parent = MFTRefToNo(name.parentReference);
    // Record 0 is $MFT and cannot be a folder, so a name without a usable parent is placed under
    // record 5, the root directory. A parent of 0 would also be passed over by getParentID, which
    // takes the entry's parent first only when it is above 0.
    entry->parentMFTNo = parent == 0 ? 5 : parent;
    entry->creationTime = name.creationTime;
    entry->modificationTime = name.modificationTime;
    entry->mftChangeTime = name.mftChangeTime;
    entry->accessTime = name.accessTime;
    entry->size = name.realFileSize;
    entry->fileFlags = name.fileFlags;
    entry->nameSpace = name.nameSpace;
    return entry;
}

// The $FILE_NAME times in the order fileNameTime numbers them.
enum { kTimeCreated = 0, kTimeModified = 1, kTimeMFTChanged = 2, kTimeAccessed = 3 };

struct TAttributeName {
    uint32_t bit;
    const char* name;
};
// The order here is the order of the words in AttributesText. A bit without a row shows up there
// only in the leading number.
constexpr TAttributeName kAttributeNames[] = {
    {0x1, "Read only"},    {0x2, "Hidden"},        {0x4, "System"},
    {0x20, "Archive"},     {0x40, "Device"},       {0x80, "Normal"},
    {0x100, "Temporary"},  {0x200, "SparseFile"},  {0x400, "ReparsePoint"},
    {0x800, "Compressed"}, {0x1000, "Offline"},    {0x2000, "NotContentIndexed"},
    {0x4000, "Encrypted"}, {0x10000000, "SubDir"},
};

TFixedSizePool& itemPool() {
    // Never freed: items may be freed after every other static.
    static TFixedSizePool* const pool = new TFixedSizePool(sizeof(TNTFSVolumeItem));
    return *pool;
}

}  // namespace

// The pool's cells are sized for TNTFSVolumeItem itself, while size is that of the object being
// created, so it is handed on for the pool to judge.
void* TNTFSVolumeItem::operator new(size_t size) {
    return itemPool().takeFor(size);
}

// The sized form is needed so that the pool is told the size again when the cell comes back.
void TNTFSVolumeItem::operator delete(void* item, size_t size) noexcept {
    itemPool().giveFrom(item, size);
}

// Sets only the base's name, volume and container mark. The entry, record or virtual numbers are
// attached afterwards by a factory or by loadFromDB.
TNTFSVolumeItem::TNTFSVolumeItem(TKey, const std::string& name, bool isContainer,
                                 TNTFSVolume* volume)
    : TVolumeItem("TNTFSVolumeItem", name, volume, isContainer) {}

TNTFSVolumeItem::~TNTFSVolumeItem() = default;

// Reads the record at once and takes name and kind from it. A failure while reading is logged and
// the bare item is returned, so callers get an item, not null, and must check what it holds. A
// null volume also gives a bare item.
std::unique_ptr<TNTFSVolumeItem> TNTFSVolumeItem::CreateFromMFTNo(TNTFSVolume* volume,
                                                                  int64_t mftNo, uint32_t mode) {
    auto item = std::make_unique<TNTFSVolumeItem>(TKey{}, "", false, volume);
    try {
        if (volume != nullptr) {
            std::lock_guard<std::recursive_mutex> lock(volume->itemLock());
            auto record = TFileRecord::CreateFromMFTNo(volume, mftNo, mode);
            item->setContainer((record->getFileAttributes() & kFileFlagDirectory) != 0);
            // An invalid record is still attached below, but the item's name stays empty.
            if (record->isValid()) {
                item->setName(record->getName());
            }
            // The record is moved away here, so everything needed from it has to be read before
            // this step. If one of those reads throws, the item ends up without a record.
            item->attachOwned(std::move(record));
        }
    } catch (const std::exception& e) {
        item->Log(TLogLevel::ERROR, "CreateFromMFTNo: EXCEPTION occured: %s at address: %p",
                  e.what(), static_cast<const void*>(&e));
    }
    return item;
}

// Wraps a record that is already in memory. Unless the record is pooled, the item becomes its
// owner and the caller must not delete it.
std::unique_ptr<TNTFSVolumeItem> TNTFSVolumeItem::CreateFromRecord(TFileRecord* record,
                                                                   TNTFSVolume* volume) {
    auto item = std::make_unique<TNTFSVolumeItem>(TKey{}, "", false, volume);
    try {
        if (record != nullptr) {
            // A pooled record is only pointed to, with ownedRecord_ left empty, so it must outlive
            // the item. Taking ownership here would free it a second time.
            if ((record->state & rsPooled) != 0) {
                item->record_ = record;
            } else {
                item->attachOwned(std::unique_ptr<TFileRecord>(record));
            }
            if ((record->state & rsNotInUse) != 0) {
                // A deleted file's record stays deleted wherever it is placed.
                item->setStatus(DELETED, true);
            }
            // A substitute record has no name to offer, so it becomes a folder named after its
            // number: record 40 gives "MFT 40".
            if ((record->state & rsSubstitute) != 0) {
                item->setContainer(true);
                item->setName(Format("MFT %d", record->MFTNo));
            } else {
                item->setContainer((record->getFileAttributes() & kFileFlagDirectory) != 0);
                if (record->isValid()) {
                    item->setName(record->getName());
                }
            }
        }
    } catch (const std::exception& e) {
        item->Log(TLogLevel::ERROR, "CreateFromRecord: EXCEPTION occured: %s at address: %p",
                  e.what(), static_cast<const void*>(&e));
    }
    return item;
}

// Works on a copy, so the caller keeps its entry and may free it right after the call. The record
// is not read here; it is loaded when a getter needs it.
std::unique_ptr<TNTFSVolumeItem> TNTFSVolumeItem::CreateFromDirEntry(const TIdxDirEntry* entry,
                                                                     TNTFSVolume* volume) {
    auto item = std::make_unique<TNTFSVolumeItem>(TKey{}, "", false, volume);
    try {
        if (entry != nullptr) {
            item->takeEntry(copyDirEntry(*entry));
        }
    } catch (const std::exception& e) {
        item->Log(TLogLevel::ERROR, "CreateFromDirEntry: EXCEPTION occured: %s at address: %p",
                  e.what(), static_cast<const void*>(&e));
    }
    return item;
}

// Same result as CreateFromDirEntry without the copy: the entry moves into the item.
std::unique_ptr<TNTFSVolumeItem> TNTFSVolumeItem::CreateFromOwnedEntry(
    std::unique_ptr<TIdxDirEntry> entry, TNTFSVolume* volume) {
    auto item = std::make_unique<TNTFSVolumeItem>(TKey{}, "", false, volume);
    try {
        if (entry) {
            item->takeEntry(std::move(entry));
        }
    } catch (const std::exception& e) {
        item->Log(TLogLevel::ERROR, "CreateFromDirEntry: EXCEPTION occured: %s at address: %p",
                  e.what(), static_cast<const void*>(&e));
    }
    return item;
}

// The entry must not be null; both factories check before calling. The flags are read before the
// move, because the parameter is empty afterwards and only dirEntry_ can be used.
void TNTFSVolumeItem::takeEntry(std::unique_ptr<TIdxDirEntry> entry) {
    setContainer((entry->fileFlags & kFileFlagDirectory) != 0);
    dirEntry_ = std::move(entry);
    setName(dirEntry_->name);
}

// Gives an item that already has a record the view one folder has of it: name, times, size and
// parent then come from this name. The record stays attached.
void TNTFSVolumeItem::takeName(const TAttributeFilename& name, int64_t mftNo) {
    takeEntry(entryFromName(name, mftNo));
}

// Makes one item for each name the record has in the folder, so a file hard-linked three times in
// the same folder gives three items. Just the first holds the record; the others carry an entry
// and load the record later if asked. With no name in that folder, or no valid record, the single
// item made by number is returned.
std::vector<std::unique_ptr<TNTFSVolumeItem>> TNTFSVolumeItem::CreateFromRecordIn(
    TNTFSVolume* volume, int64_t mftNo, int64_t parent, uint32_t mode) {
    std::vector<std::unique_ptr<TNTFSVolumeItem>> items;
    items.push_back(CreateFromMFTNo(volume, mftNo, mode));
    TNTFSVolumeItem* item = items.front().get();
    try {
        TFileRecord* record = item->getFileRecord();
        const std::vector<const TAttributeFilename*> names =
            record != nullptr && record->isValid() ? record->namesIn(parent)
                                                   : std::vector<const TAttributeFilename*>();
        // Starts at 1 because name 0 goes to the first item below. The name pointers belong to the
        // record, which the first item keeps alive through the loop.
        for (size_t i = 1; i < names.size(); ++i) {
            items.push_back(CreateFromOwnedEntry(entryFromName(*names[i], mftNo), volume));
        }
        if (!names.empty()) {
            item->takeName(*names.front(), mftNo);
        }
    } catch (const std::exception& e) {
        item->Log(TLogLevel::ERROR, "CreateFromRecordIn: EXCEPTION occured: %s at address: %p",
                  e.what(), static_cast<const void*>(&e));
    }
    return items;
}

// Makes a folder known by number and parent alone. getID and getParentID answer from these two
// numbers as long as no record or entry is attached.
std::unique_ptr<TNTFSVolumeItem> TNTFSVolumeItem::CreateVirtual(TNTFSVolume* volume, int64_t mftNo,
                                                                int64_t parentMFTNo,
                                                                bool isContainer,
                                                                const std::string& name) {
    auto item = std::make_unique<TNTFSVolumeItem>(TKey{}, name, isContainer, volume);
    try {
        item->virtual_ = std::make_unique<TVirtualRec>(mftNo, parentMFTNo);
    } catch (const std::exception& e) {
        item->Log(TLogLevel::ERROR,
                  "CreateVirtual: create virtual deleted folder: EXCEPTION occured: %s at "
                  "address: %p",
                  e.what(), static_cast<const void*>(&e));
    }
    return item;
}

// Created on first use, so an item without notes costs one empty pointer.
TNTFSVolumeItem::TNotes& TNTFSVolumeItem::notes() {
    if (!notes_) {
        notes_ = std::make_unique<TNotes>();
    }
    return *notes_;
}

// Keeps the owner and the plain pointer in step; the pointer is set second, so it does not show a
// record the item does not own yet. Const because records are loaded from within const getters.
void TNTFSVolumeItem::attachOwned(std::shared_ptr<TFileRecord> record) const {
    ownedRecord_ = std::move(record);
    record_ = ownedRecord_.get();
}

// Null when there is no volume or when it is not an NTFS one. Callers test for it before they lock
// or load.
TNTFSVolume* TNTFSVolumeItem::ntfsVolume() const {
    return dynamic_cast<TNTFSVolume*>(volume_);
}

// The first look at record_ avoids the lock when a record is already there. loadFileRecordLocked
// looks again, since another thread may have attached one in between.
void TNTFSVolumeItem::loadFileRecord() const {
    TNTFSVolume* volume = ntfsVolume();
    if (volume == nullptr || record_ != nullptr) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(volume->itemLock());
    loadFileRecordLocked(volume);
}

// The caller must hold the volume's item lock. With record pools the record is searched for in
// memory and nothing is read from disk, even when the search fails. Without them it is read by
// number, and mode matters only then.
void TNTFSVolumeItem::loadFileRecordLocked(TNTFSVolume* volume, uint32_t mode) const {
    if (record_ != nullptr) {
        return;
    }
    // Both values are taken before anything is attached, because an attached record can change
    // what getID and getParentID answer.
    const int64_t id = getID();
    const int64_t parent = getParentID();
    if (volume->hasFlags(flag_recordPools)) {
        TFileRecord* found = nullptr;
        if (id > 0 && volume->recordPoolSMFTNo) {
            THashTable64& pool = *volume->recordPoolSMFTNo;
            TPoolCursor keep(pool);
            // Several records may be filed under one number, so the number alone does not decide:
            // the record must also have a name in this item's folder and still belong to the
            // volume.
            for (THashValue v = pool.FindFirst(id); v != 0; v = pool.FindNext(id)) {
                auto* candidate = reinterpret_cast<TFileRecord*>(v);
                // A hard link's record may name another folder first.
                if ((candidate->getParentMFTNo() == parent ||
                     candidate->nameIn(parent) != nullptr) &&
                    volume->isRecordInVolume(candidate)) {
                    found = candidate;
                    break;
                }
            }
        }
        // The second search goes by folder and name, for items whose number is unknown or led to
        // no match. Parent 0 is accepted here, although a number of 0 is not searched for above.
        if (found == nullptr && parent >= 0 && volume->recordPoolPMFTNo) {
            THashTable64& pool = *volume->recordPoolPMFTNo;
            TPoolCursor keep(pool);
            for (THashValue v = pool.FindFirst(parent); v != 0; v = pool.FindNext(parent)) {
                auto* candidate = reinterpret_cast<TFileRecord*>(v);
                if (candidate->getName() == name_ && volume->isRecordInVolume(candidate)) {
                    found = candidate;
                    break;
                }
            }
        }
        if (found != nullptr) {
            found->volume = volume;
            // Only the plain pointer is set, since the pool owns the record. That is also what
            // keeps dropNumberedRecord from touching it.
            record_ = found;
        }
        return;
    }
    // Number 0 is $MFT itself, which no item stands for.
    if (id > 0) {
        if (dirEntry_) {
            // Set before the record is attached, so that getID, which takes no lock, answers from
            // the entry and does not look into a record that may be dropped. It may be set only
            // when there is an entry, because getID then uses dirEntry_ unchecked.
            readByNumber_ = true;
            attachOwned(volume->numberedItemRecord(id, mode));
        } else {
            attachOwned(TFileRecord::CreateFromMFTNo(volume, id, mode));
        }
    }
}

// True when the item can forget its record and find it again. A pooled record fails the ownership
// test, and a record that came from a factory fails readByNumber_, as nothing promises that it can
// be read back the same way.
bool TNTFSVolumeItem::numberedRecordDroppable() const {
    const TFileRecord* record = record_;
    return record != nullptr && readByNumber_ && ownedRecord_.get() == record;
}

// A use count of 1 means that no one else shares the record, so dropping it would really free it.
bool TNTFSVolumeItem::numberedRecordAlone() const {
    return numberedRecordDroppable() && ownedRecord_.use_count() == 1;
}

// Call with the item lock held, as other threads use the record under it. Returns false and
// changes nothing if the record has to stay.
bool TNTFSVolumeItem::dropNumberedRecord() const {
    if (!numberedRecordDroppable()) {
        return false;
    }
    // Cleared before the owner lets go, so that record_ does not point to a freed record.
    record_ = nullptr;
    ownedRecord_.reset();
    return true;
}

// The caller must hold the item lock, and keep it for as long as it uses the result: another
// thread may drop the record once the lock is free. Null when no record can be had.
TFileRecord* TNTFSVolumeItem::loadedRecord() const {
    TNTFSVolume* volume = ntfsVolume();
    if (volume == nullptr) {
        return nullptr;
    }
    loadFileRecordLocked(volume);
    return record_;
}

uint32_t TNTFSVolumeItem::getFileAttributes() const {
    if (dirEntry_) {
        return dirEntry_->fileFlags;
    }
    TNTFSVolume* volume = ntfsVolume();
    if (volume == nullptr) {
        return 0;
    }
    std::lock_guard<std::recursive_mutex> lock(volume->itemLock());
    TFileRecord* record = loadedRecord();
    return record != nullptr ? record->getFileAttributes() : 0;
}

// Passes marks on but does not take them away: a child already marked deleted stays so under a
// folder that is not.
void TNTFSVolumeItem::inheritDeletedLost(TVolumeItem* child) const {
    if (child == nullptr) {
        return;
    }
    if (hasStatus(DELETED)) {
        child->setStatus(DELETED, true);
    }
    if (hasStatus(LOST)) {
        child->setStatus(LOST, true);
    }
}

// Does not load a record, because loadFileRecordLocked asks for this number to know what to load.
// An item without any source gives 0.
int64_t TNTFSVolumeItem::getID() const {
    if (readByNumber_) {
        return dirEntry_->MFTNo;
    }
    if (const TFileRecord* record = record_.load()) {
        return record->MFTNo;
    }
    if (virtual_) {
        return virtual_->MFTNo;
    }
    return dirEntry_ ? dirEntry_->MFTNo : 0;
}

// Like getID it looks only at what is already attached, since the loading itself calls it. That
// call comes with the item lock held, which works because the mutex is recursive.
int64_t TNTFSVolumeItem::getParentID() const {
    // The folder that lists the item is its parent, also for a hard link
    // whose record names another folder first.
    if (dirEntry_ && dirEntry_->parentMFTNo > 0) {
        return dirEntry_->parentMFTNo;
    }
    // The record is looked at under the lock: a file's record may be
    // released by the save on another thread.
    TNTFSVolume* volume = ntfsVolume();
    if (volume != nullptr) {
        std::lock_guard<std::recursive_mutex> lock(volume->itemLock());
        if (const TFileRecord* record = record_.load()) {
            return record->getParentMFTNo();
        }
    } else if (const TFileRecord* record = record_.load()) {
        return record->getParentMFTNo();
    }
    if (virtual_) {
        return virtual_->ParentMFTNo;
    }
    // Reached with an entry only when its parent is 0 or less and neither a record nor virtual
    // numbers could tell more.
    return dirEntry_ ? dirEntry_->parentMFTNo : 0;
}

// Disk offset of the item's MFT record, or 0 when the record cannot be had or its offset is not
// known.
int64_t TNTFSVolumeItem::getFSEntryOffset() const {
    TNTFSVolume* volume = ntfsVolume();
    if (volume == nullptr) {
        return 0;
    }
    std::lock_guard<std::recursive_mutex> lock(volume->itemLock());
    TFileRecord* record = loadedRecord();
    return record != nullptr && record->diskOffset > 0 ? record->diskOffset : 0;
}

// Disk offset where the content is described: the index root for a folder, the main data for a
// file. For resident content that is the value itself, otherwise the run list. A record at 1048576
// with its run list at offset 72 gives 1048648.
int64_t TNTFSVolumeItem::getFSChainStart() const {
    TNTFSVolume* volume = ntfsVolume();
    if (volume == nullptr) {
        return 0;
    }
    std::lock_guard<std::recursive_mutex> lock(volume->itemLock());
    TFileRecord* record = loadedRecord();
    if (record == nullptr) {
        return 0;
    }
    const TAttribute* attribute = isContainer() ? static_cast<const TAttribute*>(record->indexRoot)
                                                : static_cast<const TAttribute*>(record->mainData);
    if (attribute == nullptr) {
        return 0;
    }
    // The offsets count from the start of the record that holds the
    // attribute, which may be an extension record.
    const int64_t base =
        attribute->record != nullptr ? attribute->record->diskOffset : record->diskOffset;
    if (base < 0) {
        return 0;
    }
    return base +
           (attribute->isResident() ? attribute->getValueOffset() : attribute->getRunListOffset());
}

// Number of the disk block where a file's data begins, or 0 for a folder, for a file without data
// clusters, and when something needed is missing. The block size is checked first because it is
// the divisor below.
int64_t TNTFSVolumeItem::getFirstDataBlock() const {
    if (isContainer()) {
        return 0;
    }
    TNTFSVolume* volume = ntfsVolume();
    if (volume == nullptr || volume->getDisk() == nullptr ||
        volume->getDisk()->getBlockSize() == 0) {
        return 0;
    }
    std::lock_guard<std::recursive_mutex> lock(volume->itemLock());
    TFileRecord* record = loadedRecord();
    if (record == nullptr || record->mainData == nullptr) {
        return 0;
    }
    const int64_t blockSize = volume->getDisk()->getBlockSize();
    TAttributeData* data = record->mainData;
    // Resident data lies inside the MFT record, so the record's own block is the answer: offset
    // 1050624 with blocks of 512 bytes gives 2052.
    if (data->isResident()) {
        return record->diskOffset > 0 ? record->diskOffset / blockSize : 0;
    }
    // The runs may not be in memory, for instance after releaseLoadedData, so they are loaded
    // again before the first cluster is asked for.
    if (data->getRunList() == nullptr && data->record != nullptr) {
        data->record->loadBodies();
    }
    // A file of holes only has no first data block.
    const int64_t lcn = data->getFirstLcn();
    int64_t bytes = 0;
    // A damaged run list can hold a huge cluster number, so the product is checked for overflow.
    // Cluster 786432 of 4096 bytes starts at byte 3221225472, which is block 6291456 with blocks
    // of 512 bytes.
    if (lcn < 0 || __builtin_mul_overflow(
                       lcn, static_cast<int64_t>(volume->ntfsparams->BytesPerClus), &bytes)) {
        return 0;
    }
    return bytes / blockSize;
}

// Answers from the entry without lock or disk access when there is one, otherwise from the
// record's main name, and gives 0 if neither exists. Any number outside the enum is treated as the
// access time.
uint32_t TNTFSVolumeItem::fileNameTime(int which) const {
    if (dirEntry_) {
        switch (which) {
            case kTimeCreated:
                return dirEntry_->creationTime;
            case kTimeModified:
                return dirEntry_->modificationTime;
            case kTimeMFTChanged:
                return dirEntry_->mftChangeTime;
            default:
                return dirEntry_->accessTime;
        }
    }
    TNTFSVolume* volume = ntfsVolume();
    if (volume == nullptr) {
        return 0;
    }
    std::lock_guard<std::recursive_mutex> lock(volume->itemLock());
    TFileRecord* record = loadedRecord();
    const TAttributeFilename* name = record != nullptr ? record->mainName : nullptr;
    if (name == nullptr) {
        return 0;
    }
    switch (which) {
        case kTimeCreated:
            return name->creationTime;
        case kTimeModified:
            return name->modificationTime;
        case kTimeMFTChanged:
            return name->mftChangeTime;
        default:
            return name->accessTime;
    }
}

uint32_t TNTFSVolumeItem::getDateModified() const {
    return fileNameTime(kTimeModified);
}

uint32_t TNTFSVolumeItem::getDateCreated() const {
    return fileNameTime(kTimeCreated);
}

// Gives the time the MFT record last changed, not the last write to the content, which is
// getDateModified.
uint32_t TNTFSVolumeItem::getDateLastWrite() const {
    return fileNameTime(kTimeMFTChanged);
}

uint32_t TNTFSVolumeItem::getDateLastAccess() const {
    return fileNameTime(kTimeAccessed);
}

// Lists the names of the record's streams, separated by commas. A file without streams and a file
// without a record give the same fixed text.
std::string TNTFSVolumeItem::getForksText() const {
    const std::string none = "no ADS information";
    TNTFSVolume* volume = ntfsVolume();
    if (volume == nullptr) {
        return none;
    }
    std::lock_guard<std::recursive_mutex> lock(volume->itemLock());
    TFileRecord* record = loadedRecord();
    if (record == nullptr || record->streams.empty()) {
        return none;
    }
    std::string text;
    for (const auto& stream : record->streams) {
        if (!text.empty()) {
            text += ", ";
        }
        text += stream.first;
    }
    return text;
}

// Puts the number first, then the words for the known bits: 33, which is 0x21, gives "(33) Read
// only, Archive". With no known bit set the text ends after the number and a space.
std::string TNTFSVolumeItem::AttributesText(uint32_t attributes) {
    std::string text = "(" + std::to_string(attributes) + ") ";
    bool first = true;
    for (const TAttributeName& a : kAttributeNames) {
        if ((attributes & a.bit) != 0) {
            if (!first) {
                text += ", ";
            }
            text += a.name;
            first = false;
        }
    }
    return text;
}

// Empty unless a record can be had, even though getFileAttributes then prefers the entry's flags.
// That call locks again, which the recursive mutex allows.
std::string TNTFSVolumeItem::getAttributesText() const {
    TNTFSVolume* volume = ntfsVolume();
    if (volume == nullptr) {
        return std::string();
    }
    std::lock_guard<std::recursive_mutex> lock(volume->itemLock());
    if (loadedRecord() == nullptr) {
        return std::string();
    }
    return AttributesText(getFileAttributes());
}

int64_t TNTFSVolumeItem::getFSSize() const {
    if (isContainer()) {
        return 0;
    }
    // Negative means not known yet. Once set, the size is returned without the lock and without
    // reading the record again.
    const int64_t known = fsSize_;
    if (known >= 0) {
        return known;
    }
    // The record's own data attribute holds the size; the folder's index
    // entry is not always kept current (a stale one would cut the saved
    // file short), so it serves only when no record can be had.
    TNTFSVolume* volume = ntfsVolume();
    TFileRecord* record = nullptr;
    if (volume != nullptr) {
        std::lock_guard<std::recursive_mutex> lock(volume->itemLock());
        // Noted before loading, so that only a record brought in by this call is dropped below,
        // not one that other code had already attached.
        const bool attached = record_ != nullptr;
        // A record read here alone is dropped at once: its data's runs are
        // taken from the bytes read for it rather than read again.
        loadFileRecordLocked(volume, kModeItemRecord | (dirEntry_ ? kBuildDataRuns : 0));
        record = record_;
        if (record != nullptr && record->isValid()) {
            // A valid record without main data counts as an empty file, rather than falling back
            // to the size in the entry.
            const int64_t size =
                record->mainData != nullptr ? record->mainData->boundedDataSize() : 0;
            if (record->mainData != nullptr && record->mainData->isDataSizeCut()) {
                // The mark follows what the record, loaded on demand, says.
                const_cast<TNTFSVolumeItem*>(this)->setStatus(SIZE_CUT, true);
            }
            if (!hasStatus(DELETED | LOST)) {
                volume->noteOwnerRecord(getID(), *record);
            }
            // A record read only to answer this (a listing asks it of
            // every file) is not kept: the item keeps the answer, and the
            // record is read again when the data is, unless the data lies
            // where a plan can say (a save's count asks of every file it
            // saves next).
            if (!attached && numberedRecordDroppable()) {
                // The plan is built from the record and therefore has to come before the drop.
                // Items marked deleted or lost get an empty plan.
                plan_ = hasStatus(DELETED | LOST) ? TNTFSDataPlan() : TNTFSDataPlan::of(*record);
                dropNumberedRecord();
                fsSize_ = size;
            }
            // If the record stays attached, fsSize_ is not set and the next call asks the record
            // again.
            return size;
        }
    }
    // Reached without a volume or without a valid record. This size is not remembered, so a later
    // call tries the record again.
    return dirEntry_ ? dirEntry_->size : 0;
}

// Frees what reading the data has loaded. A record that can be read again by number goes entirely;
// a pooled or factory-given one stays and gives up only its bodies. The remembered size and plan
// are kept. Errors are logged and do not reach the caller.
void TNTFSVolumeItem::releaseLoadedData() {
    TNTFSVolume* volume = ntfsVolume();
    if (volume == nullptr) {
        return;
    }
    try {
        std::lock_guard<std::recursive_mutex> lock(volume->itemLock());
        TFileRecord* record = record_;
        if (record != nullptr && !dropNumberedRecord()) {
            record->releaseBodies();
        }
    } catch (const std::exception& e) {
        LogCaught(e);
    }
}

// The column names must match those in saveToDB and loadFromDB. itype tells which source a row
// holds: 1 for an entry, with the d_ columns, 2 for a record, with r_ofs, and 3 for a virtual
// folder, which needs just the two numbers.
void TNTFSVolumeItem::getDBSchema(TSchemaType& schema) {
    AddSchemaEntries(schema, {{"itype", 6},
                              {"mftno", 1},
                              {"parentmftno", 1},
                              {"d_isvalid", 5},
                              {"d_flags", 6},
                              {"d_name", 3},
                              {"d_parentmftno", 1},
                              {"d_creationtime", 6},
                              {"d_changetime", 6},
                              {"d_lastwritetime", 6},
                              {"d_lastaccesstime", 6},
                              {"d_filedatasize", 2},
                              {"d_fileattributes", 6},
                              {"d_nametype", 7},
                              {"r_ofs", 2}});
    TVolumeItem::getDBSchema(schema);
}

// Stores one source, and the entry wins over an attached record, since the record can be read
// again by number. An item with no source gets no itype.
void TNTFSVolumeItem::saveToDB(TDBRecordSet& recordSet, bool newRecord) {
    if (newRecord) {
        DBAppendRecord(recordSet);
    }
    DBSetFieldValue(recordSet, "mftno", TDBValue(getID()));
    DBSetFieldValue(recordSet, "parentmftno", TDBValue(getParentID()));
    if (dirEntry_) {
        const TIdxDirEntry& e = *dirEntry_;
        DBSetFieldValue(recordSet, "itype", TDBValue(uint32_t{1}));
        DBSetFieldValue(recordSet, "d_isvalid", TDBValue(int32_t{e.valid ? 1 : 0}));
        DBSetFieldValue(recordSet, "d_flags", TDBValue(e.entryFlags));
        DBSetFieldValue(recordSet, "d_name", TDBValue(e.name));
        DBSetFieldValue(recordSet, "d_parentmftno", TDBValue(e.parentMFTNo));
        DBSetFieldValue(recordSet, "d_creationtime", TDBValue(e.creationTime));
        // The column names do not match the fields: d_changetime holds the modification time and
        // d_lastwritetime the MFT change time. loadFromDB uses the same pairing, so the two must
        // be changed together.
        DBSetFieldValue(recordSet, "d_changetime", TDBValue(e.modificationTime));
        DBSetFieldValue(recordSet, "d_lastwritetime", TDBValue(e.mftChangeTime));
        DBSetFieldValue(recordSet, "d_lastaccesstime", TDBValue(e.accessTime));
        DBSetFieldValue(recordSet, "d_filedatasize", TDBValue(static_cast<uint64_t>(e.size)));
        DBSetFieldValue(recordSet, "d_fileattributes", TDBValue(e.fileFlags));
        DBSetFieldValue(recordSet, "d_nametype", TDBValue(int32_t{e.nameSpace}));
    } else if (record_ != nullptr) {
        DBSetFieldValue(recordSet, "itype", TDBValue(uint32_t{2}));
        DBSetFieldValue(recordSet, "r_ofs",
                        TDBValue(static_cast<uint64_t>(record_.load()->diskOffset)));
    } else if (virtual_) {
        DBSetFieldValue(recordSet, "itype", TDBValue(uint32_t{3}));
    }
    TVolumeItem::saveToDB(recordSet, newRecord);
}

// Without a row for this item nothing is changed, and the base class is not loaded either.
void TNTFSVolumeItem::loadFromDB(TDBRecordSet& recordSet) {
    if (!DBHasRecord(recordSet, getDBId())) {
        return;
    }
    TDBValue value;
    // Clears the shared value first, so a column that cannot be read does not repeat the previous
    // one. The returned reference is overwritten by the next call, so convert each result before
    // asking for another.
    auto field = [&](const char* fieldName) -> const TDBValue& {
        value = TDBValue();
        DBGetFieldValue(recordSet, fieldName, value);
        return value;
    };
    const int64_t type = DBValueAsInt64(field("itype"));
    if (type == 1) {
        auto e = std::make_unique<TIdxDirEntry>();
        e->MFTNo = DBValueAsInt64(field("mftno"));
        e->valid = DBValueAsInt64(field("d_isvalid")) != 0;
        e->entryFlags = static_cast<uint32_t>(DBValueAsUInt64(field("d_flags")));
        e->name = DBValueAsString(field("d_name"));
        e->parentMFTNo = DBValueAsInt64(field("d_parentmftno"));
        e->creationTime = static_cast<uint32_t>(DBValueAsUInt64(field("d_creationtime")));
        e->modificationTime = static_cast<uint32_t>(DBValueAsUInt64(field("d_changetime")));
        e->mftChangeTime = static_cast<uint32_t>(DBValueAsUInt64(field("d_lastwritetime")));
        e->accessTime = static_cast<uint32_t>(DBValueAsUInt64(field("d_lastaccesstime")));
        e->size = static_cast<int64_t>(DBValueAsUInt64(field("d_filedatasize")));
        e->fileFlags = static_cast<uint32_t>(DBValueAsUInt64(field("d_fileattributes")));
        e->nameSpace = static_cast<uint8_t>(DBValueAsInt64(field("d_nametype")));
        // Set directly and not through takeEntry, so the name and the container mark are not taken
        // from the entry here.
        dirEntry_ = std::move(e);
    } else if (type == 3) {
        // Read in a statement of its own because both reads share one value, and the order in
        // which arguments are evaluated is not fixed.
        const int64_t mftNo = DBValueAsInt64(field("mftno"));
        virtual_ = std::make_unique<TVirtualRec>(mftNo, DBValueAsInt64(field("parentmftno")));
    } else if (type == 2) {
        // The record's disk offset is kept, but the record is found again by
        // number when something needs it.
        (void)DBValueAsUInt64(field("r_ofs"));
    }
    TVolumeItem::loadFromDB(recordSet);
}

}  // namespace kv
