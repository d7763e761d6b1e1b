// Where recovered files may go: the destination's file system is followed to
// the block devices it is stored on and compared with the medium, over the
// fixture machine of tests/fixtures/sysfs and the mount table of
// tests/fixtures/savepath, with real folders and symbolic links in a
// temporary folder standing for the mount points.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "disks/disks.h"
#include "disks/imagedisk.h"
#include "engine/savepath.h"
#include "engine/savepathmachine.h"
#include "platform/mounttable.h"
#include "support/files.h"
#include "support/fixtures.h"
#include "support/tempdir.h"
#include "support/zerodisk.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

TEST(SavePath, DestinationOnTheMediumIsFoundThroughItsDevices) {
    kvtest::TSavePathMachine machine;
    fs::create_directory_symlink(machine.at("media/u/CARD/DCIM"), machine.at("link-to-card"));
    fs::create_directory_symlink(machine.at("media/u/CARD/new"), machine.at("dangling"));

    struct Case {
        const char* medium;
        const char* destination;
        bool onMedium;
    };
    const Case cases[] = {
        // The stick, mounted whole.
        {"sdb", "media/u/CARD/out", true},
        {"sdb", "media/u/CARD", true},
        {"sdb", "home/u/bound/out", true},    // a bind mount of it
        {"sdb", "link-to-card/out", true},    // a link into it
        {"sdb", "dangling/a/b", true},        // a link to a folder not made yet
        {"sdb", "media/u/CARDS/out", false},  // only a similar name
        {"sdb", "home/u/out", false},
        {"sdb", "out", false},
        {"sdb", "tmp/out", false},
        {"sdb", "net/out", false},
        // A partition: the whole disk counts, whatever partition holds the
        // destination and however its file system numbers its files.
        {"sda1", "out", true},
        {"sda1", "srv/data/out", true},
        {"sda1", "srv/data/subvol/out", true},
        {"sda1", "mnt/loop/out", true},  // the loop device's file lies on sda1
        {"sda1", "home/u/out", false},
        {"sda1", "tmp/out", false},
        {"sda2", "out", true},
        {"sda", "out", true},
        {"nvme0n1p2", "mnt/windows/out", true},
        {"nvme0n1p2", "home/u/out", true},
        {"nvme0n1p2", "boot/out", false},
        // A mapped device and the card beneath it.
        {"mmcblk0", "boot/out", true},
        {"mmcblk0p1", "boot/out", true},
        {"dm-0", "boot/out", true},
        {"dm-0", "out", false},
        // Reading a loop device reads its file, nothing else of that disk.
        {"loop0", "mnt/loop/out", true},
        {"loop0", "out", false},
    };
    for (const Case& c : cases) {
        TSavePathChecker checker(machine.probe());
        TSaveSource source;
        source.deviceName = c.medium;
        const std::optional<bool> onMedium =
            checker.landsOnSource(machine.at(c.destination), source);
        ASSERT_TRUE(onMedium.has_value()) << c.medium << " " << c.destination;
        EXPECT_EQ(*onMedium, c.onMedium) << c.medium << " " << c.destination;
    }
}

TEST(SavePath, UnknownDevicesAndUnreadableSysfsLeaveTheAnswerOpen) {
    kvtest::TSavePathMachine machine;
    TSaveSource unknown;
    unknown.deviceName = "sdz";
    EXPECT_FALSE(TSavePathChecker(machine.probe()).landsOnSource(machine.at("out"), unknown));

    TSavePathProbe noSysfs = machine.probe();
    noSysfs.paths.sysfsRoot = machine.at("nothing");
    TSaveSource stick;
    stick.deviceName = "sdb";
    EXPECT_FALSE(TSavePathChecker(noSysfs).landsOnSource(machine.at("media/u/CARD/x"), stick));
    EXPECT_FALSE(TSavePathChecker(noSysfs).storageOfPath(machine.at("out")));

    // A file system on no block device is known to be on none.
    const auto tmpfs = TSavePathChecker(machine.probe()).storageOfPath(machine.at("tmp/x"));
    ASSERT_TRUE(tmpfs.has_value());
    EXPECT_TRUE(tmpfs->empty());
}

TEST(SavePath, VolumeAndDiskOfADestination) {
    kvtest::TSavePathMachine machine;
    TSavePathChecker checker(machine.probe());
    EXPECT_EQ(checker.liesOnDevice(machine.at("out"), "sda1"), true);
    EXPECT_EQ(checker.liesOnDevice(machine.at("out"), "sda"), true);
    EXPECT_EQ(checker.liesOnDevice(machine.at("srv/data/out"), "sda1"), false);
    EXPECT_EQ(checker.liesOnDevice(machine.at("srv/data/out"), "sda"), true);
    // The system's "/boot" is mapped: its file system is stored on the card.
    EXPECT_EQ(checker.liesOnDevice(machine.at("boot/x"), "mmcblk0p1"), true);
    EXPECT_EQ(checker.liesOnDevice(machine.at("home/u/x"), "sda"), false);
    EXPECT_FALSE(checker.liesOnDevice(machine.at("out"), "sdz").has_value());
}

TEST(SavePath, AnImageIsRefusedOnlyAsTheDestinationItself) {
    kvtest::TSavePathMachine machine;
    const std::string image = machine.at("images/disk.img");
    kvtest::WriteTextFile(image, "image");
    ASSERT_EQ(::link(image.c_str(), machine.at("images/hard.img").c_str()), 0);
    fs::create_symlink(image, machine.at("images/alias.img"));

    TSaveSource source;
    source.imageFile = image;
    TSavePathChecker checker(machine.probe());
    EXPECT_EQ(checker.landsOnSource(image, source), true);
    EXPECT_EQ(checker.landsOnSource(machine.at("images/../images/disk.img"), source), true);
    EXPECT_EQ(checker.landsOnSource(machine.at("images/hard.img"), source), true);
    EXPECT_EQ(checker.landsOnSource(machine.at("images/alias.img"), source), true);
    EXPECT_EQ(checker.landsOnSource(machine.at("images/other.img"), source), false);
    EXPECT_EQ(checker.landsOnSource(machine.at("images"), source), false);

    // An "image" that is a device node is that device.
    TSavePathProbe probe = machine.probe();
    probe.blockNodeDevice = [](const std::string& node, dev_t& device) {
        device = makedev(8, 16);
        return node == "/dev/sdb";
    };
    source.imageFile = "/dev/sdb";
    EXPECT_EQ(TSavePathChecker(probe).landsOnSource(machine.at("media/u/CARD/x"), source), true);
    EXPECT_EQ(TSavePathChecker(probe).landsOnSource(machine.at("home/u/x"), source), false);
}

// The medium's file attached to a loop device and mounted: a destination in
// that mount writes into the medium, whether the medium is the image file
// itself or another loop device of the same file (read-only, as a careful
// user attaches it). The file is told by device and inode, not by the path
// sysfs gives for it.
TEST(SavePath, AMountOfALoopDeviceOfTheMediumsFileIsTheMedium) {
    kvtest::TSavePathMachine machine;
    // The fixture machine with a second loop device, loop2, read-only on
    // the same file as loop0 (mounted at mnt/loop).
    const std::string sysfs = machine.at("sysfs");
    fs::copy(kvtest::FixturePath("sysfs", "root"), sysfs, fs::copy_options::recursive);
    fs::create_directories(sysfs + "/block/loop2/loop");
    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
             {"dev", "7:2"},
             {"size", "16384"},
             {"ro", "1"},
             {"removable", "0"},
             {"loop/backing_file", "/srv/images/disk.img"}}) {
        kvtest::WriteTextFile(sysfs + "/block/loop2/" + name, text + "\n");
    }
    const std::string image = machine.at("images/m.img");
    const std::string other = machine.at("images/other.img");
    kvtest::WriteTextFile(image, "image");
    kvtest::WriteTextFile(other, "other");
    struct stat file {};
    ASSERT_EQ(::stat(image.c_str(), &file), 0);

    TSavePathProbe probe = machine.probe();
    probe.paths.sysfsRoot = sysfs;
    // Both loop devices are on m.img, whatever name sysfs shows.
    probe.loopFileIdentity = [&](const std::string& name, const std::string&, dev_t& device,
                                 ino_t& inode) {
        device = file.st_dev;
        inode = file.st_ino;
        return name == "loop0" || name == "loop2";
    };
    struct Case {
        std::string imageFile;
        std::string deviceName;
        const char* destination;
        bool onMedium;
    };
    const Case cases[] = {
        {image, "", "mnt/loop/out", true},   {image, "", "mnt/loop", true},
        {image, "", "home/u/out", false},    {other, "", "mnt/loop/out", false},
        {"", "loop2", "mnt/loop/out", true}, {"", "loop2", "out", false},
        {"", "loop2", "home/u/out", false},
    };
    for (const Case& c : cases) {
        TSaveSource source;
        source.imageFile = c.imageFile;
        source.deviceName = c.deviceName;
        const std::optional<bool> onMedium =
            TSavePathChecker(probe).landsOnSource(machine.at(c.destination), source);
        EXPECT_EQ(onMedium, c.onMedium) << c.imageFile << c.deviceName << " " << c.destination;
    }
}

// A disk tool writing to a device writes onto its source when the device is
// the source, holds it or is built on it, or is a loop device over the
// source's image file or over a file stored on the source; a sibling
// partition or another disk is a fine target.
TEST(SavePath, ATargetDeviceThatHoldsTheSourceIsFound) {
    kvtest::TSavePathMachine machine;
    const std::string image = machine.at("images/m.img");  // on sda1, as "/" is
    const std::string other = machine.at("images/other.img");
    kvtest::WriteTextFile(image, "image");
    kvtest::WriteTextFile(other, "other");
    struct stat file {};
    ASSERT_EQ(::stat(image.c_str(), &file), 0);
    TSavePathProbe probe = machine.probe();
    // loop0 reads m.img, whatever name sysfs shows for its file.
    probe.loopFileIdentity = [&](const std::string& name, const std::string&, dev_t& device,
                                 ino_t& inode) {
        device = file.st_dev;
        inode = file.st_ino;
        return name == "loop0";
    };
    struct Case {
        const char* target;
        std::string device;
        std::string imageFile;
        std::optional<bool> holds;
    };
    const Case cases[] = {
        {"sda1", "sda1", "", true},
        {"sda", "sda1", "", true},    // the disk of the source partition
        {"sda1", "sda", "", true},    // a partition of the source disk
        {"sda2", "sda1", "", false},  // its sibling
        {"sdb", "sda1", "", false},
        {"mmcblk0p1", "dm-0", "", true},  // under the mapped source
        {"dm-0", "mmcblk0", "", true},    // mapped on the source
        {"loop0", "sda1", "", true},      // its file lies on the source
        {"loop0", "sda2", "", false},
        {"sda1", "loop0", "", true},  // holds the source's own file
        {"sdb", "loop0", "", false},
        {"loop0", "", image, true},  // a loop device over the image
        {"sda1", "", image, true},   // holds the image's file system
        {"sda", "", image, true},
        {"sda2", "", image, false},
        {"loop0", "", other, false},
        {"sdz", "sda1", "", std::nullopt},  // a device sysfs does not list
    };
    for (const Case& c : cases) {
        TSaveSource source;
        source.deviceName = c.device;
        source.imageFile = c.imageFile;
        EXPECT_EQ(TSavePathChecker(probe).deviceHoldsSource(c.target, source), c.holds)
            << c.target << " " << c.device << c.imageFile;
    }
}

TEST(SavePath, ResolvingFollowsLinksIntoPartsNotMadeYet) {
    kvtest::TTempDir dir;
    fs::create_directories(dir.file("a/b"));
    fs::create_directory_symlink("a/b", dir.file("rel"));
    fs::create_symlink(dir.file("loop2"), dir.file("loop1"));
    fs::create_symlink(dir.file("loop1"), dir.file("loop2"));
    const std::string base = ResolveSavePath(dir.path());  // the temp folder may be a link

    std::string existing;
    EXPECT_EQ(ResolveSavePath(dir.file("rel/c/../d/"), &existing), base + "/a/b/d");
    EXPECT_EQ(existing, base + "/a/b");
    EXPECT_EQ(ResolveSavePath(dir.file("./a/./b/.."), &existing), base + "/a");
    EXPECT_EQ(existing, base + "/a");
    EXPECT_EQ(ResolveSavePath("/../.."), "/");
    EXPECT_EQ(ResolveSavePath(dir.file("loop1/x"), &existing), "");
    EXPECT_EQ(existing, "");
    EXPECT_EQ(ResolveSavePath(""), "");

    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    EXPECT_EQ(ResolveSavePath("rel/new"), base + "/a/b/new");
    fs::current_path(cwd);
}

// A link that leads nowhere, where a destination's folder must be made,
// is found as the path names it, also behind other links; a link that leads
// somewhere, or a part not made yet, is none.
TEST(SavePath, ADanglingLinkOnTheWayIsFound) {
    kvtest::TTempDir dir;
    fs::create_directories(dir.file("out"));
    fs::create_directory_symlink("nowhere/docs", dir.file("out/docs"));
    fs::create_directory_symlink("out", dir.file("via"));
    fs::create_symlink(dir.file("out/file"), dir.file("out/tofile"));
    kvtest::WriteTextFile(dir.file("out/file"), "x");
    fs::create_symlink("file/below", dir.file("out/throughfile"));

    const struct {
        std::string path;
        std::string link;
        std::string target;
    } found[] = {
        {dir.file("out/docs"), dir.file("out/docs"), "nowhere/docs"},
        {dir.file("out/docs/"), dir.file("out/docs"), "nowhere/docs"},
        {dir.file("out/docs/sub/deeper"), dir.file("out/docs"), "nowhere/docs"},
        {dir.file("via/docs"), dir.file("via/docs"), "nowhere/docs"},
        {dir.file("out/throughfile"), dir.file("out/throughfile"), "file/below"},
    };
    for (const auto& c : found) {
        const std::optional<TDanglingLink> link = DanglingLinkOnPath(c.path);
        ASSERT_TRUE(link.has_value()) << c.path;
        EXPECT_EQ(link->link, c.link) << c.path;
        EXPECT_EQ(link->target, c.target) << c.path;
    }
    for (const std::string& path :
         {dir.file("out"), dir.file("via"), dir.file("via/new/docs"), dir.file("out/tofile"),
          dir.file("missing/docs"), std::string()}) {
        EXPECT_FALSE(DanglingLinkOnPath(path).has_value()) << path;
    }

    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    const std::optional<TDanglingLink> relative = DanglingLinkOnPath("via/docs");
    fs::current_path(cwd);
    ASSERT_TRUE(relative.has_value());
    EXPECT_EQ(relative->link, "via/docs");
}

TEST(SavePath, MountPointTextComparison) {
    struct Case {
        const char* path;
        const char* mountPoint;
        bool begins;
    };
    const Case cases[] = {
        {"/Volumes/Card/x", "/Volumes/Card", true},
        {"/volumes/card/x", "/Volumes/Card", true},
        {"/Volumes/Cards/x", "/Volumes/Card", true},  // no separator check
        {"/Users/me/out", "/Volumes/Card", false},
        {"/Vol", "/Volumes/Card", false},
        {"/anything", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PathBeginsWithMountPoint(c.path, c.mountPoint), c.begins) << c.path;
    }
    EXPECT_EQ(KernelNameOfDevicePath("/dev/sdb1"), "sdb1");
    EXPECT_EQ(KernelNameOfDevicePath("/dev/cciss/c0d0"), "cciss!c0d0");
    EXPECT_EQ(KernelNameOfDevicePath("/tmp/disk.img"), "");
    EXPECT_EQ(KernelNameOfDevicePath("/dev/"), "");
}

TEST(SavePath, MediumBehindTheEnginesDisk) {
    kvtest::TZeroDisk stick(2048);
    stick.setDevicePath("/dev/sdb");
    stick.setMountPoint("/media/u/CARD");
    TPartition lost("lost", &stick, 100, 199);
    TCachedDisk cached(&lost, 65536, 4096);
    TSaveSource source = SaveSourceOfDisk(&cached);
    EXPECT_EQ(source.deviceName, "sdb");
    EXPECT_EQ(source.imageFile, "");

    kvtest::TZeroDisk volume(2048);
    volume.setDevicePath("/dev/sdb1");
    volume.setMountPoint("/media/u/VOL");
    source = SaveSourceOfDisk(&volume);
    EXPECT_EQ(source.deviceName, "sdb1");
    EXPECT_EQ(source.mountPoint, "/media/u/VOL");

    kvtest::TTempDir dir;
    kvtest::WriteFile(dir.file("disk.img"), std::vector<uint8_t>(65536, 0));
    TImageDisk image(dir.file("disk.img"));
    TPartition inImage("p", &image, 1, 10);
    source = SaveSourceOfDisk(&inImage);
    EXPECT_EQ(source.imageFile, dir.file("disk.img"));
    EXPECT_EQ(source.deviceName, "");

    kvtest::TZeroDisk other(16);  // a disk of no device and no file
    source = SaveSourceOfDisk(&other);
    EXPECT_EQ(source.deviceName, "");
    EXPECT_EQ(source.imageFile, "");
    EXPECT_EQ(SaveSourceOfDisk(nullptr).deviceName, "");
}

TEST(SavePath, VerdictForAMedium) {
    kvtest::TSavePathMachine machine;
    const TSavePathProbe probe = machine.probe();
    EXPECT_TRUE(IsSavePathSafe(machine.at("media/u/CARD/out"), nullptr, probe));

    // A device of the fixture machine: told by its block devices.
    kvtest::TZeroDisk card(2048);
    card.setDevicePath("/dev/sdb");
    EXPECT_FALSE(IsSavePathSafe(machine.at("media/u/CARD/out"), &card, probe));
    EXPECT_TRUE(IsSavePathSafe(machine.at("home/u/out"), &card, probe));

    // A disk of no known device: only its mount point's text is compared.
    kvtest::TZeroDisk unknown(2048);
    unknown.setMountPoint("/media/u/USB");
    EXPECT_FALSE(IsSavePathSafe("/media/u/USB/x", &unknown, probe));
    EXPECT_TRUE(IsSavePathSafe("/home/u/x", &unknown, probe));

    const std::string file = machine.at("images/disk.img");
    kvtest::WriteFile(file, std::vector<uint8_t>(65536, 0));
    TImageDisk image(file);
    EXPECT_FALSE(IsSavePathSafe(file, &image, probe));
    EXPECT_TRUE(IsSavePathSafe(machine.at("images/recovered/disk.img"), &image, probe));
}

}  // namespace
}  // namespace kv
