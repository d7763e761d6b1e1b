// Disk copy, refresh and disk wipe on file-backed disks: byte-equal targets,
// zero padding between block sizes, read errors that never turn readable
// data into zeros, the refusals of targets that must not be written, and a
// cancel that is no success.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/recovery.h"
#include "engine/recoverythreads.h"
#include "support/files.h"
#include "support/logcapture.h"
#include "support/zerodisk.h"
#include "support_diskfile.h"
#include "support_engine.h"

using namespace kv;
using kvtest::TFileBlockIO;

namespace {

// Also the chunk size the fixture gives the engine. With 512-byte blocks a chunk is 2048 blocks,
// so the second chunk of a disk begins at block 2048.
constexpr uint64_t kMiB = 1048576;

// Gives each test a temporary folder, one block I/O object shared by its disks, and an engine. The
// I/O object records writes and injects faults per file, so a test can check what reached the
// disks. The engine is declared after the clock and the listener it uses, and so is destroyed
// before them.
class DiskTools : public ::testing::Test {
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
        // The tests count on this size: where a failed wipe stops, how many writes a wipe makes
        // and which blocks share a chunk with a bad one all follow from it.
        engine->getScanParams()->ScanBurstSize = kMiB;
    }
    // Makes progress reports fall due within a short run, so that the listener's answer can cancel
    // it. The engine is built anew with the changed clock, so call this before using the engine.
    void useSteppingClock() {
        clock.step = 1000000;
        makeEngine();
    }
    // Creates the backing file, filled with a pattern or with zeros, and opens a disk on it. The
    // file is named after the disk, so two disks of one test need different names.
    std::unique_ptr<TMacDisk> disk(const std::string& name, uint64_t size, bool pattern,
                                   uint32_t blockSize = 512) {
        kvtest::MakeDiskFile(file(name), size, pattern);
        return kvtest::MakeFileDisk(io, dir, name, file(name), blockSize);
    }
    std::string file(const std::string& name) const { return dir.file(name + ".bin"); }
    // Reads the backing file directly, not through the disk object, so the comparisons see what
    // was really written.
    std::vector<uint8_t> bytes(const std::string& name) const {
        return kvtest::ReadWholeFile(file(name));
    }
};

TEST_F(DiskTools, CopyOfAnOddSizedDiskOntoLargerBlocksIsPaddedWithZeros) {
    // 2 MiB and 7 * 512 bytes are 2100736 bytes, or 512.875 blocks of 4096. The copy therefore
    // ends within the 513th block.
    const uint64_t sourceSize = 2 * kMiB + 7 * 512;  // not a whole number of 4096-byte blocks
    auto source = disk("src", sourceSize, true);
    auto destination = disk("dst", 3 * kMiB, false, 4096);
    // Ones, so the padding's zeros show.
    kvtest::WriteFile(file("dst"), std::vector<uint8_t>(3 * kMiB, 0xFF));

    EXPECT_TRUE(engine->doCopyDisk(source.get(), destination.get()));

    const std::vector<uint8_t> after = bytes("dst");
    const std::vector<uint8_t> original = bytes("src");
    ASSERT_EQ(after.size(), 3 * kMiB);
    EXPECT_TRUE(std::equal(original.begin(), original.end(), after.begin()));
    // Rounds up to a whole destination block: 513 * 4096 = 2101248, so 512 bytes of zeros follow
    // the data.
    const uint64_t padded = (sourceSize + 4095) / 4096 * 4096;
    EXPECT_TRUE(std::all_of(after.begin() + sourceSize, after.begin() + padded,
                            [](uint8_t b) { return b == 0; }));
    // Beyond the padded block the destination must keep its 0xFF bytes: the copy writes no further
    // than the source reaches.
    EXPECT_TRUE(
        std::all_of(after.begin() + padded, after.end(), [](uint8_t b) { return b == 0xFF; }));
}

TEST_F(DiskTools, CopyWithReadErrorsWritesEveryChunkAndFails) {
    auto source = disk("src", 4 * kMiB, true);
    auto destination = disk("dst", 4 * kMiB, false);
    // One unreadable sector, block 2049, inside the second chunk. The range is in bytes and its
    // end is not part of it.
    io->node(file("src")).badReads = {{kMiB + 512, kMiB + 1024}};
    source->setAutoSkipBadBlocks(true);

    EXPECT_FALSE(engine->doCopyDisk(source.get(), destination.get()));

    std::vector<uint8_t> expected = bytes("src");
    // Only the unreadable 512 bytes may become zeros. The rest of that chunk has to arrive,
    // although the copy as a whole reports failure.
    std::fill(expected.begin() + kMiB + 512, expected.begin() + kMiB + 1024, 0);
    EXPECT_EQ(bytes("dst"), expected);
}

// 40 sectors that take no writes; the disk either writes past the cache or,
// where the node cannot, syncs every write. Through the cache alone the
// failure would show only at the close, after the result was decided.
struct TUnwritable {
    const char* name;
    bool direct;
    // Where the 40 sectors begin: on a page boundary, or within a page.
    uint64_t first;
};
// Block 2056, at byte 1052672 = 257 * 4096, so it lies on a page boundary and inside the second
// chunk. The "within" case starts at block 2053 instead, 2560 bytes into a page.
constexpr uint64_t kBadWrite = kMiB + 8 * 512;
constexpr uint64_t kBadWriteEnd = kBadWrite + 40 * 512;
const TUnwritable kUnwritable[] = {
    {"direct", true, kBadWrite}, {"synced", false, kBadWrite}, {"within", true, kMiB + 5 * 512}};

TEST_F(DiskTools, CopyOntoUnwritableSectorsFailsAndTellsTheBlocksNotWritten) {
    for (const TUnwritable& c : kUnwritable) {
        SCOPED_TRACE(c.name);
        kvtest::TLogCapture log;
        auto source = disk(std::string("s") + c.name, 4 * kMiB, true);
        auto destination = disk(c.name, 4 * kMiB, false);
        const uint64_t end = c.first + 40 * 512;
        // The range covers 40 blocks: 2056 to 2095 in the aligned cases and 2053 to 2092 in
        // "within".
        io->node(file(c.name)).badWrites = {{c.first, end}};
        // Chooses which of the two ways of writing the disk takes. The expected result is the same
        // for both.
        io->node(file(c.name)).directCapable = c.direct;

        EXPECT_FALSE(engine->doCopyDisk(source.get(), destination.get()));
        EXPECT_GT(destination->getErrorCounter(), 0);
        // The counters in the line's order: source disk, destination disk,
        // failed reads, failed writes (the chunk, then each of its 40
        // unwritable blocks written alone).
        EXPECT_TRUE(
            log.sink().HasAny("Source disk read errors: 0 (41) / Dest. disk write errors: 0 (41)"));
        EXPECT_TRUE(log.sink().HasAny("40 blocks of disk "));
        // The message names the last block itself, while end is the first byte after the range,
        // hence the - 1. For the aligned cases it reads 2056..2095.
        EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR,
                                   "Blocks not written: " + std::to_string(c.first / 512) + ".." +
                                       std::to_string(end / 512 - 1)));
        // Neighbouring blocks are joined into one range, so 40 failures give one line and not 40.
        EXPECT_EQ(log.sink().Count(TLogLevel::ERROR, "Blocks not written: "), 1);
        // Every block but the 40 is copied, those of the failed chunk too.
        const auto after = bytes(c.name);
        const auto original = bytes(std::string("s") + c.name);
        EXPECT_TRUE(std::equal(after.begin(), after.begin() + c.first, original.begin()));
        EXPECT_TRUE(std::equal(after.begin() + end, after.end(), original.begin() + end));
        // The destination file was created with zeros, so zeros here mean these blocks were left
        // as they were.
        EXPECT_TRUE(std::all_of(after.begin() + c.first, after.begin() + end,
                                [](uint8_t b) { return b == 0; }));
    }
}

// Unlike a copy, a wipe does not retry a failed chunk block by block and go on: it stops there and
// reports what remains.
TEST_F(DiskTools, WipeDiskEndsAtTheFirstFailedWrite) {
    for (const TUnwritable& c : kUnwritable) {
        SCOPED_TRACE(c.name);
        auto target = disk(c.name, 4 * kMiB, true);
        io->node(file(c.name)).badWrites = {{kBadWrite, kBadWriteEnd}};
        io->node(file(c.name)).directCapable = c.direct;
        const auto before = bytes(c.name);
        kvtest::TLogCapture log;

        EXPECT_FALSE(engine->doWipeDisk(target.get()));
        // The block reported is the start of the failed chunk, 2048, and not the first unwritable
        // sector, 2056.
        EXPECT_EQ(engine->diskWipeFailedBlock(), static_cast<int64_t>(kMiB / 512));
        // The failed chunk and everything after it: the user learns what is left.
        EXPECT_EQ(engine->diskWipeUnwipedBlocks(), static_cast<int64_t>(3 * kMiB / 512));
        EXPECT_TRUE(log.sink().HasAny("blocks 2048..8191 of disk " + std::string(c.name) +
                                      " (6144 blocks, from the failed write to the disk's end) "
                                      "were not wiped"));
        const auto after = bytes(c.name);
        // The first chunk is zero and everything from the third on is unchanged. The second is
        // left unchecked, since its write failed.
        EXPECT_TRUE(
            std::all_of(after.begin(), after.begin() + kMiB, [](uint8_t b) { return b == 0; }));
        EXPECT_TRUE(std::equal(after.begin() + 2 * kMiB, after.end(), before.begin() + 2 * kMiB))
            << "the wipe went on after the failed write";
    }
    // The same engine then wipes a good disk, so -1 and 0 show that the failure values of the
    // earlier run are reset.
    auto good = disk("good", kMiB, true);
    EXPECT_TRUE(engine->doWipeDisk(good.get()));
    EXPECT_EQ(engine->diskWipeFailedBlock(), -1);
    EXPECT_EQ(engine->diskWipeUnwipedBlocks(), 0);
}

// A disk whose block write raises, as a driver fault would.
class TRaisingDisk : public kvtest::TZeroDisk {
public:
    using TZeroDisk::TZeroDisk;
    // Throws where other disks return false, to take the engine's exception path and not its path
    // for failed writes.
    bool writeBlocks(uint32_t, const void*, uint64_t) override {
        throw EFatalError("the medium went away");
    }
};

// The exception must not leave the engine: both operations return false and still log their
// totals. Each run has its own log capture, so a line from the copy cannot satisfy the checks on
// the refresh.
TEST_F(DiskTools, SummaryLinesAreLoggedWhenAnExceptionEndsTheRun) {
    kvtest::TZeroDisk source(kMiB / 512);
    source.setName("zeros");
    TRaisingDisk target(kMiB / 512);
    target.setName("raising");
    {
        kvtest::TLogCapture log;
        EXPECT_FALSE(engine->doCopyDisk(&source, &target));
        EXPECT_TRUE(log.sink().HasAny("the medium went away"));
        EXPECT_TRUE(log.sink().HasAny("Source disk read errors: 0 (0) / Dest. disk write errors"));
    }
    {
        kvtest::TLogCapture log;
        // Refresh reads and writes the same disk. Reading works as in the base class, so the
        // exception comes from writing back.
        EXPECT_FALSE(engine->doRefreshDisk(&target));
        EXPECT_TRUE(log.sink().HasAny("the medium went away"));
        EXPECT_TRUE(log.sink().HasAny("disk read errors: 0 / write errors: 0 / errorcounter: 0"));
    }
    // One for each of the two runs: the counter adds up over the engine's life here and is not
    // reset by the second run.
    EXPECT_EQ(engine->getFatalErrorCounter(), 2);
}

TEST_F(DiskTools, CopyRefusesDestinationsItMustNotWrite) {
    struct Case {
        const char* name;
        uint64_t destSize;
        // Prepares the disks and returns the one to copy onto: the destination as a rule, or the
        // source itself for "itself".
        std::function<TDisk*(TMacDisk& source, TMacDisk& dest)> pick;
        const char* message;
    };
    // In the first case the destination is one 512-byte block short: 4194304 - 512 = 4193792. The
    // others have room enough, so size cannot be the reason for their refusal.
    const std::vector<Case> cases = {
        {"oneblocksmaller", 4 * kMiB - 512, [](TMacDisk&, TMacDisk& d) { return &d; },
         "destDisk.size < srcDisk.Size (4193792 < 4194304)"},
        {"itself", 4 * kMiB, [](TMacDisk& s, TMacDisk&) { return &s; }, "shares its blocks"},
        {"mounted", 4 * kMiB,
         [](TMacDisk&, TMacDisk& d) {
             d.setMountPoint("/mnt/x");
             return &d;
         },
         "is mounted at /mnt/x"},
        {"system", 4 * kMiB,
         [](TMacDisk&, TMacDisk& d) {
             d.setSystemVolume(true);
             return &d;
         },
         "holds the running system"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::TLogCapture log;
        auto source = disk(std::string("s") + c.name, 4 * kMiB, true);
        auto destination = disk(c.name, c.destSize, false);
        TDisk* target = c.pick(*source, *destination);
        const auto sourceBefore = bytes(std::string("s") + c.name);
        EXPECT_FALSE(engine->doCopyDisk(source.get(), target));
        EXPECT_TRUE(log.sink().HasAny(c.message));
        EXPECT_EQ(bytes(std::string("s") + c.name), sourceBefore);
        // The separate destination is checked in "itself" too, where it is not the target: it must
        // still hold the zeros it was created with.
        const auto after = bytes(c.name);
        EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](uint8_t b) { return b == 0; }));
    }
    // The I/O object is shared by the cases, so this one look at its record covers them together
    // and names the offset of any write.
    for (const auto& w : io->writes()) {
        ADD_FAILURE() << "write at " << w.offset;
    }
}

TEST_F(DiskTools, CopyOntoAPartitionOfTheSourceIsRefused) {
    auto source = disk("src", 4 * kMiB, true);
    auto partition = std::make_unique<TPartition>("src1", source.get(), 2048, 4095);
    // Taken before the move, because partition is null after it. The test needs the plain pointer
    // once the partition has been handed to the source disk.
    TDisk* inner = partition.get();
    std::unique_ptr<TDisk> owned = std::move(partition);
    ASSERT_TRUE(source->addPartition(owned));
    // Both directions are refused, whole disk onto its partition and partition onto its disk,
    // since source and target would overlap.
    EXPECT_FALSE(engine->doCopyDisk(source.get(), inner));
    EXPECT_FALSE(engine->doCopyDisk(inner, source.get()));
    EXPECT_TRUE(io->writes().empty());
}

TEST_F(DiskTools, RefreshRewritesReadableBlocksAndNeverZerosUnreadableOnes) {
    auto target = disk("tgt", 3 * kMiB, true);
    // Block 2048 + 40 = 2088, inside the second chunk, so the rest of that chunk still has to be
    // written back around it.
    const uint64_t bad = kMiB + 40 * 512;
    io->node(file("tgt")).badReads = {{bad, bad + 512}};
    target->setAutoSkipBadBlocks(true);
    const std::vector<uint8_t> before = bytes("tgt");

    EXPECT_FALSE(engine->doRefreshDisk(target.get()));

    // Only reading fails at the bad block; the file still holds its data there. Zeros written in
    // place of the unreadable data would show up in this comparison.
    EXPECT_EQ(bytes("tgt"), before);
    // Every block but the unreadable one was written back.
    std::vector<bool> written(3 * kMiB / 512, false);
    for (const auto& w : io->writes()) {
        ASSERT_TRUE(w.ok);
        // Turns each write's byte range into block numbers, so the check does not depend on how
        // the engine divides its writes.
        for (uint64_t b = w.offset / 512; b < (w.offset + w.count) / 512; ++b) {
            written[b] = true;
        }
    }
    for (size_t b = 0; b < written.size(); ++b) {
        EXPECT_EQ(written[b], b != bad / 512) << "block " << b;
    }
}

TEST_F(DiskTools, RefreshOfAGoodDiskSucceedsAndKeepsTheData) {
    // The extra 512 bytes leave a last chunk of a single block.
    auto target = disk("tgt", 3 * kMiB + 512, true);
    const std::vector<uint8_t> before = bytes("tgt");
    EXPECT_TRUE(engine->doRefreshDisk(target.get()));
    EXPECT_EQ(bytes("tgt"), before);
    // Unchanged data alone would also fit a refresh that did nothing, so some writes must have
    // been recorded.
    EXPECT_FALSE(io->writes().empty());
}

TEST_F(DiskTools, WipeDiskZerosEveryBlockWithAShorterLastWrite) {
    auto target = disk("tgt", kMiB + 3 * 512, true);
    EXPECT_TRUE(engine->doWipeDisk(target.get()));
    const std::vector<uint8_t> after = bytes("tgt");
    EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](uint8_t b) { return b == 0; }));
    const auto writes = io->writes();
    // 1 MiB and 1536 bytes make one full chunk and a remainder of 3 blocks. The remainder must not
    // be rounded up to a full chunk, which would run past the end of the disk.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].count, kMiB);
    EXPECT_EQ(writes[1].offset, kMiB);
    EXPECT_EQ(writes[1].count, 3u * 512);
}

TEST_F(DiskTools, WipeDiskRefusals) {
    struct Case {
        const char* name;
        std::function<void(TMacDisk&)> prepare;
        int64_t chunk;
        const char* message;
    };
    // In the first case the chunk of 256 bytes is smaller than one 512-byte block. The other two
    // have a valid chunk size, so only the disk's state can be the reason.
    const std::vector<Case> cases = {
        {"smallchunk", [](TMacDisk&) {}, 256, "Set larger scanburstsize in options!"},
        {"mounted", [](TMacDisk& d) { d.setMountPoint("/media/usb"); }, kMiB,
         "is mounted at /media/usb. Unmount it first."},
        {"system", [](TMacDisk& d) { d.setSystemVolume(true); }, kMiB, "holds the running system"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::TLogCapture log;
        auto target = disk(c.name, kMiB, true);
        c.prepare(*target);
        // The engine is shared by the cases, so the chunk size is set each time. Otherwise the 256
        // of the first case would still apply to the later ones.
        engine->getWipeParams()->ChunkSize = c.chunk;
        const auto before = bytes(c.name);
        EXPECT_FALSE(engine->doWipeDisk(target.get()));
        EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, c.message));
        EXPECT_EQ(bytes(c.name), before);
    }
}

TEST_F(DiskTools, WipeDiskWithAMountedPartitionIsRefused) {
    kvtest::TLogCapture log;
    auto target = disk("tgt", 2 * kMiB, true);
    std::unique_ptr<TDisk> partition = std::make_unique<TPartition>("tgt1", target.get(), 8, 2047);
    // Only the partition is mounted, not the disk itself: the check has to look at the partitions
    // too. It is set before the partition is handed over.
    partition->setMountPoint("/media/data");
    ASSERT_TRUE(target->addPartition(partition));
    EXPECT_FALSE(engine->doWipeDisk(target.get()));
    EXPECT_TRUE(log.sink().HasAny("its partition tgt1 is mounted at /media/data"));
    EXPECT_TRUE(io->writes().empty());
}

TEST_F(DiskTools, CancelledWipeAndCopyThreadsAreNoSuccess) {
    useSteppingClock();
    listener.progressAnswer = false;
    auto target = disk("tgt", 8 * kMiB, true);
    TRecoveryThread* wipe = engine->startWipeDisk(target.get());
    // Wait for the thread before reading its result or the file, and before the same engine starts
    // the next operation.
    wipe->WaitFor();
    EXPECT_TRUE(engine->isCancelled());
    EXPECT_FALSE(wipe->success());
    const auto after = bytes("tgt");
    // The disk began with the pattern, whose last byte is not zero here, so a non-zero byte shows
    // that the wipe never reached the end.
    EXPECT_NE(after[8 * kMiB - 1], 0) << "the wipe went on after the cancel";

    auto source = disk("src", 8 * kMiB, true);
    auto destination = disk("dst", 8 * kMiB, false);
    TRecoveryThread* copy = engine->startCopyDisk(source.get(), destination.get());
    copy->WaitFor();
    EXPECT_TRUE(engine->isCancelled());
    EXPECT_FALSE(copy->success());
    // The reverse of the check above: the destination began with zeros, and the source ends in the
    // same non-zero pattern byte, so a completed copy would show.
    EXPECT_EQ(bytes("dst")[8 * kMiB - 1], 0) << "the copy went on after the cancel";

    TRecoveryThread* refresh = engine->startRefreshDisk(destination.get());
    refresh->WaitFor();
    EXPECT_TRUE(engine->isCancelled());

    // The same engine must work again after three cancelled runs: a cancel may not carry over into
    // the next operation.
    listener.progressAnswer = true;
    auto other = disk("other", 8 * kMiB, false);
    TRecoveryThread* done = engine->startCopyDisk(source.get(), other.get());
    done->WaitFor();
    EXPECT_TRUE(done->success());
    EXPECT_EQ(bytes("other"), bytes("src"));
    EXPECT_FALSE(listener.progress.empty());
}

}  // namespace
