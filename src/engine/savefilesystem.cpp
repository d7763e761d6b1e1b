#include "engine/savefilesystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace kv {

namespace {

std::string majorMinor(dev_t device) {
    return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// A mount: its device, and the kernel's number for it (0 when the kernel
// does not tell it).
using TMountKey = std::pair<dev_t, uint64_t>;

// The type of the file system of the mount, as the kernel's mount table
// names it ("" when not found).
std::string mountedType(const TMountKey& mount) {
    std::ifstream table("/proc/self/mountinfo");
    const std::string wanted = majorMinor(mount.first);
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string id, parent, numbers;
        fields >> id >> parent >> numbers;
        const size_t dash = line.find(" - ");
        if (numbers != wanted || dash == std::string::npos ||
            (mount.second != 0 && id != std::to_string(mount.second))) {
            continue;
        }
        std::istringstream tail(line.substr(dash + 3));
        std::string type;
        tail >> type;
        return type;
    }
    return std::string();
}

// The kernel's name of the block device ("sda1", "loop0", "dm-2"), which
// names the file system's entries in /sys/fs/ext4 and /proc/fs/ext4.
std::string blockDeviceName(dev_t device) {
    const std::string link = "/sys/dev/block/" + majorMinor(device);
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link.c_str(), target, sizeof(target) - 1);
    if (length <= 0) {
        return std::string();
    }
    const std::string path(target, static_cast<size_t>(length));
    return path.substr(path.rfind('/') + 1);
}

std::string firstLine(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// Whether the ext3 or ext4 file system on device keeps a journal: its
// entry in /sys names the journal's thread, "<none>" without one; kernels
// before that entry list the journal's data mode ("data=ordered") among
// the mount's options in /proc only where there is a journal. Where
// neither can be read (a sandbox that hides them), none is assumed: the
// save then syncs the whole file system after its links, safe either way.
bool keepsJournal(dev_t device) {
    const std::string name = blockDeviceName(device);
    if (name.empty() || name.find('/') != std::string::npos) {
        return false;
    }
    const std::string task = firstLine("/sys/fs/ext4/" + name + "/journal_task");
    if (!task.empty()) {
        return task != "<none>";
    }
    std::ifstream options("/proc/fs/ext4/" + name + "/options");
    for (std::string option; std::getline(options, option);) {
        if (option.rfind("data=", 0) == 0) {
            return true;
        }
    }
    return false;
}

TSaveFileSystemTraits traitsOf(const TMountKey& mount) {
    const std::string type = mountedType(mount);
    const bool ext = type == "ext2" || type == "ext3" || type == "ext4";
    TSaveFileSystemTraits traits;
    if (type == "xfs" || (ext && keepsJournal(mount.first))) {
        traits.unnamedFiles = true;
        traits.logsInOrder = true;
        traits.folderSyncsTellFailure = type != "xfs";
    } else if (ext) {
        traits.unnamedFiles = true;
        traits.linksNeedWholeSync = true;
    } else if (type == "tmpfs") {
        traits.unnamedFiles = true;
    }
    return traits;
}

}  // namespace

TSaveFileSystemTraits SaveFileSystemTraits(int folder) {
    struct statx st {};
    if (::statx(folder, "", AT_EMPTY_PATH, STATX_MNT_ID, &st) != 0) {
        return TSaveFileSystemTraits();
    }
    return traitsOf({makedev(st.stx_dev_major, st.stx_dev_minor),
                     (st.stx_mask & STATX_MNT_ID) != 0 ? st.stx_mnt_id : 0});
}

}  // namespace kv
