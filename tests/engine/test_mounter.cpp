// The mounter: which reader wins, what happens to the disk's open count, and
// the types without a reader.
#include <gtest/gtest.h>

#include "disks/imagedisk.h"
#include "engine/recoverymounter.h"
#include "engine/support_engine.h"
#include "support/logcapture.h"

using namespace kv;
using namespace kvtest;

namespace {

std::vector<uint8_t> Zeros(size_t bytes) {
    return std::vector<uint8_t>(bytes, 0);
}

// A disk whose block 0 carries the given text at the offset.
std::vector<uint8_t> WithText(size_t bytes, size_t offset, const std::string& text) {
    std::vector<uint8_t> data(bytes, 0);
    // The caller must keep offset + text.size() within bytes, since memcpy checks nothing. For
    // example, WithText(64 * 512, 3, "SIG") fills bytes 3 to 5 and leaves the rest zero.
    std::memcpy(data.data() + offset, text.data(), text.size());
    return data;
}

}  // namespace

TEST(Mounter, AutomountTriesTheReadersInOrderAndTheFirstThatMountsWins) {
    // Registrations outlive a test, so the snapshot puts the former readers back at the end of the
    // scope. Without it, later tests would find readers that still point at this test's local log.
    TFileSystemRegistrySnapshot keep;
    TLogCapture capture;
    TMountLog log;
    // These readers recognise no disk but note in the log that they were asked. They go in first,
    // because a later registration for the same type replaces the earlier one.
    RegisterBlindReaders(&log);
    // Both FAT and exFAT would take this disk; exFAT is tried first.
    RegisterSignatureReader(fsExFAT, "SIG", 3, &log);
    RegisterSignatureReader(fsFAT, "SIG", 3, &log);
    TBufferDisk disk(WithText(64 * 512, 3, "SIG"), 512);
    const uint32_t before = OpenCount(disk);

    TRecoveryMounter mounter(nullptr);
    TFileSystemType type = fsNone;
    std::unique_ptr<TVolume> volume;
    // The second argument decides whether the mounted volume gets a root item: true gives one
    // here, while the call with false further down leaves getRootItem() null.
    ASSERT_TRUE(mounter.automount(&disk, true, type, volume));
    EXPECT_EQ(type, fsExFAT);
    ASSERT_NE(volume, nullptr);
    // The cast holds because the winning reader was registered through RegisterSignatureReader.
    // Asking the volume itself shows that the object, and not just the returned type, came from
    // the exFAT reader.
    EXPECT_EQ(static_cast<TSignatureVolume*>(volume.get())->type(), fsExFAT);
    EXPECT_NE(volume->getRootItem(), nullptr);
    // A single entry shows that the walk stops at the first success: the FAT reader, which would
    // also have matched, was never asked.
    EXPECT_EQ(log.tried, (std::vector<TFileSystemType>{fsExFAT}));
    EXPECT_TRUE(capture.sink().Has(TLogLevel::INFO, "mount succeeded with fs=ExFAT"));
    // The volume holds one open of the disk and gives it back when freed.
    EXPECT_EQ(OpenCount(disk), before + 1);
    volume.reset();
    EXPECT_EQ(OpenCount(disk), before);

    // Without the exFAT reader's signature, the next in the order wins.
    log.tried.clear();
    // This replaces the exFAT reader that won above. The new one is still asked first and refuses,
    // so the log then holds two entries.
    RegisterSignatureReader(fsExFAT, "", 0, &log);
    ASSERT_TRUE(mounter.automount(&disk, false, type, volume));
    EXPECT_EQ(type, fsFAT);
    EXPECT_EQ(volume->getRootItem(), nullptr);
    EXPECT_EQ(log.tried, (std::vector<TFileSystemType>{fsExFAT, fsFAT}));
}

TEST(Mounter, NothingMountsOnAZeroFilledImage) {
    TFileSystemRegistrySnapshot keep;
    TLogCapture capture;
    TMountLog log;
    RegisterBlindReaders(&log);
    RegisterFat32BootReader(&log);
    TTempDir dir;
    const std::string path = dir.file("zeros.img");
    std::ofstream(path).close();
    // resize_file needs an existing file, hence the empty one made and closed just before. The 4 *
    // 1048576 = 4194304 added bytes read as zero.
    std::filesystem::resize_file(path, 4 * 1048576);
    TImageDisk disk(path);
    const uint32_t before = OpenCount(disk);

    TRecoveryMounter mounter(nullptr);
    TFileSystemType type = fsFAT;
    // Both output arguments start with stale values, a FAT type and a live volume, so the checks
    // below prove that a failed automount resets them instead of leaving them untouched. The open
    // count was taken before this volume was built, so nothing it holds may remain either.
    std::unique_ptr<TVolume> volume =
        std::make_unique<TSignatureVolume>(&disk, nullptr, fsFAT, "", 0, nullptr, false);
    EXPECT_FALSE(mounter.automount(&disk, true, type, volume));
    EXPECT_EQ(type, fsNone);
    EXPECT_EQ(volume, nullptr);
    EXPECT_EQ(OpenCount(disk), before);
    // Every reader was asked, in the fixed order; UDF has none and is only
    // named in the warning.
    EXPECT_EQ(log.tried,
              (std::vector<TFileSystemType>{fsExFAT, fsFAT, fsNTFS, fsEXT2, fsISO, fsHFS}));
    EXPECT_TRUE(capture.sink().Has(
        TLogLevel::DEBUG,
        "createVolumeInstance: WARNING: not activated or not yet supported (UDF)"));
    EXPECT_TRUE(capture.sink().Has(TLogLevel::INFO, "automount: disk.name=Image file (zeros.img)"));
}

TEST(Mounter, FatReaderMountsTheFat32Fixture) {
    TFileSystemRegistrySnapshot keep;
    TLogCapture capture;
    TMountLog log;
    RegisterBlindReaders(&log);
    RegisterFat32BootReader(&log);
    TTempDir dir;
    const std::string path = UnpackEngineFixture("fat32.img", dir);
    ASSERT_FALSE(path.empty());
    TImageDisk disk(path);

    TRecoveryMounter mounter(nullptr);
    std::unique_ptr<TVolume> volume;
    // mountAs asks only the reader of the given type, so the blind readers play no part until the
    // automount below.
    ASSERT_TRUE(mounter.mountAs(&disk, false, fsFAT, volume));
    EXPECT_TRUE(volume->hasFlags(flag_mountSuccess));
    EXPECT_TRUE(
        capture.sink().Has(TLogLevel::INFO, "mountAs: disk.name=Image file (fat32.img), fs=FAT"));
    EXPECT_TRUE(
        capture.sink().Has(TLogLevel::INFO, "mount of Image file (fat32.img) succeeded. fs=FAT"));

    TFileSystemType type = fsNone;
    std::unique_ptr<TVolume> second;
    // The first volume is still alive here, so this also shows that one disk can carry two mounted
    // volumes at once. The blind exFAT reader is asked before FAT and refuses.
    ASSERT_TRUE(mounter.automount(&disk, false, type, second));
    EXPECT_EQ(type, fsFAT);
}

TEST(Mounter, TypesWithoutAReaderAreRefusedAndLeaveTheOpenCount) {
    TFileSystemRegistrySnapshot keep;
    TMountLog log;
    RegisterBlindReaders(&log);
    TBufferDisk disk(Zeros(16 * 512), 512);
    const uint32_t before = OpenCount(disk);
    TRecoveryMounter mounter(nullptr);
    struct Case {
        TFileSystemType type;
        const char* name;
    };
    for (const Case& c : {Case{fsUDF, "UDF"}, Case{fsRaw, "Raw"}, Case{fsFoo, "Foo"},
                          Case{fsXFS, "XFS"}, Case{fsReiser, "Reiser"}, Case{fsNone, "None"}}) {
        // A fresh capture for each type keeps a warning logged for an earlier case from satisfying
        // the check of a later one.
        TLogCapture capture;
        std::unique_ptr<TVolume> volume;
        EXPECT_FALSE(mounter.mountAs(&disk, true, c.type, volume)) << c.name;
        EXPECT_EQ(volume, nullptr);
        EXPECT_EQ(OpenCount(disk), before) << c.name;
        EXPECT_TRUE(capture.sink().Has(
            TLogLevel::DEBUG,
            std::string("createVolumeInstance: WARNING: not activated or not yet supported (") +
                c.name + ")"))
            << c.name;
    }
    // A reader that does not recognise the disk also leaves it as it was.
    std::unique_ptr<TVolume> volume;
    // Unlike the types in the loop, NTFS does have a reader here, a blind one, so the refusal
    // comes from the reader itself and not from a missing registration.
    EXPECT_FALSE(mounter.mountAs(&disk, true, fsNTFS, volume));
    EXPECT_EQ(OpenCount(disk), before);
}

TEST(Mounter, MissingDiskIsLoggedAndRefused) {
    TLogCapture capture;
    TRecoveryMounter mounter(nullptr);
    std::unique_ptr<TVolume> volume;
    // Starts as something other than fsNone, so that the check after automount can tell a reset
    // from an untouched variable.
    TFileSystemType type = fsFAT;
    EXPECT_FALSE(mounter.mountAs(nullptr, true, fsFAT, volume));
    EXPECT_TRUE(capture.sink().Has(TLogLevel::ERROR, "disk=nil!"));
    EXPECT_FALSE(mounter.automount(nullptr, true, type, volume));
    EXPECT_EQ(type, fsNone);
    EXPECT_TRUE(capture.sink().Has(TLogLevel::ERROR, "disk=nil"));
}

TEST(Mounter, AReaderThatRaisesCountsAsNotMounted) {
    TFileSystemRegistrySnapshot keep;
    TLogCapture capture;
    TMountLog log;
    RegisterBlindReaders(&log);
    // The last argument makes this reader throw when it is asked to mount. mountAs must turn that
    // into a plain false, log the message as an error and give back its open of the disk.
    RegisterSignatureReader(fsNTFS, "", 0, &log, true);
    // HFS comes after NTFS in the automount order, so automount can only reach this reader by
    // getting past the one that throws.
    RegisterSignatureReader(fsHFS, "SIG", 0, &log);
    TBufferDisk disk(WithText(16 * 512, 0, "SIG"), 512);
    const uint32_t before = OpenCount(disk);
    TRecoveryMounter mounter(nullptr);

    std::unique_ptr<TVolume> volume;
    EXPECT_FALSE(mounter.mountAs(&disk, true, fsNTFS, volume));
    EXPECT_EQ(OpenCount(disk), before);
    EXPECT_TRUE(capture.sink().Has(TLogLevel::ERROR, "damaged structure"));

    // automount goes on past it to the next reader.
    TFileSystemType type = fsNone;
    EXPECT_TRUE(mounter.automount(&disk, true, type, volume));
    EXPECT_EQ(type, fsHFS);
}

TEST(Mounter, MountingDropsTheReadCache) {
    TFileSystemRegistrySnapshot keep;
    TMountLog log;
    RegisterBlindReaders(&log);
    TBufferDisk source(Zeros(64 * 512), 512);
    TCachedDisk cached(&source, 65536, 4096);
    ASSERT_TRUE(cached.open(false));
    std::vector<uint8_t> block(512);
    ASSERT_TRUE(cached.readBlocks(1, block.data(), 0));
    // Makes sure there is something to drop; with an empty cache at this point the zero counts
    // below would prove nothing.
    ASSERT_GT(cached.cachedLineCount(), 0u);

    TRecoveryMounter mounter(nullptr);
    std::unique_ptr<TVolume> volume;
    mounter.mountAs(&cached, false, fsFAT, volume);
    TFileSystemType type = fsNone;
    // Fills the cache again, so that automount is tested on its own and does not profit from the
    // drop made by mountAs.
    ASSERT_TRUE(cached.readBlocks(1, block.data(), 0));
    mounter.automount(&cached, false, type, volume);
    // Each reader notes how many lines were cached when it was asked: one entry from mountAs plus
    // six from automount makes 7. Index 0 is therefore the mountAs reader and index 1 the first
    // reader of automount.
    ASSERT_EQ(log.cachedLinesSeen.size(), 7u);
    // The first reader of each call saw an empty cache.
    EXPECT_EQ(log.cachedLinesSeen[0], 0);
    EXPECT_EQ(log.cachedLinesSeen[1], 0);
}

TEST(Mounter, AnalyserFactoryNamesTheRegisteredClass) {
    TFileSystemRegistrySnapshot keep;
    TLogCapture capture;
    ASSERT_TRUE(registerAnalyserFactory(
        fsExFAT, [](TRecovery* engine) { return std::make_unique<TFakeAnalyser>(engine); }));
    // The carving analyser is the engine's own, never made per type.
    EXPECT_FALSE(registerAnalyserFactory(
        fsRaw, [](TRecovery* engine) { return std::make_unique<TFakeAnalyser>(engine); }));
    EXPECT_FALSE(registerVolumeFactory(static_cast<TFileSystemType>(13), {}));

    auto analyser = createAnalyserInstance(fsExFAT, nullptr);
    ASSERT_NE(analyser, nullptr);
    EXPECT_STREQ(analyser->ClassName(), "TFakeAnalyser");
    EXPECT_FALSE(analyser->Finished);
    // Freed by hand while the capture is still alive, because the message checked next is logged
    // on destruction.
    analyser.reset();
    EXPECT_TRUE(capture.sink().Has(TLogLevel::INFO, "freeing TFakeAnalyser"));

    EXPECT_EQ(createAnalyserInstance(fsOS, nullptr), nullptr);
    EXPECT_TRUE(capture.sink().Has(
        TLogLevel::DEBUG,
        "createAnalyserInstance: WARNING: not activated or not yet supported (OS)"));
    // The registration for this type was refused above, so there is no factory to call.
    EXPECT_EQ(createAnalyserInstance(fsRaw, nullptr), nullptr);
}

TEST(Mounter, RegistrySnapshotPutsTheOldClassesBack) {
    // Read beforehand, so the test holds whether or not the program already has a FAT reader
    // registered.
    const bool hadFat = hasVolumeFactory(fsFAT);
    {
        // The inner block matters: the registry is put back when the snapshot is destroyed at its
        // closing brace, before the final check. The reader can take a null log because nothing is
        // mounted with it here.
        TFileSystemRegistrySnapshot keep;
        RegisterSignatureReader(fsFAT, "X", 0, nullptr);
        EXPECT_TRUE(hasVolumeFactory(fsFAT));
    }
    EXPECT_EQ(hasVolumeFactory(fsFAT), hadFat);
}

TEST(Mounter, ImageProbeMarksAMountableImageAsNotWhole) {
    TFileSystemRegistrySnapshot keep;
    TMountLog log;
    RegisterBlindReaders(&log);
    RegisterFat32BootReader(&log);
    TTempDir dir;
    const std::string fat = UnpackEngineFixture("fat32.img", dir);
    ASSERT_FALSE(fat.empty());
    TImageDisk fatDisk(fat);
    // The flag has to start out true, or the check after the probe would pass without the probe
    // having done anything.
    ASSERT_TRUE(fatDisk.isWholePhysicalDisk());
    const uint32_t before = OpenCount(fatDisk);
    checkImageDiskForVolume(&fatDisk);
    EXPECT_FALSE(fatDisk.isWholePhysicalDisk());
    // The probe only borrows the disk: whatever it opened while trying the readers is closed again
    // on return.
    EXPECT_EQ(OpenCount(fatDisk), before);

    TBufferDisk blank(Zeros(64 * 512), 512);
    // No reader accepts 64 blocks of zeros, so the flag stays true. The test never opens this disk
    // itself, which is why the count must be exactly 0 afterwards.
    checkImageDiskForVolume(&blank);
    EXPECT_TRUE(blank.isWholePhysicalDisk());
    EXPECT_EQ(OpenCount(blank), 0u);
    checkImageDiskForVolume(nullptr);  // logged, no crash
}
