// The SMART data of an ATA disk: its two 512-byte pages (attribute values and
// attribute thresholds), read for the SMART window, which decodes and shows
// them.
//
// On Linux the pages are read with SCSI ATA PASS-THROUGH(16) commands through
// SG_IO (the SCSI/ATA translation that SATA disks and most USB bridges
// offer): IDENTIFY DEVICE tells whether the drive supports SMART, then SMART
// is switched on (with attribute autosave) and READ DATA and READ THRESHOLDS
// fetch the pages. The kernel lets only a process with administrator rights
// (CAP_SYS_RAWIO) send these commands. NVMe drives have no ATA SMART pages,
// and bridges without the translation refuse the commands: both are "not
// SMART-capable". Partitions have no SMART data of their own.
//
// Every step is tried once; a failure is logged at ERROR and leaves Valid
// false with a readable text in Message.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "disks/smartattrs.h"
#include "foundation/common.h"

namespace kv {

class TScsiPassThrough;

// Why the last read gave no pages.
enum class TSmartOutcome : int32_t {
    Read = 0,          // both pages read
    NoDevice = 1,      // no such device node
    Partition = 2,     // the name is a partition's, not a whole disk's
    NotCapable = 3,    // NVMe, a bridge without ATA pass-through, no SMART
    NoPermission = 4,  // administrator rights are needed
    Failed = 5,        // the drive refused or failed a read
};

class TMacSMART : public TBaseObject {
public:
    // The system's SG_IO and "/sys".
    TMacSMART();
    // Tests hand in a fake pass-through and a sysfs tree of their own.
    TMacSMART(std::shared_ptr<TScsiPassThrough> io, std::string sysfsRoot);
    ~TMacSMART() override;

    // BSDName := the path lower-cased without a leading "/dev/"; DevicePath
    // := empty; then readSMARTData.
    void setDevice(const std::string& devicePath);
    // Reads the pages of BSDName. Valid tells the outcome for the device;
    // the result is false only when no read could be attempted at all.
    bool readSMARTData();

    std::array<uint8_t, SmartPageSize> Data{};
    std::array<uint8_t, SmartPageSize> Thresholds{};
    bool Valid = false;
    std::string DevicePath;
    std::string BSDName;

    TSmartOutcome outcome() const { return outcome_; }
    // Why the pages could not be read, for the user; empty after a read.
    const std::string& Message() const { return message_; }

private:
    struct TCommandOutcome;

    void fail(TSmartOutcome outcome, const std::string& message);
    bool isPartition() const;
    void readDevice(int fd);
    // One ATA SMART or IDENTIFY command through ATA PASS-THROUGH(16); with a
    // page it reads 512 bytes into it.
    TCommandOutcome ataCommand(int fd, uint8_t command, uint8_t feature, uint8_t count,
                               uint8_t* page);
    void failCommand(const TCommandOutcome& result, const char* what);

    std::shared_ptr<TScsiPassThrough> io_;
    std::string sysfsRoot_;
    TSmartOutcome outcome_ = TSmartOutcome::NoDevice;
    std::string message_;
};

}  // namespace kv
