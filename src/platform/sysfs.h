// The block devices the kernel knows, read from sysfs: every whole disk under
// <root>/block and the partitions in its directory. Sizes and starts in sysfs
// count 512-byte units whatever the device's sector size.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace kv {

struct TBlockDeviceInfo {
    std::string name;        // kernel name: "sda", "nvme0n1p2", "loop0"
    std::string parentName;  // the whole disk of a partition; empty for a disk
    dev_t device = 0;
    uint64_t sizeBytes = 0;
    uint32_t logicalBlockSize = 512;
    int removable = -1;  // -1: the kernel keeps no such flag for the device
    bool readOnly = false;
    std::string model;
    bool optical = false;
    std::string backingFile;  // the file behind a loop device
    int partitionNumber = 0;
    uint64_t startSectors = 0;  // partitions: first 512-byte unit on the disk
    // Holds "/", "/boot" or a swap area, directly or under a mapped or RAID
    // device built on it.
    bool isSystem = false;
    TUdevProperties udev;
};

struct TBlockDeviceList {
    std::vector<TBlockDeviceInfo> disks;       // by name, in natural order
    std::vector<TBlockDeviceInfo> partitions;  // by disk, then by number
    int error = 0;  // errno when the list of block devices could not be read
};

// The disks and partitions worth listing: no RAM disks (ram, zram), no device
// of size 0 (an unattached loop device, an empty drive) and no partitions of
// an unlisted disk.
TBlockDeviceList EnumerateBlockDevices(const TPlatform& platform);

// The byte offset of a device on its whole disk: 0 for a whole disk; false
// when sysfs does not know the device.
bool PartitionStartBytes(const std::string& sysfsRoot, const std::string& kernelName,
                         uint64_t& bytes);

// "/dev/" + the kernel name; a "!" in the name stands for a "/" of the path
// ("cciss!c0d0" is /dev/cciss/c0d0).
std::string DeviceNodePath(const std::string& kernelName);

// Orders names with embedded numbers by value: loop2 before loop10.
bool NaturalLess(const std::string& a, const std::string& b);

}  // namespace kv
