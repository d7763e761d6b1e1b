// Read access through pkexec: what the helper accepts as a request, the
// command the program hands pkexec, and the helper itself opening a real
// loop device and handing the descriptor over, with nothing left on the node.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "foundation/environment.h"
#include "platform/descriptorpass.h"
#include "platform/launcher.h"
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
        // What the caller wrote is told with its control bytes escaped.
        {{"/dev/sd\nb\x1b[2J"}, "1000", "\"/dev/sd\\nb\\x1b[2J\" is not a device node"},
        {{"/dev/sdb"}, "1\x1b[2J", "PKEXEC_UID \"1\\x1b[2J\" is not a user number"},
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
}

TEST(ReadAccess, OnlyABlockDeviceNodeItselfIsTaken) {
    kvtest::TTempDir dir;
    std::ofstream(dir.file("plain")) << std::string(4096, 'p');
    std::string problem;
    EXPECT_FALSE(LookAtBlockDeviceNode(dir.file("plain"), problem));
    EXPECT_NE(problem.find("is not a block device"), std::string::npos) << problem;
    EXPECT_FALSE(LookAtBlockDeviceNode("/dev/null", problem));
    EXPECT_FALSE(LookAtBlockDeviceNode(dir.file("missing\x1b"), problem));
    EXPECT_NE(problem.find("missing\\x1b: No such file"), std::string::npos) << problem;
    kvtest::TLoopDevice loop(dir.file("plain"), dir, {"-r"});
    if (loop.device.empty()) {
        GTEST_SKIP() << "no loop device here";
    }
    const auto seen = LookAtBlockDeviceNode(loop.device, problem);
    ASSERT_TRUE(seen) << problem;
    struct stat st {};
    ASSERT_EQ(::lstat(loop.device.c_str(), &st), 0);
    EXPECT_EQ(seen->device, st.st_dev);
    EXPECT_EQ(seen->inode, st.st_ino);
    std::filesystem::create_symlink(loop.device, dir.file("link"));
    EXPECT_FALSE(LookAtBlockDeviceNode(dir.file("link"), problem));
}

// Installed, pkexec runs the helper (the path the polkit action names); run
// from the build folder, the helper built there; elsewhere nothing.
TEST(ReadAccess, CommandUsesTheHelperThereIs) {
    kvtest::TTempDir dir;
    EXPECT_EQ(ReadAccessCommand(dir.path(), "/dev/sdb"), std::vector<std::string>{});
    EXPECT_EQ(ReadAccessCommand("", "/dev/sdb"), std::vector<std::string>{});
    const std::string helper = dir.file("libexec/kestralvinox/kestralvinox-grant-read");
    std::filesystem::create_directories(dir.file("libexec/kestralvinox"));
    std::ofstream(helper) << "#!/bin/sh\n";
    // Not executable: not a helper.
    ::chmod(helper.c_str(), 0644);
    EXPECT_EQ(ReadAccessCommand(dir.path(), "/dev/sdb"), std::vector<std::string>{});
    ::chmod(helper.c_str(), 0755);
    EXPECT_EQ(ReadAccessCommand(dir.path() + "/", "/dev/sdb"),
              (std::vector<std::string>{helper, "/dev/sdb"}));
    // This test program runs from the build folder.
    EXPECT_EQ(ReadAccessCommand(GetBundleDir(), "/dev/sdb"),
              (std::vector<std::string>{KV_GRANT_READ, "/dev/sdb"}));
}

// The helper opens nothing but a block device node itself: checked on the
// descriptor it opened, never through a link, whatever was looked at before.
TEST(ReadAccess, HandOverTakesOnlyABlockDeviceOpenedWithoutALink) {
    kvtest::TTempDir dir;
    std::ofstream(dir.file("plain")) << std::string(4096, 'p');
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    std::string problem;
    EXPECT_FALSE(HandOverReadAccess({dir.file("plain"), 1}, {}, ends[1], problem));
    EXPECT_NE(problem.find("is not a block device"), std::string::npos) << problem;
    const int file = ::open(dir.file("plain").c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_FALSE(HandOverReadAccess({"/dev/null", 1}, {}, file, problem));
    EXPECT_NE(problem.find("no socket"), std::string::npos) << problem;
    ::close(file);
    kvtest::TLoopDevice loop(dir.file("plain"), dir, {"-r"});
    if (!loop.device.empty()) {
        const auto seen = LookAtBlockDeviceNode(loop.device, problem);
        ASSERT_TRUE(seen) << problem;
        std::filesystem::create_symlink(loop.device, dir.file("link"));
        EXPECT_FALSE(HandOverReadAccess({dir.file("link"), 1}, *seen, ends[1], problem));
        EXPECT_NE(problem.find("Too many levels of symbolic links"), std::string::npos) << problem;
        // A node of the same disk, but not the one looked at.
        struct stat st {};
        ASSERT_EQ(::stat(loop.device.c_str(), &st), 0);
        ASSERT_EQ(::mknod(dir.file("twin").c_str(), S_IFBLK | 0600, st.st_rdev), 0);
        EXPECT_FALSE(HandOverReadAccess({dir.file("twin"), 1}, *seen, ends[1], problem));
        EXPECT_NE(problem.find("is another node than the one looked at"), std::string::npos)
            << problem;
        ASSERT_TRUE(HandOverReadAccess({loop.device, 1}, *seen, ends[1], problem)) << problem;
    }
    ::close(ends[1]);
    // Only the one descriptor handed over is there.
    const int received = ReceiveDescriptor(ends[0]);
    ::close(ends[0]);
    EXPECT_EQ(received >= 0, !loop.device.empty());
    if (received >= 0) {
        struct stat st {};
        ASSERT_EQ(::fstat(received, &st), 0);
        EXPECT_TRUE(S_ISBLK(st.st_mode));
        ::close(received);
    }
}

// A FIFO swapped in where the block device node was looked at (only root
// can make one in /dev, but a helper run by polkit must not hang): the open
// does not wait for a writer, and the FIFO is refused.
TEST(ReadAccess, HandOverNeverWaitsOnAFifoSwappedInAfterTheLook) {
    kvtest::TTempDir dir;
    std::ofstream(dir.file("plain")) << std::string(4096, 'p');
    kvtest::TLoopDevice loop(dir.file("plain"), dir, {"-r"});
    if (loop.device.empty()) {
        GTEST_SKIP() << "no loop device here";
    }
    std::string problem;
    const auto seen = LookAtBlockDeviceNode(loop.device, problem);
    ASSERT_TRUE(seen) << problem;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EXIT(
        {
            ::alarm(20);
            int ends[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
                std::_Exit(2);
            }
            std::string refused;
            const bool handed = HandOverReadAccess({fifo, 1}, *seen, ends[1], refused);
            std::_Exit(!handed && refused.find("is not a block device") != std::string::npos ? 0
                                                                                             : 3);
        },
        testing::ExitedWithCode(0), "");
}

// The helper built, run as pkexec runs it: refuses what is not a block
// device node itself (a character device, a link in /dev to a disk) and a
// standard output that is no socket; for a loop device, hands over a
// read-only descriptor of it and changes nothing on the node (no ACL entry
// for the user, who reads only through the descriptor).
TEST(ReadAccess, HelperHandsOverAReadOnlyDescriptorOfTheNodeNamed) {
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
    // A path that would clear the terminal is told escaped.
    EXPECT_EQ(kvtest::RunToolOutput("env", {"PKEXEC_UID=12345", KV_GRANT_READ, "/dev/a\n\x1b[2J"},
                                    dir.file("out"), output),
              1);
    EXPECT_NE(output.find("\"/dev/a\\n\\x1b[2J\" is not a device node"), std::string::npos)
        << output;
    EXPECT_EQ(output.find('\x1b'), std::string::npos) << output;

    std::ofstream(dir.file("disk.img")) << std::string(4096, 'd');
    kvtest::TLoopDevice loop(dir.file("disk.img"), dir);
    if (loop.device.empty()) {
        GTEST_SKIP() << "no loop device here";
    }
    // Its output a file, not the program's socket: nothing is opened.
    EXPECT_EQ(kvtest::RunToolOutput("env", {"PKEXEC_UID=12345", KV_GRANT_READ, loop.device},
                                    dir.file("out"), output),
              1);
    EXPECT_NE(output.find("no socket"), std::string::npos) << output;

    TSpawnLauncher launcher;
    int descriptor = -1;
    // /dev/stdin is a link to the disk here.
    TLaunchResult r = launcher.runReceivingDescriptor(
        {"sh", "-c", "exec env PKEXEC_UID=12345 \"$0\" /dev/stdin < \"$1\"", KV_GRANT_READ,
         loop.device},
        60, descriptor);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(descriptor, -1);

    r = launcher.runReceivingDescriptor({"env", "PKEXEC_UID=12345", KV_GRANT_READ, loop.device}, 60,
                                        descriptor);
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(r.exitStatus, 0);
    ASSERT_GE(descriptor, 0);
    struct stat handed {};
    struct stat node {};
    ASSERT_EQ(::fstat(descriptor, &handed), 0);
    ASSERT_EQ(::stat(loop.device.c_str(), &node), 0);
    EXPECT_TRUE(S_ISBLK(handed.st_mode));
    EXPECT_EQ(handed.st_rdev, node.st_rdev);
    EXPECT_EQ(::fcntl(descriptor, F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(::fcntl(descriptor, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0);
    char bytes[16] = {};
    EXPECT_EQ(::pread(descriptor, bytes, sizeof(bytes), 0), 16);
    EXPECT_EQ(std::string(bytes, 16), std::string(16, 'd'));
    ::close(descriptor);
    if (::access("/usr/bin/getfacl", X_OK) == 0) {
        ASSERT_EQ(
            kvtest::RunToolOutput("getfacl", {"-n", "-p", loop.device}, dir.file("out"), output), 0)
            << output;
        EXPECT_EQ(output.find("user:12345"), std::string::npos) << output;
    }
}

}  // namespace
