#include "engine/volumes.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "disks/disks.h"
#include "engine/recoverymounter.h"
#include "foundation/generalutils.h"
#include "foundation/unicodestream.h"

namespace kv {

const char* const VolumeItemStatusNames[VolumeItemStatusCount] = {
    "DELETED",        "LOST",
    "KEEPENCRYPTED",  "ISENCRYPTED",
    "CONTAINER",      "ADDEDTOGUI",
    "PROCESSED",      "NOADDCHILDREN",
    "SKIPFOREACH",    "WIPED",
    "IS_FS_ROOT",     "CHECKED",
    "CHECKEDMIXED",   "FAT_HIGHCLUSRECONSTRUCTED",
    "DATA_CONTIGUOUS"};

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

std::string addressText(const void* p) {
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

TVolumeItem::~TVolumeItem() {
    Log(TLogLevel::DEBUG, "destroy volumeitem (%s, %s)", name_, addressText(this));
    if (volume_ != nullptr) {
        if (volume_->rootItem_ == this) {
            Log(TLogLevel::DEBUG, "Destroy rootitem (%s, %s, volumeItemFrees=%d)", name_,
                addressText(this), volumeItemFrees.load());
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
    parentDbId_ = parent != nullptr ? parent->dbId_ : 0;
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
    volumeDbId_ = DBValueAsInt64(field("volume_id"));
    parentDbId_ = DBValueAsInt64(field("parent_id"));
    name_ = DBValueAsString(field("name"));
    userSize_ = DBValueAsInt64(field("user_size"));
    sortedByType_ = static_cast<int32_t>(DBValueAsInt64(field("sort_type")));
    sortedByDirection_ = static_cast<int32_t>(DBValueAsInt64(field("sort_dir")));
    mimeType_ = DBValueAsString(field("mime_type"));
    // Stored as a 32-bit value: every defined flag lies in the low 15 bits.
    status_ = static_cast<TVolumeItemStatus>(
        static_cast<int64_t>(static_cast<int32_t>(DBValueAsInt64(field("status")))));
}

void TVolumeItem::saveToDB(TDBRecordSet& recordSet, bool /*newRecord*/) {
    DBSetFieldValue(recordSet, "volume_id", TDBValue(volumeDbId_));
    DBSetFieldValue(recordSet, "parent_id", TDBValue(parentDbId_));
    DBSetFieldValue(recordSet, "name", TDBValue(name_));
    DBSetFieldValue(recordSet, "user_size", TDBValue(static_cast<uint64_t>(userSize_)));
    DBSetFieldValue(recordSet, "sort_type",
                    TDBValue(static_cast<int32_t>(static_cast<int16_t>(sortedByType_))));
    DBSetFieldValue(recordSet, "sort_dir",
                    TDBValue(static_cast<int32_t>(static_cast<int16_t>(sortedByDirection_))));
    DBSetFieldValue(recordSet, "mime_type", TDBValue(mimeType_));
    DBSetFieldValue(recordSet, "status", TDBValue(static_cast<int64_t>(status_)));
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
    return userSize_ >= 0 ? userSize_ : getFSSize();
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

void TVolumeItem::setVolume(TVolume* volume) {
    volume_ = volume;
    volumeDbId_ = volume != nullptr ? volume->getDBId() : 0;
}

void TVolumeItem::setStatus(TVolumeItemStatus mask, bool on) {
    status_ = on ? (status_ | mask) : (status_ & ~mask);
}

void TVolumeItem::setContainer(bool on) {
    setStatus(CONTAINER, on);
    folderCountCache_ = -1;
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
            parts.push_back(&item->name_);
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
    if (!list.modified && folderCountCache_ != -1) {
        return static_cast<uint32_t>(folderCountCache_);
    }
    int32_t folders = 0;
    for (uint32_t i = 0; i < list.count(); ++i) {
        TVolumeItem* child = list.get(i);
        if (child != nullptr && child->isContainer()) {
            ++folders;
        }
    }
    list.modified = false;
    folderCountCache_ = folders;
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
    sortedByType_ = 0;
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
    sortedByType_ = 0;
}

void TVolumeItem::setOwnsChildren(bool owns) {
    ownsChildren_ = owns;
    if (children_) {
        children_->ownsItems = owns;
    }
}

bool TVolumeItem::isInParentChain(const TVolumeItem* item) const {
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
    if (type == sortedByType_ && direction == sortedByDirection_) {
        return;
    }
    sortedByType_ = type;
    sortedByDirection_ = direction;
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
    if (direction == SortAscending) {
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
        if (loadedHere && !keep) {
            children_->freeandshift(i);
        } else {
            ++i;
        }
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
    std::string suffix = std::to_string(counter);
    if (suffix.size() < 4) {
        suffix.insert(0, 4 - suffix.size(), '0');
    }
    suffix.insert(0, "_");
    const size_t dot = name_.rfind('.');
    if (dot == std::string::npos) {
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
    if (!children_) {
        return false;
    }
    uint32_t counter = 1;
    for (uint32_t i = 0; i + 1 < children_->count(); ++i) {
        if (checkCancel()) {
            return true;
        }
        TVolumeItem* a = children_->get(i);
        TVolumeItem* b = children_->get(i + 1);
        if (a != nullptr && b != nullptr && compareVolumeItems(a, b, false, false, false) == 0) {
            a->renameForUniqueness(counter);
            ++counter;
        } else {
            counter = 1;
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

// ---- Counting and saving ---------------------------------------------------------

namespace {

std::string withTrailingDelimiter(std::string path) {
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    return path;
}

// The folder part of a path, with its trailing delimiter ("" without one).
std::string folderPart(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// What the save does after each child, each chunk and each refused file: ask
// whether to stop, then report progress (also when the answer was to stop).
// Once cancelled, neither is asked again.
void progressAndCancelStep(TVolumeItem* sender, TGeneralParams& params) {
    if (params.Cancelled) {
        return;
    }
    if (params.OnCheckCancel) {
        params.Cancelled = params.OnCheckCancel(sender, &params);
    }
    if (params.OnProgress) {
        params.OnProgress(sender, &params);
    }
}

// Writes all count bytes unless the system refuses; the count written.
int64_t writeAll(THandle handle, const uint8_t* data, int64_t count, int& error) {
    int64_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(handle, data + done, static_cast<size_t>(count - done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            break;
        }
        if (n == 0) {
            error = ENOSPC;
            break;
        }
        done += n;
    }
    return done;
}

// Closes the target file on every way out of the copy.
class TFileCloser {
public:
    explicit TFileCloser(THandle handle) : handle_(handle) {}
    ~TFileCloser() { FileCloseUNC(handle_); }
    TFileCloser(const TFileCloser&) = delete;
    TFileCloser& operator=(const TFileCloser&) = delete;

private:
    THandle handle_;
};

}  // namespace

void GetSaveFolderDiskSpace(const std::string& folder, int64_t& total, int64_t& free) {
    total = 0;
    free = 0;
    // A save creates its destination folder only when it writes the first
    // item; until then the file system that will hold it is its parent's.
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    while (!path.empty() && !DirectoryExistsUNC(path)) {
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos) {
            path = ".";
            break;
        }
        path = slash == 0 ? std::string("/") : path.substr(0, slash);
    }
    if (path.empty()) {
        return;
    }
    GetDiskSpaceUNC(path, total, free);
}

void TVolumeItem::calcOverallSize(TCalcOverAllSizeParams& params) {
    params.CurrentItem = this;
    params.CurrentName = name_;
    if (!isContainer()) {
        if (params.OnItemStart) {
            params.OnItemStart(this, &params);
        }
        ++params.FileCount;
        params.TotalBytes += getSize();
        if (params.OnProgress) {
            params.OnProgress(this, &params);
        }
        if (params.OnItemDone) {
            params.OnItemDone(this, &params);
        }
        return;
    }
    uint32_t count = getChildCount(true);
    if (count == 0) {
        addChildren(0, 0);
        count = getChildCount(true);
    }
    for (uint32_t i = 0; i < count; ++i) {
        try {
            if (params.OnItemStart) {
                params.OnItemStart(this, &params);
            }
            TVolumeItem* child = getChild(i, true);
            if (child == nullptr) {
                continue;
            }
            if (child->isContainer()) {
                if (params.Recursive) {
                    ++params.RecursionDepth;
                    if (params.RecursionDepth >= MaxSaveRecursionDepth) {
                        Log(TLogLevel::ERROR,
                            "Maximum recursion depth=%d reached. Going back to level=1.",
                            params.RecursionDepth);
                        params.Unwinding = true;
                        break;
                    }
                    ++params.FolderCount;
                    try {
                        child->calcOverallSize(params);
                    } catch (const std::exception& e) {
                        LogCaught(e);
                    }
                    --params.RecursionDepth;
                    if (params.Unwinding) {
                        if (params.RecursionDepth > 1) {
                            break;
                        }
                        params.Unwinding = false;
                    }
                }
            } else {
                ++params.FileCount;
                params.TotalBytes += child->getSize();
            }
            if (params.finishItem(this, true)) {
                break;
            }
        } catch (const std::exception& e) {
            LogCaught(e);
        }
    }
}

bool TVolumeItem::saveItem(TSaveParams& params) {
    try {
        const std::string target = params.CurrentFolder + MakeValidFileName(name_);
        Log(TLogLevel::INFO, "saveItem: %s", target);
        params.CurrentItem = this;
        params.CurrentName = target;
        return isContainer() ? saveFolder(params, target) : saveFile(params, target);
    } catch (const std::exception& e) {
        ++params.ErrorCount;
        LogCaught(e);
        return false;
    }
}

bool TVolumeItem::saveFolder(TSaveParams& params, const std::string& target) {
    params.CurrentFolder = withTrailingDelimiter(target);
    // Back to the parent's folder on every way out, so the siblings that
    // follow land beside this folder.
    struct TRestoreFolder {
        TSaveParams& params;
        ~TRestoreFolder() {
            std::string folder = params.CurrentFolder;
            if (!folder.empty() && folder.back() == '/') {
                folder.pop_back();
            }
            std::string parent = folderPart(folder);
            if (!parent.empty()) {
                params.CurrentFolder = std::move(parent);
            }
        }
    } restore{params};

    if (!DirectoryExistsUNC(target)) {
        Log(TLogLevel::INFO, "creating dir: %s", target);
        if (!ForceDirectoriesUNC(target)) {
            Log(TLogLevel::ERROR, "error creating dir: %s", target);
            return false;
        }
    }
    if (getChildCount(true) == 0) {
        addChildren(0, 0);
    }
    bool result = true;
    for (uint32_t i = 0; i < getChildCount(true); ++i) {
        ++params.RecursionDepth;
        if (params.RecursionDepth >= MaxSaveRecursionDepth) {
            Log(TLogLevel::ERROR,
                "maximum recursion depth=%d reached. Going back to next item in level 1.",
                params.RecursionDepth);
            params.Unwinding = true;
            result = false;
            break;
        }
        TVolumeItem* child = getChild(i, true);
        if (child != nullptr && (params.Recursive || !child->isContainer())) {
            try {
                child->saveItem(params);
            } catch (const std::exception& e) {
                ++params.ErrorCount;
                result = false;
                LogCaught(e);
            }
        }
        --params.RecursionDepth;
        if (params.Unwinding) {
            if (params.RecursionDepth > 1) {
                result = false;
                break;
            }
            params.Unwinding = false;
        }
        progressAndCancelStep(this, params);
        if (params.Cancelled) {
            result = false;
            break;
        }
    }
    return result;
}

bool TVolumeItem::saveFile(TSaveParams& params, std::string target) {
    for (;;) {
        if (params.OnItemStart) {
            params.OnItemStart(this, &params);
        }
        if (FileExistsUNC(target)) {
            const bool autoRename = (params.Options & ropt_AutoRename) != 0;
            Log(TLogLevel::DEBUG, "file exists; AutoRenameFiles=%d, AutoOverwriteFiles=%d",
                autoRename ? 1 : 0, (params.Options & ropt_AutoOverwrite) != 0 ? 1 : 0);
            if (autoRename) {
                if (!MakeUniqueFileName(target)) {
                    // Writing under the old name would destroy the file there.
                    Log(TLogLevel::ERROR, "no free name for %s; file not saved", target);
                    ++params.ErrorCount;
                    return false;
                }
                Log(TLogLevel::DEBUG, "file auto-renamed to %s", target);
            } else {
                // Without someone to ask, an existing file is kept.
                const TOverwriteAnswer answer =
                    params.OnConfirmOverwrite ? params.OnConfirmOverwrite(this, &params) : oaNo;
                if (answer == oaCancel) {
                    Log(TLogLevel::DEBUG, "overwrite- canceled by user");
                    params.Cancelled = true;
                    return false;
                }
                if (answer == oaNo || answer == oaNoToAll) {
                    Log(TLogLevel::DEBUG, "file skipped by user");
                    return true;
                }
                Log(TLogLevel::DEBUG, "Overwrite confirmed");
            }
        }

        const int64_t size = getSize();
        Log(TLogLevel::DEBUG, "Saving now, file size=%d", size);
        const bool saveMainData = PreSave(target);
        Log(TLogLevel::DEBUG, "PreSave result: %d (1=save main data allowed)",
            saveMainData ? 1 : 0);

        // A size below 0 comes only from a damaged medium: nothing to copy.
        int64_t remaining = std::max<int64_t>(size, 0);
        int64_t bytesRead = 0;
        int64_t bytesWritten = 0;
        bool created = false;
        bool writeError = false;
        int writeErrno = 0;
        if (saveMainData) {
            const THandle handle = FileCreateExclusiveUNC(target);
            if (handle == kInvalidHandle) {
                Log(TLogLevel::ERROR, "Error creating file %s. Wrong path/filename or diskfull.",
                    target);
            } else {
                created = true;
                TFileCloser closer(handle);
                Log(TLogLevel::DEBUG, "TotalBytesProcessed=%d; item size=%d", params.ProcessedBytes,
                    size);
                int64_t offset = 0;
                do {
                    const int64_t chunk = std::min(params.BufferSize, remaining);
                    bytesRead = 0;
                    if (chunk > 0 && params.Buffer != nullptr) {
                        // A reader never hands more than it was asked for to
                        // the write: the buffer ends after chunk bytes.
                        bytesRead = std::min(readFileAt(params.Buffer, chunk, offset), chunk);
                    }
                    if (bytesRead > 0) {
                        bytesWritten = writeAll(handle, params.Buffer, bytesRead, writeErrno);
                        if (bytesWritten < bytesRead) {
                            writeError = true;
                            break;
                        }
                        offset += bytesRead;
                        params.ProcessedBytes += bytesRead;
                        remaining -= bytesRead;
                    }
                    progressAndCancelStep(this, params);
                } while (bytesRead > 0 && remaining > 0 && !params.Cancelled);
                Log(TLogLevel::DEBUG, "Closing file");
            }
        } else {
            remaining = 0;
            params.ProcessedBytes += size;
            progressAndCancelStep(this, params);
        }

        // Only a file whose data is complete counts as saved.
        const bool whole = (created || !saveMainData) && !writeError && remaining == 0;
        if (whole) {
            ++params.ProcessedFiles;
        }

        if (writeError) {
            // The sub-folders walked so far are taken before the question:
            // the answer may move DestinationFolder to a folder of another
            // length.
            const std::string oldDestination = withTrailingDelimiter(params.DestinationFolder);
            const std::string subFolders =
                params.CurrentFolder.compare(0, oldDestination.size(), oldDestination) == 0
                    ? params.CurrentFolder.substr(oldDestination.size())
                    : std::string();
            const int32_t dfRes = checkFreeSpace(params, size);
            Log(TLogLevel::ERROR,
                "Write error occured saving file %s. Ofs=%d/%d. bytesRead=%d, byteswritten=%d. "
                "DiskFull checking: dfRes=%d",
                target, size - remaining, size, bytesRead, bytesWritten, dfRes);
            if (writeErrno != 0) {
                Log(TLogLevel::ERROR, "write error: %s", std::string(std::strerror(writeErrno)));
            }
            if (dfRes == 0) {
                Log(TLogLevel::INFO, "DoCheckDiskFull user result=cancel");
                DeleteFileUNC(target);  // a truncated copy would look saved
                params.Cancelled = true;
                return false;
            }
            const std::string newDestination = withTrailingDelimiter(params.DestinationFolder);
            if (dfRes == 2 && newDestination != oldDestination) {
                // The whole file is written again below the new folder; the
                // piece left on the full volume only takes its space.
                DeleteFileUNC(target);
                params.DestinationFolder = newDestination;
                params.CurrentFolder = newDestination + subFolders;
                target = params.CurrentFolder + MakeValidFileName(name_);
                params.CurrentName = target;
                if (!DirectoryExistsUNC(params.CurrentFolder)) {
                    Log(TLogLevel::INFO, "creating dir: %s", params.CurrentFolder);
                    if (!ForceDirectoriesUNC(params.CurrentFolder)) {
                        Log(TLogLevel::ERROR, "error creating dir: %s", params.CurrentFolder);
                        ++params.ErrorCount;
                        return false;
                    }
                }
                continue;
            }
            // Space after all, or the user goes on with the same full
            // folder: writing again would fail the same way, so the save goes
            // on with the next item. The piece written would pass for the
            // file: it goes.
            Log(TLogLevel::ERROR, "file %s not saved completely; the piece written is removed",
                target);
            DeleteFileUNC(target);
            ++params.ErrorCount;
            return false;
        }

        if (created && !whole && params.Cancelled) {
            // Cancelled in the middle of the file: a truncated copy would
            // look saved.
            Log(TLogLevel::INFO, "save cancelled; the incomplete file %s is removed", target);
            DeleteFileUNC(target);
            return false;
        }

        if (!whole && !params.Cancelled) {
            // The reader could not give all of the data (or the file could
            // not be made); a partial file stays, it may still be of use.
            if (created) {
                Log(TLogLevel::WARNING, "read error: file %s saved incomplete (%d of %d bytes)",
                    target, size - remaining, size);
            }
            ++params.ErrorCount;
            return false;
        }
        if (!params.Cancelled && whole) {
            Log(TLogLevel::DEBUG, "PostSave");
            PostSave(target);
        }
        return !params.Cancelled;
    }
}

int32_t TVolumeItem::checkFreeSpace(TSaveParams& params, int64_t itemSize) {
    int64_t total = 0;
    int64_t free = 0;
    GetSaveFolderDiskSpace(params.DestinationFolder, total, free);
    if (free >= itemSize) {
        return 1;
    }
    Log(TLogLevel::INFO, "Not enough space: itemSize=%d MB; freeSpace=%d MB; totalSpace=%d MB",
        itemSize >> 20, free / 1048576, total / 1048576);
    const int32_t answer = params.OnCheckDiskSpace ? params.OnCheckDiskSpace(this, &params) : 1;
    return answer == 0 ? 2 : 0;
}

// ---- TDummyVolumeItem ------------------------------------------------------------

void TDummyVolumeItem::loadFromDB(TDBRecordSet& recordSet) {
    if (DBHasRecord(recordSet, dbId_)) {
        TVolumeItem::loadFromDB(recordSet);
    }
}

void TDummyVolumeItem::saveToDB(TDBRecordSet& recordSet, bool newRecord) {
    if (newRecord) {
        dbId_ = DBAppendRecord(recordSet);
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

void TVolumeItemList::calcOverallSize(TCalcOverAllSizeParams& params) {
    for (uint32_t i = 0; i < count(); ++i) {
        if (params.Cancelled) {
            break;
        }
        try {
            TVolumeItem* item = get(i);
            if (item == nullptr) {
                continue;
            }
            if (params.Recursive) {
                item->calcOverallSize(params);
            } else {
                params.TotalBytes += item->getSize();
                if (item->isContainer()) {
                    ++params.FolderCount;
                } else {
                    ++params.FileCount;
                }
            }
        } catch (const std::exception&) {
            // One item that cannot be counted does not stop the others.
        }
    }
}

void TVolumeItemList::saveItems(TSaveParams& params) {
    if (params.DestinationFolder.empty()) {
        // A trailing delimiter would turn it into the file system's root.
        globalLogger().LogFmt(TLogLevel::ERROR, "saveItems: no destination folder");
        return;
    }
    params.DestinationFolder = withTrailingDelimiter(params.DestinationFolder);
    params.CurrentFolder = params.DestinationFolder;
    // Folders make their own place; a file listed at the top needs the
    // destination itself.
    if (!DirectoryExistsUNC(params.DestinationFolder)) {
        globalLogger().LogFmt(TLogLevel::INFO, "creating dir: %s", params.DestinationFolder);
        if (!ForceDirectoriesUNC(params.DestinationFolder)) {
            globalLogger().LogFmt(TLogLevel::ERROR, "error creating dir: %s",
                                  params.DestinationFolder);
            ++params.ErrorCount;
            return;
        }
    }
    for (uint32_t i = 0; i < count() && !params.Cancelled; ++i) {
        try {
            if (TVolumeItem* item = get(i)) {
                item->saveItem(params);
            }
        } catch (const std::exception&) {
            // One item that cannot be saved does not stop the others.
        }
    }
}

// ---- TVolume ---------------------------------------------------------------------

TVolume::TVolume(const char* className, TDisk* disk, TGeneralParams* params)
    : TBaseObject(className), disk_(disk), params_(params) {
    Log(TLogLevel::DEBUG, "Create %x", reinterpret_cast<uintptr_t>(this));
    allocBlockSize_ = disk != nullptr ? disk->getBlockSize() : 0;
}

TVolume::~TVolume() {
    Log(TLogLevel::DEBUG, "Destroy %s (%s)", name_, addressText(this));
    if (rootItem_ != nullptr && ownedRootItem_.get() == rootItem_) {
        // No tree took the root: it goes with the volume.
        std::unique_ptr<TVolumeItem> root = std::move(ownedRootItem_);
        root->volume_ = nullptr;
        rootItem_ = nullptr;
        root.reset();
    }
    if (rootItem_ != nullptr) {
        // The tree stays where its owner holds it; none of its items may keep
        // pointing at this volume.
        std::vector<TVolumeItem*> work{rootItem_};
        while (!work.empty()) {
            TVolumeItem* item = work.back();
            work.pop_back();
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
    if (count < 0 || offset < 0 || __builtin_add_overflow(diskOffset_, offset, &absolute) ||
        absolute > size || count > size - absolute) {
        return false;
    }
    return disk_->read(static_cast<size_t>(count), buffer, static_cast<uint64_t>(absolute));
}

bool TVolume::mount(bool addRootItem) {
    Log(TLogLevel::INFO, "TVolume::mount: addRootItem=%d", addRootItem ? 1 : 0);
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
    if (text.size() > 2) {
        text.resize(text.size() - 2);
    }
    return text;
}

bool TVolume::addMetadataRanges(TRangeCollection& /*ranges*/) {
    return false;
}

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
    DBSetFieldValue(recordSet, "disk_ofs", TDBValue(static_cast<uint64_t>(diskOffset_)));
    DBSetFieldValue(recordSet, "disk_id", TDBValue(diskId_));
    DBSetFieldValue(recordSet, "name", TDBValue(name_));
    DBSetFieldValue(recordSet, "firstallocblockofs", TDBValue(firstAllocBlockOffset_));
    DBSetFieldValue(recordSet, "allocblocksize", TDBValue(allocBlockSize_));
    DBSetFieldValue(recordSet, "volstatus", TDBValue(static_cast<int64_t>(flags_)));
}

void TVolume::setDiskOffset(int64_t offset) {
    if (offset < 0 || (disk_ != nullptr && offset >= disk_->getSize())) {
        Log(TLogLevel::ERROR, "setDiskOffset - offset out of disk range! (%d)", offset);
        return;
    }
    diskOffset_ = offset;
}

void TVolume::setFlags(TVolumeFlags mask, bool on) {
    flags_ = on ? (flags_ | mask) : (flags_ & ~mask);
}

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
        rootItem_->ClassName(), addressText(rootItem_));
    return rootItem_;
}

std::unique_ptr<TVolumeItem> TVolume::releaseRootItem() {
    return std::move(ownedRootItem_);
}

}  // namespace kv
