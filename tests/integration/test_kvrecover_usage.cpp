// What kvrecover refuses before it reads or writes anything: values it
// could not honour (a usage error, status 2, naming the option and what it
// takes), and an image file it would replace or could not write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/fixtures.h"
#include "support/tempdir.h"
#include "support/toolrun.h"

namespace fs = std::filesystem;

namespace {

// Each case is a full argument list with pieces of the message it must draw. A run has to exit
// with 2, and every piece must appear somewhere in its output. The first piece also labels
// failures, so told must hold at least one string.
TEST(KvrecoverUsage, RefusesValuesItCannotHonourNamingTheOption) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackFixture("hostilenames", "names-ext2.img", dir);
    // The test writes nothing to these three paths: the refusals have to come from the option
    // values alone, before a member is opened.
    const std::vector<std::string> raid{"--raid-member", dir.file("m1"),  "--raid-member",
                                        dir.file("m2"),  "--raid-member", dir.file("m3")};
    // Puts the three members ahead of the options under test. Three is what makes 4 out of range
    // in --raid-missing 4 and in the order 1-4-2.
    const auto withRaid = [&raid](std::vector<std::string> more) {
        more.insert(more.begin(), raid.begin(), raid.end());
        return more;
    };
    // Sizes are told in bytes: 1M is 1048576 and 1K is 1024, so that pair is the wrong way round.
    // 3G is 3221225472, above the 2147483647 that holds when --max-size is not given. The last
    // case skips withRaid because it needs a lone member.
    const struct {
        std::vector<std::string> arguments;
        std::vector<std::string> told;
    } cases[] = {
        {{image, "--save", ""}, {"--save needs a folder"}},
        {{image, "--max-size", "0"}, {"\"0\" for --max-size: a number of bytes from 1 up"}},
        {{image, "--scan", "lost", "--min-size", "1M", "--max-size", "1K", "--save", dir.file("o")},
         {"--min-size (1048576 bytes) is above --max-size (1024 bytes)"}},
        {{image, "--min-size", "3G"}, {"is above --max-size (2147483647 bytes, the largest"}},
        {{image, "--scan", "lost", "--fs", "raw", "--types", "imge/*", "--save", dir.file("o")},
         {"--types \"imge/*\" matches no file type", "image/*", "video/*"}},
        {withRaid({"--raid-stripe", "abc"}), {"\"abc\" for --raid-stripe: a number of sectors"}},
        {withRaid({"--raid-first-sector", "-1"}), {"for --raid-first-sector: a sector number"}},
        {withRaid({"--raid-type", "RAID9"}), {"\"RAID9\" for --raid-type: RAID0, RAID5 or JBOD"}},
        {withRaid({"--raid-rotation", "sideways"}),
         {"\"sideways\" for --raid-rotation: none, forward, backward, forwarddyn, backwarddyn, "
          "forwarddelay or backwarddelay"}},
        {withRaid({"--raid-order", "x"}),
         {"\"x\" for --raid-order: the member numbers 1 to 3, each once"}},
        {withRaid({"--raid-order", "1-4-2"}), {"\"1-4-2\" for --raid-order"}},
        {withRaid({"--raid-order", "1-1-2"}), {"member 1 is named twice"}},
        {withRaid({"--raid-presets", "no/such/file"}),
         {"the presets file \"no/such/file\" given to --raid-presets is missing"}},
        {withRaid({"--raid-missing", "0"}), {"\"0\" for --raid-missing: a member number from 1"}},
        {withRaid({"--raid-missing", "4"}),
         {"\"4\" for --raid-missing: a member number from 1 to 3"}},
        {{"--raid-member", dir.file("m1")}, {"a RAID set has 2 to 14 members, not 1"}},
    };
    for (const auto& c : cases) {
        const kvtest::TToolRun run = kvtest::RunProgram(KV_KVRECOVER, c.arguments, dir);
        EXPECT_EQ(run.exitCode, 2) << c.told.front() << "\n" << run.output;
        for (const std::string& text : c.told) {
            EXPECT_NE(run.output.find(text), std::string::npos) << text << "\n" << run.output;
        }
        // Only the two cases that pass this folder to --save could create it; for them a refusal
        // must come before the destination is made.
        EXPECT_FALSE(fs::exists(dir.file("o"))) << c.told.front();
    }
}

// The same command runs twice, differing only in --yes, so the flag alone decides whether the
// existing file is replaced.
TEST(KvrecoverUsage, MakeImageReplacesAFileOnlyWhenConfirmed) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackFixture("hostilenames", "names-ext2.img", dir);
    const std::string target = dir.file("mine.img");
    kvtest::WriteFile(target, std::vector<uint8_t>{'m', 'i', 'n', 'e'});
    const kvtest::TToolRun refused =
        kvtest::RunProgram(KV_KVRECOVER, {image, "--make-image", target, "--no-progress"}, dir);
    EXPECT_EQ(refused.exitCode, 1) << refused.output;
    EXPECT_NE(refused.output.find("mine.img exists; --make-image would replace it: add --yes"),
              std::string::npos)
        << refused.output;
    EXPECT_EQ(kvtest::ReadTextFile(target), "mine");
    // LineStarting gives an empty string when no line matches: a refused run prints no result line
    // at all.
    EXPECT_EQ(kvtest::LineStarting(refused.output, "kvrecover: tool="), "");

    const kvtest::TToolRun confirmed = kvtest::RunProgram(
        KV_KVRECOVER, {image, "--make-image", target, "--no-progress", "--yes"}, dir);
    EXPECT_EQ(confirmed.exitCode, 0) << confirmed.output;
    // The four bytes are gone and the file has the same length as the bytes= figure in the result
    // line, 1048576.
    EXPECT_EQ(fs::file_size(target), 1048576u);
    EXPECT_NE(kvtest::LineStarting(confirmed.output, "kvrecover: tool=make-image ")
                  .find(" result=success unreadable_sectors=0 bytes=1048576 "),
              std::string::npos)
        << confirmed.output;
}

TEST(KvrecoverUsage, AnImageFileThatCannotBeWrittenIsToldPlainlyWithNoBytesClaimed) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackFixture("hostilenames", "names-ext2.img", dir);
    // A folder that does not exist: the engine cannot make the file.
    const kvtest::TToolRun missing = kvtest::RunProgram(
        KV_KVRECOVER, {image, "--make-image", dir.file("no/such.img"), "--no-progress"}, dir);
    EXPECT_EQ(missing.exitCode, 1) << missing.output;
    EXPECT_EQ(missing.output.find("caught!"), std::string::npos) << missing.output;
    // The path and the system's reason, as a save's refusal says them.
    EXPECT_NE(missing.output.find("kvrecover: error: cannot create the image file " +
                                  dir.file("no/such.img") + ": No such file or directory\n"),
              std::string::npos)
        << missing.output;
    // A failed run still ends with its result line, and bytes=0 there keeps a script from taking
    // the image as partly written.
    EXPECT_NE(kvtest::LineStarting(missing.output, "kvrecover: tool=make-image ")
                  .find(" result=failed unreadable_sectors=0 bytes=0 "),
              std::string::npos)
        << missing.output;

    // GTEST_SKIP returns from the test, so what needs no root has to stay above this point to run
    // for every user.
    if (geteuid() != 0) {
        GTEST_SKIP() << "making a block device node needs root";
    }
    // A node of a loop device that is not attached: never opened.
    const std::string device = dir.file("blockdev");
    ASSERT_EQ(::mknod(device.c_str(), S_IFBLK | 0600, makedev(7, 250)), 0);
    // With --yes given, the refusal can only be about the kind of target, not about a missing
    // confirmation.
    const kvtest::TToolRun block = kvtest::RunProgram(
        KV_KVRECOVER, {image, "--make-image", device, "--no-progress", "--yes"}, dir);
    EXPECT_EQ(block.exitCode, 1) << block.output;
    // The whole output is compared, so a result line or any other message beside the refusal fails
    // the test.
    EXPECT_EQ(block.output,
              "kvrecover: " + device +
                  " is a block device: --make-image writes an image file (--copy-to copies a disk "
                  "onto a disk)\n");
}

// --version: the version and, from a git checkout, the commit; the manual
// page made from --help carries every option, the exit statuses and the
// signals it lists.
TEST(KvrecoverUsage, VersionAndManualPageFollowTheHelp) {
    kvtest::TTempDir dir;
    const kvtest::TToolRun version = kvtest::RunProgram(KV_KVRECOVER, {"--version"}, dir);
    EXPECT_EQ(version.exitCode, 0) << version.output;
    // regex_match has to cover the entire output, final newline included. The commit part is
    // optional, so both "kvrecover 1.2.3" and "kvrecover 1.2.3 (commit 0a1b2c)" pass.
    EXPECT_TRUE(std::regex_match(
        version.output,
        std::regex("kvrecover [0-9]+\\.[0-9]+\\.[0-9]+( \\(commit [0-9a-z.+-]+\\))?\n")))
        << version.output;

    const kvtest::TToolRun help = kvtest::RunProgram(KV_KVRECOVER, {"--help"}, dir);
    ASSERT_EQ(help.exitCode, 0) << help.output;
    EXPECT_NE(help.output.find("  --version\n"), std::string::npos);
    const std::string man = kvtest::ReadTextFile(KV_KVRECOVER_MAN);
    for (const char* section : {".SH SYNOPSIS", ".SH DESCRIPTION", ".SH OPTIONS", ".SH RAID SETS",
                                ".SH EXIT STATUS", ".SH SIGNALS"}) {
        EXPECT_NE(man.find(section), std::string::npos) << section;
    }
    std::istringstream lines(help.output);
    std::string line;
    int entries = 0;
    while (std::getline(lines, line)) {
        // An entry of the help is indented by exactly two blanks. Lines with less are headings or
        // text, and lines with three or more continue an entry, so both are passed over.
        if (!line.starts_with("  ") || line.starts_with("   ")) {
            continue;
        }
        // "  --scan KIND" is ".TP\n\\fB\\-\\-scan\\fR \\fIKIND\\fR" there.
        std::string head = std::regex_replace(line.substr(2), std::regex("-"), "\\-");
        // Searched after the hyphens were escaped, so the position fits head: in "\-\-scan KIND"
        // it is 8, not 6.
        const size_t blank = head.find(' ');
        // An option with an argument is split at its first blank, the name bold and all the rest
        // italic. An option without one, or an entry that does not begin with a hyphen, is bold as
        // a whole.
        head = head.starts_with("\\-") && blank != std::string::npos
                   ? "\\fB" + head.substr(0, blank) + "\\fR \\fI" + head.substr(blank + 1) + "\\fR"
                   : "\\fB" + head + "\\fR";
        // The newline after head matters: without it an option listed with no argument would also
        // match a manual entry that gives it one.
        EXPECT_NE(man.find(".TP\n" + head + "\n"), std::string::npos) << line;
        ++entries;
    }
    // Guards the loop itself: if the help's indentation changed, every line could be skipped and
    // the test would pass having compared nothing.
    EXPECT_GT(entries, 30);
}

}  // namespace
