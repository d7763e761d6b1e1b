// Scoring one layout from member windows: file-system checks on hostile
// directory entries.
#include <gtest/gtest.h>

#include <cstring>

#include "disks/raiddisk.h"
#include "disks/raidprobescore.h"
#include "foundation/byteorder.h"

using namespace kv;

namespace test_raidprobescore {

namespace {

constexpr uint32_t kBlock = 512;

// A FAT32 volume by hand: 512-byte sectors and clusters, 32 reserved
// sectors, one FAT of 600 sectors, the root directory in cluster 2 (the
// first data sector, 632). Only the root's chain is in the table.
std::vector<uint8_t> fat32Volume(size_t sectors) {
    std::vector<uint8_t> v(sectors * kBlock, 0);
    uint8_t* boot = v.data();
    boot[0] = 0xEB;
    boot[1] = 0x58;
    boot[2] = 0x90;
    std::memcpy(boot + 3, "MSWIN4.1", 8);
    PutLE16(boot + 11, 512);
    boot[13] = 1;               // sectors per cluster
    PutLE16(boot + 14, 32);     // reserved
    boot[16] = 1;               // FATs
    PutLE32(boot + 32, 70000);  // total sectors: 69368 clusters, FAT32
    PutLE32(boot + 36, 600);    // FAT sectors
    PutLE32(boot + 44, 2);      // root cluster
    boot[510] = 0x55;
    boot[511] = 0xAA;
    uint8_t* fat = v.data() + 32 * kBlock;
    PutLE32(fat, 0x0FFFFFF8);
    PutLE32(fat + 4, 0x0FFFFFFF);
    PutLE32(fat + 8, 0x0FFFFFFF);  // cluster 2: the root, one cluster
    return v;
}

// A directory entry of a file in the root cluster.
void putFileEntry(std::vector<uint8_t>& volume, int slot, const char* name, uint32_t cluster,
                  uint32_t size) {
    uint8_t* e = volume.data() + 632 * kBlock + slot * 32;
    std::memcpy(e, name, 11);
    e[11] = 0x20;
    PutLE16(e + 20, static_cast<uint16_t>(cluster >> 16));
    PutLE16(e + 26, static_cast<uint16_t>(cluster & 0xFFFF));
    PutLE32(e + 28, size);
}

// The volume on member 0 of a two-member RAID 0 whose stripe holds all of
// it; the other member is zeros.
TProbeMeasures measureOnFirstMember(const std::vector<uint8_t>& volume) {
    const int64_t blocks = 1024;
    std::vector<std::vector<uint8_t>> windows(2, std::vector<uint8_t>(blocks * kBlock, 0));
    std::memcpy(windows[0].data(), volume.data(), std::min(volume.size(), windows[0].size()));
    const TProbeWindows w(windows, {blocks, blocks}, kBlock, blocks, 0);
    const TRAIDParameters params(TRAIDType::RAID0, 2, 0, 1024, TParityRotation::none);
    return MeasureLayout(w, params, 2048, 0);
}

TEST(RAIDProbeScore, AnEmptyFatRootPastTheAssembledBlocksIsReadAsNothing) {
    // FAT16 with one reserved sector, one FAT of 3,000 sectors and no root
    // entries: the root directory (of no bytes) starts past the 2,048
    // blocks assembled.
    std::vector<uint8_t> v(kBlock, 0);
    v[0] = 0xEB;
    v[1] = 0x3C;
    v[2] = 0x90;
    PutLE16(v.data() + 11, 512);
    v[13] = 1;                      // sectors per cluster
    PutLE16(v.data() + 14, 1);      // reserved
    v[16] = 1;                      // FATs
    PutLE16(v.data() + 17, 0);      // root entries
    PutLE16(v.data() + 22, 3000);   // FAT sectors
    PutLE32(v.data() + 32, 13001);  // total sectors: 10,000 clusters
    v[510] = 0x55;
    v[511] = 0xAA;
    const TProbeMeasures m = measureOnFirstMember(v);
    EXPECT_GT(m.structure, 0.0);  // the boot sector is found
}

TEST(RAIDProbeScore, FileSizeNearFourGiBIsACheckNotACrash) {
    // A size whose cluster count wraps to 0 in 32 bits, on an entry whose
    // start cluster has no chain: the check fails, the scoring goes on.
    std::vector<uint8_t> volume = fat32Volume(1024);
    putFileEntry(volume, 0, "HUGE    BIN", 0, 0xFFFFFFFF);
    putFileEntry(volume, 1, "BIG     BIN", 3, 0xFFFFFE01);
    const TProbeMeasures hostile = measureOnFirstMember(volume);

    std::vector<uint8_t> clean = fat32Volume(1024);
    const TProbeMeasures fine = measureOnFirstMember(clean);
    EXPECT_GT(fine.structure, 0.0);
    EXPECT_LT(hostile.structure, fine.structure);
}

}  // namespace

}  // namespace test_raidprobescore
