/*
 * Gives access to Linux block devices through descriptors: opening, sizes, reads and writes at an
 * offset, sync, device numbers and the table of contents of a disc. Descriptors from open and
 * duplicate belong to the caller, who ends them with close. Those two and the read and write calls
 * report failure as a negative errno; the remaining queries return false.
 */
#include "platform/blockio.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kv {

namespace {

// An optical drive without a disc refuses a blocking open; the table of
// contents and the size are still asked on such a descriptor.
bool isOpticalNode(const std::string& path) {
    // Judges by the last part of the path alone: "/dev/sr0" matches, while a link such as
    // "/dev/cdrom" does not.
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.rfind("sr", 0) == 0;
}

constexpr uint8_t kReadTocCommand = 0x43;
constexpr uint8_t kTocFormatFull = 0x02;
constexpr unsigned kTocTimeoutMs = 10000;
// Even, below the 16-bit allocation-length limit: enough for 99 tracks in
// every session of a disc.
constexpr size_t kTocBufferSize = 65534;

}  // namespace

int TLinuxBlockDeviceIO::open(const std::string& path, bool writeAccess) {
    int flags = O_CLOEXEC;
    // On a block device O_EXCL without O_CREAT makes the open fail while the system is using the
    // device, for example when it is mounted.
    flags |= writeAccess ? (O_RDWR | O_EXCL) : O_RDONLY;
    if (!writeAccess && isOpticalNode(path)) {
        flags |= O_NONBLOCK;
    }
    int fd;
    // A signal can interrupt the open before it completes; that is no real failure, so it is tried
    // again.
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    return fd >= 0 ? fd : -errno;
}

void TLinuxBlockDeviceIO::close(int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

bool TLinuxBlockDeviceIO::logicalBlockSize(int fd, uint32_t& size) {
    int value = 0;
    if (fd < 0 || ::ioctl(fd, BLKSSZGET, &value) != 0 || value <= 0) {
        return false;
    }
    size = static_cast<uint32_t>(value);
    return true;
}

bool TLinuxBlockDeviceIO::sizeInBytes(int fd, uint64_t& size) {
    uint64_t value = 0;
    if (fd < 0 || ::ioctl(fd, BLKGETSIZE64, &value) != 0) {
        return false;
    }
    size = value;
    return true;
}

// The count returned may be smaller than requested, so a caller that needs the whole range must go
// on from there.
int64_t TLinuxBlockDeviceIO::readAt(int fd, void* buffer, size_t count, uint64_t offset) {
    const ssize_t n = ::pread(fd, buffer, count, static_cast<off_t>(offset));
    return n >= 0 ? n : -errno;
}

int64_t TLinuxBlockDeviceIO::writeAt(int fd, const void* buffer, size_t count, uint64_t offset) {
    const ssize_t n = ::pwrite(fd, buffer, count, static_cast<off_t>(offset));
    return n >= 0 ? n : -errno;
}

bool TLinuxBlockDeviceIO::sync(int fd) {
    return fd >= 0 && ::fdatasync(fd) == 0;
}

// Changes only O_DIRECT and keeps the other flags. The flags are shared with descriptors made by
// duplicate, so the switch affects those too. While it is on, buffer, count and offset generally
// have to be aligned.
bool TLinuxBlockDeviceIO::setDirect(int fd, bool on) {
    const int flags = fd >= 0 ? ::fcntl(fd, F_GETFL) : -1;
    if (flags < 0) {
        return false;
    }
    const int wanted = on ? (flags | O_DIRECT) : (flags & ~O_DIRECT);
    return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

bool TLinuxBlockDeviceIO::blockDeviceNumber(const std::string& path, dev_t& device) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        return false;
    }
    // st_rdev is the device the node stands for; st_dev would be the file system that holds the
    // node.
    device = st.st_rdev;
    return true;
}

int TLinuxBlockDeviceIO::duplicate(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    return copy >= 0 ? copy : -errno;
}

// Asks the descriptor, so the answer holds even if the path now names another device.
bool TLinuxBlockDeviceIO::openedDeviceNumber(int fd, dev_t& device) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) {
        return false;
    }
    device = st.st_rdev;
    return true;
}

bool TLinuxBlockDeviceIO::readFullTOC(int fd, std::vector<uint8_t>& toc) {
    toc.assign(kTocBufferSize, 0);
    // The length goes in high byte first: 65534 is 0xFFFE, sent as 0xFF and 0xFE.
    uint8_t cdb[10] = {kReadTocCommand,
                       0x02,  // MSF addresses
                       kTocFormatFull,
                       0,
                       0,
                       0,
                       1,  // from the first session
                       static_cast<uint8_t>(kTocBufferSize >> 8),
                       static_cast<uint8_t>(kTocBufferSize & 0xFF),
                       0};
    uint8_t sense[32] = {};
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.cmdp = cdb;
    io.cmd_len = sizeof cdb;
    io.dxferp = toc.data();
    io.dxfer_len = static_cast<unsigned>(toc.size());
    io.dxfer_direction = SG_DXFER_FROM_DEV;
    io.sbp = sense;
    io.mx_sb_len = sizeof sense;
    io.timeout = kTocTimeoutMs;
    // A successful ioctl only means that the command was passed on; a refusal by the drive shows
    // in info.
    if (fd < 0 || ::ioctl(fd, SG_IO, &io) != 0 || (io.info & SG_INFO_OK_MASK) != SG_INFO_OK) {
        toc.clear();
        return false;
    }
    // resid is the part of the buffer left unfilled: 65434 of 65534 leaves 100 valid bytes.
    const int got = static_cast<int>(toc.size()) - (io.resid > 0 ? io.resid : 0);
    toc.resize(static_cast<size_t>(got > 0 ? got : 0));
    return true;
}

}  // namespace kv
