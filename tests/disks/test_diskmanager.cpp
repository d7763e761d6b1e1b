// The disk manager: the test disks found through KVTESTROOT, identities,
// lookups, the walk, the system-disk filter and the logged disk tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "disks/diskmanager.h"
#include "disks/raiddisk.h"
#include "disks/raidsim.h"
#include "disks/support_disks.h"
#include "support/fixtures.h"

using namespace kv;
using kvtest::TLogCapture;
using kvtest::TMemDisk;
using kvtest::TTempDir;

namespace {

// The manager without a platform: only what the base class lists.
class TTestDiskManager : public TDiskManager {
public:
    TTestDiskManager() : TDiskManager("TTestDiskManager") {}
    // Empty, so a scan finds no partitions through this hook; the ones the tests see come from
    // loading an image or from explicit addPartition calls.
    void scanForPartitions() override {}
    // Reads a member inherited from TDiskManager, so that a test can tell whether a repeated scan
    // piles up simulators.
    size_t simulatorCount() const { return simulators.size(); }
};

// Sets KVTESTROOT (or removes it) for one test.
class TTestRoot {
public:
    // A null value removes the variable and a string sets it. The string is only needed during
    // construction, because setenv stores its own copy.
    explicit TTestRoot(const std::string* value) {
        if (const char* old = std::getenv("KVTESTROOT")) {
            // Copied before the environment changes, because the pointer from getenv may no longer
            // be valid after setenv or unsetenv.
            saved_ = old;
            hadValue_ = true;
        }
        if (value) {
            ::setenv("KVTESTROOT", value->c_str(), 1);
        } else {
            ::unsetenv("KVTESTROOT");
        }
    }
    // Puts the variable back as it was, also when an ASSERT leaves the test early, so that one
    // test's root does not leak into the next.
    ~TTestRoot() {
        if (hadValue_) {
            ::setenv("KVTESTROOT", saved_.c_str(), 1);
        } else {
            ::unsetenv("KVTESTROOT");
        }
    }

private:
    std::string saved_;
    // Tells a variable that was set to an empty string from one that was not set at all; saved_ is
    // empty in both cases.
    bool hadValue_ = false;
};

// Creates missing parent folders first, which is how "sub/c.img" gets its folder. The content is
// all zeros, so such an image carries no partition table.
void makeFile(const std::string& path, size_t size) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    kvtest::WriteFile(path, std::vector<uint8_t>(size, 0));
}

// Lists the top-level disks only, in list order; partitions do not appear. The tests compare the
// result as a whole, so order and count matter too.
std::vector<std::string> ids(TDiskManager& manager) {
    std::vector<std::string> result;
    for (int i = 0; i < manager.getDiskCount(); ++i) {
        result.push_back(manager.getDisk(i)->getID());
    }
    return result;
}

// A memory disk with a device path and a name; lost/whole/type as given.
std::unique_ptr<TDisk> memDisk(const std::string& path, const std::string& name,
                               uint64_t sectors = 64) {
    // With the default of 64 sectors of 512 bytes the disk has 32768 bytes, the "32.00K" seen in
    // the tree dump. Returning it as std::unique_ptr<TDisk> matters, because addDisk and
    // addPartition take a reference to that pointer type.
    auto disk = std::make_unique<TMemDisk>(sectors);
    disk->setDevicePath(path);
    disk->setName(name);
    return disk;
}

// Disk /dev/sda with partitions /dev/sda1 and /dev/sda2, disk /dev/sdb.
void addTwoDisks(TDiskManager& manager) {
    // The partitions are attached while this function still owns the disk; after addDisk the
    // manager does. An ASSERT that fails in here returns from this helper only, and the calling
    // test carries on.
    auto a = memDisk("/dev/sda", "A");
    for (const char* p : {"/dev/sda1", "/dev/sda2"}) {
        auto part = memDisk(p, std::string("part ") + p);
        ASSERT_TRUE(a->addPartition(part));
    }
    ASSERT_TRUE(manager.addDisk(a));
    auto b = memDisk("/dev/sdb", "B");
    ASSERT_TRUE(manager.addDisk(b));
}

}  // namespace

// Builds a folder with usable and unusable files, scans it and checks the exact list, then adds a
// listed image a second time and scans again. The second half shows that neither step makes
// duplicates.
TEST(DiskManager, TestImagesAreListedInOrderWithSparseDiskAndFSSIM) {
    TLogCapture log;
    globalLogger().SetLogLevel(TLogLevel::DEBUG2);
    TTempDir root;
    const std::string images = root.file("images");
    std::filesystem::create_directories(images);
    const std::string partitioned = kvtest::UnpackFixture("partitions", "mbr_basic.img", root);
    // An empty path means there is no unpacked image; stopping here keeps the rename below from
    // throwing on it.
    ASSERT_FALSE(partitioned.empty());
    std::filesystem::rename(partitioned, images + "/a.img");
    // Of the files made here, b.dmg, fat_ok.img and sub/c.img count as images; together with a.img
    // that gives the 4 in the log line. The .txt and .iso files must not show up in the list.
    makeFile(images + "/b.dmg", 65536);
    makeFile(images + "/fat_ok.img", 65536);
    makeFile(images + "/sub/c.img", 65536);
    makeFile(images + "/notes.txt", 100);
    makeFile(images + "/d.iso", 65536);
    const std::string rootPath = root.file("");
    // Declared after root and before manager, so on leaving the test the manager goes first, then
    // the variable is restored, then the folder object goes.
    TTestRoot env(&rootPath);

    TTestDiskManager manager;
    manager.scanForDisks();
    // Files directly in the folder come before those in subfolders, so c.img follows fat_ok.img.
    // The image fat_ok.img is listed twice, as an image and as a sparse disk, which with FSSIM
    // makes 4 + 2 = 6 entries.
    const std::vector<std::string> expected{"ImageDisk_a.img",       "ImageDisk_b.dmg",
                                            "ImageDisk_fat_ok.img",  "ImageDisk_c.img",
                                            "SparseDisk_fat_ok.img", "FSSIM"};
    EXPECT_EQ(ids(manager), expected);
    EXPECT_EQ(manager.getDisk(0)->getName(), "Image file (a.img)");
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO,
                               "imagesPath exists. Adding 4 test images and internal simDisks."));
    EXPECT_TRUE(
        log.sink().Has(TLogLevel::INFO, "Adding sparse disk \"Sparse image (fat_ok.img)\""));
    // The partitioned image is read as a whole disk with its partitions.
    TDisk* a = manager.getDisk(0);
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "image has partitions"));
    EXPECT_GT(a->getPartitionCount(), 0);
    EXPECT_TRUE(a->isWholePhysicalDisk());
    EXPECT_EQ(manager.getDisk(1)->getPartitionCount(), 0);

    // Adding a listed image again lists nothing new and hands back the
    // listed disk.
    log.sink().Clear();
    // The pointer comparison below shows that the caller gets the very disk in the list and not a
    // second object for the same file.
    TDisk* again = manager.addImageDisk(images + "/a.img", true, true);
    EXPECT_EQ(again, a);
    EXPECT_EQ(manager.getDiskCount(), 6);
    EXPECT_TRUE(
        log.sink().Has(TLogLevel::WARNING,
                       "addDisk - ID=ImageDisk_a.img already exists with name Image file (a.img)"));

    // A rescan starts from an empty list and finds the same disks.
    manager.scanForDisks();
    // Compared by identity and not with the earlier pointer a, since the scan has rebuilt the
    // list.
    EXPECT_EQ(ids(manager), expected);
}

TEST(DiskManager, TestRootWithoutImagesFolderLogsItsError) {
    TLogCapture log;
    TTempDir root;
    // The root itself exists and only its "images" subfolder is absent, so the error must name
    // that subfolder. Without it not even the FSSIM disk is listed.
    const std::string rootPath = root.file("noimages");
    std::filesystem::create_directories(rootPath);
    TTestRoot env(&rootPath);
    TTestDiskManager manager;
    manager.scanForDisks();
    EXPECT_EQ(manager.getDiskCount(), 0);
    EXPECT_TRUE(
        log.sink().Has(TLogLevel::ERROR, "imagesPath=" + rootPath + "/images does not exist"));
}

TEST(DiskManager, WithoutTestRootNoTestDisks) {
    TLogCapture log;
    TTestRoot env(nullptr);
    TTestDiskManager manager;
    // Listed before the scan, so the count of 0 afterwards proves that scanning drops old entries
    // and does not merely add none.
    auto stale = memDisk("/dev/old", "old");
    ASSERT_TRUE(manager.addDisk(stale));
    manager.scanForDisks();
    EXPECT_EQ(manager.getDiskCount(), 0);
    EXPECT_FALSE(log.sink().HasAny("imagesPath"));
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "TDiskManager.scanForDisks - done"));
}

TEST(DiskManager, LookupsByIdentityAndPath) {
    TTestDiskManager manager;
    addTwoDisks(manager);
    TDisk* a = manager.getDisk(0);
    // Partition indexes count from 0 in the order of adding, so index 1 is /dev/sda2. Lookup by
    // path reaches into partitions, whereas lookup by identity covers the listed disks alone.
    TDisk* sda2 = a->getPartition(1);
    EXPECT_EQ(manager.findDiskByPath("/dev/sda2"), sda2);
    EXPECT_EQ(manager.findDiskByPath("/dev/sdb"), manager.getDisk(1));
    EXPECT_EQ(manager.findDiskByPath("/dev/sdc"), nullptr);
    EXPECT_EQ(manager.findDiskByID(a->getID()), a);
    EXPECT_EQ(manager.findDiskByID(sda2->getID()), nullptr);  // partitions are not searched
    // With two disks the valid indexes are 0 and 1. An index below or above that range gives null
    // here, whereas a partition list throws EBadIndex for a bad index.
    EXPECT_EQ(manager.getDisk(-1), nullptr);
    EXPECT_EQ(manager.getDisk(2), nullptr);

    // The same identity is refused and stays with the caller.
    auto twin = memDisk("/dev/sdb", "B");
    EXPECT_FALSE(manager.addDisk(twin));
    EXPECT_NE(twin, nullptr);
    EXPECT_EQ(manager.getDiskCount(), 2);
}

// A VMDK descriptor with a number that does not convert cannot be opened:
// the load gives no disk and says why, and nothing is listed.
TEST(DiskManager, VmdkWithABadNumberIsNotListedAndNoExceptionLeaves) {
    TTestDiskManager manager;
    TLogCapture log;
    TTempDir dir;
    const std::string path = dir.file("bad.vmdk");
    // The value "zz" is the part that must fail. The extent file bad-flat.vmdk is not created
    // either, so the log check on 'zz' is what ties the failure to the number and not to the
    // absent file.
    const std::string text =
        "# Disk DescriptorFile\nversion=1\nCID=zz\ncreateType=\"monolithicFlat\"\n"
        "RW 8 FLAT \"bad-flat.vmdk\" 0\n";
    kvtest::WriteFile(path, std::vector<uint8_t>(text.begin(), text.end()));
    TDisk* disk = nullptr;
    // The assignment sits inside the macro because disk would stay null after an exception as
    // well; only the no-throw check tells the two outcomes apart.
    EXPECT_NO_THROW(disk = manager.addImageDisk(path, true, true));
    EXPECT_EQ(disk, nullptr);
    EXPECT_EQ(manager.getDiskCount(), 0);
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, "addImageDisk - " + path +
                                                     " cannot be opened: 'zz' is not a valid "
                                                     "integer value"));
}

// The walk goes depth first: a disk, then its partitions, then the next disk. Both runs record
// each visited path before deciding, so the lists show exactly where the walk ended or skipped.
TEST(DiskManager, WalkStopsWhereTheCallbackSaysAndSurvivesExceptions) {
    TTestDiskManager manager;
    addTwoDisks(manager);
    TDisk* a = manager.getDisk(0);
    std::vector<std::string> visited;
    auto record = [&](TDisk* d) { visited.push_back(d->getDevicePath()); };

    int marker = 0;
    // Returning false ends the walk and makes forEachDisk return the disk it stopped at, here
    // /dev/sda2, so /dev/sdb is never reached. The data pointer arrives in the callback unchanged.
    TDisk* stop = manager.forEachDisk(
        [&](TDisk* d, void* data) {
            EXPECT_EQ(data, &marker);
            record(d);
            return d->getDevicePath() != "/dev/sda2";
        },
        &marker);
    EXPECT_EQ(stop, a->getPartition(1));
    EXPECT_EQ(visited, (std::vector<std::string>{"/dev/sda", "/dev/sda1", "/dev/sda2"}));

    visited.clear();
    // An exception costs the rest of that disk's partitions but not the walk: after the throw at
    // /dev/sda1, /dev/sda2 is skipped and /dev/sdb is still visited. As no callback returned
    // false, the result is null.
    stop = manager.forEachDisk(
        [&](TDisk* d, void*) {
            record(d);
            if (d->getDevicePath() == "/dev/sda1") {
                throw std::runtime_error("visit failed");
            }
            return true;
        },
        nullptr);
    EXPECT_EQ(stop, nullptr);
    EXPECT_EQ(visited, (std::vector<std::string>{"/dev/sda", "/dev/sda1", "/dev/sdb"}));

    // A null callback is accepted and yields null.
    EXPECT_EQ(manager.forEachDisk(nullptr, nullptr), nullptr);
}

TEST(DiskManager, SystemDiskFilter) {
    struct Case {
        const char* what;
        bool allowOSDisk;
        bool allowOSVolume;
        bool partitionFlagged;  // else the disk /dev/sda itself
        std::vector<std::string> disksAfter;
        int partitionsOfSdaAfter;  // -1: sda gone
        const char* logLine;
    };
    // With /dev/sda2 flagged, forbidding OS disks removes all of /dev/sda, while forbidding only
    // OS volumes removes just that partition and leaves 2 - 1 = 1. A flag on the disk itself takes
    // the whole disk and is logged with a different text.
    const Case cases[] = {
        {"both allowed", true, true, true, {"/dev/sda", "/dev/sdb"}, 2, nullptr},
        {"no OS disk", false, true, true, {"/dev/sdb"}, -1, "removing in disklist: system disk \""},
        {"no OS volume",
         true,
         false,
         true,
         {"/dev/sda", "/dev/sdb"},
         1,
         "removing in partitionlist: system partition \""},
        {"flagged disk",
         false,
         false,
         false,
         {"/dev/sdb"},
         -1,
         "removing in disklist: system disk/volume \""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TLogCapture log;
        // Each case needs a fresh manager, because the filter removes entries from the list for
        // good.
        TTestDiskManager manager;
        addTwoDisks(manager);
        TDisk* sda = manager.getDisk(0);
        if (c.partitionFlagged) {
            sda->getPartition(1)->setSystemVolume(true);
        } else {
            sda->setSystemVolume(true);
        }
        // Both switches must be set before removeSystemDisks, which acts on the list at once.
        manager.allowOSDisk = c.allowOSDisk;
        manager.allowOSVolume = c.allowOSVolume;
        manager.removeSystemDisks();
        std::vector<std::string> after;
        for (int i = 0; i < manager.getDiskCount(); ++i) {
            after.push_back(manager.getDisk(i)->getDevicePath());
        }
        EXPECT_EQ(after, c.disksAfter);
        // Looked up again because the filter may have removed the disk, in which case the earlier
        // sda pointer must not be used. A missing disk is turned into -1 to match the table.
        TDisk* sdaNow = manager.findDiskByPath("/dev/sda");
        EXPECT_EQ(sdaNow ? sdaNow->getPartitionCount() : -1, c.partitionsOfSdaAfter);
        if (c.partitionsOfSdaAfter == 1) {
            EXPECT_EQ(sdaNow->getPartition(0)->getDevicePath(), "/dev/sda1");
        }
        if (c.logLine) {
            EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, c.logLine));
        } else {
            // When everything is allowed the filter has to stay silent, so neither its switches
            // nor a removal may be logged.
            EXPECT_FALSE(log.sink().HasAny("allowOSDisk"));
            EXPECT_FALSE(log.sink().HasAny("removing"));
        }
    }
}

TEST(DiskManager, AssembledRAIDSetIsListedAndOwned) {
    TLogCapture log;
    TTestDiskManager manager;
    auto raid = memDisk("", "winraid0");
    // Unlike addDisk, this call takes the set over completely, so the caller has nothing left to
    // free even when the set is refused.
    manager.addRAIDDisk(std::move(raid), true);
    ASSERT_EQ(manager.getDiskCount(), 1);
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "addRAIDDisk: winraid0"));
    EXPECT_FALSE(manager.getDisk(0)->isWholePhysicalDisk());  // no partitions
    // The same set again is refused and freed, not leaked.
    manager.addRAIDDisk(memDisk("", "winraid0"), false);
    EXPECT_EQ(manager.getDiskCount(), 1);
}

// Writes the members of a RAID set striped from source to
// images/<prefix>_1.img ... and the source itself to images/<prefix>_disk.img.
void writeRAIDImages(const std::string& images, const std::string& prefix, TMemDisk& source,
                     std::unique_ptr<TRAIDParameters> params) {
    // The simulator presents the source as the member disks of a set; it keeps working on the
    // source, so the source has to outlive it.
    TRAIDSimulator sim(nullptr, &source, std::move(params));
    for (size_t i = 0; i < sim.members().size(); ++i) {
        TDisk& member = *sim.members()[i];
        std::vector<uint8_t> bytes(member.getBlockCount() * 512);
        ASSERT_TRUE(
            member.readBlocks(static_cast<uint32_t>(member.getBlockCount()), bytes.data(), 0));
        // File numbers start at 1 while the member index starts at 0, so a set of three yields _1,
        // _2 and _3.
        kvtest::WriteFile(images + "/" + prefix + "_" + std::to_string(i + 1) + ".img", bytes);
    }
    kvtest::WriteFile(images + "/" + prefix + "_disk.img", source.data);
}

// Picks the assembled sets out of the mixed list, which also holds member and image disks. They
// keep their list order, and the scan test relies on that to pair each set with its source.
std::vector<TRAIDDisk*> raidDisks(TDiskManager& manager) {
    std::vector<TRAIDDisk*> result;
    for (int i = 0; i < manager.getDiskCount(); ++i) {
        if (auto* raid = dynamic_cast<TRAIDDisk*>(manager.getDisk(i))) {
            result.push_back(raid);
        }
    }
    return result;
}

// The simulated sets over "hfs_2partitions.dmg" and the test sets made of
// "win_raid5_*" and "sil_raid5_*" images are listed whole, read as their
// sources, and listed whole again by a second scan.
TEST(DiskManager, SimulatedAndTestRAIDSetsAreListedOnEveryScan) {
    TLogCapture log;
    TTempDir root;
    const std::string images = root.file("images");
    std::filesystem::create_directories(images);
    TMemDisk hfs(4096);
    kvtest::WriteFile(images + "/hfs_2partitions.dmg", hfs.data);
    TMemDisk winSource(3000);
    writeRAIDImages(images, "win_raid5", winSource,
                    std::make_unique<TRAIDParameters>(TRAIDType::RAID5, 3, 63, 128,
                                                      TParityRotation::backwarddyn));
    TMemDisk silSource(2000);
    // Memory disks are filled with a pattern that depends on the position only, so both sources
    // would start with the same bytes. The XOR makes them differ, and a set read from the wrong
    // images is noticed.
    for (auto& b : silSource.data) {
        b = static_cast<uint8_t>(b ^ 0x5A);
    }
    writeRAIDImages(
        images, "sil_raid5", silSource,
        std::make_unique<TRAIDParameters>(TRAIDType::RAID5, 3, 0, 128, TParityRotation::forward));
    const std::string rootPath = root.file("");
    TTestRoot env(&rootPath);

    TTestDiskManager manager;
    for (int scan = 0; scan < 2; ++scan) {
        manager.scanForDisks();
        const auto raids = raidDisks(manager);
        ASSERT_EQ(raids.size(), 4u) << "scan " << scan;
        // Still 2 after the second scan, so a scan replaces the simulators of the previous one and
        // does not add to them.
        EXPECT_EQ(manager.simulatorCount(), 2u);
        // Expected sets in list order: the two simulated over the .dmg file first, then the two
        // assembled from image files. The vector sources below runs parallel to this one.
        const std::vector<std::string> products{"winraid0", "winraid5", "winraid5", "sil5"};
        const std::vector<const std::vector<uint8_t>*> sources{&hfs.data, &hfs.data,
                                                               &winSource.data, &silSource.data};
        for (size_t r = 0; r < raids.size(); ++r) {
            TRAIDDisk& raid = *raids[r];
            EXPECT_EQ(raid.productID(), products[r]);
            EXPECT_TRUE(raid.allMembersPresent()) << products[r] << " scan " << scan;
            EXPECT_EQ(raid.validationFlags(), 0u);
            // An empty set would make the byte comparison below pass without comparing anything.
            ASSERT_GT(raid.getBlockCount(), 0u);
            std::vector<uint8_t> bytes(raid.getBlockCount() * 512);
            ASSERT_TRUE(
                raid.readBlocks(static_cast<uint32_t>(raid.getBlockCount()), bytes.data(), 0));
            // Compares as many bytes as the set holds, so a set that ends before its source, for
            // example at the last full row, still matches.
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), sources[r]->begin()))
                << products[r] << " scan " << scan;
        }
        // The simulated sets' members are listed under the simulator names.
        const auto& sim = dynamic_cast<TRAIDSimulatorDisk&>(*raids[1]->getMember(2, false));
        EXPECT_EQ(sim.getID(), sim.simulator()->simName() + "_02");
    }
    EXPECT_TRUE(
        log.sink().Has(TLogLevel::INFO, "ImageDisk_win_raid5_1.img - winraid5 image found"));
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "ImageDisk_sil_raid5_1.img - sil5 image found"));
    // The reference layout: row 0 of the win set holds stripes 0 and 1 in
    // members 1 and 2, parity in member 3; row 1 parity in member 2. ("%04d"
    // pads with blanks, as the program's format does.)
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "row    0 (   0):  0     1     *     "));
    // One of the three members holds parity, leaving 2 stripes of 128 blocks in a row, so row 1
    // begins at block 2 * 128 = 256. Stripe numbers continue just after the parity and wrap round:
    // parity is in member 2, stripe 2 in member 3 and stripe 3 in member 1.
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "row    1 ( 256):  3     *     2     "));
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "addRAIDDisk: RAID"));
}

TEST(DiskManagerTreeModel, TextsAndImages) {
    TTestDiskManager manager;
    // The two flags switch on the type in brackets and the attribute part; the model named plain,
    // with both off, shows only name and size.
    TDiskManagerTreeModel model(&manager, true, true);
    std::string text;
    model.getText(&manager, text);
    EXPECT_EQ(text, "Disks");
    // The manager is the root node, and with no disks listed it counts as a leaf.
    EXPECT_TRUE(model.isLeaf(&manager));

    // A lost Fixed partition without a name, 1536 bytes, not whole, not mounted.
    TMemDisk lost(3);
    lost.setName("");
    lost.setDiskType(TDiskType::Fixed);
    lost.setLost(true);
    lost.setWholePhysicalDisk(false);
    // The text still holds "Disks" from above, so this also shows that getText replaces the string
    // and does not append to it. The attribute part reads as "attr=", then l for lost, then "mnt="
    // with an empty mount point.
    model.getText(&lost, text);
    EXPECT_EQ(text, "Unknown, 1.50K (Fixed), attr=lmnt=");
    TDiskManagerTreeModel plain(&manager, false, false);
    plain.getText(&lost, text);
    EXPECT_EQ(text, "Unknown, 1.50K");

    // 2048 * 512 bytes are 1048576, shown as 1.00M. The letter w in the expected text marks a
    // whole disk.
    TMemDisk whole(2048);
    whole.setName("Stick");
    whole.setDiskType(TDiskType::Removable);
    whole.setMountPoint("/media/x");
    model.getText(&whole, text);
    EXPECT_EQ(text, "Stick, 1.00M (Removable), attr=wmnt=/media/x");

    struct Image {
        bool whole;
        TDiskType type;
        bool lost;
        int index;
    };
    // For a whole disk the index depends on the type, and a lost Fixed disk moves from 9 to 10.
    // Anything that is not a whole disk gets 13, or 14 when lost.
    for (const Image& c :
         {Image{true, TDiskType::Fixed, false, 9}, Image{true, TDiskType::Fixed, true, 10},
          Image{true, TDiskType::CD_DVD, false, 11}, Image{true, TDiskType::Removable, true, 12},
          Image{false, TDiskType::Fixed, false, 13}, Image{false, TDiskType::Unknown, true, 14}}) {
        TMemDisk d(1);
        d.setWholePhysicalDisk(c.whole);
        d.setDiskType(c.type);
        d.setLost(c.lost);
        EXPECT_EQ(model.getImageIndex(&d, false), c.index);
    }
    EXPECT_EQ(model.getImageIndex(&manager, false), 11);

    TMemDisk parent(16);
    // Covers blocks 0 to 7 of the parent. It has no partitions of its own, so it must be a leaf
    // without children.
    TPartition part("p", &parent, 0, 7);
    EXPECT_TRUE(model.isLeaf(&part));
    EXPECT_EQ(model.getChildCount(&part), 0);
}

TEST(DiskManagerTreeModel, DumpLogsTheTree) {
    TLogCapture log;
    TTestDiskManager manager;
    addTwoDisks(manager);
    manager.dumpDiskTree();
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "-----------tree model dump-----------"));
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "+-[0]- Disks"));
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "  +-[0.0]- A, 32.00K (Unknown), attr=wmnt="));
    // The numbers in brackets are the path from the root: node 0, its first disk 0, and that
    // disk's second partition 1. Indentation grows by two blanks a level.
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "    +-[0.0.1]- part /dev/sda2, 32.00K"));
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "  +-[0.1]- B, "));
}

TEST(DiskManager, PlatformManagerIsCreated) {
    // The factory result is checked by class name only; no scan is run, so the test does not
    // depend on the disks of the machine.
    auto manager = createDiskManager();
    ASSERT_NE(manager, nullptr);
    EXPECT_STREQ(manager->ClassName(), "TMacDiskManager");
}
