// Read access through pkexec: what the helper accepts as a request, the
// command the program hands pkexec, and the helper itself granting a
// read-only ACL entry on a real loop device.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/readaccess.h"
#include "support/files.h"
#include "support/loopdevice.h"
#include "support/tempdir.h"

using namespace kv;

namespace {

TEST(ReadAccess, AcceptsOneKernelDeviceNodeForTheUserWhoRanPkexec) {
    const struct {
        std::vector<std::string> args;
        const char* uid;
        const char* problem;  // nullptr: accepted
    } cases[] = {
        {{"/dev/sdb"}, "1000", nullptr},
        {{"/dev/nvme0n1p2"}, "0", nullptr},
        {{"/dev/dm-0"}, "4294967294", nullptr},
        {{}, "1000", "give one device"},
        {{"/dev/sdb", "/dev/sdc"}, "1000", "give one device"},
        {{"/dev/sdb"}, nullptr, "run through pkexec"},
        {{"/dev/sdb"}, "", "is not a user number"},
        {{"/dev/sdb"}, "-1", "is not a user number"},
        {{"/dev/sdb"}, "4294967295", "is not a user number"},
        {{"/dev/sdb"}, "99999999999", "is not a user number"},
        {{"/dev/sdb"}, "1000x", "is not a user number"},
        {{"/etc/shadow"}, "1000", "is not a device node in /dev"},
        {{"/dev/../etc/shadow"}, "1000", "is not a device node in /dev"},
        {{"/dev/disk/by-id/x"}, "1000", "is not a device node in /dev"},
        {{"/dev/.."}, "1000", "is not a device node in /dev"},
        {{"/dev/"}, "1000", "is not a device node in /dev"},
        {{"/dev/sd b"}, "1000", "is not a device node in /dev"},
        {{"-m"}, "1000", "is not a device node in /dev"},
        {{"dev/sdb"}, "1000", "is not a device node in /dev"},
    };
    for (const auto& c : cases) {
        std::string problem;
        const auto request = ParseReadAccessRequest(c.args, c.uid, problem);
        const std::string what =
            (c.args.empty() ? "(none)" : c.args.front()) + " uid " + (c.uid ? c.uid : "(unset)");
        if (c.problem == nullptr) {
            ASSERT_TRUE(request) << what << ": " << problem;
            EXPECT_EQ(request->device, c.args.front());
            EXPECT_EQ(std::to_string(request->uid), c.uid);
        } else {
            EXPECT_FALSE(request) << what;
            EXPECT_NE(problem.find(c.problem), std::string::npos) << what << ": " << problem;
        }
    }
    EXPECT_EQ(ReadAccessAclCommand({"/dev/sdb", 1000}),
              (std::vector<std::string>{"/usr/bin/setfacl", "-m", "u:1000:r", "/dev/sdb"}));
}

TEST(ReadAccess, OnlyABlockDeviceNodeItselfIsTaken) {
    kvtest::TTempDir dir;
    std::ofstream(dir.file("plain")) << std::string(4096, 'p');
    std::string problem;
    EXPECT_FALSE(IsBlockDeviceNode(dir.file("plain"), problem));
    EXPECT_NE(problem.find("is not a block device"), std::string::npos) << problem;
    EXPECT_FALSE(IsBlockDeviceNode("/dev/null", problem));
    EXPECT_FALSE(IsBlockDeviceNode(dir.file("missing"), problem));
    EXPECT_NE(problem.find("No such file"), std::string::npos) << problem;
    kvtest::TLoopDevice loop(dir.file("plain"), dir, {"-r"});
    if (loop.device.empty()) {
        GTEST_SKIP() << "no loop device here";
    }
    EXPECT_TRUE(IsBlockDeviceNode(loop.device, problem)) << problem;
    std::filesystem::create_symlink(loop.device, dir.file("link"));
    EXPECT_FALSE(IsBlockDeviceNode(dir.file("link"), problem));
}

// Installed, pkexec runs the helper (the path the polkit action names);
// from a build folder, setfacl itself.
TEST(ReadAccess, CommandUsesTheInstalledHelperWhenThereIsOne) {
    kvtest::TTempDir dir;
    const std::vector<std::string> setfacl{"/usr/bin/setfacl", "-m", "u:1000:r", "/dev/sdb"};
    EXPECT_EQ(ReadAccessCommand(dir.path(), "/dev/sdb", 1000), setfacl);
    EXPECT_EQ(ReadAccessCommand("", "/dev/sdb", 1000), setfacl);
    const std::string helper = dir.file("libexec/kestralvinox/kestralvinox-grant-read");
    std::filesystem::create_directories(dir.file("libexec/kestralvinox"));
    std::ofstream(helper) << "#!/bin/sh\n";
    // Not executable: not a helper.
    ::chmod(helper.c_str(), 0644);
    EXPECT_EQ(ReadAccessCommand(dir.path(), "/dev/sdb", 1000), setfacl);
    ::chmod(helper.c_str(), 0755);
    EXPECT_EQ(ReadAccessCommand(dir.path() + "/", "/dev/sdb", 1000),
              (std::vector<std::string>{helper, "/dev/sdb"}));
}

// The helper built: refuses what is not a block device node without running
// setfacl, and gives the pkexec user read access, and only read access, to a
// loop device.
TEST(ReadAccess, HelperGrantsReadOnlyAccessToTheNodeNamed) {
    kvtest::TTempDir dir;
    std::string output;
    EXPECT_EQ(kvtest::RunToolOutput("env", {"PKEXEC_UID=12345", KV_GRANT_READ, "/dev/null"},
                                    dir.file("out"), output),
              1);
    EXPECT_NE(output.find("/dev/null is not a block device"), std::string::npos) << output;
    EXPECT_EQ(kvtest::RunToolOutput("env", {"-u", "PKEXEC_UID", KV_GRANT_READ, "/dev/null"},
                                    dir.file("out"), output),
              1);
    EXPECT_NE(output.find("run through pkexec"), std::string::npos) << output;

    std::ofstream(dir.file("disk.img")) << std::string(4096, 'd');
    kvtest::TLoopDevice loop(dir.file("disk.img"), dir);
    if (loop.device.empty() || ::access("/usr/bin/setfacl", X_OK) != 0) {
        GTEST_SKIP() << "no loop device or no setfacl here";
    }
    ASSERT_EQ(kvtest::RunToolOutput("env", {"PKEXEC_UID=12345", KV_GRANT_READ, loop.device},
                                    dir.file("out"), output),
              0)
        << output;
    ASSERT_EQ(kvtest::RunToolOutput("getfacl", {"-n", "-p", loop.device}, dir.file("out"), output),
              0)
        << output;
    EXPECT_NE(output.find("user:12345:r--"), std::string::npos) << output;
    // Taken away again: the node outlives the loop device.
    kvtest::RunToolOutput("setfacl", {"-x", "u:12345", loop.device}, dir.file("out"), output);
}

}  // namespace
