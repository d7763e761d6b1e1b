// The members of a RAID set as given: the same disk twice, an order naming
// a member twice, a member of no length, a first sector past a member's
// end, and a member shorter than the others.
#include <gtest/gtest.h>

#include "disks/raiddisk.h"
#include "disks/raidmembers.h"
#include "disks/support_disks.h"

using namespace kv;
using kvtest::TLogCapture;
using kvtest::TMemDisk;

namespace {

struct Set {
    Set(TRAIDType type, std::vector<uint64_t> sizes, int64_t firstSector = 0) {
        const TParityRotation rotation =
            type == TRAIDType::RAID5 ? TParityRotation::backwarddyn : TParityRotation::none;
        raid.setParameters(
            TRAIDParameters(type, static_cast<int>(sizes.size()), firstSector, 16, rotation));
        for (size_t i = 0; i < sizes.size(); ++i) {
            disks.push_back(std::make_unique<TMemDisk>(sizes[i]));
            disks.back()->setName("disk" + std::to_string(i + 1));
            raid.setMember(static_cast<int>(i), disks.back().get());
        }
    }
    std::vector<TRAIDMemberIssue> issues() const { return CheckRAIDMembers(raid); }
    TLogCapture log;
    std::vector<std::unique_ptr<TMemDisk>> disks;
    TRAIDDisk raid{"members"};
};

TEST(RAIDMembers, AWellFormedSetHasNoIssue) {
    Set set(TRAIDType::RAID5, {1000, 1000, 1000});
    EXPECT_TRUE(set.issues().empty());
    // JBOD members join whole, whatever their lengths.
    Set jbod(TRAIDType::JBOD, {1000, 10, 400});
    EXPECT_TRUE(jbod.issues().empty());
}

TEST(RAIDMembers, TheSameDiskTwiceIsAnErrorNamingIt) {
    Set set(TRAIDType::RAID5, {1000, 1000, 1000});
    set.raid.setMember(2, set.disks[0].get());
    const auto issues = set.issues();
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_TRUE(issues[0].isError());
    EXPECT_EQ(issues[0].describe(), "member 3 (disk1) is the same disk as member 1");
}

TEST(RAIDMembers, AnOrderNamingAMemberTwiceIsRefused) {
    TRAIDParameters params(TRAIDType::RAID5, 3, 0, 16, TParityRotation::backwarddyn);
    EXPECT_FALSE(params.setDiskOrderStr("1-1-2"));
    EXPECT_EQ(params.getDiskOrderStr(), "1-2-3");
    EXPECT_EQ(RepeatedOrderNumber("1-1-2"), 1);
    EXPECT_EQ(RepeatedOrderNumber("3-1-3"), 3);
    EXPECT_EQ(RepeatedOrderNumber("2-1-3"), 0);
    EXPECT_TRUE(params.setDiskOrderStr("3-1-2"));
}

TEST(RAIDMembers, NoSectorsOrAFirstSectorPastTheEndNameTheMember) {
    Set empty(TRAIDType::RAID0, {1000, 0, 1000});
    auto issues = empty.issues();
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].describe(), "member 2 (disk2) has no sectors");

    Set past(TRAIDType::RAID5, {5000, 4096, 5000}, 4096);
    issues = past.issues();
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_TRUE(issues[0].isError());
    EXPECT_EQ(issues[0].describe(),
              "the first sector 4096 lies past the end of member 2 (disk2, 4096 sectors)");
}

TEST(RAIDMembers, AShortMemberIsNamedWithWhatIsCut) {
    // Member 2 holds 200 sectors less than the next shortest: two data
    // columns of RAID 5 lose 400 sectors of the set, which parity rebuilds
    // when the member is left out.
    Set raid5(TRAIDType::RAID5, {1000, 800, 1000});
    auto issues = raid5.issues();
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_FALSE(issues[0].isError());
    EXPECT_EQ(issues[0].cutBlocks, 400);
    EXPECT_EQ(issues[0].describe(),
              "member 2 (disk2) is shorter than the others: 800 sectors of data against 1000, "
              "so the set loses its last 400 sectors; marking member 2 missing rebuilds them "
              "from parity");
    EXPECT_EQ(raid5.raid.getBlockCount(), 1600u);
    raid5.raid.setMember(1, nullptr);
    EXPECT_TRUE(raid5.issues().empty());
    EXPECT_EQ(raid5.raid.getBlockCount(), 2000u);

    // Without parity nothing rebuilds the cut: three columns lose 3 x 100.
    Set raid0(TRAIDType::RAID0, {1000, 1000, 900});
    issues = raid0.issues();
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].cutBlocks, 300);
    EXPECT_EQ(issues[0].describe().find("parity"), std::string::npos);
}

}  // namespace
