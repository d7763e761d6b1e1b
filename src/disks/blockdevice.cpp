#include "disks/blockdevice.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "foundation/byteorder.h"
#include "foundation/environment.h"
#include "foundation/format.h"
#include "platform/mounttable.h"
#include "platform/readaccess.h"
#include "platform/sysfs.h"

namespace kv {

namespace {

constexpr const char* kEfiSystemPartitionType = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
constexpr const char* kApplePartitionMap = "Apple_partition_map";
constexpr int kEjectTimeoutSeconds = 60;
// pkexec's own exit codes: the user dismissed the dialog / no authorization.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

// Direct transfers: buffers aligned to a page satisfy every logical block
// size up to it; unaligned callers go through a buffer of this size.
constexpr uintptr_t kDirectAlignment = 4096;
constexpr size_t kDirectBounceSize = 1048576;
// Writes through the system's cache go in pieces the processor's cache
// holds: the system copies each into its cache, which costs several times
// as much from a buffer larger than that.
constexpr size_t kCachedWritePiece = 524288;

constexpr size_t kTocHeaderSize = 4;
constexpr size_t kTocDescriptorSize = 11;

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

std::string property(const TUdevProperties& props, const char* key) {
    auto it = props.find(key);
    return it == props.end() ? std::string() : it->second;
}

// udev's "\x20"-style escapes of an encoded property.
std::string decodeUdevText(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            auto hex = [](char c) -> int {
                if (c >= '0' && c <= '9')
                    return c - '0';
                if (c >= 'a' && c <= 'f')
                    return c - 'a' + 10;
                if (c >= 'A' && c <= 'F')
                    return c - 'A' + 10;
                return -1;
            };
            const int hi = hex(text[i + 2]);
            const int lo = hex(text[i + 3]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// The kernel name of a device node path ("/dev/cciss/c0d0" is "cciss!c0d0").
std::string kernelNameOf(const std::string& devicePath) {
    std::string name = devicePath.rfind("/dev/", 0) == 0 ? devicePath.substr(5) : devicePath;
    for (char& c : name) {
        if (c == '/') {
            c = '!';
        }
    }
    return name;
}

// The first mount-table entry mounted from the device: compared by device
// number when the node exists, else by the mounted-from text.
const TMountEntry* findMount(const std::vector<TMountEntry>& table, const std::string& devicePath,
                             const TPlatform& platform) {
    dev_t device = 0;
    const bool haveNumber = platform.io && platform.io->blockDeviceNumber(devicePath, device);
    for (const TMountEntry& entry : table) {
        if (haveNumber ? entry.device == device : entry.source == devicePath) {
            return &entry;
        }
    }
    return nullptr;
}

// What the device says about itself, in the terms the classification uses.
struct TMediaFacts {
    std::string deviceType;  // "DVD" for optical drives
    std::string interface;   // the bus
    std::string location;    // "Internal", "External" or "File"
    int removable = -1;
};

TMediaFacts mediaFacts(const TBlockDeviceInfo& info) {
    TMediaFacts facts;
    facts.deviceType = info.optical ? "DVD" : "";
    facts.interface = property(info.udev, "ID_BUS");
    if (!info.backingFile.empty()) {
        facts.location = "File";
    } else if (facts.interface == "usb") {
        facts.location = "External";
    } else {
        facts.location = "Internal";
    }
    facts.removable = info.removable;
    return facts;
}

TDiskType classify(const TMediaFacts& facts) {
    TDiskType type = TDiskType::Unknown;
    if (facts.location == "Internal") {
        type = TDiskType::Fixed;
    }
    if (facts.location == "External" || facts.location == "File") {
        type = TDiskType::Removable;
    }
    if (facts.removable >= 0) {
        type = facts.removable ? TDiskType::Removable : TDiskType::Fixed;
    }
    if (facts.interface == "ATAPI" || facts.deviceType == "DVD") {
        type = TDiskType::CD_DVD;
    }
    return type;
}

bool holdsPartition(const TDisk& disk, const std::string& devicePath) {
    const int count = disk.getPartitionCount();
    for (int i = 0; i < count; ++i) {
        const TDisk* partition = disk.getPartition(i);
        if (partition && partition->getDevicePath() == devicePath) {
            return true;
        }
    }
    return false;
}

}  // namespace

// ---- Module procedures ------------------------------------------------------

std::string findMountPoint(const std::string& devicePath, const TPlatform& platform) {
    const std::vector<TMountEntry> table = ReadMountTable(platform.paths.mountInfo);
    if (const TMountEntry* entry = findMount(table, devicePath, platform)) {
        globalLogger().LogFmt(TLogLevel::DEBUG, "mount point found: %s", entry->mountPoint);
        return entry->mountPoint;
    }
    globalLogger().LogFmt(TLogLevel::DEBUG, "mount point not found for device: %s", devicePath);
    return {};
}

std::string getVolumeNameOfDevice(const std::string& devicePath, const TPlatform& platform) {
    const std::vector<TMountEntry> table = ReadMountTable(platform.paths.mountInfo);
    if (!findMount(table, devicePath, platform) || !platform.udev) {
        return {};
    }
    const TUdevProperties props = platform.udev->properties(kernelNameOf(devicePath));
    const std::string encoded = property(props, "ID_FS_LABEL_ENC");
    return encoded.empty() ? property(props, "ID_FS_LABEL") : decodeUdevText(encoded);
}

void ejectVolume(const std::string& mountPoint, const TPlatform& platform) {
    const std::vector<TMountEntry> table = ReadMountTable(platform.paths.mountInfo);
    const TMountEntry* volume = nullptr;
    for (const TMountEntry& entry : table) {
        if (!mountPoint.empty() && entry.mountPoint == mountPoint) {
            volume = &entry;
        }
    }
    if (!volume || !platform.launcher) {
        globalLogger().LogFmt(TLogLevel::ERROR, "ejectVolume: FSPathMakeRef failed (%s)",
                              mountPoint);
        return;
    }
    const std::string device = volume->source;
    const TLaunchResult unmounted =
        platform.launcher->run({"udisksctl", "unmount", "-b", device}, kEjectTimeoutSeconds);
    if (!unmounted.exited || unmounted.exitStatus != 0) {
        globalLogger().LogFmt(TLogLevel::ERROR, "ejectVolume: FSEjectVolumeSync failed (%s)",
                              mountPoint);
        return;
    }
    // Drives that cannot be powered off (internal disks, loop devices) just
    // stay; the volume is unmounted either way.
    platform.launcher->run({"udisksctl", "power-off", "-b", device}, kEjectTimeoutSeconds);
}

int ExecuteWithAuthorizatonRight(const std::string& toolPath,
                                 const std::vector<std::string>& arguments,
                                 const TPlatform& platform, std::string* refusal, int* descriptor) {
    TLogger& log = globalLogger();
    std::string unused;
    std::string& why = refusal != nullptr ? *refusal : unused;
    why.clear();
    if (!platform.launcher) {
        why = "pkexec cannot be run here";
        log.LogFmt(TLogLevel::ERROR, "Failed to execute with privileges (%s): %d, giving up.",
                   toolPath, ENOSYS);
        return 0;
    }
    std::vector<std::string> argv{"pkexec", toolPath};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    int unusedDescriptor = -1;
    int& handed = descriptor != nullptr ? *descriptor : unusedDescriptor;
    const TLaunchResult r =
        descriptor != nullptr
            ? platform.launcher->runReceivingDescriptor(
                  argv, TMacDisk::kAuthorizationTimeoutSeconds, handed)
            : platform.launcher->run(argv, TMacDisk::kAuthorizationTimeoutSeconds);
    if (!r.started) {
        log.LogFmt(TLogLevel::ERROR, "Failed to execute with privileges (%s): %d, giving up.",
                   toolPath, r.error);
        why = "pkexec could not be started (" + std::string(std::strerror(r.error)) + ")";
        return 0;
    }
    if (r.exited && (r.exitStatus == kPkexecDismissed || r.exitStatus == kPkexecNotAuthorized)) {
        log.LogFmt(TLogLevel::ERROR, "Pre-authorization failed: %d, giving up", r.exitStatus);
        if (r.exitStatus == kPkexecDismissed) {
            log.LogFmt(TLogLevel::ERROR, "(user canceled entering root password)");
            why = "the password dialog was closed";
        } else {
            // pkexec's status when no polkit agent could ask (no desktop
            // session, a terminal without one) or the user may not.
            why = "no authentication agent running, or the user is not allowed to ask";
        }
        return 0;
    }
    if (!r.exited || r.exitStatus != 0) {
        log.LogFmt(TLogLevel::ERROR, "Failed to execute with privileges (%s): %d, giving up.",
                   toolPath, r.timedOut ? ETIMEDOUT : r.exitStatus);
        why = r.timedOut
                  ? std::string("no answer to the password dialog in time")
                  : "the read-access helper failed (status " + std::to_string(r.exitStatus) + ")";
        return 0;
    }
    return -1;
}

int32_t lastSessionStartFromTOC(const uint8_t* toc, size_t size) {
    if (!toc || size < kTocHeaderSize) {
        return 0;
    }
    const size_t length = GetBE16(toc);
    size_t count = length >= 2 ? (length - 2) / kTocDescriptorSize : 0;
    count = std::min(count, (size - kTocHeaderSize) / kTocDescriptorSize);
    for (size_t i = count; i-- > 0;) {
        const uint8_t* d = toc + kTocHeaderSize + i * kTocDescriptorSize;
        const uint8_t adr = d[1] >> 4;
        const uint8_t control = d[1] & 0x0F;
        const uint8_t point = d[3];
        if (point >= 1 && point <= 99 && adr == 1 && (control & 4) != 0) {
            const int32_t start = (d[8] * 60 + d[9]) * 75 + d[10] - 150;
            // A start before 00:02:00 is the lead-in: the disc's start.
            return start > 0 ? start : 0;
        }
    }
    return 0;
}

// ---- TMacDisk ---------------------------------------------------------------

TMacDisk::TMacDisk(const std::string& name, std::shared_ptr<TPlatform> platform)
    : TDisk("TMacDisk"),
      bsdName(name),
      platform_(platform ? std::move(platform) : MakeSystemPlatform()) {
    Log(TLogLevel::DEBUG, "MacDisk created - opening device: %s", bsdName);
    setDevicePath(DeviceNodePath(bsdName));
    setMountPoint(findMountPoint(getDevicePath(), *platform_));
    setWholePhysicalDisk(getMountPoint().empty());
    setPhysicalBlockSize(512);
    blockCount = 0;

    TBlockDeviceIO& io = *platform_->io;
    const std::string rawPath = getRawDevicePath();
    const int probe = io.open(rawPath, false);
    if (probe < 0) {
        Log(TLogLevel::ERROR, "error opening path: %s", rawPath);
    }
    uint32_t size = 0;
    if (!io.logicalBlockSize(probe, size) || size == 0) {
        Log(TLogLevel::ERROR, "error: couldn't determine block size of device.");
    } else {
        setPhysicalBlockSize(size);
    }
    Log(TLogLevel::DEBUG, "using blockSize %d (physical %d)", getBlockSize(), physicalBlockSize());
    uint64_t bytes = 0;
    if (!io.sizeInBytes(probe, bytes)) {
        Log(TLogLevel::ERROR, "error: couldn't determine block count of device.");
    } else {
        blockCount = bytes / physicalBlockSize();
    }
    Log(TLogLevel::DEBUG, "using blockCount %d", blockCount);
    if (probe >= 0) {
        io.close(probe);
    }
}

TMacDisk::~TMacDisk() {
    TMacDisk::closeImpl();
}

std::string TMacDisk::getRawDevicePath() const {
    return getDevicePath();
}

bool TMacDisk::mayAskForAccess() const {
    dev_t device = 0;
    return listedDevice != 0 && platform_->io->blockDeviceNumber(getRawDevicePath(), device) &&
           device == listedDevice;
}

bool TMacDisk::openRaw(bool writeAccess, bool allowAuthorization) {
    setOpenedForWrite(writeAccess);
    const std::string rawPath = getRawDevicePath();
    bool asked = false;
    int error = 0;
    accessRefusal_.clear();
    for (;;) {
        // Read access handed over: a copy of that descriptor, which reads
        // through the system's cache as a new one does.
        const bool handedOver = !writeAccess && grantedFd_ >= 0;
        const int result = handedOver ? platform_->io->duplicate(grantedFd_)
                                      : platform_->io->open(rawPath, writeAccess);
        if (handedOver && result >= 0) {
            platform_->io->setDirect(result, false);
        }
        fd = result >= 0 ? result : -1;
        error = result >= 0 ? 0 : -result;
        if (fd >= 0 || error != EACCES || !allowAuthorization || asked) {
            break;
        }
        if (writeAccess) {
            Log(TLogLevel::ERROR,
                "no write access to %s: writing to a device needs rights the user already has "
                "(for example running as root)",
                rawPath);
            break;
        }
        if (!mayAskForAccess()) {
            Log(TLogLevel::ERROR, "access to %s not requested: not a listed block device", rawPath);
            break;
        }
        asked = true;
        if (!askForReadAccess(rawPath)) {
            Log(TLogLevel::ERROR, "ExecuteWithAuthorizatonRight failed %s (%d)", rawPath, error);
            break;
        }
    }
    openError_ = fd < 0 ? error : 0;
    if (fd < 0) {
        giveBackReadAccess();
        Log(TLogLevel::ERROR, "Error opening %s (%d)", rawPath, error);
        return false;
    }
    accessRefusal_.clear();
    return true;
}

bool TMacDisk::askForReadAccess(const std::string& rawPath) {
    // The read-access helper, run as administrator under the polkit action
    // that says what is asked, opens this one node and hands the descriptor
    // over: nothing about the node changes, and the access ends when the
    // descriptor is closed.
    const std::vector<std::string> command = ReadAccessCommand(GetBundleDir(), rawPath);
    if (command.empty()) {
        accessRefusal_ = "the read-access helper is not installed";
        return false;
    }
    const std::vector<std::string> arguments(command.begin() + 1, command.end());
    int handed = -1;
    if (ExecuteWithAuthorizatonRight(command.front(), arguments, *platform_, &accessRefusal_,
                                     &handed) == 0) {
        return false;
    }
    dev_t device = 0;
    if (handed < 0 || !platform_->io->openedDeviceNumber(handed, device) ||
        device != listedDevice) {
        if (handed >= 0) {
            platform_->io->close(handed);
        }
        accessRefusal_ = "the read-access helper handed over no descriptor of this disk";
        return false;
    }
    grantedFd_ = handed;
    Log(TLogLevel::INFO, "read access to %s handed over until it is closed", rawPath);
    return true;
}

std::string TMacDisk::openRefusal() const {
    if (openError_ == 0) {
        return {};
    }
    std::string text = std::strerror(openError_);
    if (!accessRefusal_.empty()) {
        text += kAccessRefusalLead + accessRefusal_;
    }
    return text;
}

bool TMacDisk::openImpl(bool writeAccess) {
    direct_ = false;
    gone_ = false;
    if (!openRaw(writeAccess, true)) {
        return false;
    }
    // What a later failed read compares the node with.
    openedDevice_ = 0;
    platform_->io->blockDeviceNumber(getRawDevicePath(), openedDevice_);
    // A write through the system's cache fails, if at all, long after it
    // was counted as done. Written directly, each write is on the device
    // when it returns; where the node cannot do that, each write is synced.
    if (writeAccess && !setDirect(true)) {
        Log(TLogLevel::INFO, "%s takes no direct writes: every write is synced",
            getRawDevicePath());
    }
    return true;
}

bool TMacDisk::setDirect(bool on) {
    if (on == direct_) {
        return true;
    }
    if (fd < 0 || !platform_->io->setDirect(fd, on)) {
        return false;
    }
    direct_ = on;
    return true;
}

void TMacDisk::closeImpl() {
    if (fd < 0) {
        giveBackReadAccess();
        return;
    }
    Log(TLogLevel::DEBUG, "closing path: %s", getRawDevicePath());
    // Write errors of a block device surface when its data is synced.
    if (openedForWrite() && !platform_->io->sync(fd)) {
        incErrorCounter(1);
        Log(TLogLevel::ERROR, "error syncing %s", getRawDevicePath());
    }
    platform_->io->close(fd);
    fd = -1;
    direct_ = false;
    // The disk is not needed any more.
    giveBackReadAccess();
}

void TMacDisk::giveBackReadAccess() {
    if (grantedFd_ >= 0) {
        platform_->io->close(std::exchange(grantedFd_, -1));
        Log(TLogLevel::INFO, "read access to %s given back", getRawDevicePath());
    }
}

void TMacDisk::flushImpl() {
    if (fd >= 0 && openedForWrite() && !platform_->io->sync(fd)) {
        incErrorCounter(1);
        Log(TLogLevel::ERROR, "error syncing %s", getRawDevicePath());
    }
}

namespace {

// Repeats a transfer that may come back short or interrupted until all bytes
// moved, the device reports an error or the end; gives the bytes moved. The
// call gets the count done so far and answers what it moved or -errno.
template <typename Call>
size_t transferAll(size_t bytes, Call call) {
    size_t done = 0;
    while (done < bytes) {
        const int64_t n = call(done);
        if (n == -EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

}  // namespace

size_t TMacDisk::transferDirect(uint8_t* data, size_t bytes, uint64_t offset, bool write) {
    TBlockDeviceIO& io = *platform_->io;
    auto move = [&](uint8_t* at, size_t count, uint64_t position) {
        return transferAll(count, [&](size_t done) {
            return write ? io.writeAt(fd, at + done, count - done, position + done)
                         : readAt(at + done, count - done, position + done);
        });
    };
    if (reinterpret_cast<uintptr_t>(data) % kDirectAlignment == 0) {
        return move(data, bytes, offset);
    }
    if (!bounce_) {
        bounce_ = AllocAlignedBuffer(kDirectBounceSize);
        if (!bounce_) {
            return 0;
        }
    }
    size_t done = 0;
    while (done < bytes) {
        const size_t piece = std::min(bytes - done, kDirectBounceSize);
        if (write) {
            std::memcpy(bounce_.get(), data + done, piece);
        }
        const size_t moved = move(bounce_.get(), piece, offset + done);
        if (!write) {
            std::memcpy(data + done, bounce_.get(), moved);
        }
        done += moved;
        if (moved < piece) {
            break;
        }
    }
    return done;
}

bool TMacDisk::readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) {
    auto* out = static_cast<uint8_t*>(buffer);
    const size_t bytes = static_cast<size_t>(count) * physicalBlockSize();
    const uint64_t offset = startBlock * physicalBlockSize();
    if (gone_) {
        // Nothing is read from a device that is gone.
        std::memset(out, 0, bytes);
        incErrorCounter(1);
        return false;
    }
    lastError_ = 0;
    // Near a failure the cache's pages would fail whole (several sectors,
    // and its read-ahead more): read past it, so a bad sector costs itself.
    const bool wasDirect = direct_;
    bool direct = direct_ || (readingNearFailure() && setDirect(true));
    size_t done = readRange(out, bytes, offset, direct);
    if (done < bytes && !direct && setDirect(true)) {
        // A read through the system's cache fails for a whole page and its
        // read-ahead when one sector of them is bad, so its failure says
        // nothing of the sectors asked for: only a direct read does.
        direct = true;
        done = readRange(out, bytes, offset, true);
    }
    if (direct && !wasDirect) {
        setDirect(false);
    }
    if (done < bytes) {
        // Bytes not read are zeros, never what the buffer held before.
        std::memset(out + done, 0, bytes - done);
        incErrorCounter(1);
        checkGone();
        return false;
    }
    return true;
}

int64_t TMacDisk::readAt(uint8_t* out, size_t bytes, uint64_t offset) {
    const int64_t n = platform_->io->readAt(fd, out, bytes, offset);
    if (n < 0 && n != -EINTR) {
        lastError_ = static_cast<int>(-n);
    }
    return n;
}

void TMacDisk::checkGone() {
    if (gone_) {
        return;
    }
    dev_t device = 0;
    const bool removed =
        openedDevice_ != 0 &&
        (!platform_->io->blockDeviceNumber(getRawDevicePath(), device) || device != openedDevice_);
    if (lastError_ != ENODEV && lastError_ != ENXIO && !removed) {
        return;
    }
    gone_ = true;
    Log(TLogLevel::ERROR, "%s is gone (%s): nothing more can be read from it", getRawDevicePath(),
        removed ? "its device was removed" : std::strerror(lastError_));
}

size_t TMacDisk::readRange(uint8_t* out, size_t bytes, uint64_t offset, bool direct) {
    if (direct) {
        return transferDirect(out, bytes, offset, false);
    }
    return transferAll(bytes, [&](size_t at) { return readAt(out + at, bytes - at, offset + at); });
}

bool TMacDisk::writeBlocksImpl(uint32_t count, const void* buffer, uint64_t startBlock) {
    Log(TLogLevel::DEBUG, "writeBlocks block=%d, cnt=%d", startBlock, count);
    auto* in = static_cast<uint8_t*>(const_cast<void*>(buffer));
    const size_t bytes = static_cast<size_t>(count) * getBlockSize();
    const uint64_t offset = startBlock * physicalBlockSize();
    bool written = false;
    if (direct_) {
        written = transferDirect(in, bytes, offset, true) == bytes;
    } else {
        written = transferAll(bytes, [&](size_t at) {
                      return platform_->io->writeAt(
                          fd, in + at, std::min(bytes - at, kCachedWritePiece), offset + at);
                  }) == bytes;
        // Without direct writes a failure shows only when the cached data
        // goes to the device: make it go now, so this write is known good.
        written = written && platform_->io->sync(fd);
    }
    if (!written) {
        incErrorCounter(1);
        Log(TLogLevel::ERROR, "error writing %d blocks at block %d to %s", count, startBlock,
            getRawDevicePath());
        return false;
    }
    return true;
}

void TMacDisk::eject() {
    Log(TLogLevel::INFO, "ejecting mac disk: %s", getMountPoint());
    ejectVolume(getMountPoint(), *platform_);
}

int32_t TMacDisk::lastSessionStartLBA(const std::string& /*rawPath*/) {
    std::vector<uint8_t> toc;
    if (fd < 0 || !platform_->io->readFullTOC(fd, toc)) {
        return 0;
    }
    return lastSessionStartFromTOC(toc.data(), toc.size());
}

void TMacDisk::determineBaseOffset() {
    if (getDiskType() == TDiskType::CD_DVD) {
        if (open(false)) {
            const int32_t lba = lastSessionStartLBA(getRawDevicePath());
            Log(TLogLevel::DEBUG, "CD/DVD lastSessionStartLBA: %d", lba);
            setBaseOffset(static_cast<int64_t>(lba) * getBlockSize());
            close();
        }
        return;
    }
    // sysfs knows where a partition starts without the node being opened,
    // so the offset is right also for nodes the user may not read yet.
    uint64_t offset = 0;
    if (!PartitionStartBytes(platform_->paths.sysfsRoot, bsdName, offset) || getBlockSize() == 0) {
        Log(TLogLevel::ERROR, "error: could not determine base offset of device");
        return;
    }
    setParentBaseBlock(static_cast<int64_t>(offset / getBlockSize()));
    Log(TLogLevel::INFO, "******** base block: %d  dev: %s", parentBaseBlock(), getRawDevicePath());
}

// ---- TMacDiskManager --------------------------------------------------------

TMacDiskManager::TMacDiskManager(std::shared_ptr<TPlatform> platform)
    : TDiskManager("TMacDiskManager"),
      platform_(platform ? std::move(platform) : MakeSystemPlatform()) {}

void TMacDiskManager::scanForDisks() {
    TDiskManager::scanForDisks();
    Log(TLogLevel::DEBUG, "scanForDisks");
    const TBlockDeviceList list = EnumerateBlockDevices(*platform_);
    if (list.error) {
        Log(TLogLevel::DEBUG, "scanForDisks - IOServiceGetMatchingServices failed (%d)",
            list.error);
        return;
    }
    for (const TBlockDeviceInfo& info : list.disks) {
        if (info.name.empty() || info.logicalBlockSize == 0) {
            continue;
        }
        auto disk = std::make_unique<TMacDisk>(info.name, platform_);
        disk->listedDevice = info.device;
        const std::string& model = info.model;
        const TMediaFacts facts = mediaFacts(info);
        Log(TLogLevel::DEBUG, "model=%s, location=%s, iface=%s, devicetype=%s, removable=%d", model,
            facts.location, facts.interface, facts.deviceType, facts.removable);
        disk->setDiskType(classify(facts));
        if (!model.empty()) {
            disk->setName(Format("%s (%s)", model, info.name));
        }
        const std::string volumeName = getVolumeNameOfDevice(disk->getDevicePath(), *platform_);
        if (!volumeName.empty()) {
            disk->setName(Format("%s (%s)", volumeName, info.name));
        }
        if (disk->getName().empty()) {
            // Virtual disks report no model; the kernel name still tells
            // the user which disk a row is.
            disk->setName(info.name);
        }
        if (!facts.interface.empty()) {
            disk->setInterface(facts.interface);
        }
        disk->setPhysicalBlockSize(info.logicalBlockSize);
        disk->setBlockCount(info.sizeBytes / info.logicalBlockSize);
        disk->setSystemVolume(info.isSystem);
        disk->determineBaseOffset();
        std::unique_ptr<TDisk> listed = std::move(disk);
        addDisk(listed);  // a refused disk is freed with listed
    }
}

TDisk* TMacDiskManager::findDiskByPath(const std::string& path) const {
    if (TDisk* disk = TDiskManager::findDiskByPath(path)) {
        return disk;
    }
    dev_t device = 0;
    if (!platform_->io->blockDeviceNumber(path, device) || device == 0) {
        return nullptr;
    }
    const auto sameDevice = [device](TDisk* disk) {
        const auto* node = dynamic_cast<const TMacDisk*>(disk);
        return node != nullptr && node->listedDevice == device;
    };
    for (int d = 0; d < getDiskCount(); ++d) {
        TDisk* disk = getDisk(d);
        if (sameDevice(disk)) {
            return disk;
        }
        for (int i = 0; i < disk->getPartitionCount(); ++i) {
            if (sameDevice(disk->getPartition(i))) {
                return disk->getPartition(i);
            }
        }
    }
    return nullptr;
}

void TMacDiskManager::scanForPartitions() {
    Log(TLogLevel::INFO, "scanForPartitions");
    const TBlockDeviceList list = EnumerateBlockDevices(*platform_);
    if (list.error) {
        Log(TLogLevel::DEBUG, "scanForPartitions - IOServiceGetMatchingServices failed (%d)",
            list.error);
        return;
    }
    for (const TBlockDeviceInfo& info : list.partitions) {
        if (info.name.empty() || info.logicalBlockSize == 0) {
            continue;
        }
        const std::string content = property(info.udev, "ID_PART_ENTRY_TYPE");
        if (!content.empty()) {
            Log(TLogLevel::DEBUG, "kIOMediaContentKey: %s", content);
        }
        if (content == kApplePartitionMap || equalsIgnoreCase(content, kEfiSystemPartitionType)) {
            continue;
        }
        TDisk* parent = findDiskByPath(DeviceNodePath(info.parentName));
        if (parent && holdsPartition(*parent, DeviceNodePath(info.name))) {
            // Listed by an earlier pass. Its name would differ now (the
            // "PART" number counts the partitions already there), so the
            // identity check alone would list it twice.
            continue;
        }
        auto slice = std::make_unique<TMacDisk>(info.name, platform_);
        slice->listedDevice = info.device;
        std::string text = getVolumeNameOfDevice(slice->getDevicePath(), *platform_);
        if (text.empty()) {
            text = parent ? Format("PART%.02d", parent->getPartitionCount()) : info.name;
        }
        slice->setName(Format("%s (%s)", text, info.name));
        slice->setBlockCount(info.sizeBytes / info.logicalBlockSize);
        slice->setPhysicalBlockSize(info.logicalBlockSize);
        slice->setWholePhysicalDisk(false);
        if (parent) {
            slice->setDiskType(parent->getDiskType());
        }
        slice->setSystemVolume(info.isSystem);
        slice->determineBaseOffset();
        std::unique_ptr<TDisk> partition = std::move(slice);
        if (parent) {
            parent->addPartition(partition);  // a refused slice is freed with partition
        } else {
            appendDisk(std::move(partition));
        }
    }
}

std::unique_ptr<TDiskManager> createDiskManager() {
    return std::make_unique<TMacDiskManager>();
}

}  // namespace kv
