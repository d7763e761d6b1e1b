/*
 * Builds a new set of real Linux services on each call and leaves the paths at their defaults.
 */
#include "platform/platform.h"

namespace kv {

std::shared_ptr<TPlatform> MakeSystemPlatform() {
    auto platform = std::make_shared<TPlatform>();
    platform->io = std::make_shared<TLinuxBlockDeviceIO>();
    platform->udev = std::make_shared<TLibudevPropertySource>();
    platform->launcher = std::make_shared<TSpawnLauncher>();
    return platform;
}

}  // namespace kv
