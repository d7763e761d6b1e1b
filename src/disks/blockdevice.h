// Block devices of this machine: TMacDisk reads (and, for the disk tools,
// writes) a whole disk or a partition through its device node
// "/dev/" + kernel name; TMacDiskManager lists the machine's disks and
// partitions from sysfs. Reading never opens a node for writing. When the
// user may not read a listed node, the program asks once per open, through
// pkexec, for a descriptor of that one node opened read-only
// (platform/readaccess.h), and reads through copies of it until the last
// close.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "disks/diskmanager.h"
#include "disks/disks.h"
#include "platform/platform.h"

namespace kv {

// What TMacDisk::openRefusal puts between the system's reason and why read
// access could not be asked for.
inline constexpr const char* kAccessRefusalLead = "; read access could not be asked for: ";

class TMacDisk : public TDisk {
public:
    static constexpr int kAuthorizationTimeoutSeconds = 300;

    // Probes the node for its sector size and block count (the enumeration
    // sets both again afterwards). platform nullptr: this machine.
    explicit TMacDisk(const std::string& bsdName, std::shared_ptr<TPlatform> platform = nullptr);
    ~TMacDisk() override;

    const char* diskClassName() const override { return "TMacDisk"; }
    // A read answered that the device is gone (ENODEV, ENXIO), or failed
    // while its node no longer is the device opened (the device was
    // removed).
    bool mediumGone() const override { return gone_; }
    // Why the last open failed: the system's reason, and why read access
    // could not be asked for where it was.
    std::string openRefusal() const override;

    // The node read and written; the same as the device path here.
    std::string getRawDevicePath() const;
    void flushImpl() override;
    void eject() override;
    // Partitions: where they start on their disk (parentBaseBlock); optical
    // discs: where their last session starts (baseOffset).
    void determineBaseOffset();
    // Opens the node; on a refused read open of a listed node, asks once for
    // read access and opens again.
    bool openRaw(bool writeAccess, bool allowAuthorization);
    // The first block of the last data session of an optical disc in the
    // drive (0 when unknown); the node must be open.
    int32_t lastSessionStartLBA(const std::string& rawPath);

    int fd = -1;
    std::string bsdName;
    // The device number the enumeration listed the node with; 0 for a disk
    // made any other way. Access is asked only for a node that is still the
    // block device listed.
    dev_t listedDevice = 0;

protected:
    bool openImpl(bool writeAccess) override;
    void closeImpl() override;
    bool readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) override;
    bool writeBlocksImpl(uint32_t count, const void* buffer, uint64_t startBlock) override;

private:
    bool mayAskForAccess() const;
    // Runs the read-access helper through pkexec and keeps the descriptor it
    // hands over; false (accessRefusal_ says why) when none came.
    bool askForReadAccess(const std::string& rawPath);
    // Closes the descriptor handed over, which ends the read access.
    void giveBackReadAccess();
    // Switches the descriptor's direct transfers; false when the node
    // cannot do them.
    bool setDirect(bool on);
    // Moves bytes at a byte offset with the descriptor in direct mode,
    // through an aligned buffer when the caller's is not aligned; the bytes
    // moved.
    size_t transferDirect(uint8_t* data, size_t bytes, uint64_t offset, bool write);
    // Reads bytes at a byte offset, directly or through the system's cache;
    // the bytes read.
    size_t readRange(uint8_t* out, size_t bytes, uint64_t offset, bool direct);
    // After a failed read: whether the device went away (its error, or its
    // node no longer the device opened), noted once.
    void checkGone();
    // One read of the descriptor; notes its error.
    int64_t readAt(uint8_t* out, size_t bytes, uint64_t offset);

    std::shared_ptr<TPlatform> platform_;
    // The descriptor transfers past the system's cache (set for every write
    // open that allows it, and for a read near a failure).
    bool direct_ = false;
    TAlignedBuffer bounce_;
    // The device number of the node when it was opened; 0 when unknown.
    dev_t openedDevice_ = 0;
    // The error of the last transfer that failed (errno), 0 after success.
    int lastError_ = 0;
    // The error of the last open that failed (errno), 0 after success, and
    // why asking for read access failed then ("" when it was not asked).
    int openError_ = 0;
    std::string accessRefusal_;
    // The descriptor the read-access helper handed over (-1 without one):
    // each read open of the node takes a copy of it, and it is let go with
    // the last close, which ends the access.
    int grantedFd_ = -1;
    bool gone_ = false;
};

// The mount point of the file system mounted from the device (the first in
// the mount table), "" when it is not mounted.
std::string findMountPoint(const std::string& devicePath, const TPlatform& platform);
// The label of the file system mounted from the device, "" when it is not
// mounted or has no label.
std::string getVolumeNameOfDevice(const std::string& devicePath, const TPlatform& platform);
// Unmounts the volume at the mount point and powers its drive off where the
// drive allows it.
void ejectVolume(const std::string& mountPoint, const TPlatform& platform);
// Runs the tool with administrator rights through pkexec; -1 on success, 0
// on failure (each failure logged, and said in words for the user in
// refusal when given: "no authentication agent running", ...).
int ExecuteWithAuthorizatonRight(const std::string& toolPath,
                                 const std::vector<std::string>& arguments,
                                 const TPlatform& platform, std::string* refusal = nullptr,
                                 int* descriptor = nullptr);
// The start of the last data session in a full table of contents (the
// 4-byte header and 11-byte descriptors); 0 when there is none. Never reads
// beyond the bytes given, whatever the header's length says.
int32_t lastSessionStartFromTOC(const uint8_t* toc, size_t size);

class TMacDiskManager : public TDiskManager {
public:
    // platform nullptr: this machine.
    explicit TMacDiskManager(std::shared_ptr<TPlatform> platform = nullptr);

    void scanForDisks() override;
    void scanForPartitions() override;
    // A listed device by its node "/dev/" + kernel name, or by any other node
    // of the same block device: a device-mapper volume is known to its user
    // as /dev/mapper/NAME (an LVM volume, an opened LUKS volume), which
    // without udev is a node of its own rather than a link to /dev/dm-N.
    TDisk* findDiskByPath(const std::string& path) const override;

private:
    std::shared_ptr<TPlatform> platform_;
};

}  // namespace kv
