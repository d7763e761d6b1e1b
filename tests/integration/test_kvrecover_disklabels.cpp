// kvrecover on disks whose partition tables the program meets in the field
// (tests/fixtures/disklabels): a Windows GPT disk, images of disks with
// 4096-byte sectors, and tables damaged so that they are not used.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/fixtures.h"
#include "support/toolrun.h"

namespace fs = std::filesystem;

namespace test_kvrecover_disklabels {

namespace {

using TRun = kvtest::TToolRun;

TRun runDriver(const std::vector<std::string>& arguments, const kvtest::TTempDir& dir) {
    return kvtest::RunProgram(KV_KVRECOVER, arguments, dir);
}

constexpr auto hasLine = &kvtest::HasLine;

// The saved copy of the volume's a.txt somewhere below the folder.
std::string savedText(const std::string& folder) {
    if (!fs::exists(folder)) {
        return "";
    }
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().filename() == "a.txt") {
            return kvtest::ReadTextFile(entry.path().string());
        }
    }
    return "";
}

TEST(KvRecoverDiskLabels, EachTableIsReadOrToldAsItIs) {
    kvtest::TTempDir dir;
    const struct {
        const char* image;
        std::vector<std::string> more;
        int exitCode;
        bool saved;                       // the volume's files are saved
        std::vector<std::string> lines;   // printed
        std::vector<std::string> absent;  // not printed
    } cases[] = {
        // The Microsoft reserved partition holds no file system: no failure.
        {"windows.img",
         {},
         0,
         true,
         {"kvrecover: partition 1 (Win_Reserved) holds no files: partitions of its kind hold no "
          "file "
          "system"},
         {"kvrecover: no file system recognised"}},
        {"mbr4k.img",
         {},
         0,
         true,
         {"kvrecover: note: the image's partition table counts 4096-byte sectors"},
         {}},
        {"gpt4k.img",
         {},
         0,
         true,
         {"kvrecover: note: the image's partition table counts 4096-byte sectors"},
         {}},
        {"gpt4k.img", {"--sector-size", "4096"}, 0, true, {}, {"kvrecover: note:"}},
        {"mbr4k.img", {"--sector-size", "512"}, 1, false, {}, {"kvrecover: note:"}},
        {"mbr_overlap.img",
         {},
         1,
         false,
         {"kvrecover: warning: the MBR's entries overlap; its partitions were not used; "
          "--scan lostvolumes looks for their volumes"},
         {}},
        // A GPT that cannot be used leaves its protective entry, no partition.
        {"gpt_entsize.img",
         {},
         1,
         false,
         {"kvrecover: warning: the disk's GPT could not be used; the MBR's protective entry is "
          "no partition"},
         {"kvrecover: no file system recognised on Part"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        const std::string image = kvtest::UnpackFixture("disklabels", c.image, dir);
        const std::string out = dir.file("out" + std::to_string(n++));
        std::vector<std::string> args{image, "--save", out};
        args.insert(args.end(), c.more.begin(), c.more.end());
        const TRun run = runDriver(args, dir);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_EQ(savedText(out), c.saved ? "first file of the volume\n" : "") << run.output;
        for (const std::string& line : c.lines) {
            EXPECT_TRUE(hasLine(run.output, line)) << line << "\n" << run.output;
        }
        for (const std::string& line : c.absent) {
            EXPECT_FALSE(hasLine(run.output, line)) << line << "\n" << run.output;
        }
    }
}

// The file of each volume, saved below the partition's folder.
std::string savedFile(const std::string& folder, int partition, const std::string& name) {
    const std::string path = folder + "/partition" + std::to_string(partition) + "/" + name;
    return fs::exists(path) ? kvtest::ReadTextFile(path) : "";
}

// A GPT of partitions typed as installers type them (Linux root and home,
// which the type table does not know, beside the Linux file-system type):
// each is listed, numbered as the table numbers it and read, and the
// diagnostics finds each volume in its own partition.
TEST(KvRecoverDiskLabels, GptPartitionsOfEveryTypeAreListedAndRead) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackFixture("partitions", "gpt_linux.img", dir);
    const TRun saved = runDriver({image, "--save", dir.file("out")}, dir);
    EXPECT_EQ(saved.exitCode, 0) << saved.output;
    EXPECT_EQ(savedFile(dir.file("out"), 1, "root.txt"), "this is the root volume\n");
    EXPECT_EQ(savedFile(dir.file("out"), 2, "home.txt"), "this is the home volume\n");
    EXPECT_EQ(savedFile(dir.file("out"), 3, "data.txt"), "this is the data volume\n");

    const TRun listed = runDriver({image, "--partition", "2", "--list"}, dir);
    EXPECT_EQ(listed.exitCode, 0) << listed.output;
    EXPECT_TRUE(hasLine(listed.output, "kvrecover: item F live 24 /home.txt")) << listed.output;

    const TRun diagnosed = runDriver({image, "--diagnose", "--no-progress"}, dir);
    EXPECT_EQ(diagnosed.exitCode, 0) << diagnosed.output;
    // Named by the number kvrecover gives them, as --partition counts.
    const std::string names[] = {"partition 1 (Linux_Root_x86-64)", "partition 2 (Linux_Home)",
                                 "partition 3 (Linux_Data)"};
    for (int n = 1; n <= 3; ++n) {
        const std::string line = kvtest::LineStarting(
            diagnosed.output, "kvrecover: partition n=" + std::to_string(n) + " ");
        EXPECT_NE(line.find(" fs=EXT2/3 name=" + names[n - 1]), std::string::npos)
            << diagnosed.output;
    }
}

// A BIOS-booted disk's GPT lists the BIOS boot partition (boot code, no file
// system) before the data: the disk's files are saved and the run succeeds.
TEST(KvRecoverDiskLabels, ABiosBootPartitionIsNoFailure) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackFixture("partitions", "gpt_biosboot.img", dir);
    const TRun run = runDriver({image, "--save", dir.file("out")}, dir);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(savedFile(dir.file("out"), 2, "data.txt"),
              "the volume after the BIOS boot partition\n");
    EXPECT_TRUE(
        hasLine(run.output,
                "kvrecover: partition 1 (21686148-6449-6E6F-744E-656564454649) holds no files: "
                "partitions of its kind hold no file system"))
        << run.output;
    EXPECT_FALSE(hasLine(run.output, "kvrecover: no file system recognised")) << run.output;
}

// Entry 1 of this GPT lies after entry 2 on the disk: the diagnostics still
// finds the FAT volume of each entry in that entry's blocks.
TEST(KvRecoverDiskLabels, DiagnosticsFindEachVolumeWhateverTheOrderOfTheEntries) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackFixture("partitions", "gpt_unordered.img", dir);
    const TRun run = runDriver({image, "--diagnose", "--no-progress"}, dir);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(
        hasLine(run.output, "kvrecover: partition n=1 first_block=6144 last_block=10239 fs=FAT "))
        << run.output;
    EXPECT_TRUE(
        hasLine(run.output, "kvrecover: partition n=2 first_block=2048 last_block=6143 fs=FAT "))
        << run.output;
    EXPECT_FALSE(hasLine(run.output, "kvrecover: note:")) << run.output;
}

// An Apple map whose entries are of types it makes no partition of (parted's
// FAT partitions) is named with its entries and the next step.
TEST(KvRecoverDiskLabels, AppleMapEntriesNotReadAreToldWithTheNextStep) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackFixture("partitions", "mac_fat.img", dir);
    const TRun run = runDriver({image, "--list"}, dir);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_TRUE(hasLine(run.output,
                        "kvrecover: warning: the Apple partition map's entries \"one\" "
                        "(Apple_UNIX_SVR2, blocks 2048 to 6143) and \"two\" (Apple_UNIX_SVR2, "
                        "blocks 6144 to 10239) were not read: only its Apple_HFS and Apple_RAID "
                        "entries are; --scan lostvolumes looks for their volumes"))
        << run.output;
}

}  // namespace

}  // namespace test_kvrecover_disklabels
