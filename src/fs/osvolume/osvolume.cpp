/*
 * Shows a mounted disk as a tree built from ordinary folder and file calls. mount makes the root
 * item for the mount point and stamps it with the mount point's device number. From there
 * addChildren lists one folder at a time, hands the device number on to each child and goes deeper
 * until the requested level is reached. readFileAt opens an item by its path on demand and keeps
 * the descriptor for the reads that follow. A wipe of an item from another volume enters through
 * wipeThroughOS, which builds a temporary item outside the tree.
 */
#include "fs/osvolume/osvolume.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

#include "disks/disks.h"
#include "engine/recoverymounter.h"
#include "foundation/unicodestream.h"

namespace kv {

namespace {

// An empty path stays empty, so an unknown mount point does not turn into "/". "/mnt/a" becomes
// "/mnt/a/", and a path that already ends in "/" is unchanged.
std::string withSlash(std::string path) {
    if (!path.empty() && path.back() != '/') {
        path += '/';
    }
    return path;
}

// The device of a path itself (a link is not followed); 0 when it cannot be
// examined.
dev_t deviceOf(const std::string& path) {
    // The 0 doubles as "not known", so callers have to decide what it means before they compare it
    // with a real device number.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

// Throws the stored exception again to reach its type. The pointer must not be null, so call this
// from within a catch block with std::current_exception().
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

struct TDirEntry {
    std::string name;
    struct stat st;
};

// The entries of a folder, sorted by name, each examined without following
// a link. False when the folder cannot be opened.
bool listFolder(const std::string& folder, std::vector<TDirEntry>& entries) {
    // O_DIRECTORY lets the open itself refuse anything but a folder, so nothing can be swapped in
    // between a check and the use.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // On success the stream takes over the descriptor and closedir closes it; on failure it still
    // belongs to this function and must be closed here.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        TDirEntry found{name, {}};
        // Looked up relative to the opened folder, so the result fits this folder even if its path
        // is renamed meanwhile. An entry that vanished since readdir returned it is left out.
        if (::fstatat(::dirfd(dir), entry->d_name, &found.st, AT_SYMLINK_NOFOLLOW) == 0) {
            entries.push_back(std::move(found));
        }
    }
    ::closedir(dir);
    // Compares bytes, not letters of a language: "B" comes before "a". The order no longer depends
    // on how the file system stores its entries.
    std::sort(entries.begin(), entries.end(),
              [](const TDirEntry& a, const TDirEntry& b) { return a.name < b.name; });
    return true;
}

}  // namespace

// ---- Volume ---------------------------------------------------------------------------

TOSVolume::TOSVolume(TDisk* disk, TGeneralParams* params) : TVolume("TOSVolume", disk, params) {
    try {
        name_ = disk != nullptr ? disk->getName() : std::string();
        if (name_.empty() && disk != nullptr) {
            name_ = disk->getMountPoint();
            // Stops at one character so that "/" survives as a name; "/media/usb/" becomes
            // "/media/usb".
            while (name_.size() > 1 && name_.back() == '/') {
                name_.pop_back();
            }
        }
    } catch (...) {
        Log(TLogLevel::ERROR, "TOSVolume.Create: EXCEPTION occured: %s at address: %p",
            describe(std::current_exception()), static_cast<const void*>(this));
    }
}

TOSVolume::~TOSVolume() {
    if (ownedRoot_) {
        // Ownership is given up first because the smart pointer would otherwise delete the root in
        // every case. The test below compares addresses before it calls getParent, since a root
        // that was already freed must not be dereferenced.
        TOSVolumeItem* root = ownedRoot_.release();
        // A root that a tree took stays with that tree; one the tree already
        // freed is no longer the volume's root.
        if (rootItem_ == root && root->getParent() == nullptr) {
            std::unique_ptr<TOSVolumeItem> drop(root);
        }
    }
}

bool TOSVolume::isAllocationBlockUsed(int64_t /*block*/) {
    return false;
}

bool TOSVolume::mount(bool addRootItem) {
    // The base result stands only when the disk has no mount point path or an exception cuts the
    // steps below short; otherwise the folder test replaces it.
    bool result = TVolume::mount(addRootItem);
    try {
        Log(TLogLevel::INFO, "TOSVolume::mount entered");
        std::string path = disk_ != nullptr ? disk_->getMountPoint() : std::string();
        if (path != "/") {
            path = withSlash(path);
        }
        Log(TLogLevel::INFO, "diskPath=%s", path);
        if (!path.empty()) {
            // An existing root is kept, so mounting again does not replace an item that a tree may
            // already hold.
            if (addRootItem && rootItem_ == nullptr) {
                ownedRoot_ = std::make_unique<TOSVolumeItem>(name_, path, this, true, 0);
                // Must be set before the root is listed, because addChildren copies the number
                // from parent to child. A 0 here switches the device checks off for the whole
                // tree.
                ownedRoot_->setRootDevice(deviceOf(path));
                // Not through setRootItem: the root stands for the mount
                // point itself, not for a file system's root entry.
                rootItem_ = ownedRoot_.get();
            }
            result = DirectoryExistsUNC(path);
        }
    } catch (...) {
        Log(TLogLevel::ERROR, "TOSVolume.mount: EXCEPTION occured: %s at address: %p",
            describe(std::current_exception()), static_cast<const void*>(this));
    }
    // Placed after the try block so that the flag matches the returned result after an exception
    // too.
    setFlags(flag_mountSuccess, result);
    Log(TLogLevel::DEBUG, "TOSVolume::mount done, result=%d (1=success)", result ? 1 : 0);
    return result;
}

// ---- Items ----------------------------------------------------------------------------

TOSVolumeItem::TOSVolumeItem(const std::string& name, const std::string& path, TVolume* volume,
                             bool isContainer, int64_t itemSize)
    : TVolumeItem("TOSVolumeItem", name, volume, isContainer),
      size(itemSize),
      file_path(withSlash(path)) {}

TOSVolumeItem::~TOSVolumeItem() {
    CloseHandle();
}

void TOSVolumeItem::getDBSchema(TSchemaType& schema) {
    AddSchemaEntries(schema,
                     {{"change_date", sftUInt32}, {"size", sftInt64}, {"file_path", sftString}});
    TVolumeItem::getDBSchema(schema);
}

void TOSVolumeItem::loadFromDB(TDBRecordSet& recordSet) {
    TDBValue value;
    // Every call reuses the same value, so a result must be converted before the next call. The
    // reset keeps the previous field's content from showing through if the lookup leaves the value
    // untouched.
    auto field = [&](const char* name) -> const TDBValue& {
        value = TDBValue();
        DBGetFieldValue(recordSet, name, value);
        return value;
    };
    change_date = static_cast<uint32_t>(DBValueAsUInt64(field("change_date")));
    size = DBValueAsInt64(field("size"));
    TVolumeItem::loadFromDB(recordSet);
}

void TOSVolumeItem::saveToDB(TDBRecordSet& recordSet, bool newRecord) {
    DBSetFieldValue(recordSet, "change_date", TDBValue(change_date));
    DBSetFieldValue(recordSet, "size", TDBValue(size));
    DBSetFieldValue(recordSet, "file_path", TDBValue(file_path));
    TVolumeItem::saveToDB(recordSet, newRecord);
}

// The constructor made file_path end in "/", so plain joining is enough: "/mnt/a/" and "b.txt"
// give "/mnt/a/b.txt".
std::string TOSVolumeItem::getOSPath() const {
    return file_path + getSourceName();
}

// Compares identity, so a temporary item outside the tree, such as the one in wipeThroughOS, does
// not count as the root.
bool TOSVolumeItem::isVolumeRoot() const {
    return volume_ != nullptr && volume_->getRootItem() == this;
}

// A root's file_path is the mount point itself. Adding its name, which is the volume's label,
// would lead to a path that need not exist.
std::string TOSVolumeItem::folderPath() const {
    return isVolumeRoot() ? file_path : withSlash(getOSPath());
}

// An item holds at most one descriptor, so asking for the other mode closes the present one first.
// Failure is reported only by FileHandle staying -1, which the caller must test.
void TOSVolumeItem::AutoOpenHandle(int32_t mode) {
    if (FileHandle != -1 && HandleMode == mode) {
        return;
    }
    CloseHandle();
    const std::string path = getOSPath();
    // Never through a link, never a device or pipe that could block.
    const int flags =
        (mode == 1 ? O_WRONLY : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    const int fd = ::open(path.c_str(), flags);
    struct stat st {};
    // The checks ask the descriptor, not the path, so they apply to the very file that was opened.
    // A pipe gets past the open because of O_NONBLOCK and is refused here as not regular.
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
                    (rootDevice_ != 0 && st.st_dev != rootDevice_))) {
        ::close(fd);
    } else if (fd >= 0) {
        FileHandle = fd;
        HandleMode = mode;
    }
    if (FileHandle == -1) {
        Log(TLogLevel::ERROR, "TOSVolumeItem.AutoOpenHandle: error creating handle for %s", path);
    }
}

void TOSVolumeItem::CloseHandle() {
    if (FileHandle != -1) {
        ::close(FileHandle);
        // Makes a second call harmless; a stale number could by then belong to another open file.
        FileHandle = -1;
        HandleMode = 0;
    }
}

// Returns the number of bytes read. A failure gives 0 just like the end of the file, so a caller
// cannot tell the two apart.
int64_t TOSVolumeItem::readFileAt(void* buffer, int64_t count, int64_t offset) {
    if (isContainer() || buffer == nullptr || count <= 0 || offset < 0) {
        return 0;
    }
    try {
        AutoOpenHandle(0);
        if (FileHandle == -1) {
            return 0;
        }
        const ssize_t got = ::pread(FileHandle, buffer, static_cast<size_t>(count), offset);
        // The end of the file, or of what the listing saw of it: the next
        // read of this item, if any, opens it again.
        if (got < count || offset + got >= size) {
            CloseHandle();
        }
        return got > 0 ? got : 0;
    } catch (...) {
        return 0;
    }
}

bool TOSVolumeItem::PreSave(const std::string& fileName) {
    // True leaves the saving of the data to the caller, as for any item that is not a link.
    if (!link_) {
        return true;
    }
    const std::string source = getOSPath();
    // readlink cuts a long target without an error and adds no closing zero. A completely filled
    // buffer is therefore taken as too long, and the text below is built with an explicit length.
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t length = ::readlink(source.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<size_t>(length) >= target.size()) {
        const std::string why = length < 0 ? std::strerror(errno) : "target too long";
        throw std::runtime_error("link " + source + " not saved: its target cannot be read (" +
                                 why + ")");
    }
    // The save made an empty file under the name, or the user let it
    // overwrite what is there: the link takes its place.
    struct stat st {};
    // symlink does not replace an existing name, so it has to be cleared first. A folder is left
    // alone; the symlink call then fails and raises.
    if (::lstat(fileName.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        ::unlink(fileName.c_str());
    }
    const std::string text(target.data(), static_cast<size_t>(length));
    if (::symlink(text.c_str(), fileName.c_str()) != 0) {
        // Copied at once, because building the message could change errno.
        const std::string why = std::strerror(errno);
        throw std::runtime_error("link " + source + " not saved as " + fileName + ": " + why);
    }
    Log(TLogLevel::INFO, "link saved: %s -> %s", fileName, text);
    return false;
}

// Called with 0 and 0 it lists just this folder; with 0 and 1 it also lists the folders directly
// inside. The return value only says whether the item is a container, so a folder that could not
// be listed gives true as well.
bool TOSVolumeItem::addChildren(int32_t level, int32_t maxLevel) {
    if (!isContainer()) {
        return false;
    }
    Log(TLogLevel::DEBUG, "====== TOSVolumeItem.addChildren called for: %s ", name_);
    const std::string folder = folderPath();
    try {
        std::vector<TDirEntry> entries;
        // A folder that cannot be examined yields 0, which differs from a known root device, so it
        // is not entered either.
        if (rootDevice_ != 0 && deviceOf(folder) != rootDevice_) {
            Log(TLogLevel::INFO, "%s lies on another device; not entered", folder);
        } else if (listFolder(folder, entries)) {
            for (const TDirEntry& entry : entries) {
                auto child = std::make_unique<TOSVolumeItem>(
                    entry.name, folder, volume_, S_ISDIR(entry.st.st_mode),
                    S_ISDIR(entry.st.st_mode) ? 0 : entry.st.st_size);
                // The field is unsigned, so a time before 1970 is stored as 0 instead of wrapping
                // to a date far in the future.
                child->change_date = static_cast<uint32_t>(std::max<int64_t>(entry.st.st_mtime, 0));
                child->rootDevice_ = rootDevice_;
                child->link_ = S_ISLNK(entry.st.st_mode);
                // The child is moved away here, so its device and link mark are set beforehand and
                // only the returned pointer is used afterwards.
                TOSVolumeItem* added = addNewChild(std::move(child));
                if (added == nullptr) {
                    continue;
                }
                Log(TLogLevel::DEBUG, "TOSVolumeItem.addChildren: item %s added", entry.name);
                if (level < maxLevel) {
                    added->addChildren(level + 1, maxLevel);
                }
            }
            // Runs after the loop because a clash can be judged only once all siblings are
            // present.
            makeLoadedChildNamesUnique();
        }
    } catch (...) {
        Log(TLogLevel::ERROR, "TOSVolumeItem.addChildren: EXCEPTION occured: %s at address: %p",
            describe(std::current_exception()), static_cast<const void*>(this));
    }
    Log(TLogLevel::DEBUG, "====== TOSVolumeItem.addChildren done");
    TVolumeItem::addChildren(level, maxLevel);
    return true;
}

// ---- Registration ---------------------------------------------------------------------

namespace {

// The base item wipe: the live item wrapped in an OS item for its path.
int32_t wipeThroughOS(TVolumeItem& item, const std::string& path, TWipeParams& params) {
    // "/mnt/a/b.txt" splits at index 6 into "/mnt/a/" and "b.txt". A path that ends in "/" has no
    // name to wipe and is refused.
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash + 1 >= path.size()) {
        return oswNotWiped;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || st.st_mtime <= 0) {
        globalLogger().LogFmt(TLogLevel::ERROR, "Cannot wipe %s with OS methods: not found.", path);
        return oswNotWiped;
    }
    const std::string mountPoint =
        item.getVolume() != nullptr && item.getVolume()->getDisk() != nullptr
            ? item.getVolume()->getDisk()->getMountPoint()
            : std::string();
    // Lives only for this call and never joins the tree. The wipe callbacks receive this wrapper,
    // not the live item.
    TOSVolumeItem wrapper(path.substr(slash + 1), path.substr(0, slash + 1), item.getVolume(),
                          S_ISDIR(st.st_mode), S_ISREG(st.st_mode) ? st.st_size : 0);
    wrapper.change_date = static_cast<uint32_t>(st.st_mtime);
    wrapper.setRootDevice(deviceOf(mountPoint));
    // Stricter than the tree, where 0 means unchecked: without a known device for the mount point
    // nothing is wiped.
    if (wrapper.getRootDevice() == 0 || st.st_dev != wrapper.getRootDevice()) {
        globalLogger().LogFmt(TLogLevel::ERROR,
                              "Cannot wipe %s with OS methods: it is not on the volume's device.",
                              path);
        return oswNotWiped;
    }
    const int32_t code = wrapper.wipe(params);
    // The wrapper is about to go, so its outcome is carried over to the live item.
    item.setStatus(WIPED, wrapper.hasStatus(WIPED));
    return code;
}

}  // namespace

void registerOSFileSystem() {
    registerVolumeFactory(fsOS, [](TDisk* disk, TGeneralParams* params) {
        return std::make_unique<TOSVolume>(disk, params);
    });
    registerOSItemWipe(wipeThroughOS);
}

}  // namespace kv
