/*
 * Holds the state of a volume on a disk: where it starts, its allocation block size, flags,
 * notices and root item. Reads take offsets relative to the volume, add diskOffset_ and are
 * checked against the disk's size before the disk sees them. The root item is tracked twice, by
 * rootItem_ for use and by ownedRootItem_ for ownership until a tree takes it, and the destructor
 * relies on the difference. The state can also be stored in a database record and restored from
 * it, without the disk pointer.
 */
#include "engine/volumes.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "disks/disks.h"
#include "foundation/format.h"

namespace kv {

// The disk's own block size stands in as allocation block size until a better one is set; without
// a disk it is 0.
TVolume::TVolume(const char* className, TDisk* disk, TGeneralParams* params)
    : TBaseObject(className), disk_(disk), params_(params) {
    Log(TLogLevel::DEBUG, "Create %x", reinterpret_cast<uintptr_t>(this));
    allocBlockSize_ = disk != nullptr ? disk->getBlockSize() : 0;
}

// A root still owned here is destroyed with the volume. One handed out through releaseRootItem, or
// given by setRootItem, survives and is only detached.
TVolume::~TVolume() {
    Log(TLogLevel::DEBUG, "Destroy %s (%s)", name_, Format("%p", static_cast<const void*>(this)));
    if (rootItem_ != nullptr && ownedRootItem_.get() == rootItem_) {
        // No tree took the root: it goes with the volume.
        std::unique_ptr<TVolumeItem> root = std::move(ownedRootItem_);
        // Both links are cut before the item is destroyed, so that neither side can reach the
        // other halfway through its destruction.
        root->volume_ = nullptr;
        rootItem_ = nullptr;
        root.reset();
    }
    if (rootItem_ != nullptr) {
        // The tree stays where its owner holds it; none of its items may keep
        // pointing at this volume.
        std::vector<TVolumeItem*> work{rootItem_};
        // An explicit work list takes the place of recursion, so a deeply nested folder tree
        // cannot exhaust the call stack.
        while (!work.empty()) {
            TVolumeItem* item = work.back();
            work.pop_back();
            // Items that belong to another volume keep their link, but their children are still
            // visited.
            if (item->volume_ == this) {
                item->setVolume(nullptr);
            }
            if (item->children_) {
                for (uint32_t i = 0; i < item->children_->count(); ++i) {
                    if (TVolumeItem* child = item->children_->get(i)) {
                        work.push_back(child);
                    }
                }
            }
        }
        rootItem_ = nullptr;
    }
    ownedRootItem_.reset();
    // The disk is closed last, after the root is gone or detached, and only if this volume holds
    // it open.
    if (holdsDiskOpen_ && disk_ != nullptr) {
        disk_->close();
    }
}

void TVolume::setAllocBlockSize(uint32_t size) {
    // A corrupt boot sector can give 0, which the scan would divide by.
    if (size != 0) {
        allocBlockSize_ = size;
    }
}

bool TVolume::read(void* buffer, int64_t count, int64_t offset) {
    if (disk_ == nullptr) {
        Log(TLogLevel::ERROR, "read - error: no disk assigned!");
        return false;
    }
    // Offsets and counts come from on-disk structures: every test is made so
    // that no sum can overflow.
    const int64_t size = disk_->getSize();
    int64_t absolute;
    // The order matters: once absolute > size is ruled out, size - absolute cannot be negative.
    // With a disk of 1000 bytes and a volume at 600, offset 300 gives 900: a count of 100 passes,
    // 101 is refused.
    if (count < 0 || offset < 0 || __builtin_add_overflow(diskOffset_, offset, &absolute) ||
        absolute > size || count > size - absolute) {
        return false;
    }
    return disk_->read(static_cast<size_t>(count), buffer, static_cast<uint64_t>(absolute));
}

bool TVolume::readAside(void* buffer, int64_t count, int64_t offset) {
    const int64_t blockSize = disk_ != nullptr ? disk_->getBlockSize() : 0;
    int64_t absolute = 0;
    // Only whole, aligned blocks within the disk go the block way; anything else falls back to
    // read. The blockSize test comes first because it also covers a missing disk and keeps the
    // remainders from dividing by 0. With 512-byte blocks, 1024 bytes at absolute 1024 become 2
    // blocks from block 2.
    if (blockSize <= 0 || count <= 0 || count > int64_t{TDisk::kMaxByteRead} || offset < 0 ||
        __builtin_add_overflow(diskOffset_, offset, &absolute) || absolute % blockSize != 0 ||
        count % blockSize != 0 ||
        absolute / blockSize + count / blockSize > static_cast<int64_t>(disk_->getBlockCount())) {
        return read(buffer, count, offset);
    }
    // A request that failed is read again as read would: it hands back the
    // sectors that can be read, and names those that cannot.
    return disk_->readBlocksAside(static_cast<uint32_t>(count / blockSize), buffer,
                                  static_cast<uint64_t>(absolute / blockSize)) ||
           read(buffer, count, offset);
}

bool TVolume::mount(bool addRootItem) {
    Log(TLogLevel::INFO, "TVolume::mount: addRootItem=%d", addRootItem ? 1 : 0);
    // Clears the success left by an earlier mount; nothing is mounted here, and addRootItem only
    // reaches the log.
    setFlags(flag_mountSuccess, false);
    return false;
}

std::string TVolume::getFlagsText() const {
    std::string text = "(" + std::to_string(static_cast<uint32_t>(flags_)) + "), ";
    for (int i = 0; i < VolumeFlagCount; ++i) {
        if (flags_ & (TVolumeFlags{1} << i)) {
            text += TranslateKey(VolumeFlagNames[i]);
            text += ", ";
        }
    }
    // Cuts the trailing separator: with no flag set, "(0), " becomes "(0)".
    if (text.size() > 2) {
        text.resize(text.size() - 2);
    }
    return text;
}

bool TVolume::addMetadataRanges(TRangeCollection& /*ranges*/) {
    return false;
}

// The column names must match those in loadFromDB and saveToDB.
void TVolume::getDBSchema(TSchemaType& schema) {
    AddSchemaEntries(schema, {{"voldb_id", sftInt64},
                              {"rootitem_id", sftInt64},
                              {"sort_type", sftInt32},
                              {"sort_dir", sftInt32},
                              {"disk_ofs", sftUInt64},
                              {"disk_id", sftString},
                              {"name", sftString},
                              {"firstallocblockofs", sftInt64},
                              {"allocblocksize", sftUInt32},
                              {"volstatus", sftInt64}});
}

void TVolume::loadFromDB(TDBRecordSet& recordSet) {
    TDBValue value;
    // Each call overwrites the shared value, so a returned reference must be converted before the
    // next call. The reset keeps a field that cannot be fetched from showing the previous one's
    // value.
    auto field = [&](const char* name) -> const TDBValue& {
        value = TDBValue();
        DBGetFieldValue(recordSet, name, value);
        return value;
    };
    dbId_ = DBValueAsInt64(field("voldb_id"));
    rootItemDbId_ = DBValueAsInt64(field("rootitem_id"));
    sortType_ = static_cast<int32_t>(DBValueAsInt64(field("sort_type")));
    sortDirection_ = static_cast<int32_t>(DBValueAsInt64(field("sort_dir")));
    diskOffset_ = static_cast<int64_t>(DBValueAsUInt64(field("disk_ofs")));
    diskId_ = DBValueAsString(field("disk_id"));
    name_ = DBValueAsString(field("name"));
    firstAllocBlockOffset_ = DBValueAsInt64(field("firstallocblockofs"));
    allocBlockSize_ = static_cast<uint32_t>(DBValueAsUInt64(field("allocblocksize")));
    flags_ = static_cast<TVolumeFlags>(DBValueAsInt64(field("volstatus")));
    // Disks are found by identity through the disk manager; no disk has an
    // empty identity, and a record of this system never holds another.
    disk_ = nullptr;
}

void TVolume::saveToDB(TDBRecordSet& recordSet) {
    DBSetFieldValue(recordSet, "voldb_id", TDBValue(dbId_));
    DBSetFieldValue(recordSet, "rootitem_id", TDBValue(rootItemDbId_));
    DBSetFieldValue(recordSet, "sort_type", TDBValue(sortType_));
    DBSetFieldValue(recordSet, "sort_dir", TDBValue(sortDirection_));
    // Stored unsigned to match the column; loadFromDB casts it back.
    DBSetFieldValue(recordSet, "disk_ofs", TDBValue(static_cast<uint64_t>(diskOffset_)));
    DBSetFieldValue(recordSet, "disk_id", TDBValue(diskId_));
    DBSetFieldValue(recordSet, "name", TDBValue(name_));
    DBSetFieldValue(recordSet, "firstallocblockofs", TDBValue(firstAllocBlockOffset_));
    DBSetFieldValue(recordSet, "allocblocksize", TDBValue(allocBlockSize_));
    DBSetFieldValue(recordSet, "volstatus", TDBValue(static_cast<int64_t>(flags_)));
}

void TVolume::setDiskOffset(int64_t offset) {
    // An offset equal to the disk's size is refused too, and the old offset then stays. Without a
    // disk only negative offsets are refused.
    if (offset < 0 || (disk_ != nullptr && offset >= disk_->getSize())) {
        Log(TLogLevel::ERROR, "setDiskOffset - offset out of disk range! (%d)", offset);
        return;
    }
    diskOffset_ = offset;
}

void TVolume::setFlags(TVolumeFlags mask, bool on) {
    flags_ = on ? (flags_ | mask) : (flags_ & ~mask);
}

void TVolume::addNotice(bool error, const std::string& text) {
    const std::lock_guard<std::mutex> hold(noticesLock_);
    const TVolumeNotice notice{error, text};
    // A repeated notice is dropped, so the list keeps the order of first appearance. Search and
    // insertion share one lock, or two threads could both add the same text.
    if (std::find(notices_.begin(), notices_.end(), notice) == notices_.end()) {
        notices_.push_back(notice);
    }
}

std::vector<TVolumeNotice> TVolume::notices() const {
    // The copy is made under the lock, so the caller can walk it while other threads add notices.
    const std::lock_guard<std::mutex> hold(noticesLock_);
    return notices_;
}

// Takes no ownership. A root already set is never replaced here; createRootItem does that.
void TVolume::setRootItem(TVolumeItem* item) {
    if (rootItem_ != nullptr) {
        Log(TLogLevel::ERROR, "rootitem is already assigned! (volume name: %s)", name_);
        return;
    }
    rootItem_ = item;
    if (item != nullptr) {
        item->setStatus(IS_FS_ROOT, true);
    }
}

// Replaces any earlier root. One that a tree has taken lives on there, without its link to this
// volume.
TVolumeItem* TVolume::createRootItem(const std::string& name) {
    if (rootItem_ != nullptr) {
        TVolumeItem* old = rootItem_;
        old->volume_ = nullptr;
        rootItem_ = nullptr;
        // A root that no tree took has no other owner: it goes now.
        if (ownedRootItem_.get() == old) {
            ownedRootItem_.reset();
        }
    }
    ownedRootItem_ = std::make_unique<TDummyVolumeItem>(name, this, true);
    rootItem_ = ownedRootItem_.get();
    rootItem_->setStatus(IS_FS_ROOT, true);
    Log(TLogLevel::INFO, "createRootItem: %s (%s, %s)", rootItem_->getName(),
        rootItem_->ClassName(), Format("%p", static_cast<const void*>(rootItem_)));
    return rootItem_;
}

std::unique_ptr<TVolumeItem> TVolume::releaseRootItem() {
    // rootItem_ stays set, so the volume goes on using the item its new owner holds. A second call
    // returns null, as does a call when the root came through setRootItem alone.
    return std::move(ownedRootItem_);
}

}  // namespace kv
