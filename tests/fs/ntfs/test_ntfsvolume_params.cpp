// Boot-sector geometry: every implausible field is replaced and marks the boot
// sector invalid; a sound boot sector gives the geometry unchanged.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>

#include "fs/ntfs/ntfsutils.h"
#include "fs/ntfs/ntfsvolume.h"
#include "support/zerodisk.h"
#include "support_ntfs.h"

namespace test_ntfsvolume_params {

namespace {

using kv::TNTFSParams;
using kvtest::Put16;
using kvtest::Put32;
using kvtest::Put64;

// A disk that only has a size: its blocks read as zeros.
struct TSizeDisk : kvtest::TZeroDisk {
    // The base class takes the number of blocks first and the block size second, the reverse of
    // the order here.
    TSizeDisk(uint32_t blockSize, uint64_t blocks) : TZeroDisk(blocks, blockSize) {
        setName("sizedisk");
    }
};

// 2097152 * 512 = 1073741824 bytes, the same as kGiB below.
constexpr uint64_t kSectors = 2097152;  // a 1 GiB partition of 512-byte sectors

// A sound boot sector for the 1 GiB partition: 4 KiB clusters, 1 KiB records,
// 4 KiB index blocks.
std::vector<uint8_t> GoodBootSector() {
    std::vector<uint8_t> b(512, 0);
    b[0] = 0xEB;
    b[1] = 0x52;
    b[2] = 0x90;
    std::memcpy(b.data() + 3, "NTFS    ", 8);
    // The fields that matter here are the sector size at 0x0B, sectors per cluster at 0x0D, total
    // sectors at 0x28, and the first clusters of $MFT and its mirror at 0x30 and 0x38.
    Put16(b, 0x0B, 512);
    b[0x0D] = 8;
    Put64(b, 0x28, kSectors);
    Put64(b, 0x30, 4);
    Put64(b, 0x38, 131071);
    // Values from 0x80 up stand for a power of two in bytes: 256 - 0xF6 = 10, and 2 ^ 10 = 1024.
    // Small values count clusters, so the 1 written for the index block means 4096 bytes.
    Put32(b, 0x40, 0xF6);
    Put32(b, 0x44, 0x01);
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

// One row of the table: a change to the sound boot sector and the geometry expected from it. When
// valid is false the geometry columns hold the values after the correction, as a bad field is
// replaced and the others are kept.
struct ParamsCase {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> change;
    bool valid;
    uint32_t bytesPerSector;
    uint32_t bytesPerClus;
    uint32_t bytesPerRecord;
    uint32_t bytesPerIndexBlock;
    int64_t totalBytes;
    const char* errorLine;  // an ERROR line the correction logs, or nullptr
};

constexpr int64_t kGiB = 1073741824;

// Each row starts again from the sound sector, so a row shows the effect of its own change alone.
// The text in the first column also becomes the test's name and must stay unique.
const ParamsCase kCases[] = {
    {"sound", [](auto&) {}, true, 512, 4096, 1024, 4096, kGiB, nullptr},
    {"sector size 0", [](auto& b) { Put16(b, 0x0B, 0); }, false, 512, 4096, 1024, 4096, kGiB,
     "BytesPerSectorBPB corrected: 512"},
    {"sector size 520", [](auto& b) { Put16(b, 0x0B, 520); }, false, 512, 4096, 1024, 4096, kGiB,
     "BytesPerSectorBPB corrected: 512"},
    {"sectors per cluster 0", [](auto& b) { b[0x0D] = 0; }, false, 512, 4096, 1024, 4096, kGiB,
     "SectorsPerCluster corrected: 8"},
    {"sectors per cluster 3", [](auto& b) { b[0x0D] = 3; }, false, 512, 4096, 1024, 4096, kGiB,
     "SectorsPerCluster corrected: 8"},
    {"sectors per cluster 255", [](auto& b) { b[0x0D] = 255; }, false, 512, 4096, 1024, 4096, kGiB,
     "SectorsPerCluster corrected: 8"},
    // Clusters above 64 KiB: 2 ^ (256 - value) sectors.
    {"sectors per cluster 0xF4 is 2 MiB",
     [](auto& b) {
         // 256 - 0xF4 = 12, so a cluster has 4096 sectors or 2 MiB. That is the upper limit: 0xF3
         // would be 4 MiB and is corrected.
         b[0x0D] = 0xF4;
         // The sound sector's index block of one cluster would grow with the cluster to 2 MiB.
         // With 0xF4 it is 2 ^ 12 = 4096 bytes, whatever the cluster size.
         Put32(b, 0x44, 0xF4);
     },
     true, 512, 2097152, 1024, 4096, kGiB, nullptr},
    {"sectors per cluster 0xF8 is 128 KiB",
     [](auto& b) {
         // 256 - 0xF8 = 8, so 256 sectors or 128 KiB, the smallest size written in this form. 0xF9
         // would mean 128 sectors, which the plain value 128 already says, and is corrected.
         b[0x0D] = 0xF8;
         Put32(b, 0x44, 0xF4);
     },
     true, 512, 131072, 1024, 4096, kGiB, nullptr},
    {"sectors per cluster 0xF3", [](auto& b) { b[0x0D] = 0xF3; }, false, 512, 4096, 1024, 4096,
     kGiB, "SectorsPerCluster corrected: 8"},
    {"sectors per cluster 0xF9", [](auto& b) { b[0x0D] = 0xF9; }, false, 512, 4096, 1024, 4096,
     kGiB, "SectorsPerCluster corrected: 8"},
    {"record 2 clusters", [](auto& b) { Put32(b, 0x40, 0x02); }, true, 512, 4096, 8192, 4096, kGiB,
     nullptr},
    {"record 0xF3 falls back to 4096 silently", [](auto& b) { Put32(b, 0x40, 0xF3); }, true, 512,
     4096, 4096, 4096, kGiB, nullptr},
    {"record 0xF4", [](auto& b) { Put32(b, 0x40, 0xF4); }, true, 512, 4096, 4096, 4096, kGiB,
     nullptr},
    {"record 0xFF is 2 bytes", [](auto& b) { Put32(b, 0x40, 0xFF); }, false, 512, 4096, 4096, 4096,
     kGiB, "BytesPerFileRecord corrected: 4096"},
    {"record 0 clusters", [](auto& b) { Put32(b, 0x40, 0); }, false, 512, 4096, 4096, 4096, kGiB,
     "BytesPerFileRecord corrected: 4096"},
    {"record value with upper bytes set", [](auto& b) { Put32(b, 0x40, 0x1F6); }, false, 512, 4096,
     4096, 4096, kGiB, "BytesPerFileRecord corrected: 4096"},
    {"record value with all bits set", [](auto& b) { Put32(b, 0x40, 0xFFFFFFFF); }, false, 512,
     4096, 4096, 4096, kGiB, "BytesPerFileRecord corrected: 4096"},
    {"record of 127 clusters of 64 KiB",
     [](auto& b) {
         // 128 sectors make 64 KiB, and 127 of these are 8323072 bytes, too much for a file
         // record. Only the record size is replaced; the index block of one cluster stays at 64
         // KiB.
         b[0x0D] = 128;
         Put32(b, 0x40, 0x7F);
     },
     false, 512, 65536, 4096, 65536, kGiB, "BytesPerFileRecord corrected: 4096"},
    // 4096 sectors of 65024 bytes: 127 such clusters do not fit 32 bits.
    {"index block of 127 clusters beyond 32 bits",
     [](auto& b) {
         // 65024 is 127 * 512 and passes as a sector size. A cluster is then 266338304 bytes and
         // 127 of them are 33824964608, above the 4294967295 that 32 bits hold, so the product
         // must not be cut to a plausible number.
         Put16(b, 0x0B, 65024);
         b[0x0D] = 0xF4;
         Put32(b, 0x44, 0x7F);
     },
     false, 65024, 266338304, 1024, 4096, int64_t{kSectors} * 65024,
     "BytesPerIndexBlock corrected: 4096"},
    {"index block 0xF0", [](auto& b) { Put32(b, 0x44, 0xF0); }, true, 512, 4096, 1024, 65536, kGiB,
     nullptr},
    {"index block 0xEF", [](auto& b) { Put32(b, 0x44, 0xEF); }, true, 512, 4096, 1024, 4096, kGiB,
     nullptr},
    {"index block 0 clusters", [](auto& b) { Put32(b, 0x44, 0); }, false, 512, 4096, 1024, 4096,
     kGiB, "BytesPerIndexBlock corrected: 4096"},
    {"index block value with upper bytes set", [](auto& b) { Put32(b, 0x44, 0xFF000001); }, false,
     512, 4096, 1024, 4096, kGiB, "BytesPerIndexBlock corrected: 4096"},
    {"total sectors 0", [](auto& b) { Put64(b, 0x28, 0); }, false, 512, 4096, 1024, 4096, kGiB,
     "lTotalSectors<=0; corrected to disk.size div BytesPerSectorBPB=2097152"},
    {"total sectors one less", [](auto& b) { Put64(b, 0x28, kSectors - 1); }, true, 512, 4096, 1024,
     4096, kGiB - 512, nullptr},
    {"total sectors beyond 64 bits of bytes", [](auto& b) { Put64(b, 0x28, ~0ULL); }, false, 512,
     4096, 1024, 4096, kGiB, "lTotalSectors<=0"},
    {"4 KiB sectors, 512 KiB clusters",
     [](auto& b) {
         // Sectors are eight times larger and eight times fewer, so the volume remains 1 GiB. A
         // cluster is 128 * 4096 = 524288 bytes, and the index block of one cluster follows it.
         Put16(b, 0x0B, 4096);
         b[0x0D] = 128;
         Put64(b, 0x28, kSectors / 8);
     },
     true, 4096, 524288, 1024, 524288, kGiB, nullptr},
};

class ParamsTable : public ::testing::TestWithParam<ParamsCase> {};

TEST_P(ParamsTable, GeometryAndValidity) {
    const ParamsCase& c = GetParam();
    // Has to be in place before the parameters are calculated, since the lines checked at the end
    // are logged on the way.
    kvtest::TLogCapture log(kv::TLogLevel::DEBUG);
    // The disk has the same size in each case. Where the total of sectors is unusable, the size is
    // taken from here.
    TSizeDisk disk(512, kSectors);
    TNTFSParams params(&disk);
    auto sector = GoodBootSector();
    c.change(sector);
    // The sector is put straight into the parameters, so the calculation is tested without reading
    // a boot sector from the disk.
    std::memcpy(params.BootSector.data(), sector.data(), 512);

    EXPECT_EQ(params.CalcParamsFromBootB(), c.valid) << c.what;
    EXPECT_EQ(params.BootSecValid, c.valid);
    EXPECT_EQ(params.BytesPerSectorBPB, c.bytesPerSector);
    EXPECT_EQ(params.BytesPerClus, c.bytesPerClus);
    EXPECT_EQ(params.BytesPerFileRecord, c.bytesPerRecord);
    EXPECT_EQ(params.BytesPerIndexBlock, c.bytesPerIndexBlock);
    EXPECT_EQ(params.TotalBytes, c.totalBytes);
    EXPECT_EQ(params.CountOfClusters, c.totalBytes / c.bytesPerClus);
    // At least one cluster is needed for a record. With 1024 bytes in a 4096-byte cluster the
    // division gives 0 and becomes 1; a record of 8192 bytes takes 2.
    const uint32_t perRecord = std::max<uint32_t>(1, c.bytesPerRecord / c.bytesPerClus);
    EXPECT_EQ(params.ClusPerFileRecordMinOneClus, perRecord);
    EXPECT_EQ(params.BytesPerFileRecordMinOneClus, c.bytesPerClus * perRecord);
    // The start clusters are taken over as they stand, also when another field had to be
    // corrected.
    EXPECT_EQ(params.MetaMftStartLcn, 4);
    EXPECT_EQ(params.MetaMftMirrorStartLcn, 131071);
    EXPECT_EQ(log.sink().Has(kv::TLogLevel::ERROR, "boot sector seems to be invalid!"), !c.valid);
    // Rows without an error line are the valid ones. The general message is checked for absence
    // there by the comparison above.
    if (c.errorLine != nullptr) {
        EXPECT_TRUE(log.sink().Has(kv::TLogLevel::ERROR, c.errorLine)) << c.errorLine;
    }
    EXPECT_TRUE(log.sink().Has(kv::TLogLevel::DEBUG, "CalcParamsFromBootB: done"));
}

// Test names may hold only letters, digits and underscores, so other characters become
// underscores: "record 0xF4" turns into "record_0xF4".
std::string CaseName(const ::testing::TestParamInfo<ParamsCase>& info) {
    std::string name;
    for (const char* p = info.param.what; *p != 0; ++p) {
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // may have.
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(BootSector, ParamsTable, ::testing::ValuesIn(kCases), CaseName);

TEST(NtfsParams, SizeMismatchOnlyWarnsAndTheBackupBootSectorIsNoMismatch) {
    // Formatters leave the last sector, the backup boot sector, out of the
    // count: that is a healthy volume. Any other difference is warned of.
    struct Case {
        uint64_t sectors;
        kv::TLogLevel level;
        const char* line;
    };
    // The numbers are bytes: one sector less gives 2097151 * 512 = 1073741312. The boot sector
    // stays valid in the three cases, even with one sector more than the disk has.
    for (const Case& c : {Case{kSectors - 1, kv::TLogLevel::INFO, "1073741312<>1073741824"},
                          Case{kSectors - 2, kv::TLogLevel::WARNING, "1073740800<>1073741824"},
                          Case{kSectors + 1, kv::TLogLevel::WARNING, "1073742336<>1073741824"}}) {
        kvtest::TLogCapture log(kv::TLogLevel::DEBUG);
        TSizeDisk disk(512, kSectors);
        TNTFSParams params(&disk);
        auto sector = GoodBootSector();
        Put64(sector, 0x28, c.sectors);
        std::memcpy(params.BootSector.data(), sector.data(), 512);
        EXPECT_TRUE(params.CalcParamsFromBootB());
        const std::string line =
            std::string("TotalSectors*BytesPerSector <> volume.disk.size: ") + c.line;
        EXPECT_TRUE(log.sink().Has(c.level, line)) << c.sectors;
        // The same line must not appear at the other level, so a healthy volume raises no warning
        // and a real difference is not reported as mere information.
        EXPECT_FALSE(log.sink().Has(
            c.level == kv::TLogLevel::INFO ? kv::TLogLevel::WARNING : kv::TLogLevel::INFO, line))
            << c.sectors;
    }
}

// Before any boot sector is evaluated, the parameters come from the disk's block size and length.
// The offsets of -1 mean that no boot sector has been found yet.
TEST(NtfsParams, DefaultsFollowTheDisk) {
    TSizeDisk small(512, 2048);
    TNTFSParams a(&small);
    EXPECT_EQ(a.BytesPerFileRecord, 1024u);
    EXPECT_EQ(a.BytesPerClus, 4096u);
    EXPECT_EQ(a.BytesPerIndexBlock, 4096u);
    EXPECT_EQ(a.BytesPerSectorBPB, 512u);
    EXPECT_EQ(a.TotalBytes, 2048 * 512);
    EXPECT_EQ(a.CountOfClusters, 2048 * 512 / 4096);
    EXPECT_EQ(a.BootSecOfs, -1);
    EXPECT_EQ(a.BackupBootSecOfs, -1);
    EXPECT_FALSE(a.BootSecValid);

    // With 4096-byte blocks a record cannot be smaller than a sector, so its default rises from
    // 1024 to 4096.
    TSizeDisk large(4096, 256);
    TNTFSParams b(&large);
    EXPECT_EQ(b.BytesPerFileRecord, 4096u);
    EXPECT_EQ(b.BytesPerSectorBPB, 4096u);
}

TEST(NtfsParams, PrepareParams) {
    TSizeDisk disk(512, kSectors);
    TNTFSParams params(&disk);
    // A start cluster left from earlier must be cleared by PrepareParams, as it says nothing about
    // the new geometry.
    params.MetaMftStartLcn = 77;
    // Unusable sizes fall back to 4096: an index block of 0 or 1000, a cluster size of 0 or of 4
    // MiB. Clusters from 512 bytes up to 2 MiB are kept as given.
    struct Case {
        uint32_t indexBlock, clus;
        uint32_t wantIndexBlock, wantClus;
    } cases[] = {{4096, 0, 4096, 4096},          {4096, 65536, 4096, 65536},
                 {0, 4096, 4096, 4096},          {1000, 4096, 4096, 4096},
                 {8192, 512, 8192, 512},         {4096, 131072, 4096, 131072},
                 {4096, 2097152, 4096, 2097152}, {4096, 4194304, 4096, 4096}};
    for (const Case& c : cases) {
        params.PrepareParams(c.indexBlock, c.clus, 1 << 20);
        EXPECT_EQ(params.BytesPerIndexBlock, c.wantIndexBlock);
        EXPECT_EQ(params.BytesPerClus, c.wantClus);
        EXPECT_EQ(params.TotalBytes, 1 << 20);
        // For clusters of 2 MiB the count is 0, because the volume of 1 MiB given here does not
        // fill even one.
        EXPECT_EQ(params.CountOfClusters, (1 << 20) / c.wantClus);
        EXPECT_EQ(params.MetaMftStartLcn, 0);
        // With 512-byte clusters a record of 1024 bytes takes 2 clusters; with the larger ones the
        // result is raised from 0 to 1.
        EXPECT_EQ(params.ClusPerFileRecordMinOneClus,
                  std::max<uint32_t>(1, params.BytesPerFileRecord / c.wantClus));
    }
    EXPECT_EQ(params.BytesPerFileRecord, 1024u);  // unchanged
}

TEST(NtfsSupport, BootSectorTest) {
    auto sector = GoodBootSector();
    EXPECT_TRUE(kv::IsNTFSBootSector(sector.data()));
    // Other powers of two are accepted as sector size, while 520 and 256 are refused below.
    for (uint16_t size : {1024, 2048, 4096, 8192}) {
        auto s = sector;
        Put16(s, 11, size);
        EXPECT_TRUE(kv::IsNTFSBootSector(s.data())) << size;
    }
    // Each change breaks one thing: a byte of the end signature, the jump at the start, the sector
    // size or the name. The name must match in its full eight bytes, so a zero byte in place of
    // the first space is enough to refuse it.
    const std::vector<std::function<void(std::vector<uint8_t>&)>> spoil = {
        [](auto& s) { s[510] = 0; },
        [](auto& s) { s[511] = 0; },
        [](auto& s) { s[0] = 0xE9; },
        [](auto& s) { Put16(s, 11, 520); },
        [](auto& s) { Put16(s, 11, 256); },
        [](auto& s) { std::memcpy(s.data() + 3, "NTFS\0   ", 8); },
        [](auto& s) { std::memcpy(s.data() + 3, "MSDOS5.0", 8); }};
    for (const auto& change : spoil) {
        // A fresh copy for each change, otherwise the first one would make the later checks pass
        // by itself.
        auto s = sector;
        change(s);
        EXPECT_FALSE(kv::IsNTFSBootSector(s.data()));
    }
}

TEST(NtfsSupport, SystemFileNames) {
    // Case does not matter, and a single dot counts as the name of the root folder.
    for (const char* name : {"$MFT", "$mftmirr", "$LogFile", ".", "$Extend", "$TxfLog", "$txf",
                             "$TXF_DATA", "$Tops", "$RmMetadata"}) {
        EXPECT_TRUE(kv::IsNTFSSystemFileName(name)) << name;
    }
    // Whole names are compared, so "$MFT2" is not taken for "$MFT", and a leading dollar sign or
    // dot alone does not make a system name.
    for (const char* name : {"", "MFT", "$MFT2", "..", "$tx", ".hidden", "$Recycle.Bin"}) {
        EXPECT_FALSE(kv::IsNTFSSystemFileName(name)) << name;
    }
}

TEST(NtfsSupport, InsideRange) {
    // The arguments are position, start of the range, length and size of the range. 60 + 4 = 64
    // just fits and 61 + 4 does not; an empty piece may lie right at the end.
    uint8_t buffer[64] = {};
    EXPECT_TRUE(kv::IsInsideRange(buffer + 60, buffer, 4, 64));
    EXPECT_FALSE(kv::IsInsideRange(buffer + 61, buffer, 4, 64));
    EXPECT_TRUE(kv::IsInsideRange(buffer + 64, buffer, 0, 64));
    EXPECT_FALSE(kv::IsInsideRange(buffer, buffer + 1, 1, 64));
    EXPECT_FALSE(kv::IsInsideRange(nullptr, buffer, 0, 64));
    // 8 plus the largest 64-bit number would wrap to 7 and seem to fit, so the check must not rest
    // on that sum.
    EXPECT_FALSE(kv::IsInsideRange(buffer + 8, buffer, ~0ULL, 64));  // no wrap-around
    // The low half comes first and the high half second.
    EXPECT_EQ(kv::MakeInt64(0x89ABCDEF, 0x01234567), 0x0123456789ABCDEFLL);
}

}  // namespace

}  // namespace test_ntfsvolume_params
