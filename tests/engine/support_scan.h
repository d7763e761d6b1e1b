// Test doubles for the scan: an analyser driven by a script that outlives it
// (the scan frees its analysers at the end), a volume that always mounts with
// a chosen allocation geometry and used-block map, and disk images whose
// blocks carry their own numbers.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "engine/support_fakes.h"
#include "engine/volumes.h"
#include "foundation/exceptions.h"
#include "support/zerodisk.h"

namespace kvtest {

// What a scripted analyser does and what it saw.
struct TScanScript {
    // ---- Behaviour
    int32_t preferredSize = 512;
    // SkipBlock answers the volume's "used" (skips used blocks), or never
    // skips.
    bool skipUsedBlocks = false;
    bool throwInScanBegin = false;
    bool throwInScanEnd = false;
    // AnalyseBlock raises on this call (0-based); -1: never.
    int64_t throwOnCall = -1;
    // Each block's first 8 bytes hold its disk block number: count misfits.
    bool checkNumberedContent = false;
    // Compare every byte seen with the fake disks' pattern (PatternByte).
    bool checkPatternContent = false;
    // Called at the start of ScanBegin (may wait for the test).
    std::function<void()> onScanBegin;
    // Called after each AnalyseBlock with the call's number.
    std::function<void(kv::TRecovery&, kv::TAbstractAnalyser&, int64_t call)> onBlock;
    // Where ScanBegin notes the analyser's class name, shared by analysers.
    std::vector<std::string>* beginOrder = nullptr;
    // The volume's map, to check SkipBlock's arguments against.
    std::function<bool(int64_t allocBlock)> usedMap;

    // ---- Records
    std::vector<int64_t> offsets;  // ScanDiskOfs of each AnalyseBlock
    std::vector<int64_t> sizes;    // bytes in the data block at each call
    std::atomic<int64_t> analysed{0};
    int64_t contentMisfits = 0;
    int64_t skipArgumentMisfits = 0;
    std::atomic<int> scanBegins{0};
    std::atomic<int> scanEnds{0};
    std::atomic<int> freed{0};

    // Back to a fresh script (the analyser factory keeps pointing here).
    void clear() {
        preferredSize = 512;
        skipUsedBlocks = false;
        throwInScanBegin = false;
        throwInScanEnd = false;
        throwOnCall = -1;
        checkNumberedContent = false;
        checkPatternContent = false;
        onScanBegin = nullptr;
        onBlock = nullptr;
        usedMap = nullptr;
        beginOrder = nullptr;
        offsets.clear();
        sizes.clear();
        analysed = 0;
        contentMisfits = 0;
        skipArgumentMisfits = 0;
        scanBegins = 0;
        scanEnds = 0;
        freed = 0;
    }
};

class TScriptAnalyser : public kv::TAbstractAnalyser {
public:
    TScriptAnalyser(kv::TRecovery* recovery, TScanScript* script,
                    const char* className = "TScriptAnalyser")
        : kv::TAbstractAnalyser(className, recovery), script_(script) {}
    ~TScriptAnalyser() override { ++script_->freed; }

    void ScanBegin() override {
        ++script_->scanBegins;
        if (script_->beginOrder != nullptr) {
            script_->beginOrder->push_back(ClassName());
        }
        if (script_->onScanBegin) {
            script_->onScanBegin();
        }
        if (script_->throwInScanBegin) {
            throw kv::EReadError("boom");
        }
    }
    void AnalyseBlock(const kv::TScanBlock& block) override {
        kv::TRecovery& engine = *recovery_;
        const int64_t call = script_->analysed++;
        script_->offsets.push_back(block.ScanDiskOfs);
        const kv::TDataBlock& data = block.data;
        script_->sizes.push_back(data.getSize());
        if (script_->checkNumberedContent) {
            // Every sector the analyser sees holds its own number.
            bool fits = data.getSize() >= 8;
            for (int64_t at = 0; fits && at + 8 <= data.getSize(); at += 512) {
                uint64_t number = 0;
                std::memcpy(&number, data.memory() + at, 8);
                fits = static_cast<int64_t>(number) == (block.ScanDiskOfs + at) / 512;
            }
            script_->contentMisfits += fits ? 0 : 1;
        }
        if (script_->checkPatternContent) {
            // The pattern made for the whole block and compared at once: a
            // byte loop here was most of a scan test's time unoptimised.
            const auto size = static_cast<size_t>(std::max<int64_t>(data.getSize(), 0));
            std::vector<uint8_t> expected(size);
            FillPattern(expected.data(), static_cast<uint64_t>(block.ScanDiskOfs), size);
            const bool fits = size == 0 || std::memcmp(data.memory(), expected.data(), size) == 0;
            script_->contentMisfits += fits ? 0 : 1;
        }
        if (call == script_->throwOnCall) {
            throw kv::EReadError("bad block");
        }
        if (script_->onBlock) {
            script_->onBlock(engine, *this, call);
        }
    }
    void ScanEnd() override {
        ++script_->scanEnds;
        if (script_->throwInScanEnd) {
            throw kv::EReadError("cannot attach");
        }
    }
    int32_t PreferredAnalyseSize() override { return script_->preferredSize; }
    bool SkipBlock(bool blockUsed, int64_t allocBlock) override {
        if (script_->usedMap && script_->usedMap(allocBlock) != blockUsed) {
            ++script_->skipArgumentMisfits;
        }
        return script_->skipUsedBlocks && blockUsed;
    }

private:
    TScanScript* script_;
};

// Makes the scan create a scripted analyser for the type.
inline void RegisterScriptAnalyser(kv::TFileSystemType type, TScanScript* script,
                                   const char* className = "TScriptAnalyser") {
    kv::registerAnalyserFactory(type, [script, className](kv::TRecovery* engine) {
        return std::make_unique<TScriptAnalyser>(engine, script, className);
    });
}

// A volume that mounts on any disk with the given geometry.
struct TVolumeScript {
    uint32_t allocSize = 4096;
    int64_t firstAllocOffset = 0;
    std::function<bool(int64_t allocBlock)> used = [](int64_t) { return false; };
    bool throwOnUsed = false;
    int64_t usedQueries = 0;
};

class TScriptVolume : public kv::TVolume {
public:
    TScriptVolume(kv::TDisk* disk, kv::TGeneralParams* params, TVolumeScript* script)
        : kv::TVolume("TScriptVolume", disk, params), script_(script) {}

    bool mount(bool addRootItem) override {
        kv::TVolume::mount(addRootItem);
        setAllocBlockSize(script_->allocSize);
        setFirstAllocBlockOffset(script_->firstAllocOffset);
        setFlags(kv::flag_mountSuccess, true);
        if (addRootItem) {
            createRootItem("volume root");
        }
        return true;
    }
    bool isAllocationBlockUsed(int64_t block) override {
        ++script_->usedQueries;
        if (script_->throwOnUsed) {
            throw kv::EReadError("bitmap unreadable");
        }
        return script_->used(block);
    }

private:
    TVolumeScript* script_;
};

inline void RegisterScriptVolume(kv::TFileSystemType type, TVolumeScript* script) {
    kv::registerVolumeFactory(type, [script](kv::TDisk* disk, kv::TGeneralParams* params) {
        return std::make_unique<TScriptVolume>(disk, params, script);
    });
}

// A sparse image file of the given size (as `truncate -s` makes), whose
// 512-byte blocks hold their own number in their first 8 bytes.
inline void MakeNumberedImage(const std::string& path, int64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, size) != 0) {
        throw std::runtime_error("cannot make " + path);
    }
    std::vector<uint8_t> chunk(1 << 20);
    for (int64_t ofs = 0; ofs < size; ofs += static_cast<int64_t>(chunk.size())) {
        const auto n = static_cast<size_t>(std::min<int64_t>(size - ofs, chunk.size()));
        for (size_t i = 0; i < n; i += 512) {
            const uint64_t number = static_cast<uint64_t>(ofs + static_cast<int64_t>(i)) / 512;
            std::memcpy(chunk.data() + i, &number, 8);
        }
        if (::pwrite(fd, chunk.data(), n, ofs) != static_cast<ssize_t>(n)) {
            ::close(fd);
            throw std::runtime_error("cannot write " + path);
        }
    }
    ::close(fd);
}

// A disk of any size that reads as zeros: scans over it never end by
// themselves.
using TEndlessDisk = TZeroDisk;

}  // namespace kvtest
