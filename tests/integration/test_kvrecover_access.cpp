// Runs as root on a user's behalf (sudo, pkexec): what the save makes in the
// user's folders is the user's, with the modes a new file of the user gets.
// Run by a plain user: refusals say why, and a disk the user may not read is
// read through the read-access helper, with nothing left on it afterwards.
// Needs root; skipped elsewhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/loopdevice.h"
#include "support/readaccess.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

// Sets the environment's variables for the life of the object.
class TEnvironment {
public:
    explicit TEnvironment(std::vector<std::pair<std::string, std::string>> values)
        : values_(std::move(values)) {
        for (const auto& [name, value] : values_) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~TEnvironment() {
        for (const auto& value : values_) {
            ::unsetenv(value.first.c_str());
        }
    }
    TEnvironment(const TEnvironment&) = delete;
    TEnvironment& operator=(const TEnvironment&) = delete;

private:
    std::vector<std::pair<std::string, std::string>> values_;
};

int RunDriver(const std::vector<std::string>& arguments, const kvtest::TTempDir& dir,
              std::string& output) {
    return kvtest::RunToolOutput(KV_KVRECOVER, arguments, dir.file("driver.out"), output);
}

// The demonstration card's deleted photos, and the files carved from it,
// saved as root for the user nobody, told by sudo's variables or by
// pkexec's: every folder the save made, the destination and the folder above
// it included, and every file is nobody's; the files have the mode a new
// file gets, as FAT keeps none; what was there before stays root's.
TEST(KvRecoverAsRoot, SavedFilesAndFoldersBelongToTheUserTheRunIsFor) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    using TVariables = std::vector<std::pair<std::string, std::string>>;
    const TVariables sudo = {{"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}};
    const TVariables pkexec = {{"PKEXEC_UID", "65534"}};
    const std::vector<std::string> deleted = {"--scan", "deleted"};
    const std::vector<std::string> carved = {"--scan", "lost", "--fs", "raw"};
    const std::vector<std::pair<TVariables, std::vector<std::string>>> runs = {
        {sudo, deleted},
        {pkexec, deleted},
        {sudo, carved},
        {pkexec, carved},
    };
    for (const auto& [variables, scan] : runs) {
        SCOPED_TRACE(variables.front().first + " --scan " + scan[1]);
        kvtest::TTempDir dir;
        const std::string home = dir.file("home");
        fs::create_directory(home);
        const std::string out = home + "/photos/card";
        std::string output;
        {
            const TEnvironment environment(variables);
            std::vector<std::string> arguments{KV_SOURCE_DIR "/resources/demo/images/demo.img"};
            arguments.insert(arguments.end(), scan.begin(), scan.end());
            arguments.insert(arguments.end(), {"--save", out, "--no-progress"});
            ASSERT_EQ(RunDriver(arguments, dir, output), 0) << output;
        }
        struct stat st {};
        ASSERT_EQ(::stat(home.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        ASSERT_EQ(::stat((home + "/photos").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kNobody);
        EXPECT_EQ(st.st_gid, kNoGroup);
        int files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(home + "/photos")) {
            ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, kNobody) << entry.path();
            EXPECT_EQ(st.st_gid, kNoGroup) << entry.path();
            if (S_ISREG(st.st_mode)) {
                ++files;
                EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << entry.path();
            } else {
                EXPECT_EQ(st.st_mode & 07777, 0777 & ~mask) << entry.path();
            }
        }
        EXPECT_GT(files, 0) << output;
    }
}

// Without a user it is run for, a run as root keeps what it makes.
TEST(KvRecoverAsRoot, WithoutAUserItsFilesStayRoots) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    kvtest::TTempDir dir;
    const std::string out = dir.file("out");
    std::string output;
    ASSERT_EQ(
        RunDriver({KV_SOURCE_DIR "/resources/demo/images/demo.img", "--save", out, "--no-progress"},
                  dir, output),
        0)
        << output;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        struct stat st {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << entry.path();
    }
}

// kvrecover (or, driver false, the program the arguments name) run by a
// plain user, as setpriv makes one of root.
int RunAsNobody(const std::vector<std::string>& arguments, const kvtest::TTempDir& dir,
                std::string& output, bool driver = true) {
    std::vector<std::string> args{"--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    if (driver) {
        args.push_back(KV_KVRECOVER);
    }
    args.insert(args.end(), arguments.begin(), arguments.end());
    return kvtest::RunToolOutput("setpriv", args, dir.file("nobody.out"), output);
}

// A medium the user may not open is named by its whole path, with the
// system's reason and what to do next: an image in a folder the user may
// not enter is there (not "does not exist"), and a disk the user may not
// read says so rather than "cannot open loop1".
TEST(KvRecoverAsAUser, RefusalsSayThePathTheReasonAndTheNextStep) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv";
    }
    kvtest::TTempDir dir;  // 0700, root's: nobody may not enter it
    const std::string image = dir.file("card.img");
    fs::copy_file(KV_SOURCE_DIR "/resources/demo/images/demo.img", image);
    std::string output;
    EXPECT_EQ(RunAsNobody({image, "--list"}, dir, output), 1) << output;
    if (output.find("setpriv") != std::string::npos) {
        GTEST_SKIP() << output;
    }
    EXPECT_NE(output.find("kvrecover: cannot open " + image +
                          ": Permission denied: the user may not enter a folder on its path"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("does not exist"), std::string::npos) << output;

    kvtest::TLoopDevice loop(image, dir, {"-r"});
    if (loop.device.empty()) {
        GTEST_SKIP() << "no loop device here";
    }
    EXPECT_EQ(RunAsNobody({loop.device, "--list"}, dir, output), 1) << output;
    EXPECT_NE(output.find("kvrecover: cannot open " + loop.device + ": Permission denied"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("run kvrecover as root"), std::string::npos) << output;
}

// A plain user recovers a card the user may not read: read access is asked
// for once for the whole run (pkexec a setuid stand-in that runs the helper
// built here), the files come out as a run as root saves them, and the card
// keeps no trace of it: no ACL entry for the user on its node.
TEST(KvRecoverAsAUser, ADiskReadThroughTheHelperKeepsNoRightForTheUser) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 ||
        ::access("/usr/bin/getfacl", X_OK) != 0) {
        GTEST_SKIP() << "needs root, setpriv and getfacl";
    }
    kvtest::TTempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    const std::string image = dir.file("card.img");
    fs::copy_file(KV_SOURCE_DIR "/resources/demo/images/demo.img", image);
    kvtest::TLoopDevice loop(image, dir, {"-r"});
    if (loop.device.empty()) {
        GTEST_SKIP() << "no loop device here";
    }
    const std::string bin = dir.file("bin");
    ASSERT_TRUE(kvtest::InstallStandInPkexec(bin, kNoGroup));
    fs::create_directory(dir.file("out"));
    ASSERT_EQ(::chown(dir.file("out").c_str(), kNobody, kNoGroup), 0);
    const std::string before = kvtest::NamedUserEntries(loop.device, dir);

    std::string output;
    EXPECT_EQ(RunAsNobody({"env", "PATH=" + bin + ":/usr/bin:/bin", KV_KVRECOVER, loop.device,
                           "--scan", "deleted", "--save", dir.file("out/card"), "--no-progress"},
                          dir, output, false),
              0)
        << output;
    const std::regex saved(R"(files_saved=(\d+))");
    std::smatch byUser;
    ASSERT_TRUE(std::regex_search(output, byUser, saved)) << output;
    const std::string calls = kvtest::ReadTextFile(bin + "/calls");
    EXPECT_EQ(calls, std::string(KV_GRANT_READ) + " " + loop.device + "\n");
    EXPECT_EQ(kvtest::NamedUserEntries(loop.device, dir), before);

    std::string asRoot;
    ASSERT_EQ(RunDriver({image, "--scan", "deleted", "--save", dir.file("root"), "--no-progress"},
                        dir, asRoot),
              0)
        << asRoot;
    std::smatch byRoot;
    ASSERT_TRUE(std::regex_search(asRoot, byRoot, saved)) << asRoot;
    EXPECT_EQ(byUser[1].str(), byRoot[1].str());
    EXPECT_NE(byUser[1].str(), "0");
}

}  // namespace
