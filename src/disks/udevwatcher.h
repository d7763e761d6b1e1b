// Tells the main window when a USB storage device is plugged in or pulled
// out, so that it can refresh its disk list. Events come from a udev monitor
// on block devices, read through a descriptor the caller polls (the main
// window puts it into its event loop and calls dispatch when it is
// readable). A device counts as USB storage when one of its USB interfaces
// has the interface class of interest (8, mass storage).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/common.h"
#include "platform/udev.h"

namespace kv {

// The USB interfaces of one device event, each as udev writes it: class,
// subclass and protocol in hex ("080650").
class TServiceIterator {
public:
    TServiceIterator() = default;
    explicit TServiceIterator(std::vector<std::string> services) : services_(std::move(services)) {}
    // The next service; false when none is left.
    bool next(std::string& service) {
        if (index_ >= services_.size()) {
            return false;
        }
        service = services_[index_++];
        return true;
    }

private:
    std::vector<std::string> services_;
    size_t index_ = 0;
};

class TDeviceChange : public TBaseObject {
public:
    using TNotifyEvent = std::function<void(TDeviceChange* sender)>;
    // Opens the event source; nullptr with error set when it cannot.
    using TSourceFactory = std::function<std::unique_ptr<TUdevEventSource>(int& error)>;

    static constexpr int32_t kMassStorageClass = 8;

    // Registers at once; the system's udev monitor unless another source is given.
    explicit TDeviceChange(TSourceFactory openSource = OpenUdevBlockMonitor);
    ~TDeviceChange() override;

    TNotifyEvent OnDeviceAdded;
    TNotifyEvent OnDeviceRemoved;
    TNotifyEvent OnDeviceChanged;
    // -1 accepts every interface.
    int32_t interfaceClass = kMassStorageClass;

    // The descriptor to poll for readability; -1 while not registered.
    int fd() const;
    // Handles every waiting event; call when fd() is readable.
    void dispatch();

    void RegisterNotification();
    void UnregisterNotification();

    // The three notifications; reference nullptr empties the iterator
    // without raising an event.
    static void DeviceAddedCB(TDeviceChange* reference, TServiceIterator& iterator);
    static void DeviceChangeCB(TDeviceChange* reference, TServiceIterator& iterator);
    static void DeviceRemovedCB(TDeviceChange* reference, TServiceIterator& iterator);

    // The class (stored when it converts) and subclass of a service; true
    // only when the subclass converts.
    static bool getUSBInterfaceClass(const std::string& service, int32_t& interfaceClass,
                                     int32_t& interfaceSubClass);

private:
    // Sends one event to the notifications it stands for.
    static void deliver(TDeviceChange* reference, const TUdevEvent& event);

    TSourceFactory openSource_;
    std::unique_ptr<TUdevEventSource> notifyPort_;
};

}  // namespace kv
