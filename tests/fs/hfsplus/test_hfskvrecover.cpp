// The HFS+ scans through the recovery driver tools/kvrecover, as the user
// runs them: the lost partition of a disk whose partition entry was zeroed,
// and the files of a volume whose primary header was zeroed, saved by the
// engine's save.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fs/hfsplus/support_hfs.h"
#include "support/files.h"
#include "support/md5.h"
#include "support/tempdir.h"

using namespace kvtest;

namespace {

// Runs kvrecover; its exit code, with its output in output.
int RunKvrecover(const std::vector<std::string>& arguments, const std::string& outputFile,
                 std::string& output) {
    return RunToolOutput(KV_KVRECOVER, arguments, outputFile, output);
}

}  // namespace

TEST(HfsKvrecover, LostVolumesScanListsTheLostPartition) {
    TTempDir dir;
    const std::string image = UnpackFixture("hfsplus", "mbrlost.img", dir);
    ASSERT_FALSE(image.empty());
    std::string output;
    ASSERT_EQ(RunKvrecover({image, "--partition", "0", "--scan", "lostvolumes", "--fs", "hfs",
                            "--save", dir.file("out")},
                           dir.file("run.txt"), output),
              0)
        << output;
    EXPECT_NE(output.find("kvrecover: lost_volume first_block=2048 last_block=3739 name=KvHfsTest"),
              std::string::npos)
        << output;
}

TEST(HfsKvrecover, LostFilesScanSavesEveryFileThroughTheAlternateHeader) {
    TTempDir dir;
    const std::string image = UnpackFixture("hfsplus", "althdr.img", dir);
    ASSERT_FALSE(image.empty());
    std::string output;
    ASSERT_EQ(RunKvrecover({image, "--partition", "0", "--scan", "lost", "--fs", "hfs", "--save",
                            dir.file("out")},
                           dir.file("run.txt"), output),
              0)
        << output;
    EXPECT_NE(output.find("kvrecover: volume class=THFSVolume reconstructed=0 name=KvHfsTest"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("files_saved=311 "), std::string::npos) << output;
    for (const auto& [path, file] : ReadTreeManifest()) {
        // Saved names have their blanks made underscores.
        std::string saved = path;
        std::replace(saved.begin(), saved.end(), ' ', '_');
        EXPECT_EQ(Md5Hex(ReadWholeFile(dir.file("out/Volume_1/" + saved))), file.md5) << path;
    }
}
