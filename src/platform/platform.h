// The set of Linux services the disk classes use, gathered so that tests can
// hand in fakes: a sysfs tree and mount tables from fixture files, a fake
// descriptor layer, fake udev properties and a fake program launcher.
#pragma once

#include <memory>
#include <string>

#include "platform/blockio.h"
#include "platform/launcher.h"
#include "platform/udev.h"

namespace kv {

struct TPlatformPaths {
    std::string sysfsRoot = "/sys";
    std::string mountInfo = "/proc/self/mountinfo";
    std::string swaps = "/proc/swaps";
};

struct TPlatform {
    TPlatformPaths paths;
    std::shared_ptr<TBlockDeviceIO> io;
    std::shared_ptr<TUdevPropertySource> udev;
    std::shared_ptr<TProcessLauncher> launcher;
};

// The running system's services.
std::shared_ptr<TPlatform> MakeSystemPlatform();

}  // namespace kv
