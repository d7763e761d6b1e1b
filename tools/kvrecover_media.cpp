/*
 * Turns a path into a disk the engine can read, or into a sentence that tells the user why not.
 * TMedia::open sorts the path by its stat type: a regular file becomes a VMDK or raw image kept in
 * images_, while a block device is looked up in the device list, which is built at the first such
 * request. The disks handed out are plain pointers that live no longer than the TMedia object. A
 * null result comes with the reason in problem.
 */
#include "kvrecover_media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "disks/diskmanager.h"
#include "disks/disks.h"
#include "disks/imagedisk.h"
#include "disks/vmdkdisk.h"
#include "engine/foreignkinds.h"
#include "kvrecover_names.h"

namespace kvtool {
namespace {

// The case of the extension does not matter: "Disk.VMDK" counts. A file named just ".vmdk" has no
// extension for the library and is opened as a raw image.
bool isVmdkName(const std::string& path) {
    std::string extension = std::filesystem::path(path).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".vmdk";
}

// Starts with a blank and a verb because the caller puts the path in front.
std::string streamOptimizedText(const std::string& path) {
    const std::string raw = kv::RawImageNameFor(path);
    return " is a stream-optimised VMDK (its grains are compressed), a kind of VMDK this "
           "program does not read; qemu-img convert -O raw " +
           path + " " + raw + " makes a raw image of it, which it reads";
}

// Why a raw image file shows no block: it is empty, holds less than one
// sector, or cannot be read.
std::string noBlockText(const std::string& path, int64_t size, uint32_t sectorSize) {
    if (size == 0) {
        return path + " is empty: it holds no disk image";
    }
    // With 512-byte sectors a file of 300 bytes ends here; one of 512 bytes goes on to the open
    // below.
    if (size > 0 && size < sectorSize) {
        return path + " is shorter than one sector (" + std::to_string(size) +
               " bytes, where a sector holds " + std::to_string(sectorSize) +
               "): it holds no disk image";
    }
    // Opened only to learn the system's reason. If this succeeds, there is none to give and the
    // general text is returned.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        return path + " cannot be read as a disk image: " + std::strerror(error) +
               (error == EACCES ? ": run kvrecover as a user who may read it (or as root)" : "");
    }
    ::close(fd);
    return path + " cannot be read as a disk image";
}

}  // namespace

// Replaces the digits after "Part" with the place in the list, counted from 1, and keeps what
// follows a blank: "Part0 data" in first place has end = 5 and becomes "partition 1 data". "Part"
// without digits and "Part3a" stay as they are. A null partition gives an empty name, which never
// matches, so it is not touched.
void NamePartitionsByNumber(kv::TDisk& disk) {
    for (int i = 0; i < disk.getPartitionCount(); ++i) {
        kv::TDisk* partition = disk.getPartition(i);
        const std::string name = partition != nullptr ? partition->getName() : std::string();
        // "Part" and its place; the kernel's and an Apple map's names stay.
        size_t end = 4;
        while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end])) != 0) {
            ++end;
        }
        if (name.rfind("Part", 0) == 0 && end > 4 && (end == name.size() || name[end] == ' ')) {
            partition->setName("partition " + std::to_string(i + 1) + name.substr(end));
        }
    }
}

std::string CannotOpenText(const kv::TDisk& medium) {
    const std::string path =
        medium.getDevicePath().empty() ? medium.getName() : medium.getDevicePath();
    const std::string why = medium.openRefusal();
    std::string text = "cannot open " + PrintableName(path) +
                       (why.empty() ? std::string() : ": " + PrintableName(why));
    // The refusal arrives as text without an error number, so missing rights are recognised by the
    // system's own words at its start.
    if (why.rfind(std::strerror(EACCES), 0) == 0 || why.rfind(std::strerror(EPERM), 0) == 0) {
        text +=
            "; reading a disk takes administrator rights or read access to it: run "
            "kvrecover as root (sudo kvrecover ...), or run it where pkexec can ask for read "
            "access (a desktop session)";
    }
    return text;
}

TMedia::TMedia() = default;

// The devices before the images: partitions refer to their disks.
TMedia::~TMedia() {
    // held_ has plain pointers to disks found through devices_, so they are closed while that list
    // still exists.
    for (kv::TDisk* disk : held_) {
        disk->close();
    }
    images_.clear();
    devices_.reset();
}

// stat follows links, so a link to a device is treated as the device. keepOpen matters only for
// block devices.
kv::TDisk* TMedia::open(const std::string& path, std::string& problem, bool keepOpen) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // The system's reason: a file in a folder the user may not enter is
        // there, but cannot be reached.
        const int error = errno;
        // errno was saved first because the calls from here on may change it. absolute() does not
        // need the file to exist; if it fails, the path is shown as given.
        std::error_code unknown;
        const std::string whole = std::filesystem::absolute(path, unknown).string();
        const std::string shown = unknown ? path : whole;
        if (error == ENOENT) {
            problem = shown + " does not exist (" + std::strerror(error) +
                      "): check the name, or connect the medium";
        } else if (error == EACCES) {
            problem = "cannot open " + shown + ": " + std::strerror(error) +
                      ": the user may not enter a folder on its path; run kvrecover as a user "
                      "who may (or as root), or move the image";
        } else {
            problem = "cannot open " + shown + ": " + std::strerror(error);
        }
        return nullptr;
    }
    if (S_ISBLK(info.st_mode)) {
        return openDevice(path, problem, keepOpen);
    }
    if (!S_ISREG(info.st_mode)) {
        problem = path + " is neither a disk image file nor a block device";
        return nullptr;
    }
    std::unique_ptr<kv::TDisk> image;
    try {
        // A ".vmdk" file is a VMware disk, as the window opens it with
        // "enableVMDKsupport": its sectors, not the file's bytes.
        if (isVmdkName(path)) {
            auto vmdk = std::make_unique<kv::TVmdkDisk>(path);
            if (const std::string notice = vmdk->shortfallNotice(); !notice.empty()) {
                std::cerr << "kvrecover: warning: " << PrintableName(notice) << "\n";
            }
            image = std::move(vmdk);
        } else {
            auto raw = std::make_unique<kv::TImageDisk>(path);
            raw->setSectorSize(sectorSize_);
            if (raw->foundLargeSectors()) {
                std::cerr << "kvrecover: note: the image's partition table counts 4096-byte "
                             "sectors\n";
            }
            image = std::move(raw);
        }
    } catch (const std::exception& e) {
        problem = path + " cannot be read as a disk image: " + e.what();
        return nullptr;
    }
    // The image was made without an exception but offers no blocks. The most specific explanation
    // is tried first, and the image is freed on return because images_ has not taken it.
    if (image->getBlockCount() == 0) {
        if (kv::IsStreamOptimizedVmdk(*image)) {
            problem = path + streamOptimizedText(path);
        } else if (dynamic_cast<kv::TImageDisk*>(image.get()) != nullptr) {
            problem = noBlockText(path, info.st_size, image->getBlockSize());
        } else {
            problem = path + " cannot be read as a disk image (empty or unreadable)";
        }
        return nullptr;
    }
    image->scanPartitionTable();
    images_.push_back(std::move(image));
    // The pointer stays good when later images are added: the container holds owning pointers, and
    // the disk itself does not move.
    return images_.back().get();
}

// True means no objection, not that the disk is open: it is opened here only when the read check
// fails with EACCES, and other errors are left to whoever reads the disk later. Each successful
// open adds one entry to held_, so the destructor closes as often as this opened.
bool TMedia::keepOpenForTheRun(kv::TDisk& disk, std::string& problem) {
    const std::string path = disk.getDevicePath();
    if (path.empty() || ::access(path.c_str(), R_OK) == 0 || errno != EACCES) {
        return true;
    }
    if (!disk.open(false)) {
        problem = CannotOpenText(disk);
        return false;
    }
    held_.push_back(&disk);
    return true;
}

// Expects a disk that open() returned. It decides by exclusion, comparing addresses with the
// images; until a device was asked for, the answer is false.
bool TMedia::isBlockDevice(const kv::TDisk* disk) const {
    for (const auto& image : images_) {
        if (image.get() == disk) {
            return false;
        }
    }
    return disk != nullptr && devices_ != nullptr;
}

kv::TDisk* TMedia::openDevice(const std::string& path, std::string& problem, bool keepOpen) {
    // The system is scanned once per TMedia object; later requests search the same list.
    if (!devices_) {
        devices_ = kv::createDiskManager();
        devices_->scanForDisks();
        devices_->scanForPartitions();
    }
    std::error_code error;
    // Resolves links, so a name under /dev/disk/by-id finds the device it points to. If resolving
    // fails, the path is looked up as given.
    const std::string resolved = std::filesystem::canonical(path, error).string();
    kv::TDisk* disk = devices_->findDiskByPath(error ? path : resolved);
    if (disk == nullptr) {
        problem = path +
                  " is not among the disks this program lists (a disk of the running system is "
                  "left out unless the settings allow it)";
        return nullptr;
    }
    // Comes before the partition table is read below, so that the read finds the disk already held
    // open.
    if (keepOpen && !keepOpenForTheRun(*disk, problem)) {
        return nullptr;
    }
    // A whole disk whose partitions the system does not list (a loop device
    // attached without a partition scan, one in a container): its table is
    // read here, as an image's is.
    if (disk->isWholePhysicalDisk() && disk->getPartitionCount() == 0) {
        disk->scanPartitionTable();
    }
    return disk;
}

}  // namespace kvtool
