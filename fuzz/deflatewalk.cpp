// libFuzzer target: the deflate walk of the gzip analyser over arbitrary
// bytes. An input that begins with a gzip header is walked from its data,
// any other from its first byte. A finding is a sanitizer report or a hang;
// a walk that does not end is an answer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "carving/analysers/deflatewalk.h"
#include "carving/datastream.h"
#include "disks/disks.h"

namespace {

// The input as a disk of 512-byte sectors, zeros after it.
class TInputDisk : public kv::TDisk {
public:
    TInputDisk(const uint8_t* data, size_t size)
        : kv::TDisk("TInputDisk"), bytes_(data, data + size) {
        setBlockSize(512);
        setBlockCount((size + 511) / 512);
        bytes_.resize(getBlockCount() * 512);
    }

protected:
    bool openImpl(bool) override { return true; }
    void closeImpl() override {}
    bool readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) override {
        std::memcpy(buffer, bytes_.data() + startBlock * 512, count * 512ull);
        return true;
    }
    bool writeBlocksImpl(uint32_t, const void*, uint64_t) override { return false; }

private:
    std::vector<uint8_t> bytes_;
};

// Where a gzip member's data starts, or 0 when the input is no gzip file.
size_t dataStart(const uint8_t* data, size_t size) {
    if (size < 10 || data[0] != 0x1F || data[1] != 0x8B || data[2] != 0x08) {
        return 0;
    }
    const uint8_t flags = data[3];
    size_t at = 10;
    if ((flags & 0x04) != 0 && at + 2 <= size) {
        at += 2 + (data[at] | (data[at + 1] << 8));
    }
    for (const uint8_t text : {uint8_t{0x08}, uint8_t{0x10}}) {
        if ((flags & text) != 0) {
            while (at < size && data[at] != 0) {
                ++at;
            }
            ++at;
        }
    }
    if ((flags & 0x02) != 0) {
        at += 2;
    }
    return std::min(at, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20)) {
        return 0;
    }
    TInputDisk disk(data, size);
    kv::TCachedDisk cache(&disk, 65536, 0);
    if (!cache.open(false)) {
        return 0;
    }
    kv::TDiskDataStream diskStream(&cache);
    kv::TComfortDataStream stream(&diskStream);
    kv::TDeflateWalk walk;
    walk.walk(stream, static_cast<int64_t>(dataStart(data, size)), 1 << 30);
    return 0;
}
