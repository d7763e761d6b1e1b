// Test support for the ISO 9660 reader: a disk over bytes in memory with a
// chosen block size, the xorriso fixtures and their file lists, and builders
// for hand-made directory records.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "disks/disks.h"
#include "foundation/byteorder.h"
#include "support/files.h"
#include "support/fixtures.h"

namespace kvtest {

inline constexpr uint32_t kIsoBlock = 2048;

// A read-only disk over bytes in memory; blocks past the bytes read as zeros.
// A read that touches one of the failing blocks fails.
class TIsoBytesDisk : public kv::TDisk {
public:
    TIsoBytesDisk(std::vector<uint8_t> bytes, uint32_t blockSize, uint64_t blocks = 0)
        : kv::TDisk("TIsoBytesDisk"), data(std::move(bytes)) {
        setBlockSize(blockSize);
        setBlockCount(blocks != 0 ? blocks : (data.size() + blockSize - 1) / blockSize);
    }
    std::vector<uint8_t> data;
    std::set<uint64_t> failing;

protected:
    bool openImpl(bool) override { return true; }
    void closeImpl() override {}
    bool readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) override {
        for (uint64_t block = startBlock; block < startBlock + count; ++block) {
            if (failing.count(block) != 0) {
                return false;
            }
        }
        const uint64_t bs = getBlockSize();
        auto* out = static_cast<uint8_t*>(buffer);
        for (uint64_t i = 0; i < count * bs; ++i) {
            const uint64_t at = startBlock * bs + i;
            out[i] = at < data.size() ? data[at] : 0;
        }
        return true;
    }
    bool writeBlocksImpl(uint32_t, const void*, uint64_t) override { return false; }
};

// The bytes of a fixture image.
inline std::vector<uint8_t> IsoFixture(const std::string& name) {
    TTempDir dir;
    const std::string path = UnpackFixture("iso9660", name, dir);
    return path.empty() ? std::vector<uint8_t>() : ReadWholeFile(path);
}

struct TIsoFileInfo {
    int64_t size = 0;
    std::string md5;
    uint32_t mtime = 0;
};

// files.txt: the source tree's files by path.
inline std::map<std::string, TIsoFileInfo> IsoFixtureFiles() {
    std::map<std::string, TIsoFileInfo> files;
    std::istringstream lines(FixtureText("iso9660", "files.txt"));
    std::string path;
    TIsoFileInfo info;
    while (lines >> path >> info.size >> info.md5 >> info.mtime) {
        files[path] = info;
    }
    return files;
}

// A directory record: extent, data length, flags and an identifier, with
// both byte orders and a recording date of 2024-01-02 03:04:05 GMT.
inline std::vector<uint8_t> IsoRecord(uint32_t extent, uint32_t size, uint8_t flags,
                                      const std::string& id) {
    std::vector<uint8_t> r(33 + id.size() + (id.size() % 2 == 0 ? 1 : 0), 0);
    r[0] = static_cast<uint8_t>(r.size());
    kv::PutLE32(&r[2], extent);
    kv::PutBE32(&r[6], extent);
    kv::PutLE32(&r[10], size);
    kv::PutBE32(&r[14], size);
    const uint8_t date[7] = {124, 1, 2, 3, 4, 5, 0};
    std::memcpy(&r[18], date, 7);
    r[25] = flags;
    r[32] = static_cast<uint8_t>(id.size());
    std::memcpy(&r[33], id.data(), id.size());
    return r;
}

inline void PutBytes(std::vector<uint8_t>& image, size_t at, const std::vector<uint8_t>& bytes) {
    if (image.size() < at + bytes.size()) {
        image.resize(at + bytes.size());
    }
    std::memcpy(image.data() + at, bytes.data(), bytes.size());
}

}  // namespace kvtest
