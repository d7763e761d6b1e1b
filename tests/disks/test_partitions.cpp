// The partition-table parser on tables written by sfdisk, sgdisk, xorriso and
// parted: what it lists is compared with the tools' own listings, which the
// fixture script saved beside the images.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "disks/disks.h"
#include "disks/imagedisk.h"
#include "disks/partitions.h"
#include "disks/support_disks.h"
#include "foundation/byteorder.h"
#include "support/fixtures.h"

namespace {

using kv::TPartition;
using kv::TPartitionType;

constexpr const char* kFolder = "partitions";

struct TToolRow {
    int64_t start;
    int64_t last;  // inclusive
    std::string type;
};

// The partitions of an "sfdisk -d" listing, in its order.
std::vector<TToolRow> SfdiskRows(const std::string& listing) {
    std::vector<TToolRow> rows;
    const std::regex line(R"(start=\s*(\d+), size=\s*(\d+), type=([0-9A-Fa-f-]+))");
    std::istringstream in(listing);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (std::regex_search(text, m, line)) {
            const int64_t start = std::stoll(m[1]);
            rows.push_back({start, start + std::stoll(m[2]) - 1, m[3]});
        }
    }
    return rows;
}

// The partitions of an "sgdisk -p" listing, in table order.
std::vector<TToolRow> SgdiskRows(const std::string& listing) {
    std::vector<TToolRow> rows;
    const std::regex line(R"(^\s+\d+\s+(\d+)\s+(\d+)\s+\S+ \S+\s+([0-9A-F]{4}))");
    std::istringstream in(listing);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (std::regex_search(text, m, line)) {
            rows.push_back({std::stoll(m[1]), std::stoll(m[2]), m[3]});
        }
    }
    return rows;
}

// The rows of an "mmls" listing with the given description, in bytes.
std::vector<TToolRow> MmlsRows(const std::string& listing, const std::string& description) {
    std::smatch unit;
    const bool hasUnit =
        std::regex_search(listing, unit, std::regex(R"(Units are in (\d+)-byte sectors)"));
    EXPECT_TRUE(hasUnit);
    const int64_t bytes = hasUnit ? std::stoll(unit[1]) : 512;
    std::vector<TToolRow> rows;
    const std::regex line(R"(^\d+:\s+\d+\s+(\d+)\s+(\d+)\s+\d+\s+(\S+))");
    std::istringstream in(listing);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (std::regex_search(text, m, line) && m[3] == description) {
            rows.push_back({std::stoll(m[1]) * bytes, (std::stoll(m[2]) + 1) * bytes - 1, m[3]});
        }
    }
    return rows;
}

struct TParseResult {
    std::vector<std::unique_ptr<kv::TDisk>> found;
    kv::TRangeCollection tables;
    std::vector<std::string> notices;

    TPartition* at(size_t i) const { return static_cast<TPartition*>(found.at(i).get()); }
    std::set<int64_t> tableBlockSet() const {
        std::set<int64_t> blocks;
        for (const auto& r : tables.items()) {
            for (int64_t b = r.start; b <= r.stop; ++b) {
                blocks.insert(b);
            }
        }
        return blocks;
    }
    std::set<std::string> ids() const {
        std::set<std::string> result;
        for (const auto& p : found) {
            result.insert(p->getID());
        }
        return result;
    }
};

TParseResult Parse(kv::TDisk& disk) {
    TParseResult r;
    kv::ParsePartitionTableInto(disk, r.found, r.tables, &r.notices);
    return r;
}

class PartitionFixtures : public ::testing::Test {
protected:
    std::unique_ptr<kv::TImageDisk> image(const std::string& name) {
        const std::string path = kvtest::UnpackFixture(kFolder, name, dir_);
        return path.empty() ? nullptr : std::make_unique<kv::TImageDisk>(path);
    }
    kvtest::TTempDir dir_;
    kvtest::TLogCapture log_;
};

// The type suffix the MBR type byte of an sfdisk listing must give.
std::string MbrSuffix(const std::string& hexType) {
    static const std::map<std::string, std::string> suffix = {
        {"c", " (FAT)"},
        {"7", " (NTFS/HPFS/exFAT)"},
        {"83", " (Linux_Data)"},
        {"82", " (Linux_Swap)"},
        {"fd", ""},
    };
    return suffix.at(hexType);
}

TEST_F(PartitionFixtures, SfdiskTableGivesEveryPartitionWithItsBlocksAndType) {
    auto disk = image("mbr_basic.img");
    ASSERT_TRUE(disk);
    std::vector<TToolRow> rows = SfdiskRows(kvtest::FixtureText(kFolder, "mbr_basic.sfdisk"));
    ASSERT_EQ(rows.size(), 6u);
    const TToolRow extended = rows[3];
    ASSERT_EQ(extended.type, "5");
    rows.erase(rows.begin() + 3);  // the link to the logical partitions is no partition

    const TParseResult r = Parse(*disk);
    ASSERT_EQ(r.found.size(), rows.size());
    std::set<int64_t> expectedTables = {0};
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        TPartition* p = r.at(i);
        EXPECT_EQ(p->getName(), kv::Format("Part%.2d", i) + MbrSuffix(rows[i].type));
        EXPECT_EQ(p->firstBlock, rows[i].start);
        EXPECT_EQ(p->lastBlock, rows[i].last);
        EXPECT_EQ(p->parentDisk(), disk.get());
        EXPECT_EQ(p->partitionTableOffset, p->partitionTableBlock * 512);
        if (i < 3) {
            EXPECT_EQ(p->partitionTableBlock, 0);  // primaries: the MBR
        } else {
            // A logical partition is described by the EBR in front of it,
            // inside the extended partition.
            EXPECT_GE(p->partitionTableBlock, extended.start);
            EXPECT_LT(p->partitionTableBlock, p->firstBlock);
            expectedTables.insert(p->partitionTableBlock);
        }
    }
    EXPECT_EQ(r.at(4)->partitionType(), TPartitionType::Unknown);
    EXPECT_EQ(r.at(0)->partitionType(), TPartitionType::FAT);
    EXPECT_EQ(r.tableBlockSet(), expectedTables);
}

// A hybrid ISO is read with 2048-byte blocks, but its MBR or GPT was written
// for 512-byte sectors: the partitions must land on the bytes sfdisk shows.
class HybridIsos : public PartitionFixtures, public ::testing::WithParamInterface<const char*> {};

TEST_P(HybridIsos, PartitionsCountFiveHundredTwelveByteSectors) {
    const std::string name = GetParam();
    auto disk = image(name + ".iso");
    ASSERT_TRUE(disk);
    ASSERT_EQ(disk->getBlockSize(), 2048u);
    const std::vector<TToolRow> rows = SfdiskRows(kvtest::FixtureText(kFolder, name + ".sfdisk"));
    ASSERT_GE(rows.size(), 2u);

    const TParseResult r = Parse(*disk);
    ASSERT_EQ(r.found.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.at(i)->firstBlock * 2048, rows[i].start * 512);
        EXPECT_EQ((r.at(i)->lastBlock + 1) * 2048, (rows[i].last + 1) * 512);
    }
    EXPECT_TRUE(r.tableBlockSet().count(0));

    // The second partition is the appended ext2: its superblock magic
    // (0xEF53 at byte 1024 + 56) is where the partition's first block says.
    TPartition* appended = r.at(1);
    ASSERT_TRUE(appended->open(false));
    std::vector<uint8_t> block(2048);
    ASSERT_TRUE(appended->readBlocks(1, block.data(), 0));
    appended->close();
    EXPECT_EQ(kv::GetLE16(block.data() + 1024 + 56), 0xEF53);
}

INSTANTIATE_TEST_SUITE_P(Xorriso, HybridIsos, ::testing::Values("mbr_hybrid", "gpt_hybrid"));

TEST_F(PartitionFixtures, TwelveLogicalPartitionsStopAtTheRecursionLimit) {
    auto disk = image("mbr_chain.img");
    ASSERT_TRUE(disk);
    std::vector<TToolRow> rows = SfdiskRows(kvtest::FixtureText(kFolder, "mbr_chain.sfdisk"));
    ASSERT_EQ(rows.size(), 14u);  // primary, extended, twelve logical
    rows.erase(rows.begin() + 1);

    const TParseResult r = Parse(*disk);
    // The MBR is level 0: ten EBRs are read, the eleventh is refused.
    ASSERT_EQ(r.found.size(), 11u);
    for (size_t i = 0; i < r.found.size(); ++i) {
        EXPECT_EQ(r.at(i)->getName(), kv::Format("Part%.2d (Linux_Data)", i));
        EXPECT_EQ(r.at(i)->firstBlock, rows[i].start);
        EXPECT_EQ(r.at(i)->lastBlock, rows[i].last);
    }
    EXPECT_EQ(log_.sink().Count(kv::TLogLevel::ERROR,
                                "error: max. recursion level reached while parsing MBR "
                                "partition table"),
              1);
    EXPECT_EQ(r.tables.count(), 11u);
    // The user hears that the chain went on: its later partitions are not
    // listed.
    EXPECT_EQ(r.notices, std::vector<std::string>{
                             "the extended boot record at sector 45056 was not used: the chain "
                             "is longer than 10 records"});
}

TEST_F(PartitionFixtures, SgdiskTableListsKnownTypesOnly) {
    auto disk = image("gpt.img");
    ASSERT_TRUE(disk);
    const std::vector<TToolRow> rows = SgdiskRows(kvtest::FixtureText(kFolder, "gpt.sgdisk"));
    ASSERT_EQ(rows.size(), 5u);
    // sgdisk type code: the type it must give; the EFI system partition is
    // not listed and uses no number.
    const std::map<std::string, TPartitionType> typeOf = {
        {"0700", TPartitionType::Linux_Data},
        {"AF00", TPartitionType::Apple_HFS},
        {"8300", TPartitionType::Linux_Data},
        {"8200", TPartitionType::Linux_Swap},
    };

    const TParseResult r = Parse(*disk);
    size_t next = 0;
    for (size_t entry = 0; entry < rows.size(); ++entry) {
        SCOPED_TRACE(rows[entry].type);
        const auto known = typeOf.find(rows[entry].type);
        if (known == typeOf.end()) {
            continue;
        }
        ASSERT_LT(next, r.found.size());
        TPartition* p = r.at(next);
        EXPECT_EQ(p->getName(),
                  kv::Format("Part%.2d (%s)", next, kv::PartitionTypeName(known->second)));
        EXPECT_EQ(p->partitionType(), known->second);
        EXPECT_EQ(p->firstBlock, rows[entry].start);
        EXPECT_EQ(p->lastBlock, rows[entry].last);
        // Entries of 128 bytes from block 2 on.
        EXPECT_EQ(p->partitionTableOffset, static_cast<int64_t>(1024 + entry * 128));
        EXPECT_EQ(p->partitionTableBlock, static_cast<int64_t>(2 + entry / 4));
        ++next;
    }
    EXPECT_EQ(r.found.size(), 4u);

    // "Main partition table begins at sector 2 and ends at sector 33": that,
    // the header at 1 and the protective MBR at 0 are the table's blocks.
    std::smatch m;
    const std::string listing = kvtest::FixtureText(kFolder, "gpt.sgdisk");
    ASSERT_TRUE(std::regex_search(
        listing, m, std::regex(R"(begins at sector (\d+) and ends at sector (\d+))")));
    std::set<int64_t> expected = {0, 1};
    for (int64_t b = std::stoll(m[1]); b <= std::stoll(m[2]); ++b) {
        expected.insert(b);
    }
    EXPECT_EQ(r.tableBlockSet(), expected);
}

// Partitions of the discoverable Linux types, which installers write, are
// listed where mmls shows them, named by their types, numbered as the table.
TEST_F(PartitionFixtures, GptPartitionsOfTypesNotInTheTableAreListedByType) {
    auto disk = image("gpt_linux.img");
    ASSERT_TRUE(disk);
    // mmls gives GPT partitions a numbered slot and no description.
    std::vector<TToolRow> rows;
    std::istringstream listing(kvtest::FixtureText(kFolder, "gpt_linux.mmls"));
    const std::regex slot(R"(^\d+:\s+\d+\s+(\d+)\s+(\d+)\s+\d+\s*$)");
    for (std::string text; std::getline(listing, text);) {
        std::smatch m;
        if (std::regex_search(text, m, slot)) {
            rows.push_back({std::stoll(m[1]) * 512, (std::stoll(m[2]) + 1) * 512 - 1, ""});
        }
    }
    const TParseResult r = Parse(*disk);
    const std::vector<std::string> names = {"Part00 (Linux_Root_x86-64)", "Part01 (Linux_Home)",
                                            "Part02 (Linux_Data)"};
    ASSERT_EQ(r.found.size(), names.size());
    ASSERT_EQ(rows.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(r.at(i)->getName(), names[i]);
        EXPECT_EQ(r.at(i)->firstBlock * 512, rows[i].start);
        EXPECT_EQ((r.at(i)->lastBlock + 1) * 512 - 1, rows[i].last);
    }
}

// The FAT boot sector at a partition's first block: what a mount of it finds.
std::string FatTypeAt(TPartition& partition) {
    std::vector<uint8_t> block(partition.getBlockSize());
    if (!partition.open(false)) {
        return "";
    }
    const bool read = partition.readBlocks(1, block.data(), 0);
    partition.close();
    if (!read || block[510] != 0x55 || block[511] != 0xAA) {
        return "";
    }
    return std::string(reinterpret_cast<const char*>(block.data()) + 54, 5);
}

// The FAT12 partitions of an "mmls" listing of a DOS table, in sectors.
std::vector<TToolRow> MmlsFat12Rows(const std::string& listing) {
    std::vector<TToolRow> rows;
    const std::regex line(R"(^\d+:\s+\d+:\d+\s+(\d+)\s+(\d+)\s+\d+\s+DOS FAT12)");
    std::istringstream in(listing);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (std::regex_search(text, m, line)) {
            rows.push_back({std::stoll(m[1]), std::stoll(m[2]), "FAT12"});
        }
    }
    return rows;
}

// Chains that loop and tables longer than the reader takes: every partition
// the chain still reaches is listed where mmls lists it, and what was left
// unread is told in words.
struct TCutTableCase {
    const char* image;
    const char* listing;  // mmls's, whose FAT12 rows are the truth; none for a GPT
    std::vector<std::string> notices;
};

class CutTables : public PartitionFixtures, public ::testing::WithParamInterface<TCutTableCase> {};

TEST_P(CutTables, ListWhatTheChainReachesAndTellWhatWasLeft) {
    auto disk = image(GetParam().image);
    ASSERT_TRUE(disk);
    std::vector<TToolRow> rows;
    if (*GetParam().listing) {
        rows = MmlsFat12Rows(kvtest::FixtureText(kFolder, GetParam().listing));
    }
    const TParseResult r = Parse(*disk);
    ASSERT_EQ(r.found.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(r.at(i)->firstBlock, rows[i].start);
        EXPECT_EQ(r.at(i)->lastBlock, rows[i].last);
        EXPECT_EQ(FatTypeAt(*r.at(i)), "FAT12");
    }
    EXPECT_EQ(r.notices, GetParam().notices);
}

INSTANTIATE_TEST_SUITE_P(
    Damaged, CutTables,
    ::testing::Values(
        // The second record links back to the first: both partitions stay.
        TCutTableCase{"mbr_ebrloop.img",
                      "mbr_ebrloop.mmls",
                      {"a link between extended boot records leads back to sector 2048, "
                       "already read; the chain ends there"}},
        // The first record names itself: its own partition stays.
        TCutTableCase{"mbr_ebrself.img",
                      "mbr_ebrself.mmls",
                      {"a link between extended boot records leads back to sector 2048, "
                       "already read; the chain ends there"}},
        // Entry 200 of 256 lies past the entries read.
        TCutTableCase{
            "gpt256.img", "", {"the GPT lists 256 entries; entries past 128 were not read"}}),
    [](const auto& info) {
        std::string n = info.param.image;
        return n.substr(0, n.find('.'));
    });

// A GPT whose primary header is zeroed or fails its CRC is read from the
// backup header at the disk's last LBA and its entries, which sgdisk wrote
// with the same partitions.
class DamagedGpt : public PartitionFixtures, public ::testing::WithParamInterface<const char*> {};

TEST_P(DamagedGpt, BackupHeaderGivesThePartitions) {
    auto disk = image(GetParam());
    ASSERT_TRUE(disk);
    const std::vector<TToolRow> rows =
        SgdiskRows(kvtest::FixtureText(kFolder, "gpt_damaged.sgdisk"));
    ASSERT_EQ(rows.size(), 2u);

    const TParseResult r = Parse(*disk);
    ASSERT_EQ(r.found.size(), rows.size());
    const int64_t lastLBA = static_cast<int64_t>(disk->getBlockCount()) - 1;
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        TPartition* p = r.at(i);
        EXPECT_EQ(p->getName(), kv::Format("Part%.2d (Linux_Data)", i));
        EXPECT_EQ(p->firstBlock, rows[i].start);
        EXPECT_EQ(p->lastBlock, rows[i].last);
        // The backup's entries: the 32 blocks in front of its header.
        EXPECT_EQ(p->partitionTableBlock, lastLBA - 32);
        EXPECT_EQ(FatTypeAt(*p), "FAT12");
    }
    EXPECT_TRUE(r.tableBlockSet().count(lastLBA));
    EXPECT_TRUE(log_.sink().Has(kv::TLogLevel::WARNING,
                                kv::Format("the backup header at LBA %d is used", lastLBA)));
}

INSTANTIATE_TEST_SUITE_P(Sgdisk, DamagedGpt,
                         ::testing::Values("gpt_noprimary.img", "gpt_badcrc.img"),
                         [](const auto& info) {
                             std::string n = info.param;
                             return n.substr(0, n.find('.'));
                         });

// An MBR written by sfdisk over a disk that had a GPT: the GPT header left at
// sector 1 (with its CRC intact or not) is stale, since the MBR holds no
// protective entry; the MBR's FAT16 partition is the disk's.
class StaleGpt : public PartitionFixtures, public ::testing::WithParamInterface<const char*> {};

TEST_P(StaleGpt, MbrWithoutProtectiveEntryHolds) {
    auto disk = image(GetParam());
    ASSERT_TRUE(disk);
    const std::vector<TToolRow> rows =
        SfdiskRows(kvtest::FixtureText(kFolder, "mbr_stalegpt.sfdisk"));
    ASSERT_EQ(rows.size(), 1u);

    const TParseResult r = Parse(*disk);
    ASSERT_EQ(r.found.size(), 1u);
    TPartition* p = r.at(0);
    EXPECT_EQ(p->getName(), "Part00 (FAT)");
    EXPECT_EQ(p->firstBlock, rows[0].start);
    EXPECT_EQ(p->lastBlock, rows[0].last);
    EXPECT_EQ(FatTypeAt(*p), "FAT16");
    EXPECT_EQ(r.tableBlockSet(), std::set<int64_t>{0});
    EXPECT_TRUE(log_.sink().HasAny("but no protective MBR entry (0xEE): the MBR is used"));
}

INSTANTIATE_TEST_SUITE_P(Sfdisk, StaleGpt,
                         ::testing::Values("mbr_stalegpt.img", "mbr_stalegpt_badcrc.img"),
                         [](const auto& info) {
                             std::string n = info.param;
                             return n.substr(0, n.find('.'));
                         });

struct TAppleCase {
    const char* image;
    const char* listing;
    uint32_t blockSize;  // of the image disk
};

class AppleMaps : public PartitionFixtures, public ::testing::WithParamInterface<TAppleCase> {};

TEST_P(AppleMaps, PartitionsLieWhereMmlsShowsThem) {
    const TAppleCase c = GetParam();
    auto disk = image(c.image);
    ASSERT_TRUE(disk);
    ASSERT_EQ(disk->getBlockSize(), c.blockSize);
    const std::string listing = kvtest::FixtureText(kFolder, c.listing);

    const TParseResult r = Parse(*disk);
    size_t matched = 0;
    for (const char* type : {"Apple_HFS", "Apple_RAID"}) {
        for (const TToolRow& row : MmlsRows(listing, type)) {
            SCOPED_TRACE(type);
            bool found = false;
            for (size_t i = 0; i < r.found.size(); ++i) {
                TPartition* p = r.at(i);
                if (p->firstBlock * c.blockSize != row.start) {
                    continue;
                }
                found = true;
                EXPECT_EQ((p->lastBlock + 1) * c.blockSize - 1, row.last);
                EXPECT_EQ(kv::PartitionTypeName(p->partitionType()), std::string(type));
                EXPECT_TRUE(p->getName().ends_with(std::string(" (") + type + ")")) << p->getName();
                EXPECT_EQ(p->partitionTableOffset % 512, 0);
            }
            EXPECT_TRUE(found) << "no partition at byte " << row.start;
            matched += found ? 1 : 0;
        }
    }
    EXPECT_GE(matched, 1u);
    EXPECT_EQ(r.found.size(), matched);  // the map's other entries make no partition
    EXPECT_TRUE(r.tableBlockSet().count(0));
}

// parted makes a FAT partition of an Apple map an Apple_UNIX_SVR2 entry: no
// partition, but the entries are told with where they lie, and the map's
// own entry and its free space are not.
TEST_F(PartitionFixtures, AppleMapEntriesOfOtherTypesAreTold) {
    auto disk = image("mac_fat.img");
    ASSERT_TRUE(disk);
    const std::string listing = kvtest::FixtureText(kFolder, "mac_fat.mmls");
    const std::vector<TToolRow> rows = MmlsRows(listing, "Apple_UNIX_SVR2");
    ASSERT_EQ(rows.size(), 2u);
    const TParseResult r = Parse(*disk);
    EXPECT_TRUE(r.found.empty());
    const auto blocks = [](const TToolRow& row) {
        return kv::Format("blocks %d to %d", row.start / 512, row.last / 512);
    };
    EXPECT_EQ(r.notices,
              std::vector<std::string>{
                  "the Apple partition map's entries \"one\" (Apple_UNIX_SVR2, " + blocks(rows[0]) +
                  ") and \"two\" (Apple_UNIX_SVR2, " + blocks(rows[1]) +
                  ") were not read: only its Apple_HFS and Apple_RAID "
                  "entries are"});
    EXPECT_TRUE(r.tableBlockSet().count(1));
}

INSTANTIATE_TEST_SUITE_P(Tools, AppleMaps,
                         ::testing::Values(TAppleCase{"hfs.iso", "hfs.mmls",
                                                      2048},  // 512-byte map blocks
                                           TAppleCase{"hfs2k.iso", "hfs2k.mmls", 2048},
                                           TAppleCase{"mac.img", "mac.mmls", 512}),
                         [](const auto& info) {
                             std::string n = info.param.image;
                             return n.substr(0, n.find('.'));
                         });

TEST_F(PartitionFixtures, ImageWithoutTableGivesNoPartitionsAndSucceeds) {
    kvtest::TMemDisk disk(64);
    std::fill(disk.data.begin(), disk.data.end(), 0);
    kv::TPartitionTableParser parser;
    EXPECT_TRUE(parser.parsePartitionTable(&disk));
    EXPECT_TRUE(parser.Partitions.empty());
    EXPECT_EQ(parser.tableBlocks.count(), 0u);
    EXPECT_EQ(disk.FLockCount(), 0u);  // the parser's open was given back
    EXPECT_TRUE(log_.sink().Has(kv::TLogLevel::INFO, "parserPartitionTable - done"));
}

}  // namespace

// The disk's own scan runs the parser: the image lists the same partitions as
// the parser alone, and a second scan adds no duplicates.
TEST_F(PartitionFixtures, ScanPartitionTableOfADiskListsTheParsedPartitions) {
    auto disk = image("gpt.img");
    ASSERT_TRUE(disk);
    ASSERT_TRUE(disk->open(false));
    const TParseResult r = Parse(*disk);
    ASSERT_FALSE(r.found.empty());
    disk->scanPartitionTable();
    ASSERT_EQ(disk->getPartitionCount(), static_cast<int>(r.found.size()));
    for (int i = 0; i < disk->getPartitionCount(); ++i) {
        EXPECT_EQ(disk->getPartition(i)->getID(), r.found[static_cast<size_t>(i)]->getID());
    }
    disk->scanPartitionTable();
    EXPECT_EQ(disk->getPartitionCount(), static_cast<int>(r.found.size()));
    disk->close();
}
