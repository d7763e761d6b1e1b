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

namespace fs = std::filesystem;

namespace {

struct TRun {
    int exitCode = -1;
    std::string output;
};

TRun runDriver(const std::vector<std::string>& arguments, const kvtest::TTempDir& dir) {
    std::vector<std::string> args{KV_KVRECOVER};
    args.insert(args.end(), arguments.begin(), arguments.end());
    TRun run;
    const std::string outputFile = dir.file("driver.out");
    run.exitCode = kvtest::RunTool(args, outputFile);
    run.output = kvtest::ReadTextFile(outputFile);
    return run;
}

// The line of the output that begins with prefix; "" when there is none.
std::string lineStarting(const std::string& output, const std::string& prefix) {
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(prefix, 0) == 0) {
            return line;
        }
    }
    return "";
}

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
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"--raid-rotation", "sideways"}, "unknown parity rotation \"sideways\""},
        {{"--raid-order", "1-4-2"}, "bad member order \"1-4-2\""},
        {{"--raid-missing", "5"}, "there is no member 5 to leave out"},
        {{"--raid-preset", "nosuch"}, "no RAID preset \"nosuch\""},
        {{"--raid-stripe", "0"}, "bad stripe size or first sector"},
    };
    for (const auto& [more, message] : cases) {
        const TRun run = runDriver(with(more), dir_);
        EXPECT_EQ(run.exitCode, 1) << message;
        EXPECT_NE(run.output.find(message), std::string::npos) << run.output;
    }
    const TRun lone = runDriver({"--raid-member", volume_}, dir_);
    EXPECT_EQ(lone.exitCode, 1);
    EXPECT_NE(lone.output.find("a RAID set has 2 to 14 members, not 1"), std::string::npos);
}

}  // namespace
