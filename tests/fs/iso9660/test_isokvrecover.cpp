// ISO images through the recovery driver tools/kvrecover (whole image and the
// ISO of a hybrid image, names that clash once made valid), and the ISO
// partition of a hybrid image mounted from its partition table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fs/iso9660/isovolume.h"
#include "fs/iso9660/support_iso.h"
#include "support/files.h"
#include "support/items.h"
#include "support/md5.h"
#include "support/nameclash.h"
#include "support/tempdir.h"

using namespace kv;
using namespace kvtest;
namespace fs = std::filesystem;

namespace {

// Runs kvrecover; its exit code, with its output in output.
int RunKvrecover(const std::vector<std::string>& arguments, const std::string& outputFile,
                 std::string& output) {
    return RunToolOutput(KV_KVRECOVER, arguments, outputFile, output);
}

}  // namespace

TEST(IsoKvrecover, MountsWholeAndHybridImagesAndSavesEveryFile) {
    const auto files = IsoFixtureFiles();
    for (const char* name : {"joliet.iso", "hybrid.iso"}) {
        SCOPED_TRACE(name);
        TTempDir dir;
        const std::string image = UnpackFixture("iso9660", name, dir);
        ASSERT_FALSE(image.empty());
        std::string output;
        // The whole image, read in 2048-byte blocks, not the hybrid's MBR
        // partition.
        ASSERT_EQ(RunKvrecover({image, "--partition", "0", "--save", dir.file("out")},
                               dir.file("run.txt"), output),
                  0)
            << output;
        EXPECT_NE(output.find("files_saved=206 "), std::string::npos) << output;
        EXPECT_NE(output.find(" fs=iso"), std::string::npos) << output;
        for (const auto& [path, info] : files) {
            EXPECT_EQ(Md5Hex(ReadWholeFile(dir.file("out/" + path))), info.md5) << path;
        }
    }
}

// Joliet names that clash once made valid (a blank, a parenthesis, letter
// case): mounted, and found by a lost-files scan, every file is saved with
// its own bytes, the one whose name had to change numbered.
TEST(IsoKvrecover, FilesWhoseNamesClashOnceMadeValidKeepTheirBytes) {
    for (const bool scan : {false, true}) {
        SCOPED_TRACE(scan ? "lost-files scan" : "mounted");
        TTempDir dir;
        const std::string image = UnpackFixture("iso9660", "names.iso", dir);
        ASSERT_FALSE(image.empty());
        std::vector<std::string> arguments = {image, "--save", dir.file("out")};
        if (scan) {
            arguments.insert(arguments.end(), {"--scan", "lost", "--fs", "iso"});
        }
        std::string output;
        ASSERT_EQ(RunKvrecover(arguments, dir.file("run.txt"), output), 0) << output;
        const std::string saved = dir.file(scan ? "out/Volume_1" : "out");
        ExpectClashesSaved(saved,
                           {"a b.txt", "a_b.txt", "p(1).txt", "p[1].txt", "Case.txt", "CASE.TXT"});
        ExpectClashesSaved(saved + "/sub", {"x y", "x_y"});
    }
}

TEST(IsoKvrecover, HybridImagePartitionHoldsItsOwnIsoVolume) {
    // The MBR of a hybrid image counts 512-byte sectors, as on a USB stick.
    TIsoBytesDisk disk(IsoFixture("hybrid.iso"), 512);
    ASSERT_TRUE(disk.open(false));
    disk.scanPartitionTable();
    ASSERT_EQ(disk.getPartitionCount(), 1);
    TDisk* partition = disk.getPartition(0);
    ASSERT_TRUE(partition->open(false));
    TISOVolume volume(partition, nullptr);
    ASSERT_TRUE(volume.mount(true));
    EXPECT_EQ(volume.getName(), "KVHYBRID");
    TVolumeItem* numbers = FindItem(volume.getRootItem(), "docs/numbers.txt");
    ASSERT_NE(numbers, nullptr);
    EXPECT_EQ(ItemMd5(*numbers), IsoFixtureFiles().at("docs/numbers.txt").md5);
    partition->close();
    disk.close();
}
