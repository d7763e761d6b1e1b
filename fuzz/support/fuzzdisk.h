// The disk a fuzz target reads: a sparse image described by the input bytes,
// so that a large volume costs only its non-zero sectors and the fuzzer
// mutates structures, not megabytes of zeros.
//
// Input layout (little-endian):
//   byte 0      block size: 512 << (value % 4)
//   bytes 1..4  disk size in 512-byte sectors (cut to the target's limit)
//   then runs:  4 bytes first sector, 2 bytes sector count, the sectors' bytes
// A run cut short by the end of the input holds what is there; sectors no run
// covers read as zeros, and a later run wins over an earlier one.
//
// With KV_FUZZ_READ_TRACE=FILE in the environment, each disk appends to FILE
// the numbers of the input's sectors it was asked for (one a line), so that a
// seed can be cut down to the metadata a reader reads (kvfuzzseed sparse
// --keep; the walk then leaves the files' contents unread, see fuzztree.h).
// A FILE that ends in "/" is a folder: each disk appends to the file there
// named by its input's size in bytes, so that one run traces many inputs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "disks/disks.h"

namespace kvfuzz {

inline constexpr uint32_t kSector = 512;

class TFuzzDisk : public kv::TDisk {
public:
    // maxBytes bounds the disk's size, so a hostile header cannot make a
    // target walk gigabytes of zeros. The disk reads the input's bytes in
    // place (a copy per input cost more than a small volume's mount): they
    // must outlive it, as libFuzzer's input outlives the call that gets it.
    TFuzzDisk(const uint8_t* data, size_t size, uint64_t maxBytes);
    ~TFuzzDisk() override;
    TFuzzDisk(const TFuzzDisk&) = delete;
    TFuzzDisk& operator=(const TFuzzDisk&) = delete;

    // The disk's bytes as one flat image (for targets that need a file).
    std::vector<uint8_t> flatten(uint64_t maxBytes) const;
    // Every sector a run gave, in ascending order (for writing a sparse file).
    std::vector<uint64_t> listedSectors() const;
    size_t listedSectorCount() const { return index_.size(); }
    const uint8_t* sector(uint64_t number) const;
    uint64_t byteSize() const { return sectors_ * kSector; }

protected:
    bool openImpl(bool) override { return true; }
    void closeImpl() override {}
    bool readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) override;
    bool writeBlocksImpl(uint32_t, const void*, uint64_t) override { return false; }

private:
    uint64_t sectors_ = 0;
    // A sector cut short by the end of the input, its missing bytes zeros.
    std::array<uint8_t, kSector> tail_{};
    // (sector, its bytes in the input or tail_) in ascending sector order,
    // one a sector: a hash map's nodes, made and freed per input, cost more
    // than a small volume's reading.
    std::vector<std::pair<uint64_t, const uint8_t*>> index_;
    std::string tracePath_;
    std::set<uint64_t> traced_;
};

// A read-only disk over flat bytes that stay the caller's (a RAID member in
// the input, say); the last partial block is left out. The bytes are not
// copied: a copy of each member per input cost more than a small probe. A
// read past the end (which the disk's own checks refuse) aborts, as the
// sanitizer would have on a copy.
class TMemoryDisk : public kv::TDisk {
public:
    TMemoryDisk(const uint8_t* data, size_t size, uint32_t blockSize);

protected:
    bool openImpl(bool writeAccess) override { return !writeAccess; }
    void closeImpl() override {}
    bool readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) override;
    bool writeBlocksImpl(uint32_t, const void*, uint64_t) override { return false; }

private:
    const uint8_t* bytes_;
};

// Writes the disk's bytes as a sparse file; false when it cannot be written.
bool WriteSparseFile(const TFuzzDisk& disk, const std::string& path);

}  // namespace kvfuzz
