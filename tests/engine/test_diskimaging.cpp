// Disk images: a 64 MiB disk whose reads fail over a range is imaged with the
// range zero-filled and listed, the digest in the side file equals the
// image's; a cancel still writes the side file; restore writes an image back
// byte for byte, goes block by block around a bad block, and refuses the
// targets it must not write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "engine/recovery.h"
#include "engine/recoverythreads.h"
#include "foundation/format.h"
#include "support/files.h"
#include "support/logcapture.h"
#include "support/md5.h"
#include "support/zerodisk.h"
#include "support_diskfile.h"
#include "support_engine.h"
#include "support_mappedfile.h"

using namespace kv;
using kvtest::TFileBlockIO;

namespace test_diskimaging {

namespace {

constexpr uint64_t kMiB = 1048576;

std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class DiskImaging : public ::testing::Test {
protected:
    kvtest::TTempDir dir;
    std::shared_ptr<TFileBlockIO> io = std::make_shared<TFileBlockIO>();
    kvtest::TManualClock clock;
    kvtest::TRecordingListener listener;
    std::unique_ptr<TRecovery> engine;

    void SetUp() override { makeEngine(); }
    void makeEngine() {
        engine = std::make_unique<TRecovery>(clock.clock());
        engine->setListener(&listener);
    }
    // Every look at the clock is a second later: a progress report falls
    // due at every second chunk.
    void useSteppingClock() {
        clock.step = 1000000;
        makeEngine();
    }
    std::unique_ptr<TMacDisk> disk(const std::string& name, uint64_t size, bool pattern,
                                   uint32_t blockSize = 512) {
        const std::string file = dir.file(name + ".bin");
        kvtest::MakeDiskFile(file, size, pattern);
        return kvtest::MakeFileDisk(io, dir, name, file, blockSize);
    }
};

// 40 unreadable sectors in three ranges, one of them a single sector.
TEST_F(DiskImaging, FailingRangesAreZeroFilledListedAndTheDigestMatches) {
    auto source = disk("src", 64 * kMiB, true);
    const std::vector<std::pair<uint64_t, uint64_t>> bad = {
        {10 * kMiB + 4096, 10 * kMiB + 4096 + 17 * 512},
        {20 * kMiB + 3 * 512, 20 * kMiB + 4 * 512},
        {40 * kMiB, 40 * kMiB + 22 * 512}};
    io->node(dir.file("src.bin")).badReads = bad;
    source->setAutoAddBadBlocks(true);
    source->setAutoSkipBadBlocks(true);
    const std::string image = dir.file("disk.img");
    kvtest::TLogCapture log;

    ASSERT_TRUE(engine->doCreateImageFile(source.get(), image));

    const kvtest::TMappedFile imageFile(image);
    const kvtest::TMappedFile originalFile(dir.file("src.bin"));
    const std::span<const uint8_t> bytes = imageFile.bytes();
    const std::span<const uint8_t> original = originalFile.bytes();
    ASSERT_EQ(bytes.size(), 64 * kMiB);
    ASSERT_EQ(original.size(), 64 * kMiB);
    const uint64_t wrong = kvtest::FirstUnlike(bytes, original, bad);
    if (wrong < bytes.size()) {
        const bool isBad = std::any_of(bad.begin(), bad.end(), [wrong](const auto& r) {
            return wrong >= r.first && wrong < r.second;
        });
        FAIL() << "byte " << wrong << (isBad ? " of a bad range" : " readable");
    }
    TBadBlockMan* list = source->badBlocks();
    ASSERT_EQ(list->getCount(), 3);
    // What the end of the operation tells the user.
    EXPECT_EQ(engine->imageUnreadableSectors(), 40);

    const std::vector<std::string> info = ReadLines(dir.file("disk_info.txt"));
    ASSERT_EQ(info.size(), 14u);
    EXPECT_EQ(info[0], "Disk name: src");
    EXPECT_EQ(info[3], "Disk blocksize: 512");
    EXPECT_EQ(info[6], "Image name: disk.img");
    EXPECT_EQ(info[7].rfind("Image size: 67108864 bytes (", 0), 0u) << info[7];
    EXPECT_EQ(info[8], "Image md5 hash: " + kvtest::Md5Hex(bytes.data(), bytes.size()));
    EXPECT_EQ(info[9], "Disk completely written to image: 1 (1=yes, 0=no)");
    // Line 6 counts the failed reads; the list after line 10 gives the sectors.
    EXPECT_NE(info[5], "Disk read errors on image creation: 0");
    const std::vector<std::string> listed(info.begin() + 10, info.end());
    const std::vector<std::string> expected = {
        "Unreadable sectors: 40 (written to the image as zeros; listed below)",
        "Unreadable sectors 20488..20504", "Unreadable sectors 40963..40963",
        "Unreadable sectors 81920..81941"};
    EXPECT_EQ(listed, expected);
    for (const std::string& line : expected) {
        EXPECT_TRUE(log.sink().Has(TLogLevel::REPORT, line)) << line;
    }
}

// A failing disk, as the device sees its reads (a failed read counted in
// full): 12 unreadable ranges, a 1 MiB bad area and the last sector among
// them. No sector that read cleanly is asked for again, a readable sector is
// asked for at most twice, the sectors asked for stay within 1.2 times the
// disk and each failure costs at most one 64 KiB run read sector by sector;
// the image and the list of unreadable sectors are exact.
TEST_F(DiskImaging, AFailingDiskIsAskedForEachReadableSectorAtMostTwice) {
    constexpr uint64_t kSectors = 64 * kMiB / 512;
    const std::vector<std::pair<int64_t, int64_t>> bad = {
        {1000, 1000},   {5003, 5005},     {20000, 20001},   {33333, 33333},
        {40960, 43007}, {50000, 50003},   {65536, 65536},   {70001, 70002},
        {90000, 90002}, {100000, 100001}, {120000, 120001}, {131071, 131071}};
    auto source = disk("src", 64 * kMiB, true);
    std::vector<bool> isBad(kSectors, false);
    std::vector<std::pair<uint64_t, uint64_t>> badBytes;
    for (const auto& [first, last] : bad) {
        io->node(dir.file("src.bin")).badReads.emplace_back(first * 512, (last + 1) * 512);
        badBytes.emplace_back(first * 512, (last + 1) * 512);
        for (int64_t s = first; s <= last; ++s) {
            isBad[static_cast<size_t>(s)] = true;
        }
    }
    const std::string image = dir.file("disk.img");

    ASSERT_TRUE(engine->doCreateImageFile(source.get(), image));

    const kvtest::TMappedFile imageFile(image);
    const kvtest::TMappedFile originalFile(dir.file("src.bin"));
    const std::span<const uint8_t> bytes = imageFile.bytes();
    const std::span<const uint8_t> original = originalFile.bytes();
    ASSERT_EQ(bytes.size(), 64 * kMiB);
    ASSERT_EQ(original.size(), 64 * kMiB);
    const uint64_t wrong = kvtest::FirstUnlike(bytes, original, badBytes);
    if (wrong < bytes.size()) {
        FAIL() << "byte " << wrong << (isBad[wrong / 512] ? " of a bad range" : " readable");
    }
    TBadBlockMan* list = source->badBlocks();
    std::vector<std::pair<int64_t, int64_t>> listed;
    for (int i = 0; i < list->getCount(); ++i) {
        listed.emplace_back(list->getEntry(i)->fromBlock, list->getEntry(i)->toBlock);
    }
    EXPECT_EQ(listed, bad);

    std::vector<int> asked(kSectors, 0);
    std::vector<bool> clean(kSectors, false);
    uint64_t sectorsAsked = 0;
    uint64_t askedAfterCleanRead = 0;
    const std::vector<TFileBlockIO::Read> reads = io->reads();
    for (const TFileBlockIO::Read& read : reads) {
        for (uint64_t s = read.offset / 512; s < (read.offset + read.count) / 512; ++s) {
            askedAfterCleanRead += clean[s] ? 1 : 0;
            clean[s] = clean[s] || read.ok;
            ++asked[s];
        }
        sectorsAsked += read.count / 512;
    }
    EXPECT_EQ(askedAfterCleanRead, 0u);
    for (uint64_t s = 0; s < kSectors; ++s) {
        if (!isBad[s] && asked[s] > 2) {
            FAIL() << "readable sector " << s << " asked for " << asked[s] << " times";
        }
    }
    EXPECT_LE(sectorsAsked, kSectors * 12 / 10);
    std::set<uint64_t> runsHit;
    for (uint64_t s = 0; s < kSectors; ++s) {
        if (isBad[s]) {
            runsHit.insert(s / 128);
        }
    }
    EXPECT_LE(reads.size(), kSectors / 128 + 128 * runsHit.size());
}

// A partition is read through the disk it lies on, which lists the bad
// sectors: the image of the partition is read as a rescue too, and tells its
// unreadable sectors in its own numbers.
TEST_F(DiskImaging, APartitionOfAFailingDiskTellsItsUnreadableSectors) {
    auto whole = disk("whole", 8 * kMiB, true);
    io->node(dir.file("whole.bin")).badReads = {{(2048 + 100) * 512, (2048 + 103) * 512}};
    TPartition partition("part", whole.get(), 2048, 16383);

    ASSERT_TRUE(engine->doCreateImageFile(&partition, dir.file("part.img")));

    EXPECT_EQ(engine->imageUnreadableSectors(), 3);
    const std::vector<std::string> info = ReadLines(dir.file("part_info.txt"));
    const std::vector<std::string> listed(info.begin() + std::min<size_t>(10, info.size()),
                                          info.end());
    const std::vector<std::string> expected = {
        "Unreadable sectors: 3 (written to the image as zeros; listed below)",
        "Unreadable sectors 100..102"};
    EXPECT_EQ(listed, expected);
    // One 64 KiB run read again sector by sector, not the whole chunk.
    EXPECT_LE(io->reads().size(), 14336 / 128 + 128);
}

TEST_F(DiskImaging, CancelWritesTheSideFileOfWhatWasWritten) {
    auto source = disk("src", 8 * kMiB, true);
    useSteppingClock();
    engine->getScanParams()->ScanBurstSize = kMiB;
    listener.progressAnswer = false;
    const std::string image = dir.file("part.img");

    EXPECT_FALSE(engine->doCreateImageFile(source.get(), image));
    EXPECT_TRUE(engine->isCancelled());

    const std::vector<uint8_t> bytes = kvtest::ReadWholeFile(image);
    ASSERT_GT(bytes.size(), 0u);
    ASSERT_LT(bytes.size(), 8 * kMiB);
    ASSERT_EQ(listener.progress.size(), 1u);
    EXPECT_GE(listener.progress[0], 0.0);
    EXPECT_LT(listener.progress[0], 100.0);
    const std::vector<std::string> info = ReadLines(dir.file("part_info.txt"));
    ASSERT_EQ(info.size(), 11u);
    EXPECT_EQ(info[10], "Unreadable sectors: 0");
    EXPECT_EQ(info[8], "Image md5 hash: " + kvtest::Md5Hex(bytes));
    EXPECT_EQ(info[9], "Disk completely written to image: 0 (1=yes, 0=no)");
}

// The side file is the image's record: one that cannot be written whole
// (its name is taken by a folder) fails the image, says why, and leaves no
// part of a side file; the digest is still told. It is written as the image
// is, into a piece that then takes its name: a link standing under that
// name is replaced, never written through.
TEST_F(DiskImaging, AnImageWhoseSideFileCannotBeWrittenFails) {
    auto source = disk("src", 2 * kMiB, true);
    const std::vector<uint8_t> bytes = kvtest::ReadWholeFile(dir.file("src.bin"));
    const std::string image = dir.file("folder.img");
    const std::string info = dir.file("folder_info.txt");
    {
        kvtest::TLogCapture log;
        std::filesystem::create_directory(info);

        EXPECT_FALSE(engine->doCreateImageFile(source.get(), image));

        EXPECT_EQ(kvtest::ReadWholeFile(image), bytes);
        EXPECT_TRUE(log.sink().HasAny("Is a directory"));
        EXPECT_TRUE(log.sink().HasAny("Image md5 hash: " + kvtest::Md5Hex(bytes)));
        EXPECT_TRUE(std::filesystem::is_empty(info));
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            EXPECT_EQ(entry.path().filename().string().find(".kvpart-"), std::string::npos)
                << entry.path();
        }
    }
    const std::string linked = dir.file("linked_info.txt");
    std::filesystem::create_symlink("/dev/full", linked);

    EXPECT_TRUE(engine->doCreateImageFile(source.get(), dir.file("linked.img")));

    EXPECT_FALSE(std::filesystem::is_symlink(linked));
    EXPECT_EQ(ReadLines(linked).at(8), "Image md5 hash: " + kvtest::Md5Hex(bytes));
}

// A destination that fills up part-way through a chunk (and through one of
// the pieces a chunk is written in): the image holds the source's first
// bytes, and the size and digest told are those of exactly these bytes.
TEST_F(DiskImaging, ADestinationFullMidChunkDigestsExactlyTheBytesWritten) {
    const std::string small = dir.file("small");
    std::filesystem::create_directory(small);
    std::string output;
    if (::geteuid() != 0 ||
        kvtest::RunToolOutput("mount", {"-t", "tmpfs", "-o", "size=1300k", "tmpfs", small},
                              dir.file("mount.out"), output) != 0) {
        GTEST_SKIP() << "no small file system can be mounted here (needs root)";
    }
    engine->getScanParams()->ScanBurstSize = 4 * kMiB;
    auto source = disk("src", 8 * kMiB, true);
    const std::vector<uint8_t> bytes = kvtest::ReadWholeFile(dir.file("src.bin"));
    const std::string image = small + "/full.img";
    kvtest::TLogCapture log;

    const bool made = engine->doCreateImageFile(source.get(), image);

    const std::vector<uint8_t> written = kvtest::ReadWholeFile(image);
    kvtest::RunToolOutput("umount", {small}, dir.file("mount.out"), output);
    EXPECT_FALSE(made);
    ASSERT_GT(written.size(), kMiB);
    ASSERT_LT(written.size(), 2 * kMiB);
    EXPECT_TRUE(std::equal(written.begin(), written.end(), bytes.begin()));
    EXPECT_TRUE(log.sink().HasAny(Format("totalBytesWritten=%d; disk.size=%d; md5 hash=%s",
                                         written.size(), 8 * kMiB, kvtest::Md5Hex(written))));
    EXPECT_TRUE(
        log.sink().HasAny("Error writing 4194304 bytes to image file at position 0: "
                          "No space left on device"));
}

TEST_F(DiskImaging, NotEnoughFreeSpaceIsRefusedOnlyWhenAsked) {
    kvtest::TLogCapture log;
    // Far more than any test machine has free.
    kvtest::TZeroDisk huge(uint64_t(1) << 42);
    huge.setName("huge");
    engine->setOption(true, ropt_CheckDiskFreeImageCreation);
    const std::string image = dir.file("huge.img");
    EXPECT_FALSE(engine->doCreateImageFile(&huge, image));
    EXPECT_FALSE(std::filesystem::exists(image));
    EXPECT_TRUE(log.sink().HasAny("That is not enough space to store the image"));
    EXPECT_FALSE(std::filesystem::exists(dir.file("huge_info.txt")));
}

// A disk whose block read raises at one block, as a driver fault would.
class TRaisingDisk : public kvtest::TZeroDisk {
public:
    TRaisingDisk(uint64_t blocks, uint64_t raiseAt) : TZeroDisk(blocks), raiseAt_(raiseAt) {}
    bool readBlocks(uint32_t count, void* buffer, uint64_t startBlock) override {
        if (startBlock == raiseAt_) {
            throw EFatalError("the medium went away");
        }
        return TZeroDisk::readBlocks(count, buffer, startBlock);
    }

private:
    uint64_t raiseAt_;
};

TEST_F(DiskImaging, AnExceptionInOneChunkIsCountedAndTheImageGoesOn) {
    kvtest::TLogCapture log;
    engine->getScanParams()->ScanBurstSize = kMiB;
    TRaisingDisk source(4 * kMiB / 512, kMiB / 512);
    source.setName("raising");
    const std::string image = dir.file("raising.img");

    EXPECT_FALSE(engine->doCreateImageFile(&source, image));

    EXPECT_EQ(engine->getFatalErrorCounter(), 1);
    EXPECT_TRUE(log.sink().HasAny("the medium went away"));
    // The chunks after the one that raised are in the image.
    EXPECT_EQ(kvtest::ReadWholeFile(image).size(), 4 * kMiB);
    EXPECT_TRUE(log.sink().HasAny("totalBytesWritten=3145728; disk.size=4194304"));
    const std::vector<std::string> info = ReadLines(dir.file("raising_info.txt"));
    ASSERT_EQ(info.size(), 11u);
    EXPECT_EQ(info[7].rfind("Image size: 3145728 bytes (", 0), 0u) << info[7];
    EXPECT_EQ(info[9], "Disk completely written to image: 0 (1=yes, 0=no)");
}

class ImageRestore : public DiskImaging {
protected:
    std::string image;
    void SetUp() override {
        DiskImaging::SetUp();
        image = dir.file("restore.img");
        // Not a whole number of blocks: the last 100 bytes are never written.
        kvtest::MakeDiskFile(image, 4 * kMiB + 100, true);
    }
    std::vector<uint8_t> imageBlocks() {
        std::vector<uint8_t> bytes = kvtest::ReadWholeFile(image);
        bytes.resize(4 * kMiB);
        return bytes;
    }
};

TEST_F(ImageRestore, WritesTheWholeBlocksOfTheImageByteForByte) {
    auto target = disk("tgt", 5 * kMiB, false);
    ASSERT_TRUE(engine->doRestoreImageFile(target.get(), image));
    std::vector<uint8_t> after = kvtest::ReadWholeFile(dir.file("tgt.bin"));
    ASSERT_EQ(after.size(), 5 * kMiB);
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 4 * kMiB, imageBlocks().begin()));
    EXPECT_TRUE(
        std::all_of(after.begin() + 4 * kMiB, after.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(ImageRestore, UnwritableSectorsAreLeftAloneAndTheRestoreFails) {
    engine->getScanParams()->ScanBurstSize = 2 * kMiB;
    // 40 sectors from block 3000, deep inside the first chunk of 4096
    // blocks. The disk writes past the cache, or syncs each write where it
    // cannot: either way the failure is seen when the chunk is written.
    const uint64_t bad = 3000 * 512;
    const uint64_t badEnd = bad + 40 * 512;
    for (const bool direct : {true, false}) {
        SCOPED_TRACE(direct ? "direct" : "synced");
        kvtest::TLogCapture log;
        const std::string name = direct ? "direct" : "synced";
        auto target = disk(name, 4 * kMiB, false);
        io->node(dir.file(name + ".bin")).badWrites = {{bad, badEnd}};
        io->node(dir.file(name + ".bin")).directCapable = direct;
        const size_t writesBefore = io->writes().size();

        EXPECT_FALSE(engine->doRestoreImageFile(target.get(), image));

        EXPECT_EQ(target->getErrorCounter(), 41);  // the chunk, then each bad block alone
        EXPECT_TRUE(log.sink().HasAny("Disk write errors: 41"));
        EXPECT_TRUE(log.sink().HasAny("40 blocks of the image could not be written"));
        const std::vector<uint8_t> after = kvtest::ReadWholeFile(dir.file(name + ".bin"));
        const std::vector<uint8_t> expected = imageBlocks();
        const uint64_t wrong = kvtest::FirstUnlike(after, expected, {{bad, badEnd}});
        if (wrong < after.size()) {
            FAIL() << "byte " << wrong;
        }
        const auto writes = io->writes();
        int failed = 0;
        for (size_t i = writesBefore; i < writes.size(); ++i) {
            failed += writes[i].ok ? 0 : 1;
        }
        EXPECT_EQ(failed, 41);
    }
}

TEST_F(ImageRestore, RefusesTargetsItMustNotWrite) {
    struct Case {
        const char* name;
        std::function<void(TMacDisk&)> prepare;
        uint64_t size;
        bool checkSize;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"mounted", [](TMacDisk& d) { d.setMountPoint("/media/tgt"); }, 5 * kMiB, false,
         "is mounted at /media/tgt"},
        {"system", [](TMacDisk& d) { d.setSystemVolume(true); }, 5 * kMiB, false,
         "holds the running system"},
        {"itself", [this](TMacDisk& d) { d.setDevicePath(image); }, 5 * kMiB, false,
         "the disk is that image file or holds it"},
        {"small", [](TMacDisk&) {}, 2 * kMiB, true, "That is not enough space"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::TLogCapture log;
        auto target = disk(c.name, c.size, true);
        c.prepare(*target);
        engine->setOption(c.checkSize, ropt_CheckDiskFreeImageRestore);
        const auto before = kvtest::ReadWholeFile(dir.file(std::string(c.name) + ".bin"));
        const auto imageBefore = kvtest::ReadWholeFile(image);
        EXPECT_FALSE(engine->doRestoreImageFile(target.get(), image));
        EXPECT_TRUE(log.sink().HasAny(c.message));
        EXPECT_EQ(kvtest::ReadWholeFile(dir.file(std::string(c.name) + ".bin")), before);
        EXPECT_EQ(kvtest::ReadWholeFile(image), imageBefore);
    }
}

// The disk's end is where the restore ends: no write is tried past it, so
// no write error stands for what is only the image not fitting.
TEST_F(ImageRestore, ASmallerDiskWithoutTheCheckTakesWhatFitsWithoutWriteErrors) {
    auto target = disk("tgt", 2 * kMiB, false);
    engine->setOption(false, ropt_CheckDiskFreeImageRestore);
    kvtest::TLogCapture log;
    EXPECT_FALSE(engine->doRestoreImageFile(target.get(), image));
    const std::vector<uint8_t> after = kvtest::ReadWholeFile(dir.file("tgt.bin"));
    EXPECT_TRUE(std::equal(after.begin(), after.end(), imageBlocks().begin()));
    EXPECT_EQ(target->getErrorCounter(), 0);
    EXPECT_EQ(engine->ProcessedBytes, static_cast<int64_t>(2 * kMiB));
    EXPECT_FALSE(log.sink().HasAny("Error writing to disk"));
    EXPECT_TRUE(log.sink().HasAny("did not fit"));
}

TEST_F(ImageRestore, CancelOnTheThreadIsNoSuccess) {
    auto target = disk("tgt", 5 * kMiB, false);
    useSteppingClock();
    engine->getScanParams()->ScanBurstSize = 512 * 1024;
    listener.progressAnswer = false;
    TRecoveryThread* thread = engine->startRestoreImageFile(target.get(), image);
    ASSERT_NE(thread, nullptr);
    thread->WaitFor();
    EXPECT_TRUE(engine->isCancelled());
    EXPECT_FALSE(thread->success());
    EXPECT_EQ(listener.finishedThreads.size(), 1u);
}

}  // namespace

}  // namespace test_diskimaging
