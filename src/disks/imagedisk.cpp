#include "disks/imagedisk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/byteorder.h"

namespace kv {

namespace {

constexpr uint64_t kIsoDescriptorOffset = 32768;
constexpr size_t kIsoProbeSize = 2049;
constexpr uint32_t kLargeSector = 4096;

// A volume's first sector as the partition table should point at it: a boot
// sector's signature, an extended boot record's, or ext2/3/4's superblock.
bool looksLikeVolumeStart(const uint8_t* s) {
    return (s[510] == 0x55 && s[511] == 0xAA) || (s[1080] == 0x53 && s[1081] == 0xEF);
}

}  // namespace

std::string ExtractDiskFileName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

TImageDisk::TImageDisk(const char* className, const std::string& file)
    : TDisk(className), fileName(file) {
    setDiskType(TDiskType::Unknown);
    setWholePhysicalDisk(true);
    // The constructor's own open is counted, so the file stays open under
    // every open and close pair of the users. A file that could not be
    // opened is not counted: a later open must try again and report the
    // failure, not pass for a disk that is open.
    if (TImageDisk::openImpl(false)) {
        setFLockCount(FLockCount() + 1);
    }
    setName("Image file (" + ExtractDiskFileName(fileName) + ")");
}

TImageDisk::~TImageDisk() {
    if (handle != kInvalidHandle) {
        FileCloseUNC(handle);
        handle = kInvalidHandle;
    }
}

std::string TImageDisk::getID() const {
    return "ImageDisk_" + ExtractDiskFileName(fileName);
}

bool TImageDisk::readFile(void* buffer, size_t size, uint64_t offset) {
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < size) {
        const ssize_t n =
            ::pread(handle, out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (done < size) {
        std::memset(out + done, 0, size - done);
        return false;
    }
    return true;
}

bool TImageDisk::readFileEnd(void* buffer, size_t size) {
    struct stat st {};
    if (handle == kInvalidHandle || ::fstat(handle, &st) != 0 || st.st_size < 0 ||
        static_cast<uint64_t>(st.st_size) < size) {
        std::memset(buffer, 0, size);
        return false;
    }
    return readFile(buffer, size, static_cast<uint64_t>(st.st_size) - size);
}

bool TImageDisk::openImpl(bool /*writeAccess*/) {
    Log(TLogLevel::INFO, "TImageDisk.openImpl %s", fileName);
    if (handle != kInvalidHandle) {
        Log(TLogLevel::ERROR, "handle already opened: %s, lockCount=%d", fileName, FLockCount());
        return true;  // the file is open and usable
    }
    if (!FileExistsUNC(fileName)) {
        Log(TLogLevel::ERROR, "image file not found: %s", fileName);
        return false;
    }
    // An image is only ever read: opened read-only whatever is asked.
    handle = FileOpenUNC(fileName, fmOpenRead | fmShareDenyWrite);
    if (handle == kInvalidHandle) {
        Log(TLogLevel::ERROR, "error opening file %s", fileName);
        return false;
    }
    setOpenedForWrite(false);
    setPhysicalBlockSize(512);

    // ISO 9660: the first volume descriptor at 32 KiB carries "CD001" after
    // its type byte.
    uint8_t probe[kIsoProbeSize];
    if (readFile(probe, sizeof(probe), kIsoDescriptorOffset) &&
        std::memcmp(probe + 1, "CD001", 5) == 0) {
        Log(TLogLevel::DEBUG, "ImageDisk::openImpl - identified as ISO image");
        setDiskType(TDiskType::CD_DVD);
        setPhysicalBlockSize(2048);
        setWholePhysicalDisk(true);
    }

    applySectorSize();
    return true;
}

void TImageDisk::setSectorSize(uint32_t size) {
    sectorSize_ = size;
    if (handle != kInvalidHandle) {
        applySectorSize();
    }
}

void TImageDisk::applySectorSize() {
    if (getDiskType() != TDiskType::CD_DVD) {
        foundLargeSectors_ = sectorSize_ == 0 && countsLargeSectors();
        const bool large = sectorSize_ == kLargeSector || foundLargeSectors_;
        if (large) {
            Log(TLogLevel::INFO, "TImageDisk - the partition table counts 4096-byte sectors");
        }
        setPhysicalBlockSize(large ? kLargeSector : 512);
    }
    struct stat st {};
    const uint64_t fileSize =
        ::fstat(handle, &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    blockCount = fileSize / blockSize;  // a trailing partial block is not part of the disk
}

bool TImageDisk::countsLargeSectors() {
    std::vector<uint8_t> probe(2048);
    if (readFile(probe.data(), 8, kLargeSector) && std::memcmp(probe.data(), "EFI PART", 8) == 0) {
        return !(readFile(probe.data(), 8, 512) && std::memcmp(probe.data(), "EFI PART", 8) == 0);
    }
    std::vector<uint8_t> mbr(512);
    if (!readFile(mbr.data(), mbr.size(), 0) || mbr[510] != 0x55 || mbr[511] != 0xAA) {
        return false;
    }
    // Every entry used must lead to a volume or a record in 4096-byte
    // sectors, and none in 512-byte ones.
    int large = 0;
    for (int i = 0; i < 4; ++i) {
        const uint8_t* e = mbr.data() + 446 + 16 * i;
        const uint64_t start = GetLE32(e + 8);
        if (e[4] == 0 || e[4] == 0xEE || start == 0 || GetLE32(e + 12) == 0) {
            continue;
        }
        if (readFile(probe.data(), probe.size(), start * 512) &&
            looksLikeVolumeStart(probe.data())) {
            return false;
        }
        if (!readFile(probe.data(), probe.size(), start * kLargeSector) ||
            !looksLikeVolumeStart(probe.data())) {
            return false;
        }
        ++large;
    }
    return large > 0;
}

void TImageDisk::closeImpl() {
    if (handle != kInvalidHandle) {
        Log(TLogLevel::INFO, "TImageDisk.closeImpl (%s)", fileName);
        FileCloseUNC(handle);
        handle = kInvalidHandle;
    }
    setFLockCount(0);
}

bool TImageDisk::readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) {
    try {
        if (handle == kInvalidHandle) {
            return false;
        }
        const uint64_t total = getBlockCount();
        if (startBlock > total || count > total - startBlock) {
            return false;
        }
        if (!readFile(buffer, static_cast<size_t>(count) << blockShift, startBlock << blockShift)) {
            incErrorCounter(1);
            return false;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace kv
