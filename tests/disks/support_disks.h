// Test doubles and helpers for the disk tests: an in-memory disk that fails
// chosen sectors and records its raw calls, a log capture, a private
// temporary folder, and unpacking of the compressed fixtures.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "disks/disks.h"
#include "foundation/logging.h"

namespace kvtest {

// A recognisable, never-zero byte for every (sector, offset).
inline uint8_t PatternByte(uint64_t sector, uint64_t offset) {
    return static_cast<uint8_t>((sector * 131 + offset * 7) % 255 + 1);
}

// A disk in memory. Its sectors hold PatternByte; reads that touch a failing
// sector fail (leaving junk in the buffer, as a device may) and count one
// error. Every raw call is recorded.
class TMemDisk : public kv::TDisk {
public:
    struct Call {
        uint64_t start;
        uint32_t count;
        bool ok;
    };

    // sectorSize 0: the sectors are the blocks (physical size unknown).
    TMemDisk(uint64_t sectors, uint32_t sectorSize = 512, bool setPhysical = false)
        : kv::TDisk("TMemDisk"), sectorSize_(sectorSize) {
        if (setPhysical) {
            setPhysicalBlockSize(sectorSize);
        } else {
            setBlockSize(sectorSize);
        }
        blockCount = sectors;
        data.resize(sectors * sectorSize);
        for (uint64_t s = 0; s < sectors; ++s) {
            for (uint32_t i = 0; i < sectorSize; ++i) {
                data[s * sectorSize + i] = PatternByte(s, i);
            }
        }
    }

    uint64_t sectorBytes() const { return sectorSize_; }
    void setCount(uint64_t sectors) { blockCount = sectors; }

    std::vector<uint8_t> data;
    std::set<uint64_t> failing;
    std::vector<Call> reads;
    std::vector<Call> writes;
    int opens = 0;
    int closes = 0;
    bool lastOpenForWrite = false;
    bool refuseWrites = false;

protected:
    bool openImpl(bool writeAccess) override {
        ++opens;
        lastOpenForWrite = writeAccess;
        openedForWrite = writeAccess;
        return true;
    }
    void closeImpl() override { ++closes; }
    bool readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) override {
        const auto bytes = static_cast<size_t>(count) * sectorSize_;
        bool ok = startBlock + count <= data.size() / sectorSize_;
        for (uint64_t s = startBlock; ok && s < startBlock + count; ++s) {
            ok = failing.count(s) == 0;
        }
        if (ok) {
            std::memcpy(buffer, data.data() + startBlock * sectorSize_, bytes);
        } else {
            std::memset(buffer, 0xEE, bytes);
            incErrorCounter(1);
        }
        reads.push_back({startBlock, count, ok});
        return ok;
    }
    bool writeBlocksImpl(uint32_t count, const void* buffer, uint64_t startBlock) override {
        const bool ok = !refuseWrites && startBlock + count <= data.size() / sectorSize_;
        if (ok) {
            std::memcpy(data.data() + startBlock * sectorSize_, buffer,
                        static_cast<size_t>(count) * sectorSize_);
        }
        writes.push_back({startBlock, count, ok});
        return ok;
    }

private:
    uint32_t sectorSize_;
};

class TCaptureSink : public kv::TLogSink {
public:
    TCaptureSink() : kv::TLogSink(kv::TLogLevel::DEBUG2) {}
    const char* ClassName() const override { return "TCaptureSink"; }
    void Write(kv::TLogLevel level, const std::string& text) override {
        std::lock_guard lock(lock_);
        lines_.emplace_back(level, text);
    }
    // Lines of this level that contain the text.
    int Count(kv::TLogLevel level, const std::string& part) const {
        std::lock_guard lock(lock_);
        return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
            return l.first == level && l.second.find(part) != std::string::npos;
        }));
    }
    bool Has(kv::TLogLevel level, const std::string& part) const { return Count(level, part) > 0; }
    // Any line of any level that contains the text.
    bool HasAny(const std::string& part) const {
        std::lock_guard lock(lock_);
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const auto& l) { return l.second.find(part) != std::string::npos; });
    }
    void Clear() {
        std::lock_guard lock(lock_);
        lines_.clear();
    }

private:
    mutable std::mutex lock_;
    std::vector<std::pair<kv::TLogLevel, std::string>> lines_;
};

// A fresh global logger with a capture sink for the life of the object.
class TLogCapture {
public:
    TLogCapture() {
        kv::ResetGlobalLogger();
        auto sink = std::make_unique<TCaptureSink>();
        sink_ = sink.get();
        kv::globalLogger().AddSink(std::move(sink));
    }
    ~TLogCapture() { kv::ResetGlobalLogger(); }
    TCaptureSink& sink() { return *sink_; }

private:
    TCaptureSink* sink_;
};

// A private temporary folder, removed with everything in it.
class TTempDir {
public:
    TTempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kvdisks.XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = tmpl;
    }
    ~TTempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Unpacks an xz-compressed fixture with the xz tool (started with an argument
// vector) into destination; true on success.
inline bool UnpackXz(const std::string& source, const std::string& destination) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, destination.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const char* argv[] = {"xz", "-dc", source.c_str(), nullptr};
    pid_t pid = 0;
    const int rc =
        posix_spawnp(&pid, "xz", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return false;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) {
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Writes bytes to a new file.
inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Resets the process-wide simulation switches around a test.
struct TSimulationReset {
    TSimulationReset() { reset(); }
    ~TSimulationReset() { reset(); }
    static void reset() {
        kv::SIM_READ_ERRORS = false;
        kv::SIM_CORRUPT_DISK = false;
        kv::simulationCounter = 0;
    }
};

}  // namespace kvtest
