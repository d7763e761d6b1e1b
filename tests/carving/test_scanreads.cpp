// How much of the disk a carving scan reads where the files it finds lie in
// runs apart on an ext3 volume (the kernel wrote them into the holes deleted
// files left): the scan reads each byte once, and the looks at a file's
// bytes behind or far ahead of it read only what they look at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "carving/support_carving.h"
#include "carving/support_media.h"
#include "support/append.h"

using namespace kv;
using namespace kvtest;

namespace {

constexpr uint64_t kReadsKiB = 1024;
constexpr uint64_t kReadsMiB = uint64_t{1} << 20;

// Counts the bytes read from it (below the engine's read cache).
class TReadCountingDisk : public TSparseDisk {
public:
    using TSparseDisk::TSparseDisk;
    int64_t bytesRead = 0;

protected:
    bool readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) override {
        bytesRead += static_cast<int64_t>(count) * getBlockSize();
        return TSparseDisk::readBlocksImpl(count, buffer, startBlock);
    }
};

void PutLE32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// The superblock of an ext3 volume of 1 KiB blocks over the whole disk.
std::vector<uint8_t> KiBlockSuperblock(uint64_t diskBytes) {
    std::vector<uint8_t> block(kReadsKiB, 0);
    PutLE32(block, 4, static_cast<uint32_t>(diskBytes / kReadsKiB));  // blocks
    PutLE32(block, 20, 1);                                            // first data block
    PutLE32(block, 32, 8192);                                         // blocks per group
    block[56] = 0x53;                                                 // magic
    block[57] = 0xEF;
    PutLE32(block, 76, 1);  // dynamic revision
    return block;
}

// Plants a file on that volume as the kernel lays one out: its blocks
// taken in order (each map block before the data it lists), the first
// nearBlocks of them from nearAt on, the rest from farAt on.
void PlantAsTheKernelWrites(TSparseDisk& disk, const std::vector<uint8_t>& file, uint64_t nearAt,
                            int nearBlocks, uint64_t farAt) {
    constexpr uint64_t kPerMap = kReadsKiB / 4;
    std::map<uint64_t, std::vector<uint8_t>> blocks;
    uint64_t next = nearAt / kReadsKiB;
    int taken = 0;
    const auto take = [&]() {
        if (taken++ == nearBlocks) {
            next = farAt / kReadsKiB;
        }
        blocks[next].assign(kReadsKiB, 0);
        return next++;
    };
    const uint64_t count = (file.size() + kReadsKiB - 1) / kReadsKiB;
    uint64_t map = 0;
    uint64_t doubleMap = 0;
    for (uint64_t b = 0; b < count; ++b) {
        const bool listedFromDouble = b >= 12 + kPerMap;
        if (b == 12 || (listedFromDouble && (b - 12) % kPerMap == 0)) {
            if (b == 12 + kPerMap) {
                doubleMap = take();
            }
            map = take();
            if (listedFromDouble) {
                PutLE32(blocks[doubleMap], 4 * ((b - 12 - kPerMap) / kPerMap),
                        static_cast<uint32_t>(map));
            }
        }
        const uint64_t data = take();
        const size_t from = static_cast<size_t>(b * kReadsKiB);
        const size_t to = std::min(file.size(), from + kReadsKiB);
        std::copy(file.begin() + from, file.begin() + to, blocks[data].begin());
        if (b >= 12) {
            PutLE32(blocks[map], 4 * ((b - 12) % kPerMap), static_cast<uint32_t>(data));
        }
    }
    // Planted in runs of adjoining blocks.
    std::vector<uint8_t> run;
    uint64_t runAt = 0;
    for (const auto& [number, bytes] : blocks) {
        if (!run.empty() && runAt + run.size() != number * kReadsKiB) {
            disk.Plant(runAt, run);
            run.clear();
        }
        if (run.empty()) {
            runAt = number * kReadsKiB;
        }
        run.insert(run.end(), bytes.begin(), bytes.end());
    }
    disk.Plant(runAt, run);
}

// A ZIP archive of stored entries of size bytes of text each, with its
// directory and end record.
std::vector<uint8_t> StoredTextZip(int entries, uint32_t size) {
    std::vector<uint8_t> zip;
    std::vector<uint8_t> directory;
    for (int i = 0; i < entries; ++i) {
        const std::string name = "entry" + std::to_string(i) + ".txt";
        const auto offset = static_cast<uint32_t>(zip.size());
        const auto header = [&](std::vector<uint8_t>& b, bool central) {
            AppendText(b, central ? std::string("PK\x01\x02", 4) : std::string("PK\x03\x04", 4));
            if (central) {
                AppendLE16(b, 20);
            }
            AppendLE16(b, 20);
            AppendFill(b, 12, 0);  // flags, method, time, date, CRC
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

}  // namespace

// A large ZIP archive the kernel wrote into the holes of a volume: found at
// its first blocks, its other blocks lie far behind the scan, no longer in
// its read cache. Its end record, directory and each entry's local header
// are read there alone, where each look read a whole line of the cache
// (256 KiB for a header of 40 bytes).
TEST(CarvingScanReads, AnArchiveFarBehindTheScanIsCheckedWithoutReadingLines) {
    constexpr uint64_t kDisk = 112 * kReadsMiB;
    constexpr uint64_t kFound = 90 * kReadsMiB;
    // No entry but the first at a sector's start, where the scan would try
    // it as an archive of its own.
    const std::vector<uint8_t> zip = StoredTextZip(60, 310000);
    TReadCountingDisk disk(kDisk);
    disk.Plant(kReadsKiB, KiBlockSuperblock(kDisk));
    PlantAsTheKernelWrites(disk, zip, kFound, 12 + 1 + 16, 2 * kReadsMiB);
    TCarvingHarness h(&disk);
    h.Scan();

    const std::vector<TCarved> carved = h.Carved();
    const auto found = std::find_if(carved.begin(), carved.end(), [](const TCarved& c) {
        return c.item->getStartByte() == static_cast<int64_t>(kFound);
    });
    ASSERT_NE(found, carved.end());
    EXPECT_EQ(found->item->getSize(), static_cast<int64_t>(zip.size()));
    EXPECT_EQ(found->item->getBroken(), "");
    EXPECT_LE(static_cast<double>(disk.bytesRead), 1.02 * static_cast<double>(kDisk))
        << disk.bytesRead << " bytes read of a disk of " << kDisk;
}
