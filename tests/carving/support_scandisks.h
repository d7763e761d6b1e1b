// Disks and volumes the carving scan tests plant files on, to count what a
// scan reads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "carving/support_media.h"
#include "support/append.h"

namespace kvtest {

// Counts the bytes read from it (below the engine's read cache).
class TCountingDisk : public TSparseDisk {
public:
    using TSparseDisk::TSparseDisk;
    int64_t bytesRead = 0;

protected:
    bool readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) override {
        bytesRead += static_cast<int64_t>(count) * getBlockSize();
        return TSparseDisk::readBlocksImpl(count, buffer, startBlock);
    }
};

// The superblock of an ext3 volume of 1 KiB blocks over the whole disk.
inline std::vector<uint8_t> Ext3Superblock(uint64_t diskBytes, uint32_t blocksPerGroup = 8192) {
    std::vector<uint8_t> block(1024, 0);
    const auto put32 = [&block](size_t at, uint32_t value) {
        for (size_t i = 0; i < 4; ++i) {
            block[at + i] = static_cast<uint8_t>(value >> (8 * i));
        }
    };
    put32(4, static_cast<uint32_t>(diskBytes / 1024));  // blocks
    put32(20, 1);                                       // first data block
    put32(24, 0);                                       // 1 KiB blocks
    put32(32, blocksPerGroup);                          // blocks per group
    block[56] = 0x53;                                   // magic
    block[57] = 0xEF;
    put32(76, 1);  // dynamic revision
    return block;
}

// A block map block of an ext3 volume of 1 KiB blocks listing the blocks.
inline std::vector<uint8_t> Ext3BlockMap(const std::vector<uint32_t>& blocks) {
    std::vector<uint8_t> map(1024, 0);
    for (size_t i = 0; i < blocks.size(); ++i) {
        for (size_t b = 0; b < 4; ++b) {
            map[i * 4 + b] = static_cast<uint8_t>(blocks[i] >> (8 * b));
        }
    }
    return map;
}

// The CRC-32 of the bytes (as ZIP and PNG state it), and of count bytes
// of value.
inline uint32_t Crc32(const uint8_t* bytes, size_t count) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t n = 0; n < count; ++n) {
        crc ^= bytes[n];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

inline uint32_t FillCrc32(uint8_t value, uint32_t count) {
    const std::vector<uint8_t> bytes(count, value);
    return Crc32(bytes.data(), bytes.size());
}

// A ZIP archive of stored entries of size bytes each (named entryN plus
// extension), with its directory and end record, each member's CRC-32 as
// it is; no byte of the entries' data is a 'P'.
inline std::vector<uint8_t> StoredZip(int entries, uint32_t size,
                                      const std::string& extension = ".bin") {
    std::vector<uint8_t> zip;
    std::vector<uint8_t> directory;
    // Each entry is filled with one of 16 letters.
    std::vector<uint32_t> crcs;
    for (int i = 0; i < std::min(entries, 16); ++i) {
        crcs.push_back(FillCrc32(static_cast<uint8_t>('a' + i), size));
    }
    for (int i = 0; i < entries; ++i) {
        const std::string name = "entry" + std::to_string(i) + extension;
        const auto offset = static_cast<uint32_t>(zip.size());
        const auto header = [&](std::vector<uint8_t>& b, bool central) {
            AppendText(b, central ? std::string("PK\x01\x02", 4) : std::string("PK\x03\x04", 4));
            if (central) {
                AppendLE16(b, 20);
            }
            AppendLE16(b, 20);
            AppendFill(b, 8, 0);  // flags, method, time, date
            AppendLE32(b, crcs[static_cast<size_t>(i % 16)]);
            AppendLE32(b, size);
            AppendLE32(b, size);
            AppendLE16(b, static_cast<uint16_t>(name.size()));
            AppendLE16(b, 0);
            if (central) {
                AppendFill(b, 10, 0);  // comment, disk, attributes
                AppendLE32(b, offset);
            }
            AppendText(b, name);
        };
        header(zip, false);
        AppendFill(zip, size, static_cast<uint8_t>('a' + i % 16));
        header(directory, true);
    }
    const auto directoryAt = static_cast<uint32_t>(zip.size());
    zip.insert(zip.end(), directory.begin(), directory.end());
    AppendText(zip, std::string("PK\x05\x06", 4));
    AppendFill(zip, 4, 0);
    AppendLE16(zip, static_cast<uint16_t>(entries));
    AppendLE16(zip, static_cast<uint16_t>(entries));
    AppendLE32(zip, static_cast<uint32_t>(directory.size()));
    AppendLE32(zip, directoryAt);
    AppendLE16(zip, 0);
    return zip;
}

}  // namespace kvtest
