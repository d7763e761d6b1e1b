// The Linux layer on its own: the mount and swap tables, the sysfs
// enumeration of the fixture machine, partition offsets, name order and the
// program launcher.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/fake_platform.h"
#include "platform/launcher.h"
#include "platform/mounttable.h"
#include "platform/sysfs.h"
#include "platform/udev.h"

using namespace kv;
using kvtest::SysfsFixture;

namespace {

// Checks the Linux platform layer from parsing up to device lists and child processes. The table,
// enumeration and partition tests read a fixed fixture tree, so they can expect exact names, sizes
// and device numbers. Tests that depend on the running machine check only general properties, and
// skip when the block device list or the udev monitor is not available. Launcher tests start real
// programs. ASSERT guards come before indexing or pointer use, because a failed EXPECT would let
// the test run on into a bad access.
const TBlockDeviceInfo* byName(const std::vector<TBlockDeviceInfo>& list, const std::string& n) {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& d) { return d.name == n; });
    return it == list.end() ? nullptr : &*it;
}

// Each call builds its own fake block I/O and launcher, so calls made through them in one test
// leave nothing behind in another's fakes.
std::shared_ptr<TPlatform> fixture() {
    return kvtest::FixturePlatform(std::make_shared<kvtest::TFakeBlockIO>(),
                                   std::make_shared<kvtest::TFakeLauncher>());
}

}  // namespace

TEST(MountTable, ReadsDeviceNumbersAndUnescapesNames) {
    const auto table = ReadMountTable(SysfsFixture("mountinfo"));
    ASSERT_EQ(table.size(), 7u);
    // The source column says /dev/root, which does not name the partition, so the device number
    // 8:1 is what ties this mount to sda1.
    EXPECT_EQ(table[2].device, makedev(8, 1));
    EXPECT_EQ(table[2].mountPoint, "/");
    EXPECT_EQ(table[2].source, "/dev/root");
    EXPECT_EQ(table[2].fsType, "ext4");
    EXPECT_EQ(table[4].mountPoint, "/srv/my home");
    EXPECT_EQ(table[5].mountPoint, "/media/KV STICK");
    // A table that cannot be read comes back empty, with no separate error to check.
    EXPECT_TRUE(ReadMountTable(SysfsFixture("missing")).empty());
}

TEST(MountTable, EscapesOnlyWhenThreeOctalDigitsFollow) {
    // The digits are octal: 040 is 32 (space), 011 is 9 (tab) and 134 is 92 (backslash).
    EXPECT_EQ(UnescapeMountField(R"(a\040b\011c\134d)"), "a b\tc\\d");
    // Incomplete or non-octal sequences stay as written: two digits at the end of the text, the
    // digit 9, and a lone final backslash.
    EXPECT_EQ(UnescapeMountField(R"(end\04)"), R"(end\04)");
    EXPECT_EQ(UnescapeMountField(R"(x\999y\)"), R"(x\999y\)");
}

TEST(MountTable, SwapsTellPartitionsFromFiles) {
    const auto swaps = ReadSwapTable(SysfsFixture("swaps"));
    ASSERT_EQ(swaps.size(), 2u);
    EXPECT_EQ(swaps[0].fileName, "/dev/sda2");
    EXPECT_TRUE(swaps[0].isPartition);
    EXPECT_EQ(swaps[1].fileName, "/swapfile");
    EXPECT_FALSE(swaps[1].isPartition);
}

TEST(SysfsEnumeration, ListsTheFixtureMachine) {
    const TBlockDeviceList list = EnumerateBlockDevices(*fixture());
    ASSERT_EQ(list.error, 0);

    std::vector<std::string> disks;
    for (const auto& d : list.disks) {
        disks.push_back(d.name);
    }
    // No RAM disk, no unattached loop device; natural order.
    EXPECT_EQ(disks, (std::vector<std::string>{"dm-0", "loop0", "mmcblk0", "nvme0n1", "sda", "sdb",
                                               "sr0"}));
    std::vector<std::string> parts;
    for (const auto& p : list.partitions) {
        parts.push_back(p.parentName + "/" + p.name);
    }
    EXPECT_EQ(parts, (std::vector<std::string>{"mmcblk0/mmcblk0p1", "nvme0n1/nvme0n1p1",
                                               "nvme0n1/nvme0n1p2", "sda/sda1", "sda/sda2"}));

    const auto* sda = byName(list.disks, "sda");
    ASSERT_NE(sda, nullptr);
    EXPECT_EQ(sda->sizeBytes, 2097152ull * 512);
    EXPECT_EQ(sda->logicalBlockSize, 512u);
    EXPECT_EQ(sda->model, "ATA KV Disk One");
    EXPECT_EQ(sda->removable, 0);
    EXPECT_EQ(sda->device, makedev(8, 0));
    EXPECT_EQ(sda->udev.at("ID_BUS"), "ata");

    const auto* loop0 = byName(list.disks, "loop0");
    ASSERT_NE(loop0, nullptr);
    EXPECT_EQ(loop0->backingFile, "/srv/images/disk.img");
    // The field holds more than yes or no: sda gives 0 here, while loop0 gives -1.
    EXPECT_EQ(loop0->removable, -1);

    const auto* sr0 = byName(list.disks, "sr0");
    ASSERT_NE(sr0, nullptr);
    EXPECT_TRUE(sr0->optical);
    EXPECT_TRUE(sr0->readOnly);
    EXPECT_EQ(sr0->logicalBlockSize, 2048u);

    const auto* mmc = byName(list.disks, "mmcblk0");
    ASSERT_NE(mmc, nullptr);
    EXPECT_EQ(mmc->model, "SD16G");

    // Partitions count sysfs units of 512 bytes and take the disk's sector size.
    const auto* p2 = byName(list.partitions, "nvme0n1p2");
    ASSERT_NE(p2, nullptr);
    EXPECT_EQ(p2->startSectors, 206848u);
    // 3987456 units of 512 bytes make 2041577472 bytes; multiplying by the 4096-byte logical block
    // size would give eight times too much.
    EXPECT_EQ(p2->sizeBytes, 3987456ull * 512);
    EXPECT_EQ(p2->logicalBlockSize, 4096u);
    EXPECT_EQ(p2->partitionNumber, 2);
}

TEST(SysfsEnumeration, FlagsWhatHoldsTheRunningSystem) {
    const TBlockDeviceList list = EnumerateBlockDevices(*fixture());
    std::vector<std::string> flagged;
    for (const auto* l : {&list.disks, &list.partitions}) {
        for (const auto& d : *l) {
            if (d.isSystem) {
                flagged.push_back(d.name);
            }
        }
    }
    // "/" through /dev/root (8:1), swap on sda2, /boot on dm-0 which is
    // built on mmcblk0p1. Whole disks are flagged through their partitions
    // later, when the partitions are attached.
    std::sort(flagged.begin(), flagged.end());
    // Sorting first keeps this comparison independent of the order in which the two lists were
    // walked.
    EXPECT_EQ(flagged, (std::vector<std::string>{"dm-0", "mmcblk0p1", "sda1", "sda2"}));
}

TEST(SysfsEnumeration, MissingTreeIsAnError) {
    auto platform = fixture();
    // Only the sysfs root is redirected, so the error must come from the missing tree.
    platform->paths.sysfsRoot = SysfsFixture("nothing-here");
    const TBlockDeviceList list = EnumerateBlockDevices(*platform);
    EXPECT_NE(list.error, 0);
    EXPECT_TRUE(list.disks.empty());
}

TEST(SysfsEnumeration, PartitionStartInBytes) {
    const std::string root = SysfsFixture("root");
    // Starting at 1 shows that the 0 expected for the whole disk was really written by the call.
    uint64_t bytes = 1;
    ASSERT_TRUE(PartitionStartBytes(root, "sda", bytes));
    EXPECT_EQ(bytes, 0u);
    ASSERT_TRUE(PartitionStartBytes(root, "nvme0n1p2", bytes));
    // 206848 * 512 is 105906176 bytes, or 101 MiB.
    EXPECT_EQ(bytes, 206848ull * 512);
    EXPECT_FALSE(PartitionStartBytes(root, "sdz9", bytes));
    // A name that climbs out of its folder is refused just as an unknown device is.
    EXPECT_FALSE(PartitionStartBytes(root, "../block", bytes));
}

TEST(SysfsEnumeration, NamesAndNodes) {
    // Digit runs compare as numbers, 2 before 10; a plain character comparison would put loop10
    // first, since '1' sorts before '2'.
    EXPECT_TRUE(NaturalLess("loop2", "loop10"));
    EXPECT_FALSE(NaturalLess("loop10", "loop2"));
    EXPECT_TRUE(NaturalLess("sda", "sdb"));
    EXPECT_TRUE(NaturalLess("nvme0n1", "nvme1n1"));
    EXPECT_EQ(DeviceNodePath("sda1"), "/dev/sda1");
    // The kernel writes a slash in a device name as '!' in sysfs, so it has to be turned back to
    // reach the node under /dev.
    EXPECT_EQ(DeviceNodePath("cciss!c0d0"), "/dev/cciss/c0d0");
}

// The running machine: whatever it has, nothing of size 0 and no RAM disk.
TEST(SysfsEnumeration, RealMachineListsNoEmptyOrRamDevices) {
    const TBlockDeviceList list = EnumerateBlockDevices(*MakeSystemPlatform());
    if (list.error) {
        GTEST_SKIP() << "no /sys/block here";
    }
    for (const auto& d : list.disks) {
        EXPECT_GT(d.sizeBytes, 0u) << d.name;
        // With start position 0, rfind can match only at the beginning, so it returns 0 exactly
        // when the name starts with zram.
        EXPECT_NE(d.name.rfind("zram", 0), 0u) << d.name;
    }
}

TEST(Launcher, RunsArgumentVectorsAndReportsTheOutcome) {
    TSpawnLauncher launcher;
    // An argument with shell syntax stays one argument.
    auto r = launcher.run({"test", "a; false", "=", "a; false"}, 10);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitStatus, 0);

    r = launcher.run({"false"}, 10);
    // A failing program still counts as exited; only exitStatus tells it from a successful one.
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exitStatus, 1);

    r = launcher.run({"kv-no-such-program-here"}, 10);
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.error, ENOENT);

    // An empty vector names no program, so the launcher must report that nothing started.
    r = launcher.run({}, 10);
    EXPECT_FALSE(r.started);
}

TEST(Launcher, StopsAProgramThatOutlivesItsLimit) {
    TSpawnLauncher launcher;
    // The sleep far outlasts the limit of 1, so the run can only end by being stopped, which is
    // reported as timedOut and not as an exit.
    const auto r = launcher.run({"sleep", "30"}, 1);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.exited);
}

TEST(UdevMonitor, OpensAPollableSourceWithNothingWaiting) {
    int error = 0;
    auto source = OpenUdevBlockMonitor(error);
    if (!source) {
        GTEST_SKIP() << "no udev netlink socket here (errno " << error << ")";
    }
    EXPECT_GE(source->fd(), 0);
    TUdevEvent event;
    EXPECT_FALSE(source->receive(event));  // never blocks
}
