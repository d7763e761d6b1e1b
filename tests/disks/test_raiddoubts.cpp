// What a RAID disk hands back in doubt: blocks where the set's parity does
// not hold, while the save's checks are on, and blocks from (or rebuilt
// with) a member that may not belong to the set.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "disks/raiddisk.h"
#include "disks/support_mdstriper.h"

using namespace kv;
using kvtest::TMemDisk;

namespace {

constexpr int32_t kChunk = 8;
constexpr char kParityBytes[] =
    "may differ: the RAID set's parity does not hold where it lies: a member may be stale or "
    "damaged";

// The blocks of the last read of the disk that came back in doubt, by the
// bytes phrase given, or any phrase when it is empty.
std::set<uint64_t> doubtedBlocks(const TDisk& disk, const std::string& bytes = "") {
    std::set<uint64_t> blocks;
    for (const TReadDoubt& d : disk.lastReadDoubts()) {
        EXPECT_EQ(d.reason, "sectors may be wrong");
        if (bytes.empty() || d.bytes == bytes) {
            for (uint64_t b = d.firstBlock; b < d.firstBlock + d.blockCount; ++b) {
                blocks.insert(b);
            }
        }
    }
    return blocks;
}

// An md set of n members (left-symmetric, or RAID 0) over a volume of
// pattern bytes, read as md lays it out.
struct TSet {
    TSet(TRAIDType type, int n, uint64_t volumeBlocks = 480) {
        TMemDisk volume(volumeBlocks);
        const bool parity = type == TRAIDType::RAID5;
        const auto striped = kvtest::MdStripe(
            volume.data, parity ? kvtest::TMdLayout::leftSymmetric : kvtest::TMdLayout::raid0, n,
            kChunk, 0);
        for (const auto& bytes : striped) {
            members.push_back(kvtest::MemDiskOf(bytes));
        }
        raid.setParameters(TRAIDParameters(
            type, n, 0, kChunk, parity ? TParityRotation::backwarddyn : TParityRotation::none));
        for (int i = 0; i < n; ++i) {
            raid.setMember(i, members[static_cast<size_t>(i)].get());
        }
        raid.open(false);
    }
    ~TSet() { raid.close(); }
    std::vector<uint8_t> read(uint64_t start, uint32_t count) {
        std::vector<uint8_t> bytes(static_cast<size_t>(count) * 512);
        EXPECT_TRUE(raid.readBlocks(count, bytes.data(), start));
        return bytes;
    }
    // The logical block of a member unit's offset in a row.
    uint64_t logical(int32_t column, int64_t row, int64_t offset) const {
        int64_t stripe = 0;
        EXPECT_TRUE(raid.params().computeStripeBlock(column, stripe, row));
        return static_cast<uint64_t>(stripe * kChunk + offset);
    }
    std::vector<std::unique_ptr<TMemDisk>> members;
    TRAIDDisk raid{"test"};
};

TEST(RAIDDoubts, WhereParityDoesNotHoldTheRowsBlocksAtThatPlaceAreInDoubt) {
    TSet set(TRAIDType::RAID5, 4);
    const uint64_t blocks = set.raid.getBlockCount();
    // One sector of member 2 in row 3, 5 blocks into its unit.
    set.members[1]->data[(3 * kChunk + 5) * 512 + 17] ^= 0x40;
    const std::vector<uint8_t> before = set.read(0, static_cast<uint32_t>(blocks));
    EXPECT_TRUE(set.raid.lastReadWasClean());

    set.raid.setParityChecks(true);
    EXPECT_EQ(set.read(0, static_cast<uint32_t>(blocks)), before);
    EXPECT_FALSE(set.raid.lastReadWasClean());
    // Which member is wrong the row cannot tell: the place in every data
    // unit of the row is in doubt, and nothing else.
    std::set<uint64_t> expected;
    for (int32_t column = 0; column < 4; ++column) {
        if (column != set.raid.params().computeParityCol(3)) {
            expected.insert(set.logical(column, 3, 5));
        }
    }
    EXPECT_EQ(doubtedBlocks(set.raid, kParityBytes), expected);
    ASSERT_EQ(expected.size(), 3u);
    // A read of a block beside it in the same unit is clean.
    set.read(*expected.begin() + 1, 1);
    EXPECT_TRUE(set.raid.lastReadWasClean());

    set.raid.setParityChecks(false);
    set.read(0, static_cast<uint32_t>(blocks));
    EXPECT_TRUE(set.raid.lastReadWasClean());
}

TEST(RAIDDoubts, EachRowIsCheckedOnceAndKeepsItsResult) {
    TSet set(TRAIDType::RAID5, 4);
    set.members[2]->data[(0 * kChunk + 1) * 512] ^= 1;  // row 0, offset 1
    set.raid.setParityChecks(true);
    const auto memberReads = [&] {
        size_t reads = 0;
        for (const auto& m : set.members) {
            reads += m->reads.size();
        }
        return reads;
    };
    // The first read of a row reads every member's unit of it, the data
    // read then comes from there.
    set.read(0, 2);
    EXPECT_EQ(memberReads(), 4u);
    EXPECT_EQ(doubtedBlocks(set.raid).size(), 1u);
    set.read(3 * kChunk, 1);  // row 1
    EXPECT_EQ(memberReads(), 8u);
    // Row 0 again: only its data is read, and its doubt is told again.
    set.read(0, 2);
    EXPECT_EQ(memberReads(), 9u);
    EXPECT_EQ(doubtedBlocks(set.raid).size(), 1u);
    // Without every member there is no parity to check.
    set.raid.setMember(3, nullptr);
    set.raid.setParityChecks(true);
    EXPECT_FALSE(set.raid.canCheckParity());
    set.read(0, 2);
    EXPECT_TRUE(set.raid.lastReadWasClean());
}

TEST(RAIDDoubts, ACheckedReadOfTheShortLastRowGivesWhatAnUncheckedReadGives) {
    // Members of 16, 16 and 12 blocks: the set's last row holds 4 blocks of
    // every member, while its first unit spans 8 logical blocks. What the
    // row check did not read comes from the members as without checks, not
    // from the row read before.
    std::vector<std::unique_ptr<TMemDisk>> members;
    TRAIDDisk raid("short");
    raid.setParameters(
        TRAIDParameters(TRAIDType::RAID5, 3, 0, kChunk, TParityRotation::backwarddyn));
    for (const uint64_t blocks : {16, 16, 12}) {
        members.push_back(std::make_unique<TMemDisk>(blocks));
        for (uint8_t& byte : members.back()->data) {
            byte = static_cast<uint8_t>(byte ^ members.size());
        }
        raid.setMember(static_cast<int>(members.size()) - 1, members.back().get());
    }
    raid.open(false);
    ASSERT_EQ(raid.getBlockCount(), 24u);
    std::vector<uint8_t> unchecked(24 * 512);
    const bool uncheckedOk = raid.readBlocks(24, unchecked.data(), 0);
    raid.setParityChecks(true);
    std::vector<uint8_t> checked(24 * 512);
    EXPECT_EQ(raid.readBlocks(24, checked.data(), 0), uncheckedOk);
    EXPECT_EQ(checked, unchecked);
    // The same piece read alone, once the row is checked and buffered.
    std::vector<uint8_t> piece(8 * 512);
    raid.readBlocks(8, piece.data(), 16);
    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), unchecked.begin() + 16 * 512));
    raid.close();
}

TEST(RAIDDoubts, BlocksFromADoubtedMemberAreInDoubtForEverySetType) {
    const std::string member2 =
        "may differ: member 2 may not belong to this set (see the warning): its part of the "
        "file may be another set's data";
    {
        // RAID 0 of three members: every third unit lies on member 2.
        TSet set(TRAIDType::RAID0, 3);
        set.raid.setDoubtedMembers({2});
        const uint64_t blocks = set.raid.getBlockCount();
        set.read(0, static_cast<uint32_t>(blocks));
        std::set<uint64_t> expected;
        for (uint64_t b = 0; b < blocks; ++b) {
            if (b / kChunk % 3 == 1) {
                expected.insert(b);
            }
        }
        EXPECT_EQ(doubtedBlocks(set.raid, member2), expected);
        set.raid.setDoubtedMembers({});
        set.read(0, static_cast<uint32_t>(blocks));
        EXPECT_TRUE(set.raid.lastReadWasClean());
    }
    {
        // JBOD: member 2's blocks follow member 1's.
        TMemDisk a(100);
        TMemDisk b(60);
        TRAIDDisk jbod("jbod");
        jbod.setParameters(TRAIDParameters(TRAIDType::JBOD, 2, 0, 0, TParityRotation::none));
        jbod.setMember(0, &a);
        jbod.setMember(1, &b);
        jbod.setDoubtedMembers({2});
        jbod.open(false);
        std::vector<uint8_t> bytes(160 * 512);
        ASSERT_TRUE(jbod.readBlocks(160, bytes.data(), 0));
        std::set<uint64_t> expected;
        for (uint64_t k = 100; k < 160; ++k) {
            expected.insert(k);
        }
        EXPECT_EQ(doubtedBlocks(jbod, member2), expected);
        jbod.close();
    }
    {
        // RAID 5 without member 1: its units are rebuilt with member 2's,
        // so they are in doubt as well as member 2's own.
        TSet set(TRAIDType::RAID5, 4);
        set.raid.setMember(0, nullptr);
        set.raid.setDoubtedMembers({2});
        const uint64_t blocks = set.raid.getBlockCount();
        set.read(0, static_cast<uint32_t>(blocks));
        std::set<uint64_t> expected;
        for (int64_t row = 0; row * kChunk < set.raid.perMemberBlockCount(); ++row) {
            for (int32_t column : {0, 1}) {
                if (column != set.raid.params().computeParityCol(row)) {
                    for (int64_t o = 0; o < kChunk; ++o) {
                        expected.insert(set.logical(column, row, o));
                    }
                }
            }
        }
        EXPECT_EQ(doubtedBlocks(set.raid, member2), expected);
    }
}

}  // namespace
