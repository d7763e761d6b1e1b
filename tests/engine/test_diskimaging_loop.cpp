// A real block device with bad sectors: a loop device over a FUSE file whose
// reads or writes fail for 40 sectors. The system's cache reads whole pages
// and more, so a re-read through it would lose readable sectors next to the
// bad ones: the image must list exactly the 40 and hold every other byte.
// The cache also takes writes it cannot deliver: a restore must still see
// each failed write, and a copy writes past the cache. Needs root, FUSE, loop devices and the FUSE
// test tool; skipped elsewhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "disks/blockdevice.h"
#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "support/files.h"
#include "support/logcapture.h"
#include "support_diskfile.h"
#include "support_engine.h"
#include "support_mappedfile.h"
#include "support_spawn.h"

using namespace kv;
namespace fs = std::filesystem;

namespace test_diskimaging_loop {

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kDiskSize = 64 * kMiB;
// 40 sectors that do not start on a page boundary.
constexpr uint64_t kBadFirst = 10 * kMiB + 3 * 512;
constexpr uint64_t kBadEnd = kBadFirst + 40 * 512;
// 40 sectors that take no writes.
constexpr uint64_t kUnwritableFirst = 20 * kMiB + 5 * 512;
constexpr uint64_t kUnwritableEnd = kUnwritableFirst + 40 * 512;

using kvtest::spawn;

int waitExit(pid_t pid) {
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a program to its end; its first line of output, "" when it failed.
std::string runLine(const std::vector<std::string>& argv, const std::string& scratch) {
    if (waitExit(spawn(argv, scratch)) != 0) {
        return {};
    }
    const std::vector<uint8_t> out = kvtest::ReadWholeFile(scratch);
    const std::string text(out.begin(), out.end());
    return text.substr(0, text.find('\n'));
}

// Read requests the device completed so far, failed ones too, and the
// sectors they asked for (first and third fields of its stat).
struct TReadStat {
    int64_t requests = -1;
    int64_t sectors = -1;
};
TReadStat readsCompleted(const std::string& device) {
    std::ifstream in("/sys/block/" + fs::path(device).filename().string() + "/stat");
    TReadStat stat;
    int64_t merged = 0;
    in >> stat.requests >> merged >> stat.sectors;
    return stat;
}

// The FUSE file and the loop device over it, for the life of the object.
class TFailingLoopDevice {
public:
    TFailingLoopDevice(const kvtest::TTempDir& dir, const std::string& backing) {
#ifdef KV_FAILING_FUSE
        mountPoint_ = dir.file("mnt");
        fs::create_directory(mountPoint_);
        helper_ = spawn({KV_FAILING_FUSE, mountPoint_, backing, std::to_string(kBadFirst),
                         std::to_string(kBadEnd), std::to_string(kUnwritableFirst),
                         std::to_string(kUnwritableEnd)});
        const std::string file = mountPoint_ + "/disk.img";
        for (int i = 0; i < 100 && !mounted(file); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!mounted(file)) {
            why = "the FUSE file system did not come up";
            return;
        }
        device = runLine({"losetup", "--find", "--show", file}, dir.file("losetup.out"));
        if (device.empty()) {
            why = "no loop device could be attached";
        }
#else
        (void)dir;
        (void)backing;
        why = "the FUSE test tool was not built (no libfuse3)";
#endif
    }
    ~TFailingLoopDevice() {
        if (!device.empty()) {
            waitExit(spawn({"losetup", "-d", device}));
        }
        if (helper_ > 0) {
            waitExit(spawn({"fusermount3", "-u", mountPoint_}));
            if (waitExitWithin(helper_) < 0) {
                ::kill(helper_, SIGKILL);
                waitExit(helper_);
            }
        }
    }

    std::string device;
    std::string why;

private:
    static bool mounted(const std::string& file) {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == kDiskSize;
    }
    static int waitExitWithin(pid_t pid) {
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }

    std::string mountPoint_;
    pid_t helper_ = -1;
};

// Every byte of written is expected's, but those of [first, end), which are
// zeros.
void expectSameButZeros(std::span<const uint8_t> written, std::span<const uint8_t> expected,
                        uint64_t first, uint64_t end, const char* range) {
    ASSERT_EQ(written.size(), kDiskSize);
    ASSERT_EQ(expected.size(), kDiskSize);
    const uint64_t wrong = kvtest::FirstUnlike(written, expected, {{first, end}});
    if (wrong < written.size()) {
        const bool inRange = wrong >= first && wrong < end;
        FAIL() << "byte " << wrong << (inRange ? " of the " : " outside the ") << range;
    }
}

// At each progress report, whether the descriptor this process writes the
// device through is switched to direct transfers (its flags in fdinfo).
class TDescriptorWatch : public kvtest::TRecordingListener {
public:
    explicit TDescriptorWatch(std::string device) : device_(std::move(device)) {}
    bool RecoveryProgress(double percent) override {
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            if (fs::read_symlink(entry.path(), error) != device_ || error) {
                continue;
            }
            const int flags = descriptorFlags(entry.path().filename().string());
            if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) {
                ++looks;
                direct += (flags & O_DIRECT) != 0 ? 1 : 0;
            }
        }
        return kvtest::TRecordingListener::RecoveryProgress(percent);
    }

    int looks = 0;
    int direct = 0;

private:
    static int descriptorFlags(const std::string& fd) {
        std::ifstream info("/proc/self/fdinfo/" + fd);
        std::string key;
        std::string value;
        while (info >> key >> value) {
            if (key == "flags:") {
                return static_cast<int>(std::stoul(value, nullptr, 8));
            }
        }
        return -1;
    }

    std::string device_;
};

// Each test's backing file and the failing loop device over it.
class ImagingLoopDevice : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || !fs::exists("/dev/fuse") || !fs::exists("/dev/loop-control")) {
            GTEST_SKIP() << "needs root, /dev/fuse and loop devices";
        }
        backing_ = dir_.file("backing.bin");
    }

    // Makes the backing file (a pattern, or zeros) and the loop device over
    // it; false (with the reason in why_) when the device could not be made.
    bool attach(bool pattern) {
        kvtest::MakeDiskFile(backing_, kDiskSize, pattern);
        loop_ = std::make_unique<TFailingLoopDevice>(dir_, backing_);
        why_ = loop_->why;
        return !loop_->device.empty();
    }
    const std::string& device() const { return loop_->device; }
    std::string deviceName() const { return fs::path(device()).filename().string(); }

    kvtest::TTempDir dir_;
    std::string backing_;
    std::string why_;

private:
    std::unique_ptr<TFailingLoopDevice> loop_;
};

}  // namespace

TEST_F(ImagingLoopDevice, OnlyTheUnreadableSectorsAreListedAndZeroFilled) {
    if (!attach(true)) {
        GTEST_SKIP() << why_;
    }
    TMacDisk disk(deviceName());
    ASSERT_EQ(disk.getSize(), static_cast<int64_t>(kDiskSize));
    disk.setAutoAddBadBlocks(true);
    disk.setAutoSkipBadBlocks(true);
    disk.setFastSkipBadBlocks(false);
    TRecovery engine;
    const std::string image = dir_.file("disk.img");

    EXPECT_TRUE(engine.doCreateImageFile(&disk, image));

    TBadBlockMan* list = disk.badBlocks();
    ASSERT_EQ(list->getCount(), 1);
    EXPECT_EQ(list->getEntry(0)->fromBlock, static_cast<int64_t>(kBadFirst / 512));
    EXPECT_EQ(list->getEntry(0)->toBlock, static_cast<int64_t>(kBadEnd / 512 - 1));
    const kvtest::TMappedFile bytes(image);
    const kvtest::TMappedFile original(backing_);
    expectSameButZeros(bytes.bytes(), original.bytes(), kBadFirst, kBadEnd, "bad range");
    // GNU ddrescue in direct mode, where it is installed, rescues the same.
    const std::string rescued = dir_.file("ddrescue.img");
    if (waitExit(spawn(
            {"ddrescue", "-d", "-b", "512", device(), rescued, dir_.file("ddrescue.map")})) == 0) {
        EXPECT_TRUE(kvtest::SameFileBytes(rescued, image)) << "differs from ddrescue -d";
    }
}

// A file's last partial sector beside the bad ones is read alone, on a disk
// that has met no failure yet: the system's cache fails its whole page, the
// sector itself reads. Each of the sectors around the bad range comes back
// whole, on its own and through the engine's read cache.
TEST_F(ImagingLoopDevice, SectorsBesideTheBadOnesReadAlone) {
    if (!attach(true)) {
        GTEST_SKIP() << why_;
    }
    const kvtest::TMappedFile backing(backing_);
    const std::span<const uint8_t> original = backing.bytes();
    ASSERT_EQ(original.size(), kDiskSize);
    const std::string name = deviceName();
    std::vector<uint64_t> sectors;
    for (uint64_t s = kBadFirst / 512 - 16; s < kBadEnd / 512 + 16; ++s) {
        if (s < kBadFirst / 512 || s >= kBadEnd / 512) {
            sectors.push_back(s);
        }
    }
    for (const bool cached : {false, true}) {
        for (const uint64_t sector : sectors) {
            SCOPED_TRACE(std::to_string(sector) + (cached ? " through the cache" : ""));
            TMacDisk disk(name);
            disk.setAutoAddBadBlocks(true);
            disk.setAutoSkipBadBlocks(true);
            TCachedDisk cache(&disk, 4194304, 262144);
            TDisk& reader = cached ? static_cast<TDisk&>(cache) : disk;
            ASSERT_TRUE(reader.open(false));
            std::vector<uint8_t> tail(179);
            EXPECT_TRUE(reader.read(tail.size(), tail.data(), sector * 512));
            EXPECT_TRUE(std::equal(tail.begin(), tail.end(), original.begin() + sector * 512));
            EXPECT_TRUE(reader.lastReadWasClean());
            reader.close();
        }
    }
}

TEST_F(ImagingLoopDevice, RestoreOntoUnwritableSectorsFailsAndWritesTheRest) {
    const std::string image = dir_.file("restore.img");
    kvtest::MakeDiskFile(image, kDiskSize, true);
    if (!attach(false)) {
        GTEST_SKIP() << why_;
    }
    TMacDisk disk(deviceName());
    ASSERT_EQ(disk.getSize(), static_cast<int64_t>(kDiskSize));
    TRecovery engine;

    EXPECT_FALSE(engine.doRestoreImageFile(&disk, image));

    EXPECT_GT(disk.getErrorCounter(), 0);
    const kvtest::TMappedFile written(backing_);
    const kvtest::TMappedFile expected(image);
    expectSameButZeros(written.bytes(), expected.bytes(), kUnwritableFirst, kUnwritableEnd,
                       "unwritable range");
}

// Imaging a failing disk asks the device for about as much as GNU ddrescue
// in direct mode does (at most twice its read requests) and for the disk's
// sectors little more than once: the runs are 64 KiB, and only the failed
// one is read again, sector by sector. The image stays exact (see above).
TEST_F(ImagingLoopDevice, ReadRequestsStayWithinTwiceThoseOfDdrescue) {
    if (!attach(true)) {
        GTEST_SKIP() << why_;
    }
    TMacDisk disk(deviceName());
    TRecovery engine;
    const TReadStat before = readsCompleted(device());
    ASSERT_GE(before.requests, 0);
    EXPECT_TRUE(engine.doCreateImageFile(&disk, dir_.file("disk.img")));
    const TReadStat after = readsCompleted(device());
    const int64_t ours = after.requests - before.requests;
    ASSERT_EQ(disk.badBlocks()->getCount(), 1);
    EXPECT_EQ(disk.badBlocks()->getEntry(0)->toBlock - disk.badBlocks()->getEntry(0)->fromBlock,
              39);
    EXPECT_LE(after.sectors - before.sectors, static_cast<int64_t>(kDiskSize / 512 * 12 / 10));

    if (waitExit(spawn({"ddrescue", "-d", "-b", "512", device(), dir_.file("ddrescue.img"),
                        dir_.file("ddrescue.map")})) != 0) {
        GTEST_SKIP() << "GNU ddrescue is not installed; imaging read " << ours << " times";
    }
    const int64_t theirs = readsCompleted(device()).requests - after.requests;
    std::cout << "read requests: imaging " << ours << ", ddrescue -d " << theirs << "\n";
    EXPECT_LE(ours, 2 * theirs);
}

// A copy onto a real block device writes past the system's cache: while it
// runs, the descriptor it writes through is switched to direct transfers,
// and every byte arrives. Whether the copy tells the blocks a device refuses
// is shown on the file-backed disks (test_diskcopy.cpp): a loop device over
// the failing FUSE file cannot show it, as the loop driver may complete a
// write the file refused (seen under load: a copy that reported success with
// 40 blocks and their neighbours not written).
TEST_F(ImagingLoopDevice, CopyOntoABlockDeviceWritesPastTheSystemCache) {
    const std::string sourceFile = dir_.file("source.img");
    kvtest::MakeDiskFile(sourceFile, kDiskSize, true);
    kvtest::MakeDiskFile(backing_, kDiskSize, false);
    const std::string device =
        runLine({"losetup", "--find", "--show", backing_}, dir_.file("losetup.out"));
    if (device.empty()) {
        GTEST_SKIP() << "no loop device could be attached";
    }
    TImageDisk source(sourceFile);
    TMacDisk target(fs::path(device).filename().string());
    // Each look at the clock a second later: a progress report per chunk.
    kvtest::TManualClock clock;
    clock.step = 1000000;
    TRecovery engine(clock.clock());
    TDescriptorWatch watch(device);
    engine.setListener(&watch);

    const bool copied = engine.doCopyDisk(&source, &target);
    waitExit(spawn({"losetup", "-d", device}));

    EXPECT_TRUE(copied);
    EXPECT_GT(watch.looks, 0);
    EXPECT_EQ(watch.direct, watch.looks) << "written through the cache";
    EXPECT_TRUE(kvtest::SameFileBytes(backing_, sourceFile));
}

}  // namespace test_diskimaging_loop
