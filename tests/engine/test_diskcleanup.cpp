// Free-space clean-up: on a loop-mounted ext2 volume (needs administrator
// rights and mount; skipped without them) it fills the free space, removes
// what it wrote and leaves every live file as it was; without a mounted
// volume it refuses at once; a symbolic link where its folder goes is never
// followed.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/recovery.h"
#include "support/files.h"
#include "support/logcapture.h"
#include "support/md5.h"
#include "support/zerodisk.h"
#include "support_engine.h"

using namespace kv;
namespace fs = std::filesystem;

namespace {

// Free blocks of the volume at the moment the clean-up reports 90 percent,
// when it has written everything and deletes nothing yet.
class TFillListener : public kvtest::TRecordingListener {
public:
    std::string mountPoint;
    // -1 means no sample was taken. The test expects 0 here, so a run that never reports 90
    // percent, or a failing statvfs, fails the test instead of passing as a full volume.
    int64_t freeAtNinety = -1;
    int64_t fillFilesAtNinety = -1;

    bool RecoveryProgress(double percent) override {
        // The comparison is exact, so the engine has to report precisely 90.0. The second
        // condition keeps the first good sample if that value is reported again.
        if (percent == 90.0 && freeAtNinety < 0) {
            struct statvfs sv {};
            if (::statvfs(mountPoint.c_str(), &sv) == 0) {
                // f_bfree counts the blocks reserved for the superuser too, unlike f_bavail, so 0
                // means that the reserve is filled as well.
                freeAtNinety = static_cast<int64_t>(sv.f_bfree);
            }
            // Counts the entries of the clean-up's folder while they still exist. The iterator
            // throws if the folder is missing.
            fillFilesAtNinety = std::distance(fs::directory_iterator(mountPoint + "/cufiles"),
                                              fs::directory_iterator());
        }
        // The base class still records the report and gives the answer, so taking the sample does
        // not change whether the run goes on.
        return TRecordingListener::RecoveryProgress(percent);
    }
};

// The ext2 fixture mounted on a folder of the test; unmounted at the end.
class TLoopMount {
public:
    // Unpacks the image and makes the mount point, then mounts only as root and with an image at
    // hand. In the other cases, or when mount fails, mounted_ stays false and the test skips
    // itself.
    explicit TLoopMount(const kvtest::TTempDir& dir) : point_(dir.file("mnt")) {
        image_ = kvtest::UnpackEngineFixture("ext2_4k.img", dir);
        fs::create_directory(point_);
        if (::geteuid() != 0 || image_.empty()) {
            return;
        }
        // The loop option lets mount use a plain image file as a block device. An exit status of 0
        // counts as mounted.
        mounted_ = kvtest::RunTool({"mount", "-o", "loop", "-t", "ext2", image_, point_},
                                   "/dev/null") == 0;
    }
    // Unmounts only what was mounted. The test declares the temporary folder before this object,
    // so the folder is destroyed after it, when the volume is no longer mounted inside.
    ~TLoopMount() {
        if (mounted_) {
            kvtest::RunTool({"umount", point_}, "/dev/null");
        }
    }
    bool mounted() const { return mounted_; }
    const std::string& point() const { return point_; }

private:
    std::string image_;
    std::string point_;
    bool mounted_ = false;
};

// Maps each regular file's full path to its checksum, so comparing two maps shows changed, missing
// and added files alike. Folders are not recorded, which is why the test looks for a left-over
// "cufiles" separately.
std::map<std::string, std::string> Md5OfFiles(const std::string& folder) {
    std::map<std::string, std::string> sums;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            sums[entry.path().string()] = kvtest::Md5Hex(kvtest::ReadWholeFile(entry.path()));
        }
    }
    return sums;
}

TEST(DiskCleanup, FillsTheFreeSpaceOfAMountedVolumeAndRemovesWhatItWrote) {
    kvtest::TTempDir dir;
    TLoopMount mount(dir);
    if (!mount.mounted()) {
        GTEST_SKIP() << "loop-mounting the ext2 fixture needs administrator rights";
    }
    std::vector<uint8_t> content(300000);
    for (size_t i = 0; i < content.size(); ++i) {
        content[i] = kvtest::PatternByte(i);
    }
    fs::create_directory(mount.point() + "/docs");
    kvtest::WriteFile(mount.point() + "/docs/a.bin", content);
    kvtest::WriteTextFile(mount.point() + "/readme.txt", "live data\n");
    ::sync();
    // Taken after the test's own files are written and before the clean-up, so it covers the
    // fixture's files as well as the two added here.
    const auto before = Md5OfFiles(mount.point());

    kvtest::TZeroDisk volume(8192, 512);
    volume.setName("loop volume");
    // The volume must not count as a whole disk and must have a mount point, otherwise
    // doCleanupDisk refuses it, as the next test shows.
    volume.setWholePhysicalDisk(false);
    volume.setMountPoint(mount.point());
    TFillListener listener;
    listener.mountPoint = mount.point();
    TRecovery engine;
    engine.setListener(&listener);
    kvtest::TLogCapture log;

    EXPECT_TRUE(engine.doCleanupDisk(&volume));

    EXPECT_EQ(listener.freeAtNinety, 0) << "free blocks left when the writing ended";
    EXPECT_GT(listener.fillFilesAtNinety, 1) << "the big file and small ones";
    EXPECT_FALSE(fs::exists(mount.point() + "/cufiles"));
    EXPECT_EQ(Md5OfFiles(mount.point()), before);
    EXPECT_TRUE(log.sink().HasAny("Result=1; userCancel=0"));
}

TEST(DiskCleanup, RefusesDisksWithoutAMountedVolume) {
    struct Case {
        const char* name;
        bool whole;
        const char* mountPoint;
        const char* message;
    };
    // Each case breaks one condition only: the first has a mount point but is a whole disk, the
    // second is no whole disk but has no mount point.
    const Case cases[] = {
        {"whole disk", true, "/media/x", "Cannot cleanup a physical disk!"},
        {"unmounted", false, "", "Cannot cleanup an unmounted volume!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::TLogCapture log;
        kvtest::TZeroDisk disk(100);
        disk.setWholePhysicalDisk(c.whole);
        disk.setMountPoint(c.mountPoint);
        TRecovery engine;
        EXPECT_FALSE(engine.doCleanupDisk(&disk));
        EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, c.message));
        // The result line is logged for a refusal too, and a refusal does not count as a cancel by
        // the user.
        EXPECT_TRUE(log.sink().HasAny("Result=0; userCancel=0"));
    }
}

TEST(DiskCleanup, NeverFollowsALinkWhereItsFolderGoes) {
    kvtest::TTempDir dir;
    const std::string volume = dir.file("vol");
    const std::string elsewhere = dir.file("elsewhere");
    fs::create_directories(volume);
    fs::create_directories(elsewhere);
    // The link leads to a folder that exists, so code that followed it would find a usable
    // directory and put its files outside the volume. The empty target afterwards shows that
    // nothing was left there.
    fs::create_directory_symlink(elsewhere, volume + "/cufiles");
    kvtest::TZeroDisk disk(100);
    disk.setWholePhysicalDisk(false);
    disk.setMountPoint(volume);
    TRecovery engine;
    kvtest::TLogCapture log;
    EXPECT_FALSE(engine.doCleanupDisk(&disk));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_TRUE(log.sink().HasAny("is not a folder of the volume"));
}

// The "volume" here is an ordinary folder, so the clean-up writes into the file system that holds
// the temporary folder. The cancel is what ends the writing early.
TEST(DiskCleanup, CancelDuringTheBigFileSkipsTheSmallFilesAndStillRemovesEverything) {
    kvtest::TTempDir dir;
    const std::string volume = dir.file("vol");
    fs::create_directories(volume);
    kvtest::TZeroDisk disk(100);
    disk.setWholePhysicalDisk(false);
    disk.setMountPoint(volume);
    kvtest::TManualClock clock;
    clock.step = 1000000;  // the second write of the big file is due for a report
    kvtest::TRecordingListener listener;
    // The listener answers false to each report, so the first one during the big file cancels the
    // run.
    listener.progressAnswer = false;
    TRecovery engine(clock.clock());
    engine.setListener(&listener);
    kvtest::TLogCapture log;

    EXPECT_FALSE(engine.doCleanupDisk(&disk));

    EXPECT_TRUE(engine.isCancelled());
    EXPECT_FALSE(fs::exists(volume + "/cufiles"));
    EXPECT_TRUE(log.sink().HasAny("User canceled cleanup operation (bigfile)"));
    EXPECT_TRUE(log.sink().HasAny("SmallFileCount=0."));
    // 8388608 bytes are 8 MiB: the big file's writing stops there, and its summary line is logged
    // in spite of the cancel.
    EXPECT_TRUE(log.sink().HasAny("Big file write operation finished. 8388608 bytes"));
    EXPECT_TRUE(log.sink().HasAny("Result=0; userCancel=1"));
    ASSERT_FALSE(listener.progress.empty());
    // The big-file phase counts up to 80 percent of the free space.
    EXPECT_GT(listener.progress.front(), 0.0);
    // A first report between 0 and 80 shows that the cancel came within the big-file phase and not
    // in a later one.
    EXPECT_LT(listener.progress.front(), 80.0);
}

}  // namespace
