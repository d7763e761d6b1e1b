// Where recovered files may be written. A destination is refused when its
// file system is stored on the medium being recovered: the destination is
// resolved (symbolic links followed, also in the part of the path that does
// not exist yet), its file system's device number is looked up in the mount
// table and in sysfs, and the block devices it is stored on (its partition,
// the whole disk, the devices under a mapped or RAID device, the file behind
// a loop device) are compared with those of the medium. Bind mounts keep the
// device number of what they show, so they are caught the same way.
//
// Where the devices cannot be told (no sysfs, a medium that is no block
// device of this machine), the callers fall back to comparing the beginning
// of the path with the medium's mount point.
//
// The checks are plain functions over the mount table, sysfs and the file
// system, so they can be tried against fixture files. Every way of saving
// (the main window's dialogs and pages, the command-line driver) asks
// IsSavePathSafe before it writes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "platform/sysfs.h"

namespace kv {

class TDisk;

// What the checks read from the system. Tests hand in fixture files and
// answer the device lookups for their temporary folders.
struct TSavePathProbe {
    // The sysfs tree and the mount table (the swaps file is read too, for the
    // system flags of the enumeration).
    TPlatformPaths paths;
    // The device number of the file system that holds an existing path,
    // following links (stat's st_dev). Unset: stat(2).
    std::function<bool(const std::string& path, dev_t& device)> fileSystemDevice;
    // The device number of a block-device node, following links (stat's
    // st_rdev); false for anything but a block device. Unset: stat(2).
    std::function<bool(const std::string& node, dev_t& device)> blockNodeDevice;
    // The device and inode of the file behind a loop device (its kernel
    // name, and the file sysfs names for it), as the kernel holds them;
    // false when they cannot be told. Unset: LOOP_GET_STATUS64 on the
    // device's node, else stat(2) of the file sysfs names.
    std::function<bool(const std::string& kernelName, const std::string& backingFile, dev_t& device,
                       ino_t& inode)>
        loopFileIdentity;
};

// The medium being recovered, as far as the destination checks need it.
struct TSaveSource {
    // Kernel name of the block device read ("sdb1", "sdb"); empty when the
    // medium is not a device of this machine.
    std::string deviceName;
    // The image file read, when the medium is a raw image.
    std::string imageFile;
    // The medium's mount point, for the comparison by text.
    std::string mountPoint;
};

// Follows the engine's disk through the disks it reads from (read cache,
// partition of a disk) down to the device node or image file underneath.
// Nothing but the mount point is known for other kinds of disk (RAID sets,
// VMDK images, simulated disks).
TSaveSource SaveSourceOfDisk(TDisk* disk);

// "/dev/sdb1" gives "sdb1", "/dev/cciss/c0d0" gives "cciss!c0d0" (the name
// sysfs uses); "" for a path outside "/dev/".
std::string KernelNameOfDevicePath(const std::string& devicePath);

// True when the beginning of the path, as long as the mount point and
// compared without regard to ASCII case, equals the mount point; false for
// an empty mount point. No separator is looked for: "/media/card" begins
// "/media/cards/x".
bool PathBeginsWithMountPoint(const std::string& path, const std::string& mountPoint);

// The absolute path with ".", ".." and every symbolic link resolved, also
// when a link's target or a later part of the path does not exist yet (what
// would be reached when the missing folders are created). existingPart gets
// the deepest part of the result that exists; empty when nothing could be
// examined. A relative path counts from the working folder.
std::string ResolveSavePath(const std::string& path, std::string* existingPart = nullptr);

// A symbolic link on the way to a destination whose target does not exist:
// the folder cannot be made there (mkdir meets the link) and a save into it
// would go to a numbered name beside it, or fail.
struct TDanglingLink {
    // The path up to and including the link, as given.
    std::string link;
    // What the link names, as it holds it.
    std::string target;
};
// The first such link of the path's parts that exist (each part up to the
// first one missing, links in the parts before it followed); none when every
// link leads somewhere.
std::optional<TDanglingLink> DanglingLinkOnPath(const std::string& path);

// Whether a save to the path keeps off the medium being recovered: false
// when the destination's file system is stored on the medium (for an image,
// when the path is the image file itself). Where the devices cannot be
// told, the beginning of the path is compared with the medium's mount point.
// True without a medium.
bool IsSavePathSafe(const std::string& path, TDisk* medium, const TSavePathProbe& probe = {});

// Whether a disk tool may write to the target disk without writing onto the
// source: false when the target is the source's device, a partition of it or
// the disk it lies on, a device that holds the file system the source's
// image file is stored in, or a loop device over the source's image file
// (or over a file the source's device holds, or over the file behind the
// source's own loop device). True when the devices cannot be told (the
// callers' other checks still apply).
bool IsDiskTargetSafe(TDisk* target, const TSaveSource& source, const TSavePathProbe& probe = {});

// One look at the system: the block devices are listed once, at the first
// question that needs them, and kept for the life of the object.
class TSavePathChecker {
public:
    explicit TSavePathChecker(TSavePathProbe probe = {});

    // The block devices (kernel names) that the file system holding the path
    // is stored on, as storageOfDevice gives them, plus the storage of the
    // file behind a loop device. Empty when that file system lies on no
    // block device (tmpfs, a network share); nullopt when it cannot be
    // determined.
    std::optional<std::set<std::string>> storageOfPath(const std::string& path);
    // The block devices a listed device reads from: itself, the disk of a
    // partition and the devices under a mapped or RAID device, each with
    // its own. nullopt when sysfs does not list the device.
    std::optional<std::set<std::string>> storageOfDevice(const std::string& kernelName);

    // Whether a save to the path would write onto the medium: for a device,
    // whether both share a block device; for an image, whether the path is
    // the image file itself (an image is only ever read, so the folder that
    // holds it is a fine destination). Either way also whether the
    // destination lies in a file system on a loop device whose file is the
    // medium's: the image itself, or the file behind the medium's own loop
    // device (the same file by device and inode, whatever its path). nullopt
    // when it cannot be told.
    std::optional<bool> landsOnSource(const std::string& path, const TSaveSource& source);
    // Whether the file system holding the path is stored on the listed
    // device (a volume, or a whole disk with any of its partitions). nullopt
    // when it cannot be told.
    std::optional<bool> liesOnDevice(const std::string& path, const std::string& kernelName);
    // Whether writing to the listed block device writes onto the medium
    // (see IsDiskTargetSafe). nullopt when it cannot be told.
    std::optional<bool> deviceHoldsSource(const std::string& kernelName, const TSaveSource& source);

private:
    const TBlockDeviceInfo* deviceByName(const std::string& kernelName);
    const TBlockDeviceInfo* deviceByNumber(dev_t device);
    bool listDevices();
    // The block device named by a mount table's source field ("/dev/sdb1",
    // "/dev/mapper/x"); nullptr when it names none.
    const TBlockDeviceInfo* deviceOfMountSource(const std::string& source);
    // Adds the device and what it is stored on; the file behind a loop
    // device only when asked (writing into a file system on a loop device
    // writes into that file, reading a loop device only reads it).
    void addStorage(const std::string& kernelName, std::set<std::string>& storage, int depth,
                    bool followLoopFiles);
    std::optional<std::set<std::string>> storageOfPathAt(const std::string& path, int depth);
    // The files (device, inode) behind the loop devices among the storage.
    std::set<std::pair<dev_t, ino_t>> loopFilesOf(const std::set<std::string>& storage);
    // The kernel name of the source's device: its own, or that of the block
    // device its "image" names; "" for an image file, nullopt for a device
    // the listing does not show.
    std::optional<std::string> sourceDeviceName(const TSaveSource& source);
    // Whether a loop device among the storage reads a file stored on the
    // listed device.
    bool loopFileStoredOn(const std::set<std::string>& storage, const std::string& kernelName);

    TSavePathProbe probe_;
    bool listed_ = false;
    bool listOk_ = false;
    TBlockDeviceList devices_;
    std::map<std::string, const TBlockDeviceInfo*> byName_;
    std::map<dev_t, const TBlockDeviceInfo*> byNumber_;
};

}  // namespace kv
