// udev: the properties udev keeps for a block device (bus, model, file-system
// label, partition type ...) and the events of block devices coming and
// going. Both behind interfaces, so tests feed their own.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace kv {

using TUdevProperties = std::map<std::string, std::string>;

class TUdevPropertySource {
public:
    virtual ~TUdevPropertySource() = default;
    // The properties of the block device with this kernel name; empty when
    // udev knows none.
    virtual TUdevProperties properties(const std::string& kernelName) = 0;
};

// Asks libudev (its database under /run/udev, filled by the udev daemon).
class TLibudevPropertySource : public TUdevPropertySource {
public:
    TLibudevPropertySource();
    ~TLibudevPropertySource() override;
    TUdevProperties properties(const std::string& kernelName) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct TUdevEvent {
    std::string action;   // "add", "remove", "change" ...
    std::string devType;  // "disk" or "partition"
    std::string sysName;  // kernel name
    TUdevProperties properties;
};

// A stream of device events read through a descriptor the caller polls.
class TUdevEventSource {
public:
    virtual ~TUdevEventSource() = default;
    // Readable when events wait; -1 when there is none to poll.
    virtual int fd() const = 0;
    // The next waiting event; false when none waits (never blocks).
    virtual bool receive(TUdevEvent& event) = 0;
};

// A libudev monitor on whole block devices; nullptr with error set to an
// errno value when it cannot be set up.
std::unique_ptr<TUdevEventSource> OpenUdevBlockMonitor(int& error);

}  // namespace kv
