// Read access to a disk the user may not read, for real: a loop device whose
// opens are refused to the program, pkexec a stand-in that runs the
// read-access helper built here as pkexec would, and the helper opening the
// node. Needs root and loop devices; skipped elsewhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "disks/blockdevice.h"
#include "support/files.h"
#include "support/loopdevice.h"
#include "support/readaccess.h"
#include "support/tempdir.h"

using namespace kv;
namespace fs = std::filesystem;

namespace {

// The system's descriptor layer, except that read opens of one node are
// refused as they are to a user without read access.
class TRefusingIO : public TLinuxBlockDeviceIO {
public:
    std::string refused;
    int open(const std::string& path, bool writeAccess) override {
        return path == refused ? -EACCES : TLinuxBlockDeviceIO::open(path, writeAccess);
    }
};

// PATH with a folder in front for the life of the object.
class TPathInFront {
public:
    explicit TPathInFront(const std::string& folder) : old_(std::getenv("PATH")) {
        ::setenv("PATH", (folder + ":" + old_).c_str(), 1);
    }
    ~TPathInFront() { ::setenv("PATH", old_.c_str(), 1); }
    TPathInFront(const TPathInFront&) = delete;
    TPathInFront& operator=(const TPathInFront&) = delete;

private:
    std::string old_;
};

// How many of this process's descriptors have the node open.
int descriptorsOf(const std::string& node) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error) == node) {
            ++count;
        }
    }
    return count;
}

}  // namespace

// The program reads the whole disk through the descriptor the helper handed
// over, and once the disk is closed nothing of the access is left: no entry
// for a user on the node, no descriptor of it.
TEST(ReadAccessLoop, ADiskOpenedThroughTheHelperLeavesNothingOnItsNode) {
    if (::geteuid() != 0 || !fs::exists("/dev/loop-control") ||
        ::access("/usr/bin/getfacl", X_OK) != 0) {
        GTEST_SKIP() << "needs root, loop devices and getfacl";
    }
    kvtest::TTempDir dir;
    std::vector<uint8_t> bytes(1 << 20);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 512);
    }
    kvtest::WriteFile(dir.file("disk.img"), bytes);
    kvtest::TLoopDevice loop(dir.file("disk.img"), dir, {"-r"});
    if (loop.device.empty()) {
        GTEST_SKIP() << "no loop device here";
    }
    const std::string before = kvtest::NamedUserEntries(loop.device, dir);

    // pkexec as it runs a program: as administrator, telling it who asked.
    const std::string bin = dir.file("bin");
    ASSERT_TRUE(kvtest::InstallStandInPkexec(bin, 0));
    const TPathInFront path(bin);

    auto platform = std::make_shared<TPlatform>(*MakeSystemPlatform());
    auto io = std::make_shared<TRefusingIO>();
    platform->io = io;
    struct stat node {};
    ASSERT_EQ(::stat(loop.device.c_str(), &node), 0);
    {
        TMacDisk disk(fs::path(loop.device).filename().string(), platform);
        ASSERT_EQ(disk.getBlockCount() * disk.getBlockSize(), bytes.size());
        disk.listedDevice = node.st_rdev;
        io->refused = loop.device;

        EXPECT_TRUE(disk.open(false)) << disk.openRefusal();
        std::vector<uint8_t> read(bytes.size());
        EXPECT_TRUE(disk.readBlocks(static_cast<uint32_t>(disk.getBlockCount()), read.data(), 0));
        EXPECT_TRUE(read == bytes);
        disk.close();
        EXPECT_EQ(descriptorsOf(loop.device), 0);
    }
    const std::string calls = kvtest::ReadTextFile(bin + "/calls");
    EXPECT_NE(calls.find("kestralvinox-grant-read " + loop.device + "\n"), std::string::npos)
        << calls;
    const std::string after = kvtest::NamedUserEntries(loop.device, dir);
    EXPECT_EQ(after, before);
    if (after != before) {
        // What an older build left: taken away again, as the node outlives
        // the loop device.
        std::string output;
        const std::vector<std::string> remove =
            before.empty()
                ? std::vector<std::string>{"-b", loop.device}
                : std::vector<std::string>{"-x", "u:" + std::to_string(::getuid()), loop.device};
        kvtest::RunToolOutput("setfacl", remove, dir.file("setfacl.out"), output);
    }
}
