// The device watcher on a fake udev source: which device events raise which
// notifications, and that setting up and tearing down raise none.
#include <gtest/gtest.h>

#include "disks/udevwatcher.h"
#include "disks/support_disks.h"
#include "platform/fake_platform.h"

using namespace kv;
using kvtest::TFakeUdevSource;
using kvtest::TLogCapture;

namespace {

// Device type and name are the same in every event, so the cases can differ only by action and
// properties.
TUdevEvent event(const std::string& action, TUdevProperties properties) {
    return {action, "disk", "sdb", std::move(properties)};
}

// Each interface is six hex digits between colons, class first: 080650 is class 8, subclass 6, and
// 8 is the class most cases below filter on.
const TUdevProperties kStick{{"ID_BUS", "usb"}, {"ID_USB_INTERFACES", ":080650:"}};
// The class 8 entry comes second, behind one of class 9, so a match that looked only at the first
// entry would miss it.
const TUdevProperties kCardReaderAndHub{{"ID_BUS", "usb"},
                                        {"ID_USB_INTERFACES", ":090000:080650:"}};
const TUdevProperties kNoStorage{{"ID_BUS", "usb"}, {"ID_USB_INTERFACES", ":030101:"}};
const TUdevProperties kSata{{"ID_BUS", "ata"}};

// A watcher on a fake source that records its notifications in order.
struct TWatched {
    // The callbacks capture this, so an instance must stay where it was built. They are attached
    // once the watcher's constructor has returned, so fired holds only what is raised from then
    // on.
    explicit TWatched(std::deque<TUdevEvent> pending = {}) {
        watcher = std::make_unique<TDeviceChange>([this, queue = std::move(pending)](int&) {
            auto s = std::make_unique<TFakeUdevSource>();
            // This copies the captured list instead of moving it, so every source made by this
            // factory starts with the same pending events.
            s->queue = queue;
            // Kept as a plain pointer for the tests to queue events through; ownership leaves with
            // the return.
            source = s.get();
            return s;
        });
        watcher->OnDeviceAdded = [this](TDeviceChange* sender) {
            EXPECT_EQ(sender, watcher.get());
            fired.push_back("added");
        };
        watcher->OnDeviceRemoved = [this](TDeviceChange*) { fired.push_back("removed"); };
        watcher->OnDeviceChanged = [this](TDeviceChange*) { fired.push_back("changed"); };
    }
    std::unique_ptr<TDeviceChange> watcher;
    TFakeUdevSource* source = nullptr;
    std::vector<std::string> fired;
};

}  // namespace

TEST(DeviceWatcher, CreatingFiresNothingEvenWithDevicesWaiting) {
    TLogCapture log;
    globalLogger().SetLogLevel(TLogLevel::DEBUG2);
    TWatched w({event("add", kStick), event("remove", kStick)});
    EXPECT_EQ(w.watcher->fd(), 42);
    // Checked before the first dispatch, so it is the setup that drained the two waiting events,
    // and the dispatch below has nothing to report.
    EXPECT_TRUE(w.source->queue.empty());  // emptied without reference
    w.watcher->dispatch();
    EXPECT_TRUE(w.fired.empty());
    EXPECT_TRUE(log.sink().Has(
        TLogLevel::DEBUG,
        " TDeviceChange.RegisterNotification: Calling IOServiceAddMatchingNotification (Add)"));
    EXPECT_FALSE(log.sink().HasAny("Notification. "));
}

TEST(DeviceWatcher, EventsRaiseTheirNotificationsOnce) {
    struct Case {
        const char* what;
        int32_t interfaceClass;
        std::vector<TUdevEvent> events;
        std::vector<std::string> fired;
    };
    // A USB event raises "changed" first, then "added" or "removed" if an interface has the wanted
    // class. With filter 8, kNoStorage (class 3) stops at "changed"; with -1 it raises "added"
    // too. A "change" action never gets past "changed", and kSata raises nothing because its bus
    // is not usb.
    const Case cases[] = {
        {"stick plugged in", 8, {event("add", kStick)}, {"changed", "added"}},
        {"stick pulled out", 8, {event("remove", kStick)}, {"changed", "removed"}},
        {"storage among other interfaces",
         8,
         {event("add", kCardReaderAndHub)},
         {"changed", "added"}},
        {"USB device without storage interface", 8, {event("add", kNoStorage)}, {"changed"}},
        {"its removal", 8, {event("remove", kNoStorage)}, {"changed"}},
        {"any interface accepted", -1, {event("add", kNoStorage)}, {"changed", "added"}},
        {"medium changed", 8, {event("change", kStick)}, {"changed"}},
        {"not on USB", 8, {event("add", kSata), event("remove", kSata)}, {}},
        {"plug and pull",
         8,
         {event("add", kStick), event("remove", kStick)},
         {"changed", "added", "changed", "removed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TWatched w;
        w.watcher->interfaceClass = c.interfaceClass;
        for (const auto& e : c.events) {
            w.source->queue.push_back(e);
        }
        w.watcher->dispatch();
        EXPECT_EQ(w.fired, c.fired);
        // Cleared so that an event delivered twice would show up after the second dispatch.
        w.fired.clear();
        w.watcher->dispatch();  // nothing left
        EXPECT_TRUE(w.fired.empty());
    }
}

// The add would give "changed" and "added", the remove "changed" and "removed". With two handlers
// empty only "removed" is left, so an empty handler neither fails nor holds up later notices.
TEST(DeviceWatcher, UnassignedEventsDropTheNotice) {
    TWatched w;
    w.watcher->OnDeviceAdded = nullptr;
    w.watcher->OnDeviceChanged = nullptr;
    w.source->queue.push_back(event("add", kStick));
    w.source->queue.push_back(event("remove", kStick));
    w.watcher->dispatch();
    EXPECT_EQ(w.fired, (std::vector<std::string>{"removed"}));
}

TEST(DeviceWatcher, NothingArrivesAfterUnregistering) {
    TLogCapture log;
    globalLogger().SetLogLevel(TLogLevel::DEBUG2);
    TWatched w;
    w.watcher->UnregisterNotification();
    EXPECT_EQ(w.watcher->fd(), -1);
    w.watcher->dispatch();
    EXPECT_TRUE(w.fired.empty());
    EXPECT_TRUE(log.sink().Has(
        TLogLevel::DEBUG,
        "TDeviceChange.UnregisterNotification: Freeing service notifcation registration"));
}

// The factory reports failure by a null source and a number in error. The watcher still
// constructs, has fd -1, accepts dispatch, and puts the 13 in its log line.
TEST(DeviceWatcher, FailedRegistrationIsLoggedAndHarmless) {
    TLogCapture log;
    TDeviceChange watcher([](int& error) -> std::unique_ptr<TUdevEventSource> {
        error = 13;
        return nullptr;
    });
    EXPECT_EQ(watcher.fd(), -1);
    watcher.dispatch();
    EXPECT_TRUE(log.sink().Has(
        TLogLevel::ERROR,
        " TDeviceChange.RegisterNotification: Matching notification registration failed: 13"));
}

TEST(DeviceWatcher, InterfaceClassOfAService) {
    struct Case {
        const char* service;
        bool result;
        int32_t cls;
        int32_t subclass;
    };
    // The digits are hex, so 0e gives 14. "08" yields its class but returns false for want of a
    // subclass. "zz0650" returns true with class -1, so a true result alone does not mean that the
    // class is usable.
    for (const Case& c :
         {Case{"080650", true, 8, 6}, Case{"0e0100", true, 14, 1}, Case{"08", false, 8, -1},
          Case{"zz0650", true, -1, 6}, Case{"", false, -1, -1}}) {
        SCOPED_TRACE(c.service);
        // Both start at the value the cases expect for a part that cannot be read, so the checks
        // hold whether the call sets -1 or leaves the variable alone.
        int32_t cls = -1;
        int32_t subclass = -1;
        EXPECT_EQ(TDeviceChange::getUSBInterfaceClass(c.service, cls, subclass), c.result);
        EXPECT_EQ(cls, c.cls);
        EXPECT_EQ(subclass, c.subclass);
    }
}
