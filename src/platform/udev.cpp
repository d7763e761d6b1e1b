/*
 * Wraps libudev in owning pointers and copies what it returns into plain strings and maps, so no
 * libudev object reaches a caller. The property source looks up one block device per call through
 * a context it keeps for its lifetime. OpenUdevBlockMonitor sets up a filtered, non-blocking
 * monitor and hands it, together with its context, to an event source that the caller polls and
 * drains.
 */
#include "platform/udev.h"

#include <fcntl.h>
#include <libudev.h>

#include <cerrno>

namespace kv {

namespace {

struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
};
struct UdevDeviceDeleter {
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
struct UdevMonitorDeleter {
    void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
};
using UdevPtr = std::unique_ptr<udev, UdevDeleter>;
using UdevDevicePtr = std::unique_ptr<udev_device, UdevDeviceDeleter>;
using UdevMonitorPtr = std::unique_ptr<udev_monitor, UdevMonitorDeleter>;

// libudev returns null for a value that isn't there, and a std::string must not be built from
// null.
std::string text(const char* s) {
    return s ? std::string(s) : std::string();
}

TUdevProperties propertiesOf(udev_device* device) {
    TUdevProperties result;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_device_get_properties_list_entry(device)) {
        result[text(udev_list_entry_get_name(entry))] = text(udev_list_entry_get_value(entry));
    }
    return result;
}

class TUdevMonitorSource : public TUdevEventSource {
public:
    TUdevMonitorSource(UdevPtr context, UdevMonitorPtr monitor)
        : context_(std::move(context)), monitor_(std::move(monitor)) {}
    int fd() const override { return udev_monitor_get_fd(monitor_.get()); }
    bool receive(TUdevEvent& event) override {
        // The device is owned only for this call, so everything needed is copied into event before
        // it is released. When nothing is received, event stays as it was.
        UdevDevicePtr device(udev_monitor_receive_device(monitor_.get()));
        if (!device) {
            return false;
        }
        event.action = text(udev_device_get_action(device.get()));
        event.devType = text(udev_device_get_devtype(device.get()));
        event.sysName = text(udev_device_get_sysname(device.get()));
        event.properties = propertiesOf(device.get());
        return true;
    }

private:
    // Members are destroyed in reverse order, so the monitor is released before its context.
    UdevPtr context_;
    UdevMonitorPtr monitor_;
};

}  // namespace

struct TLibudevPropertySource::Impl {
    UdevPtr context{udev_new()};
};

TLibudevPropertySource::TLibudevPropertySource() : impl_(std::make_unique<Impl>()) {}
TLibudevPropertySource::~TLibudevPropertySource() = default;

TUdevProperties TLibudevPropertySource::properties(const std::string& kernelName) {
    // udev_new may have failed in the constructor; every lookup then gives an empty map.
    if (!impl_->context) {
        return {};
    }
    UdevDevicePtr device(
        udev_device_new_from_subsystem_sysname(impl_->context.get(), "block", kernelName.c_str()));
    return device ? propertiesOf(device.get()) : TUdevProperties{};
}

std::unique_ptr<TUdevEventSource> OpenUdevBlockMonitor(int& error) {
    error = 0;
    UdevPtr context(udev_new());
    if (!context) {
        error = errno ? errno : ENOMEM;
        return nullptr;
    }
    // Events after udev has processed them (properties complete), whole
    // devices only: one event per device, not one per partition.
    UdevMonitorPtr monitor(udev_monitor_new_from_netlink(context.get(), "udev"));
    if (!monitor) {
        error = errno ? errno : ENOMEM;
        return nullptr;
    }
    // The filter is set before receiving starts, so that unwanted events don't get queued in
    // between.
    int rc = udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "block", "disk");
    if (rc >= 0) {
        rc = udev_monitor_enable_receiving(monitor.get());
    }
    if (rc < 0) {
        error = -rc;
        return nullptr;
    }
    // receive promises never to block, which holds only with O_NONBLOCK on the monitor's socket;
    // failing to set it therefore fails the whole setup.
    const int fd = udev_monitor_get_fd(monitor.get());
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        error = errno;
        return nullptr;
    }
    return std::make_unique<TUdevMonitorSource>(std::move(context), std::move(monitor));
}

}  // namespace kv
