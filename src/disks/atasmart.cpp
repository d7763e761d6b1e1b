/*
 * Reads the SMART attribute and threshold pages of one ATA disk and turns each way this can fail
 * into an outcome and a text for the user. setDevice normalizes the name and starts readSMARTData,
 * which rules out names without ATA SMART data before it opens the node. readDevice then sends the
 * commands in a fixed order through ataCommand, which reduces errno, host status, SCSI status and
 * sense key to one kind of result. Failures end in fail, while Valid becomes true only after both
 * pages have arrived, so callers must check it before using them.
 */
#include "disks/atasmart.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "foundation/byteorder.h"
#include "foundation/environment.h"
#include "foundation/format.h"
#include "platform/sgio.h"

namespace kv {

namespace {

constexpr uint8_t kAtaPassThrough16 = 0x85;
constexpr uint8_t kProtocolNonData = 3;
constexpr uint8_t kProtocolPioDataIn = 4;
// T_DIR from the device, BYTE_BLOCK, T_LENGTH in the sector count field.
constexpr uint8_t kTransferOneBlockIn = 0x0E;
constexpr unsigned kCommandTimeoutMs = 15000;

constexpr uint8_t kAtaIdentifyDevice = 0xEC;
constexpr uint8_t kAtaSmart = 0xB0;
constexpr uint8_t kSmartReadData = 0xD0;
constexpr uint8_t kSmartReadThresholds = 0xD1;
constexpr uint8_t kSmartAutosave = 0xD2;
constexpr uint8_t kSmartEnableOperations = 0xD8;
constexpr uint8_t kAutosaveOn = 0xF1;
// The SMART commands carry this signature in LBA mid and high.
constexpr uint8_t kSmartLbaMid = 0x4F;
constexpr uint8_t kSmartLbaHigh = 0xC2;

constexpr uint8_t kStatusGood = 0x00;
constexpr uint8_t kStatusCheckCondition = 0x02;
constexpr uint8_t kSenseRecoveredError = 0x01;
constexpr uint8_t kSenseIllegalRequest = 0x05;
constexpr uint8_t kSenseAbortedCommand = 0x0B;

// The sense key of fixed (70h, 71h) and descriptor (72h, 73h) sense data; 0
// when there is none.
uint8_t senseKey(const std::vector<uint8_t>& sense) {
    if (sense.empty()) {
        return 0;
    }
    // The top bit is a flag and not part of the format code: 0xF0 is fixed format 0x70. The key
    // then sits in byte 2, or in byte 1 for descriptor format. Sense data too short to hold that
    // byte counts as having no key.
    const uint8_t code = sense[0] & 0x7F;
    if ((code == 0x72 || code == 0x73) && sense.size() > 1) {
        return sense[1] & 0x0F;
    }
    if ((code == 0x70 || code == 0x71) && sense.size() > 2) {
        return sense[2] & 0x0F;
    }
    return 0;
}

// Case-sensitive, which suits the names setDevice has lower-cased; it matches "nvme0n1" and
// "nvme0n1p2" alike.
bool isNVMeName(const std::string& name) {
    return name.rfind("nvme", 0) == 0;
}

}  // namespace

// The kind starts as failed, so a result that ataCommand does not recognize counts as a failure.
// An abort has its own kind because its meaning depends on the command: after IDENTIFY DEVICE it
// means no ATA disk, after a SMART read it is a failure.
struct TMacSMART::TCommandOutcome {
    enum Kind { ok, noPermission, notSupported, aborted, failed };
    Kind kind = failed;
    std::string detail;
};

TMacSMART::TMacSMART() : TMacSMART(MakeSystemScsiPassThrough(), "/sys") {}

TMacSMART::TMacSMART(std::shared_ptr<TScsiPassThrough> io, std::string sysfsRoot)
    : TBaseObject("TMacSMART"), io_(std::move(io)), sysfsRoot_(std::move(sysfsRoot)) {}

TMacSMART::~TMacSMART() = default;

void TMacSMART::setDevice(const std::string& devicePath) {
    std::string name = devicePath;
    for (char& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Lower-casing came first, so "/DEV/SDA" also loses its prefix and becomes "sda".
    if (name.rfind("/dev/", 0) == 0) {
        name.erase(0, 5);
    }
    BSDName = name;
    DevicePath.clear();
    readSMARTData();
}

// Leaves Valid alone: readSMARTData has cleared it before a failure can get here. The message is
// logged as an argument, so a percent sign in it is not taken for a format.
void TMacSMART::fail(TSmartOutcome outcome, const std::string& message) {
    outcome_ = outcome;
    message_ = message;
    Log(TLogLevel::ERROR, "%s", message);
}

bool TMacSMART::isPartition() const {
    std::error_code error;
    // The kernel gives only partitions this attribute file. The error_code overload does not throw
    // on a failed lookup but answers false, and the name is then treated as a whole disk.
    return std::filesystem::exists(sysfsRoot_ + "/class/block/" + BSDName + "/partition", error);
}

bool TMacSMART::readSMARTData() {
    // Cleared first so that each early return leaves it false. The page arrays are not cleared
    // here and may still hold an earlier disk's bytes.
    Valid = false;
    message_.clear();
    if (!io_) {
        fail(TSmartOutcome::Failed, "SMART data cannot be read: no device access");
        return false;
    }
    const std::string node = "/dev/" + BSDName;
    if (BSDName.empty()) {
        // Image files, RAID sets and other disks the program builds itself
        // have no drive behind them.
        fail(TSmartOutcome::NotCapable,
             "This disk is not a drive (an image file or a disk assembled by the program): it has "
             "no SMART data.");
        return true;
    }
    // The name becomes part of a /sys and a /dev path, and ".." could lead out of those
    // directories.
    if (BSDName.find("..") != std::string::npos) {
        fail(TSmartOutcome::NoDevice, Format("The device %s does not exist.", node));
        return true;
    }
    // Tested before the partition check, so an NVMe partition is reported as not SMART-capable
    // too.
    if (isNVMeName(BSDName)) {
        fail(TSmartOutcome::NotCapable,
             Format("%s is not SMART-capable: NVMe drives have no ATA SMART data.", node));
        return true;
    }
    if (isPartition()) {
        fail(TSmartOutcome::Partition,
             Format("%s is a partition. SMART data belong to the whole disk: choose the disk "
                    "itself.",
                    node));
        return true;
    }
    // open answers a descriptor or a negative errno, hence the negated constants here and the
    // strerror(-fd) below.
    const int fd = io_->open(node);
    if (fd == -EACCES || fd == -EPERM) {
        fail(TSmartOutcome::NoPermission,
             Format("Reading the SMART data of %s needs administrator rights. Start the program "
                    "as root to see them, for example with \"sudo %s\".",
                    node, getAppID()));
        return true;
    }
    if (fd < 0) {
        fail(TSmartOutcome::NoDevice,
             Format("The device %s cannot be opened: %s.", node, std::strerror(-fd)));
        return true;
    }
    // readDevice reports through the members and has several early returns; closing here covers
    // them all.
    readDevice(fd);
    io_->close(fd);
    return true;
}

void TMacSMART::readDevice(int fd) {
    const std::string node = "/dev/" + BSDName;
    std::array<uint8_t, SmartPageSize> identify{};
    TCommandOutcome id = ataCommand(fd, kAtaIdentifyDevice, 0, 1, identify.data());
    // A drive that aborts IDENTIFY DEVICE is no ATA disk (a packet device).
    if (id.kind == TCommandOutcome::aborted) {
        id.kind = TCommandOutcome::notSupported;
    }
    if (id.kind != TCommandOutcome::ok) {
        failCommand(id, "IDENTIFY DEVICE");
        return;
    }
    // Word 0 bit 15 marks a packet (ATAPI) device; word 82 bit 0 tells SMART.
    const uint16_t general = GetLE16(identify.data());
    // Word 82 starts at byte 164, low byte first: bytes 6B 74 give 0x746B, whose bit 0 is set. The
    // value 0xFFFF has that bit set as well but means the word is not filled in, so it is tested
    // separately. An all-zero page also ends as not capable.
    const uint16_t commandSets = GetLE16(identify.data() + 82 * 2);
    if ((general & 0x8000) != 0 || commandSets == 0xFFFF || (commandSets & 0x0001) == 0) {
        fail(TSmartOutcome::NotCapable,
             Format("%s is not SMART-capable: the drive does not support SMART.", node));
        return;
    }
    DevicePath = node;
    Log(TLogLevel::INFO, "Getting SMART data for \"%s\"...", BSDName);
    // The drive's own settings; their results do not matter for the read.
    ataCommand(fd, kAtaSmart, kSmartEnableOperations, 0, nullptr);
    // Both settings go before the reads because a drive aborts SMART reads while SMART is off. If
    // enabling failed, the read below reports it. For autosave the count argument carries the on
    // value, not a number of blocks.
    ataCommand(fd, kAtaSmart, kSmartAutosave, kAutosaveOn, nullptr);
    Data.fill(0);
    const TCommandOutcome data = ataCommand(fd, kAtaSmart, kSmartReadData, 1, Data.data());
    if (data.kind != TCommandOutcome::ok) {
        Log(TLogLevel::ERROR, "SMARTReadData failed");
        failCommand(data, "SMART READ DATA");
        return;
    }
    Thresholds.fill(0);
    const TCommandOutcome limits =
        ataCommand(fd, kAtaSmart, kSmartReadThresholds, 1, Thresholds.data());
    if (limits.kind != TCommandOutcome::ok) {
        Log(TLogLevel::ERROR, "SMARTReadTresholds failed");
        failCommand(limits, "SMART READ THRESHOLDS");
        return;
    }
    Log(TLogLevel::INFO, "...done");
    // Set last, so a failed threshold read leaves Valid false even though Data has been filled.
    Valid = true;
    outcome_ = TSmartOutcome::Read;
}

void TMacSMART::failCommand(const TCommandOutcome& result, const char* what) {
    const std::string node = "/dev/" + BSDName;
    switch (result.kind) {
        case TCommandOutcome::noPermission:
            // The node did open in this case, but the command itself was refused, which is why the
            // text names the capability.
            fail(TSmartOutcome::NoPermission,
                 Format("Reading the SMART data of %s needs administrator rights "
                        "(CAP_SYS_RAWIO). Start the program as root to see them, for example "
                        "with \"sudo %s\".",
                        node, getAppID()));
            break;
        case TCommandOutcome::notSupported:
            fail(TSmartOutcome::NotCapable,
                 Format("%s is not SMART-capable: the drive or its USB bridge does not pass ATA "
                        "commands through (%s).",
                        node, result.detail));
            break;
        // Takes both failed and aborted; only here does the text need the command's name.
        default:
            fail(TSmartOutcome::Failed,
                 Format("The SMART data of %s could not be read: %s failed (%s).", node, what,
                        result.detail));
            break;
    }
}

TMacSMART::TCommandOutcome TMacSMART::ataCommand(int fd, uint8_t command, uint8_t feature,
                                                 uint8_t count, uint8_t* page) {
    const bool smart = command == kAtaSmart;
    // The page pointer decides protocol, transfer flags and length together. With a page, count
    // must be 1, because the flags make the count field the transfer length. SMART READ DATA gives
    // byte 1 = 4 << 1 = 0x08, byte 2 = 0x0E, byte 4 = 0xD0, byte 6 = 1, bytes 10 and 12 = 0x4F and
    // 0xC2, byte 14 = 0xB0.
    const uint8_t cdb[16] = {
        kAtaPassThrough16,
        static_cast<uint8_t>((page ? kProtocolPioDataIn : kProtocolNonData) << 1),
        page ? kTransferOneBlockIn : uint8_t{0},
        0,
        feature,
        0,
        count,
        0,
        0,
        0,
        smart ? kSmartLbaMid : uint8_t{0},
        0,
        smart ? kSmartLbaHigh : uint8_t{0},
        0,
        command,
        0};
    const TScsiCommandResult r =
        io_->execute(fd, cdb, sizeof cdb, page, page ? SmartPageSize : 0, kCommandTimeoutMs);
    TCommandOutcome outcome;
    // An errno means the call itself failed, so the SCSI fields are not consulted.
    if (r.error != 0) {
        outcome.detail = std::strerror(r.error);
        if (r.error == EPERM || r.error == EACCES) {
            outcome.kind = TCommandOutcome::noPermission;
        } else if (r.error == ENOTTY || r.error == EINVAL || r.error == EOPNOTSUPP ||
                   r.error == ENOSYS) {
            // These errors say that the node or its driver does not take the request at all.
            outcome.kind = TCommandOutcome::notSupported;
        }
        return outcome;
    }
    const uint8_t key = senseKey(r.sense);
    outcome.detail = Format("status %d, sense key %d, host status %d", r.status, key, r.hostStatus);
    // The transport failed, so the status is no answer from the drive and the kind stays failed.
    if (r.hostStatus != 0) {
        return outcome;
    }
    // A translation layer may report the ATA registers as "recovered" sense.
    if ((r.status == kStatusGood && (key == 0 || key == kSenseRecoveredError)) ||
        (r.status == kStatusCheckCondition && key == kSenseRecoveredError)) {
        outcome.kind = TCommandOutcome::ok;
    } else if (r.status == kStatusCheckCondition && key == kSenseIllegalRequest) {
        // Illegal request is how a bridge rejects a command it does not know.
        outcome.kind = TCommandOutcome::notSupported;
    } else if (r.status == kStatusCheckCondition && key == kSenseAbortedCommand) {
        outcome.kind = TCommandOutcome::aborted;
    }
    // Other combinations keep failed: check condition with key 3, for instance, is a medium error.
    return outcome;
}

}  // namespace kv
