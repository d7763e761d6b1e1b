// The machine's disks on a fake machine (tests/fixtures/sysfs): enumeration,
// names, types and partition offsets; the read path; the request for read
// access when a node refuses; optical discs' last session; eject.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "disks/blockdevice.h"
#include "disks/support_disks.h"
#include "platform/fake_platform.h"

using namespace kv;
using kvtest::TFakeBlockIO;
using kvtest::TFakeLauncher;
using kvtest::TLogCapture;

namespace {

struct TFixtureMachine {
    TFixtureMachine()
        : io(std::make_shared<TFakeBlockIO>()),
          launcher(std::make_shared<TFakeLauncher>()),
          platform(kvtest::FixturePlatform(io, launcher)) {
        ::unsetenv("KVTESTROOT");
    }
    std::shared_ptr<TFakeBlockIO> io;
    std::shared_ptr<TFakeLauncher> launcher;
    std::shared_ptr<TPlatform> platform;
};

// A TOC of 4 header bytes and the given 11-byte descriptors; the length
// field as a drive fills it unless given.
std::vector<uint8_t> toc(const std::vector<std::vector<uint8_t>>& descriptors, int length = -1) {
    std::vector<uint8_t> bytes(4, 0);
    const int n = length >= 0 ? length : static_cast<int>(2 + 11 * descriptors.size());
    bytes[0] = static_cast<uint8_t>(n >> 8);
    bytes[1] = static_cast<uint8_t>(n & 0xFF);
    bytes[2] = 1;
    bytes[3] = 1;
    for (const auto& d : descriptors) {
        bytes.insert(bytes.end(), d.begin(), d.end());
    }
    return bytes;
}

// session, ADR 1 / CONTROL, POINT and its P-MIN:P-SEC:P-FRAME.
std::vector<uint8_t> track(uint8_t session, uint8_t control, uint8_t point, uint8_t min,
                           uint8_t sec, uint8_t frame) {
    return {session, static_cast<uint8_t>(0x10 | control), 0, point, 0, 0, 0, 0, min, sec, frame};
}

}  // namespace

// A device-mapper disk (as LVM and opened LUKS volumes are) is listed and
// found like any disk, also by the /dev/mapper node its user knows it by,
// which without udev is a node of its own; its slave is no system disk.
TEST(MacDiskManager, ListsAndFindsADeviceMapperDisk) {
    auto io = std::make_shared<TFakeBlockIO>();
    auto platform = kvtest::FixturePlatform(io, std::make_shared<TFakeLauncher>(), "sysfs-dm");
    io->nodes["/dev/mapper/bad"].device = makedev(254, 0);
    io->nodes["/dev/dm-0"].data.assign(131072 * 512, 0);
    ::unsetenv("KVTESTROOT");
    TMacDiskManager manager(platform);
    manager.scanForDisks();
    manager.scanForPartitions();
    manager.removeSystemDisks();

    ASSERT_EQ(manager.getDiskCount(), 2);
    TDisk* mapped = manager.findDiskByPath("/dev/dm-0");
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(manager.findDiskByPath("/dev/mapper/bad"), mapped);
    EXPECT_EQ(manager.findDiskByPath("/dev/mapper/other"), nullptr);
    EXPECT_TRUE(mapped->isWholePhysicalDisk());
    EXPECT_FALSE(mapped->isSystemVolume());
    EXPECT_FALSE(manager.findDiskByPath("/dev/ubda")->isSystemVolume());
    EXPECT_EQ(mapped->getBlockCount(), 131072u);
    // Read-only, as every medium a recovery reads.
    ASSERT_TRUE(mapped->open(false));
    std::vector<uint8_t> block(512);
    EXPECT_TRUE(mapped->readBlocks(1, block.data(), 131071));
    mapped->close();
    for (const auto& open : io->opens) {
        EXPECT_FALSE(open.write) << open.path;
    }
}

TEST(MacDiskManager, ListsTheFixtureMachine) {
    TFixtureMachine m;
    m.io->nodes["/dev/sr0"].toc = toc({track(1, 4, 1, 0, 2, 0), track(2, 4, 2, 20, 0, 0)});
    TMacDiskManager manager(m.platform);
    manager.scanForDisks();
    manager.scanForPartitions();

    struct Expected {
        const char* path;
        const char* name;
        TDiskType type;
        uint32_t blockSize;
        uint64_t blockCount;
        bool whole;
        bool system;
        const char* mountPoint;
        const char* interface;
    };
    const Expected disks[] = {
        {"/dev/dm-0", "dm-0", TDiskType::Fixed, 512, 7766016, false, true, "/boot", ""},
        {"/dev/loop0", "loop0", TDiskType::Removable, 512, 16384, true, false, "", ""},
        {"/dev/mmcblk0", "SD16G (mmcblk0)", TDiskType::Fixed, 512, 7774208, true, true, "", ""},
        {"/dev/nvme0n1", "KV NVMe Two (nvme0n1)", TDiskType::Fixed, 4096, 524288, true, false, "",
         ""},
        {"/dev/sda", "ATA KV Disk One (sda)", TDiskType::Fixed, 512, 2097152, true, true, "",
         "ata"},
        {"/dev/sdb", "KV STICK (sdb)", TDiskType::Removable, 512, 15634432, false, false,
         "/media/KV STICK", "usb"},
        {"/dev/sr0", "KVOPT DVD-RW Drive (sr0)", TDiskType::CD_DVD, 2048, 332800, true, false, "",
         "ata"},
    };
    ASSERT_EQ(manager.getDiskCount(), static_cast<int>(std::size(disks)));
    for (int i = 0; i < manager.getDiskCount(); ++i) {
        const Expected& e = disks[i];
        SCOPED_TRACE(e.path);
        TDisk* d = manager.getDisk(i);
        EXPECT_STREQ(d->ClassName(), "TMacDisk");
        EXPECT_EQ(d->getDevicePath(), e.path);
        EXPECT_EQ(d->getName(), e.name);
        EXPECT_EQ(d->getDiskType(), e.type);
        EXPECT_EQ(d->getBlockSize(), e.blockSize);
        EXPECT_EQ(d->getBlockCount(), e.blockCount);
        EXPECT_EQ(d->isWholePhysicalDisk(), e.whole);
        EXPECT_EQ(d->isSystemVolume(), e.system);
        EXPECT_EQ(d->getMountPoint(), e.mountPoint);
        EXPECT_EQ(d->interface(), e.interface);
    }
    // The last data session of the disc starts at 20:00:00.
    EXPECT_EQ(manager.findDiskByPath("/dev/sr0")->getBaseOffset(), (90000 - 150) * 2048);

    struct Part {
        const char* path;
        const char* parent;
        const char* name;
        TDiskType type;
        uint64_t blockCount;
        int64_t baseBlock;
        bool system;
        const char* mountPoint;
    };
    const Part parts[] = {
        {"/dev/mmcblk0p1", "/dev/mmcblk0", "PART00 (mmcblk0p1)", TDiskType::Fixed, 7766016, 8192,
         true, ""},
        // The EFI system partition nvme0n1p1 is not listed; 4096-byte sectors.
        {"/dev/nvme0n1p2", "/dev/nvme0n1", "home (nvme0n1p2)", TDiskType::Fixed, 498432, 25856,
         false, "/srv/my home"},
        {"/dev/sda1", "/dev/sda", "rootfs (sda1)", TDiskType::Fixed, 1048576, 2048, true, "/"},
        {"/dev/sda2", "/dev/sda", "PART01 (sda2)", TDiskType::Fixed, 1046528, 1050624, true, ""},
    };
    int listed = 0;
    for (int i = 0; i < manager.getDiskCount(); ++i) {
        listed += manager.getDisk(i)->getPartitionCount();
    }
    EXPECT_EQ(listed, static_cast<int>(std::size(parts)));
    for (const Part& e : parts) {
        SCOPED_TRACE(e.path);
        TDisk* p = manager.findDiskByPath(e.path);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->parentDisk(), manager.findDiskByPath(e.parent));
        EXPECT_EQ(p->getName(), e.name);
        EXPECT_EQ(p->getDiskType(), e.type);
        EXPECT_EQ(p->getBlockCount(), e.blockCount);
        EXPECT_EQ(p->parentBaseBlock(), e.baseBlock);
        EXPECT_FALSE(p->isWholePhysicalDisk());
        EXPECT_EQ(p->isSystemVolume(), e.system);
        EXPECT_EQ(p->getMountPoint(), e.mountPoint);
    }
    EXPECT_EQ(manager.findDiskByPath("/dev/nvme0n1p1"), nullptr);
    EXPECT_EQ(manager.findDiskByPath("/dev/zram0"), nullptr);
    EXPECT_EQ(manager.findDiskByPath("/dev/loop1"), nullptr);

    // A second pass adds nothing to disks that hold the same partitions.
    manager.scanForPartitions();
    EXPECT_EQ(manager.findDiskByPath("/dev/sda")->getPartitionCount(), 2);
}

TEST(MacDiskManager, UnreadableDeviceListIsLogged) {
    TLogCapture log;
    globalLogger().SetLogLevel(TLogLevel::DEBUG2);
    TFixtureMachine m;
    m.platform->paths.sysfsRoot = kvtest::SysfsFixture("absent");
    TMacDiskManager manager(m.platform);
    manager.scanForDisks();
    manager.scanForPartitions();
    EXPECT_EQ(manager.getDiskCount(), 0);
    EXPECT_TRUE(
        log.sink().Has(TLogLevel::DEBUG, "scanForDisks - IOServiceGetMatchingServices failed"));
    EXPECT_TRUE(log.sink().Has(TLogLevel::DEBUG,
                               "scanForPartitions - IOServiceGetMatchingServices failed"));
}

TEST(MacDisk, ProbesTheNodeAndReadsItsBytes) {
    TLogCapture log;
    globalLogger().SetLogLevel(TLogLevel::DEBUG2);
    TFixtureMachine m;
    auto& node = m.io->nodes["/dev/sdq"];
    node.blockSize = 4096;
    node.data.resize(4096 * 8);
    for (size_t i = 0; i < node.data.size(); ++i) {
        node.data[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    TMacDisk disk("sdq", m.platform);
    EXPECT_EQ(disk.getBlockSize(), 4096u);
    EXPECT_EQ(disk.getBlockCount(), 8u);
    EXPECT_EQ(m.io->openCount(), 0u);  // the probe closed its descriptor
    EXPECT_TRUE(log.sink().Has(TLogLevel::DEBUG, "using blockCount 8"));

    ASSERT_TRUE(disk.open(false));
    EXPECT_FALSE(m.io->opens.back().write);
    std::vector<uint8_t> buffer(4096 * 3, 0xAA);
    ASSERT_TRUE(disk.readBlocks(3, buffer.data(), 2));
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), node.data.begin() + 4096 * 2));

    // The medium turns out shorter than its geometry: the raw read reports
    // failure, the bytes it could not read are zeros (never what the buffer
    // held) and the error is counted.
    node.data.resize(4096 * 6 + 100);
    std::fill(buffer.begin(), buffer.end(), 0xAA);
    EXPECT_FALSE(disk.readBlocksImplCaller(2, buffer.data(), 6));
    EXPECT_GT(disk.getErrorCounter(), 0);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 100, node.data.begin() + 4096 * 6));
    EXPECT_TRUE(kv::IsFilledWith(buffer.data() + 100, 4096 * 2 - 100, 0));
    disk.close();
    EXPECT_EQ(disk.fd, -1);
    EXPECT_EQ(m.io->openCount(), 0u);
}

// A device whose reads through the system's cache fail for the whole page
// of a bad sector (as a kernel's do): the sectors beside it still read, alone
// (as a file's last partial sector is read, before the disk met any failure)
// and through the engine's read cache, and only the bad one is in doubt.
TEST(MacDisk, SectorsBesideAnUnreadableOneRead) {
    TFixtureMachine m;
    auto& node = m.io->nodes["/dev/sdq"];
    node.data.resize(512 * 64);
    for (size_t i = 0; i < node.data.size(); ++i) {
        node.data[i] = static_cast<uint8_t>(i * 13 + i / 512);
    }
    node.badReads = {{10 * 512, 11 * 512}};
    node.takesDirect = true;
    TMacDisk disk("sdq", m.platform);
    disk.setAutoAddBadBlocks(true);
    disk.setAutoSkipBadBlocks(true);
    ASSERT_TRUE(disk.open(false));
    const auto original = [&](uint64_t offset) { return node.data.begin() + offset; };

    std::vector<uint8_t> tail(300);
    EXPECT_TRUE(disk.read(tail.size(), tail.data(), 9 * 512));
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), original(9 * 512)));
    EXPECT_TRUE(disk.lastReadWasClean());

    TCachedDisk cache(&disk, 4 * 16 * 512, 16 * 512);
    std::vector<uint8_t> line(16 * 512);
    EXPECT_TRUE(cache.readBlocks(16, line.data(), 0));
    for (uint64_t b = 0; b < 16; ++b) {
        SCOPED_TRACE(b);
        const auto at = line.begin() + static_cast<int64_t>(b * 512);
        if (b == 10) {
            EXPECT_TRUE(kv::IsFilledWith(&*at, 512, 0));
        } else {
            EXPECT_TRUE(std::equal(at, at + 512, original(b * 512)));
        }
    }
    ASSERT_EQ(cache.lastReadDoubts().size(), 1u);
    EXPECT_EQ(cache.lastReadDoubts()[0].firstBlock, 10u);
    EXPECT_EQ(cache.lastReadDoubts()[0].blockCount, 1u);
    EXPECT_TRUE(cache.read(tail.size(), tail.data(), 11 * 512));
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), original(11 * 512)));
    EXPECT_TRUE(cache.lastReadWasClean());
    ASSERT_EQ(disk.badBlocks()->getCount(), 1);
    EXPECT_EQ(disk.badBlocks()->getEntry(0)->fromBlock, 10);
    EXPECT_EQ(disk.badBlocks()->getEntry(0)->toBlock, 10);
    disk.close();
}

// A device whose reads answer that it is gone (ENODEV, ENXIO), or whose node
// is no longer the device opened (it was removed), is gone, and nothing more
// is read from it; a bad sector alone is not.
TEST(MacDisk, GoneWhenTheDeviceSaysSoOrItsNodeWasRemoved) {
    struct Case {
        const char* name;
        int error;
        bool removed;
        bool gone;
    };
    const Case cases[] = {{"bad sector", EIO, false, false},
                          {"no such device", ENODEV, false, true},
                          {"no such device or address", ENXIO, false, true},
                          {"node removed", EIO, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TFixtureMachine m;
        auto& node = m.io->nodes["/dev/sdq"];
        node.device = makedev(8, 16);
        node.data.resize(512 * 64, 0x5A);
        node.badReads = {{5 * 512, 6 * 512}};
        node.readError = c.error;
        TMacDisk disk("sdq", m.platform);
        ASSERT_TRUE(disk.open(false));
        if (c.removed) {
            m.io->nodes["/dev/sdq"].device = makedev(8, 32);  // another device now
        }
        std::vector<uint8_t> sector(512);

        EXPECT_FALSE(disk.readBlocksImplCaller(1, sector.data(), 5));

        EXPECT_EQ(disk.mediumGone(), c.gone);
        EXPECT_EQ(disk.readBlocksImplCaller(1, sector.data(), 20), !c.gone);
        disk.close();
    }
}

TEST(MacDisk, MissingNodeLeavesNoGeometry) {
    TLogCapture log;
    TFixtureMachine m;
    TMacDisk disk("sdx", m.platform);
    EXPECT_EQ(disk.getBlockCount(), 0u);
    EXPECT_EQ(disk.getBlockSize(), 512u);
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, "error opening path: /dev/sdx"));
    EXPECT_TRUE(
        log.sink().Has(TLogLevel::ERROR, "error: couldn't determine block size of device."));
    EXPECT_FALSE(disk.open(false));
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, "Error opening /dev/sdx (2)"));
}

// A node that refuses reading: read access is asked for once, through
// pkexec and the read-access helper with an argument vector, only for a
// listed node; the program reads through the descriptor the helper hands
// over, which must be of the disk asked for.
TEST(MacDisk, RefusedNodeAsksForReadAccess) {
    struct Case {
        const char* what;
        bool write;
        bool listed;
        bool nodeReplaced;
        TLaunchResult answer;
        // The node the helper opens and hands over; nullptr: none.
        const char* handed;
        size_t launches;
        bool opened;
        std::vector<const char*> errors;
    };
    const TLaunchResult granted{true, 0, true, 0, false};
    const TLaunchResult cancelled{true, 0, true, 126, false};
    const TLaunchResult notAuthorized{true, 0, true, 127, false};
    const TLaunchResult noPkexec{false, ENOENT, false, -1, false};
    const Case cases[] = {
        {"granted", false, true, false, granted, "/dev/sda", 1, true, {}},
        {"cancelled",
         false,
         true,
         false,
         cancelled,
         "/dev/sda",
         1,
         false,
         {"Pre-authorization failed: 126, giving up", "(user canceled entering root password)",
          "ExecuteWithAuthorizatonRight failed /dev/sda (13)", "Error opening /dev/sda (13)"}},
        {"not authorized",
         false,
         true,
         false,
         notAuthorized,
         "/dev/sda",
         1,
         false,
         {"Pre-authorization failed: 127, giving up",
          "ExecuteWithAuthorizatonRight failed /dev/sda (13)"}},
        {"no pkexec",
         false,
         true,
         false,
         noPkexec,
         "/dev/sda",
         1,
         false,
         {"Failed to execute with privileges (",
          "ExecuteWithAuthorizatonRight failed /dev/sda (13)"}},
        {"nothing handed over",
         false,
         true,
         false,
         granted,
         nullptr,
         1,
         false,
         {"ExecuteWithAuthorizatonRight failed /dev/sda (13)", "Error opening /dev/sda (13)"}},
        {"another disk handed over",
         false,
         true,
         false,
         granted,
         "/dev/sdb",
         1,
         false,
         {"ExecuteWithAuthorizatonRight failed /dev/sda (13)"}},
        {"write access is never asked for",
         true,
         true,
         false,
         granted,
         "/dev/sda",
         0,
         false,
         {"no write access to /dev/sda", "Error opening /dev/sda (13)"}},
        {"unlisted node",
         false,
         false,
         false,
         granted,
         "/dev/sda",
         0,
         false,
         {"not a listed block device", "Error opening /dev/sda (13)"}},
        {"node replaced since the listing",
         false,
         true,
         true,
         granted,
         "/dev/sda",
         0,
         false,
         {"not a listed block device"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TLogCapture log;
        TFixtureMachine m;
        auto& node = m.io->nodes["/dev/sda"];
        node.data.resize(512 * 4);
        node.data[512] = 0x5A;
        m.io->nodes["/dev/sdb"].device = makedev(8, 16);
        TMacDisk disk("sda", m.platform);
        if (c.listed) {
            disk.listedDevice = node.device;
        }
        if (c.nodeReplaced) {
            node.device = makedev(8, 99);
        }
        // The node refuses the user every time: only the descriptor handed
        // over reads it.
        node.refuseError = EACCES;
        node.refusalsLeft = 1000;
        m.launcher->answer = c.answer;
        if (c.handed != nullptr) {
            m.launcher->handOver = [&m, path = std::string(c.handed)](const auto&) {
                return m.io->openRefusing(path);
            };
        }

        EXPECT_EQ(disk.open(c.write), c.opened);
        ASSERT_EQ(m.launcher->calls.size(), c.launches);
        if (c.launches) {
            const std::vector<std::string>& argv = m.launcher->calls[0];
            ASSERT_EQ(argv.size(), 3u);
            EXPECT_EQ(argv[0], "pkexec");
            EXPECT_TRUE(argv[1].ends_with("/kestralvinox-grant-read")) << argv[1];
            EXPECT_EQ(argv[2], "/dev/sda");
        }
        EXPECT_EQ(disk.fd >= 0, c.opened);
        EXPECT_EQ(disk.FLockCount(), c.opened ? 1u : 0u);
        for (const char* line : c.errors) {
            EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, line)) << line;
        }
        if (c.opened) {
            std::vector<uint8_t> block(512);
            EXPECT_TRUE(disk.readBlocks(1, block.data(), 1));
            EXPECT_EQ(block[0], 0x5A);
            disk.close();
        }
        // Whatever was handed over is let go: nothing stays open.
        EXPECT_EQ(m.io->openCount(), 0u);
    }
}

// The read access lasts while the disk is open: nested opens read through
// it without asking again; the last close lets it go, and the next open asks
// anew. Destroying an open disk lets it go too.
TEST(MacDisk, ReadAccessEndsWithTheLastClose) {
    TLogCapture log;
    TFixtureMachine m;
    auto& node = m.io->nodes["/dev/sda"];
    node.data.resize(512 * 4);
    m.launcher->handOver = [&m](const auto&) { return m.io->openRefusing("/dev/sda"); };
    {
        TMacDisk disk("sda", m.platform);
        disk.listedDevice = node.device;
        node.refuseError = EACCES;
        node.refusalsLeft = 1000;
        ASSERT_TRUE(disk.open(false));
        ASSERT_TRUE(disk.open(false));
        EXPECT_EQ(m.launcher->calls.size(), 1u);
        disk.close();
        std::vector<uint8_t> block(512);
        EXPECT_TRUE(disk.readBlocks(1, block.data(), 0));
        EXPECT_GT(m.io->openCount(), 0u);
        disk.close();
        EXPECT_EQ(m.io->openCount(), 0u);
        EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "read access to /dev/sda given back"));

        ASSERT_TRUE(disk.open(false));
        EXPECT_EQ(m.launcher->calls.size(), 2u);
        EXPECT_GT(m.io->openCount(), 0u);
    }
    EXPECT_EQ(m.io->openCount(), 0u);
}

// A refused open says why, in words the user reads: the system's reason
// and, where read access was asked for, why that failed (pkexec's 127: no
// polkit agent could ask, as in a session without a desktop).
TEST(MacDisk, ARefusedOpenSaysWhy) {
    struct Case {
        const char* what;
        TLaunchResult answer;
        bool listed;
        const char* refusal;
    };
    const Case cases[] = {
        {"no agent",
         {true, 0, true, 127, false},
         true,
         "Permission denied; read access could not be asked for: no authentication agent "
         "running"},
        {"dismissed",
         {true, 0, true, 126, false},
         true,
         "Permission denied; read access could not be asked for: the password dialog was "
         "closed"},
        {"no pkexec",
         {false, ENOENT, false, -1, false},
         true,
         "Permission denied; read access could not be asked for: pkexec could not be started "
         "(No such file or directory)"},
        {"not asked for", {true, 0, true, 0, false}, false, "Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TFixtureMachine m;
        auto& node = m.io->nodes["/dev/sda"];
        node.data.resize(512 * 4);
        TMacDisk disk("sda", m.platform);
        disk.listedDevice = c.listed ? node.device : 0;
        node.refuseError = EACCES;
        node.refusalsLeft = 2;
        m.launcher->answer = c.answer;
        EXPECT_FALSE(disk.open(false));
        EXPECT_EQ(disk.openRefusal().rfind(c.refusal, 0), 0u) << disk.openRefusal();
        // Opened at last: nothing is refused any more.
        node.refusalsLeft = 0;
        EXPECT_TRUE(disk.open(false));
        EXPECT_EQ(disk.openRefusal(), "");
    }
}

TEST(MacDisk, LastSessionOfATableOfContents) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int32_t start;
    };
    const Case cases[] = {
        {"last session at 20:00:00", toc({track(1, 4, 1, 0, 2, 0), track(2, 4, 2, 20, 0, 0)}),
         90000 - 150},
        {"only data track at 00:02:00", toc({track(1, 4, 1, 0, 2, 0)}), 0},
        {"audio tracks do not count", toc({track(1, 4, 1, 0, 2, 0), track(2, 0, 2, 20, 0, 0)}), 0},
        {"lead-in points do not count", toc({track(1, 4, 1, 0, 2, 0), track(1, 4, 0xA2, 30, 0, 0)}),
         0},
        {"before 00:02:00 is the disc's start", toc({track(1, 4, 1, 0, 1, 0)}), 0},
        {"length beyond the bytes returned",
         toc({track(1, 4, 1, 0, 2, 0), track(2, 4, 2, 10, 0, 0)}, 0xFFFF), (45000 - 150)},
        {"header only", toc({}), 0},
        {"cut short", {0, 20}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Exactly the bytes: reading one beyond would be caught by the sanitizer.
        auto exact = std::make_unique<uint8_t[]>(c.bytes.size());
        std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
        EXPECT_EQ(lastSessionStartFromTOC(exact.get(), c.bytes.size()), c.start);
    }
}

TEST(MacDisk, EjectUnmountsThroughUdisks) {
    TLogCapture log;
    TFixtureMachine m;
    TMacDiskManager manager(m.platform);
    manager.scanForDisks();
    TDisk* stick = manager.findDiskByPath("/dev/sdb");
    ASSERT_NE(stick, nullptr);
    stick->eject();
    ASSERT_EQ(m.launcher->calls.size(), 2u);
    EXPECT_EQ(m.launcher->calls[0],
              (std::vector<std::string>{"udisksctl", "unmount", "-b", "/dev/sdb"}));
    EXPECT_EQ(m.launcher->calls[1],
              (std::vector<std::string>{"udisksctl", "power-off", "-b", "/dev/sdb"}));
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "ejecting mac disk: /media/KV STICK"));

    m.launcher->calls.clear();
    m.launcher->answer = {true, 0, true, 1, false};
    stick->eject();
    EXPECT_EQ(m.launcher->calls.size(), 1u);
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR,
                               "ejectVolume: FSEjectVolumeSync failed (/media/KV STICK)"));

    m.launcher->calls.clear();
    ejectVolume("/not/mounted", *m.platform);
    EXPECT_TRUE(m.launcher->calls.empty());
    EXPECT_TRUE(
        log.sink().Has(TLogLevel::ERROR, "ejectVolume: FSPathMakeRef failed (/not/mounted)"));
}
