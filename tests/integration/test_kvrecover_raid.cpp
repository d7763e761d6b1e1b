// kvrecover on RAID sets: members written by the test-side md striper from a
// FAT fixture are assembled from the command line (one member left out) and
// saved exactly as the plain volume is, and the probe prints the true layout
// first.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "disks/support_mdstriper.h"
#include "support/fixtures.h"
#include "support/toolrun.h"

namespace fs = std::filesystem;

namespace test_kvrecover_raid {

namespace {

using TRun = kvtest::TToolRun;

TRun runDriver(const std::vector<std::string>& arguments, const kvtest::TTempDir& dir) {
    return kvtest::RunProgram(KV_KVRECOVER, arguments, dir);
}

constexpr auto lineStarting = &kvtest::LineStarting;

// Relative path -> content of every file below the folder.
std::map<std::string, std::vector<uint8_t>> filesBelow(const std::string& folder) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), folder).string()] =
                kvtest::ReadWholeFile(entry.path().string());
        }
    }
    return files;
}

class KvRecoverRaid : public ::testing::Test {
protected:
    void SetUp() override {
        volume_ = kvtest::UnpackFixture("fat", "fat16.img", dir_);
        ASSERT_FALSE(volume_.empty());
        const auto members = kvtest::MdStripe(kvtest::ReadWholeFile(volume_),
                                              kvtest::TMdLayout::rightSymmetric, 3, 64, 2048);
        for (size_t i = 0; i < members.size(); ++i) {
            memberArgs_.push_back("--raid-member");
            memberArgs_.push_back(dir_.file("member" + std::to_string(i) + ".img"));
            kvtest::WriteFile(memberArgs_.back(), members[i]);
        }
        memberArgs_.push_back("--raid-presets");
        memberArgs_.push_back(std::string(KV_SOURCE_DIR) + "/resources/raidproducts.ini");
    }

    std::vector<std::string> with(std::vector<std::string> more) const {
        std::vector<std::string> args = memberArgs_;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    // A presets file whose generic RAID 5 preset probes these candidates.
    std::string writePresets(const std::string& firstSectors, const std::string& stripes) const {
        const std::string file = dir_.file("presets.ini");
        std::ofstream out(file);
        out << "[ids]\n0=raid5\n[raid5]\ntype=RAID5\nallowProbe=1\nprobeFirstSectors="
            << firstSectors << "\nprobeStripeSizes=" << stripes
            << "\nprobeParityRotations=forwarddyn backwarddyn\n";
        return file;
    }

    kvtest::TTempDir dir_;
    std::string volume_;
    std::vector<std::string> memberArgs_;
};

TEST_F(KvRecoverRaid, SavesFromTheAssembledSetWhatThePlainVolumeHolds) {
    const TRun plain = runDriver({volume_, "--save", dir_.file("plain")}, dir_);
    ASSERT_EQ(plain.exitCode, 0) << plain.output;
    const TRun raid = runDriver(with({"--raid-preset", "mdraid5rs", "--raid-stripe", "64",
                                      "--raid-missing", "2", "--save", dir_.file("raid")}),
                                dir_);
    ASSERT_EQ(raid.exitCode, 0) << raid.output;
    EXPECT_EQ(lineStarting(raid.output, "kvrecover: raid "),
              "kvrecover: raid type=RAID5 members=3 order=2-3-1 first_sector=2048 stripe=64 "
              "rotation=forwarddyn blocks=18432");
    const auto expected = filesBelow(dir_.file("plain"));
    EXPECT_GT(expected.size(), 5u);
    EXPECT_TRUE(filesBelow(dir_.file("raid")) == expected);
}

TEST_F(KvRecoverRaid, AnMdSetIsReadAsMdAssemblesIt) {
    // md superblocks (1.2) on the right-symmetric members: the preset's
    // order 2-3-1 is md's own, so nothing is told; a member whose event
    // count lies below the others' (it missed writes: its rows hold old
    // bytes) is left out and rebuilt from parity, and said so.
    const TRun plain = runDriver({volume_, "--save", dir_.file("plain")}, dir_);
    ASSERT_EQ(plain.exitCode, 0) << plain.output;
    const auto expected = filesBelow(dir_.file("plain"));
    std::vector<std::vector<uint8_t>> members;
    for (size_t i = 0; i < 3; ++i) {
        members.push_back(kvtest::ReadWholeFile(memberArgs_[2 * i + 1]));
    }
    const auto write = [&](std::vector<uint64_t> events) {
        for (size_t i = 0; i < 3; ++i) {
            std::vector<uint8_t> member = members[i];
            kvtest::TMdSuperblockSpec spec;
            spec.layout = 3;
            spec.chunkSectors = 64;
            spec.role = static_cast<uint32_t>(i);
            spec.events = events[i];
            kvtest::WriteMdSuperblock(member, spec);
            if (events[i] < 9) {
                // The writes it missed: every data row holds other bytes.
                for (size_t at = 2048 * 512; at < member.size(); at += 16384) {
                    member[at + 7] ^= 0x3c;
                }
            }
            kvtest::WriteFile(memberArgs_[2 * i + 1], member);
        }
    };
    const std::vector<std::string> layout{"--raid-preset", "mdraid5rs", "--raid-stripe", "64"};
    write({9, 9, 9});
    std::vector<std::string> args = with(layout);
    args.insert(args.end(), {"--save", dir_.file("healthy")});
    const TRun healthy = runDriver(args, dir_);
    EXPECT_EQ(healthy.exitCode, 0) << healthy.output;
    EXPECT_EQ(lineStarting(healthy.output, "kvrecover: warning:"), "") << healthy.output;
    EXPECT_TRUE(filesBelow(dir_.file("healthy")) == expected) << healthy.output;

    write({9, 7, 9});
    args = with(layout);
    args.insert(args.end(), {"--save", dir_.file("stale")});
    const TRun stale = runDriver(args, dir_);
    EXPECT_EQ(stale.exitCode, 0) << stale.output;
    EXPECT_EQ(lineStarting(stale.output, "kvrecover: warning:"),
              "kvrecover: warning: member 2 (Image file (member1.img)) missed writes (md event "
              "count 7, the others 9): the set is read without it, its part rebuilt from the "
              "other members' parity")
        << stale.output;
    EXPECT_TRUE(filesBelow(dir_.file("stale")) == expected) << stale.output;
}

TEST_F(KvRecoverRaid, ProbePrintsTheRankedListWithTheTrueLayoutFirst) {
    const TRun run = runDriver(with({"--raid-type", "RAID5", "--raid-probe", "--raid-probe-top",
                                     "3", "--save", dir_.file("probed")}),
                               dir_);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(lineStarting(run.output, "kvrecover: probe rank=1 ")
                  .rfind("kvrecover: probe rank=1 order=2-3-1 first_sector=2048 stripe=64 "
                         "rotation=forwarddyn score=",
                         0),
              0u)
        << run.output;
    EXPECT_NE(lineStarting(run.output, "kvrecover: probe rank=3 "), "");
    EXPECT_EQ(lineStarting(run.output, "kvrecover: probe rank=4 "), "");
    // The set is read with the best layout.
    EXPECT_NE(lineStarting(run.output, "kvrecover: raid ")
                  .find("order=2-3-1 first_sector=2048 stripe=64 rotation=forwarddyn"),
              std::string::npos);
}

TEST_F(KvRecoverRaid, RefusesLayoutsItCannotUse) {
    // Values outside those the options take are usage errors (status 2);
    // a preset the file lacks is found missing only in the file.
    const struct {
        std::vector<std::string> more;
        std::string message;
        int status;
    } cases[] = {
        {{"--raid-rotation", "sideways"}, "bad value \"sideways\" for --raid-rotation", 2},
        {{"--raid-order", "1-4-2"}, "bad value \"1-4-2\" for --raid-order", 2},
        {{"--raid-missing", "5"}, "bad member \"5\" for --raid-missing", 2},
        {{"--raid-preset", "nosuch"}, "no RAID preset \"nosuch\"", 1},
        {{"--raid-stripe", "0"}, "bad value \"0\" for --raid-stripe", 2},
    };
    for (const auto& c : cases) {
        const TRun run = runDriver(with(c.more), dir_);
        EXPECT_EQ(run.exitCode, c.status) << c.message;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    }
    // A value the probe cannot try is named, not dropped.
    const TRun probe = runDriver(with({"--raid-type", "RAID5", "--raid-probe", "--raid-presets",
                                       writePresets("2048", "64 16384")}),
                                 dir_);
    EXPECT_EQ(probe.exitCode, 1);
    EXPECT_NE(probe.output.find("the stripe size 16384 cannot be probed: 1 to 8192 are tried"),
              std::string::npos)
        << probe.output;
    const TRun lone = runDriver({"--raid-member", volume_}, dir_);
    EXPECT_EQ(lone.exitCode, 2);
    EXPECT_NE(lone.output.find("a RAID set has 2 to 14 members, not 1"), std::string::npos);
}

TEST_F(KvRecoverRaid, RefusesMembersGivenTwiceNamingThem) {
    std::vector<std::string> args = memberArgs_;
    args[5] = args[1];  // member 3 is member 1 again
    const TRun same = runDriver(args, dir_);
    EXPECT_EQ(same.exitCode, 1);
    EXPECT_NE(same.output.find("RAID member 3 (" + args[1] + ") is the same file as member 1"),
              std::string::npos)
        << same.output;

    const TRun order = runDriver(with({"--raid-type", "RAID5", "--raid-order", "1-1-2"}), dir_);
    EXPECT_EQ(order.exitCode, 2);
    EXPECT_NE(order.output.find("bad value \"1-1-2\" for --raid-order: member 1 is named twice"),
              std::string::npos)
        << order.output;
}

TEST_F(KvRecoverRaid, NamesAShortMemberAndAFirstSectorPastAMembersEnd) {
    // Member 2 loses its last 64 KiB: the set is read cut, and says so.
    fs::resize_file(memberArgs_[3], fs::file_size(memberArgs_[3]) - 65536);
    const TRun cut = runDriver(with({"--raid-preset", "mdraid5rs", "--raid-stripe", "64"}), dir_);
    EXPECT_EQ(cut.exitCode, 0) << cut.output;
    EXPECT_NE(cut.output.find("kvrecover: warning: member 2 (Image file (member1.img)) is shorter "
                              "than the others: 9088 sectors of data against 9216, "
                              "so the set loses its last 256 sectors; marking member 2 missing "
                              "rebuilds them from parity"),
              std::string::npos)
        << cut.output;
    // Its image lacks those sectors: not whole, and the info file says where.
    const TRun image = runDriver(with({"--raid-preset", "mdraid5rs", "--raid-stripe", "64",
                                       "--make-image", dir_.file("set.img"), "--no-progress"}),
                                 dir_);
    EXPECT_EQ(image.exitCode, 0) << image.output;
    EXPECT_NE(lineStarting(image.output, "kvrecover: tool=make-image ")
                  .find(" result=incomplete unreadable_sectors=0 missing_sectors=256 "),
              std::string::npos)
        << image.output;
    EXPECT_NE(kvtest::ReadTextFile(dir_.file("set_info.txt"))
                  .find("Missing at the end: sectors 18176-18431 (256 sectors): member 2 ("),
              std::string::npos);

    const TRun past =
        runDriver(with({"--raid-preset", "mdraid5rs", "--raid-first-sector", "100000"}), dir_);
    EXPECT_EQ(past.exitCode, 1);
    EXPECT_NE(past.output.find("the first sector 100000 lies past the end of member 1"),
              std::string::npos)
        << past.output;
}

TEST_F(KvRecoverRaid, ANearTieIsSaidAndBothLayoutsListed) {
    // Members of zeros: every layout scores alike.
    std::vector<std::string> args;
    for (int i = 0; i < 3; ++i) {
        args.push_back("--raid-member");
        args.push_back(dir_.file("zero" + std::to_string(i) + ".img"));
        kvtest::WriteFile(args.back(), std::vector<uint8_t>(512 * 512, 0));
    }
    for (const char* more : {"--raid-type", "RAID5", "--raid-probe", "--raid-probe-top", "1",
                             "--raid-presets", "", "--list"}) {
        args.push_back(more);
    }
    args[args.size() - 2] = writePresets("0", "16 32");
    const TRun run = runDriver(args, dir_);
    EXPECT_NE(lineStarting(run.output, "kvrecover: probe rank=2 "), "") << run.output;
    EXPECT_EQ(lineStarting(run.output, "kvrecover: probe rank=3 "), "");
    EXPECT_EQ(
        lineStarting(run.output, "kvrecover: probe near tie: ")
            .rfind("kvrecover: probe near tie: ranks 1 and 2 score within the probe's noise", 0),
        0u)
        << run.output;
}

TEST_F(KvRecoverRaid, MembersThatDoNotBelongAreToldAndTheSetIsRead) {
    // A byte copy of member 1 given as member 2 (not the same file, so not
    // refused): the set's parity fails and the two equal members are named,
    // and the set is read all the same; its volume's root, read whole where
    // parity fails, then lists nothing, which ends the run as a failure, not
    // as an empty success, and not as a root that could not be read.
    const std::string copy = dir_.file("copy-of-member0.img");
    fs::copy_file(memberArgs_[1], copy);
    std::vector<std::string> args = memberArgs_;
    args[3] = copy;
    args.insert(args.end(), {"--raid-preset", "mdraid5rs", "--raid-stripe", "64"});
    const TRun given = runDriver(args, dir_);
    EXPECT_EQ(given.exitCode, 1) << given.output;
    EXPECT_EQ(lineStarting(given.output, "kvrecover: error:"), "") << given.output;
    EXPECT_NE(lineStarting(given.output,
                           "kvrecover: warning: the root folder: its entries lie on a member that "
                           "may not belong to the set (sector "),
              "")
        << given.output;
    const std::string parity =
        lineStarting(given.output, "kvrecover: warning: parity does not hold");
    EXPECT_NE(parity.find("rows sampled: a member may be stale, from another set or given twice; "
                          "mark it missing to rebuild it from the others"),
              std::string::npos)
        << given.output;
    EXPECT_NE(lineStarting(given.output, "kvrecover: warning: members 1 (").find(" and 2 ("),
              std::string::npos)
        << given.output;

    // The set as it was made: nothing to tell.
    const TRun whole = runDriver(with({"--raid-preset", "mdraid5rs", "--raid-stripe", "64"}), dir_);
    EXPECT_EQ(whole.exitCode, 0) << whole.output;
    EXPECT_EQ(lineStarting(whole.output, "kvrecover: warning:"), "") << whole.output;
}

}  // namespace

namespace {

TEST_F(KvRecoverRaid, AnMdPresetReadsTheDataWhereTheMembersSuperblocksPutIt) {
    // md 0.90 and 1.0 keep their superblock at the member's end and the
    // data at sector 0, 1.2 at the data offset it records (here 2048, the
    // preset's own): the preset's first sector gives way to theirs.
    const TRun plain = runDriver({volume_, "--save", dir_.file("plain")}, dir_);
    ASSERT_EQ(plain.exitCode, 0) << plain.output;
    const auto expected = filesBelow(dir_.file("plain"));
    const std::vector<uint8_t> volume = kvtest::ReadWholeFile(volume_);
    const struct {
        int version;
        int64_t offset;
        const char* note;
    } cases[] = {
        {90, 0,
         "kvrecover: note: the members' md superblocks put the data at sector 0; the set is read "
         "from there"},
        {0, 0,
         "kvrecover: note: the members' md superblocks put the data at sector 0; the set is read "
         "from there"},
        {2, 2048, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        const std::string out = dir_.file("md" + std::to_string(c.version));
        auto members = kvtest::MdStripe(volume, kvtest::TMdLayout::rightSymmetric, 3, 64, c.offset);
        std::vector<std::string> args;
        for (size_t i = 0; i < members.size(); ++i) {
            kvtest::TMdSuperblockSpec spec;
            spec.version = c.version;
            spec.layout = 3;
            spec.chunkSectors = 64;
            spec.role = static_cast<uint32_t>(i);
            kvtest::WriteMdSuperblock(members[i], spec);
            const std::string path = out + "_" + std::to_string(i) + ".img";
            kvtest::WriteFile(path, members[i]);
            args.insert(args.end(), {"--raid-member", path});
        }
        args.insert(args.end(),
                    {"--raid-presets", std::string(KV_SOURCE_DIR) + "/resources/raidproducts.ini",
                     "--raid-preset", "mdraid5rs", "--raid-stripe", "64"});
        std::vector<std::string> save = args;
        save.insert(save.end(), {"--save", out});
        const TRun run = runDriver(save, dir_);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(lineStarting(run.output, "kvrecover: note: the members' md"), c.note)
            << run.output;
        EXPECT_EQ(lineStarting(run.output, "kvrecover: warning:"), "") << run.output;
        EXPECT_TRUE(filesBelow(out) == expected) << run.output;

        // A first sector given by hand stands, with what md says beside it.
        if (c.offset == 0) {
            args.insert(args.end(), {"--raid-first-sector", "2048", "--list"});
            const TRun byHand = runDriver(args, dir_);
            EXPECT_EQ(lineStarting(byHand.output, "kvrecover: warning: the members' md"),
                      "kvrecover: warning: the members' md superblocks put the data at sector 0, "
                      "not at the first sector given (2048)")
                << byHand.output;
            EXPECT_NE(byHand.output.find("first_sector=2048 "), std::string::npos) << byHand.output;
        }
    }
}

// The files named on "kvrecover: incomplete: " lines, by their path below
// the destination, with the line's reason.
std::map<std::string, std::string> incompleteFiles(const std::string& output,
                                                   const std::string& destination) {
    std::map<std::string, std::string> named;
    std::istringstream lines(output);
    std::string line;
    const std::string prefix = "kvrecover: incomplete: " + destination + "/";
    while (std::getline(lines, line)) {
        if (line.rfind(prefix, 0) == 0) {
            const std::string rest = line.substr(prefix.size());
            const size_t colon = rest.find(": ");
            named[rest.substr(0, colon)] = rest.substr(colon + 2);
        }
    }
    return named;
}

// The members of a set of tests/fixtures/raid/mdmember, unpacked.
std::vector<std::string> mdMembers(const std::string& set, int n, const kvtest::TTempDir& dir) {
    std::vector<std::string> paths;
    for (int i = 0; i < n; ++i) {
        paths.push_back(
            kvtest::UnpackFixture("raid/mdmember", set + "_" + std::to_string(i) + ".img", dir));
    }
    return paths;
}

// Saves the set of the members with the layout arguments into a folder of
// dir named for it.
TRun saveSet(const std::vector<std::string>& members, std::vector<std::string> layout,
             const std::string& out, const kvtest::TTempDir& dir) {
    std::vector<std::string> args;
    for (const std::string& m : members) {
        args.insert(args.end(), {"--raid-member", m});
    }
    args.insert(args.end(), layout.begin(), layout.end());
    args.insert(args.end(),
                {"--raid-presets", std::string(KV_SOURCE_DIR) + "/resources/raidproducts.ini",
                 "--save", dir.file(out)});
    return runDriver(args, dir);
}

// Every file whose bytes differ from the set as made is named with the
// reason, and not every file is named.
void expectWrongFilesNamed(const TRun& run, const std::string& out, const std::string& reason,
                           const kvtest::TTempDir& dir) {
    const auto made = filesBelow(dir.file("made"));
    const auto got = filesBelow(dir.file(out));
    const auto named = incompleteFiles(run.output, dir.file(out));
    int wrong = 0;
    for (const auto& [path, bytes] : made) {
        const auto it = got.find(path);
        if (it == got.end() || it->second != bytes) {
            ++wrong;
            ASSERT_EQ(named.count(path), 1u) << path << "\n" << run.output;
            EXPECT_NE(named.at(path).find(reason), std::string::npos) << named.at(path);
        }
    }
    EXPECT_GT(wrong, 0) << run.output;
    EXPECT_LT(named.size(), made.size()) << run.output;
}

TEST(KvRecoverRaidDoubt, FilesOnAMemberOfAnotherArrayAreNamed) {
    // md RAID 0 (metadata 1.0) with its member 3 taken from another array
    // of the same shape: warned, and each file with data on member 3 named.
    kvtest::TTempDir dir;
    const auto set = mdMembers("r0-10a", 3, dir);
    const auto other = mdMembers("r0-10b", 3, dir);
    const std::vector<std::string> layout{"--raid-preset",       "mdraid0", "--raid-stripe", "128",
                                          "--raid-first-sector", "0"};
    const TRun made = saveSet(set, layout, "made", dir);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    EXPECT_EQ(lineStarting(made.output, "kvrecover: warning:"), "") << made.output;
    EXPECT_TRUE(incompleteFiles(made.output, dir.file("made")).empty()) << made.output;

    const TRun foreign = saveSet({set[0], set[1], other[2]}, layout, "foreign", dir);
    EXPECT_NE(lineStarting(foreign.output, "kvrecover: warning: member 3 (")
                  .find(") belongs to another md array than member 1"),
              std::string::npos)
        << foreign.output;
    expectWrongFilesNamed(foreign, "foreign",
                          "member 3 may not belong to this set (see the warning): its part of the "
                          "file may be another set's data",
                          dir);
}

TEST(KvRecoverRaidDoubt, FilesWhereParityDoesNotHoldAreNamed) {
    // md RAID 5 (metadata 1.1, FAT16) with four sectors of member 2 damaged
    // where files lie: the save names the files whose rows' parity fails
    // there.
    kvtest::TTempDir dir;
    const auto set = mdMembers("r5-11", 3, dir);
    const std::vector<std::string> layout{"--raid-preset",       "mdraid5", "--raid-stripe", "128",
                                          "--raid-first-sector", "2048"};
    const TRun made = saveSet(set, layout, "made", dir);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    EXPECT_TRUE(incompleteFiles(made.output, dir.file("made")).empty()) << made.output;

    std::vector<uint8_t> member = kvtest::ReadWholeFile(set[1]);
    for (const int64_t sector : {2048 + 300, 2048 + 420, 2048 + 555, 2048 + 700}) {
        for (int64_t i = 0; i < 512; ++i) {
            member[static_cast<size_t>(sector * 512 + i)] ^= static_cast<uint8_t>(0x5a + i);
        }
    }
    const std::string damaged = dir.file("damaged_1.img");
    kvtest::WriteFile(damaged, member);
    const TRun run = saveSet({set[0], damaged, set[2]}, layout, "damaged", dir);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    expectWrongFilesNamed(run, "damaged",
                          "the RAID set's parity does not hold where it lies: a member may be "
                          "stale or damaged",
                          dir);
}

TEST(KvRecoverRaidDoubt, FoldersReadWhereParityFailsAreNamedWithTheirFiles) {
    // md RAID 5 sets (metadata 1.2, 16 KiB chunks) of which members 2 and 4
    // missed the last writes, so neither can be left out: the folder docs,
    // whose entries lie on rows where parity fails, is named, and each file
    // saved with other bytes than the volume holds is named, as is each one
    // missing or the folder it was in.
    for (const std::string fs : {"ext2", "ntfs"}) {
        SCOPED_TRACE(fs);
        kvtest::TTempDir dir;
        std::vector<std::string> set;
        for (int i = 0; i < 4; ++i) {
            set.push_back(
                kvtest::UnpackFixture("raid/stale", fs + "_" + std::to_string(i) + ".img", dir));
        }
        const TRun made = runDriver(
            {kvtest::UnpackFixture("raid/stale", fs + ".new.img", dir), "--save", dir.file("made")},
            dir);
        ASSERT_EQ(made.exitCode, 0) << made.output;
        const TRun run =
            saveSet(set, {"--raid-preset", "mdraid5", "--raid-stripe", "32"}, "stale", dir);
        const auto named = incompleteFiles(run.output, dir.file("stale"));
        ASSERT_EQ(named.count("docs"), 1u) << run.output;
        EXPECT_EQ(
            named.at("docs").rfind("its entries lie where the set's parity does not hold (", 0), 0u)
            << named.at("docs");
        const auto got = filesBelow(dir.file("stale"));
        int differ = 0;
        for (const auto& [path, bytes] : filesBelow(dir.file("made"))) {
            const auto it = got.find(path);
            if (it != got.end() && it->second == bytes) {
                continue;
            }
            ++differ;
            const std::string notSaved =
                lineStarting(run.output, "kvrecover: not saved: " + dir.file("stale/" + path));
            const std::string folder = fs::path(path).parent_path().string();
            EXPECT_TRUE(named.count(path) != 0 || !notSaved.empty() ||
                        (it == got.end() && named.count(folder) != 0))
                << path << "\n"
                << run.output;
        }
        EXPECT_GT(differ, 0) << run.output;
    }
}

}  // namespace

}  // namespace test_kvrecover_raid
