// A disk that only has a size: its blocks read as zeros and it takes no
// writes. For code that needs a disk's geometry but none of its content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "disks/disks.h"

namespace kvtest {

class TZeroDisk : public kv::TDisk {
public:
    explicit TZeroDisk(uint64_t blocks, uint32_t blockSize = 512) : kv::TDisk("TZeroDisk") {
        setBlockSize(blockSize);
        setBlockCount(blocks);
    }

protected:
    bool openImpl(bool) override { return true; }
    void closeImpl() override {}
    bool readBlocksImpl(uint32_t count, void* buffer, uint64_t) override {
        std::memset(buffer, 0, static_cast<size_t>(count) * getBlockSize());
        return true;
    }
    bool writeBlocksImpl(uint32_t, const void*, uint64_t) override { return false; }
};

}  // namespace kvtest
