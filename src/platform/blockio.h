// Descriptor operations on block-device nodes, behind an interface so that
// the disk classes can be tested without devices (a fake answers instead).
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kv {

class TBlockDeviceIO {
public:
    virtual ~TBlockDeviceIO() = default;

    // A descriptor, or -errno. Read opens are read-only; write opens are
    // exclusive, so the kernel refuses a device that is mounted or in use.
    virtual int open(const std::string& path, bool writeAccess) = 0;
    virtual void close(int fd) = 0;
    // The logical sector size (BLKSSZGET): the unit partition tables count in.
    virtual bool logicalBlockSize(int fd, uint32_t& size) = 0;
    // The device's size in bytes (BLKGETSIZE64).
    virtual bool sizeInBytes(int fd, uint64_t& size) = 0;
    // One transfer: bytes moved, or -errno. Callers loop over short counts.
    virtual int64_t readAt(int fd, void* buffer, size_t count, uint64_t offset) = 0;
    virtual int64_t writeAt(int fd, const void* buffer, size_t count, uint64_t offset) = 0;
    // Waits until written data is on the medium; false when that failed.
    virtual bool sync(int fd) = 0;
    // Switches the descriptor's transfers past the operating system's cache
    // (O_DIRECT) on or off; false when the node cannot do that. While on,
    // buffers, offsets and counts must be aligned to the logical block size,
    // a write has reached the device when it returns, and a read fails only
    // for the sectors it asks for.
    virtual bool setDirect(int /*fd*/, bool /*on*/) { return false; }
    // The device number of the block-device node at path, without following
    // a link; false when path is not a block-device node.
    virtual bool blockDeviceNumber(const std::string& path, dev_t& device) = 0;
    // A second descriptor of the same open device (its own close), or
    // -errno.
    virtual int duplicate(int /*fd*/) { return -ENOSYS; }
    // The device number of the block device the descriptor has open; false
    // when it has none open.
    virtual bool openedDeviceNumber(int /*fd*/, dev_t& /*device*/) { return false; }
    // The full table of contents of an optical disc (READ TOC format 2): the
    // 4-byte header and the 11-byte track descriptors, as many bytes as the
    // drive returned.
    virtual bool readFullTOC(int fd, std::vector<uint8_t>& toc) = 0;
};

// The real thing: open(2), ioctl(2), pread(2) and SG_IO.
class TLinuxBlockDeviceIO : public TBlockDeviceIO {
public:
    int open(const std::string& path, bool writeAccess) override;
    void close(int fd) override;
    bool logicalBlockSize(int fd, uint32_t& size) override;
    bool sizeInBytes(int fd, uint64_t& size) override;
    int64_t readAt(int fd, void* buffer, size_t count, uint64_t offset) override;
    int64_t writeAt(int fd, const void* buffer, size_t count, uint64_t offset) override;
    bool sync(int fd) override;
    bool setDirect(int fd, bool on) override;
    bool blockDeviceNumber(const std::string& path, dev_t& device) override;
    int duplicate(int fd) override;
    bool openedDeviceNumber(int fd, dev_t& device) override;
    bool readFullTOC(int fd, std::vector<uint8_t>& toc) override;
};

}  // namespace kv
