/*
 * Translates udev events into add, remove and change callbacks for USB devices. Registration opens
 * the source and discards what is already queued; afterwards dispatch takes events until none is
 * waiting and hands each to deliver, which picks the notifications by action. Added and removed
 * callbacks depend on the interface class, changed callbacks do not. The notifications are static
 * and take the watcher as a pointer, so the same path can consume events silently when that
 * pointer is null.
 */
#include "disks/udevwatcher.h"

#include <charconv>
#include <sstream>

namespace kv {

namespace {

// Reads exactly two hex digits at the given position; "080650" gives 8 at position 0 and 6 at
// position 2. On failure value stays unchanged, which getUSBInterfaceClass relies on.
bool hexByte(const std::string& text, size_t at, int32_t& value) {
    if (at + 2 > text.size()) {
        return false;
    }
    unsigned v = 0;
    auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + 2, v, 16);
    if (ec != std::errc() || end != text.data() + at + 2) {
        return false;
    }
    value = static_cast<int32_t>(v);
    return true;
}

std::string eventProperty(const TUdevEvent& event, const char* key) {
    auto it = event.properties.find(key);
    return it == event.properties.end() ? std::string() : it->second;
}

// ":080650:" is one mass-storage interface; composite devices list several.
std::vector<std::string> usbInterfaces(const TUdevEvent& event) {
    std::vector<std::string> result;
    std::istringstream list(eventProperty(event, "ID_USB_INTERFACES"));
    std::string item;
    while (std::getline(list, item, ':')) {
        // The leading colon produces an empty first item, which is not an interface.
        if (!item.empty()) {
            result.push_back(item);
        }
    }
    return result;
}

}  // namespace

TDeviceChange::TDeviceChange(TSourceFactory openSource)
    : TBaseObject("TDeviceChange"), openSource_(std::move(openSource)) {
    RegisterNotification();
}

TDeviceChange::~TDeviceChange() {
    UnregisterNotification();
}

int TDeviceChange::fd() const {
    return notifyPort_ ? notifyPort_->fd() : -1;
}

void TDeviceChange::RegisterNotification() {
    if (notifyPort_) {
        return;
    }
    int error = 0;
    // When opening fails the object stays usable but unregistered: fd() gives -1, dispatch does
    // nothing, and RegisterNotification may be called again to retry.
    notifyPort_ = openSource_ ? openSource_(error) : nullptr;
    if (!notifyPort_) {
        Log(TLogLevel::ERROR,
            " TDeviceChange.RegisterNotification: Matching notification registration failed: %d",
            error);
        return;
    }
    Log(TLogLevel::DEBUG,
        " TDeviceChange.RegisterNotification: Calling IOServiceAddMatchingNotification (Add)");
    Log(TLogLevel::DEBUG,
        " TDeviceChange.RegisterNotification: Calling IOServiceChangeMatchingNotification "
        "(Change)");
    Log(TLogLevel::DEBUG,
        " TDeviceChange.RegisterNotification: Calling IOServiceChangeMatchingNotification (Rem)");
    // Whatever waits already describes devices that were there before the
    // watcher: emptied without an event.
    TUdevEvent event;
    // The null reference matters when registering again after an unregister, because handlers may
    // be set by then and would otherwise be told about old events.
    while (notifyPort_->receive(event)) {
        deliver(nullptr, event);
    }
}

void TDeviceChange::UnregisterNotification() {
    if (!notifyPort_) {
        return;
    }
    Log(TLogLevel::DEBUG,
        "TDeviceChange.UnregisterNotification: Freeing service notifcation registration");
    notifyPort_.reset();
}

void TDeviceChange::dispatch() {
    TUdevEvent event;
    // The port is tested on every turn because a handler called from deliver may unregister the
    // watcher, which frees the source in the middle of this loop.
    while (notifyPort_ && notifyPort_->receive(event)) {
        deliver(this, event);
    }
}

void TDeviceChange::deliver(TDeviceChange* reference, const TUdevEvent& event) {
    std::vector<std::string> interfaces = usbInterfaces(event);
    // Either sign is enough. A USB event without an interface list goes on with an empty iterator,
    // so its added or removed callback is raised only when interfaceClass is -1.
    if (interfaces.empty() && eventProperty(event, "ID_BUS") != "usb") {
        return;  // not a USB device
    }
    TServiceIterator none;
    TServiceIterator services(std::move(interfaces));
    // Any other action is dropped without a callback.
    if (event.action == "add") {
        // The device is published, then its interfaces appear.
        DeviceChangeCB(reference, none);
        DeviceAddedCB(reference, services);
    } else if (event.action == "remove") {
        DeviceRemovedCB(reference, services);
    } else if (event.action == "change") {
        DeviceChangeCB(reference, none);
    }
}

bool TDeviceChange::getUSBInterfaceClass(const std::string& service, int32_t& interfaceClass,
                                         int32_t& interfaceSubClass) {
    int32_t value = 0;
    // The class is stored even if the subclass then fails, so a text such as "08" still sets the
    // class to 8 while the result is false.
    if (hexByte(service, 0, value)) {
        interfaceClass = value;
    }
    if (!hexByte(service, 2, value)) {
        return false;
    }
    interfaceSubClass = value;
    return true;
}

namespace {

// Walks every service of the notification (the iterator must be drained to
// re-arm it) and tells whether one has the watched USB interface class; -1
// watches every device.
bool matchesInterfaceClass(TDeviceChange* reference, TServiceIterator& iterator) {
    const int32_t wanted = reference ? reference->interfaceClass : -1;
    // With -1 the answer is settled before the walk, so even an empty list matches. Without a
    // reference it stays false.
    bool matched = reference != nullptr && wanted == -1;
    std::string service;
    while (iterator.next(service)) {
        // The start value -1 stands for an unreadable class; it cannot match, since the comparison
        // below requires wanted to be 0 or more.
        int32_t cls = -1;
        int32_t subclass = -1;
        TDeviceChange::getUSBInterfaceClass(service, cls, subclass);
        if (wanted >= 0 && cls == wanted) {
            matched = true;
        }
    }
    return matched;
}

}  // namespace

void TDeviceChange::DeviceAddedCB(TDeviceChange* reference, TServiceIterator& iterator) {
    // The match is called first so that the iterator is emptied even for a null reference;
    // swapping the operands would skip that.
    if (matchesInterfaceClass(reference, iterator) && reference) {
        reference->Log(TLogLevel::DEBUG, "DeviceAddedCB: USB Device Added Notification. ");
        if (reference->OnDeviceAdded) {
            reference->OnDeviceAdded(reference);
        }
    }
}

// No class is checked here, so a change is reported for every USB device that gets this far,
// whatever interfaceClass says.
void TDeviceChange::DeviceChangeCB(TDeviceChange* reference, TServiceIterator& iterator) {
    std::string service;
    while (iterator.next(service)) {
    }
    if (reference) {
        reference->Log(TLogLevel::DEBUG, "DeviceChangeCB: USB Device Change Notification.");
        if (reference->OnDeviceChanged) {
            reference->OnDeviceChanged(reference);
        }
    }
}

void TDeviceChange::DeviceRemovedCB(TDeviceChange* reference, TServiceIterator& iterator) {
    // A removal reports a change first, whatever the class, and then the removal if the class
    // matches. This mirrors an addition, where deliver raises the change before the added
    // notification.
    if (reference && reference->OnDeviceChanged) {
        reference->OnDeviceChanged(reference);
    }
    if (matchesInterfaceClass(reference, iterator) && reference) {
        reference->Log(TLogLevel::DEBUG, "DeviceRemovedCB: USB Device Removed Notification. ");
        if (reference->OnDeviceRemoved) {
            reference->OnDeviceRemoved(reference);
        }
    }
}

}  // namespace kv
