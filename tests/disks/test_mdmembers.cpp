// The members of md sets made by mdadm (tests/fixtures/raid/md and
// raid/mdmember): each superblock version found where md keeps it, and sets
// given with a member of another array, members out of their place, or a
// byte copy of a member, told for RAID 0, RAID 5 and JBOD.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "disks/imagedisk.h"
#include "disks/mdsuperblock.h"
#include "disks/raiddisk.h"
#include "disks/raidmembers.h"
#include "disks/support_mdstriper.h"
#include "support/fixtures.h"

using namespace kv;

namespace {

struct TMembers {
    TMembers(const std::string& folder, const std::string& set, int n,
             const kvtest::TTempDir& dir) {
        for (int i = 0; i < n; ++i) {
            disks.push_back(std::make_unique<TImageDisk>(
                kvtest::UnpackFixture(folder, set + "_" + std::to_string(i) + ".img", dir)));
        }
    }
    TDisk* operator[](size_t i) const { return disks[i].get(); }
    std::vector<std::unique_ptr<TImageDisk>> disks;
};

TEST(MdSuperblock, EachVersionIsFoundWhereMdKeepsIt) {
    kvtest::TTempDir dir;
    const struct {
        const char* folder;
        const char* set;
        int n;
        const char* version;
        int32_t level;
    } sets[] = {
        {"raid/md", "r5la-fat32", 3, "0.90", 5}, {"raid/mdmember", "r0-10a", 3, "1.0", 0},
        {"raid/mdmember", "r5-11", 3, "1.1", 5}, {"raid/mdmember", "lin-12", 2, "1.2", -1},
        {"raid/md", "r5ls-ntfs12", 3, "1.2", 5},
    };
    for (const auto& c : sets) {
        SCOPED_TRACE(c.set);
        const TMembers members(c.folder, c.set, c.n, dir);
        std::string uuid;
        for (int i = 0; i < c.n; ++i) {
            members[static_cast<size_t>(i)]->open(false);
            const std::optional<TMdSuperblock> sb =
                ReadMdSuperblock(*members[static_cast<size_t>(i)]);
            members[static_cast<size_t>(i)]->close();
            ASSERT_TRUE(sb.has_value()) << i;
            EXPECT_EQ(sb->versionText(), c.version);
            EXPECT_EQ(sb->level, c.level);
            EXPECT_EQ(sb->raidDisks, static_cast<uint32_t>(c.n));
            EXPECT_EQ(sb->role, i);
            uuid = i == 0 ? sb->uuidText() : uuid;
            EXPECT_EQ(sb->uuidText(), uuid);
            // As mdadm prints it: 8 hexadecimal digits, a colon, and so on.
            ASSERT_EQ(uuid.size(), 35u);
            for (size_t k = 0; k < uuid.size(); ++k) {
                EXPECT_TRUE(k % 9 == 8 ? uuid[k] == ':'
                                       : std::isxdigit(uuid[k]) && !std::isupper(uuid[k]))
                    << uuid;
            }
        }
    }
    // Two arrays of the same shape have two identities.
    const TMembers a("raid/mdmember", "r0-10a", 1, dir);
    const TMembers b("raid/mdmember", "r0-10b", 1, dir);
    a[0]->open(false);
    b[0]->open(false);
    EXPECT_NE(ReadMdSuperblock(*a[0])->arrayUUID, ReadMdSuperblock(*b[0])->arrayUUID);
    a[0]->close();
    b[0]->close();
}

TEST(MdSuperblock, ABrokenSuperblockIsNone) {
    // A 1.2 superblock with one byte changed fails its checksum; one moved
    // to another sector does not name that sector; a 0.90 one likewise.
    kvtest::TTempDir dir;
    const std::vector<uint8_t> member12 =
        kvtest::ReadWholeFile(kvtest::UnpackFixture("raid/mdmember", "lin-12_0.img", dir));
    const uint8_t* sb12 = member12.data() + 4096;
    ASSERT_TRUE(ParseMdSuperblock1(sb12, 4096, 2, 8).has_value());
    EXPECT_FALSE(ParseMdSuperblock1(sb12, 4096, 2, 0).has_value());
    std::vector<uint8_t> changed(sb12, sb12 + 4096);
    changed[300] ^= 1;
    EXPECT_FALSE(ParseMdSuperblock1(changed.data(), changed.size(), 2, 8).has_value());
    EXPECT_FALSE(ParseMdSuperblock1(sb12, 200, 2, 8).has_value());

    const std::vector<uint8_t> member090 =
        kvtest::ReadWholeFile(kvtest::UnpackFixture("raid/md", "r5la-fat32_0.img", dir));
    const int64_t at = MdSuperblockSector(90, member090.size() / 512) * 512;
    ASSERT_TRUE(ParseMdSuperblock090(member090.data() + at, 4096).has_value());
    changed.assign(member090.data() + at, member090.data() + at + 4096);
    changed[4000] ^= 1;
    EXPECT_FALSE(ParseMdSuperblock090(changed.data(), changed.size()).has_value());
}

std::vector<std::string> told(TRAIDDisk& raid) {
    std::vector<std::string> texts;
    for (const TRAIDMemberIssue& issue : CheckRAIDMemberContents(raid)) {
        texts.push_back(issue.describe());
    }
    return texts;
}

TEST(MdMembers, AMemberOfAnotherArrayOrOutOfItsPlaceIsTold) {
    kvtest::TTempDir dir;
    const TMembers r0a("raid/mdmember", "r0-10a", 3, dir);
    const TMembers r0b("raid/mdmember", "r0-10b", 3, dir);
    const TMembers r5("raid/mdmember", "r5-11", 3, dir);
    const TMembers lin("raid/mdmember", "lin-12", 2, dir);
    const TMembers r5090("raid/md", "r5la-fat32", 3, dir);
    const std::string copy = dir.file("copy-of-r5-11_0.img");
    std::filesystem::copy_file(dir.file("r5-11_0.img"), copy);
    TImageDisk copied(copy);
    const std::string name0 = r0a[0]->getName();
    const struct {
        const char* what;
        TRAIDType type;
        TParityRotation rotation;
        int64_t firstSector;
        std::vector<TDisk*> slots;
        const char* order;
        std::vector<std::string> expected;  // prefixes of the texts told
    } cases[] = {
        {"RAID 0 as made",
         TRAIDType::RAID0,
         TParityRotation::none,
         0,
         {r0a[0], r0a[1], r0a[2]},
         "1-2-3",
         {}},
        {"RAID 5 as made",
         TRAIDType::RAID5,
         TParityRotation::backwarddyn,
         0,
         {r5[0], r5[1], r5[2]},
         "1-2-3",
         {}},
        {"JBOD as made", TRAIDType::JBOD, TParityRotation::none, 0, {lin[0], lin[1]}, "1-2", {}},
        {"0.90 as made",
         TRAIDType::RAID5,
         TParityRotation::backward,
         0,
         {r5090[0], r5090[1], r5090[2]},
         "1-2-3",
         {}},
        {"RAID 0, member 3 of another array",
         TRAIDType::RAID0,
         TParityRotation::none,
         0,
         {r0a[0], r0a[1], r0b[2]},
         "1-2-3",
         {"member 3 (" + r0b[2]->getName() +
          ") belongs to another md array than member 1: its superblock names array "}},
        {"RAID 0, two members swapped by the order",
         TRAIDType::RAID0,
         TParityRotation::none,
         0,
         {r0a[0], r0a[1], r0a[2]},
         "2-1-3",
         {"member 1 (" + name0 +
              ") is device 1 of its md array, but the order 2-1-3 reads it "
              "as device 2",
          "member 2 (" + r0a[1]->getName() +
              ") is device 2 of its md array, but the order "
              "2-1-3 reads it as device 1"}},
        {"JBOD, members given the other way round",
         TRAIDType::JBOD,
         TParityRotation::none,
         0,
         {lin[1], lin[0]},
         "1-2",
         {"member 1 (" + lin[1]->getName() +
              ") is device 2 of its md array, but the order 1-2 "
              "reads it as device 1",
          "member 2 (" + lin[0]->getName() + ") is device 1 of its md array"}},
        {"0.90, members 2 and 3 swapped",
         TRAIDType::RAID5,
         TParityRotation::backward,
         0,
         {r5090[0], r5090[2], r5090[1]},
         "1-2-3",
         {"member 2 (" + r5090[2]->getName() + ") is device 3 of its md array",
          "member 3 (" + r5090[1]->getName() + ") is device 2 of its md array"}},
        {"RAID 5, a byte copy of member 1 as member 2",
         TRAIDType::RAID5,
         TParityRotation::backwarddyn,
         0,
         {r5[0], &copied, r5[2]},
         "1-2-3",
         {"member 2 (" + copied.getName() +
              ") is device 1 of its md array, but the order 1-2-3 "
              "reads it as device 2",
          "members 1 (" + r5[0]->getName() + ") and 2 (" + copied.getName() +
              ") hold the same bytes on every row sampled: one may be a copy of the other; mark "
              "it missing to rebuild it from the others"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TRAIDDisk raid("md");
        const int n = static_cast<int>(c.slots.size());
        raid.setParameters(TRAIDParameters(c.type, n, c.firstSector, 128, c.rotation));
        for (int i = 0; i < n; ++i) {
            raid.setMember(i, c.slots[static_cast<size_t>(i)]);
        }
        TRAIDParameters params;
        params.assign(raid.params());
        ASSERT_TRUE(params.setDiskOrderStr(c.order));
        raid.setParameters(params);
        const std::vector<std::string> texts = told(raid);
        ASSERT_EQ(texts.size(), c.expected.size()) << (texts.empty() ? "" : texts[0]);
        for (size_t k = 0; k < texts.size(); ++k) {
            EXPECT_EQ(texts[k].rfind(c.expected[k], 0), 0u) << texts[k];
        }
    }
}

TEST(MdMembers, EqualMembersAreToldForEverySetType) {
    // Members without superblocks (the test striper's at offset 0): a
    // member given again as a byte copy is equal to it where the set holds
    // data; members that are all zeros where sampled are not.
    kvtest::TTempDir dir;
    const std::vector<uint8_t> volume =
        kvtest::ReadWholeFile(kvtest::UnpackFixture("fat", "fat16.img", dir));
    const auto striped = kvtest::MdStripe(volume, kvtest::TMdLayout::raid0, 3, 64, 0);
    std::vector<std::unique_ptr<kvtest::TMemDisk>> disks;
    for (const auto& bytes : striped) {
        disks.push_back(kvtest::MemDiskOf(bytes));
    }
    disks.push_back(kvtest::MemDiskOf(striped[0]));  // the copy
    disks.push_back(kvtest::MemDiskOf(std::vector<uint8_t>(striped[0].size(), 0)));
    disks.push_back(kvtest::MemDiskOf(std::vector<uint8_t>(striped[0].size(), 0)));
    for (const TRAIDType type : {TRAIDType::RAID0, TRAIDType::JBOD, TRAIDType::RAID5}) {
        SCOPED_TRACE(static_cast<int>(type));
        const TParityRotation rotation =
            type == TRAIDType::RAID5 ? TParityRotation::backwarddyn : TParityRotation::none;
        TRAIDDisk raid("x");
        raid.setParameters(TRAIDParameters(type, 4, 0, 64, rotation));
        for (int i : {0, 1, 2}) {
            raid.setMember(i, disks[static_cast<size_t>(i)].get());
        }
        raid.setMember(3, disks[3].get());
        const auto issues = CheckRAIDMemberContents(raid);
        ASSERT_EQ(issues.size(), 1u);
        EXPECT_EQ(issues[0].kind, TRAIDMemberIssue::Kind::sameBytes);
        EXPECT_EQ(issues[0].doubtedMembers(), (std::vector<int>{1, 4}));
        EXPECT_EQ(issues[0].describe().find("rebuild") != std::string::npos,
                  type == TRAIDType::RAID5);
        raid.setMember(3, disks[4].get());
        raid.setMember(0, disks[5].get());
        EXPECT_TRUE(CheckRAIDMemberContents(raid).empty());
    }
}

}  // namespace
