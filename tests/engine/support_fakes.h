// Test doubles for the volume model: a disk held in memory with a known byte
// pattern, a volume that answers nothing, and items with chosen sizes, ids
// and dates, and folders that load their children on demand and count it.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "disks/disks.h"
#include "engine/volumes.h"

namespace kvtest {

// The byte every disk double holds at an absolute offset: different in
// neighbouring bytes and in neighbouring blocks.
inline uint8_t PatternByte(uint64_t offset) {
    return static_cast<uint8_t>((offset * 7) ^ (offset >> 9) ^ (offset >> 17));
}

// PatternByte of the offsets at .. at+n-1. Across a sector of 512 bytes
// offset >> 9 and offset >> 17 stay the same and the low byte of offset x 7
// is that of its place in the sector, so each sector is the first one XOR
// one byte value: whole sectors are made 8 bytes at a time, which keeps
// files of tens of MiB quick to make without an optimised build.
inline void FillPattern(uint8_t* out, uint64_t at, size_t n) {
    static const std::array<uint8_t, 512> firstSector = [] {
        std::array<uint8_t, 512> bytes{};
        for (size_t b = 0; b < bytes.size(); ++b) {
            bytes[b] = PatternByte(b);
        }
        return bytes;
    }();
    size_t i = 0;
    for (; i < n && (at + i) % 512 != 0; ++i) {
        out[i] = PatternByte(at + i);
    }
    for (; n - i >= 512; i += 512) {
        const uint64_t sector = (at + i) / 512;
        const uint64_t mask = ((sector ^ (sector >> 8)) & 0xFF) * 0x0101010101010101ULL;
        for (size_t w = 0; w < 512; w += 8) {
            uint64_t v = 0;
            std::memcpy(&v, firstSector.data() + w, 8);
            v ^= mask;
            std::memcpy(out + i + w, &v, 8);
        }
    }
    for (; i < n; ++i) {
        out[i] = PatternByte(at + i);
    }
}

// A disk in memory holding the pattern; writes fail. (Named apart from the
// disks tests' TMemDisk: a test program of the windows includes both.)
class TPatternDisk : public kv::TDisk {
public:
    TPatternDisk(uint64_t blocks, uint32_t blockSize = 512) : kv::TDisk("TPatternDisk") {
        setBlockSize(blockSize);
        setBlockCount(blocks);
        data_.resize(blocks * blockSize);
        FillPattern(data_.data(), 0, data_.size());
    }

protected:
    bool openImpl(bool writeAccess) override {
        setOpenedForWrite(writeAccess);
        return true;
    }
    void closeImpl() override {}
    bool readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) override {
        std::memcpy(buffer, data_.data() + startBlock * getBlockSize(),
                    static_cast<size_t>(count) * getBlockSize());
        return true;
    }
    bool writeBlocksImpl(uint32_t, const void*, uint64_t) override { return false; }

private:
    std::vector<uint8_t> data_;
};

class TFakeVolume : public kv::TVolume {
public:
    TFakeVolume(kv::TDisk* disk, kv::TGeneralParams* params = nullptr)
        : kv::TVolume("TFakeVolume", disk, params) {}
    bool isAllocationBlockUsed(int64_t) override { return false; }
};

// Counts of the fake items made and destroyed, for leak and load checks.
struct TItemCounters {
    int created = 0;
    int destroyed = 0;
    int loads = 0;
};

class TFakeItem : public kv::TVolumeItem {
public:
    TFakeItem(const std::string& name, kv::TVolume* volume, bool folder, int64_t size = 0,
              int64_t id = 0, uint32_t date = 0, TItemCounters* counters = nullptr)
        : kv::TVolumeItem("TFakeItem", name, volume, folder),
          size_(size),
          id_(id),
          date_(date),
          counters_(counters) {
        if (counters_) {
            ++counters_->created;
        }
    }
    ~TFakeItem() override {
        if (counters_) {
            ++counters_->destroyed;
        }
    }
    int64_t getID() const override { return id_; }
    uint32_t getDateModified() const override { return date_; }
    int64_t getFSSize() const override { return size_; }
    // The content is the pattern, from the item's own offset 0.
    int64_t readFileAt(void* buffer, int64_t count, int64_t offset) override {
        requests.push_back({count, offset});
        if (readResultOverride) {
            return *readResultOverride;
        }
        auto* out = static_cast<uint8_t*>(buffer);
        for (int64_t i = 0; i < count; ++i) {
            out[i] = PatternByte(static_cast<uint64_t>(offset + i));
        }
        return count;
    }

    struct Request {
        int64_t count;
        int64_t offset;
    };
    std::vector<Request> requests;
    std::unique_ptr<int64_t> readResultOverride;

protected:
    int64_t size_;
    int64_t id_;
    uint32_t date_;
    TItemCounters* counters_;
};

// A folder whose children appear only when addChildren runs: `fanout`
// children per folder, of which the first `folders` are folders again, down
// to `levels` levels below (levels < 0: for ever).
class TLazyFolder : public TFakeItem {
public:
    TLazyFolder(const std::string& name, kv::TVolume* volume, TItemCounters* counters, int levels,
                int fanout, int folders)
        : TFakeItem(name, volume, true, 0, 0, 0, counters),
          levels_(levels),
          fanout_(fanout),
          folders_(folders) {}

    bool addChildren(int32_t level, int32_t maxLevel) override {
        if (counters_) {
            ++counters_->loads;
        }
        if (levels_ != 0) {
            for (int i = 0; i < fanout_; ++i) {
                const std::string childName = getName() + "." + std::to_string(i);
                if (i < folders_) {
                    addNewChild(std::make_unique<TLazyFolder>(childName, volume_, counters_,
                                                              levels_ - 1, fanout_, folders_));
                } else {
                    addNewChild(
                        std::make_unique<TFakeItem>(childName, volume_, false, 1, 0, 0, counters_));
                }
            }
        }
        return kv::TVolumeItem::addChildren(level, maxLevel);
    }

private:
    int levels_;
    int fanout_;
    int folders_;
};

}  // namespace kvtest
