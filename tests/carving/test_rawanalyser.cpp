// The carving analyser driven like the engine's scan drives it: size limits
// and jumps with fake analysers, the MIME filter, the item tree, carved items'
// reads and wipes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "carving/analysers/arstreamanalyser.h"
#include "carving/analysers/zipstreamanalyser.h"
#include "carving/mimematcher.h"
#include "carving/support_carving.h"
#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "engine/recoveryutils.h"
#include "engine/usedblocks.h"
#include "support/files.h"
#include "support/tempdir.h"

using namespace kv;
using namespace kvtest;

namespace test_rawanalyser {

namespace {

constexpr int64_t kBlock = 512;

std::vector<std::string> Paths(TCarvingHarness& h) {
    std::vector<std::string> paths;
    for (const TCarved& c : h.Carved()) {
        paths.push_back(c.path);
    }
    return paths;
}

// Each carved file's path and size.
std::vector<std::string> PathsAndSizes(TCarvingHarness& h) {
    std::vector<std::string> found;
    for (const TCarved& c : h.Carved()) {
        found.push_back(c.path + " " + std::to_string(c.item->getSize()));
    }
    return found;
}

int64_t SizeOf(TCarvingHarness& h, const std::string& path) {
    TRawVolumeItem* item = h.Find(path);
    return item != nullptr ? item->getSize() : -1;
}

// Keeps the files found, and the carved files still open, of every
// statistics event of a scan (what the progress window shows).
class TStatisticRecorder : public IRecoveryEventListener {
public:
    struct TSeen {
        int64_t found;
        int64_t open;
    };
    bool RecoveryProgress(double) override { return true; }
    void RecoveryLogMessage(int32_t, const std::string&) override {}
    void RecoveryThreadFinished(TRecoveryThread*) override {}
    void RecoveryItemStatus(const std::string&) override {}
    TOverwriteAnswer RecoveryConfirmOverwrite(const std::string&) override { return oaNo; }
    void diskListChanged() override {}
    void RecoveryItemAdded(TVolumeItem*) override {}
    void RecoveryTranslate(const std::string& key, std::string& text) override { text = key; }
    void RecoveryInfoMsg(const std::string&, int32_t) override {}
    int32_t RecoveryDiskFull(const std::string&, int64_t) override { return 1; }
    void RecoveryStatistics(TRecoveryStatistic* statistic) override {
        seen.push_back({statistic->TotalFilesFound, statistic->CarvedFilesOpen});
    }

    std::vector<TSeen> seen;
};

}  // namespace

// The last file found by its content is completed (and counted found) only at
// the scan's end; until then the statistic counts it as open, so the
// progress tells it. The scan's last event comes before that end.
TEST(RawAnalyser, AFileFoundByContentIsCountedWhileItIsStillOpen) {
    TTempDir dir;
    const std::vector<uint8_t> jpeg = ReadWholeFile(UnpackFixture("carving", "a.jpg", dir));
    TSparseDisk disk(256 * kBlock);
    disk.Plant(100 * kBlock, jpeg);
    TCarvingHarness h(&disk);
    TStatisticRecorder recorder;
    h.engine().setListener(&recorder);
    h.Scan();
    h.engine().setListener(nullptr);
    ASSERT_EQ(Paths(h), (std::vector<std::string>{"image/jpeg/100.jpg"}));
    ASSERT_FALSE(recorder.seen.empty());
    EXPECT_EQ(recorder.seen.back().found, 0);
    EXPECT_EQ(recorder.seen.back().open, 1);
    const TRecoveryStatistic& statistic = *h.engine().getStatistic();
    EXPECT_EQ(statistic.TotalFilesFound, 1);
    EXPECT_EQ(statistic.CarvedFilesOpen, 0);
    EXPECT_EQ(statistic.filesFoundSoFar(), 1);
}

// Open files that the output limit leaves out when they are completed are
// no longer counted: four files of minimum length reaching the disk's end
// wait to the scan's end; only two fit within twice the scanned size.
TEST(RawAnalyser, OpenFilesLeftOutAtTheirEndAreNoLongerCounted) {
    TLogCapture log;
    TSparseDisk disk(64 * kBlock);
    for (int64_t i = 0; i < 4; ++i) {
        disk.Plant(static_cast<uint64_t>(i * kBlock),
                   FakeHeader("FAKE", 0, 'M', (62 - i) * kBlock));
    }
    TCarvingHarness h(&disk, {FakeRow("FAKE", {"test/a"})});
    TStatisticRecorder recorder;
    h.engine().setListener(&recorder);
    h.Scan();
    h.engine().setListener(nullptr);
    ASSERT_FALSE(recorder.seen.empty());
    EXPECT_EQ(recorder.seen.back().found, 0);
    EXPECT_EQ(recorder.seen.back().open, 4);
    const TRecoveryStatistic& statistic = *h.engine().getStatistic();
    EXPECT_EQ(statistic.CarvedFilesLeftOut, 2);
    EXPECT_EQ(statistic.CarvedFilesOpen, 0);
    EXPECT_EQ(statistic.filesFoundSoFar(), 2);
    EXPECT_EQ(h.Carved().size(), 2u);
    // Each file left out is named with its type, place and size, in the log
    // and for the front ends.
    std::vector<std::string> named;
    for (const TCarvedLeftOut& file : statistic.CarvedLeftOutFirst) {
        named.push_back(Format("%s %s %d %d", file.Name, file.MimeType, file.Offset, file.Size));
        EXPECT_TRUE(log.sink().Has(TLogLevel::WARNING,
                                   Format("left out: %s (%s at byte %d, %d bytes)", file.Name,
                                          file.MimeType, file.Offset, file.Size)));
    }
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named, (std::vector<std::string>{"0.a test/a 0 32768", "1.a test/a 512 32256"}));
}

TEST(RawAnalyser, KnownSizeAboveTheMaximumIsCut) {
    TLogCapture log;
    const int64_t diskSize = 3584LL << 20;  // 3.5 GiB
    TSparseDisk disk(static_cast<uint64_t>(diskSize));
    const int64_t threeGiB = 3LL << 30;
    disk.Plant(10 * kBlock, FakeHeader("FAKE", 0, 'X', threeGiB));
    disk.Plant(20 * kBlock, FakeHeader("FAKE", 0, 'O', 0));  // inside the file: a file too

    TCarvingHarness h(&disk, {FakeRow("FAKE", {"test/a"})});
    h.Scan(24);
    EXPECT_EQ(Paths(h), (std::vector<std::string>{"test/a/10.a", "test/a/20.a"}));
    EXPECT_EQ(SizeOf(h, "test/a/10.a"), TScanParams::DefaultMaxLostFileSize);
    // Open, it runs to the disk's end and is cut too.
    EXPECT_EQ(SizeOf(h, "test/a/20.a"), TScanParams::DefaultMaxLostFileSize);
    EXPECT_TRUE(
        log.sink().Has(TLogLevel::WARNING,
                       "test/a at 5120 exceeds MaxLostFileSize, size: 3221225472 > 2147483647"));
    EXPECT_EQ(h.itemsFound, 2);
}

TEST(RawAnalyser, SmallKnownSizeIsRaisedToTheMinimum) {
    TLogCapture log;
    TSparseDisk disk(1 << 20);
    disk.Plant(4 * kBlock, FakeHeader("FAKE", 0, 'X', 100));
    disk.Plant(6 * kBlock, FakeHeader("FAKE", 0, 'O', 0));   // inside the minimum size
    disk.Plant(12 * kBlock, FakeHeader("FAKE", 0, 'O', 0));  // the first block after it
    TCarvingHarness h(&disk, {FakeRow("FAKE", {"test/a"})});
    h.params().MinLostFileSize = 4096;
    h.Scan();
    EXPECT_EQ(Paths(h), (std::vector<std::string>{"test/a/4.a", "test/a/6.a", "test/a/12.a"}));
    EXPECT_EQ(SizeOf(h, "test/a/4.a"), 4096);
    EXPECT_TRUE(log.sink().Has(TLogLevel::WARNING,
                               "test/a at 2048 is below MinLostFileSize, size: 100 < 4096"));

    // Without the option the size stays.
    h.engine().setOption(false, ropt_LimitMinLostFileSize);
    h.Scan();
    EXPECT_EQ(SizeOf(h, "test/a/4.a"), 100);
    EXPECT_NE(h.Find("test/a/6.a"), nullptr);
}

TEST(RawAnalyser, StopsPastTheDiskEndAreRefused) {
    TLogCapture log;
    TSparseDisk disk(64 * kBlock);
    disk.Plant(2 * kBlock, FakeHeader("FAKE", 0, 'X', 1 << 20));
    disk.Plant(8 * kBlock, FakeHeader("FAKE", 0, 'M', 1 << 20));
    disk.Plant(12 * kBlock, FakeHeader("FAKE", 0, 'O', 0));
    // A stop on the disk's last byte is fine.
    disk.Plant(40 * kBlock, FakeHeader("FAKE", 0, 'X', 24 * kBlock));
    TCarvingHarness h(&disk, {FakeRow("FAKE", {"test/a"})});
    h.Scan();
    // Neither refused file made the scan jump: each ends before the next
    // detection.
    EXPECT_EQ(Paths(h),
              (std::vector<std::string>{"test/a/2.a", "test/a/8.a", "test/a/12.a", "test/a/40.a"}));
    EXPECT_EQ(SizeOf(h, "test/a/2.a"), 6 * kBlock);
    EXPECT_EQ(SizeOf(h, "test/a/8.a"), 4 * kBlock);
    EXPECT_EQ(SizeOf(h, "test/a/12.a"), 28 * kBlock);
    EXPECT_EQ(SizeOf(h, "test/a/40.a"), 24 * kBlock);
    EXPECT_EQ(log.sink().Count(TLogLevel::WARNING, "invalid size or end pos"), 2);

    // One byte past the last one is past the end too.
    log.sink().Clear();
    TSparseDisk small(16 * kBlock);
    small.Plant(10 * kBlock, FakeHeader("FAKE", 0, 'X', 6 * kBlock + 1));
    TCarvingHarness s(&small, {FakeRow("FAKE", {"test/a"})});
    s.Scan();
    EXPECT_EQ(SizeOf(s, "test/a/10.a"), 6 * kBlock);
    EXPECT_EQ(log.sink().Count(TLogLevel::WARNING, "invalid size or end pos"), 1);

    // Raised to the minimum, a file still ends on the disk's last byte.
    TSparseDisk last(16 * kBlock);
    last.Plant(14 * kBlock, FakeHeader("FAKE", 0, 'X', 100));
    TCarvingHarness m(&last, {FakeRow("FAKE", {"test/a"})});
    m.params().MinLostFileSize = 4096;
    m.Scan();
    EXPECT_EQ(SizeOf(m, "test/a/14.a"), 2 * kBlock);
}

TEST(RawAnalyser, OpenEndedFilesRunToTheDiskEndAndAreCutAtTheMaximum) {
    TLogCapture log;
    TSparseDisk disk(1 << 20);
    disk.Plant(100 * kBlock, FakeHeader("FAKE", 0, 'O', 0));
    TCarvingHarness h(&disk, {FakeRow("FAKE", {"test/a"})});
    h.Scan();
    EXPECT_EQ(SizeOf(h, "test/a/100.a"), (1 << 20) - 100 * kBlock);

    h.params().MaxLostFileSize = 65536;
    h.Scan();
    EXPECT_EQ(SizeOf(h, "test/a/100.a"), 65536);
    EXPECT_TRUE(log.sink().Has(TLogLevel::WARNING,
                               "test/a at 51200 exceeds MaxLostFileSize, size: 997376 > 65536"));

    h.engine().setOption(false, ropt_LimitMaxLostFileSize);
    h.Scan();
    EXPECT_EQ(SizeOf(h, "test/a/100.a"), (1 << 20) - 100 * kBlock);
}

TEST(RawAnalyser, MinimumStopsAreCutAtTheMaximum) {
    TSparseDisk disk(1 << 20);
    disk.Plant(0, FakeHeader("FAKE", 0, 'M', 200000));
    disk.Plant(100 * kBlock, FakeHeader("FAKE", 0, 'O', 0));  // inside the maximum
    disk.Plant(130 * kBlock, FakeHeader("FAKE", 0, 'O', 0));  // beyond it
    TCarvingHarness h(&disk, {FakeRow("FAKE", {"test/a"})});
    h.params().MaxLostFileSize = 65536;
    h.Scan(140);
    EXPECT_EQ(Paths(h), (std::vector<std::string>{"test/a/0.a", "test/a/100.a", "test/a/130.a"}));
    EXPECT_EQ(SizeOf(h, "test/a/0.a"), 65536);
    EXPECT_EQ(SizeOf(h, "test/a/100.a"), 30 * kBlock);
}

// A length claim hides nothing: every file that starts inside a file of
// known or minimum length is carved as its own item, and the outer file
// keeps its length; one of minimum length ends before the first detection
// at or past its minimum end.
TEST(RawAnalyser, FilesInsideAClaimedLengthAreCarvedAndTheOuterKeepsIt) {
    const struct {
        const char* name;
        char outerKind;
        std::vector<std::pair<int64_t, int64_t>> expected;  // block, size in blocks
    } cases[] = {
        {"exact", 'X', {{2, 30}, {10, 10}, {20, 20}, {40, 24}}},
        {"minimum", 'M', {{2, 38}, {10, 10}, {20, 20}, {40, 24}}},
        {"open", 'O', {{2, 8}, {10, 10}, {20, 20}, {40, 24}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TSparseDisk disk(64 * kBlock);
        disk.Plant(2 * kBlock, FakeHeader("FAKE", 0, c.outerKind, 30 * kBlock));
        disk.Plant(10 * kBlock, FakeHeader("FAKE", 0, 'O', 0));
        disk.Plant(20 * kBlock, FakeHeader("FAKE", 0, 'O', 0));
        disk.Plant(40 * kBlock, FakeHeader("FAKE", 0, 'O', 0));
        TCarvingHarness h(&disk, {FakeRow("FAKE", {"test/a"})});
        h.Scan();
        std::vector<std::pair<int64_t, int64_t>> found;
        for (const TCarved& carved : h.Carved()) {
            found.emplace_back(carved.item->getStartBlock(), carved.item->getSize() / kBlock);
        }
        EXPECT_EQ(found, c.expected);
        // Every block was looked at.
        EXPECT_EQ(h.visitedBlocks, 64);
    }
}

// A disk full of minimum-length claims that all reach its end keeps a
// bounded number waiting: the earliest are completed at their minimum end.
// Together they would be hundreds of times the disk: past twice its size
// they are left out and counted.
TEST(RawAnalyser, WaitingMinimumFilesAreBounded) {
    const int64_t files = static_cast<int64_t>(TRawAnalyser::MaxWaiting) + 10;
    TSparseDisk disk(static_cast<uint64_t>((files + 10) * kBlock));
    for (int64_t i = 0; i < files; ++i) {
        disk.Plant(static_cast<uint64_t>(i * kBlock),
                   FakeHeader("FAKE", 0, 'M', (files + 5 - i) * kBlock));
    }
    TCarvingHarness h(&disk, {FakeRow("FAKE", {"test/a"})});
    h.Scan();
    const TRecoveryStatistic& statistic = *h.engine().getStatistic();
    ASSERT_EQ(h.itemsFound + statistic.CarvedFilesLeftOut, files);
    EXPECT_GT(statistic.CarvedFilesLeftOut, 0);
    // The first ones were let go at their minimum end, first.
    EXPECT_EQ(SizeOf(h, "test/a/0.a"), (files + 5) * kBlock);
    EXPECT_LE(h.raw().getOutputLimit().carvedBytes(), 2 * disk.getSize());
}

// A hostile analyser: its completion of a file of open end places the end
// one byte before the file's start.
class TEndBeforeStartAnalyser : public TFakeAnalyser {
public:
    TEndBeforeStartAnalyser() : TFakeAnalyser("BACK", {"test/back"}) {}
    bool CompleteStream(TComfortDataStream&, TAnalyseResult& result) override {
        result.stop = result.start - 1;
        return true;
    }
};

// A file whose end its analyser read before its start is still listed:
// with its bytes up to the next file found (or the disk's end), named. It
// was dropped with a log line alone. The file after it keeps its own.
TEST(RawAnalyser, AFileWhoseEndIsReadBeforeItsStartIsListedAndNamed) {
    TSparseDisk disk(64 * kBlock);
    disk.Plant(2 * kBlock, FakeHeader("BACK", 0, 'O', 0));
    disk.Plant(10 * kBlock, FakeHeader("FAKE", 0, 'X', 3 * kBlock));
    disk.Plant(40 * kBlock, FakeHeader("BACK", 0, 'O', 0));
    const TStreamAnalyserRow back = {
        "TEndBeforeStartAnalyser", {}, [](TRecovery*, const std::string&) {
            return std::make_unique<TEndBeforeStartAnalyser>();
        }};
    TCarvingHarness h(&disk, {back, FakeRow("FAKE", {"test/a"})});
    h.Scan();
    EXPECT_EQ(PathsAndSizes(h),
              (std::vector<std::string>{"test/back/2.back 4096", "test/a/10.a 1536",
                                        "test/back/40.back 12288"}));
    for (const std::string path : {"test/back/2.back", "test/back/40.back"}) {
        const TRawVolumeItem* item = h.Find(path);
        ASSERT_NE(item, nullptr) << path;
        EXPECT_NE(item->getBroken().find("its end was read before its start"), std::string::npos)
            << path << ": " << item->getBroken();
    }
    EXPECT_TRUE(h.Find("test/a/10.a")->getBroken().empty());
}

TEST(RawAnalyser, FilteredTypesAreIgnoredAndTheNextCandidateTries) {
    TLogCapture log;
    TSparseDisk disk(64 * kBlock);
    disk.Plant(1 * kBlock, FakeHeader("BBBB", 0, 'O', 0));
    disk.Plant(5 * kBlock, FakeHeader("AAAA", 0, 'O', 0));   // only analyser 0: ignored
    disk.Plant(9 * kBlock, FakeHeader("AAAAZ", 0, 'O', 0));  // analyser 0 ignored, 2 takes it
    TCarvingHarness h(&disk, {FakeRow("AAAA", {"test/a", "test/c"}), FakeRow("BBBB", {"test/b"}),
                              FakeRow("AAAAZ", {"test/b"})});
    h.raw().setMimeFilter("test/b|test/c");
    h.Scan();
    // The ignored detection at block 5 did not end the file of block 1.
    EXPECT_EQ(Paths(h), (std::vector<std::string>{"test/b/1.b", "test/b/9.b"}));
    EXPECT_EQ(SizeOf(h, "test/b/1.b"), 8 * kBlock);
    EXPECT_EQ(log.sink().Count(TLogLevel::DEBUG, "ignoring (mime type not active)"), 2);
    EXPECT_EQ(static_cast<TFakeAnalyser*>(h.raw().getAnalyser(0))->completions, 0);
}

TEST(RawAnalyser, AnAnalyserIsTriedForATypeALaterOneOwns) {
    TSparseDisk disk(64 * kBlock);
    disk.Plant(3 * kBlock, FakeHeader("AAAA", 0, 'O', 0));
    TCarvingHarness h(
        &disk, {FakeRow("AAAA", {"test/shared", "test/x"}), FakeRow("BBBB", {"test/shared"})});
    EXPECT_EQ(h.raw().getMimeTypes().findByMime("test/shared")->Analyser, h.raw().getAnalyser(1));
    h.raw().setMimeFilter("test/shared");
    h.Scan();
    EXPECT_TRUE(h.raw().getAllowedAnalysers().test(0));
    EXPECT_TRUE(h.raw().getAllowedAnalysers().test(1));
    EXPECT_EQ(Paths(h), std::vector<std::string>{"test/shared/3.shared"});
}

TEST(RawAnalyser, MimeFilterSelection) {
    TLogCapture log;
    TSparseDisk disk(64 * kBlock);
    disk.Plant(3 * kBlock, FakeHeader("AAAA", 0, 'O', 0));
    TCarvingHarness h(&disk, {FakeRow("AAAA", {"test/a"}), FakeRow("BBBB", {"test/b"})});
    EXPECT_EQ(h.raw().getActiveMimeIds(), (std::vector<uint16_t>{0, 1}));

    h.raw().setMimeFilter("test/b");
    EXPECT_EQ(h.raw().getActiveMimeIds(), std::vector<uint16_t>{1});
    // A malformed filter is reported and the selection in force stays.
    EXPECT_THROW(h.raw().setMimeFilter("(test/a"), WildcardException);
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, "the previous filter stays in force"));
    EXPECT_EQ(h.raw().getActiveMimeIds(), std::vector<uint16_t>{1});

    // A filter that lets no analyser through: nothing is carved and every
    // block counts as one without a match.
    h.Scan();
    EXPECT_TRUE(h.Carved().empty());
    EXPECT_FALSE(h.raw().getAllowedAnalysers().test(0));
    EXPECT_TRUE(h.raw().getAllowedAnalysers().test(1));
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "noSigMatchCount=64 (100 percent)"));

    // The empty filter selects every type again.
    h.raw().setMimeFilter("");
    EXPECT_EQ(h.raw().getActiveMimeIds(), (std::vector<uint16_t>{0, 1}));
    h.Scan();
    EXPECT_EQ(Paths(h), std::vector<std::string>{"test/a/3.a"});
}

TEST(RawAnalyser, TypeWithoutSlashGoesBelowTheRoot) {
    TSparseDisk disk(64 * kBlock);
    disk.Plant(4 * kBlock, FakeHeader("CCCC", 0, 'X', 700));
    TCarvingHarness h(&disk, {FakeRow("CCCC", {"noslash"})});
    h.Scan();
    ASSERT_EQ(Paths(h), std::vector<std::string>{"noslash/4.noslash"});
    TRawVolumeItem* item = h.Find("noslash/4.noslash");
    EXPECT_TRUE(item->hasStatus(DATA_CONTIGUOUS));
    EXPECT_TRUE(item->hasStatus(DELETED));
    EXPECT_EQ(item->getMimeType(), "noslash");
    EXPECT_EQ(item->getID(), 4);
    EXPECT_EQ(item->getFirstDataBlock(), 4);
    EXPECT_EQ(item->getDateModified(), 0u);
}

TEST(RawAnalyser, ItemsReadFromTheFilesFirstByte) {
    TLogCapture log;
    TSparseDisk disk(64 * kBlock);
    disk.Plant(2 * kBlock, FakeHeader("AAAA", 0, 'X', 1000, 100));
    disk.Plant(2 * kBlock + 100, {'S', 'T', 'A', 'R', 'T'});
    disk.Plant(2 * kBlock + 1099, {'E'});
    TCarvingHarness h(&disk, {FakeRow("AAAA", {"test/a"})});
    h.Scan();
    TRawVolumeItem* item = h.Find("test/a/2.a");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->getStartByte(), 2 * kBlock + 100);
    const std::vector<uint8_t> bytes = ItemBytes(*item);
    ASSERT_EQ(bytes.size(), 1000u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 5), "START");
    EXPECT_EQ(bytes.back(), 'E');

    // Reading past the disk's end fails.
    std::vector<uint8_t> buffer(100);
    EXPECT_EQ(item->readFileAt(buffer.data(), 100, 64 * kBlock), 0);
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, "read error"));
}

namespace {

// A volume whose used allocation blocks (1 KiB each, from byte 1024 of its
// disk) the test chooses; it mounts on any disk.
class TUsedMapVolume : public TVolume {
public:
    TUsedMapVolume(TDisk* disk, TGeneralParams* params) : TVolume("TUsedMapVolume", disk, params) {
        setAllocBlockSize(1024);
        setFirstAllocBlockOffset(1024);
    }
    bool mount(bool) override { return true; }
    bool isAllocationBlockUsed(int64_t block) override { return used.count(block) != 0; }

    std::set<int64_t> used;
};

// Blocks whose bytes differ from before.
std::vector<int64_t> ChangedBlocks(const TMemDisk& disk, const std::vector<uint8_t>& before) {
    std::vector<int64_t> blocks;
    for (size_t i = 0; i < disk.data.size(); i += kBlock) {
        if (!std::equal(disk.data.begin() + i, disk.data.begin() + i + kBlock,
                        before.begin() + i)) {
            blocks.push_back(static_cast<int64_t>(i / kBlock));
        }
    }
    return blocks;
}

}  // namespace

// A carved size is a guess (it runs to the next detection or the disk's end):
// the wipe overwrites every block of it that is free, and never a block in use.
TEST(RawAnalyser, WipeOverwritesEveryFreeBlockAndNoUsedOne) {
    TLogCapture log;
    TMemDisk disk(64);
    TUsedMapVolume volume(&disk, nullptr);
    std::vector<uint8_t> pattern(1024, 0xAA);
    TWipeParams params(pattern.data(), static_cast<int64_t>(pattern.size()), 0);
    int done = 0;
    params.OnItemDone = [&](TBaseObject*, TGeneralParams*) { ++done; };

    // Blocks 4 to 6 hold the carved file; allocation block 1 (disk blocks 4
    // and 5) is free, allocation block 2 (blocks 6 and 7) holds a live file.
    volume.used = {2};
    TRawVolumeItem item("4.a", &volume, 1500, 4 * kBlock, 4);
    std::vector<uint8_t> before = disk.data;
    EXPECT_EQ(item.wipe(params), 0);
    EXPECT_EQ(params.ItemWiped, 0);
    EXPECT_TRUE(item.hasStatus(WIPED));
    EXPECT_EQ(params.ProcessedBytes, 1500);
    EXPECT_EQ(params.ProcessedFiles, 1);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(ChangedBlocks(disk, before), (std::vector<int64_t>{4, 5}));
    EXPECT_TRUE(std::all_of(disk.data.begin() + 4 * kBlock, disk.data.begin() + 6 * kBlock,
                            [](uint8_t b) { return b == 0xAA; }));
    EXPECT_EQ(params.ItemBytesOverwritten, 2 * kBlock);
    EXPECT_EQ(params.ItemBlocksKept, 1) << "block 6 is the live file's";

    // A carved file that starts in a used block is left alone.
    TRawVolumeItem live("6.a", &volume, 100, 6 * kBlock + 10, 6);
    disk.writes.clear();
    EXPECT_EQ(live.wipe(params), 20);
    EXPECT_FALSE(live.hasStatus(WIPED));
    EXPECT_TRUE(disk.writes.empty());
    // Said as the error the wipe's end message gives, and not counted as
    // wiped there.
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, "not wiping 6.a: block 6 holds data"));
    EXPECT_EQ(params.ProcessedFiles, 1);
    EXPECT_EQ(done, 2);

    // A failing write is reported.
    disk.refuseWrites = true;
    EXPECT_EQ(item.wipe(params), 3);

    // Without a pattern nothing is written, and the item is still done.
    disk.refuseWrites = false;
    disk.writes.clear();
    params.PatternBuffer = nullptr;
    EXPECT_EQ(item.wipe(params), 20);
    EXPECT_TRUE(disk.writes.empty());
    EXPECT_EQ(done, 4);
}

// A carved ext2/3 file whose data skips blocks it does not hold (the next
// block group's own blocks, another file's): the wipe overwrites its runs
// and its block-map blocks, never the blocks between them, and writes
// nothing for a hole.
TEST(RawAnalyser, WipeOverwritesTheRunsAndBlockMapOfAFileWhoseBlocksLieApart) {
    TMemDisk disk(64);
    TUsedMapVolume volume(&disk, nullptr);
    std::vector<uint8_t> pattern(1024, 0xAA);
    TWipeParams params(pattern.data(), static_cast<int64_t>(pattern.size()), 0);
    TRawVolumeItem item("4.a", &volume, 0, 4 * kBlock, 4);
    item.setRuns({{4 * kBlock, 2 * kBlock}, {kHoleRun, kBlock}, {10 * kBlock, 2 * kBlock}},
                 {{6 * kBlock, kBlock}});
    EXPECT_EQ(item.getSize(), 5 * kBlock);
    const std::vector<uint8_t> before = disk.data;
    EXPECT_EQ(item.wipe(params), 0);
    EXPECT_EQ(ChangedBlocks(disk, before), (std::vector<int64_t>{4, 5, 6, 10, 11}));
}

// A found volume's map may call free what the volume the engine has open
// uses: with that volume named live, its used blocks count as used too.
TEST(RawAnalyser, TheLiveVolumeOfTheRunKeepsItsBlocks) {
    TMemDisk disk(64);
    TUsedMapVolume found(&disk, nullptr);
    TUsedMapVolume live(&disk, nullptr);
    live.used = {2};  // disk blocks 6 and 7
    TUsedRangeCheck check;
    EXPECT_FALSE(check.isDiskRangeInUse(disk, &found, 6 * kBlock, kBlock));
    check.setLiveVolume(&live);
    EXPECT_TRUE(check.isDiskRangeInUse(disk, &found, 6 * kBlock, kBlock));
    EXPECT_FALSE(check.isDiskRangeInUse(disk, &found, 4 * kBlock, 2 * kBlock));
}

// The bytes before a volume's first allocation block hold the file system
// itself (boot sector, tables, root folder): a carved file that starts there
// is left alone, also when the partition's volume is the one that knows.
TEST(RawAnalyser, WipeLeavesTheFileSystemsOwnStructuresAlone) {
    TFileSystemRegistrySnapshot keep;
    registerVolumeFactory(
        fsFAT, [](TDisk* d, TGeneralParams* p) { return std::make_unique<TUsedMapVolume>(d, p); });
    TMemDisk disk(64);
    std::unique_ptr<TDisk> partition = std::make_unique<TPartition>("p1", &disk, 16, 47);
    ASSERT_TRUE(disk.addPartition(partition));
    std::vector<uint8_t> pattern(512, 0xAA);
    TWipeParams params(pattern.data(), static_cast<int64_t>(pattern.size()), 0);

    // The analysed volume's allocation blocks start at byte 1024: disk
    // block 1 is its own. On the whole disk, block 17 is the partition's.
    TUsedMapVolume volume(&disk, nullptr);
    TCarvingVolume whole(&disk, nullptr);
    const struct {
        TVolume* volume;
        int64_t block;
    } cases[] = {{&volume, 1}, {&whole, 17}};
    for (const auto& c : cases) {
        TRawVolumeItem item("x.a", c.volume, 100, c.block * kBlock, c.block);
        disk.writes.clear();
        EXPECT_EQ(item.wipe(params), 20) << c.block;
        EXPECT_TRUE(disk.writes.empty()) << c.block;
    }
}

// Carved from the whole disk, the file may lie in a partition whose own
// volume uses the block.
TEST(RawAnalyser, WipeAsksTheVolumeOfThePartitionThatHoldsTheBlock) {
    TFileSystemRegistrySnapshot keep;
    TUsedMapVolume* partitionVolume = nullptr;
    std::set<int64_t> used;
    registerVolumeFactory(fsFAT, [&](TDisk* d, TGeneralParams* p) {
        auto volume = std::make_unique<TUsedMapVolume>(d, p);
        volume->used = used;
        partitionVolume = volume.get();
        return volume;
    });
    TMemDisk disk(64);
    std::unique_ptr<TDisk> partition = std::make_unique<TPartition>("p1", &disk, 16, 47);
    ASSERT_TRUE(disk.addPartition(partition));
    TCarvingVolume whole(&disk, nullptr);
    std::vector<uint8_t> pattern(512, 0xAA);
    TWipeParams params(pattern.data(), static_cast<int64_t>(pattern.size()), 0);

    // Disk block 20 is byte 2048 of the partition: its allocation block 1.
    used = {1};
    TRawVolumeItem inUse("20.a", &whole, 5000, 20 * kBlock, 20);
    EXPECT_EQ(inUse.wipe(params), 20);
    EXPECT_NE(partitionVolume, nullptr);
    used = {};
    EXPECT_EQ(inUse.wipe(params), 0);
    // Outside every partition nothing is asked.
    partitionVolume = nullptr;
    TRawVolumeItem outside("50.a", &whole, 100, 50 * kBlock, 50);
    EXPECT_EQ(outside.wipe(params), 0);
    EXPECT_EQ(partitionVolume, nullptr);
}

// A wipe run asks about many carved files: the partition that holds them is
// mounted once for the run, not once per file, with the same results, and
// let go at the run's end.
TEST(RawAnalyser, AWipeRunMountsEachPartitionOnce) {
    TFileSystemRegistrySnapshot keep;
    TMemDisk disk(64);
    std::unique_ptr<TDisk> owned = std::make_unique<TPartition>("p1", &disk, 16, 47);
    TDisk* partition = owned.get();
    ASSERT_TRUE(disk.addPartition(owned));
    int partitionMounts = 0;
    registerVolumeFactory(fsFAT, [&](TDisk* d, TGeneralParams* p) {
        auto volume = std::make_unique<TUsedMapVolume>(d, p);
        if (d == partition) {
            // Disk block 20 is byte 2048 of the partition: its allocation block 1.
            volume->used = {1};
            ++partitionMounts;
        }
        return volume;
    });
    TRecovery engine;
    ASSERT_TRUE(engine.setDisk(&disk));
    engine.openDiskAsVolume(false);
    TVolume* whole = engine.getAnalyseVolume();
    ASSERT_NE(whole, nullptr);
    TRawVolumeItem inUse("20.a", whole, 100, 20 * kBlock, 20);
    TRawVolumeItem free1("30.a", whole, 100, 30 * kBlock, 30);
    TRawVolumeItem free2("40.a", whole, 100, 40 * kBlock, 40);
    TVolumeItemList items(4);
    for (TRawVolumeItem* item : {&inUse, &free1, &free2}) {
        items.Add(item);
    }
    const std::vector<uint8_t> before = disk.data;
    partitionMounts = 0;
    engine.doWipe(items);
    EXPECT_EQ(partitionMounts, 1);
    EXPECT_FALSE(inUse.hasStatus(WIPED));
    EXPECT_TRUE(free1.hasStatus(WIPED));
    EXPECT_TRUE(free2.hasStatus(WIPED));
    EXPECT_EQ(ChangedBlocks(disk, before), (std::vector<int64_t>{30, 40}));
    EXPECT_EQ(partition->FLockCount(), 0u);
    EXPECT_EQ(engine.getWipeParams()->UsedRanges, nullptr);
}

// Without the signature pre-selection every analyser is tried at every
// block. On an ext2/3 volume each one that walks a file's bytes reads them
// past the file's block-map blocks: one walk of the map at a block serves
// every analyser tried there (a walk each made such a scan several times
// slower), and the files carved are those the pre-selection carves.
TEST(RawAnalyser, AnalysersTriedAtOneBlockOfAnExt3VolumeShareOneWalkOfItsBlockMap) {
    TTempDir dir;
    const std::string image = UnpackFixture("carving/ext3archives", "ext3-1k.img", dir);
    ASSERT_FALSE(image.empty());
    TImageDisk disk(image);
    TCarvingHarness h(&disk, {zipStreamAnalyserRow(), arStreamAnalyserRow()});
    h.Scan();
    const std::vector<std::string> preselected = PathsAndSizes(h);
    EXPECT_EQ(preselected.size(), 4u);
    h.raw().UseSigMatcher = false;
    h.Scan();
    EXPECT_EQ(PathsAndSizes(h), preselected);
    EXPECT_GT(h.raw().getMapWalkCount(), 0);
    EXPECT_LE(h.raw().getMapWalkCount(), h.visitedBlocks);
}

}  // namespace test_rawanalyser
