// kvrecover on disks whose partition tables the program meets in the field
// (tests/fixtures/disklabels): a Windows GPT disk, images of disks with
// 4096-byte sectors, and tables damaged so that they are not used.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/fixtures.h"
#include "support/toolrun.h"

namespace fs = std::filesystem;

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
         {"kvrecover: Part00 (Win_Reserved) holds no files: partitions of its kind hold no file "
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

}  // namespace
