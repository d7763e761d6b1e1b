#include "engine/savepath.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <vector>

#include "disks/disks.h"
#include "disks/imagedisk.h"
#include "platform/mounttable.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

// Links followed while resolving one path before giving up (the kernel's
// own limit).
constexpr int kMaxLinks = 40;
// Loop devices whose file lies on another loop device's file system, and so
// on: followed this deep.
constexpr int kMaxStorageDepth = 8;
// Disks reading from disks (partitions of partitions): followed this far.
constexpr int kMaxDiskHops = 16;

std::deque<std::string> splitPath(const std::string& path) {
    std::deque<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start) {
            parts.push_back(path.substr(start, end - start));
        }
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    return parts;
}

std::string joinPath(const std::vector<std::string>& parts, size_t count) {
    if (count == 0) {
        return "/";
    }
    std::string path;
    for (size_t i = 0; i < count; ++i) {
        path += "/" + parts[i];
    }
    return path;
}

bool statDevice(const std::string& path, dev_t& device) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    device = st.st_dev;
    return true;
}

bool statBlockNode(const std::string& node, dev_t& device) {
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        return false;
    }
    device = st.st_rdev;
    return true;
}

// The file behind a loop device as the kernel holds it (device and inode
// need no path, which may have been moved or be given under another name);
// the file sysfs names when the device cannot be asked.
bool loopFileIdentity(const std::string& kernelName, const std::string& backingFile, dev_t& device,
                      ino_t& inode) {
    const std::string node = DeviceNodePath(kernelName);
    const int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        loop_info64 info{};
        const bool asked = ::ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
        ::close(fd);
        if (asked) {
            device = static_cast<dev_t>(info.lo_device);
            inode = static_cast<ino_t>(info.lo_inode);
            return true;
        }
    }
    struct stat st {};
    if (backingFile.empty() || ::stat(backingFile.c_str(), &st) != 0) {
        return false;
    }
    device = st.st_dev;
    inode = st.st_ino;
    return true;
}

template <typename T>
bool anyShared(const std::set<T>& a, const std::set<T>& b) {
    return std::any_of(a.begin(), a.end(), [&](const T& x) { return b.count(x) > 0; });
}

// Whether the mount point holds the path: equal, or followed by "/" in it.
bool mountPointHolds(const std::string& mountPoint, const std::string& path) {
    if (mountPoint == "/") {
        return !path.empty() && path[0] == '/';
    }
    return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
           (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

}  // namespace

std::string KernelNameOfDevicePath(const std::string& devicePath) {
    static const std::string prefix = "/dev/";
    if (devicePath.size() <= prefix.size() || devicePath.compare(0, prefix.size(), prefix) != 0) {
        return {};
    }
    std::string name = devicePath.substr(prefix.size());
    std::replace(name.begin(), name.end(), '/', '!');
    return name;
}

bool PathBeginsWithMountPoint(const std::string& path, const std::string& mountPoint) {
    if (mountPoint.empty() || path.size() < mountPoint.size()) {
        return false;
    }
    for (size_t i = 0; i < mountPoint.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(path[i])) !=
            std::tolower(static_cast<unsigned char>(mountPoint[i]))) {
            return false;
        }
    }
    return true;
}

bool IsSavePathSafe(const std::string& path, TDisk* medium, const TSavePathProbe& probe) {
    if (medium == nullptr) {
        return true;
    }
    TSavePathChecker checker(probe);
    const std::optional<bool> onMedium = checker.landsOnSource(path, SaveSourceOfDisk(medium));
    if (onMedium.has_value()) {
        return !*onMedium;
    }
    // The devices cannot be told apart: only the text of the path.
    const std::string mountPoint = medium->getMountPoint();
    return mountPoint.empty() || !PathBeginsWithMountPoint(path, mountPoint);
}

std::string ResolveSavePath(const std::string& path, std::string* existingPart) {
    if (existingPart != nullptr) {
        existingPart->clear();
    }
    if (path.empty()) {
        return {};
    }
    std::string absolute = path;
    if (absolute[0] != '/') {
        std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
        if (!cwd) {
            return {};
        }
        absolute = std::string(cwd.get()) + "/" + absolute;
    }
    std::deque<std::string> pending = splitPath(absolute);
    std::vector<std::string> resolved;
    // Once a part is missing, what follows it cannot be a link: it is taken
    // as written.
    bool missing = false;
    size_t existingCount = 0;
    int links = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == ".") {
            continue;
        }
        if (part == "..") {
            if (!resolved.empty()) {
                resolved.pop_back();
                existingCount = std::min(existingCount, resolved.size());
            }
            continue;
        }
        if (missing) {
            resolved.push_back(std::move(part));
            continue;
        }
        const std::string candidate =
            joinPath(resolved, resolved.size()) + (resolved.empty() ? "" : "/") + part;
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) != 0) {
            missing = true;
            resolved.push_back(std::move(part));
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMaxLinks) {
                return {};  // a loop of links
            }
            std::error_code ec;
            const fs::path target = fs::read_symlink(candidate, ec);
            if (ec) {
                return {};
            }
            // The target's parts take the link's place; an absolute target
            // starts again from the root.
            std::deque<std::string> targetParts = splitPath(target.string());
            pending.insert(pending.begin(), targetParts.begin(), targetParts.end());
            if (target.is_absolute()) {
                resolved.clear();
                existingCount = 0;
            }
            continue;
        }
        resolved.push_back(std::move(part));
        existingCount = resolved.size();
    }
    if (existingPart != nullptr) {
        *existingPart = joinPath(resolved, existingCount);
    }
    return joinPath(resolved, resolved.size());
}

bool IsDiskTargetSafe(TDisk* target, const TSaveSource& source, const TSavePathProbe& probe) {
    if (target == nullptr) {
        return true;
    }
    const std::string name = KernelNameOfDevicePath(target->getInnermostDisk()->getDevicePath());
    if (name.empty()) {
        return true;
    }
    TSavePathChecker checker(probe);
    return !checker.deviceHoldsSource(name, source).value_or(false);
}

std::optional<TDanglingLink> DanglingLinkOnPath(const std::string& path) {
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start) {
            // The part as the system reaches it, through the links before it.
            const std::string part = path.substr(0, end);
            struct stat st {};
            if (::lstat(part.c_str(), &st) != 0) {
                return std::nullopt;  // missing: made when the save begins
            }
            if (S_ISLNK(st.st_mode) && ::stat(part.c_str(), &st) != 0 &&
                (errno == ENOENT || errno == ENOTDIR)) {
                std::error_code ec;
                const fs::path target = fs::read_symlink(part, ec);
                return TDanglingLink{part, ec ? std::string() : target.string()};
            }
        }
        if (slash == std::string::npos) {
            return std::nullopt;
        }
        start = slash + 1;
    }
}

TSaveSource SaveSourceOfDisk(TDisk* disk) {
    TSaveSource source;
    if (disk == nullptr) {
        return source;
    }
    source.mountPoint = disk->getMountPoint();
    TDisk* d = disk->getInnermostDisk();
    for (int hops = 0; d != nullptr && hops < kMaxDiskHops; ++hops) {
        if (const auto* image = dynamic_cast<const TImageDisk*>(d)) {
            source.imageFile = image->fileName;
            break;
        }
        const std::string name = KernelNameOfDevicePath(d->getDevicePath());
        if (!name.empty()) {
            source.deviceName = name;
            break;
        }
        // A partition found on a disk reads from that disk.
        if (d->parentDisk() == nullptr || d->parentDisk() == d) {
            break;
        }
        d = d->parentDisk()->getInnermostDisk();
    }
    return source;
}

// ---- TSavePathChecker ----------------------------------------------------------------

TSavePathChecker::TSavePathChecker(TSavePathProbe probe) : probe_(std::move(probe)) {
    if (!probe_.fileSystemDevice) {
        probe_.fileSystemDevice = statDevice;
    }
    if (!probe_.blockNodeDevice) {
        probe_.blockNodeDevice = statBlockNode;
    }
    if (!probe_.loopFileIdentity) {
        probe_.loopFileIdentity = loopFileIdentity;
    }
}

bool TSavePathChecker::listDevices() {
    if (!listed_) {
        listed_ = true;
        TPlatform platform;
        platform.paths = probe_.paths;
        devices_ = EnumerateBlockDevices(platform);
        listOk_ = devices_.error == 0;
        for (const TBlockDeviceInfo& info : devices_.disks) {
            byName_[info.name] = &info;
            byNumber_[info.device] = &info;
        }
        for (const TBlockDeviceInfo& info : devices_.partitions) {
            byName_[info.name] = &info;
            byNumber_[info.device] = &info;
        }
    }
    return listOk_;
}

const TBlockDeviceInfo* TSavePathChecker::deviceByName(const std::string& kernelName) {
    if (!listDevices()) {
        return nullptr;
    }
    const auto it = byName_.find(kernelName);
    return it == byName_.end() ? nullptr : it->second;
}

const TBlockDeviceInfo* TSavePathChecker::deviceByNumber(dev_t device) {
    if (!listDevices()) {
        return nullptr;
    }
    const auto it = byNumber_.find(device);
    return it == byNumber_.end() ? nullptr : it->second;
}

const TBlockDeviceInfo* TSavePathChecker::deviceOfMountSource(const std::string& source) {
    const std::string name = KernelNameOfDevicePath(source);
    if (name.empty()) {
        return nullptr;  // "tmpfs", "proc", a network share
    }
    if (const TBlockDeviceInfo* info = deviceByName(name)) {
        return info;
    }
    // Another name of the node ("/dev/mapper/x", "/dev/disk/by-uuid/...").
    dev_t device = 0;
    return probe_.blockNodeDevice(source, device) ? deviceByNumber(device) : nullptr;
}

void TSavePathChecker::addStorage(const std::string& kernelName, std::set<std::string>& storage,
                                  int depth, bool followLoopFiles) {
    if (!storage.insert(kernelName).second) {
        return;
    }
    const TBlockDeviceInfo* info = deviceByName(kernelName);
    if (info == nullptr) {
        return;  // a device underneath that the listing leaves out
    }
    if (!info->parentName.empty()) {
        addStorage(info->parentName, storage, depth, followLoopFiles);
    } else {
        // The devices a mapped or RAID device is built on.
        const fs::path slaves = fs::path(probe_.paths.sysfsRoot) / "block" / kernelName / "slaves";
        std::error_code ec;
        for (fs::directory_iterator it(slaves, ec), end; !ec && it != end; it.increment(ec)) {
            addStorage(it->path().filename().string(), storage, depth, followLoopFiles);
        }
    }
    if (followLoopFiles && !info->backingFile.empty() && depth < kMaxStorageDepth) {
        if (auto file = storageOfPathAt(info->backingFile, depth + 1)) {
            storage.insert(file->begin(), file->end());
        }
    }
}

std::optional<std::set<std::string>> TSavePathChecker::storageOfDevice(
    const std::string& kernelName) {
    if (deviceByName(kernelName) == nullptr) {
        return std::nullopt;
    }
    std::set<std::string> storage;
    addStorage(kernelName, storage, 0, false);
    return storage;
}

std::optional<std::set<std::string>> TSavePathChecker::storageOfPath(const std::string& path) {
    return storageOfPathAt(path, 0);
}

std::optional<std::set<std::string>> TSavePathChecker::storageOfPathAt(const std::string& path,
                                                                       int depth) {
    std::string existing;
    const std::string resolved = ResolveSavePath(path, &existing);
    dev_t device = 0;
    if (existing.empty() || !probe_.fileSystemDevice(existing, device) || !listDevices()) {
        return std::nullopt;
    }
    std::set<std::string> storage;
    if (const TBlockDeviceInfo* info = deviceByNumber(device)) {
        addStorage(info->name, storage, depth, true);
        return storage;
    }
    // File systems that number their files with a device of their own
    // (btrfs, FUSE) show it in the mount table together with the device they
    // were mounted from.
    const std::vector<TMountEntry> mounts = ReadMountTable(probe_.paths.mountInfo);
    bool shown = false;
    for (const TMountEntry& mount : mounts) {
        if (mount.device != device) {
            continue;
        }
        shown = true;
        if (const TBlockDeviceInfo* info = deviceOfMountSource(mount.source)) {
            addStorage(info->name, storage, depth, true);
            return storage;
        }
    }
    if (shown) {
        return storage;  // mounted from no block device
    }
    // A device number the table does not show (a btrfs subvolume): the file
    // system mounted deepest on the path's way holds it.
    const TMountEntry* holder = nullptr;
    for (const TMountEntry& mount : mounts) {
        if (mountPointHolds(mount.mountPoint, resolved) &&
            (holder == nullptr || mount.mountPoint.size() >= holder->mountPoint.size())) {
            holder = &mount;
        }
    }
    if (holder == nullptr) {
        return std::nullopt;
    }
    if (const TBlockDeviceInfo* info = deviceOfMountSource(holder->source)) {
        addStorage(info->name, storage, depth, true);
    }
    return storage;
}

std::set<std::pair<dev_t, ino_t>> TSavePathChecker::loopFilesOf(
    const std::set<std::string>& storage) {
    std::set<std::pair<dev_t, ino_t>> files;
    for (const std::string& name : storage) {
        const TBlockDeviceInfo* info = deviceByName(name);
        dev_t device = 0;
        ino_t inode = 0;
        if (info != nullptr && !info->backingFile.empty() &&
            probe_.loopFileIdentity(name, info->backingFile, device, inode)) {
            files.insert({device, inode});
        }
    }
    return files;
}

std::optional<std::string> TSavePathChecker::sourceDeviceName(const TSaveSource& source) {
    if (!source.deviceName.empty() || source.imageFile.empty()) {
        return source.deviceName;
    }
    // An "image" that is a device node is that device.
    dev_t node = 0;
    if (!probe_.blockNodeDevice(source.imageFile, node)) {
        return std::string();
    }
    const TBlockDeviceInfo* info = deviceByNumber(node);
    if (info == nullptr) {
        return std::nullopt;
    }
    return info->name;
}

std::optional<bool> TSavePathChecker::landsOnSource(const std::string& path,
                                                    const TSaveSource& source) {
    const std::optional<std::string> named = sourceDeviceName(source);
    if (!named) {
        return std::nullopt;
    }
    const std::string& deviceName = *named;
    if (deviceName.empty() && !source.imageFile.empty()) {
        const std::string destination = ResolveSavePath(path);
        if (destination.empty()) {
            return std::nullopt;
        }
        if (destination == ResolveSavePath(source.imageFile)) {
            return true;
        }
        // Another name of the same file (a hard link).
        struct stat a {};
        struct stat b {};
        if (::stat(source.imageFile.c_str(), &b) != 0) {
            return false;
        }
        if (::stat(destination.c_str(), &a) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
            return true;
        }
        // A file system on a loop device of the image: writing into it
        // writes into the image.
        const auto storage = storageOfPath(path);
        return storage.has_value() && loopFilesOf(*storage).count({b.st_dev, b.st_ino}) > 0;
    }
    if (deviceName.empty()) {
        return std::nullopt;
    }
    const auto medium = storageOfDevice(deviceName);
    if (!medium) {
        return std::nullopt;
    }
    const auto destination = storageOfPath(path);
    if (!destination) {
        return std::nullopt;
    }
    if (anyShared(*destination, *medium)) {
        return true;
    }
    // A loop device reads its file: a file system on another loop device of
    // the same file is the medium too.
    return anyShared(loopFilesOf(*destination), loopFilesOf(*medium));
}

bool TSavePathChecker::loopFileStoredOn(const std::set<std::string>& storage,
                                        const std::string& kernelName) {
    for (const std::string& name : storage) {
        const TBlockDeviceInfo* info = deviceByName(name);
        if (info == nullptr || info->backingFile.empty()) {
            continue;
        }
        const auto stored = storageOfPath(info->backingFile);
        if (stored && stored->count(kernelName) > 0) {
            return true;
        }
    }
    return false;
}

std::optional<bool> TSavePathChecker::deviceHoldsSource(const std::string& kernelName,
                                                        const TSaveSource& source) {
    const auto target = storageOfDevice(kernelName);
    if (!target) {
        return std::nullopt;
    }
    const std::set<std::pair<dev_t, ino_t>> targetFiles = loopFilesOf(*target);
    const std::optional<std::string> named = sourceDeviceName(source);
    if (!named) {
        return std::nullopt;
    }
    const std::string& deviceName = *named;
    if (deviceName.empty() && !source.imageFile.empty()) {
        struct stat image {};
        if (::stat(source.imageFile.c_str(), &image) != 0) {
            return std::nullopt;
        }
        // A loop device over the image file is the image; a device the
        // image's file system lies on holds it.
        if (targetFiles.count({image.st_dev, image.st_ino}) > 0) {
            return true;
        }
        const auto stored = storageOfPath(source.imageFile);
        if (!stored) {
            return std::nullopt;
        }
        return stored->count(kernelName) > 0;
    }
    if (deviceName.empty()) {
        return std::nullopt;
    }
    const auto medium = storageOfDevice(deviceName);
    if (!medium) {
        return std::nullopt;
    }
    // The same device, a partition of the other, a device built on the
    // other, two loop devices over one file, or a loop device whose file is
    // stored on the other.
    return medium->count(kernelName) > 0 || target->count(deviceName) > 0 ||
           anyShared(loopFilesOf(*medium), targetFiles) || loopFileStoredOn(*target, deviceName) ||
           loopFileStoredOn(*medium, kernelName);
}

std::optional<bool> TSavePathChecker::liesOnDevice(const std::string& path,
                                                   const std::string& kernelName) {
    if (deviceByName(kernelName) == nullptr) {
        return std::nullopt;
    }
    const auto destination = storageOfPath(path);
    if (!destination) {
        return std::nullopt;
    }
    return destination->count(kernelName) > 0;
}

}  // namespace kv
