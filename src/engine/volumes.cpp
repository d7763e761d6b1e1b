#include "engine/volumes.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "disks/disks.h"
#include "engine/recoverymounter.h"
#include "foundation/generalutils.h"
#include "foundation/unicodestream.h"

namespace kv {

const char* const VolumeItemStatusNames[VolumeItemStatusCount] = {
    "DELETED",         "LOST",
    "KEEPENCRYPTED",   "ISENCRYPTED",
    "CONTAINER",       "ADDEDTOGUI",
    "PROCESSED",       "NOADDCHILDREN",
    "SKIPFOREACH",     "WIPED",
    "IS_FS_ROOT",      "CHECKED",
    "CHECKEDMIXED",    "FAT_HIGHCLUSRECONSTRUCTED",
    "DATA_CONTIGUOUS", "SIZE_CUT",
    "UNREADABLE"};

const char* const VolumeFlagNames[VolumeFlagCount] = {
    "flag_bsrebuilt",       "flag_mountSuccess", "flag_bsondisk", "flag_notyetmounted",
    "flag_rootEmpty",       "flag_fsoriginal",   "flag_addToGUI", "flag_addedToGUI",
    "flag_fsreconstructed", "flag_bsvalid",      "flag_bsInvalid"};

std::atomic<uint64_t> volumeItemFrees{0};

namespace {

// A deeper tree than this is not walked by the operations that have no depth
// limit of their own; only a damaged medium whose folders loop builds one.
constexpr int32_t MaxTreeWalkDepth = 4096;

template <typename T>
int sign(T a, T b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

int sign64(int64_t v) {
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

char upperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Byte by byte with a-z folded to A-Z; of two names where one is the start of
// the other, the shorter comes first.
int compareNamesNoCase(const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const auto ca = static_cast<unsigned char>(upperAscii(a[i]));
        const auto cb = static_cast<unsigned char>(upperAscii(b[i]));
        if (ca != cb) {
            return ca < cb ? -1 : 1;
        }
    }
    return sign(a.size(), b.size());
}

// What orders an item among its folder's children when they are sorted by
// name: folders first, then the name with a-z folded to A-Z, compared as
// compareNamesNoCase does.
struct TNameOrderKey {
    bool folder;
    std::string name;
};

TNameOrderKey nameOrderKey(const TVolumeItem* item) {
    TNameOrderKey key{item->isContainer(), item->getName()};
    for (char& c : key.name) {
        c = upperAscii(c);
    }
    return key;
}

bool nameOrderBefore(const TNameOrderKey& a, const TNameOrderKey& b) {
    if (a.folder != b.folder) {
        return a.folder;
    }
    return a.name < b.name;
}

std::string volumeAddressText(const void* p) {
    return Format("%p", p);
}

}  // namespace

// ---- Comparison ------------------------------------------------------------------

int compareVolumeItems(const TVolumeItem* a, const TVolumeItem* b, bool useDate, bool useId,
                       bool useSize) {
    if (b == nullptr || a == nullptr) {
        return 0;
    }
    int64_t dateWeight = useDate ? 1 : 0;
    int64_t idWeight = useId ? 10 : 0;
    int64_t sizeWeight = useSize ? 100 : 0;
    int64_t nameWeight = 1000;
    constexpr int64_t folderWeight = 100000;
    constexpr int64_t keyWeight = 10000;
    if (const TVolume* volume = a->getVolume()) {
        switch (volume->getSortType()) {
            case SortByName:
                nameWeight = keyWeight;
                break;
            case SortBySize:
                sizeWeight = keyWeight;
                break;
            case SortByDate:
                dateWeight = keyWeight;
                break;
            case SortById:
                idWeight = keyWeight;
                break;
            default:
                break;
        }
    }
    const bool aFolder = a->isContainer();
    const bool bFolder = b->isContainer();
    int64_t sum = 0;
    if (dateWeight > 0) {
        sum += dateWeight * sign(a->getDateModified(), b->getDateModified());
    }
    if (idWeight > 0) {
        sum += idWeight * sign(a->getID(), b->getID());
    }
    // Sizes from damaged media may lie anywhere in the 64-bit range: they are
    // compared, never subtracted, so the order stays consistent.
    if (sizeWeight > 0 && !aFolder && !bFolder) {
        sum += sizeWeight * sign(a->getSize(), b->getSize());
    }
    if (nameWeight > 0) {
        sum += nameWeight * compareNamesNoCase(a->getName(), b->getName());
    }
    if (bFolder && !aFolder) {
        sum += folderWeight;
    } else if (aFolder && !bFolder) {
        sum -= folderWeight;
    }
    return sign64(sum);
}

// ---- TVolumeItem -----------------------------------------------------------------

TVolumeItem::TVolumeItem(const char* className, const std::string& name, TVolume* volume,
                         bool isFolder)
    : TBaseObject(className), volume_(volume), name_(name), status_(isFolder ? CONTAINER : 0) {}

const TVolumeItem::TRare& TVolumeItem::rareDefaults() {
    static const TRare defaults;
    return defaults;
}

TVolumeItem::TRare& TVolumeItem::rare() {
    if (!rare_) {
        rare_ = std::make_unique<TRare>();
    }
    return *rare_;
}

namespace {

// The MIME types items have, numbered from 1 in the order they first came.
// A number once given keeps its string for the program's life, so an item
// reads its type without a lock; a type is added under one. The slots lie in
// zeroed static memory, which takes room only as far as they are used.
constexpr size_t kMimeTypeSlots = size_t{1} << 16;
constinit std::atomic<const std::string*> mimeTypeSlots[kMimeTypeSlots]{};

class TMimeTypeNumbers {
public:
    // The number of the type, added when new; 0 when every slot is taken.
    uint16_t numberOf(const std::string& type) {
        std::lock_guard guard(lock_);
        if (const auto found = numbers_.find(type); found != numbers_.end()) {
            return found->second;
        }
        if (used_ + 1 >= kMimeTypeSlots) {
            return 0;
        }
        const auto number = static_cast<uint16_t>(++used_);
        const auto* kept = new std::string(type);  // lives as long as the program
        mimeTypeSlots[number].store(kept, std::memory_order_release);
        numbers_.emplace(*kept, number);
        return number;
    }

private:
    std::mutex lock_;
    std::unordered_map<std::string, uint16_t> numbers_;
    size_t used_ = 0;
};

TMimeTypeNumbers& MimeTypeNumbers() {
    // Never destroyed: an item may set its type while the program exits.
    static auto* const numbers = new TMimeTypeNumbers();
    return *numbers;
}

}  // namespace

const std::string& TVolumeItem::getMimeType() const {
    return mimeType_ != 0 ? *mimeTypeSlots[mimeType_].load(std::memory_order_acquire)
                          : rareOrDefault().mimeType;
}

void TVolumeItem::setMimeType(const std::string& mimeType) {
    mimeType_ = mimeType.empty() ? 0 : MimeTypeNumbers().numberOf(mimeType);
    setRare(&TRare::mimeType, mimeType_ != 0 ? std::string() : mimeType);
}

TVolumeItem::~TVolumeItem() {
    if (globalLogger().IsEnabled(TLogLevel::DEBUG)) {
        Log(TLogLevel::DEBUG, "destroy volumeitem (%s, %s)", name_, volumeAddressText(this));
    }
    if (volume_ != nullptr) {
        if (volume_->rootItem_ == this) {
            Log(TLogLevel::DEBUG, "Destroy rootitem (%s, %s, volumeItemFrees=%d)", name_,
                volumeAddressText(this), volumeItemFrees.load());
            volume_->rootItem_ = nullptr;
        }
        if (volume_->ownedRootItem_.get() == this) {
            // Freed by someone other than the volume: the volume must not free it again.
            (void)volume_->ownedRootItem_.release();
        }
    }
    // The sub-tree is freed level by level from a work list rather than by
    // nested destructors, so a tree as deep as a damaged medium makes it
    // cannot exhaust the stack.
    if (children_ && ownsChildren_) {
        std::vector<std::unique_ptr<TVolumeItem>> pending;
        auto takeChildren = [&pending](TVolumeItem& item) {
            if (!item.children_) {
                return;
            }
            TManagedVector<TVolumeItem>& list = *item.children_;
            if (item.ownsChildren_) {
                for (uint32_t i = 0; i < list.count(); ++i) {
                    if (TVolumeItem* child = list.get(i)) {
                        pending.emplace_back(child);
                    }
                }
            }
            list.ownsItems = false;
            list.Clear();
        };
        takeChildren(*this);
        while (!pending.empty()) {
            std::unique_ptr<TVolumeItem> item = std::move(pending.back());
            pending.pop_back();
            takeChildren(*item);
            item.reset();
        }
    }
    children_.reset();
    ++volumeItemFrees;
}

TManagedVector<TVolumeItem>& TVolumeItem::children() {
    if (!children_) {
        children_ = std::make_unique<TManagedVector<TVolumeItem>>(InitialChildCapacity);
        children_->ownsItems = ownsChildren_;
    }
    return *children_;
}

bool TVolumeItem::checkCancel() {
    if (volume_ == nullptr) {
        return false;
    }
    TGeneralParams* params = volume_->getParams();
    return params != nullptr && params->OnCheckCancel && params->OnCheckCancel(this, params);
}

void TVolumeItem::setParent(TVolumeItem* parent) {
    if (parent == nullptr && !(volume_ != nullptr && volume_->getRootItem() == this)) {
        Log(TLogLevel::ERROR, "setParent - parent=NULL!");
    }
    parent_ = parent;
    setRare(&TRare::parentDbId, parent != nullptr ? parent->getDBId() : int64_t{0});
}

void TVolumeItem::getDBSchema(TSchemaType& schema) {
    AddSchemaEntries(schema, {{"volume_id", sftInt64},
                              {"parent_id", sftInt64},
                              {"name", sftString},
                              {"user_size", sftInt64},
                              {"sort_type", sftInt32},
                              {"sort_dir", sftInt32},
                              {"mime_type", sftString},
                              {"status", sftInt64}});
}

void TVolumeItem::loadFromDB(TDBRecordSet& recordSet) {
    TDBValue value;
    auto field = [&](const char* name) -> const TDBValue& {
        value = TDBValue();
        DBGetFieldValue(recordSet, name, value);
        return value;
    };
    setRare(&TRare::volumeDbId, DBValueAsInt64(field("volume_id")));
    setRare(&TRare::parentDbId, DBValueAsInt64(field("parent_id")));
    name_ = DBValueAsString(field("name"));
    setUserSize(DBValueAsInt64(field("user_size")));
    setRare(&TRare::sortedByType, static_cast<int32_t>(DBValueAsInt64(field("sort_type"))));
    setRare(&TRare::sortedByDirection, static_cast<int32_t>(DBValueAsInt64(field("sort_dir"))));
    setMimeType(DBValueAsString(field("mime_type")));
    // Stored as a 32-bit value: every defined flag lies in the low 17 bits.
    status_ = static_cast<uint32_t>(DBValueAsInt64(field("status")));
}

void TVolumeItem::saveToDB(TDBRecordSet& recordSet, bool /*newRecord*/) {
    DBSetFieldValue(recordSet, "volume_id", TDBValue(getVolumeDBId()));
    DBSetFieldValue(recordSet, "parent_id", TDBValue(getParentDBId()));
    DBSetFieldValue(recordSet, "name", TDBValue(name_));
    DBSetFieldValue(recordSet, "user_size", TDBValue(static_cast<uint64_t>(getUserSize())));
    DBSetFieldValue(recordSet, "sort_type",
                    TDBValue(static_cast<int32_t>(static_cast<int16_t>(getSortedByType()))));
    DBSetFieldValue(recordSet, "sort_dir",
                    TDBValue(static_cast<int32_t>(static_cast<int16_t>(getSortedByDirection()))));
    DBSetFieldValue(recordSet, "mime_type", TDBValue(getMimeType()));
    DBSetFieldValue(recordSet, "status",
                    TDBValue(static_cast<int64_t>(static_cast<int32_t>(status_))));
}

int64_t TVolumeItem::getParentID() const {
    return parent_ != nullptr ? parent_->getID() : 0;
}

std::string TVolumeItem::getStatusText() const {
    std::string text;
    for (int i = 0; i < VolumeItemStatusCount; ++i) {
        if (status_ & (TVolumeItemStatus{1} << i)) {
            text += VolumeItemStatusNames[i];
            text += ", ";
        }
    }
    if (text.size() > 2) {
        text.resize(text.size() - 2);
    }
    return text;
}

int64_t TVolumeItem::getSize() const {
    const int64_t userSize = getUserSize();
    return userSize >= 0 ? userSize : getFSSize();
}

bool TVolumeItem::addChildren(int32_t level, int32_t maxLevel) {
    if (level == 0 && maxLevel > 0 && volume_ != nullptr && volume_->getParams() != nullptr &&
        (volume_->getParams()->Options & ropt_AutoRemoveEmptyFolders)) {
        removeEmptyFolders(false);
    }
    return true;
}

bool TVolumeItem::PreSave(const std::string& /*fileName*/) {
    return true;
}

void TVolumeItem::PostSave(const std::string& /*fileName*/) {}

const uint8_t* TVolumeItem::lendFileBytes(int64_t /*count*/, int64_t /*offset*/, int64_t& got) {
    got = 0;
    return nullptr;
}

bool TVolumeItem::PostSaveOnHandle(THandle /*handle*/, uint32_t /*madeMode*/) {
    return false;
}

void TVolumeItem::setVolume(TVolume* volume) {
    volume_ = volume;
    setRare(&TRare::volumeDbId, volume != nullptr ? volume->getDBId() : int64_t{0});
}

void TVolumeItem::setStatus(TVolumeItemStatus mask, bool on) {
    status_ = static_cast<uint32_t>(on ? (status_ | mask) : (status_ & ~mask));
}

void TVolumeItem::setContainer(bool on) {
    setStatus(CONTAINER, on);
    forgetFolderCount();
}

std::string TVolumeItem::getFullPath() const {
    // Collected from this item up to the nearest item flagged IS_FS_ROOT.
    std::vector<const std::string*> parts;
    std::string mountPoint;
    for (const TVolumeItem* item = this; item != nullptr;) {
        const TVolume* volume = item->volume_;
        if (volume != nullptr) {
            // A volume that is not mounted has no place among the host's
            // folders: a path built from its names would point elsewhere.
            const TDisk* disk = volume->getDisk();
            if (disk == nullptr || disk->getMountPoint().empty()) {
                return std::string();
            }
        }
        if (volume != nullptr && volume->getRootItem() == item) {
            mountPoint = volume->getDisk()->getMountPoint();
            parts.push_back(&mountPoint);
        } else {
            parts.push_back(&item->getSourceName());
        }
        if (item->parent_ == nullptr || item->hasStatus(IS_FS_ROOT)) {
            break;
        }
        item = item->parent_;
    }
    std::string path;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (it != parts.rbegin()) {
            // A parent without a path gives its children none either: joining
            // would make an absolute path from the names alone.
            if (path.empty()) {
                return std::string();
            }
            if (path.back() != '/') {
                path += '/';
            }
        }
        path += **it;
    }
    return path;
}

TVolumeItem* TVolumeItem::getChild(uint32_t index, bool all) const {
    if (!children_) {
        return nullptr;
    }
    const TManagedVector<TVolumeItem>& list = *children_;
    if (all) {
        return index < list.count() ? list.get(index) : nullptr;
    }
    uint32_t folders = 0;
    for (uint32_t i = 0; i < list.count(); ++i) {
        TVolumeItem* child = list.get(i);
        if (child != nullptr && child->isContainer()) {
            if (folders == index) {
                return child;
            }
            ++folders;
        }
    }
    return nullptr;
}

uint32_t TVolumeItem::getChildCount(bool all) {
    if (!children_) {
        return 0;
    }
    TManagedVector<TVolumeItem>& list = *children_;
    if (all) {
        return list.count();
    }
    if (!list.modified && rareOrDefault().folderCountCache != -1) {
        return static_cast<uint32_t>(rareOrDefault().folderCountCache);
    }
    int32_t folders = 0;
    for (uint32_t i = 0; i < list.count(); ++i) {
        TVolumeItem* child = list.get(i);
        if (child != nullptr && child->isContainer()) {
            ++folders;
        }
    }
    list.modified = false;
    setRare(&TRare::folderCountCache, folders);
    return static_cast<uint32_t>(folders);
}

bool TVolumeItem::addChild(TVolumeItem* item) {
    if (item == nullptr) {
        Log(TLogLevel::ERROR, "addChild child=NULL!");
        return false;
    }
    if (isInParentChain(item)) {
        Log(TLogLevel::ERROR, "addChild isInParentChain!");
        return false;
    }
    item->setParent(this);
    const uint32_t index = children().Add(item);
    item->indexInParent_ = static_cast<int32_t>(index);
    // A root that its volume held until now belongs to this tree from here on.
    if (item->volume_ != nullptr && item->volume_->ownedRootItem_.get() == item) {
        (void)item->volume_->ownedRootItem_.release();
    }
    setRare(&TRare::sortedByType, 0);
    return true;
}

TVolumeItem* TVolumeItem::getOrAddChildFolder(const std::string& name) {
    if (children_) {
        for (uint32_t i = 0; i < children_->count(); ++i) {
            TVolumeItem* child = children_->get(i);
            if (child != nullptr && child->name_ == name) {
                return child;
            }
        }
    }
    return addNewChild(std::make_unique<TDummyVolumeItem>(name, volume_, true));
}

bool TVolumeItem::removeChild(TVolumeItem* item) {
    if (!children_ || item == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < children_->count(); ++i) {
        if (children_->get(i) == item) {
            children_->freeandshift(i);
            return true;
        }
    }
    return false;
}

void TVolumeItem::clearChildren() {
    if (children_) {
        children_->Clear();
    }
    setRare(&TRare::sortedByType, 0);
}

void TVolumeItem::setOwnsChildren(bool owns) {
    ownsChildren_ = owns;
    if (children_) {
        children_->ownsItems = owns;
    }
}

bool TVolumeItem::isInParentChain(const TVolumeItem* item) const {
    // Only addChild makes an item a parent, and it gives the parent its
    // child list for good: an item without one is no item's parent, so it
    // lies in this chain only as this item itself. A tree built of new items
    // (a damaged folder chain thousands deep) then costs no walk per item.
    if (item != this && (item == nullptr || !item->children_)) {
        return false;
    }
    for (const TVolumeItem* p = this; p != nullptr; p = p->parent_) {
        if (p == item) {
            return true;
        }
    }
    return false;
}

void TVolumeItem::sortChildren() {
    const int32_t type = volume_ != nullptr ? volume_->getSortType() : SortByName;
    const int32_t direction = volume_ != nullptr ? volume_->getSortDirection() : SortAscending;
    if (type == getSortedByType() && direction == getSortedByDirection()) {
        return;
    }
    setRare(&TRare::sortedByType, type);
    setRare(&TRare::sortedByDirection, direction);
    if (!children_ || children_->count() == 0) {
        return;
    }
    if (direction != SortAscending && direction != SortDescending) {
        return;
    }
    const uint32_t count = children_->count();
    if (count > 10000) {
        Log(TLogLevel::INFO, "sortChildren (%d)", count);
    }
    if (type == SortByName && childrenSortByNameOnly()) {
        // The order compareVolumeItems gives, each child's key made once.
        if (direction == SortAscending) {
            children_->SortByKey(nameOrderKey, nameOrderBefore);
        } else {
            children_->SortByKey(nameOrderKey, [](const TNameOrderKey& a, const TNameOrderKey& b) {
                return nameOrderBefore(b, a);
            });
        }
    } else if (direction == SortAscending) {
        children_->Sort([](TVolumeItem* item, TVolumeItem* pivot) {
            return compareVolumeItems(item, pivot, false, false, false) >= 0;
        });
    } else {
        children_->Sort([](TVolumeItem* item, TVolumeItem* pivot) {
            return compareVolumeItems(item, pivot, false, false, false) <= 0;
        });
    }
    if (count > 10000) {
        Log(TLogLevel::INFO, "sortChildren done");
    }
}

bool TVolumeItem::childrenSortByNameOnly() const {
    // compareVolumeItems orders by the sort type of its first item's volume;
    // a missing child would compare equal to every other.
    for (uint32_t i = 0; i < children_->count(); ++i) {
        const TVolumeItem* child = children_->get(i);
        if (child == nullptr ||
            (child->getVolume() != nullptr && child->getVolume()->getSortType() != SortByName)) {
            return false;
        }
    }
    return true;
}

bool TVolumeItem::forEachItem(const TForEachItemEvent& callback, bool skipMarked, bool& anyKept,
                              int32_t depth, bool recursive) {
    if (!isContainer()) {
        return true;
    }
    if (skipMarked && hasStatus(SKIPFOREACH)) {
        return true;
    }
    if (depth > MaxForEachDepth) {
        return false;
    }
    bool loadedHere = false;
    if (getChildCount(true) == 0) {
        addChildren(0, 0);
        loadedHere = true;
    }
    bool goOn = true;
    anyKept = false;
    bool stop = false;
    uint32_t i = 0;
    while (children_ && i < children_->count()) {
        TVolumeItem* child = children_->get(i);
        bool keep = false;
        const bool skipped = child == nullptr || (skipMarked && child->hasStatus(SKIPFOREACH));
        if (!skipped && goOn) {
            callback(child, stop, keep);
            if (stop) {
                goOn = false;
            }
            if (goOn && recursive) {
                bool childKept = false;
                if (!child->forEachItem(callback, skipMarked, childKept, depth + 1, recursive)) {
                    goOn = false;
                }
                if (childKept) {
                    keep = true;
                }
            }
        }
        if (keep) {
            anyKept = true;
        }
        ++i;
    }
    // A folder this walk loaded is left whole or unloaded again, never in
    // part: once it has children it is not read again, so the children
    // freed from it would be gone from every later view and walk (a search
    // hit in a folder would hide the folder's other files for good).
    if (loadedHere && !anyKept) {
        clearChildren();
    }
    return goOn;
}

void TVolumeItem::removeEmptyFolders(bool loadChildren) {
    if (!isContainer()) {
        return;
    }
    uint32_t i = 0;
    while (children_ && i < children_->count()) {
        if (checkCancel()) {
            return;
        }
        TVolumeItem* child = children_->get(i);
        if (child != nullptr && child != this && child->isContainer()) {
            if (child->getChildCount(true) == 0 && loadChildren) {
                child->addChildren(0, 0);
            }
            if (child->getChildCount(true) == 0) {
                children_->freeandshift(i);
                continue;
            }
        }
        ++i;
    }
}

void TVolumeItem::renameForUniqueness(uint32_t counter) {
    if (!nameMadeValid_ && (!rare_ || rare_->sourceName.empty())) {
        rare().sourceName = name_;
    }
    std::string suffix = std::to_string(counter);
    if (suffix.size() < 4) {
        suffix.insert(0, 4 - suffix.size(), '0');
    }
    suffix.insert(0, "_");
    if (!rare_ || rare_->unnumberedName.empty()) {
        rare().unnumberedName = name_;
    }
    const size_t dot = name_.rfind('.');
    if (name_.size() + suffix.size() > 255) {
        // Names that clash once cut to a file name's length stay apart only
        // when the number survives the cut.
        name_ = FitFileName(name_, suffix);
    } else if (dot == std::string::npos) {
        name_ += suffix;
    } else {
        name_.insert(dot, suffix);
    }
}

// Returns true when the cancel check stopped it.
bool TVolumeItem::makeOwnChildNamesUniqueCancelled(bool loadChildren) {
    if (loadChildren && getChildCount(true) == 0) {
        addChildren(0, 0);
    }
    if (volume_ != nullptr) {
        volume_->setSortType(SortByName);
        sortChildren();
    }
    return makeLoadedChildNamesUnique();
}

bool TVolumeItem::makeLoadedChildNamesUnique() {
    if (!children_ || children_->count() < 2) {
        return false;
    }
    // Children clash when their saved names do: the names made valid, of the
    // same kind, equal without regard to ASCII letter case (as the
    // comparison of items orders them). Sorted by that key, the children of
    // one clash lie together, in the order they are numbered: names made
    // valid give way to the file whose own name it is, and of the rest the
    // last keeps its name; both in list order.
    struct TKey {
        std::string name;  // made valid, in upper case
        uint32_t index;
        bool folder;
        bool changed;
    };
    const uint32_t count = children_->count();
    std::vector<TKey> keys;
    keys.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const TVolumeItem* child = children_->get(i);
        if (child == nullptr) {
            continue;
        }
        TKey& key = keys.emplace_back(
            TKey{MakeValidFileName(child->name_), i, child->isContainer(), false});
        key.changed = child->nameMadeValid_ || key.name != child->name_;
        for (char& c : key.name) {
            c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        }
    }
    std::sort(keys.begin(), keys.end(), [](const TKey& a, const TKey& b) {
        if (a.folder != b.folder) {
            return a.folder < b.folder;
        }
        if (const int order = a.name.compare(b.name); order != 0) {
            return order < 0;
        }
        if (a.changed != b.changed) {
            return a.changed;
        }
        return a.index < b.index;
    });
    std::vector<uint32_t> numbers;
    uint32_t numbered = 0;
    for (size_t first = 0; first < keys.size();) {
        size_t end = first + 1;
        while (end < keys.size() && keys[end].folder == keys[first].folder &&
               keys[end].name == keys[first].name) {
            ++end;
        }
        if (end - first > 1 && numbers.empty()) {
            numbers.assign(count, 0);
        }
        for (size_t k = first; k + 1 < end; ++k) {
            numbers[keys[k].index] = static_cast<uint32_t>(k - first + 1);
            ++numbered;
        }
        first = end;
    }
    for (uint32_t i = 0; i < count && numbered > 0; ++i) {
        if (checkCancel()) {
            return true;
        }
        if (numbers[i] != 0) {
            children_->get(i)->renameForUniqueness(numbers[i]);
            --numbered;
        }
    }
    return false;
}

void TVolumeItem::makeChildNamesUnique(bool recursive, bool loadChildren) {
    // Folder by folder from a work list, parents before their children, so
    // that a deep tree cannot exhaust the stack.
    std::vector<std::pair<TVolumeItem*, int32_t>> work{{this, 0}};
    while (!work.empty()) {
        auto [item, depth] = work.back();
        work.pop_back();
        if (item->makeOwnChildNamesUniqueCancelled(loadChildren)) {
            return;
        }
        if (!recursive || depth >= MaxTreeWalkDepth || !item->children_) {
            continue;
        }
        for (uint32_t i = item->children_->count(); i-- > 0;) {
            TVolumeItem* child = item->children_->get(i);
            if (child != nullptr && child->isContainer()) {
                work.emplace_back(child, depth + 1);
            }
        }
    }
}

// ---- TDummyVolumeItem ------------------------------------------------------------

void TDummyVolumeItem::loadFromDB(TDBRecordSet& recordSet) {
    if (DBHasRecord(recordSet, getDBId())) {
        TVolumeItem::loadFromDB(recordSet);
    }
}

void TDummyVolumeItem::saveToDB(TDBRecordSet& recordSet, bool newRecord) {
    if (newRecord) {
        setDBId(DBAppendRecord(recordSet));
    }
    TVolumeItem::saveToDB(recordSet, newRecord);
}

// ---- TVolumeItemList -------------------------------------------------------------

TVolumeItem* TVolumeItemList::getFSRootItem() const {
    TVolumeItem* item = get(0);
    while (item != nullptr) {
        if (item->hasStatus(IS_FS_ROOT) || item->getParent() == nullptr) {
            return item;
        }
        item = item->getParent();
    }
    return nullptr;
}

}  // namespace kv
