// The members of md sets made by mdadm (tests/fixtures/raid/md and
// raid/mdmember): each superblock version found where md keeps it, and sets
// given with a member of another array, members out of their place, or a
// byte copy of a member, told for RAID 0, RAID 5 and JBOD.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>

#include "disks/imagedisk.h"
#include "disks/mdsuperblock.h"
#include "disks/raiddisk.h"
#include "disks/raidmembers.h"
#include "disks/raidtypes.h"
#include "disks/support_mdstriper.h"
#include "foundation/format.h"
#include "support/fixtures.h"

using namespace kv;

namespace {

// Unpacks the members of a fixture set into the given folder and owns a disk over each, in device
// order: set "r5-11" with n = 3 gives r5-11_0.img to r5-11_2.img. The index counts from 0 while
// the checks' texts count members from 1. The pointers handed out stay owned here, so this object
// has to outlive any RAID disk they are put in, and the folder has to outlive both.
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
            // Closed before the assertions, so that one which ends the test does not leave this
            // open unmatched.
            members[static_cast<size_t>(i)]->close();
            ASSERT_TRUE(sb.has_value()) << i;
            EXPECT_EQ(sb->versionText(), c.version);
            EXPECT_EQ(sb->level, c.level);
            EXPECT_EQ(sb->raidDisks, static_cast<uint32_t>(c.n));
            EXPECT_EQ(sb->role, i);
            // The first member sets the identity and the later ones have to repeat it, since all
            // devices of one array carry the same UUID.
            uuid = i == 0 ? sb->uuidText() : uuid;
            EXPECT_EQ(sb->uuidText(), uuid);
            // As mdadm prints it: 8 hexadecimal digits, a colon, and so on.
            ASSERT_EQ(uuid.size(), 35u);
            // Four groups of 8 digits and three colons make 35 characters, with the colons at 8,
            // 17 and 26, the places where k % 9 is 8. Upper-case digits are refused too.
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
    // Version 1.2 lies 4096 bytes into the member, which is sector 8. The parser gets that sector
    // along with the bytes and compares it with the one the superblock records, so the same bytes
    // given as sector 0 are refused.
    const uint8_t* sb12 = member12.data() + 4096;
    ASSERT_TRUE(ParseMdSuperblock1(sb12, 4096, 2, 8).has_value());
    EXPECT_FALSE(ParseMdSuperblock1(sb12, 4096, 2, 0).has_value());
    std::vector<uint8_t> changed(sb12, sb12 + 4096);
    // Byte 300 lies beyond the fixed 256-byte head, in the table of device roles. The checksum
    // covers that table as well, so damage there must not go unnoticed.
    changed[300] ^= 1;
    EXPECT_FALSE(ParseMdSuperblock1(changed.data(), changed.size(), 2, 8).has_value());
    // 200 bytes are less than the fixed head, so the parser has to give up on the length alone,
    // before it reads fields past the end of what it was given.
    EXPECT_FALSE(ParseMdSuperblock1(sb12, 200, 2, 8).has_value());

    const std::vector<uint8_t> member090 =
        kvtest::ReadWholeFile(kvtest::UnpackFixture("raid/md", "r5la-fat32_0.img", dir));
    // A 0.90 superblock sits in a 64 KiB aligned block near the end of the device, so its place
    // has to be worked out from the member's length and is no fixed offset.
    const int64_t at = MdSuperblockSector(90, member090.size() / 512) * 512;
    ASSERT_TRUE(ParseMdSuperblock090(member090.data() + at, 4096).has_value());
    changed.assign(member090.data() + at, member090.data() + at + 4096);
    // The 0.90 checksum runs over the whole 4096 bytes, so a single bit changed close to the end
    // is enough.
    changed[4000] ^= 1;
    EXPECT_FALSE(ParseMdSuperblock090(changed.data(), changed.size()).has_value());
}

// Runs the member check and returns its findings as text, in the order they were found. An empty
// result means the check had nothing to report, which is what a healthy set has to give.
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
    // The source file exists only because r5 above has unpacked its members into the same folder,
    // so this has to come after it.
    std::filesystem::copy_file(dir.file("r5-11_0.img"), copy);
    TImageDisk copied(copy);
    const std::string name0 = r0a[0]->getName();
    // The slots give the disks in the order the user added them, and the order text says which
    // member is read at each device place. With 2-1-3 the first device is member 2, so member 1 is
    // read as device 2. A fault can therefore come from either one, and both ways are covered.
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
    // The byte copy case has to give two findings. The copy carries member 1's superblock, so it
    // belongs to the right array but names device 1 while it stands in place 2, and its data
    // equals member 1's on the rows sampled.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TRAIDDisk raid("md");
        const int n = static_cast<int>(c.slots.size());
        raid.setParameters(TRAIDParameters(c.type, n, c.firstSector, 128, c.rotation));
        for (int i = 0; i < n; ++i) {
            raid.setMember(i, c.slots[static_cast<size_t>(i)]);
        }
        // The order is set on a copy of the parameters, which then replaces the whole set at once.
        // The text is read against the number of members already held in them.
        TRAIDParameters params;
        params.assign(raid.params());
        ASSERT_TRUE(params.setDiskOrderStr(c.order));
        raid.setParameters(params);
        const std::vector<std::string> texts = told(raid);
        // The counts have to agree before the loop, which indexes both lists with the same k. The
        // first text is printed to help when a healthy set gets a finding.
        ASSERT_EQ(texts.size(), c.expected.size()) << (texts.empty() ? "" : texts[0]);
        for (size_t k = 0; k < texts.size(); ++k) {
            // Searching backwards from position 0 can match only at the start, so this tests for a
            // prefix. The expected texts may then stop before parts such as the UUIDs.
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
    // Chunks of 64 sectors from offset 0, with no superblock written, so the check has only the
    // sampled bytes to go by.
    const auto striped = kvtest::MdStripe(volume, kvtest::TMdLayout::raid0, 3, 64, 0);
    std::vector<std::unique_ptr<kvtest::TMemDisk>> disks;
    for (const auto& bytes : striped) {
        disks.push_back(kvtest::MemDiskOf(bytes));
    }
    disks.push_back(kvtest::MemDiskOf(striped[0]));  // the copy
    // Two separate disks of zeros, at 4 and 5, so that two members can be equal without holding
    // data. Indexes 0 to 2 are the striped members and 3 is the copy of 0.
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
        // The finding names both members, counted from 1: the bytes show that slots 0 and 3 are
        // equal, not which of them is the copy.
        EXPECT_EQ(issues[0].doubtedMembers(), (std::vector<int>{1, 4}));
        // Only RAID 5 has parity to rebuild a member from, so the advice must not appear for RAID
        // 0 or JBOD.
        EXPECT_EQ(issues[0].describe().find("rebuild") != std::string::npos,
                  type == TRAIDType::RAID5);
        // Members 1 and 4 are now equal again, but all zeros. Unused space on healthy disks looks
        // like that, so it must not be told as a copy.
        raid.setMember(3, disks[4].get());
        raid.setMember(0, disks[5].get());
        EXPECT_TRUE(CheckRAIDMemberContents(raid).empty());
    }
}

// Members striped by md's layout with md superblocks, one per device.
std::vector<std::unique_ptr<kvtest::TMemDisk>> mdSet(kvtest::TMdLayout layout, int n, int version,
                                                     const std::vector<uint8_t>& volume,
                                                     std::vector<uint64_t> events = {}) {
    // These are the numbers md itself stores for its RAID 5 layouts. RAID 0 has no parity rotation
    // and gets 0. A layout not listed here makes at() throw instead of writing a wrong number.
    static const std::map<kvtest::TMdLayout, uint32_t> mdLayoutNumber{
        {kvtest::TMdLayout::leftAsymmetric, 0},
        {kvtest::TMdLayout::rightAsymmetric, 1},
        {kvtest::TMdLayout::leftSymmetric, 2},
        {kvtest::TMdLayout::rightSymmetric, 3},
        {kvtest::TMdLayout::raid0, 0}};
    // Chunks of 16 sectors, with the data starting at sector 16, which is byte 8192. That leaves
    // room in front for a version 1.2 superblock at byte 4096. The sets built from these members
    // have to use the same two numbers.
    auto members = kvtest::MdStripe(volume, layout, n, 16, 16);
    std::vector<std::unique_ptr<kvtest::TMemDisk>> disks;
    for (int i = 0; i < n; ++i) {
        kvtest::TMdSuperblockSpec spec;
        spec.version = version;
        spec.level = layout == kvtest::TMdLayout::raid0 ? 0 : 5;
        spec.layout = mdLayoutNumber.at(layout);
        spec.chunkSectors = 16;
        spec.raidDisks = static_cast<uint32_t>(n);
        spec.role = static_cast<uint32_t>(i);
        // Without a list every device gets event count 9 and the set is in step. A list needs an
        // entry for each of the n devices, as it is indexed by device.
        spec.events = events.empty() ? 9 : events[static_cast<size_t>(i)];
        // The superblock goes into the bytes before they are moved into the disk; afterwards this
        // vector no longer holds the member.
        kvtest::WriteMdSuperblock(members[static_cast<size_t>(i)], spec);
        disks.push_back(kvtest::MemDiskOf(std::move(members[static_cast<size_t>(i)])));
    }
    return disks;
}

// Fills a volume with values from 1 to 251, never 0, so that no data chunk can pass for the empty
// space that the equal-bytes check ignores. The i / 509 term shifts the sequence by one every 509
// bytes: byte 0 is 1 and byte 509 is 166. Without it the volume would repeat every 251 bytes.
std::vector<uint8_t> patternVolume(size_t bytes) {
    std::vector<uint8_t> volume(bytes);
    for (size_t i = 0; i < volume.size(); ++i) {
        volume[i] = static_cast<uint8_t>((i * 131 + i / 509) % 251 + 1);
    }
    return volume;
}

// The set with a preset's layout over the disks given in slot order.
void assemble(TRAIDDisk& raid, const TRAIDProduct& preset, const std::vector<TDisk*>& slots) {
    const int n = static_cast<int>(slots.size());
    // First sector 16 and chunk size 16 match what mdSet writes; only the type, the rotation and
    // the order come from the preset.
    TRAIDParameters params(preset.raidType, n, 16, 16, preset.defaultParityRotation);
    // A failed assertion here leaves only this helper. The calling test goes on with a set that
    // has no members from it, so its own checks will fail as well.
    ASSERT_TRUE(params.setDiskOrderStr(preset.defaultDiskOrderText(n)));
    for (int i = 0; i < n; ++i) {
        raid.setMember(i, slots[static_cast<size_t>(i)]);
    }
    raid.setParameters(params);
}

TEST(MdMembers, EachMdLayoutsPresetReadsAHealthySetWithoutAWordAndASwapIsTold) {
    // md's roles compared in md's own terms: the right-symmetric preset's
    // order 2-3-4-1 is md's devices 1-2-3-4, not a swap.
    const TRAIDProductsFile presets(std::string(KV_SOURCE_DIR) + "/resources/raidproducts.ini");
    // This is 144 chunks of 16 sectors, which fills whole rows in each case: a row holds 2 or 3
    // data chunks in RAID 5 and 3 or 4 in RAID 0, and 144 is divisible by all of them.
    const std::vector<uint8_t> volume = patternVolume(48 * 16 * 512 * 3);
    const struct {
        kvtest::TMdLayout layout;
        const char* preset;
    } cases[] = {{kvtest::TMdLayout::leftSymmetric, "mdraid5"},
                 {kvtest::TMdLayout::leftAsymmetric, "mdraid5la"},
                 {kvtest::TMdLayout::rightAsymmetric, "mdraid5ra"},
                 {kvtest::TMdLayout::rightSymmetric, "mdraid5rs"},
                 {kvtest::TMdLayout::raid0, "mdraid0"}};
    for (const auto& c : cases) {
        for (const int n : {3, 4}) {
            for (const int version : {90, 0, 2}) {
                SCOPED_TRACE(Format("%s, %d members, version %d", std::string(c.preset),
                                    static_cast<int64_t>(n), static_cast<int64_t>(version)));
                const TRAIDProduct* preset = presets.getProduct(presets.indexOfID(c.preset));
                // Without this stop, a preset missing from the file would be dereferenced when the
                // set is put together below.
                ASSERT_NE(preset, nullptr);
                const auto disks = mdSet(c.layout, n, version, volume);
                std::vector<TDisk*> slots;
                for (const auto& d : disks) {
                    slots.push_back(d.get());
                }
                TRAIDDisk raid("md");
                assemble(raid, *preset, slots);
                // The preset reads the volume as it was striped.
                std::vector<uint8_t> read(volume.size());
                raid.open(false);
                ASSERT_TRUE(
                    raid.readBlocks(static_cast<uint32_t>(read.size() / 512), read.data(), 0));
                raid.close();
                EXPECT_TRUE(read == volume);
                // A set read correctly must also draw no finding. This is where an order such as
                // 2-3-4-1 would be mistaken for a swap if member numbers were compared with md's
                // roles directly.
                EXPECT_EQ(told(raid), std::vector<std::string>());

                // Devices 2 and 3 given in each other's place.
                std::swap(slots[1], slots[2]);
                TRAIDDisk swapped("md");
                assemble(swapped, *preset, slots);
                const auto issues = CheckRAIDMemberContents(swapped);
                // One swap gives two findings, one for each member in the wrong place. The
                // superblock counts roles from 0 and the finding from 1, so the disk written with
                // role 2 is reported as device 3.
                ASSERT_EQ(issues.size(), 2u);
                EXPECT_EQ(issues[0].kind, TRAIDMemberIssue::Kind::otherRole);
                EXPECT_EQ(issues[0].member, 2);
                EXPECT_EQ(issues[0].recordedDevice, 3);
                EXPECT_EQ(issues[1].member, 3);
                EXPECT_EQ(issues[1].recordedDevice, 2);
            }
        }
    }
}

TEST(MdMembers, AStaleOrForeignRaid5MemberIsLeftOutWhenEveryOtherIsCurrent) {
    const TRAIDProductsFile presets(std::string(KV_SOURCE_DIR) + "/resources/raidproducts.ini");
    // Both presets are references into the list above, which therefore has to live as long as the
    // cases do.
    const TRAIDProduct& ls = *presets.getProduct(presets.indexOfID("mdraid5"));
    const TRAIDProduct& r0 = *presets.getProduct(presets.indexOfID("mdraid0"));
    const std::vector<uint8_t> volume = patternVolume(48 * 16 * 512 * 2);
    // The foreign member is striped from the same volume and carries role 1, the second device.
    // Put in place 2 it has fitting data and a fitting role, and only the array identity gives it
    // away.
    auto foreign = kvtest::MdStripe(volume, kvtest::TMdLayout::leftSymmetric, 3, 16, 16);
    kvtest::TMdSuperblockSpec other;
    other.array = 7;
    other.role = 1;
    kvtest::WriteMdSuperblock(foreign[1], other);
    const auto foreignDisk = kvtest::MemDiskOf(foreign[1]);
    // leftOut is the member number counted from 1, or 0 when none may be left out. RAID 5 can do
    // without exactly one member, so two doubtful ones give 0, and so does RAID 0, which has no
    // parity. Being current means having the highest event count, not the most common one: with 7,
    // 9 and 8 only member 2 is current.
    const struct {
        const char* what;
        const TRAIDProduct& preset;
        std::vector<uint64_t> events;
        bool foreign;
        int leftOut;
        std::vector<std::string> texts;  // prefixes
    } cases[] = {
        {"RAID 5, member 2 stale",
         ls,
         {9, 7, 9},
         false,
         2,
         {"member 2 (",
          ") missed writes (md event count 7, the others 9): the set is read "
          "without it, its part rebuilt from the other members' parity"}},
        {"RAID 5, member 2 of another array",
         ls,
         {9, 9, 9},
         true,
         2,
         {"member 2 (",
          ": the set is read without it, its part rebuilt from the other "
          "members' parity"}},
        {"RAID 5, members 1 and 3 stale",
         ls,
         {7, 9, 8},
         false,
         0,
         {"member 1 (", ") missed writes (md event count 7, the others 9)", "member 3 (",
          ") missed writes (md event count 8, the others 9)"}},
        {"RAID 5, member 2 stale and member 3 of another array", ls, {9, 7, 9}, true, 0, {}},
        {"RAID 0, member 2 stale",
         r0,
         {9, 7, 9},
         false,
         0,
         {"member 2 (", ") missed writes (md event count 7, the others 9)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto disks =
            mdSet(c.preset.raidType == TRAIDType::RAID0 ? kvtest::TMdLayout::raid0
                                                        : kvtest::TMdLayout::leftSymmetric,
                  3, 2, volume, c.events);
        std::vector<TDisk*> slots{disks[0].get(), disks[1].get(), disks[2].get()};
        if (c.foreign) {
            // With member 2 to be left out, the foreign disk takes its place. Otherwise it takes
            // place 3, next to the stale member 2, which makes two doubtful members in one set.
            slots[c.leftOut == 2 ? 1 : 2] = foreignDisk.get();
        }
        TRAIDDisk raid("md");
        assemble(raid, c.preset, slots);
        std::vector<TRAIDMemberIssue> issues = CheckRAIDMemberContents(raid);
        // The choice comes before the texts are collected, because a member that is left out is
        // expected to be described as such, with the set read without it.
        EXPECT_EQ(ChooseMemberToLeaveOut(raid, issues), c.leftOut);
        // The case with two different faults is checked only for having a finding for each, not
        // for its wording.
        if (c.texts.empty()) {
            EXPECT_GE(issues.size(), 2u);
            continue;
        }
        std::string all;
        for (const TRAIDMemberIssue& issue : issues) {
            all += issue.describe() + "\n";
            // Once a member is left out, its finding no longer casts doubt on any member of the
            // set. When none is left out, each finding still has to name the ones it doubts.
            EXPECT_EQ(issue.doubtedMembers().empty(), c.leftOut != 0);
        }
        size_t at = 0;
        for (const std::string& text : c.texts) {
            // Each piece is looked for from where the one before it was found, so the pieces have
            // to appear in this order. The gaps between them take up the disk names.
            at = all.find(text, at);
            ASSERT_NE(at, std::string::npos) << text << "\n" << all;
        }
    }
}

TEST(MdMembers, TheParityWarningNamesTheMemberThatMissedWrites) {
    const TRAIDProductsFile presets(std::string(KV_SOURCE_DIR) + "/resources/raidproducts.ini");
    const std::vector<uint8_t> volume = patternVolume(48 * 16 * 512 * 2);
    for (const bool stale : {true, false}) {
        auto disks = mdSet(kvtest::TMdLayout::leftSymmetric, 3, 2, volume,
                           stale ? std::vector<uint64_t>{9, 7, 9} : std::vector<uint64_t>{});
        // Member 2 holds other bytes on every row (the writes it missed).
        for (size_t at = 16 * 512; at + 512 <= disks[1]->data.size(); at += 4096) {
            disks[1]->data[at] ^= 0x5a;
        }
        TRAIDDisk raid("md");
        assemble(raid, *presets.getProduct(presets.indexOfID("mdraid5")),
                 {disks[0].get(), disks[1].get(), disks[2].get()});
        const std::vector<std::string> warnings = CheckRAIDParity(raid).warnings();
        // Both rounds have the same damaged parity and one warning. Only the event counts differ,
        // so the member may be named when they are 9, 7, 9 and not when all are 9.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].find(Format("member 2 (%s) missed writes (md event count 7, the "
                                          "others 9); mark it missing",
                                          disks[1]->getName())) != std::string::npos,
                  stale)
            << warnings[0];
    }
}

TEST(MdMembers, ASuperblockNamingAnImpossibleRoleIsSaidSo) {
    // raid_disk 2^31 - 1 in an array of 2^32 - 1 devices.
    const std::vector<uint8_t> volume = patternVolume(48 * 16 * 512 * 2);
    for (const int version : {90, 2}) {
        SCOPED_TRACE(version);
        auto disks = mdSet(kvtest::TMdLayout::leftSymmetric, 3, version, volume);
        auto member = disks[1]->data;
        // A 0.90 superblock starts less than 128 KiB before the end of the device, so cutting off
        // 131072 bytes removes the old one before another is written.
        member.resize(member.size() - (version == 90 ? 65536 * 2 : 0));
        kvtest::TMdSuperblockSpec hostile;
        hostile.version = version;
        // For 0.90 the role 2147483647 is below the device count 4294967295, so comparing the two
        // would let it pass, yet counted from 1 it no longer fits a signed 32-bit number. For 1.2
        // the role 5 is simply outside an array of 3, whose roles are 0 to 2.
        hostile.role = version == 90 ? 0x7fffffffu : 5;
        hostile.raidDisks = version == 90 ? 0xffffffffu : 3;
        kvtest::WriteMdSuperblock(member, hostile);
        const auto oddDisk = kvtest::MemDiskOf(member);
        TRAIDDisk raid("md");
        raid.setParameters(
            TRAIDParameters(TRAIDType::RAID5, 3, 16, 16, TParityRotation::backwarddyn));
        raid.setMember(0, disks[0].get());
        raid.setMember(1, oddDisk.get());
        raid.setMember(2, disks[2].get());
        const std::vector<std::string> texts = told(raid);
        ASSERT_FALSE(texts.empty());
        // Only the first finding is fixed here; others may follow it.
        EXPECT_EQ(texts[0], Format("member 2 (%s): its md superblock names an impossible role",
                                   oddDisk->getName()));
    }
}

}  // namespace
