// How much of the disk a carving scan reads where the files it finds lie in
// runs apart on an ext3 volume (the kernel wrote them into the holes deleted
// files left): the scan reads each byte once, and the looks at a file's
// bytes behind or far ahead of it read only what they look at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "carving/support_carving.h"
#include "carving/support_media.h"
#include "carving/support_scandisks.h"
#include "engine/params.h"
#include "support/append.h"
#include "support/files.h"
#include "support/fixtures.h"

using namespace kv;
using namespace kvtest;

namespace {

constexpr uint64_t kReadsKiB = 1024;
constexpr uint64_t kReadsMiB = uint64_t{1} << 20;

void PutLE32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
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
    const std::vector<uint8_t> zip = StoredZip(60, 310000, ".txt");
    TCountingDisk disk(kDisk);
    disk.Plant(kReadsKiB, Ext3Superblock(kDisk));
    PlantAsTheKernelWrites(disk, zip, kFound, 12 + 1 + 16, 2 * kReadsMiB);
    TCarvingHarness h(&disk);
    h.Scan();

    const kv::TRawVolumeItem* found = h.FindAt(static_cast<int64_t>(kFound));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->getSize(), static_cast<int64_t>(zip.size()));
    EXPECT_EQ(found->getBroken(), "");
    EXPECT_LE(static_cast<double>(disk.bytesRead), 1.02 * static_cast<double>(kDisk))
        << disk.bytesRead << " bytes read of a disk of " << kDisk;
}

// A ZIP archive the kernel wrote near the disk's end, its blocks past its
// first 16 back near the disk's start: counted from its first byte its
// length passes the disk's end, but its block map keeps every byte on the
// disk. It is saved whole, not cut and named as cut by the disk's end.
TEST(CarvingScanReads, AFileNearTheDisksEndWhoseMapLeadsBackIsWhole) {
    constexpr uint64_t kDisk = 8 * kReadsMiB;
    constexpr uint64_t kFound = 7 * kReadsMiB;
    const std::vector<uint8_t> zip = StoredZip(8, 250000, ".txt");
    ASSERT_GT(kFound + zip.size(), kDisk);
    TCountingDisk disk(kDisk);
    disk.Plant(kReadsKiB, Ext3Superblock(kDisk));
    PlantAsTheKernelWrites(disk, zip, kFound, 12 + 1 + 16, kReadsMiB);
    TCarvingHarness h(&disk);
    h.Scan();

    const kv::TRawVolumeItem* found = h.FindAt(static_cast<int64_t>(kFound));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->getSize(), static_cast<int64_t>(zip.size()));
    EXPECT_EQ(found->getBroken(), "");
}

namespace {

// Scans the harness's disk with a read cache of 4 MiB (the volume's groups
// of 8 MiB are longer), saving each file into folder as it is found.
void ScanSavingInto(TCarvingHarness& h, const std::string& folder) {
    h.engine().FCarvingScanCacheSize = 4 * kReadsMiB;
    h.engine().FSaveFolder = folder;
    h.engine().FSaveWhileScanning = true;
    h.Scan();
    h.engine().FSaveWhileScanning = false;
}

// The bytes this process has handed to write calls so far.
int64_t BytesWritten() {
    std::ifstream io("/proc/self/io");
    std::string key;
    int64_t value = 0;
    while (io >> key >> value) {
        if (key == "wchar:") {
            return value;
        }
    }
    return -1;
}

// Plants 70 files of 20 blocks of no known kind from at on, each with a
// block map: laid in order, or as the kernel writes into holes (its first
// 12 blocks and its map at at, the rest far ahead from farAt).
void PlantMappedFiles(TSparseDisk& disk, uint64_t at, uint64_t farAt, bool inOrder) {
    uint32_t seed = 12345;
    for (int f = 0; f < 70; ++f) {
        std::vector<uint8_t> file(20 * kReadsKiB);
        for (uint8_t& byte : file) {
            seed = seed * 1103515245u + 12345u;
            byte = static_cast<uint8_t>(seed >> 16);
        }
        PlantAsTheKernelWrites(disk, file, at, inOrder ? 21 : 13, farAt);
        at += (inOrder ? 21 : 13) * kReadsKiB;
        farAt += 7 * kReadsKiB;
    }
}

}  // namespace

// The kernel puts a file's later blocks into the holes deleted files left
// before its first ones: the scan passes them, far before it finds the
// file, when they lie in no file it found. A volume whose block maps tell
// that layout before (maps that do not list the block after their own, in
// groups longer than the read cache) has them kept (past the read cache, in
// the save's destination): the file's save reads them from there, where it
// read them from the disk a second time. A file whose check fails there is
// saved with the bytes the disk holds, and named: the kept bytes are the
// disk's, and its reason stays. Laid in order, the same volume keeps
// nothing: the destination is written the files saved, no more.
TEST(CarvingScanReads, FileBlocksInHolesBehindItsStartAreReadOnce) {
    constexpr uint64_t kDisk = 16 * kReadsMiB;
    constexpr uint64_t kFound = 12 * kReadsMiB;
    struct TCase {
        const char* name;
        bool inOrder;
        bool damaged;
    };
    for (const TCase& c :
         {TCase{"in pieces", false, false}, TCase{"in pieces, a member's CRC fails", false, true},
          TCase{"in order", true, false}}) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> zip = StoredZip(40, 40000, ".txt");
        if (c.damaged) {
            // A byte of the third entry's data, in the blocks behind.
            zip[2 * (30 + 40000) + 45 + 1000] ^= 0x01;
        }
        TTempDir dir;
        TCountingDisk disk(kDisk);
        disk.Plant(kReadsKiB, Ext3Superblock(kDisk));
        PlantMappedFiles(disk, kReadsMiB, 14 * kReadsMiB, c.inOrder);
        if (c.inOrder) {
            PlantAsTheKernelWrites(disk, zip, kFound, 1 << 20, kFound);
        } else {
            PlantAsTheKernelWrites(disk, zip, kFound, 12 + 1 + 16, 4 * kReadsMiB);
        }
        TCarvingHarness h(&disk);
        const int64_t written = BytesWritten();
        ScanSavingInto(h, dir.file("out"));

        const std::string path = dir.file("out") + "/application/zip-compressed/" +
                                 std::to_string(kFound / 512) + ".zip";
        EXPECT_TRUE(ReadWholeFile(path) == zip) << path;
        const std::vector<TSaveFileNote>& named = h.engine().getSaveParams()->IncompleteFiles;
        EXPECT_EQ(named.size(), c.damaged ? 1u : 0u);
        EXPECT_LE(static_cast<double>(disk.bytesRead), 1.05 * static_cast<double>(kDisk))
            << disk.bytesRead << " bytes read of a disk of " << kDisk;
        if (c.inOrder) {
            EXPECT_LT(BytesWritten() - written, static_cast<int64_t>(zip.size() + 64 * kReadsKiB));
        }
    }
}
