// The HFS+ scans through the recovery driver tools/kvrecover, as the user
// runs them: the lost partition of a disk whose partition entry was zeroed,
// the files of a volume whose primary header was zeroed, saved by the
// engine's save, the save of a volume whose catalog index loops, and files
// whose names clash once made valid for saving.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/byteorder.h"
#include "fs/hfsplus/support_hfs.h"
#include "support/files.h"
#include "support/md5.h"
#include "support/nameclash.h"
#include "support/tempdir.h"

using namespace kvtest;

namespace {

// Runs kvrecover; its exit code, with its output in output.
int RunKvrecover(const std::vector<std::string>& arguments, const std::string& outputFile,
                 std::string& output) {
    return RunToolOutput(KV_KVRECOVER, arguments, outputFile, output);
}

// Every file of the fixture tree, saved below folder with its own bytes.
void ExpectTheTreeSavedIn(const std::string& folder) {
    for (const auto& [path, file] : ReadTreeManifest()) {
        // Saved names have their blanks made underscores.
        std::string saved = path;
        std::replace(saved.begin(), saved.end(), ' ', '_');
        EXPECT_EQ(Md5Hex(ReadWholeFile(folder + "/" + saved)), file.md5) << path;
    }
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
    EXPECT_NE(output.find("kvrecover: volume kind=HFS+ reconstructed=0 name=KvHfsTest"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("files_saved=311 "), std::string::npos) << output;
    ExpectTheTreeSavedIn(dir.file("out/Volume_1"));
}

// The catalog's root index names itself (indexloop.img): the save reads the
// catalog along its leaves, saves every file and says why on standard
// error; its exit status is the save's own. With the first leaf gone as
// well no catalog can be read: an error, exit 1.
TEST(HfsKvrecover, SaveOverALoopingCatalogIndexTellsTheUser) {
    TTempDir dir;
    const std::string image = UnpackFixture("hfsplus", "indexloop.img", dir);
    ASSERT_FALSE(image.empty());
    std::string output;
    ASSERT_EQ(RunKvrecover({image, "--save", dir.file("out")}, dir.file("run.txt"), output), 0)
        << output;
    EXPECT_NE(output.find("kvrecover: warning: the catalog's index loops at node 1; its leaves "
                          "were read in order\n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("files_saved=311 "), std::string::npos) << output;
    ExpectTheTreeSavedIn(dir.file("out"));

    // The header node's firstLeafNode, in the catalog's first block.
    std::vector<uint8_t> bytes = ReadWholeFile(image);
    const int64_t blockSize = kv::GetBE32(bytes.data() + 1024 + 40);
    const int64_t catalog = kv::GetBE32(bytes.data() + 1024 + 272 + 16) * blockSize;
    kv::PutBE32(bytes.data() + catalog + 14 + 10, 0);
    const std::string broken = dir.file("noleaf.img");
    WriteFile(broken, bytes);
    ASSERT_EQ(RunKvrecover({broken, "--save", dir.file("out2")}, dir.file("run2.txt"), output), 1)
        << output;
    EXPECT_NE(output.find("kvrecover: error: the catalog cannot be read: its index loops at node "
                          "1 and its leaf chain cannot be read from node 0\n"),
              std::string::npos)
        << output;
}

// A plain "._" file of the volume where a resource fork's AppleDouble file
// would go keeps its name, saved before the file with the fork (its name
// waiting for its batch) or after it ("-x.txt" sorts before "._-x.txt"):
// the program's own side file takes the numbered name.
TEST(HfsKvrecover, TheUsersDotUnderscoreFileKeepsItsNameBesideASideFile) {
    TTempDir dir;
    const std::string image = UnpackFixture("hfsplus", "sidefile.img", dir);
    ASSERT_FALSE(image.empty());
    std::string output;
    ASSERT_EQ(RunKvrecover({image, "--save", dir.file("out")}, dir.file("run.txt"), output), 0)
        << output;
    EXPECT_NE(output.find("side_files=2 "), std::string::npos) << output;
    // Each fork is a line repeated (make_sidefile.sh).
    const struct {
        const char* owner;
        const char* user;
        const char* side;
        const char* userText;
        const char* forkLine;
        int forkLines;
    } cases[] = {
        {"rsrc.txt", "._rsrc.txt", "._rsrc0.txt", "the user's own ._ file.\n",
         "resource fork of rsrc.txt\n", 4},
        {"-x.txt", "._-x.txt", "._-x0.txt", "the user's ._-x.txt file\n",
         "resource fork of -x.txt\n", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.owner);
        EXPECT_EQ(ReadTextFile(dir.file("out/") + c.user), c.userText);
        EXPECT_NE(output.find(std::string("kvrecover: renamed: the resource fork of ") + c.owner +
                              " saved as " + dir.file("out/") + c.side + "\n"),
                  std::string::npos)
            << output;
        std::string fork;
        for (int i = 0; i < c.forkLines; ++i) {
            fork += c.forkLine;
        }
        const std::string side = ReadTextFile(dir.file("out/") + c.side);
        ASSERT_EQ(side.size(), 38 + fork.size());
        EXPECT_EQ(kv::GetBE32(reinterpret_cast<const uint8_t*>(side.data())), 0x00051607u);
        EXPECT_EQ(side.substr(38), fork);
    }
}

// Names that clash once made valid (a blank, a colon, a question mark, a
// parenthesis): every file is saved with its own bytes, the one whose name
// had to change numbered.
TEST(HfsKvrecover, FilesWhoseNamesClashOnceMadeValidKeepTheirBytes) {
    TTempDir dir;
    const std::string image = UnpackFixture("hfsplus", "names.iso", dir);
    ASSERT_FALSE(image.empty());
    std::string output;
    ASSERT_EQ(RunKvrecover({image, "--save", dir.file("out")}, dir.file("run.txt"), output), 0)
        << output;
    const std::string saved = dir.file("out/partition1");
    ExpectClashesSaved(saved, {"a b.txt", "a_b.txt", "c:d", "c_d", "p(1).txt", "p[1].txt"});
    ExpectClashesSaved(saved + "/sub", {"x?y", "x_y"});
}

// A classic HFS volume (hformat) holding files is named as a volume whose
// files this program does not read, with what to do, and fails; it is not an
// empty volume saved with success. --diagnose counts its blocks unknown and
// says why.
TEST(HfsKvrecover, AClassicHfsVolumeWithFilesIsNamedNotReadAndFails) {
    TTempDir dir;
    const std::string image = UnpackFixture("hfsplus", "classic.img", dir);
    ASSERT_FALSE(image.empty());
    const std::string refusal =
        "classic HFS volume (Mac OS Standard) not read: it holds 2 files and 1 folder, and this "
        "program reads the files of HFS+ volumes only; hfsutils copies them unchanged (hmount, "
        "then hcopy -r)";
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--list"},
          {"--save", dir.file("out")},
          {"--scan", "deleted", "--save", dir.file("out2")}}) {
        std::vector<std::string> arguments{image};
        arguments.insert(arguments.end(), options.begin(), options.end());
        std::string output;
        SCOPED_TRACE(options.front());
        EXPECT_EQ(RunKvrecover(arguments, dir.file("run.txt"), output), 1) << output;
        EXPECT_NE(output.find("kvrecover: error: Image file (classic.img): " + refusal + "\n"),
                  std::string::npos)
            << output;
        EXPECT_EQ(output.find("fs=hfs"), std::string::npos) << output;
    }
    std::string output;
    RunKvrecover({image, "--diagnose"}, dir.file("diag.txt"), output);
    EXPECT_NE(output.find("fs=none"), std::string::npos) << output;
    EXPECT_NE(output.find("its blocks are counted unknown (" + refusal + ")\n"), std::string::npos)
        << output;
}

// The classic HFS volume in the second partition (type 0xAF) of an MBR disk:
// every line counts it as --partition does, and the line that names it says
// how hfsutils reach it, which take no offset: a loop device over its bytes.
TEST(HfsKvrecover, AClassicHfsPartitionIsNamedByItsNumberWithTheWayToIt) {
    TTempDir dir;
    const std::string image = UnpackFixture("hfsplus", "classicmbr.img", dir);
    ASSERT_FALSE(image.empty());
    const std::string refusal =
        "kvrecover: error: partition 2 (Apple_HFS): classic HFS volume (Mac OS Standard) not "
        "read: it holds 2 files and 1 folder, and this program reads the files of HFS+ volumes "
        "only; hfsutils copies them unchanged (hmount on a device of the partition alone, which "
        "losetup -r -o 2097152 --sizelimit 1474560 -f --show " +
        image + " makes, then hcopy -r)\n";
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--list"}, {"--partition", "2", "--list"}}) {
        std::vector<std::string> arguments{image};
        arguments.insert(arguments.end(), options.begin(), options.end());
        SCOPED_TRACE(options.size());
        std::string output;
        EXPECT_EQ(RunKvrecover(arguments, dir.file("run.txt"), output), 1) << output;
        EXPECT_NE(output.find(refusal), std::string::npos) << output;
        EXPECT_NE(output.find(" partition=2 "), std::string::npos) << output;
        EXPECT_EQ(output.find("Part0"), std::string::npos) << output;
    }
    std::string output;
    RunKvrecover({image, "--diagnose", "--no-progress"}, dir.file("diag.txt"), output);
    EXPECT_NE(output.find("kvrecover: partition n=2 first_block=4096 last_block=6975 fs=none "
                          "name=partition 2 (Apple_HFS)\n"),
              std::string::npos)
        << output;
}

// A classic HFS volume whose files were all deleted counts none: it is told
// as one whose files this program does not read, and fails, where it was an
// empty volume saved with status 0. On an Apple-partitioned disk the line
// for a volume holding files gives hmount's partition number (hfsutils
// count the Apple_HFS entries, not the RAID entry before them).
TEST(HfsKvrecover, AClassicHfsVolumeOfDeletedFilesIsToldAndFails) {
    const std::string none =
        "classic HFS volume (Mac OS Standard) not read: it holds no file and no folder, and this "
        "program reads the files of HFS+ volumes only, deleted ones too; a scan for lost files "
        "finds files by their content\n";
    TTempDir dir;
    const std::string image = UnpackFixture("hfsplus", "classicdel.img", dir);
    ASSERT_FALSE(image.empty());
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--list"},
          {"--save", dir.file("out")},
          {"--scan", "deleted", "--save", dir.file("out2")}}) {
        std::vector<std::string> arguments{image};
        arguments.insert(arguments.end(), options.begin(), options.end());
        std::string output;
        SCOPED_TRACE(options.front());
        EXPECT_EQ(RunKvrecover(arguments, dir.file("run.txt"), output), 1) << output;
        EXPECT_NE(output.find("kvrecover: error: Image file (classicdel.img): " + none),
                  std::string::npos)
            << output;
        EXPECT_EQ(output.find("fs=hfs"), std::string::npos) << output;
    }

    const std::string disk = UnpackFixture("hfsplus", "classicapm.img", dir);
    ASSERT_FALSE(disk.empty());
    std::string output;
    EXPECT_EQ(RunKvrecover({disk, "--list"}, dir.file("apm.txt"), output), 1) << output;
    EXPECT_NE(output.find("kvrecover: error: live (Apple_HFS): classic HFS volume (Mac OS "
                          "Standard) not read: it holds 1 file and 0 folders, and this program "
                          "reads the files of HFS+ volumes only; hfsutils copies them unchanged "
                          "(hmount with partition number 1, then hcopy -r)\n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("kvrecover: error: gone (Apple_HFS): " + none), std::string::npos)
        << output;
}
