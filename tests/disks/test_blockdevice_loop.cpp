// The real thing, where the machine allows it: a partitioned image made by
// sfdisk (tests/fixtures/partitions/mbr_basic.img) attached to a loop device
// is listed with its partitions, and reading the device and a partition
// through TMacDisk gives the image's bytes. Needs root and loop devices;
// skipped elsewhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "disks/blockdevice.h"
#include "disks/support_disks.h"
#include "support/fixtures.h"

using namespace kv;
namespace fs = std::filesystem;

namespace {

// Runs a program with an argument vector; its exit status and standard output.
int runCapture(const std::vector<std::string>& argv, std::string& out) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    out.clear();
    if (rc == 0) {
        char buf[256];
        ssize_t n;
        while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) {
            out.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(pipeFds[0]);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A loop device attached to a file for the life of the object.
class TLoopDevice {
public:
    explicit TLoopDevice(const std::string& image) {
        std::string out;
        if (runCapture({"losetup", "-fP", "--show", image}, out) == 0) {
            device = out.substr(0, out.find('\n'));
        }
    }
    ~TLoopDevice() {
        if (!device.empty()) {
            std::string out;
            runCapture({"losetup", "-d", device}, out);
        }
    }
    std::string device;
};

bool waitFor(const fs::path& path) {
    for (int i = 0; i < 40; ++i) {
        if (fs::exists(path)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

struct TListedPartition {
    int number;
    uint64_t start;
    uint64_t size;
    std::string type;
};

// The partitions as sfdisk listed them when it made the image.
std::vector<TListedPartition> sfdiskListing() {
    std::vector<TListedPartition> result;
    const std::string text = kvtest::FixtureText("partitions", "mbr_basic.sfdisk");
    const std::regex line(R"(img(\d+) : start=\s*(\d+), size=\s*(\d+), type=(\w+))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
         it != std::sregex_iterator(); ++it) {
        result.push_back(
            {std::stoi((*it)[1]), std::stoull((*it)[2]), std::stoull((*it)[3]), (*it)[4]});
    }
    return result;
}

// Reads the whole disk through its public block read.
std::vector<uint8_t> readAll(TDisk& disk, uint64_t blocks) {
    std::vector<uint8_t> bytes(blocks * disk.getBlockSize());
    const uint32_t chunk = 1024;
    for (uint64_t b = 0; b < blocks; b += chunk) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(chunk, blocks - b));
        EXPECT_TRUE(disk.readBlocks(n, bytes.data() + b * disk.getBlockSize(), b));
    }
    return bytes;
}

}  // namespace

TEST(MacDiskLoop, AttachedImageIsListedAndReadsAsTheImage) {
    if (::getuid() != 0 || !fs::exists("/dev/loop-control")) {
        GTEST_SKIP() << "needs root and loop devices (/dev/loop-control)";
    }
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackFixture("partitions", "mbr_basic.img", dir);
    ASSERT_FALSE(image.empty());
    // Recognisable bytes in the primary partitions, so that a read from a
    // wrong offset shows.
    const auto listing = sfdiskListing();
    ASSERT_EQ(listing.size(), 6u);
    {
        std::vector<uint8_t> bytes = kvtest::ReadWholeFile(image);
        for (const auto& p : listing) {
            if (p.number > 3) {
                continue;
            }
            for (uint64_t s = p.start; s < p.start + p.size; ++s) {
                for (uint64_t i = 0; i < 512; ++i) {
                    bytes[s * 512 + i] = kvtest::PatternByte(s, i);
                }
            }
        }
        kvtest::WriteFile(image, bytes);
    }

    TLoopDevice loop(image);
    if (loop.device.empty()) {
        GTEST_SKIP() << "losetup could not attach the image here";
    }
    const std::string name = fs::path(loop.device).filename().string();
    const fs::path firstPartition = fs::path("/sys/block") / name / (name + "p1");
    if (!waitFor(firstPartition)) {
        // Some kernels in containers do not scan at attach time; ask again.
        std::string out;
        runCapture({"partx", "-a", loop.device}, out);
        if (!waitFor(firstPartition) || !waitFor(loop.device + "p1")) {
            GTEST_SKIP() << "the kernel published no partitions of " << loop.device;
        }
    }

    ::unsetenv("KVTESTROOT");
    TMacDiskManager manager;
    manager.scanForDisks();
    manager.scanForPartitions();
    TDisk* disk = manager.findDiskByPath(loop.device);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->getDiskType(), TDiskType::Removable);
    EXPECT_EQ(disk->getBlockSize(), 512u);
    EXPECT_EQ(disk->getBlockCount(), 16384u);
    ASSERT_EQ(disk->getPartitionCount(), static_cast<int>(listing.size()));
    for (const auto& p : listing) {
        SCOPED_TRACE(p.number);
        TDisk* part = manager.findDiskByPath(loop.device + "p" + std::to_string(p.number));
        ASSERT_NE(part, nullptr);
        EXPECT_EQ(part->parentDisk(), disk);
        EXPECT_EQ(part->parentBaseBlock(), static_cast<int64_t>(p.start));
        if (p.type != "5") {  // the kernel shows an extended partition as 2 sectors
            EXPECT_EQ(part->getBlockCount(), p.size);
        }
    }

    const std::vector<uint8_t> expected = kvtest::ReadWholeFile(image);
    ASSERT_TRUE(disk->open(false));
    EXPECT_TRUE(readAll(*disk, disk->getBlockCount()) == expected);
    disk->close();

    TDisk* p2 = manager.findDiskByPath(loop.device + "p2");
    ASSERT_NE(p2, nullptr);
    ASSERT_TRUE(p2->open(false));
    const std::vector<uint8_t> p2Bytes = readAll(*p2, p2->getBlockCount());
    EXPECT_TRUE(std::equal(p2Bytes.begin(), p2Bytes.end(), expected.begin() + 4096 * 512));
    p2->close();
}
