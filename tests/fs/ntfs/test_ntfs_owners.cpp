// Clusters that two owners claim on an NTFS volume (ntfscluster names two
// inodes for them): a live file's run that leads into $MFT's clusters or
// another live file's. Its data stops at the first such cluster and the
// save names it with the other owner; a record's several names (hard links)
// and every file that keeps its own clusters are saved whole, unnamed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/fixtures.h"
#include "support/md5.h"

using namespace kvtest;

namespace {

// "<record> <new lcn> <old lcn>" of shared.MANIFEST: the runs changed.
std::map<int64_t, int64_t> ChangedRuns() {
    std::istringstream lines(FixtureText("ntfs", "shared.MANIFEST"));
    std::map<int64_t, int64_t> runs;
    std::string first;
    while (lines >> first) {
        if (first == "image") {
            std::string rest;
            std::getline(lines, rest);
            continue;
        }
        int64_t lcn = 0, old = 0;
        lines >> lcn >> old;
        runs[std::stoll(first)] = lcn;
    }
    return runs;
}

// The line of the output that names the saved path; "" for none.
std::string LineOf(const std::string& output, const std::string& path) {
    const size_t at = output.find(path + ": ");
    if (at == std::string::npos) {
        return std::string();
    }
    const size_t start = output.rfind('\n', at) + 1;
    return output.substr(start, output.find('\n', at) - start);
}

}  // namespace

TEST(NtfsOwners, RunsIntoAnotherOwnersClustersStopTheSaveAndNameIt) {
    TTempDir dir;
    const std::string image = dir.file("shared.img");
    ASSERT_TRUE(UnpackXz(FixturePath("ntfs", "shared.img.xz"), image));
    const std::string saved = dir.file("saved");
    const std::string outputFile = dir.file("driver.out");
    const int exitCode = RunTool({KV_KVRECOVER, image, "--save", saved}, outputFile);
    const std::string output = ReadTextFile(outputFile);
    EXPECT_EQ(exitCode, 1) << output;

    const std::map<int64_t, int64_t> runs = ChangedRuns();
    ASSERT_EQ(runs.size(), 2u);
    const std::string mft = std::to_string(runs.at(151));
    const std::string first = std::to_string(runs.at(150));
    // Each run is the file's first: nothing of it is its own.
    const struct {
        const char* path;
        std::string reason;
    } cases[] = {
        {"/a/inner/deeper/third.txt", "shares cluster " + mft + " with /$MFT"},
        {"/a/inner/second.txt", "shares cluster " + first + " with /a/inner/first.txt"},
        {"/a/inner/first.txt", "shares cluster " + first + " with /a/inner/second.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string line = LineOf(output, saved + c.path);
        EXPECT_EQ(line, "kvrecover: not saved: " + saved + c.path + ": " + c.reason) << output;
        EXPECT_FALSE(std::filesystem::exists(saved + c.path));
    }
    // Every other live file, the three names of the hard-linked record among
    // them, is saved whole and not named.
    std::istringstream lines(FixtureText("ntfs", "links.MANIFEST"));
    std::string state, type, mftNo, parent, size, md5, path;
    int whole = 0;
    while (lines >> state) {
        if (state != "live" && state != "deleted") {
            std::getline(lines, path);
            continue;
        }
        lines >> type >> mftNo >> parent >> size >> md5;
        std::getline(lines >> std::ws, path);
        if (state != "live" || type != "file" || runs.count(std::stoll(mftNo)) != 0 ||
            mftNo == "149") {
            continue;
        }
        SCOPED_TRACE(path);
        ++whole;
        // Saved with its blanks made underscores.
        std::replace(path.begin(), path.end(), ' ', '_');
        EXPECT_EQ(Md5Hex(ReadWholeFile(saved + path)), md5);
        EXPECT_EQ(LineOf(output, saved + path), "");
    }
    EXPECT_GT(whole, 80);
}
