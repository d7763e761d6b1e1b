/*
 * Builds the list of disks and partitions from the sysfs tree, with extra details from udev, and
 * works out which of them the running system depends on. EnumerateBlockDevices reads each disk
 * directory first, then the partition directories inside it, which take several values from the
 * disk. Only when the list is complete does markSystemDevices go over it, matching devices by
 * number against the mount and swap tables. Missing attributes read as empty text, so each caller
 * decides whether an entry can do without one. PartitionStartBytes works apart from the list and
 * looks up one device directly.
 */
#include "platform/sysfs.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/mounttable.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kSysfsUnit = 512;

std::string trim(const std::string& s) {
    const size_t first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    const size_t last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// The first line of a sysfs attribute, trimmed; empty when it is missing.
std::string readAttr(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return trim(line);
}

// Accepts only an attribute that is a decimal number from end to end: "2048" passes, while an
// empty one or "2048 kB" gives false. With trailing text value has already been overwritten, so
// callers must not use it after false.
bool readNumber(const fs::path& path, uint64_t& value) {
    const std::string text = readAttr(path);
    if (text.empty()) {
        return false;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// Splits the "major:minor" form of a dev attribute, so "8:1" becomes makedev(8, 1). device is
// untouched when either half fails to parse.
bool readDeviceNumber(const fs::path& path, dev_t& device) {
    const std::string text = readAttr(path);
    const size_t colon = text.find(':');
    unsigned major = 0;
    unsigned minor = 0;
    if (colon == std::string::npos ||
        std::from_chars(text.data(), text.data() + colon, major).ec != std::errc() ||
        std::from_chars(text.data() + colon + 1, text.data() + text.size(), minor).ec !=
            std::errc()) {
        return false;
    }
    device = makedev(major, minor);
    return true;
}

bool pathExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// A folder that is missing or can't be read gives an empty or shortened list instead of an
// exception. is_directory follows links, which matters because the entries of /sys/block are links
// to the device directories. The names come in directory order, so callers that need an order must
// sort.
std::vector<std::string> subdirectoryNames(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeEc;
        if (it->is_directory(typeEc)) {
            names.push_back(it->path().filename().string());
        }
    }
    return names;
}

bool isRamDisk(const std::string& name) {
    return name.rfind("zram", 0) == 0 || name.rfind("ram", 0) == 0;
}

// Tries the sources in turn and stops at the first that gives text: the model attribute with the
// vendor in front, the name attribute, then udev's ID_MODEL. The result is empty when none has
// any.
std::string modelOf(const fs::path& dir, const TUdevProperties& udev) {
    const std::string vendor = readAttr(dir / "device" / "vendor");
    const std::string model = readAttr(dir / "device" / "model");
    // A vendor alone is no model: virtio disks show their bus's vendor
    // number there.
    std::string text;
    if (!model.empty()) {
        text = vendor.empty() ? model : vendor + " " + model;
    }
    if (text.empty()) {
        text = readAttr(dir / "device" / "name");  // memory cards
    }
    if (text.empty()) {
        auto it = udev.find("ID_MODEL");
        if (it != udev.end()) {
            text = it->second;
        }
    }
    return text;
}

// Reads what a disk and a partition have in common; false when the entry
// lacks a size or a device number.
bool readCommon(const fs::path& dir, TBlockDeviceInfo& info, const TPlatform& platform) {
    // info.name must be set before the call, because the udev lookup goes by it. A size attribute
    // of 2048 becomes 2048 * 512 = 1048576 bytes.
    uint64_t size = 0;
    if (!readNumber(dir / "size", size) || !readDeviceNumber(dir / "dev", info.device)) {
        return false;
    }
    info.sizeBytes = size * kSysfsUnit;
    info.readOnly = readAttr(dir / "ro") == "1";
    if (platform.udev) {
        info.udev = platform.udev->properties(info.name);
    }
    return true;
}

// Flags the devices that hold "/", "/boot" or a swap area, and the devices a
// flagged mapped or RAID device is built on (its "slaves"), down to the
// partitions of real disks.
void markSystemDevices(TBlockDeviceList& list, const TPlatform& platform) {
    // Device numbers, not names, are collected, so that mounts, swap areas and slaves can all be
    // matched in one set.
    std::set<dev_t> system;
    for (const TMountEntry& m : ReadMountTable(platform.paths.mountInfo)) {
        if (m.mountPoint == "/" || m.mountPoint == "/boot") {
            system.insert(m.device);
        }
    }
    // These pointers lead into the list's own vectors, so neither vector may grow while they are
    // in use.
    std::vector<TBlockDeviceInfo*> all;
    for (auto& d : list.disks) {
        all.push_back(&d);
    }
    for (auto& p : list.partitions) {
        all.push_back(&p);
    }
    for (const TSwapEntry& s : ReadSwapTable(platform.paths.swaps)) {
        if (!s.isPartition) {
            continue;
        }
        dev_t device = 0;
        // The device number of the swap node is the better match, as it also holds when the path
        // is an alias. Without it, the path is compared with the node path of each listed device.
        if (platform.io && platform.io->blockDeviceNumber(s.fileName, device)) {
            system.insert(device);
            continue;
        }
        for (const TBlockDeviceInfo* info : all) {
            if (DeviceNodePath(info->name) == s.fileName) {
                system.insert(info->device);
            }
        }
    }
    const fs::path blockDir = fs::path(platform.paths.sysfsRoot) / "block";
    // Repeats until a pass adds nothing, because a slave may stand earlier in the list than the
    // device built on it. With "/" on dm-1, built on dm-0, built on sda2, the first pass skips
    // dm-0 and then adds it through dm-1, the second adds sda2, and the third finds nothing new.
    for (bool grew = true; grew;) {
        grew = false;
        for (const TBlockDeviceInfo& disk : list.disks) {
            if (!system.count(disk.device)) {
                continue;
            }
            std::error_code ec;
            for (fs::directory_iterator it(blockDir / disk.name / "slaves", ec), end;
                 !ec && it != end; it.increment(ec)) {
                const std::string slave = it->path().filename().string();
                for (const TBlockDeviceInfo* info : all) {
                    // insert reports true only for a number not yet in the set; without that test,
                    // grew would be set on every pass and the loop would not end.
                    if (info->name == slave && system.insert(info->device).second) {
                        grew = true;
                    }
                }
            }
        }
    }
    for (TBlockDeviceInfo* info : all) {
        info->isSystem = system.count(info->device) > 0;
    }
}

}  // namespace

// Compares digit runs as text once leading zeros are gone, so a run of any length works without
// overflow. For loop2 and loop10 the runs are "2" and "10", and the shorter is the smaller.
bool NaturalLess(const std::string& a, const std::string& b) {
    size_t i = 0;
    size_t j = 0;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            size_t ie = i;
            size_t je = j;
            while (ie < a.size() && digit(a[ie])) {
                ++ie;
            }
            while (je < b.size() && digit(b[je])) {
                ++je;
            }
            // Compare the runs as numbers: shorter (without leading zeros) is smaller.
            std::string x = a.substr(i, ie - i);
            std::string y = b.substr(j, je - j);
            // A run of zeros only has no other digit to find; min then turns npos into the full
            // length, the run becomes empty, and "0" and "00" count as equal.
            x.erase(0, std::min(x.find_first_not_of('0'), x.size()));
            y.erase(0, std::min(y.find_first_not_of('0'), y.size()));
            if (x.size() != y.size()) {
                return x.size() < y.size();
            }
            if (x != y) {
                return x < y;
            }
            i = ie;
            j = je;
            continue;
        }
        if (a[i] != b[j]) {
            return a[i] < b[j];
        }
        ++i;
        ++j;
    }
    // One name is used up: the one with less left comes first, so "sda" precedes "sda1".
    if ((a.size() - i) != (b.size() - j)) {
        return a.size() - i < b.size() - j;
    }
    // Names that differ only in leading zeros, such as "a01" and "a1", get here; plain text order
    // keeps them distinct for sorting.
    return a < b;
}

std::string DeviceNodePath(const std::string& kernelName) {
    std::string path = "/dev/" + kernelName;
    std::replace(path.begin(), path.end(), '!', '/');
    return path;
}

TBlockDeviceList EnumerateBlockDevices(const TPlatform& platform) {
    TBlockDeviceList list;
    const fs::path blockDir = fs::path(platform.paths.sysfsRoot) / "block";
    std::error_code ec;
    // is_directory may fail without an error code, for example when the path is a plain file;
    // ENOENT then keeps the error from being 0, which would read as success.
    if (!fs::is_directory(blockDir, ec)) {
        list.error = ec ? ec.value() : ENOENT;
        return list;
    }
    std::vector<std::string> names = subdirectoryNames(blockDir);
    std::sort(names.begin(), names.end(), NaturalLess);
    for (const std::string& name : names) {
        if (isRamDisk(name)) {
            continue;
        }
        const fs::path dir = blockDir / name;
        TBlockDeviceInfo disk;
        disk.name = name;
        if (!readCommon(dir, disk, platform) || disk.sizeBytes == 0) {
            continue;
        }
        if (name.rfind("loop", 0) == 0) {
            disk.backingFile = readAttr(dir / "loop" / "backing_file");
            if (disk.backingFile.empty()) {
                continue;  // not attached to a file
            }
        } else {
            // The kernel keeps no removable flag for loop devices (always
            // 0); for them the flag stays unknown.
            const std::string removable = readAttr(dir / "removable");
            if (removable == "0" || removable == "1") {
                disk.removable = removable == "1" ? 1 : 0;
            }
        }
        uint64_t blockSize = 0;
        // The default of 512 stays when the attribute is missing, zero or too large for 32 bits.
        if (readNumber(dir / "queue" / "logical_block_size", blockSize) && blockSize > 0 &&
            blockSize <= UINT32_MAX) {
            disk.logicalBlockSize = static_cast<uint32_t>(blockSize);
        }
        disk.model = modelOf(dir, disk.udev);
        const auto cd = disk.udev.find("ID_CDROM");
        disk.optical = readAttr(dir / "device" / "type") == "5" ||
                       (cd != disk.udev.end() && cd->second == "1");

        std::vector<TBlockDeviceInfo> parts;
        for (const std::string& partName : subdirectoryNames(dir)) {
            const fs::path partDir = dir / partName;
            uint64_t number = 0;
            uint64_t start = 0;
            if (!readNumber(partDir / "partition", number) ||
                !readNumber(partDir / "start", start)) {
                continue;  // not a partition (queue, holders, power ...)
            }
            TBlockDeviceInfo part;
            part.name = partName;
            part.parentName = name;
            if (!readCommon(partDir, part, platform) || part.sizeBytes == 0) {
                continue;
            }
            part.partitionNumber = static_cast<int>(number);
            part.startSectors = start;
            // These values are copied from the disk, so its fields must be filled in before this
            // loop runs.
            part.logicalBlockSize = disk.logicalBlockSize;
            part.removable = disk.removable;
            part.optical = disk.optical;
            part.model = disk.model;
            part.backingFile = disk.backingFile;
            parts.push_back(std::move(part));
        }
        std::sort(parts.begin(), parts.end(), [](const auto& x, const auto& y) {
            return x.partitionNumber != y.partitionNumber ? x.partitionNumber < y.partitionNumber
                                                          : NaturalLess(x.name, y.name);
        });
        // The disk is moved only now, since the loop above still reads its fields.
        list.disks.push_back(std::move(disk));
        for (auto& p : parts) {
            list.partitions.push_back(std::move(p));
        }
    }
    markSystemDevices(list, platform);
    return list;
}

bool PartitionStartBytes(const std::string& sysfsRoot, const std::string& kernelName,
                         uint64_t& bytes) {
    // The name must be a single path component, or the lookups below could leave their folders. A
    // name with "/" is therefore refused; sysfs itself writes "!" in its place.
    if (kernelName.empty() || kernelName.find('/') != std::string::npos || kernelName == "." ||
        kernelName == "..") {
        return false;
    }
    const fs::path root(sysfsRoot);
    if (pathExists(root / "block" / kernelName / "dev")) {
        bytes = 0;  // a whole disk
        return true;
    }
    uint64_t start = 0;
    // Looks under class/block first, where partitions are listed by name; a start of 2048 gives
    // 1048576 bytes.
    if (readNumber(root / "class" / "block" / kernelName / "start", start)) {
        bytes = start * kSysfsUnit;
        return true;
    }
    // Without that entry, each disk's directory is searched for the partition. bytes keeps its old
    // value when this fails too.
    for (const std::string& disk : subdirectoryNames(root / "block")) {
        if (readNumber(root / "block" / disk / kernelName / "start", start)) {
            bytes = start * kSysfsUnit;
            return true;
        }
    }
    return false;
}

}  // namespace kv
