// Fakes of the Linux layer for tests: block-device nodes in memory, udev
// properties from files of a fixture folder, a program launcher that records
// what it was asked to run, and a udev event queue. Plus the fixture machine
// of tests/fixtures/sysfs.
#pragma once

#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace kvtest {

// Nodes by path. A node may refuse a number of opens with an errno first.
class TFakeBlockIO : public kv::TBlockDeviceIO {
public:
    struct Node {
        dev_t device = 0;
        uint32_t blockSize = 512;
        std::vector<uint8_t> data;
        int refuseError = 0;  // errno of refused opens
        int refusalsLeft = 0;
        std::vector<uint8_t> toc;
        // Byte ranges [first, end) whose reads fail with EIO. As the kernel
        // does, a read through the system's cache fails for every page of
        // cachePage bytes that holds a bad byte; a direct read (when the node
        // takes them) only at the bytes it asks for.
        std::vector<std::pair<uint64_t, uint64_t>> badReads;
        uint64_t cachePage = 4096;
        bool takesDirect = false;
        // The errno of a failed read.
        int readError = EIO;
    };
    struct Open {
        std::string path;
        bool write;
        int result;
    };

    std::map<std::string, Node> nodes;
    std::vector<Open> opens;
    int syncs = 0;

    int open(const std::string& path, bool writeAccess) override {
        auto it = nodes.find(path);
        int result;
        if (it == nodes.end()) {
            result = -ENOENT;
        } else if (it->second.refusalsLeft > 0) {
            --it->second.refusalsLeft;
            result = -it->second.refuseError;
        } else {
            result = nextFd_++;
            open_[result] = path;
        }
        opens.push_back({path, writeAccess, result});
        return result;
    }
    // An open as the administrator makes it, whatever the node refuses (the
    // read-access helper's).
    int openRefusing(const std::string& path) {
        if (nodes.count(path) == 0) {
            return -ENOENT;
        }
        open_[nextFd_] = path;
        return nextFd_++;
    }
    int duplicate(int fd) override {
        auto it = open_.find(fd);
        if (it == open_.end()) {
            return -EBADF;
        }
        open_[nextFd_] = it->second;
        return nextFd_++;
    }
    bool openedDeviceNumber(int fd, dev_t& device) override {
        Node* n = node(fd);
        if (n) {
            device = n->device;
        }
        return n != nullptr;
    }
    void close(int fd) override {
        open_.erase(fd);
        direct_.erase(fd);
    }
    bool logicalBlockSize(int fd, uint32_t& size) override {
        Node* n = node(fd);
        if (n) {
            size = n->blockSize;
        }
        return n != nullptr;
    }
    bool sizeInBytes(int fd, uint64_t& size) override {
        Node* n = node(fd);
        if (n) {
            size = n->data.size();
        }
        return n != nullptr;
    }
    int64_t readAt(int fd, void* buffer, size_t count, uint64_t offset) override {
        Node* n = node(fd);
        if (!n) {
            return -EBADF;
        }
        if (offset >= n->data.size()) {
            return 0;
        }
        const bool direct = direct_.count(fd) > 0;
        if (direct && (offset % n->blockSize != 0 || count % n->blockSize != 0 ||
                       reinterpret_cast<uintptr_t>(buffer) % n->blockSize != 0)) {
            return -EINVAL;
        }
        size_t k = std::min<size_t>(count, n->data.size() - offset);
        const uint64_t grain = direct ? 1 : n->cachePage;
        for (const auto& [first, end] : n->badReads) {
            const uint64_t from = first / grain * grain;
            const uint64_t to = (end + grain - 1) / grain * grain;
            if (from < offset + k && to > offset) {
                k = from > offset ? static_cast<size_t>(from - offset) : 0;
            }
        }
        if (k == 0) {
            return -n->readError;
        }
        std::memcpy(buffer, n->data.data() + offset, k);
        return static_cast<int64_t>(k);
    }
    bool setDirect(int fd, bool on) override {
        Node* n = node(fd);
        if (!n || !n->takesDirect) {
            return false;
        }
        if (on) {
            direct_.insert(fd);
        } else {
            direct_.erase(fd);
        }
        return true;
    }
    int64_t writeAt(int fd, const void* buffer, size_t count, uint64_t offset) override {
        Node* n = node(fd);
        if (!n) {
            return -EBADF;
        }
        if (offset >= n->data.size()) {
            return -ENOSPC;
        }
        const size_t k = std::min<size_t>(count, n->data.size() - offset);
        std::memcpy(n->data.data() + offset, buffer, k);
        return static_cast<int64_t>(k);
    }
    bool sync(int) override {
        ++syncs;
        return true;
    }
    bool blockDeviceNumber(const std::string& path, dev_t& device) override {
        auto it = nodes.find(path);
        if (it == nodes.end()) {
            return false;
        }
        device = it->second.device;
        return true;
    }
    bool readFullTOC(int fd, std::vector<uint8_t>& toc) override {
        Node* n = node(fd);
        if (!n || n->toc.empty()) {
            return false;
        }
        toc = n->toc;
        return true;
    }
    size_t openCount() const { return open_.size(); }

private:
    Node* node(int fd) {
        auto it = open_.find(fd);
        return it == open_.end() ? nullptr : &nodes[it->second];
    }
    std::map<int, std::string> open_;
    std::set<int> direct_;
    int nextFd_ = 100;
};

// Properties from <folder>/<kernel name>, one KEY=VALUE a line.
class TFileUdevProperties : public kv::TUdevPropertySource {
public:
    explicit TFileUdevProperties(std::string folder) : folder_(std::move(folder)) {}
    kv::TUdevProperties properties(const std::string& kernelName) override {
        kv::TUdevProperties result;
        std::ifstream in(folder_ + "/" + kernelName);
        std::string line;
        while (std::getline(in, line)) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos) {
                result[line.substr(0, eq)] = line.substr(eq + 1);
            }
        }
        return result;
    }

private:
    std::string folder_;
};

// Records every argument vector; answers with a fixed result and may run an
// action (granting access, say) before answering.
class TFakeLauncher : public kv::TProcessLauncher {
public:
    kv::TLaunchResult answer{true, 0, true, 0, false};
    std::function<void(const std::vector<std::string>&)> onRun;
    std::function<int(const std::vector<std::string>&)> handOver;
    std::vector<std::vector<std::string>> calls;
    kv::TLaunchResult run(const std::vector<std::string>& argv, int) override {
        calls.push_back(argv);
        if (onRun) {
            onRun(argv);
        }
        return answer;
    }
    // The descriptor handOver gives (none without it), when the program
    // ended well.
    kv::TLaunchResult runReceivingDescriptor(const std::vector<std::string>& argv, int timeout,
                                             int& descriptor) override {
        const kv::TLaunchResult result = run(argv, timeout);
        const bool ok = result.exited && result.exitStatus == 0;
        descriptor = ok && handOver ? handOver(argv) : -1;
        return result;
    }
};

// Events pushed by the test, received in order.
class TFakeUdevSource : public kv::TUdevEventSource {
public:
    std::deque<kv::TUdevEvent> queue;
    int fd() const override { return 42; }
    bool receive(kv::TUdevEvent& event) override {
        if (queue.empty()) {
            return false;
        }
        event = std::move(queue.front());
        queue.pop_front();
        return true;
    }
};

// A file of a fixture machine: tests/fixtures/sysfs (the default) or
// another folder made the same way.
inline std::string SysfsFixture(const std::string& name, const std::string& machine = "sysfs") {
    return std::string(KV_FIXTURE_DIR) + "/" + machine + "/" + name;
}

// The fixture machine: its sysfs tree, udev properties and tables, and a
// node (without data) for every device of the tree, so that device numbers
// can be looked up the way stat would.
inline std::shared_ptr<kv::TPlatform> FixturePlatform(std::shared_ptr<TFakeBlockIO> io,
                                                      std::shared_ptr<TFakeLauncher> launcher,
                                                      const std::string& machine = "sysfs") {
    namespace fs = std::filesystem;
    auto platform = std::make_shared<kv::TPlatform>();
    platform->paths.sysfsRoot = SysfsFixture("root", machine);
    platform->paths.mountInfo = SysfsFixture("mountinfo", machine);
    platform->paths.swaps = SysfsFixture("swaps", machine);
    platform->udev = std::make_shared<TFileUdevProperties>(SysfsFixture("udev", machine));
    platform->launcher = std::move(launcher);
    for (const auto& entry :
         fs::recursive_directory_iterator(SysfsFixture("root/block", machine))) {
        const fs::path links = entry.path().parent_path().parent_path().filename();
        if (entry.path().filename() != "dev" || links == "slaves" || links == "holders") {
            continue;
        }
        std::ifstream in(entry.path());
        unsigned major = 0;
        unsigned minor = 0;
        char colon = 0;
        in >> major >> colon >> minor;
        const std::string name = entry.path().parent_path().filename().string();
        io->nodes["/dev/" + name].device = makedev(major, minor);
    }
    platform->io = std::move(io);
    return platform;
}

}  // namespace kvtest
