// Test doubles and helpers for the disk tests: an in-memory disk that fails
// chosen sectors and records its raw calls, and the shared log capture,
// temporary folder and file helpers.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include "disks/disks.h"
#include "foundation/logging.h"
#include "support/files.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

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
        fillWithPattern(sectors);
    }

    using kv::TDisk::setReadCredit;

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
        setOpenedForWrite(writeAccess);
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
    // Sector s holds (s * 131 + 7 i) mod 255 + 1 at offset i. As 7 * 73 is
    // 1 mod 255, that is (7 (k + i)) mod 255 + 1 with k = (s * 131 mod 255)
    // * 73 mod 255: every sector is a piece of one run of (7 j) mod 255 + 1,
    // copied whole instead of made a byte at a time (seconds for a disk of
    // tens of megabytes unoptimised).
    void fillWithPattern(uint64_t sectors) {
        data.resize(sectors * sectorSize_);
        if (data.empty()) {
            return;
        }
        std::vector<uint8_t> run(255 + static_cast<size_t>(sectorSize_));
        for (size_t j = 0; j < run.size(); ++j) {
            run[j] = static_cast<uint8_t>(j * 7 % 255 + 1);
        }
        for (uint64_t s = 0; s < sectors; ++s) {
            const uint64_t k = s * 131 % 255 * 73 % 255;
            std::memcpy(data.data() + s * sectorSize_, run.data() + k, sectorSize_);
        }
    }

    uint32_t sectorSize_;
};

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
