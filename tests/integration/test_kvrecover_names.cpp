// kvrecover saving into a destination that already holds names the volume
// needs: a link where a folder goes and the user's own file where a file
// goes. Nothing is written through the link or over the user's file, and
// every item saved under another name is told on a line of its own.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/files.h"
#include "support/fixtures.h"
#include "support/tempdir.h"
#include "support/toolrun.h"

namespace fs = std::filesystem;

namespace {

TEST(KvRecoverNames, ClashesWithTheDestinationAreNumberedAndTold) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackFixture("savenames", "names-ext2.img", dir);
    ASSERT_FALSE(image.empty());
    const std::string saved = dir.file("saved");
    const std::string outside = dir.file("outside");
    fs::create_directories(saved);
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, saved + "/docs");
    kvtest::WriteTextFile(saved + "/photo.jpg", "the user's own photo");

    const kvtest::TToolRun run =
        kvtest::RunProgram(KV_KVRECOVER, {image, "--fs", "ext2", "--save", saved}, dir);

    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(kvtest::ReadTextFile(saved + "/photo.jpg"), "the user's own photo");
    EXPECT_EQ(kvtest::ReadTextFile(saved + "/docs0/a.txt"), "document a\n");
    EXPECT_EQ(kvtest::ReadTextFile(saved + "/photo0.jpg"), "a photo, as far as a test cares\n");
    EXPECT_EQ(kvtest::ReadTextFile(saved + "/report_[1].txt"), "a report\n");
    EXPECT_NE(run.output.find("kvrecover: renamed: docs saved as " + saved + "/docs0\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("kvrecover: renamed: photo.jpg saved as " + saved + "/photo0.jpg\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("kvrecover: 1 names had characters replaced; the log lists them\n"),
              std::string::npos)
        << run.output;
}

}  // namespace
