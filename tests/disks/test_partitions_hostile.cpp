// The partition-table parser on hand-made damaged and hostile tables: invalid
// MBRs contribute nothing, GPT entry fields are bounded, and loops or fan-out
// in the EBR chain end after a bounded number of reads without duplicates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "disks/disks.h"
#include "disks/gptheader.h"
#include "disks/partitions.h"
#include "disks/support_disks.h"
#include "foundation/byteorder.h"
#include "support/bytes.h"

namespace {

using kv::TPartition;
using kv::TPartitionTableParser;
using kv::TPartitionType;

using kv::PutBE16;
using kv::PutBE32;
using kvtest::PutLE32;
using kvtest::PutLE64;

struct TMbrEntry {
    uint8_t boot;
    uint8_t type;
    uint32_t start;
    uint32_t count;
};

// Writes a table sector (four entries and the 0x55 0xAA signature).
void PutTable(uint8_t* sector, const std::vector<TMbrEntry>& entries) {
    for (size_t i = 0; i < entries.size(); ++i) {
        uint8_t* e = sector + 446 + 16 * i;
        e[0] = entries[i].boot;
        e[4] = entries[i].type;
        PutLE32(e + 8, entries[i].start);
        PutLE32(e + 12, entries[i].count);
    }
    sector[510] = 0x55;
    sector[511] = 0xAA;
}

// A zeroed in-memory disk of 512-byte blocks.
std::unique_ptr<kvtest::TMemDisk> BlankDisk(uint64_t blocks) {
    auto disk = std::make_unique<kvtest::TMemDisk>(blocks);
    std::fill(disk->data.begin(), disk->data.end(), 0);
    disk->setName("hostile");
    return disk;
}

uint8_t* Block(kvtest::TMemDisk& disk, uint64_t block) {
    return disk.data.data() + block * 512;
}

// A disk whose blocks are made on demand by a function: big hostile layouts
// without big memory. Counts its raw reads.
class TGeneratedDisk : public kv::TDisk {
public:
    using TMaker = std::function<void(uint64_t block, uint8_t* sector)>;
    TGeneratedDisk(uint64_t blocks, TMaker maker)
        : kv::TDisk("TGeneratedDisk"), maker_(std::move(maker)) {
        blockCount = blocks;
        setName("generated");
    }
    int rawReads = 0;

protected:
    bool openImpl(bool) override { return true; }
    void closeImpl() override {}
    bool readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) override {
        ++rawReads;
        auto* out = static_cast<uint8_t*>(buffer);
        for (uint32_t i = 0; i < count; ++i) {
            std::memset(out + i * 512, 0, 512);
            maker_(startBlock + i, out + i * 512);
        }
        return true;
    }
    bool writeBlocksImpl(uint32_t, const void*, uint64_t) override { return false; }

private:
    TMaker maker_;
};

std::set<std::string> Ids(const TPartitionTableParser& parser) {
    std::set<std::string> ids;
    for (const auto& p : parser.Partitions) {
        ids.insert(p->getID());
    }
    return ids;
}

class HostileTables : public ::testing::Test {
protected:
    kvtest::TLogCapture log_;
    TPartitionTableParser parser_;
};

// ---- MBR -------------------------------------------------------------------

struct TInvalidMbr {
    const char* name;
    std::vector<TMbrEntry> entries;
    const char* warning;
};

class InvalidMbr : public HostileTables, public ::testing::WithParamInterface<TInvalidMbr> {};

TEST_P(InvalidMbr, TableContributesNoPartition) {
    auto disk = BlankDisk(256);
    PutTable(Block(*disk, 0), GetParam().entries);
    EXPECT_TRUE(parser_.parsePartitionTable(disk.get()));
    EXPECT_TRUE(parser_.Partitions.empty());
    EXPECT_EQ(parser_.tableBlocks.count(), 0u);
    EXPECT_TRUE(log_.sink().Has(kv::TLogLevel::WARNING, GetParam().warning));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidMbr,
    ::testing::Values(TInvalidMbr{"TwoActive",
                                  {{0x80, 0x83, 1, 10}, {0x80, 0x07, 20, 10}},
                                  "invalid MBR partition table - second boot flag in entry: 1"},
                      TInvalidMbr{"BootFlag01",
                                  {{0x00, 0x83, 1, 10}, {0x01, 0x07, 20, 10}},
                                  "invalid MBR partition table - invalid boot flag entry: 1"},
                      TInvalidMbr{"Overlap",
                                  {{0x00, 0x83, 1, 10}, {0x00, 0x07, 5, 10}},
                                  "invalid MBR partition table - partition entries overlap: 0, 1"},
                      TInvalidMbr{"SameStart",
                                  {{0x00, 0x07, 30, 10}, {0x00, 0x83, 30, 1}},
                                  "invalid MBR partition table - partition entries overlap: 0, 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostileTables, MbrWithoutSignatureIsNoTable) {
    auto disk = BlankDisk(64);
    PutTable(Block(*disk, 0), {{0, 0x83, 1, 10}});
    Block(*disk, 0)[511] = 0xAB;
    parser_.parsePartitionTable(disk.get());
    EXPECT_TRUE(parser_.Partitions.empty());
    EXPECT_TRUE(
        log_.sink().Has(kv::TLogLevel::WARNING, "invalid MBR partition table signature: 55,AB"));
}

TEST_F(HostileTables, UnlistedMbrTypesArePartitionsWithoutSuffix) {
    auto disk = BlankDisk(256);
    PutTable(Block(*disk, 0),
             {{0x80, 0xEE, 1, 10}, {0, 0x42, 20, 5}, {0, 0, 40, 5}, {0, 0x83, 50, 0}});
    Block(*disk, 0)[444] = 1;  // only a warning
    parser_.parsePartitionTable(disk.get());
    // Type 0 and count 0 are skipped; a protective entry is never a partition.
    ASSERT_EQ(parser_.Partitions.size(), 1u);
    EXPECT_EQ(parser_.Partitions[0]->getName(), "Part00 (Win_LVM_Data)");
    EXPECT_EQ(parser_.Partitions[0]->firstBlock, 20);
    EXPECT_EQ(parser_.Partitions[0]->lastBlock, 24);
    EXPECT_EQ(parser_.Notices, std::vector<std::string>{"the disk's GPT could not be used; the "
                                                        "MBR's protective entry is no partition"});
    EXPECT_TRUE(log_.sink().Has(kv::TLogLevel::WARNING, "invalid MBR partition table - nulls:"));
}

// On optical media the MBR (a hybrid ISO's) counts 512-byte sectors, in the
// MBR and in the extended chain; an entry that starts inside one of the
// disk's 2048-byte blocks cannot be shown and is skipped.
TEST_F(HostileTables, MbrOnOpticalMediaCountsFiveHundredTwelveByteSectors) {
    kvtest::TMemDisk disk(64, 2048);
    std::fill(disk.data.begin(), disk.data.end(), 0);
    disk.setDiskType(kv::TDiskType::CD_DVD);
    PutTable(disk.data.data(), {{0, 0x83, 8, 8}, {0, 0x07, 17, 4}, {0, 0x05, 32, 64}});
    PutTable(disk.data.data() + 32 * 512, {{0, 0x83, 8, 16}});  // EBR: sector 32 = block 8
    parser_.parsePartitionTable(&disk);
    ASSERT_EQ(parser_.Partitions.size(), 2u);
    const TPartition& primary = *parser_.Partitions[0];
    EXPECT_EQ(primary.firstBlock, 2);
    EXPECT_EQ(primary.lastBlock, 3);
    const TPartition& logical = *parser_.Partitions[1];
    EXPECT_EQ(logical.firstBlock, 10);  // sector 32 + 8
    EXPECT_EQ(logical.lastBlock, 13);
    EXPECT_EQ(logical.partitionTableBlock, 8);
    EXPECT_EQ(logical.partitionTableOffset, 32 * 512);
    EXPECT_TRUE(log_.sink().Has(kv::TLogLevel::WARNING, "entry 1 starts inside a block"));
    ASSERT_EQ(parser_.tableBlocks.count(), 2u);
    EXPECT_EQ(parser_.tableBlocks.items()[0].start, 0);
    EXPECT_EQ(parser_.tableBlocks.items()[1].start, 8);
}

struct TLoop {
    const char* name;
    // The EBR at block 100 (extended partition starts there) links to this
    // block, relative to 100; a second EBR at 200 links back to 100.
    uint32_t link;
};

class EbrLoop : public HostileTables, public ::testing::WithParamInterface<TLoop> {};

TEST_P(EbrLoop, EachTableIsReadOnce) {
    auto disk = BlankDisk(1024);
    PutTable(Block(*disk, 0), {{0, 0x05, 100, 900}});
    PutTable(Block(*disk, 100), {{0, 0x83, 1, 10}, {0, 0x05, GetParam().link, 1}});
    PutTable(Block(*disk, 200), {{0, 0x82, 1, 10}, {0, 0x05, 0, 1}});  // back to 100

    parser_.parsePartitionTable(disk.get());
    const size_t tables = parser_.tableBlocks.count();
    EXPECT_EQ(Ids(parser_).size(), parser_.Partitions.size());  // no duplicates
    EXPECT_EQ(parser_.Partitions.size(), tables - 1);           // one logical per EBR
    EXPECT_LE(tables, 3u);
    EXPECT_TRUE(log_.sink().HasAny("already read"));
    EXPECT_FALSE(log_.sink().HasAny("max. recursion level"));
}

INSTANTIATE_TEST_SUITE_P(Cases, EbrLoop,
                         ::testing::Values(TLoop{"Self", 0}, TLoop{"PingPong", 100}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostileTables, ExtendedEntryPointingAtTheMbrEndsAtOnce) {
    auto disk = BlankDisk(64);
    PutTable(Block(*disk, 0), {{0, 0x0F, 0, 1}, {0, 0x83, 10, 5}});
    parser_.parsePartitionTable(disk.get());
    ASSERT_EQ(parser_.Partitions.size(), 1u);
    EXPECT_EQ(parser_.Partitions[0]->firstBlock, 10);
}

TEST_F(HostileTables, FanningOutExtendedEntriesAreCapped) {
    // Every EBR holds three extended entries pointing at three fresh EBRs and
    // one logical partition: ten levels deep that would be 3^10 tables.
    constexpr uint64_t kLogicalStart = 0x100000;
    TGeneratedDisk disk(uint64_t{1} << 24, [](uint64_t block, uint8_t* sector) {
        if (block == 0) {
            PutTable(sector, {{0, 0x05, 1, 0x00FFFFFF}});
            return;
        }
        // Node i at block i + 1; its children at blocks 4i + 2 .. 4i + 4,
        // links relative to the extended partition's start (block 1).
        const uint64_t i = block - 1;
        std::vector<TMbrEntry> entries;
        for (uint32_t k = 0; k < 3; ++k) {
            entries.push_back({0, 0x05, static_cast<uint32_t>(4 * i + 1 + k), 1});
        }
        entries.push_back({0, 0x83, kLogicalStart, 1});
        PutTable(sector, entries);
    });
    parser_.parsePartitionTable(&disk);
    EXPECT_LE(parser_.tableBlocks.count(), TPartitionTableParser::kMaxMBRTables);
    EXPECT_LE(parser_.Partitions.size(), TPartitionTableParser::kMaxMBRTables);
    EXPECT_GT(parser_.Partitions.size(), 10u);
    EXPECT_EQ(Ids(parser_).size(), parser_.Partitions.size());
    EXPECT_LE(disk.rawReads, 2 * static_cast<int>(TPartitionTableParser::kMaxMBRTables) + 4);
    EXPECT_EQ(log_.sink().Count(kv::TLogLevel::ERROR, "rest ignored"), 1);
}

// ---- GPT -------------------------------------------------------------------

// Bytes of a GUID as a GPT stores it, from its usual text form.
std::vector<uint8_t> Guid(const std::string& text) {
    std::vector<uint8_t> raw;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '-') {
            ++i;
            continue;
        }
        raw.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    std::swap(raw[0], raw[3]);
    std::swap(raw[1], raw[2]);
    std::swap(raw[4], raw[5]);
    std::swap(raw[6], raw[7]);
    return raw;
}

const char* const kBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
const char* const kLinuxFs = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
const char* const kEfiSystem = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";

struct TGptEntry {
    std::string guid;
    uint64_t first;
    uint64_t last;
};

// Writes a GPT header at lba whose entries start at entryLBA, with both its
// CRCs (the entries' over count x size bytes as they stand on the disk).
void PutGptHeader(kvtest::TMemDisk& disk, uint64_t lba, uint64_t entryLBA, uint32_t count,
                  uint32_t entrySize) {
    uint8_t* h = Block(disk, lba);
    std::memset(h, 0, 512);
    std::memcpy(h, "EFI PART", 8);
    PutLE32(h + 8, 0x00010000);
    PutLE32(h + 12, 92);
    PutLE64(h + 24, lba);
    PutLE64(h + 72, entryLBA);
    PutLE32(h + 80, count);
    PutLE32(h + 84, entrySize);
    const uint64_t arrayBytes = uint64_t{count} * entrySize;
    if (entryLBA < disk.data.size() / 512 && entryLBA * 512 + arrayBytes <= disk.data.size()) {
        PutLE32(h + 88, kv::GPTCrc32(Block(disk, entryLBA), arrayBytes));
    }
    PutLE32(h + 16, kv::GPTCrc32(h, 92));
}

// Writes entries from block `at` on.
void PutGptEntries(kvtest::TMemDisk& disk, uint64_t at, uint32_t entrySize,
                   const std::vector<TGptEntry>& entries) {
    for (size_t i = 0; i < entries.size(); ++i) {
        uint8_t* e = Block(disk, at) + i * (entrySize ? entrySize : 128);
        const std::vector<uint8_t> g = Guid(entries[i].guid);
        std::memcpy(e, g.data(), 16);
        PutLE64(e + 32, entries[i].first);
        PutLE64(e + 40, entries[i].last);
    }
}

constexpr uint64_t kGptDiskBlocks = 4096;

// A protective MBR, a GPT header at block 1 and entries from block 2.
std::unique_ptr<kvtest::TMemDisk> GptDisk(uint32_t count, uint32_t entrySize,
                                          const std::vector<TGptEntry>& entries,
                                          uint64_t entryLBA = 2) {
    auto disk = BlankDisk(kGptDiskBlocks);
    PutTable(Block(*disk, 0), {{0, 0xEE, 1, kGptDiskBlocks - 1}});
    PutGptEntries(*disk, 2, entrySize, entries);
    PutGptHeader(*disk, 1, entryLBA, count, entrySize);
    return disk;
}

TEST_F(HostileTables, GptTypeTableDecidesNamesAndNumbers) {
    auto disk = GptDisk(128, 128,
                        {{kEfiSystem, 40, 49},
                         {kLinuxFs, 50, 99},
                         {kBasicData, 100, 199},
                         {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", 200, 209},
                         {"52414944-0000-11AA-AA11-00306543ECAC", 210, 219},
                         {"E6D6D379-F507-44C2-A23C-238F2A3DF928", 220, 229},
                         // Types the table does not know: listed by name or GUID.
                         {"21686148-6449-6E6F-744E-656564454649", 230, 239},
                         {"933AC7E1-2EB4-4F13-B844-0E14E2AEF915", 240, 249},
                         {"4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709", 250, 259},
                         {kEfiSystem, 260, 269}});
    parser_.parsePartitionTable(disk.get());
    const std::vector<std::string> names = {
        "Part00 (Linux_Data)",   "Part01 (Linux_Data)",
        "Part02 (Win_Reserved)", "Part03 (Apple_RAID)",
        "Part04 (Linux_LVM)",    "Part05 (21686148-6449-6E6F-744E-656564454649)",
        "Part06 (Linux_Home)",   "Part07 (Linux_Root_x86-64)"};
    ASSERT_EQ(parser_.Partitions.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(parser_.Partitions[i]->getName(), names[i]);
    }
    EXPECT_EQ(parser_.Partitions[5]->partitionType(), kv::TPartitionType::Unknown);
    // Reserved room and boot code hold no file system; other types may.
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(parser_.Partitions[i]->holdsNoFileSystem(), i == 2 || i == 5) << names[i];
    }
    EXPECT_EQ(parser_.Partitions[6]->firstBlock, 240);
    EXPECT_EQ(parser_.Partitions[0]->firstBlock, 50);
    EXPECT_EQ(parser_.Partitions[0]->partitionTableOffset, 1024 + 128);
    EXPECT_TRUE(log_.sink().Has(kv::TLogLevel::INFO,
                                "first LBA: 40 - {C12A7328-F81F-11D2-BA4B-00A0C93EC93B}"));
}

TEST_F(HostileTables, GptEntrySizeBelowAnEntryIsNoGpt) {
    for (uint32_t size : {0u, 1u, 64u, 130u}) {
        SCOPED_TRACE(size);
        TPartitionTableParser parser;
        auto disk = GptDisk(128, size, {{kBasicData, 100, 199}});
        EXPECT_FALSE(parser.parseGUIDPartitionMap(disk.get()));
        EXPECT_TRUE(parser.Partitions.empty());
        // The header, the MBR and the (missing) backup header.
        EXPECT_LE(disk->reads.size(), 3u);
    }
    // The whole parse falls back to the MBR, whose protective entry is no
    // partition.
    auto disk = GptDisk(128, 0, {{kBasicData, 100, 199}});
    parser_.parsePartitionTable(disk.get());
    EXPECT_TRUE(parser_.Partitions.empty());
}

TEST_F(HostileTables, GptEntryCountIsCappedAt128) {
    std::vector<TGptEntry> entries(200, {"", 0, 0});
    for (auto& e : entries) {
        e.guid = "00000000-0000-0000-0000-000000000000";
    }
    entries[127] = {kBasicData, 1000, 1099};
    entries[128] = {kBasicData, 2000, 2099};
    auto disk = GptDisk(200, 128, entries);
    parser_.parsePartitionTable(disk.get());
    ASSERT_EQ(parser_.Partitions.size(), 1u);
    EXPECT_EQ(parser_.Partitions[0]->firstBlock, 1000);
    EXPECT_TRUE(log_.sink().Has(kv::TLogLevel::ERROR,
                                "parseGUIDPartitionMap - entryCount > 128. Corrected to 128."));
    // 128 entries of 128 bytes: blocks 2..33, plus the MBR and the header.
    EXPECT_EQ(parser_.tableBlocks.count(), 34u);
}

TEST_F(HostileTables, GptEntriesWithoutAPositiveSizeAreSkipped) {
    auto disk = GptDisk(4, 128,
                        {{kBasicData, 500, 499},
                         {kBasicData, 0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull},
                         {kBasicData, 600, 600}});
    parser_.parsePartitionTable(disk.get());
    ASSERT_EQ(parser_.Partitions.size(), 1u);
    EXPECT_EQ(parser_.Partitions[0]->getName(), "Part00 (Linux_Data)");
    EXPECT_EQ(parser_.Partitions[0]->getBlockCount(), 1u);
}

// The disk has 4096 blocks: an entry is cut to them or, starting past them,
// refused; none gives a size that overflows.
TEST_F(HostileTables, GptEntriesAreBoundedByTheDisk) {
    constexpr uint64_t kInt64Max = 0x7FFFFFFFFFFFFFFFull;
    auto disk = GptDisk(4, 128,
                        {{kBasicData, 0, kInt64Max},
                         {kBasicData, 4000, 5000},
                         {kBasicData, 4096, 4100},
                         {kBasicData, kInt64Max, kInt64Max}});
    parser_.parsePartitionTable(disk.get());
    ASSERT_EQ(parser_.Partitions.size(), 2u);
    EXPECT_EQ(parser_.Partitions[0]->firstBlock, 0);
    EXPECT_EQ(parser_.Partitions[0]->lastBlock, 4095);
    EXPECT_EQ(parser_.Partitions[0]->getBlockCount(), 4096u);
    EXPECT_EQ(parser_.Partitions[0]->getSize(), 4096 * 512);
    EXPECT_EQ(parser_.Partitions[1]->getBlockCount(), 96u);
    EXPECT_EQ(parser_.Partitions[1]->getName(), "Part01 (Linux_Data)");
    EXPECT_TRUE(log_.sink().HasAny("ends beyond the disk (4096 blocks), cut to it"));
    EXPECT_TRUE(log_.sink().HasAny("(blocks 4096 to 4100) starts beyond the disk"));
}

// A partition counts its blocks without overflow whatever its bounds.
TEST(PartitionBlockCount, WidestRangeDoesNotOverflow) {
    kvtest::TMemDisk parent(16);
    TPartition widest("w", &parent, 0, 0x7FFFFFFFFFFFFFFFll);
    EXPECT_EQ(widest.getBlockCount(), uint64_t{1} << 63);
    TPartition empty("e", &parent, 10, 9);
    EXPECT_EQ(empty.getBlockCount(), 0u);
}

TEST_F(HostileTables, GptEntriesOutsideTheDiskEndTheGpt) {
    for (uint64_t lba : {uint64_t{4096}, ~uint64_t{0}, uint64_t{1} << 55}) {
        SCOPED_TRACE(lba);
        TPartitionTableParser parser;
        auto disk = GptDisk(128, 128, {}, lba);
        EXPECT_FALSE(parser.parseGUIDPartitionMap(disk.get()));
        EXPECT_TRUE(parser.Partitions.empty());
    }
    EXPECT_TRUE(log_.sink().HasAny("parseGUIDPartitionTable - error reading at ofs"));
}

// ---- GPT headers: which one is taken, and when none is -------------------

// A GPT disk with both copies: the primary's entry (blocks 100..199) and the
// backup's (300..399) differ, so the partition shows which copy was read.
constexpr uint64_t kBackupLBA = kGptDiskBlocks - 1;
constexpr uint64_t kBackupEntries = kBackupLBA - 32;

std::unique_ptr<kvtest::TMemDisk> GptDiskWithBackup() {
    auto disk = GptDisk(128, 128, {{kBasicData, 100, 199}});
    PutGptEntries(*disk, kBackupEntries, 128, {{kBasicData, 300, 399}});
    PutGptHeader(*disk, kBackupLBA, kBackupEntries, 128, 128);
    return disk;
}

struct TGptDamage {
    const char* name;
    std::function<void(kvtest::TMemDisk&)> damage;
    std::vector<int64_t> firstBlocks;  // of the partitions listed
    bool backupRead;                   // the backup header is a table block
    const char* logged;
};

class GptDamage : public HostileTables, public ::testing::WithParamInterface<TGptDamage> {};

TEST_P(GptDamage, TheValidHeaderBesideAProtectiveMbrIsTaken) {
    auto disk = GptDiskWithBackup();
    GetParam().damage(*disk);
    parser_.parsePartitionTable(disk.get());
    std::vector<int64_t> firstBlocks;
    for (const auto& p : parser_.Partitions) {
        firstBlocks.push_back(p->firstBlock);
    }
    EXPECT_EQ(firstBlocks, GetParam().firstBlocks);
    std::set<int64_t> tables;
    for (const auto& r : parser_.tableBlocks.items()) {
        tables.insert(r.start);
    }
    EXPECT_EQ(tables.count(kBackupLBA) != 0, GetParam().backupRead);
    EXPECT_TRUE(log_.sink().HasAny(GetParam().logged)) << GetParam().logged;
}

void BreakByte(kvtest::TMemDisk& disk, uint64_t block, size_t at) {
    Block(disk, block)[at] ^= 0x5A;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GptDamage,
    ::testing::Values(
        TGptDamage{"Intact", [](kvtest::TMemDisk&) {}, {100}, false, "entryCount=128"},
        TGptDamage{"PrimaryZeroed",
                   [](kvtest::TMemDisk& d) { std::memset(Block(d, 1), 0, 512); },
                   {300},
                   true,
                   "primary header without signature: the backup header at LBA 4095 is used"},
        TGptDamage{"PrimaryCrcFails",
                   [](kvtest::TMemDisk& d) { BreakByte(d, 1, 56); },
                   {300},
                   true,
                   "primary header failing its CRC: the backup header at LBA 4095 is used"},
        // The backup's bytes at LBA 1: its CRC holds, its position does not.
        TGptDamage{"PrimaryIsACopyOfTheBackup",
                   [](kvtest::TMemDisk& d) { std::memcpy(Block(d, 1), Block(d, kBackupLBA), 512); },
                   {300},
                   true,
                   "primary header claiming another position"},
        TGptDamage{"PrimaryEntriesFailTheirCrc",
                   [](kvtest::TMemDisk& d) { BreakByte(d, 2, 60); },
                   {300},
                   true,
                   "primary entries fail their CRC: the backup at LBA 4095 is used"},
        TGptDamage{"BothEntryArraysFail",
                   [](kvtest::TMemDisk& d) {
                       BreakByte(d, 2, 60);
                       BreakByte(d, kBackupEntries, 60);
                   },
                   {100},
                   false,
                   "entries fail their CRC and have no valid backup: read as they stand"},
        // No valid header at all: the protective MBR's own entry is no
        // partition either.
        TGptDamage{"BothHeadersFail",
                   [](kvtest::TMemDisk& d) {
                       BreakByte(d, 1, 56);
                       BreakByte(d, kBackupLBA, 56);
                   },
                   {},
                   false,
                   "primary header failing its CRC, backup header at LBA 4095 failing its CRC: "
                   "no GPT"},
        // An MBR written after the GPT: the headers are stale.
        TGptDamage{"MbrWithoutProtectiveEntry",
                   [](kvtest::TMemDisk& d) {
                       PutTable(Block(d, 0), {{0, 0x0C, 64, 1000}});
                   },
                   {64},
                   false,
                   "GPT header at LBA 1 (valid) but no protective MBR entry (0xEE): the MBR is "
                   "used"},
        TGptDamage{"StaleHeaderFailsItsCrc",
                   [](kvtest::TMemDisk& d) {
                       PutTable(Block(d, 0), {{0, 0x0C, 64, 1000}});
                       BreakByte(d, 1, 56);
                   },
                   {64},
                   false,
                   "GPT header at LBA 1 (failing its CRC) but no protective MBR entry"},
        TGptDamage{"NoMbrAtAll",
                   [](kvtest::TMemDisk& d) { std::memset(Block(d, 0), 0, 512); },
                   {},
                   false,
                   "no protective MBR entry"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GptCrc32, MatchesTheIeeeCheckValue) {
    const char* text = "123456789";
    EXPECT_EQ(kv::GPTCrc32(reinterpret_cast<const uint8_t*>(text), 9), 0xCBF43926u);
    EXPECT_EQ(kv::GPTCrc32(nullptr, 0), 0u);
}

// ---- Apple partition map ---------------------------------------------------

void PutAppleEntry(uint8_t* sector, uint32_t mapCount, uint32_t start, uint32_t count,
                   const char* name, const char* type) {
    PutBE16(sector, 0x504D);
    PutBE32(sector + 4, mapCount);
    PutBE32(sector + 8, start);
    PutBE32(sector + 12, count);
    std::strncpy(reinterpret_cast<char*>(sector + 16), name, 32);
    std::strncpy(reinterpret_cast<char*>(sector + 48), type, 32);
}

TEST_F(HostileTables, AppleMapWithInvalidFirstEntryFallsBackToTheMbr) {
    auto disk = BlankDisk(256);
    PutTable(Block(*disk, 0), {{0, 0x83, 10, 20}});
    PutBE16(Block(*disk, 0), 0x4552);
    PutBE16(Block(*disk, 0) + 2, 512);
    parser_.parsePartitionTable(disk.get());
    ASSERT_EQ(parser_.Partitions.size(), 1u);
    EXPECT_EQ(parser_.Partitions[0]->getName(), "Part00 (Linux_Data)");
    EXPECT_EQ(log_.sink().Count(kv::TLogLevel::ERROR, "invalid map entry signature ("), 1);
}

TEST_F(HostileTables, AppleMapEntriesAreBounded) {
    // A map claiming 2^32 - 1 entries, every block a valid entry.
    TGeneratedDisk disk(uint64_t{1} << 20, [](uint64_t block, uint8_t* sector) {
        if (block == 0) {
            PutBE16(sector, 0x4552);
            PutBE16(sector + 2, 512);
        } else {
            PutAppleEntry(sector, 0xFFFFFFFF, static_cast<uint32_t>(block * 10), 5, "x",
                          "Apple_HFS");
        }
    });
    EXPECT_TRUE(parser_.parseApplePartitionMap(&disk));
    EXPECT_EQ(parser_.Partitions.size(), TPartitionTableParser::kMaxAppleMapEntries);
    EXPECT_EQ(parser_.tableBlocks.count(), TPartitionTableParser::kMaxAppleMapEntries + 1);
    EXPECT_EQ(parser_.Partitions[0]->getName(), "x (Apple_HFS)");
    EXPECT_EQ(parser_.Partitions[0]->partitionTableBlock, 1);
}

TEST_F(HostileTables, AppleMapSkipsEmptyEntriesAndStopsAfterElevenBadOnes) {
    auto disk = BlankDisk(128);
    PutBE16(Block(*disk, 0), 0x4552);
    PutBE16(Block(*disk, 0) + 2, 0);  // no map block size: the disk's is used
    PutAppleEntry(Block(*disk, 1), 40, 100, 0, "empty", "Apple_HFS");
    PutAppleEntry(Block(*disk, 2), 40, 100, 8, "raid", "Apple_RAID");
    PutAppleEntry(Block(*disk, 3), 40, 200, 8, "free", "Apple_Free");
    parser_.parsePartitionTable(disk.get());
    ASSERT_EQ(parser_.Partitions.size(), 1u);
    EXPECT_EQ(parser_.Partitions[0]->getName(), "raid (Apple_RAID)");
    EXPECT_EQ(parser_.Partitions[0]->firstBlock, 100);
    EXPECT_EQ(parser_.Partitions[0]->lastBlock, 107);
    // Blocks 4..14 are bad: the eleventh bad entry in a row ends the map.
    EXPECT_EQ(log_.sink().Count(kv::TLogLevel::ERROR, "invalid map entry signature"), 11);
}

// Sectors that fail right behind sector 0 make the table's short reads give
// up; sector 0, read whole, is not listed as bad with them, so the volume
// behind it can still be read.
TEST(PartitionTableRead, ListsNoGoodSectorAsBad) {
    kvtest::TMemDisk disk(64);
    disk.failing = {4, 5, 6, 7};
    ASSERT_TRUE(disk.autoAddBadBlocks());
    disk.scanPartitionTable();
    for (int i = 0; i < disk.badBlocks()->getCount(); ++i) {
        EXPECT_GT(disk.badBlocks()->getEntry(i)->fromBlock, 3) << i;
    }
    EXPECT_TRUE(disk.autoAddBadBlocks());
    std::vector<uint8_t> sector(512);
    EXPECT_TRUE(disk.read(sector.size(), sector.data(), 0));
    EXPECT_TRUE(disk.lastReadWasClean());
}

}  // namespace
