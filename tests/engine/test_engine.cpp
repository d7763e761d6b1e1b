// The engine object: its defaults, disk selection, the result tree and its
// users, and the delivery of events.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "engine/mountrefusals.h"
#include "engine/recovery.h"
#include "engine/support_engine.h"
#include "support/logcapture.h"

using namespace kv;
using namespace kvtest;

namespace {

// The clock counts only the time the calling thread spends on the processor, so a thread that
// sleeps or blocks adds next to nothing. A caller must take both readings on the same thread and
// subtract them.
int64_t ThreadCpuMicroseconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    // The seconds are widened to 64 bits before the multiplication. For example, 2 s and 500000 ns
    // give 2000500.
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A disk double of the given kind.
std::unique_ptr<TPatternDisk> KindOfDisk(TDiskType type, bool whole,
                                         const std::string& mountPoint) {
    // The engine is handed a plain pointer to this disk, so the caller has to keep it alive until
    // the engine has let go of it.
    auto disk = std::make_unique<TPatternDisk>(2048);
    disk->setDiskType(type);
    disk->setWholePhysicalDisk(whole);
    disk->setMountPoint(mountPoint);
    return disk;
}

}  // namespace

TEST(Engine, FreshEngineHasTheDefaultOptionsAndCopiesTheCarvingSwitch) {
    // Declared first and therefore destroyed last, after both engines of this test.
    TFileSystemRegistrySnapshot keep;
    registerRawAnalyserFactory(nullptr);
    {
        TRecovery engine;
        EXPECT_EQ(engine.getOptions(), 0x80372Au);
        EXPECT_EQ(engine.getRawAnalyser(), nullptr);
        EXPECT_EQ(engine.FOverwriteAnswer, oaNone);
        EXPECT_EQ(engine.getAnalyseVolumeFSType(), fsNone);
        EXPECT_FALSE(engine.getSignatureFile().empty());
        // The scan parameters carry the options the engine had when it made them.
        EXPECT_EQ(engine.getScanParams()->Options, 0x80372Au);
        // Saving and wiping get no buffer of their own here: both parameter sets point at the
        // engine's one working buffer, so whatever one of them writes there the other sees.
        EXPECT_EQ(engine.getSaveParams()->Buffer, engine.getWorkingBuf());
        EXPECT_EQ(engine.getSaveParams()->BufferSize, TRecovery::FWorkingBufSize);
        EXPECT_EQ(engine.getWipeParams()->PatternBuffer, engine.getWorkingBuf());
        // Without a listener the key is its own translation.
        EXPECT_EQ(engine.translate("Deleted"), "Deleted");
    }
    // A carving analyser whose signature matcher is off clears the option bit.
    registerRawAnalyserFactory(
        [](TRecovery* engine) { return std::make_unique<TFakeRawAnalyser>(engine, false); });
    // The factory is asked while the engine is being built, so it has to be registered before this
    // line. The engine above was built with no factory and therefore has no raw analyser.
    TRecovery engine;
    ASSERT_NE(engine.getRawAnalyser(), nullptr);
    EXPECT_EQ(engine.getOptions(), 0x80372Au & ~ropt_UseSigMatcherInRawAnalyser);
    // The cast holds because the factory above makes exactly this type. By the time the
    // constructor returns, the analyser has already been given the engine's signature file.
    EXPECT_EQ(static_cast<TFakeRawAnalyser*>(engine.getRawAnalyser())->signatureFileSeen,
              engine.getSignatureFile());
}

TEST(Engine, TheWorkingBufferOfAFreedEngineServesALaterOne) {
    // Only the address outlives the engine. It is compared further down and not read through.
    const uint8_t* first = nullptr;
    {
        TRecovery engine;
        first = engine.getWorkingBuf();
        std::fill_n(engine.getWorkingBuf(), TRecovery::FWorkingBufSize, uint8_t{0x11});
    }
    {
        // Built with AddressSanitizer a freed engine's buffer waits one
        // engine longer: this one may have another.
        TRecovery second;
        ASSERT_NE(second.getWorkingBuf(), nullptr);
        std::fill_n(second.getWorkingBuf(), TRecovery::FWorkingBufSize, uint8_t{0x22});
    }
    TRecovery third;
    // The address is checked on the third engine and not on the second because this holds in both
    // builds, whether a freed buffer is handed on at once or one engine later.
    EXPECT_EQ(third.getWorkingBuf(), first);
    EXPECT_EQ(third.getSaveParams()->Buffer, first);
    EXPECT_EQ(third.getWipeParams()->PatternBuffer, first);
    // The whole size is usable.
    std::fill_n(third.getWorkingBuf(), TRecovery::FWorkingBufSize, uint8_t{0x33});
}

TEST(Engine, OptionBits) {
    TRecovery engine;
    engine.setOption(false, ropt_AutoAddBadBlocks);
    // A question about several bits is answered with true as soon as one of them is set. The first
    // bit has just been cleared, the second is still on from the defaults, so the pair gives true
    // and the first bit alone gives false.
    EXPECT_TRUE(engine.hasOption(ropt_AutoAddBadBlocks | ropt_AutoSkipBadBlocks));
    EXPECT_FALSE(engine.hasOption(ropt_AutoAddBadBlocks));
    engine.setOption(true, ropt_QuickScan | ropt_FuzzySearch);
    // Neither bit of 0x40001 is part of 0x80372A, so both are really switched on by the call
    // above. The rest of the mask has to come through the two changes untouched.
    EXPECT_EQ(engine.getOptions(), (0x80372Au & ~ropt_AutoAddBadBlocks) | 0x40001u);
}

TEST(Engine, DiskKindsGiveFileSystemsAndScanTypes) {
    struct Case {
        const char* what;
        TDiskType type;
        bool whole;
        const char* mountPoint;
        TFileSystemSet fileSystems;
        TScanTypeSet scanTypes;
    };
    // Both sets are bit masks. Mounting a partition adds 0x10 to its scan types, 0x67 becoming
    // 0x77, while a mounted whole removable disk keeps the 0x6E of an unmounted whole fixed one.
    // Of these rows only the CD has a different set of file systems.
    const Case cases[] = {
        {"whole CD without mount point", TDiskType::CD_DVD, true, "", 0x44, 0x6F},
        {"whole fixed disk", TDiskType::Fixed, true, "", 0x873, 0x6E},
        {"unmounted partition", TDiskType::Fixed, false, "", 0x873, 0x67},
        {"mounted partition", TDiskType::Fixed, false, "/mnt/x", 0x873, 0x77},
        {"mounted whole removable", TDiskType::Removable, true, "/mnt/x", 0x873, 0x6E},
        {"mounted whole unknown", TDiskType::Unknown, true, "/mnt/x", 0x873, 0x7F},
    };
    TRecovery engine;
    for (const Case& c : cases) {
        auto disk = KindOfDisk(c.type, c.whole, c.mountPoint);
        ASSERT_TRUE(engine.setDisk(disk.get())) << c.what;
        EXPECT_EQ(engine.FFileSystems, c.fileSystems) << c.what;
        EXPECT_EQ(engine.AllowedScanTypes, c.scanTypes) << c.what;
        // The disk dies at the end of this turn of the loop but the engine lives on, so it has to
        // be deselected first. Otherwise the next setDisk would close a disk that no longer
        // exists.
        engine.setDisk(nullptr);
    }
}

TEST(Engine, SetDiskWrapsTheDiskInACacheAndReselectsIt) {
    TLogCapture capture;
    // The disk is declared before the engine, so the engine is destroyed first and the disk is
    // still there for it to close.
    TPatternDisk disk(4096);
    TRecovery engine;
    disk.setDiskType(TDiskType::Fixed);
    disk.setName("disk0");
    // The options are changed before the disk is selected because setDisk passes them on to the
    // disk. The checks below find one switched on, one switched off, and autoAddBadBlocks still at
    // its default.
    engine.setOption(true, ropt_FastSkipBadBlocks);
    engine.setOption(false, ropt_AutoSkipBadBlocks);
    // Neither size is a multiple of 4096. 1000000 holds 244 whole blocks, which makes 999424, and
    // 70000 holds 17, which makes 69632.
    engine.FCacheSettings[static_cast<int>(TDiskType::Fixed)] = {1000000, 70000};

    ASSERT_TRUE(engine.setDisk(&disk));
    // The engine does not hand out the selected disk itself but a cache around it, and
    // filteredDisk() leads back to the original.
    TCachedDisk* first = engine.getDisk();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->filteredDisk(), &disk);
    EXPECT_EQ(OpenCount(disk), 1u);
    EXPECT_TRUE(disk.fastSkipBadBlocks());
    EXPECT_FALSE(disk.autoSkipBadBlocks());
    EXPECT_TRUE(disk.autoAddBadBlocks());
    // Both sizes are rounded down to whole 4 KiB.
    EXPECT_TRUE(capture.sink().Has(TLogLevel::INFO,
                                   "setDisk: disk0, cacheSize=999424, ReadAheadSize=69632"));
    // Selecting a disk sets the scan range to all of it. The end is the size itself, one past the
    // last byte.
    EXPECT_EQ(engine.getScanParams()->ScanStartOfs, 0);
    EXPECT_EQ(engine.getScanParams()->ScanEndOfs, disk.getSize());

    // The same disk again: a new cache, the results gone, one open only.
    auto root = std::make_unique<TDummyVolumeItem>("Lost", nullptr, true);
    // A root is put in place so that its loss can be observed. Selecting the same disk is not a
    // shortcut: the old cache is closed and the results are dropped before the disk is opened
    // again.
    engine.setRootItem(std::move(root));
    ASSERT_TRUE(engine.setDisk(&disk));
    EXPECT_EQ(engine.getRootItem(), nullptr);
    // The count would be 2 here if the old cache had kept its open.
    EXPECT_EQ(OpenCount(disk), 1u);
    EXPECT_TRUE(capture.sink().Has(TLogLevel::INFO, "closing disk (disk0)"));

    ASSERT_TRUE(engine.setDisk(nullptr));
    EXPECT_EQ(engine.getDisk(), nullptr);
    EXPECT_EQ(OpenCount(disk), 0u);
    // Nothing selected and nil again: nothing happens.
    capture.sink().Clear();
    EXPECT_TRUE(engine.setDisk(nullptr));
    EXPECT_FALSE(capture.sink().Has(TLogLevel::INFO, "setDisk="));
}

// What the readers refused of the engine's cache is kept for the cache's
// disk only while the cache lives: an entry per disk selected would stay.
TEST(Engine, TheRefusalsOfItsCacheGoWithTheCache) {
    TPatternDisk disk(64);
    TRecovery engine;
    ASSERT_TRUE(engine.setDisk(&disk));
    // Only the address of the cache is kept, to ask for its refusals once more after the cache is
    // gone.
    const TDisk* cache = engine.getDisk();
    NoteMountRefusal(cache, "ext2 revision 0: not read");
    // This shows that the refusal was really recorded. Without it the check for an empty list
    // below would also pass if nothing had ever been stored.
    ASSERT_EQ(MountRefusals(cache).size(), 1u);
    ASSERT_TRUE(engine.setDisk(nullptr));
    EXPECT_TRUE(MountRefusals(cache).empty());
}

// A disk that is not open reads as zeros everywhere: a scan over it would
// hand zeros to the analysers and mark the whole disk bad.
TEST(Engine, ADiskThatCannotBeOpenedIsNotKeptAndNothingStartsOnIt) {
    TLogCapture capture;
    TBufferDisk disk(std::vector<uint8_t>(8192), 512);
    disk.setName("broken");
    disk.setDevicePath("/dev/kv-no-such-device");
    // The double refuses to open whatever its path says. The path matters for the wording of the
    // reason, which the engine reports as a file that does not exist.
    disk.refuseOpen = true;
    TRecovery engine;
    EXPECT_FALSE(engine.setDisk(&disk));
    EXPECT_TRUE(capture.sink().Has(TLogLevel::ERROR, "Error opening cached disk for broken."));
    EXPECT_EQ(engine.getDisk(), nullptr);
    EXPECT_FALSE(engine.isDiskOpen());
    EXPECT_EQ(engine.getDiskError(),
              "Cannot open broken: /dev/kv-no-such-device does not exist (the device was removed "
              "or the file was moved).");

    // A scan type is chosen, so what stops the start is the disk that is not open, and the logged
    // error repeats the disk's own reason.
    engine.FScanType = scanLostFiles;
    EXPECT_EQ(engine.startScan(), nullptr);
    EXPECT_TRUE(capture.sink().Has(TLogLevel::ERROR,
                                   "error: cannot start the scan: Cannot open "
                                   "broken: /dev/kv-no-such-device"));
    TVolumeItemList selection;
    EXPECT_EQ(engine.startSave(selection), nullptr);
    EXPECT_TRUE(capture.sink().Has(TLogLevel::ERROR, "error: cannot start the save"));
    // The scan is also called directly, past the check in startScan. It has to stop by itself and
    // leave neither a result tree nor bad blocks behind.
    engine.doScan();
    EXPECT_EQ(engine.getRootItem(), nullptr);
    // The list of bad blocks may be absent or empty; both mean that no block was marked.
    EXPECT_TRUE(disk.getInnermostDisk()->badBlocks() == nullptr ||
                disk.getInnermostDisk()->badBlocks()->getCount() == 0);

    // A disk that opens clears the reason.
    disk.refuseOpen = false;
    // The same disk object is selected again. The earlier failure must not leave anything in the
    // engine that keeps a second attempt from succeeding.
    EXPECT_TRUE(engine.setDisk(&disk));
    EXPECT_TRUE(engine.isDiskOpen());
    EXPECT_EQ(engine.getDiskError(), "");
}

TEST(Engine, TheReasonNamesAMissingPermission) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root may read every file";
    }
    TTempDir dir;
    const std::string path = dir.file("locked.img");
    kvtest::WriteFile(path, std::vector<uint8_t>(512));
    // Mode 0 takes the read permission even from the owner, while the file still exists. The
    // reason therefore has to differ from the one for a missing path.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    TBufferDisk disk(std::vector<uint8_t>(8192), 512);
    disk.setName("locked");
    disk.setDevicePath(path);
    // The bytes of the disk are in memory and have nothing to do with the locked file, which only
    // serves to find the reason. The open itself fails because of this switch.
    disk.refuseOpen = true;
    TRecovery engine;
    EXPECT_FALSE(engine.setDisk(&disk));
    EXPECT_EQ(engine.getDiskError(), "Cannot open locked: no permission to read " + path + ".");
}

TEST(Engine, SetDestDisk) {
    TLogCapture capture;
    TRecovery engine;
    TPatternDisk disk(16);
    EXPECT_TRUE(engine.setDestDisk(&disk));
    EXPECT_EQ(engine.getDestDisk(), &disk);
    EXPECT_EQ(capture.sink().Count(TLogLevel::INFO, "setDestDisk="), 1);
    // Unlike setDisk, a second call with the same destination does no work: it returns true and
    // the log line is not written again.
    EXPECT_TRUE(engine.setDestDisk(&disk));
    EXPECT_EQ(capture.sink().Count(TLogLevel::INFO, "setDestDisk="), 1);
}

TEST(Engine, OpenDiskAsVolumeKeepsTheMountedVolumeAndItsRoot) {
    TFileSystemRegistrySnapshot keep;
    TLogCapture capture;
    TMountLog log;
    RegisterBlindReaders(&log);
    // The blind readers alone do not mount anything, as the fallback test further down shows. The
    // mount here comes from this reader, which finds its signature at byte 0 of the disk.
    RegisterSignatureReader(fsEXT2, "SIG", 0, &log);
    std::vector<uint8_t> bytes(64 * 512, 0);
    std::memcpy(bytes.data(), "SIG", 3);
    TBufferDisk disk(bytes, 512);
    {
        TRecovery engine;
        // With no disk selected the call only logs an error and returns, so the engine can go on
        // to be used normally.
        engine.openDiskAsVolume(true);
        EXPECT_TRUE(capture.sink().Has(TLogLevel::ERROR, "error: no disk selected"));

        ASSERT_TRUE(engine.setDisk(&disk));
        engine.openDiskAsVolume(true);
        EXPECT_EQ(engine.getAnalyseVolumeFSType(), fsEXT2);
        ASSERT_NE(engine.getAnalyseVolume(), nullptr);
        ASSERT_NE(engine.getRootItem(), nullptr);
        EXPECT_EQ(engine.getRootItem()->getName(), "EXT2/3 root");
        EXPECT_TRUE(capture.sink().Has(TLogLevel::INFO, "openDiskAsVolume: automount result=1"));
        EXPECT_EQ(OpenCount(disk), 2u);  // the cache's and the volume's

        // Opening again replaces volume and root and keeps the count.
        engine.openDiskAsVolume(true);
        // The count would grow to 3 if the volume being replaced did not give back its open.
        EXPECT_EQ(OpenCount(disk), 2u);
    }
    // Freeing the engine gives back every open.
    EXPECT_EQ(OpenCount(disk), 0u);
}

TEST(Engine, TheResultTreeTakesOverAReadersOwnRoot) {
    TFileSystemRegistrySnapshot keep;
    TMountLog log;
    RegisterBlindReaders(&log);
    RegisterSignatureReader(fsFAT, "SIG", 0, &log, false, true);
    std::vector<uint8_t> bytes(64 * 512, 0);
    std::memcpy(bytes.data(), "SIG", 3);
    TBufferDisk disk(bytes, 512);
    TRecovery engine;
    ASSERT_TRUE(engine.setDisk(&disk));
    engine.openDiskAsVolume(true);
    TVolumeItem* root = engine.getRootItem();
    ASSERT_NE(root, nullptr);
    // The engine's tree and the volume hand out the same object. It must therefore have one owner,
    // or both would free it.
    EXPECT_EQ(root, engine.getAnalyseVolume()->getRootItem());
    // Reopening and deselecting free the root once each time (the sanitizer
    // build reports a second free).
    engine.openDiskAsVolume(true);
    EXPECT_NE(engine.getRootItem(), nullptr);
    // The root has to go together with the volume and the cache. The open count of 0 shows that
    // the volume and the cache have both closed the disk.
    engine.setDisk(nullptr);
    EXPECT_EQ(engine.getRootItem(), nullptr);
    EXPECT_EQ(OpenCount(disk), 0u);
}

TEST(Engine, OpenDiskAsVolumeFallsBackToAnUnmountedVolume) {
    TFileSystemRegistrySnapshot keep;
    TLogCapture capture;
    TMountLog log;
    RegisterBlindReaders(&log);
    // The disk holds nothing but zeros and only blind readers are registered, so no mount can
    // succeed.
    TBufferDisk disk(std::vector<uint8_t>(64 * 512), 512);
    TRecovery engine;
    ASSERT_TRUE(engine.setDisk(&disk));
    engine.openDiskAsVolume(true);
    // The type is reported as none although a volume object exists. Code that needs a mounted
    // volume has to look at this type or at the mount flag, since a volume that is not null proves
    // nothing.
    EXPECT_EQ(engine.getAnalyseVolumeFSType(), fsNone);
    ASSERT_NE(engine.getAnalyseVolume(), nullptr);
    EXPECT_EQ(static_cast<TSignatureVolume*>(engine.getAnalyseVolume())->type(), fsHFS);
    EXPECT_FALSE(engine.getAnalyseVolume()->hasFlags(flag_mountSuccess));
    EXPECT_EQ(engine.getRootItem(), nullptr);
    EXPECT_TRUE(capture.sink().Has(TLogLevel::INFO, "openDiskAsVolume: automount result=0"));
    // Only the cache holds an open. A volume that did not mount does not keep one, whereas the
    // mounted volume in the test above brings the count to 2.
    EXPECT_EQ(OpenCount(disk), 1u);
}

TEST(Engine, OpenDiskAsOSVolumeAlwaysAsksForTheRoot) {
    TFileSystemRegistrySnapshot keep;
    TLogCapture capture;
    RegisterSignatureReader(fsOS, "SIG", 0, nullptr);
    std::vector<uint8_t> bytes(64 * 512, 0);
    std::memcpy(bytes.data(), "SIG", 3);
    TBufferDisk disk(bytes, 512);
    TRecovery engine;
    ASSERT_TRUE(engine.setDisk(&disk));
    // The argument is false and the root item still appears, so for this kind of volume the
    // argument does not decide whether there is a root.
    engine.openDiskAsOSVolume(false);
    EXPECT_EQ(engine.getAnalyseVolumeFSType(), fsOS);
    ASSERT_NE(engine.getRootItem(), nullptr);
    EXPECT_EQ(engine.getRootItem()->getName(), "OS root");
    EXPECT_TRUE(capture.sink().Has(TLogLevel::INFO, "openDiskAsOSVolume: mount result=1"));
}

TEST(Engine, AddVolumeNeedsARootAndDeleteRootItemFreesTheVolumes) {
    TFileSystemRegistrySnapshot keep;
    TLogCapture capture;
    RegisterSignatureReader(fsNTFS, "", 0, nullptr);
    TPatternDisk disk(64);
    TRecovery engine;
    // A volume is hung into the result tree as a child, so without a root there is no place for it
    // and the call returns null.
    EXPECT_EQ(engine.addVolume(fsNTFS, nullptr), nullptr);
    EXPECT_TRUE(capture.sink().Has(TLogLevel::ERROR, "engine error: FRootItem=nil"));

    ASSERT_TRUE(engine.setDisk(&disk));
    engine.setRootItem(std::make_unique<TDummyVolumeItem>("Lost", nullptr, true));
    // Given no volume, the engine makes one itself. That volume works on the engine's cache and
    // not on the bare disk.
    TVolume* made = engine.addVolume(fsNTFS, nullptr);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->getDisk(), engine.getDisk());
    // Here the caller supplies the volume and hands over its ownership; the plain pointer that
    // comes back is valid until the engine frees its volumes.
    TVolume* given = engine.addVolume(fsFAT, std::make_unique<TFakeVolume>(&disk));
    ASSERT_NE(given, nullptr);
    EXPECT_EQ(engine.getVolumeCount(), 2u);
    TVolumeItem* root = engine.getRootItem();
    ASSERT_EQ(root->getChildCount(true), 2u);
    // The names are numbered in the order of adding, whatever the file system and whoever made the
    // volume.
    EXPECT_EQ(root->getChild(0, true)->getName(), "Volume 1");
    EXPECT_EQ(root->getChild(1, true)->getName(), "Volume 2");
    EXPECT_TRUE(capture.sink().Has(TLogLevel::INFO, "addVolume (#2)"));

    // The volumes go with the root, one log line each. The pointers made and given must not be
    // used after this line.
    engine.deleteRootItem();
    EXPECT_EQ(engine.getRootItem(), nullptr);
    EXPECT_EQ(engine.getVolumeCount(), 0u);
    EXPECT_EQ(capture.sink().Count(TLogLevel::INFO, "-------------freeing volume"), 2);
}

TEST(Engine, SetRootItemWaitsForTheUsersWithoutSpinning) {
    TRecovery engine;
    // If this call took the count to -1, the two users registered next would bring it only to 1,
    // and the writer would be let through one reader too early.
    engine.useRootItem(false);  // no user: stays at 0
    EXPECT_EQ(engine.getRootItemUsers(), 0);

    engine.useRootItem(true);
    engine.useRootItem(true);
    // Atomic because this thread looks at it while the writer may be setting it. cpuUsed can be a
    // plain integer, since it is read only after the join.
    std::atomic<bool> replaced{false};
    int64_t cpuUsed = 0;
    std::thread writer([&] {
        // Both readings are taken inside the writer, because the clock belongs to the thread that
        // asks. They enclose nothing but the blocking call.
        const int64_t start = ThreadCpuMicroseconds();
        engine.setRootItem(std::make_unique<TDummyVolumeItem>("Lost", nullptr, true));
        cpuUsed = ThreadCpuMicroseconds() - start;
        replaced = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(replaced.load());
    engine.useRootItem(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(replaced.load());  // one user is still reading
    // The count goes from 1 to 0 here, and this releases the writer. The join below would hang if
    // the last user leaving did not wake it.
    engine.useRootItem(false);
    writer.join();
    EXPECT_TRUE(replaced.load());
    ASSERT_NE(engine.getRootItem(), nullptr);
    EXPECT_EQ(engine.getRootItem()->getName(), "Lost");
    // A writer that spun would have used the 300 ms of waiting.
    EXPECT_LT(cpuUsed, 100000);
}

TEST(Engine, ProgressIsThrottledUnlessForced) {
    // Time moves only when the test says so, so the intervals can be hit to the millisecond
    // without any sleeping.
    TManualClock clock;
    clock.advanceMs(100000);
    TRecovery engine(clock.clock());
    EXPECT_TRUE(engine.fireProgressEvent(false, 1.0));  // no listener: go on

    TRecordingListener listener;
    engine.setListener(&listener);
    // This is fired at the same clock time as the call without a listener above and still gets
    // through, so that call did not start the interval.
    EXPECT_TRUE(engine.fireProgress(10.0));
    clock.advanceMs(1000);
    EXPECT_TRUE(engine.fireProgress(20.0));  // 1 s later: dropped
    EXPECT_EQ(listener.progress, (std::vector<double>{10.0}));
    clock.advanceMs(999);
    EXPECT_TRUE(engine.fireProgress(30.0));  // 1.999 s after the last one fired
    clock.advanceMs(1);
    // The interval runs from the last progress delivered, not from the last attempt. Otherwise
    // this call, 1 ms after the dropped 30.0, would be dropped too. A dropped call answers true,
    // so the work goes on.
    EXPECT_TRUE(engine.fireProgress(40.0));  // 2 s
    EXPECT_EQ(listener.progress, (std::vector<double>{10.0, 40.0}));

    EXPECT_TRUE(engine.fireProgressEvent(true, 50.0));
    // Two forced calls at the same clock time both arrive, which makes four entries: 10, 40, 50
    // and 60.
    EXPECT_TRUE(engine.fireProgressEvent(true, 60.0));
    EXPECT_EQ(listener.progress.size(), 4u);

    listener.progressAnswer = false;
    // The listener's answer is passed back to the caller, and false is the request to stop.
    EXPECT_FALSE(engine.fireProgressEvent(true, -1.0));
}

TEST(Engine, OverwriteAnswersToAllAreRemembered) {
    TRecovery engine;
    EXPECT_EQ(engine.fireRecoveryConfirmOverwrite("a"), oaYes);  // no listener

    TRecordingListener listener;
    engine.setListener(&listener);
    listener.overwriteAnswer = oaYesToAll;
    // The first answer is returned as it was given, with its "to all". Later files get the plain
    // oaYes without the listener being asked, so a caller has to accept both forms.
    EXPECT_EQ(engine.fireRecoveryConfirmOverwrite("a"), oaYesToAll);
    EXPECT_EQ(engine.fireRecoveryConfirmOverwrite("b"), oaYes);
    EXPECT_EQ(engine.fireRecoveryConfirmOverwrite("c"), oaYes);
    EXPECT_EQ(listener.overwriteQuestions, (std::vector<std::string>{"a"}));

    engine.FOverwriteAnswer = oaNone;  // what a save does at its start
    listener.overwriteAnswer = oaNoToAll;
    EXPECT_EQ(engine.fireRecoveryConfirmOverwrite("d"), oaNoToAll);
    EXPECT_EQ(engine.fireRecoveryConfirmOverwrite("e"), oaNo);
    EXPECT_EQ(listener.overwriteQuestions.size(), 2u);

    engine.FOverwriteAnswer = oaNone;
    listener.overwriteAnswer = oaCancel;
    EXPECT_EQ(engine.fireRecoveryConfirmOverwrite("f"), oaCancel);
    // A cancel is not remembered, so f and g each cost a question. With a and d that makes four.
    EXPECT_EQ(engine.fireRecoveryConfirmOverwrite("g"), oaCancel);  // asked again
    EXPECT_EQ(listener.overwriteQuestions.size(), 4u);

    engine.setOption(true, ropt_AutoOverwrite);
    // The option answers before the listener is reached, which is why the number of questions
    // stays at 4.
    EXPECT_EQ(engine.fireRecoveryConfirmOverwrite("h"), oaYes);
    EXPECT_EQ(listener.overwriteQuestions.size(), 4u);
}

TEST(Engine, EventsGoDirectlyWithoutAThreadAndThroughItWithOne) {
    TLogCapture capture;
    TRecovery engine;
    EXPECT_EQ(engine.fireRecoveryDiskFull("x", 1), 1);  // no listener: stop

    TRecordingListener listener;
    engine.setListener(&listener);
    // The events only carry this pointer on to the listener, so null is good enough here.
    TVolumeItem* item = nullptr;
    TRecoveryStatistic statistic;
    auto fireAll = [&] {
        engine.fireProgressEvent(true, 5.0);
        engine.fireRecoveryLogMessage(4, "line");
        engine.fireRecoveryItemAdded(item);
        engine.fireRecoveryItemStatus("status");
        engine.fireDiskListChanged();
        engine.fireRecoveryInfoMsg("info", 1);
        engine.fireRecoveryDiskFull("file", 10);
        engine.fireRecoveryStatistics(&statistic);
        // Cleared on each run, because an answer remembered from an earlier one would keep the
        // question from being asked.
        engine.FOverwriteAnswer = oaNone;
        engine.fireRecoveryConfirmOverwrite("file");
    };
    fireAll();
    EXPECT_EQ(listener.progress.size(), 1u);
    EXPECT_EQ(listener.logLines, (std::vector<std::string>{"line"}));
    EXPECT_EQ(listener.itemsAdded.size(), 1u);
    EXPECT_EQ(listener.statusTexts, (std::vector<std::string>{"status"}));
    EXPECT_EQ(listener.diskListChanges, 1);
    EXPECT_EQ(listener.infoTexts, (std::vector<std::string>{"info"}));
    EXPECT_EQ(listener.diskFullQuestions, 1);
    EXPECT_EQ(listener.statistics, 1);
    EXPECT_EQ(listener.overwriteQuestions.size(), 1u);
    EXPECT_EQ(engine.translate("Lost"), "core_Lost");
    EXPECT_TRUE(capture.sink().Has(TLogLevel::INFO, "fireRecoveryInfoMsg"));
    EXPECT_TRUE(capture.sink().Has(TLogLevel::INFO, "fireRecoveryDiskFull"));

    // With an active thread every event goes through its carrier.
    std::vector<std::string> calls;
    TFakeRecoveryThread* thread = nullptr;
    // The engine owns the thread that this function makes. The plain pointer is kept for comparing
    // and must not be used once the engine has waited for the thread.
    engine.startRecoveryThread([&] {
        auto made = std::make_unique<TFakeRecoveryThread>(&engine, &calls);
        thread = made.get();
        return made;
    });
    ASSERT_EQ(engine.getActiveRecoveryThread(), thread);
    fireAll();
    engine.fireRecoveryThreadFinishedEvent(thread);
    // The order is that of fireAll, followed by the finished event. Each event reaches the carrier
    // exactly once.
    EXPECT_EQ(calls, (std::vector<std::string>{"progress", "log", "itemadded", "status", "disklist",
                                               "info", "diskfull", "statistics", "overwrite",
                                               "finished"}));
    // The listener itself was not called again.
    EXPECT_EQ(listener.progress.size(), 1u);
    EXPECT_EQ(listener.logLines.size(), 1u);

    // Waiting ends the thread, wakes it and frees it.
    calls.clear();
    // The wait frees the thread here, while calls still exists. calls is declared after the engine
    // and so destroyed before it, and the thread writes to it until its very end.
    engine.waitForActiveRecoveryThread();
    EXPECT_EQ(calls, (std::vector<std::string>{"Terminate", "resume", "destroyed"}));
    EXPECT_EQ(engine.getActiveRecoveryThread(), nullptr);
}

TEST(Engine, WaitingForTheThreadLetsTheMessagesRun) {
    TRecovery engine;
    std::vector<std::string> calls;
    TFakeRecoveryThread* thread = nullptr;
    engine.startRecoveryThread([&] {
        auto made = std::make_unique<TFakeRecoveryThread>(&engine, &calls);
        // The request to terminate does not finish this thread, so the wait has to go round its
        // loop. A wait that did not process events would never return.
        made->finishOnTerminate = false;
        thread = made.get();
        return made;
    });
    // The "main loop" finishes the thread's last call on its third turn.
    class TTurns : public IMainThreadDispatcher {
    public:
        bool isMainThread() const override { return true; }
        void runBlocking(const std::function<void()>& call) override { call(); }
        void post(std::function<void()> call) override { call(); }
        void processPendingEvents() override {
            if (++turns == 3) {
                thread->finished = true;
            }
        }
        int turns = 0;
        // A local class cannot use the variables of the function around it, so the thread has to
        // be handed in through a member.
        TFakeRecoveryThread* thread = nullptr;
    } dispatcher;
    dispatcher.thread = thread;
    engine.setDispatcher(&dispatcher);
    engine.waitForActiveRecoveryThread();
    // Exactly three turns: the wait notices the end right after the turn in which the thread
    // finishes.
    EXPECT_EQ(dispatcher.turns, 3);
    EXPECT_EQ(engine.getActiveRecoveryThread(), nullptr);
}

TEST(Engine, DestroyWaitsForTheThreadAndClosesTheDisk) {
    TLogCapture capture;
    TPatternDisk disk(64);
    // Kept outside the engine's block, because the engine's destructor still ends and frees the
    // thread, which records its calls here.
    std::vector<std::string> calls;
    {
        TRecovery engine;
        ASSERT_TRUE(engine.setDisk(&disk));
        engine.startRecoveryThread(
            [&] { return std::make_unique<TFakeRecoveryThread>(&engine, &calls); });
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"Terminate", "resume", "destroyed"}));
    EXPECT_EQ(OpenCount(disk), 0u);
    EXPECT_TRUE(capture.sink().Has(TLogLevel::INFO, "destroy"));
}
