// The RAID disk and the simulator: round trips over every layout, members
// laid out as Linux md lays them, missing and failing members, JBOD, and
// the checks of sizes and layouts.
#include <gtest/gtest.h>

#include <cstring>

#include "disks/imagedisk.h"
#include "disks/raiddisk.h"
#include "disks/raidsim.h"
#include "disks/support_disks.h"
#include "support/fixtures.h"

using namespace kv;
using kvtest::TLogCapture;
using kvtest::TMemDisk;
using kvtest::TTempDir;

namespace {

// Reads the whole range in one readBlocks call. The buffer is sized by the disk's own block size
// and starts as zeros, and it is returned even when the read fails, so a caller that cares about
// success must pass ok.
std::vector<uint8_t> readAll(TDisk& disk, uint64_t start, uint64_t count, bool* ok = nullptr) {
    std::vector<uint8_t> bytes(count * disk.getBlockSize());
    const bool result = disk.readBlocks(static_cast<uint32_t>(count), bytes.data(), start);
    if (ok) {
        *ok = result;
    }
    return bytes;
}

std::unique_ptr<TRAIDParameters> layout(TRAIDType type, int n, int64_t first, int32_t stripe,
                                        TParityRotation rotation) {
    return std::make_unique<TRAIDParameters>(type, n, first, stripe, rotation);
}

// A RAID disk over the simulator's members in member order, with the
// simulator's layout; the members in skip are left out.
std::unique_ptr<TRAIDDisk> assemble(const TRAIDSimulator& sim, std::set<int> skip = {}) {
    // The RAID disk gets plain pointers to members that the simulator holds, so sim must outlive
    // the disk returned here.
    auto raid = std::make_unique<TRAIDDisk>("test");
    for (size_t i = 0; i < sim.members().size(); ++i) {
        // A skipped member's slot is never set, while the layout still counts it. That is how a
        // missing member is expressed.
        if (skip.count(static_cast<int>(i)) == 0) {
            raid->setMember(static_cast<int>(i), sim.members()[i]);
        }
    }
    raid->setParameters(sim.params());
    return raid;
}

TEST(RAIDDisk, SimulatedMembersReadBackTheirSourceForEveryLayout) {
    TMemDisk source(1000);
    const std::vector<uint8_t> expected = source.data;
    for (int r = 0; r < kParityRotationCount; ++r) {
        const auto rotation = static_cast<TParityRotation>(r);
        // Rotation none stands for plain striping; each other rotation needs a parity member and
        // so goes with RAID5.
        const TRAIDType type =
            rotation == TParityRotation::none ? TRAIDType::RAID0 : TRAIDType::RAID5;
        for (int n = 2; n <= 14; ++n) {
            auto params = layout(type, n, 0, 4, rotation);
            // Members start their data at different places.
            for (int i = 0; i < n; ++i) {
                // Gives first sectors 0, 2, 4, 1, 3 and then the same again, so neighbouring
                // members differ and most offsets are not a multiple of the 4-block stripe unit.
                params->setFirstSector(i, (i * 7) % 5);
            }
            // params is moved away here; from now on the layout is read through sim.params().
            TRAIDSimulator sim(nullptr, &source, std::move(params));
            ASSERT_EQ(sim.members().size(), static_cast<size_t>(n));
            auto raid = assemble(sim);
            const uint64_t blocks = raid->getBlockCount();
            const int columns = sim.params().dataColumns();
            // Each member holds its share of the source cut down to whole stripe units. With 3
            // data columns: 1000 / 3 = 333, cut to 332, times 3 = 996 blocks; the last 4 source
            // blocks are left out.
            ASSERT_EQ(blocks, static_cast<uint64_t>((1000 / columns) / 4 * 4 * columns));
            bool ok = false;
            const auto bytes = readAll(*raid, 0, blocks, &ok);
            ASSERT_TRUE(ok);
            ASSERT_EQ(std::memcmp(bytes.data(), expected.data(), bytes.size()), 0)
                << "rotation " << r << " n=" << n;
            if (rotation != TParityRotation::none) {
                // Any one member missing: rebuilt from parity.
                auto degraded = assemble(sim, {n / 2});
                // Member n / 2 is the one left out, such as 1 of 2 or 7 of 14. The bytes compared
                // against were already checked against the source above.
                ASSERT_EQ(readAll(*degraded, 0, blocks), bytes) << "rotation " << r << " n=" << n;
            }
        }
    }
}

TEST(RAIDSimulator, MembersOfTheWorkedExample) {
    TMemDisk source(1000);
    TRAIDSimulator sim(nullptr, &source,
                       layout(TRAIDType::RAID5, 3, 0, 16, TParityRotation::backwarddyn));
    ASSERT_EQ(sim.members().size(), 3u);
    // Three members leave two data columns: 1000 / 2 = 500 blocks each, and 500 / 16 = 31 units,
    // or 496 blocks.
    EXPECT_EQ(sim.members()[0]->getBlockCount(), 496u);  // 31 whole stripe units
    EXPECT_EQ(sim.members()[2]->getID(), sim.simName() + "_02");
    auto raid = assemble(sim);
    EXPECT_EQ(readAll(*raid, 0, 992),
              std::vector<uint8_t>(source.data.begin(), source.data.begin() + 992 * 512));

    // A parity unit is the XOR of the row's other units.
    std::vector<uint8_t> x = readAll(*sim.members()[0], 0, 496);
    const auto y = readAll(*sim.members()[1], 0, 496);
    const auto z = readAll(*sim.members()[2], 0, 496);
    for (size_t i = 0; i < x.size(); ++i) {
        ASSERT_EQ(x[i] ^ y[i] ^ z[i], 0) << i;
    }

    // Write access is refused.
    EXPECT_FALSE(sim.members()[0]->open(true));

    TRAIDSimulator offset(nullptr, &source,
                          layout(TRAIDType::RAID5, 3, 64, 16, TParityRotation::backwarddyn));
    TDisk& member = *offset.members()[1];
    // The 64 blocks before the data count as part of the member: 64 + 496 = 560.
    EXPECT_EQ(member.getBlockCount(), 560u);
    // 65 blocks take in the whole area before the data plus the first data block, so both sides of
    // the boundary are checked.
    const auto head = readAll(member, 0, 65);
    EXPECT_TRUE(
        std::all_of(head.begin(), head.begin() + 64 * 512, [](uint8_t b) { return b == 0; }));
    // Fewer than 512 zero bytes in block 64 means that real data starts exactly there.
    EXPECT_NE(std::count(head.begin() + 64 * 512, head.end(), 0), 512);
}

TEST(RAIDSimulator, InvalidLayoutMakesNoMembers) {
    TMemDisk source(100);
    // The capture has to exist before the simulator, whose constructor logs the error.
    TLogCapture log;
    // The stripe size of 0 is what makes this layout invalid.
    TRAIDSimulator sim(nullptr, &source,
                       layout(TRAIDType::RAID5, 3, 0, 0, TParityRotation::forward));
    EXPECT_TRUE(sim.members().empty());
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, "no valid layout"));
}

// ---- Members laid out as Linux md does it ----------------------------------

class MdMembers : public ::testing::Test {
protected:
    static constexpr const char* kFolder = "raid";

    // Unpacks the named fixture using dir_ and opens it as a disk. Tests hold the result in
    // locals, which are destroyed before the fixture's own dir_.
    std::unique_ptr<TImageDisk> image(const std::string& name) {
        return std::make_unique<TImageDisk>(kvtest::UnpackFixture(kFolder, name, dir_));
    }

    TTempDir dir_;
    TLogCapture log_;
};

TEST_F(MdMembers, Raid5LeftSymmetricAssemblesToTheMdDevice) {
    const auto source = image("source.img");
    const auto md = readAll(*source, 0, source->getBlockCount());
    std::vector<std::unique_ptr<TImageDisk>> members;
    for (int i = 0; i < 3; ++i) {
        members.push_back(image("r5_" + std::to_string(i) + ".img"));
    }
    // md's left-symmetric is backwarddyn; 64 KiB chunks, data at sector 2048.
    TRAIDParameters params(TRAIDType::RAID5, 3, 2048, 128, TParityRotation::backwarddyn);
    // The pass with -1 matches no index and so runs with all members present; the other three each
    // leave one out.
    for (int missing = -1; missing < 3; ++missing) {
        // A new RAID disk in each pass keeps members and state of the previous pass out of the
        // result.
        TRAIDDisk raid("md5");
        for (int i = 0; i < 3; ++i) {
            raid.setMember(i, i == missing ? nullptr : members[static_cast<size_t>(i)].get());
        }
        raid.setParameters(params);
        ASSERT_EQ(raid.getBlockCount(), source->getBlockCount());
        bool ok = false;
        EXPECT_TRUE(readAll(raid, 0, raid.getBlockCount(), &ok) == md) << "missing " << missing;
        EXPECT_TRUE(ok);
    }
}

TEST_F(MdMembers, Raid0WithAMemberMissingReadsZeroStripeUnits) {
    const auto source = image("source.img");
    const auto md = readAll(*source, 0, source->getBlockCount());
    auto first = image("r0_0.img");
    auto second = image("r0_1.img");
    TRAIDParameters params(TRAIDType::RAID0, 2, 2048, 128, TParityRotation::none);
    TRAIDDisk raid("md0");
    raid.setMember(0, first.get());
    raid.setMember(1, second.get());
    raid.setParameters(params);
    EXPECT_TRUE(readAll(raid, 0, raid.getBlockCount()) == md);

    // Setting a slot to nullptr empties it; the layout set before stays in force and the capacity
    // still covers both members.
    raid.setMember(1, nullptr);
    const auto bytes = readAll(raid, 0, raid.getBlockCount());
    const size_t chunk = 128 * 512;
    for (size_t unit = 0; unit < md.size() / chunk; ++unit) {
        const auto got = bytes.begin() + static_cast<std::ptrdiff_t>(unit * chunk);
        // With two members, unit u lies on member u % 2, so the odd units are those of the missing
        // member 1. There is no parity to rebuild them from.
        if (unit % 2 == 1) {
            ASSERT_TRUE(std::all_of(got, got + static_cast<std::ptrdiff_t>(chunk), [](uint8_t b) {
                return b == 0;
            })) << unit;
        } else {
            ASSERT_TRUE(std::equal(got, got + static_cast<std::ptrdiff_t>(chunk),
                                   md.begin() + static_cast<std::ptrdiff_t>(unit * chunk)))
                << unit;
        }
    }
    // dump writes to the log, where the empty slot must show up as missing and the other with its
    // file name.
    raid.dump();
    EXPECT_TRUE(log_.sink().Has(TLogLevel::INFO, "  idx 1 - missing"));
    EXPECT_TRUE(log_.sink().Has(TLogLevel::INFO, "  idx 0: Image file (r0_0.img) (TImageDisk)"));
}

// ---- JBOD -------------------------------------------------------------------

TEST(RAIDDisk, JbodConcatenatesItsMembers) {
    TMemDisk a(1000);
    TMemDisk b(2000);
    // One fixed value makes any byte from the second member recognisable.
    b.data.assign(b.data.size(), 0xB0);
    TRAIDDisk raid("jbod");
    raid.setMember(0, &a);
    raid.setMember(1, &b);
    // JBOD is accepted with a stripe size of 0, which RAID5 refuses, because members are simply
    // joined end to end.
    raid.setParameters(TRAIDParameters(TRAIDType::JBOD, 2, 0, 0, TParityRotation::none));
    ASSERT_EQ(raid.getBlockCount(), 3000u);
    // The range crosses the border at block 1000: 990..999 come from the first member, 1000..1009
    // are blocks 0..9 of the second.
    const auto bytes = readAll(raid, 990, 20);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 10 * 512, a.data.begin() + 990 * 512));
    EXPECT_TRUE(
        std::all_of(bytes.begin() + 10 * 512, bytes.end(), [](uint8_t x) { return x == 0xB0; }));
    // The second member must be asked for its own block numbers and only for its part of the
    // range.
    ASSERT_FALSE(b.reads.empty());
    EXPECT_EQ(b.reads.back().start, 0u);
    EXPECT_EQ(b.reads.back().count, 10u);

    // First sector 100 on the first member: its blocks 100..999 come first.
    TRAIDParameters skip(TRAIDType::JBOD, 2, 0, 0, TParityRotation::none);
    // Changes the first member only, so the total is 900 + 2000 = 2900 blocks.
    skip.setFirstSector(0, 100);
    raid.setParameters(skip);
    EXPECT_EQ(raid.getBlockCount(), 2900u);
    EXPECT_EQ(readAll(raid, 0, 900),
              std::vector<uint8_t>(a.data.begin() + 100 * 512, a.data.end()));
}

// ---- Sizes, checks and failures ---------------------------------------------

TEST(RAIDDisk, MembersOfDifferentSizesAreCutToTheSmallest) {
    TMemDisk a(1000), b(900), c(1000);
    TRAIDDisk raid("r5");
    raid.setMember(0, &a);
    raid.setMember(1, &b);
    raid.setMember(2, &c);
    raid.setParameters(TRAIDParameters(TRAIDType::RAID5, 3, 0, 16, TParityRotation::backwarddyn));
    EXPECT_EQ(raid.perMemberBlockCount(), 900);
    // Two data columns of 900 blocks each. 900 is not a multiple of the 16-block stripe unit, so
    // the RAID disk, unlike the simulator, does not round down to whole units.
    EXPECT_EQ(raid.getBlockCount(), 1800u);
    EXPECT_EQ(raid.validationFlags(), 0u);
}

TEST(RAIDDisk, BadMembersAndLayoutsGiveNoDiskInsteadOfAHugeOne) {
    TLogCapture log;
    TMemDisk a(1000), b(1000);
    TMemDisk big(1000, 4096);
    TRAIDDisk raid("r0");
    raid.setMember(0, &a);
    raid.setMember(1, &b);
    raid.setParameters(TRAIDParameters(TRAIDType::RAID0, 2, 0, 16, TParityRotation::none));
    // A valid start, so that the zero sizes below come from the one thing changed each time.
    ASSERT_EQ(raid.getBlockCount(), 2000u);

    // A first sector past a member's end.
    TRAIDParameters past(TRAIDType::RAID0, 2, 0, 16, TParityRotation::none);
    // 1000 blocks less 5000 would be negative, and as an unsigned count enormous; the size must
    // become 0 instead.
    past.setFirstSector(1, 5000);
    raid.setParameters(past);
    EXPECT_EQ(raid.validationFlags(), TRAIDDisk::kFirstSectorPastEnd);
    EXPECT_EQ(raid.getBlockCount(), 0u);
    EXPECT_TRUE(
        log.sink().Has(TLogLevel::ERROR, "TRAIDDisk.validateAndUpdate: validation failed!"));

    // A member with 4096-byte blocks among 512-byte ones.
    raid.setParameters(TRAIDParameters(TRAIDType::RAID0, 2, 0, 16, TParityRotation::none));
    // Changing a member after the layout is set must validate again by itself, without another
    // setParameters.
    raid.setMember(1, &big);
    EXPECT_NE(raid.validationFlags() & TRAIDDisk::kMixedBlockSizes, 0u);
    EXPECT_EQ(raid.getBlockCount(), 0u);
    std::vector<uint8_t> buffer(4096 * 4, 0x55);
    EXPECT_FALSE(raid.readBlocks(1, buffer.data(), 0));

    // A member without a usable block size is not taken.
    TMemDisk odd(100, 520);
    raid.setMember(0, &odd);
    // The refused disk leaves the slot as it was, so the earlier member is still there.
    EXPECT_EQ(raid.getMember(0, false), &a);
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, "unusable block size (520)"));

    // No stripe size (a layout given without one): nothing to divide by.
    TRAIDDisk fresh("r5");
    fresh.setMember(0, &a);
    fresh.setMember(1, &b);
    fresh.setParameters(TRAIDParameters(TRAIDType::RAID5, 2, 0, 0, TParityRotation::forward));
    EXPECT_NE(fresh.validationFlags() & TRAIDDisk::kInvalidLayout, 0u);
    EXPECT_EQ(fresh.getBlockCount(), 0u);
    EXPECT_FALSE(fresh.readBlocks(1, buffer.data(), 0));
    EXPECT_FALSE(fresh.writeBlocks(1, buffer.data(), 0));
}

TEST(RAIDDisk, AFailingMemberIsRebuiltFromParityOrReported) {
    TMemDisk source(600);
    TRAIDSimulator sim(nullptr, &source,
                       layout(TRAIDType::RAID5, 3, 0, 8, TParityRotation::backwarddyn));
    // Members copied to memory disks, so that one of them can fail.
    std::vector<std::unique_ptr<TMemDisk>> copies;
    for (TDisk* member : sim.members()) {
        auto copy = std::make_unique<TMemDisk>(member->getBlockCount());
        // Byte for byte the same as the simulated member, so the simulator's layout fits the
        // copies too.
        copy->data = readAll(*member, 0, member->getBlockCount());
        copies.push_back(std::move(copy));
    }
    // The failing blocks lie in member 1's first stripe unit; the other two members stay readable,
    // which is enough to rebuild them.
    copies[1]->failing = {3, 4};
    TRAIDDisk raid("r5");
    for (int i = 0; i < 3; ++i) {
        raid.setMember(i, copies[static_cast<size_t>(i)].get());
    }
    raid.setParameters(sim.params());
    bool ok = false;
    const auto bytes = readAll(raid, 0, raid.getBlockCount(), &ok);
    // A read repaired from parity counts as a success for the caller.
    EXPECT_TRUE(ok);
    EXPECT_EQ(std::memcmp(bytes.data(), source.data.data(), bytes.size()), 0);

    // Without parity the unreadable blocks are zeros, counted and listed as
    // bad blocks of the RAID disk, as for any failing disk.
    TRAIDDisk stripes("r0");
    // Reuses the same failing copy, now striped without parity. The data no longer matches the
    // source, but only the handling of the failed block matters here.
    stripes.setMember(0, copies[0].get());
    stripes.setMember(1, copies[1].get());
    stripes.setParameters(TRAIDParameters(TRAIDType::RAID0, 2, 0, 8, TParityRotation::none));
    // Filled with 0x55 so that zeros afterwards can only have been written by the read.
    std::vector<uint8_t> block(512, 0x55);
    // Logical block 11 is member 1's block 3.
    stripes.readBlocks(1, block.data(), 11);
    EXPECT_FALSE(stripes.lastReadWasClean());
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_GT(stripes.getErrorCounter(), 0);
    // The bad block is listed under its logical number on the RAID disk, 11, not under the
    // member's number 3.
    EXPECT_TRUE(stripes.badBlocks()->isBadBlock(11));
}

}  // namespace
