// Linux md sets read through the shipped presets: each of md's four RAID 5
// layouts and its RAID 0, for 3 and 4 members, data offsets 0 and 2048,
// complete and with one RAID 5 member missing, read back byte for byte; and
// sets made by mdadm itself, whose layout the probe finds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <sstream>

#include "disks/imagedisk.h"
#include "disks/raiddisk.h"
#include "disks/raidmembers.h"
#include "disks/support_mdstriper.h"
#include "foundation/format.h"
#include "support/fixtures.h"
#include "support/md5.h"

using namespace kv;
using kvtest::MdLayoutName;
using kvtest::TMdLayout;

namespace {

// md's own pictures of its layouts for four disks (chunk numbers, P for
// parity), rows 0 to 3: a second computation the striper must agree with.
TEST(MdStriper, AgreesWithMdsLayoutPictures) {
    const std::vector<std::pair<TMdLayout, std::vector<std::string>>> pictures{
        {TMdLayout::leftAsymmetric, {"0 1 2 P", "3 4 P 5", "6 P 7 8", "P 9 10 11"}},
        {TMdLayout::leftSymmetric, {"0 1 2 P", "4 5 P 3", "8 P 6 7", "P 9 10 11"}},
        {TMdLayout::rightAsymmetric, {"P 0 1 2", "3 P 4 5", "6 7 P 8", "9 10 11 P"}},
        {TMdLayout::rightSymmetric, {"P 0 1 2", "5 P 3 4", "7 8 P 6", "9 10 11 P"}},
    };
    for (const auto& [layout, rows] : pictures) {
        for (int64_t row = 0; row < 4; ++row) {
            std::vector<std::string> cells(4, "P");
            for (int d = 0; d < 3; ++d) {
                const kvtest::TMdPlace place = kvtest::MdPlace(layout, 4, row, d);
                cells[static_cast<size_t>(place.disk)] = std::to_string(row * 3 + d);
                EXPECT_EQ(cells[static_cast<size_t>(place.parityDisk)], "P");
            }
            EXPECT_EQ(cells[0] + " " + cells[1] + " " + cells[2] + " " + cells[3],
                      rows[static_cast<size_t>(row)])
                << MdLayoutName(layout) << " row " << row;
        }
    }
}

const TRAIDProductsFile& shippedPresets() {
    static const TRAIDProductsFile presets(std::string(KV_SOURCE_DIR) +
                                           "/resources/raidproducts.ini");
    return presets;
}

// The layout the preset gives n members with the set's chunk and offset.
std::unique_ptr<TRAIDParameters> presetLayout(const std::string& id, int n, int64_t chunk,
                                              int64_t offset) {
    const int index = shippedPresets().indexOfID(id);
    EXPECT_GE(index, 0) << id;
    const TRAIDProduct& preset = *shippedPresets().getProduct(index);
    auto params = std::make_unique<TRAIDParameters>(
        preset.raidType, n, offset, static_cast<int32_t>(chunk), preset.defaultParityRotation);
    EXPECT_TRUE(params->setDiskOrderStr(preset.defaultDiskOrderText(n))) << id;
    return params;
}

TEST(MdPresets, EveryMdLayoutReadsByteExact) {
    kvtest::TTempDir dir;
    const std::vector<uint8_t> volume =
        kvtest::ReadWholeFile(kvtest::UnpackFixture("fat", "fat16.img", dir));
    ASSERT_FALSE(volume.empty());
    const std::vector<std::pair<TMdLayout, std::string>> layouts{
        {TMdLayout::leftSymmetric, "mdraid5"},
        {TMdLayout::leftAsymmetric, "mdraid5la"},
        {TMdLayout::rightAsymmetric, "mdraid5ra"},
        {TMdLayout::rightSymmetric, "mdraid5rs"},
        {TMdLayout::raid0, "mdraid0"},
    };
    // One buffer for the reads, cleared before each, and each set's member
    // disks made once for both of its cases: they are only read, and copies
    // of them per case cost more than the reads checked.
    std::vector<uint8_t> read(volume.size());
    for (const auto& [layout, preset] : layouts) {
        for (int n : {3, 4}) {
            for (int64_t offset : {0, 2048}) {
                const int64_t chunk = n == 3 ? 128 : 32;
                auto members = kvtest::MdStripe(volume, layout, n, chunk, offset);
                std::vector<std::unique_ptr<kvtest::TMemDisk>> disks;
                for (int i = 0; i < n; ++i) {
                    disks.push_back(kvtest::MemDiskOf(std::move(members[static_cast<size_t>(i)])));
                }
                // Complete, and (RAID 5) without its last or its first member.
                std::vector<int> missingCases{-1};
                if (layout != TMdLayout::raid0) {
                    missingCases.push_back(offset == 0 ? n - 1 : 0);
                }
                for (int missing : missingCases) {
                    SCOPED_TRACE(std::string(MdLayoutName(layout)) + " n=" + std::to_string(n) +
                                 " offset=" + std::to_string(offset) +
                                 " missing=" + std::to_string(missing));
                    TRAIDDisk raid(preset);
                    for (int i = 0; i < n; ++i) {
                        if (i != missing) {
                            raid.setMember(i, disks[static_cast<size_t>(i)].get());
                        }
                    }
                    raid.setParameters(*presetLayout(preset, n, chunk, offset));
                    ASSERT_GE(raid.getBlockCount() * 512, volume.size());
                    std::fill(read.begin(), read.end(), 0);
                    raid.open(false);
                    EXPECT_TRUE(raid.readBlocks(static_cast<uint32_t>(volume.size() / 512),
                                                read.data(), 0));
                    raid.close();
                    EXPECT_TRUE(read == volume);
                }
            }
        }
    }
}

// The sets of tests/fixtures/raid/md (made by mdadm 4.2): probed with the md
// preset of their type, the true layout comes first, clear of the second
// (no near tie), and reads back md's own array.
struct MadeByMdadm {
    const char* set;
    int n;
    const char* preset;
    const char* order;
    int64_t firstSector;
    TParityRotation rotation;
};

// "array SET SIZE MD5" of the fixtures' MANIFEST.
std::pair<uint64_t, std::string> mdArray(const std::string& set,
                                         const std::string& folder = "raid/md") {
    std::istringstream lines(kvtest::FixtureText(folder, "MANIFEST"));
    std::string word;
    std::string name;
    uint64_t size = 0;
    std::string md5;
    while (lines >> word) {
        if (word == "array" && lines >> name >> size >> md5 && name == set) {
            return {size, md5};
        }
    }
    return {0, ""};
}

TEST(MdPresets, TheProbeFindsTheLayoutOfSetsMadeByMdadm) {
    const MadeByMdadm sets[] = {
        {"r5la-fat32", 3, "mdraid5", "1-2-3", 0, TParityRotation::backward},
        {"r5ls-ntfs12", 3, "mdraid5", "1-2-3", 2048, TParityRotation::backwarddyn},
        {"r0-ext2-12", 4, "mdraid0", "1-2-3-4", 2048, TParityRotation::none},
    };
    for (const MadeByMdadm& c : sets) {
        SCOPED_TRACE(c.set);
        kvtest::TTempDir dir;
        std::vector<std::unique_ptr<TImageDisk>> members;
        TRAIDDisk raid(c.preset);
        for (int i = 0; i < c.n; ++i) {
            members.push_back(std::make_unique<TImageDisk>(kvtest::UnpackFixture(
                "raid/md", std::string(c.set) + "_" + std::to_string(i) + ".img", dir)));
            raid.setMember(i, members.back().get());
        }
        const TRAIDProduct& preset =
            *shippedPresets().getProduct(shippedPresets().indexOfID(c.preset));
        raid.setParameters(TRAIDParameters(preset.raidType, c.n, 0, 16, TParityRotation::none));
        ASSERT_TRUE(raid.probeParameters(preset.raidType, preset.probeFirstSectors,
                                         preset.probeStripeSizes, preset.probeParityRotations,
                                         preset.probeDiskOrder))
            << raid.probeError();
        const TRAIDParameters& best = raid.combinations().front()->params();
        EXPECT_EQ(best.getDiskOrderStr(), c.order);
        EXPECT_EQ(best.getFirstSector(0), c.firstSector);
        EXPECT_EQ(best.stripeSectors(), 128);
        EXPECT_EQ(best.parityRotation(), c.rotation);
        EXPECT_FALSE(raid.nearTie()) << raid.combinations()[1]->params().getDiskOrderStr() << " "
                                     << raid.combinations()[1]->params().stripeSectors();

        raid.setParameters(best);
        const auto [size, md5] = mdArray(c.set);
        ASSERT_GT(size, 0u);
        ASSERT_GE(raid.getBlockCount() * 512, size);
        std::vector<uint8_t> bytes(size);
        raid.open(false);
        EXPECT_TRUE(raid.readBlocks(static_cast<uint32_t>(size / 512), bytes.data(), 0));
        raid.close();
        EXPECT_EQ(kvtest::Md5Hex(bytes), md5);
    }
}

// The sets of tests/fixtures/raid/mdwide (made by mdadm 4.2, left-symmetric,
// metadata 1.2), each probed with the md preset's rotations and every member
// order over candidates around its own.
struct WideSet {
    const char* set;
    int n;
    const char* firstSectors;
    const char* stripes;
    int64_t firstSector;
    int32_t stripe;
};

// The members of a set of the mdwide fixtures, unpacked into dir.
std::vector<std::unique_ptr<TImageDisk>> wideMembers(const std::string& set, int n,
                                                     const kvtest::TTempDir& dir) {
    std::vector<std::unique_ptr<TImageDisk>> members;
    for (int i = 0; i < n; ++i) {
        members.push_back(std::make_unique<TImageDisk>(
            kvtest::UnpackFixture("raid/mdwide", set + "_" + std::to_string(i) + ".img", dir)));
    }
    return members;
}

std::string md5Of(TRAIDDisk& raid, uint64_t size) {
    std::vector<uint8_t> bytes(size);
    raid.open(false);
    EXPECT_TRUE(raid.readBlocks(static_cast<uint32_t>(size / 512), bytes.data(), 0));
    raid.close();
    return kvtest::Md5Hex(bytes);
}

TEST(MdWide, TheTrueLayoutOfFiveAndSixMembersRanksFirstAndReadsMdsArray) {
    // Over four data columns a row's units can XOR to zero without a unit
    // shown twice (block numbers that step with the chunk), which no layout
    // may be taken for; exFAT is checked like the other file systems.
    const WideSet sets[] = {
        {"r5ls5-ext2", 5, "2048 4096", "32 64", 2048, 32},
        {"r5ls5-exfat", 5, "2048", "128 256 512", 2048, 256},
        {"r5ls5-1m-ext2", 5, "4096 6144", "1024 2048", 6144, 2048},
        {"r5ls6-fat32", 6, "2048", "128", 2048, 128},
    };
    const TRAIDProduct& md = *shippedPresets().getProduct(shippedPresets().indexOfID("mdraid5"));
    for (const WideSet& c : sets) {
        SCOPED_TRACE(c.set);
        kvtest::TTempDir dir;
        const auto members = wideMembers(c.set, c.n, dir);
        TRAIDDisk raid("mdraid5");
        for (int i = 0; i < c.n; ++i) {
            raid.setMember(i, members[static_cast<size_t>(i)].get());
        }
        raid.setParameters(TRAIDParameters(TRAIDType::RAID5, c.n, 0, 16, TParityRotation::none));
        ASSERT_TRUE(raid.probeParameters(TRAIDType::RAID5, c.firstSectors, c.stripes,
                                         md.probeParityRotations, true))
            << raid.probeError();
        const TProbeCombination& best = *raid.combinations().front();
        EXPECT_EQ(best.params().getDiskOrderStr(), TRAIDProduct().defaultDiskOrderText(c.n));
        EXPECT_EQ(best.params().getFirstSector(0), c.firstSector);
        EXPECT_EQ(best.params().stripeSectors(), c.stripe);
        EXPECT_EQ(best.params().parityRotation(), TParityRotation::backwarddyn);
        EXPECT_FALSE(raid.nearTie());
        raid.setParameters(best.params());
        const auto [size, md5] = mdArray(c.set, "raid/mdwide");
        ASSERT_GT(size, 0u);
        ASSERT_GE(raid.getBlockCount() * 512, size);
        EXPECT_EQ(md5Of(raid, size), md5);
    }
}

TEST(MdPresets, TheCandidateListsHoldWhatMdadmMakes) {
    // mdadm --chunk=1024 (2048 sectors), its data offset of 6144 sectors for
    // 1 MiB chunks, and 4096 (its usual offset on small members) for the
    // generic RAID 5 preset.
    const auto words = [](const std::string& text) {
        std::istringstream in(text);
        return std::vector<std::string>(std::istream_iterator<std::string>(in),
                                        std::istream_iterator<std::string>());
    };
    const auto holds = [&](const char* id, const std::string& firstSector,
                           const std::string& stripe) {
        const TRAIDProduct* p = shippedPresets().getProduct(shippedPresets().indexOfID(id));
        ASSERT_NE(p, nullptr) << id;
        const auto starts = words(p->probeFirstSectors);
        const auto stripes = words(p->probeStripeSizes);
        EXPECT_NE(std::find(starts.begin(), starts.end(), firstSector), starts.end()) << id;
        EXPECT_NE(std::find(stripes.begin(), stripes.end(), stripe), stripes.end()) << id;
    };
    for (const char* id : {"mdraid5", "mdraid5la", "mdraid5ra", "mdraid5rs", "mdraid0"}) {
        holds(id, "6144", "2048");
        holds(id, "4096", "1024");
    }
    holds("raid5", "4096", "2048");
    holds("raid0", "4096", "2048");
}

TEST(MdWide, MembersThatDoNotBelongAreTold) {
    // Six members of FAT32 with their true layout; a byte copy of member 1
    // given as member 2, and a member of another set (five members of ext2,
    // of the same size and data offset) in place of member 3.
    kvtest::TTempDir dir;
    const auto members = wideMembers("r5ls6-fat32", 6, dir);
    const auto other = wideMembers("r5ls5-ext2", 5, dir);
    const std::string copy = dir.file("copy-of-member1.img");
    std::filesystem::copy_file(kvtest::UnpackFixture("raid/mdwide", "r5ls6-fat32_0.img", dir),
                               copy);
    TImageDisk copied(copy);
    const struct {
        int slot;  // -1: the set as made
        TDisk* in;
        bool parityFails;
        int equal;  // the member named equal to member 1, 0 for none
    } cases[] = {
        {-1, nullptr, false, 0},
        {1, &copied, true, 2},
        {2, other[2].get(), true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slot);
        TRAIDDisk raid("mdraid5");
        for (int i = 0; i < 6; ++i) {
            raid.setMember(i, i == c.slot ? c.in : members[static_cast<size_t>(i)].get());
        }
        raid.setParameters(
            TRAIDParameters(TRAIDType::RAID5, 6, 2048, 128, TParityRotation::backwarddyn));
        const TRAIDParityCheck check = CheckRAIDParity(raid);
        EXPECT_GE(check.sampled, 20);
        EXPECT_EQ(check.parityFails(), c.parityFails) << check.failed << " of " << check.sampled;
        const std::vector<std::string> warnings = check.warnings();
        ASSERT_EQ(warnings.size(), c.parityFails ? 1u : 0u);
        if (c.parityFails) {
            EXPECT_EQ(warnings[0],
                      Format("parity does not hold on %d of %d rows sampled: a member may be "
                             "stale, from another set or given twice; mark it missing to rebuild "
                             "it from the others",
                             check.failed, check.sampled));
        }
        // The members' own bytes: the copy is equal to member 1, and its
        // md superblock records it as device 1 where it plays device 2; the
        // other set's member names another array.
        std::vector<std::string> told;
        for (const TRAIDMemberIssue& issue : CheckRAIDMemberContents(raid)) {
            told.push_back(issue.describe());
        }
        if (c.equal != 0) {
            ASSERT_EQ(told.size(), 2u);
            EXPECT_EQ(told[0], "member 2 (" + copied.getName() +
                                   ") is device 1 of its md array, but the order 1-2-3-4-5-6 "
                                   "reads it as device 2");
            EXPECT_EQ(told[1].rfind("members 1 (", 0), 0u) << told[1];
            EXPECT_NE(told[1].find(") and 2 (" + copied.getName() +
                                   ") hold the same bytes on every row sampled: one may be a copy "
                                   "of the other; mark it missing to rebuild it from the others"),
                      std::string::npos)
                << told[1];
        } else if (c.slot == 2) {
            ASSERT_EQ(told.size(), 1u);
            EXPECT_EQ(told[0].rfind("member 3 (" + other[2]->getName() +
                                        ") belongs to another md array than member 1: its "
                                        "superblock names array ",
                                    0),
                      0u)
                << told[0];
        } else {
            EXPECT_TRUE(told.empty()) << told[0];
        }
    }
    // Not told for a set read without one of its members: parity rebuilds it.
    TRAIDDisk degraded("mdraid5");
    for (int i = 1; i < 6; ++i) {
        degraded.setMember(i, members[static_cast<size_t>(i)].get());
    }
    degraded.setMember(2, other[2].get());
    degraded.setParameters(
        TRAIDParameters(TRAIDType::RAID5, 6, 2048, 128, TParityRotation::backwarddyn));
    EXPECT_EQ(CheckRAIDParity(degraded).sampled, 0);
}

}  // namespace
