// kvrecover saving into a destination that already holds names the volume
// needs: a link where a folder goes and the user's own file where a file
// goes. Nothing is written through the link or over the user's file, and
// every item saved under another name is told on a line of its own. A
// destination that is a link leading nowhere is refused before anything is
// written.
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

// The folder to save into is a link to a folder that does not exist (or
// lies below one): refused with the link and its target, before anything
// is made.
TEST(KvRecoverNames, ADestinationThatIsALinkToNothingIsRefused) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackFixture("savenames", "names-ext2.img", dir);
    ASSERT_FALSE(image.empty());
    fs::create_directories(dir.file("out"));
    fs::create_directory_symlink("nowhere/docs", dir.file("out/docs"));
    for (const std::string& destination : {dir.file("out/docs"), dir.file("out/docs/sub")}) {
        const kvtest::TToolRun run =
            kvtest::RunProgram(KV_KVRECOVER, {image, "--fs", "ext2", "--save", destination}, dir);
        EXPECT_EQ(run.exitCode, 1) << run.output;
        EXPECT_NE(run.output.find("kvrecover: cannot save into " + destination + ": " +
                                  dir.file("out/docs") +
                                  " is a link to nowhere/docs, which does not exist: choose "
                                  "another folder\n"),
                  std::string::npos)
            << run.output;
        EXPECT_EQ(run.output.find("not saved"), std::string::npos) << run.output;
        EXPECT_FALSE(fs::exists(dir.file("out/nowhere")));
        EXPECT_FALSE(fs::exists(dir.file("out/docs0")));
    }
}

}  // namespace
