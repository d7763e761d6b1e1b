// The disks kvrecover works on: disk image files, and the block devices of
// this machine as the program lists them (so that the refusals of the disk
// tools know which disks are mounted or hold the running system).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kv {
class TDisk;
class TDiskManager;
}  // namespace kv

namespace kvtool {

class TMedia {
public:
    TMedia();
    ~TMedia();
    TMedia(const TMedia&) = delete;
    TMedia& operator=(const TMedia&) = delete;

    // The disk behind the path: a listed block device or partition, or an
    // image file opened read-only (its partition table read; a name ending
    // in ".vmdk" is a VMware disk). nullptr with
    // the reason, a line for the user, when there is none. keepOpen: a
    // block device the user may not read is opened at once, read access
    // asked for once, and kept open until the object goes, as that access
    // ends with the disk's last close and each step of the run that opened
    // the disk again would ask for it again.
    kv::TDisk* open(const std::string& path, std::string& problem, bool keepOpen = false);
    // The sector size an image file's partition table counts in, 512 or
    // 4096; 0 (the default) finds it in the image, with a note line when
    // it is 4096.
    void setSectorSize(uint32_t size) { sectorSize_ = size; }

    // Whether the disk is one of this machine's block devices (not an image).
    bool isBlockDevice(const kv::TDisk* disk) const;

private:
    kv::TDisk* openDevice(const std::string& path, std::string& problem, bool keepOpen);
    // Opens the device and keeps it open (open's keepOpen) when the user may
    // not read it; false with the reason when it cannot be opened.
    bool keepOpenForTheRun(kv::TDisk& disk, std::string& problem);

    std::unique_ptr<kv::TDiskManager> devices_;
    uint32_t sectorSize_ = 0;
    std::vector<std::unique_ptr<kv::TDisk>> images_;
    // The disks kept open for the run.
    std::vector<kv::TDisk*> held_;
};

// A partition table names its partitions by their place counted from 0
// ("Part01" the second); kvrecover counts them from 1, as the kernel's
// device names do (--partition N, partition=N, DIR/partitionN). Each is
// renamed by that number ("partition 2 (Apple_HFS)"), so that every line
// counts one way.
void NamePartitionsByNumber(kv::TDisk& disk);

// Why the medium could not be opened: its whole path, the system's reason
// and what to do next.
std::string CannotOpenText(const kv::TDisk& medium);

}  // namespace kvtool
