// SCSI commands sent straight to a device node through the SG_IO ioctl,
// behind an interface so that the disk classes can be tested without a
// device (a fake answers instead). The commands themselves (ATA pass-through
// for SMART) are built and judged by the callers; this layer only carries
// them and reports what came back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kv {

// What came back from one command. error is the errno of a refused ioctl (the
// command never reached the device); otherwise the SCSI status, the
// transport's host and driver status and the sense bytes the device returned.
struct TScsiCommandResult {
    int error = 0;
    uint8_t status = 0;
    uint16_t hostStatus = 0;
    uint16_t driverStatus = 0;
    std::vector<uint8_t> sense;
};

class TScsiPassThrough {
public:
    virtual ~TScsiPassThrough() = default;

    // Opens the node for commands (read-only, not waiting for media): a
    // descriptor, or -errno.
    virtual int open(const std::string& path) = 0;
    virtual void close(int fd) = 0;
    // Sends the command block. With a data buffer the device's answer is
    // transferred into it (data in); without one the command moves no data.
    virtual TScsiCommandResult execute(int fd, const uint8_t* cdb, size_t cdbLength,
                                       uint8_t* dataIn, size_t dataInLength,
                                       unsigned timeoutMs) = 0;
};

// The real thing: open(2) and ioctl(SG_IO).
class TLinuxScsiPassThrough : public TScsiPassThrough {
public:
    int open(const std::string& path) override;
    void close(int fd) override;
    TScsiCommandResult execute(int fd, const uint8_t* cdb, size_t cdbLength, uint8_t* dataIn,
                               size_t dataInLength, unsigned timeoutMs) override;
};

// The running system's pass-through.
std::shared_ptr<TScsiPassThrough> MakeSystemScsiPassThrough();

}  // namespace kv
