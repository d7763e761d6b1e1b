/*
 * Carries single SCSI commands to a device node through the Linux SG_IO ioctl. A caller opens a
 * path, hands the descriptor to execute for each command and closes it afterwards; the object
 * itself keeps no state between calls. execute packs command, buffer and timeout into one header
 * and copies the outcome into the result.
 */
#include "platform/sgio.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace kv {

namespace {
constexpr size_t kSenseSize = 64;
}

int TLinuxScsiPassThrough::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
}

void TLinuxScsiPassThrough::close(int fd) {
    if (fd >= 0) {
        ::close(fd);
    }
}

TScsiCommandResult TLinuxScsiPassThrough::execute(int fd, const uint8_t* cdb, size_t cdbLength,
                                                  uint8_t* dataIn, size_t dataInLength,
                                                  unsigned timeoutMs) {
    TScsiCommandResult result;
    // The local command block holds 16 bytes, so a longer command is refused here, before the copy
    // below could overrun it.
    if (fd < 0 || cdbLength == 0 || cdbLength > 16) {
        result.error = EINVAL;
        return result;
    }
    uint8_t command[16] = {};
    for (size_t i = 0; i < cdbLength; ++i) {
        command[i] = cdb[i];
    }
    uint8_t sense[kSenseSize] = {};
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.cmdp = command;
    io.cmd_len = static_cast<unsigned char>(cdbLength);
    if (dataIn != nullptr && dataInLength > 0) {
        io.dxferp = dataIn;
        io.dxfer_len = static_cast<unsigned>(dataInLength);
        io.dxfer_direction = SG_DXFER_FROM_DEV;
    } else {
        io.dxfer_direction = SG_DXFER_NONE;
    }
    io.sbp = sense;
    io.mx_sb_len = sizeof sense;
    io.timeout = timeoutMs;
    // A failure here is the ioctl's own; a command the device rejected still returns 0 and shows
    // in the status and sense bytes.
    if (::ioctl(fd, SG_IO, &io) != 0) {
        result.error = errno;
        return result;
    }
    result.status = io.status;
    result.hostStatus = io.host_status;
    result.driverStatus = io.driver_status;
    const size_t senseLength = io.sb_len_wr < sizeof sense ? io.sb_len_wr : sizeof sense;
    result.sense.assign(sense, sense + senseLength);
    return result;
}

std::shared_ptr<TScsiPassThrough> MakeSystemScsiPassThrough() {
    return std::make_shared<TLinuxScsiPassThrough>();
}

}  // namespace kv
