// Writable test disks over files: the machine's block-device class (TMacDisk)
// run on a descriptor layer whose "device nodes" are ordinary files, with
// byte ranges whose reads or writes fail as a failing medium's would. Every
// write is recorded. Files of 64 MiB are made sparse and filled with a
// pattern in the test itself.
//
// Like a block device, a node goes through a cache unless a descriptor is
// switched to direct transfers: a cached read fails for every byte of the
// cache window around a bad sector, and a cached write to a bad sector
// seems to succeed, its failure showing at the next sync. Direct transfers
// must be aligned to the node's block size and fail only for bad sectors.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "disks/blockdevice.h"
#include "engine/support_fakes.h"
#include "platform/platform.h"
#include "support/tempdir.h"

namespace kvtest {

class TFileBlockIO : public kv::TBlockDeviceIO {
public:
    struct Node {
        std::string file;
        uint32_t blockSize = 512;
        // Byte ranges [first, end) whose transfers fail with EIO.
        std::vector<std::pair<uint64_t, uint64_t>> badReads;
        std::vector<std::pair<uint64_t, uint64_t>> badWrites;
        // The node can be switched to direct transfers.
        bool directCapable = true;
    };
    // The read-ahead window of the cache: a failing sector fails cached
    // reads of every byte of the windows it lies in.
    static constexpr uint64_t kCacheWindow = 65536;
    struct Write {
        uint64_t offset;
        size_t count;
        bool ok;
    };
    // A read asked of a node, as the device would see it.
    using Read = Write;

    // Makes the path (as the disk opens it) show the file.
    void add(const std::string& path, Node node) {
        std::lock_guard guard(lock_);
        nodes_[path] = std::move(node);
    }
    Node& node(const std::string& path) {
        std::lock_guard guard(lock_);
        return nodes_[path];
    }
    std::vector<Write> writes() {
        std::lock_guard guard(lock_);
        return writes_;
    }
    std::vector<Read> reads() {
        std::lock_guard guard(lock_);
        return reads_;
    }
    int openForWriteCount() {
        std::lock_guard guard(lock_);
        return writeOpens_;
    }

    int open(const std::string& path, bool writeAccess) override {
        std::lock_guard guard(lock_);
        auto it = nodes_.find(path);
        if (it == nodes_.end()) {
            return -ENOENT;
        }
        const int fd = ::open(it->second.file.c_str(), writeAccess ? O_RDWR : O_RDONLY);
        if (fd < 0) {
            return -errno;
        }
        writeOpens_ += writeAccess ? 1 : 0;
        open_[fd] = {path, false, false};
        return fd;
    }
    void close(int fd) override {
        std::lock_guard guard(lock_);
        open_.erase(fd);
        ::close(fd);
    }
    bool logicalBlockSize(int fd, uint32_t& size) override {
        std::lock_guard guard(lock_);
        const Node* n = byFd(fd);
        if (n != nullptr) {
            size = n->blockSize;
        }
        return n != nullptr;
    }
    bool sizeInBytes(int fd, uint64_t& size) override {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            return false;
        }
        size = static_cast<uint64_t>(st.st_size);
        return true;
    }
    int64_t readAt(int fd, void* buffer, size_t count, uint64_t offset) override {
        {
            std::lock_guard guard(lock_);
            const Node* n = byFd(fd);
            if (n == nullptr) {
                return -EBADF;
            }
            if (open_[fd].direct) {
                if (!aligned(*n, buffer, count, offset)) {
                    return -EINVAL;
                }
                if (overlaps(n->badReads, offset, count)) {
                    reads_.push_back({offset, count, false});
                    return -EIO;
                }
            } else {
                const uint64_t first = offset / kCacheWindow * kCacheWindow;
                const uint64_t end =
                    (offset + count + kCacheWindow - 1) / kCacheWindow * kCacheWindow;
                if (overlaps(n->badReads, first, static_cast<size_t>(end - first))) {
                    reads_.push_back({offset, count, false});
                    return -EIO;
                }
            }
            reads_.push_back({offset, count, true});
        }
        const ssize_t r = ::pread(fd, buffer, count, static_cast<off_t>(offset));
        return r < 0 ? -errno : r;
    }
    int64_t writeAt(int fd, const void* buffer, size_t count, uint64_t offset) override {
        std::lock_guard guard(lock_);
        const Node* n = byFd(fd);
        if (n == nullptr) {
            return -EBADF;
        }
        TOpen& state = open_[fd];
        if (state.direct && !aligned(*n, buffer, count, offset)) {
            return -EINVAL;
        }
        struct stat st {};
        ::fstat(fd, &st);
        // A device does not grow: writes end at its last byte.
        const auto size = static_cast<uint64_t>(st.st_size);
        if (offset >= size) {
            writes_.push_back({offset, count, false});
            return -ENOSPC;
        }
        if (overlaps(n->badWrites, offset, count)) {
            writes_.push_back({offset, count, false});
            if (state.direct) {
                return -EIO;
            }
            // The cache takes the data; the device never gets it.
            state.pendingWriteError = true;
            return static_cast<int64_t>(count);
        }
        const size_t k = static_cast<size_t>(std::min<uint64_t>(count, size - offset));
        const ssize_t w = ::pwrite(fd, buffer, k, static_cast<off_t>(offset));
        writes_.push_back({offset, count, w == static_cast<ssize_t>(count)});
        return w < 0 ? -errno : w;
    }
    bool sync(int fd) override {
        {
            std::lock_guard guard(lock_);
            auto it = open_.find(fd);
            if (it != open_.end() && it->second.pendingWriteError) {
                it->second.pendingWriteError = false;
                return false;
            }
        }
        return ::fsync(fd) == 0;
    }
    bool setDirect(int fd, bool on) override {
        std::lock_guard guard(lock_);
        const Node* n = byFd(fd);
        if (n == nullptr || !n->directCapable) {
            return false;
        }
        open_[fd].direct = on;
        return true;
    }
    bool blockDeviceNumber(const std::string&, dev_t&) override { return false; }
    bool readFullTOC(int, std::vector<uint8_t>&) override { return false; }

private:
    static bool overlaps(const std::vector<std::pair<uint64_t, uint64_t>>& ranges, uint64_t offset,
                         size_t count) {
        for (const auto& [first, end] : ranges) {
            if (offset < end && offset + count > first) {
                return true;
            }
        }
        return false;
    }
    static bool aligned(const Node& n, const void* buffer, size_t count, uint64_t offset) {
        return reinterpret_cast<uintptr_t>(buffer) % n.blockSize == 0 && count % n.blockSize == 0 &&
               offset % n.blockSize == 0;
    }
    const Node* byFd(int fd) const {
        auto it = open_.find(fd);
        if (it == open_.end()) {
            return nullptr;
        }
        auto node = nodes_.find(it->second.path);
        return node == nodes_.end() ? nullptr : &node->second;
    }

    struct TOpen {
        std::string path;
        bool direct = false;
        bool pendingWriteError = false;
    };
    std::mutex lock_;
    std::map<std::string, Node> nodes_;
    std::map<int, TOpen> open_;
    std::vector<Write> writes_;
    std::vector<Read> reads_;
    int writeOpens_ = 0;
};

// A platform whose descriptor layer is the file layer and whose mount table
// is empty.
inline std::shared_ptr<kv::TPlatform> MakeFilePlatform(std::shared_ptr<TFileBlockIO> io,
                                                       const TTempDir& dir) {
    auto platform = std::make_shared<kv::TPlatform>();
    platform->paths.sysfsRoot = dir.file("no-sysfs");
    platform->paths.mountInfo = dir.file("no-mountinfo");
    platform->paths.swaps = dir.file("no-swaps");
    platform->io = std::move(io);
    return platform;
}

// A file of the given size: sparse, or filled with PatternByte.
inline void MakeDiskFile(const std::string& path, uint64_t size, bool pattern) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        return;
    }
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        ::close(fd);
        return;
    }
    if (pattern) {
        std::vector<uint8_t> chunk(1 << 20);
        for (uint64_t at = 0; at < size; at += chunk.size()) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - at));
            FillPattern(chunk.data(), at, n);
            if (::pwrite(fd, chunk.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
                break;
            }
        }
    }
    ::close(fd);
}

// A disk of this machine's block-device class over the file, read and
// written through the io; its device path is the file itself, so checks by
// file identity see what it stands on.
inline std::unique_ptr<kv::TMacDisk> MakeFileDisk(const std::shared_ptr<TFileBlockIO>& io,
                                                  const TTempDir& dir, const std::string& name,
                                                  const std::string& file,
                                                  uint32_t blockSize = 512) {
    TFileBlockIO::Node node;
    node.file = file;
    node.blockSize = blockSize;
    io->add("/dev/" + name, node);
    io->add(file, node);
    auto disk = std::make_unique<kv::TMacDisk>(name, MakeFilePlatform(io, dir));
    disk->setDevicePath(file);
    disk->setName(name);
    return disk;
}

}  // namespace kvtest
