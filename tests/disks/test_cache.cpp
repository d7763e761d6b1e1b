#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "support/asan.h"

#include "disks/disks.h"
#include "disks/support_disks.h"
#include "foundation/bufferpool.h"
#include "foundation/datablock.h"

using kv::TCachedDisk;
using kv::TDataBlock;
using kv::TLogLevel;
using kvtest::PatternByte;
using kvtest::TLogCapture;
using kvtest::TMemDisk;

namespace {

bool blockHoldsData(const uint8_t* p, uint64_t block) {
    for (uint32_t o = 0; o < 512; ++o) {
        if (p[o] != PatternByte(block, o)) {
            return false;
        }
    }
    return true;
}

}  // namespace

TEST(CachedDisk, GeometryAndEverythingButReadingComeFromTheSource) {
    TLogCapture log;
    TMemDisk source(1000);
    source.setDevicePath("/dev/sdz");
    source.setName("src");
    TCachedDisk cache(&source, 4194304, 262144);
    EXPECT_EQ(cache.blocksPerRead, 512u);
    EXPECT_EQ(cache.cacheLines, 16u);
    EXPECT_TRUE(
        log.sink().Has(TLogLevel::INFO,
                       "created - cacheSize=4194304, readAheadSize=262144 => cacheLines=16, "
                       "blocksPerRead=512"));
    EXPECT_EQ(cache.getID(), source.getID());
    EXPECT_EQ(cache.getBlockCount(), 1000u);
    EXPECT_EQ(cache.getInnermostDisk(), &source);
    EXPECT_EQ(kv::getDiskClassName(&cache), "TCachedDisk");
    cache.setName("renamed");
    EXPECT_EQ(source.getName(), "renamed");
    EXPECT_TRUE(cache.open(false));
    EXPECT_EQ(source.FLockCount(), 1u);
    cache.close();
    EXPECT_EQ(source.FLockCount(), 0u);

    // Read-ahead below one block still reads a block a line; a cache below
    // one line still holds one line.
    TCachedDisk tiny(&source, 100, 100);
    EXPECT_EQ(tiny.blocksPerRead, 1u);
    EXPECT_EQ(tiny.cacheLines, 1u);
    std::vector<uint8_t> buf(3 * 512);
    ASSERT_TRUE(tiny.readBlocks(3, buf.data(), 7));
    EXPECT_TRUE(blockHoldsData(buf.data() + 1024, 9));
}

TEST(CachedDisk, SequentialReadingMakesOneSourceCallPerLine) {
    const uint64_t tenMiB = 10 * 1024 * 1024;
    struct Case {
        uint32_t readAhead;
        size_t expectedCalls;  // ceil(10 MiB / read-ahead)
    };
    for (const Case c : {Case{262144, 40}, Case{307200, 35}, Case{524288, 20}}) {
        TMemDisk source(tenMiB / 512 + 100);
        TCachedDisk cache(&source, 4194304, c.readAhead);
        std::vector<uint8_t> buf(65536);
        for (uint64_t ofs = 0; ofs < tenMiB; ofs += buf.size()) {
            ASSERT_TRUE(cache.readBlocks(128, buf.data(), ofs / 512));
            ASSERT_TRUE(blockHoldsData(buf.data() + 512 * 77, ofs / 512 + 77));
        }
        ASSERT_EQ(source.reads.size(), c.expectedCalls) << c.readAhead;
        // Whole lines, except where the last one meets the end of the disk.
        for (size_t i = 0; i + 1 < source.reads.size(); ++i) {
            EXPECT_EQ(source.reads[i].count, c.readAhead / 512) << c.readAhead;
        }
    }
}

// A look far from where reading goes on reads its bytes alone, the blocks
// they touch in one request of the source (an image file took one call per
// block), and keeps no line; bytes in a line held come from it.
TEST(CachedDisk, AReadWithoutALineTakesHeldLinesAndReadsOnlyItsBytesElse) {
    TMemDisk source(1000);
    TCachedDisk cache(&source, 65536, 32768);  // lines of 64 blocks
    std::vector<uint8_t> buf(1024);
    ASSERT_TRUE(cache.readWithoutLine(buf.size(), buf.data(), 700 * 512));
    EXPECT_TRUE(blockHoldsData(buf.data() + 512, 701));
    ASSERT_EQ(source.reads.size(), 1u);
    EXPECT_EQ(source.reads[0].start, 700u);
    EXPECT_EQ(source.reads[0].count, 2u);
    // Bytes across block boundaries: the blocks they touch, nothing more.
    std::vector<uint8_t> odd(1500);
    ASSERT_TRUE(cache.readWithoutLine(odd.size(), odd.data(), 600 * 512 + 100));
    EXPECT_EQ(odd[0], PatternByte(600, 100));
    EXPECT_EQ(odd[1499], PatternByte(603, 1599 - 3 * 512));
    ASSERT_EQ(source.reads.size(), 2u);
    EXPECT_EQ(source.reads[1].start, 600u);
    EXPECT_EQ(source.reads[1].count, 4u);
    EXPECT_EQ(cache.cachedLineCount(), 0u);
    ASSERT_TRUE(cache.readBlocks(1, buf.data(), 130));
    ASSERT_EQ(source.reads.size(), 3u);
    ASSERT_TRUE(cache.readWithoutLine(buf.size(), buf.data(), 140 * 512));
    EXPECT_TRUE(blockHoldsData(buf.data(), 140));
    EXPECT_EQ(source.reads.size(), 3u);
    // A sector that fails is told.
    source.failing.insert(901);
    EXPECT_FALSE(cache.readWithoutLine(odd.size(), odd.data(), 900 * 512 + 100) &&
                 cache.lastReadWasClean());
    EXPECT_EQ(cache.cachedLineCount(), 1u);
}

// A line of zeros read whole and clean while a scan reads front to back is
// not read from the source again: a save far behind the scan of a file of
// the disk's free room (zeros) read it all once more. A line whose read
// failed, or read while no scan runs, is read again; a write forgets it.
TEST(CachedDisk, ALineOfZerosIsNotReadAgain) {
    TMemDisk source(1000);
    TCachedDisk cache(&source, 65536, 32768);  // two lines of 64 blocks
    std::fill(source.data.begin() + 640 * 512, source.data.begin() + 832 * 512, uint8_t{0});
    source.failing.insert(770);  // in the third of the lines of zeros
    std::vector<uint8_t> buf(1024, 0x55);
    const auto readsOf = [&](uint64_t block) {
        return std::count_if(source.reads.begin(), source.reads.end(),
                             [&](const TMemDisk::Call& c) { return c.start == block; });
    };
    // Line 9 is read before the scan, lines 10 to 12 while it runs.
    std::fill(source.data.begin() + 576 * 512, source.data.begin() + 640 * 512, uint8_t{0});
    ASSERT_TRUE(cache.readBlocks(1, buf.data(), 576));
    for (const uint64_t block : {640, 704, 768, 0, 64}) {
        cache.setSequentialPlace(static_cast<int64_t>(block) * 512);
        cache.readBlocks(1, buf.data(), block);
    }
    for (const uint64_t block : {650, 710}) {
        buf.assign(buf.size(), 0x55);
        ASSERT_TRUE(cache.readWithoutLine(buf.size(), buf.data(), block * 512 + 100)) << block;
        EXPECT_TRUE(cache.lastReadWasClean()) << block;
        EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0; }));
        ASSERT_TRUE(cache.readBlocks(1, buf.data(), block)) << block;
        EXPECT_EQ(buf[0], 0) << block;
    }
    EXPECT_EQ(readsOf(640), 1);
    EXPECT_EQ(readsOf(704), 1);
    // The line that failed, and the one read before the scan, come from the
    // source again.
    EXPECT_FALSE(cache.readWithoutLine(buf.size(), buf.data(), 770 * 512) &&
                 cache.lastReadWasClean());
    ASSERT_TRUE(cache.readWithoutLine(buf.size(), buf.data(), 580 * 512));
    EXPECT_EQ(readsOf(580), 1);
    // A write forgets them.
    ASSERT_TRUE(cache.open(true));
    ASSERT_TRUE(cache.writeBlocks(1, buf.data(), 900));
    ASSERT_TRUE(cache.readWithoutLine(buf.size(), buf.data(), 650 * 512));
    EXPECT_EQ(readsOf(650), 1);
}

// The bytes read from the source far behind the scan are counted (what
// tells a carving scan that its saves read the medium again): not those far
// ahead of it, near it, or found in a line held or known for zeros.
TEST(CachedDisk, CountsTheBytesReadFromTheSourceFarBehindTheScan) {
    TMemDisk source(1000);
    TCachedDisk cache(&source, 65536, 32768);  // two lines of 64 blocks
    std::fill(source.data.begin() + 320 * 512, source.data.begin() + 384 * 512, uint8_t{0});
    std::vector<uint8_t> buf(1024);
    ASSERT_TRUE(cache.readBlocks(1, buf.data(), 200));  // held, before any scan
    cache.setSequentialPlace(320 * 512);
    ASSERT_TRUE(cache.readBlocks(1, buf.data(), 320));  // a line of zeros, noted
    cache.setSequentialPlace(800 * 512);
    EXPECT_EQ(cache.bytesReadFarBehind(), 0u);
    struct TRead {
        const char* what;
        uint64_t block;
        uint64_t counted;
    };
    for (const TRead& r : {TRead{"far behind", 100, 1024}, TRead{"far ahead", 950, 0},
                           TRead{"in a held line", 200, 0}, TRead{"near behind", 780, 0},
                           TRead{"known zeros", 330, 0}, TRead{"far behind again", 500, 1024}}) {
        const uint64_t before = cache.bytesReadFarBehind();
        ASSERT_TRUE(cache.read(buf.size(), buf.data(), r.block * 512)) << r.what;
        EXPECT_EQ(cache.bytesReadFarBehind() - before, r.counted) << r.what;
    }
}

// Blocks read aside come in one request of the source (never a block at a
// time), keep no line, and come from a line held; a sector that fails is
// told as a read aside of it fails.
TEST(CachedDisk, BlocksReadAsideTakeHeldLinesAndReadOnlyThemElse) {
    TMemDisk source(1000);
    TCachedDisk cache(&source, 65536, 32768);  // lines of 64 blocks
    std::vector<uint8_t> buf(4 * 512);
    ASSERT_TRUE(cache.readBlocksAside(4, buf.data(), 700));
    EXPECT_TRUE(blockHoldsData(buf.data() + 3 * 512, 703));
    ASSERT_EQ(source.reads.size(), 1u);
    EXPECT_EQ(source.reads[0].start, 700u);
    EXPECT_EQ(source.reads[0].count, 4u);
    EXPECT_EQ(cache.cachedLineCount(), 0u);
    ASSERT_TRUE(cache.readBlocks(1, buf.data(), 130));
    ASSERT_EQ(source.reads.size(), 2u);
    ASSERT_TRUE(cache.readBlocksAside(4, buf.data(), 140));
    EXPECT_TRUE(blockHoldsData(buf.data(), 140));
    EXPECT_EQ(source.reads.size(), 2u);

    source.failing.insert(802);
    EXPECT_FALSE(cache.readBlocksAside(4, buf.data(), 800));
    EXPECT_FALSE(cache.lastReadWasClean());
    EXPECT_EQ(cache.cachedLineCount(), 1u);
}

TEST(CachedDisk, TheLastLineIsCutAtTheEndOfTheDisk) {
    TLogCapture log;
    TMemDisk source(1000);
    TCachedDisk cache(&source, 65536, 32768);  // lines of 64 blocks
    std::vector<uint8_t> buf(512);
    ASSERT_TRUE(cache.readBlocks(1, buf.data(), 999));
    EXPECT_TRUE(blockHoldsData(buf.data(), 999));
    ASSERT_EQ(source.reads.size(), 1u);
    EXPECT_EQ(source.reads[0].start, 960u);
    EXPECT_EQ(source.reads[0].count, 40u);
    EXPECT_TRUE(log.sink().Has(TLogLevel::WARNING, "limiting cache reading by disk size"));
    std::vector<uint8_t> two(1024, 0x55);
    EXPECT_FALSE(cache.readBlocks(2, two.data(), 999));
    EXPECT_EQ(two[0], 0);  // nothing handed back but zeros
}

TEST(CachedDisk, RecyclesTheLeastRecentlyUsedLineButNotTheLentOne) {
    TMemDisk source(1000);
    TCachedDisk cache(&source, 2 * 8 * 512, 8 * 512);  // 2 lines of 8 blocks
    ASSERT_EQ(cache.cacheLines, 2u);
    std::vector<uint8_t> buf(512);
    TDataBlock data;
    auto calls = [&] { return source.reads.size(); };

    ASSERT_TRUE(cache.readBlocks(1, buf.data(), 0));  // line A (0)
    ASSERT_TRUE(cache.readBlocks(1, buf.data(), 8));  // line B (1)
    ASSERT_TRUE(cache.getOfsData(100, data, 50));     // borrow from A
    EXPECT_FALSE(data.owning());
    ASSERT_TRUE(cache.readBlocks(1, buf.data(), 16));  // miss: B goes, not A
    EXPECT_EQ(calls(), 3u);
    ASSERT_TRUE(cache.readBlocks(1, buf.data(), 1));  // A still cached
    EXPECT_EQ(calls(), 3u);
    ASSERT_TRUE(cache.readBlocks(1, buf.data(), 9));  // B must be read again
    EXPECT_EQ(calls(), 4u);
    EXPECT_EQ(data.memory()[0], PatternByte(0, 50));

    // Without a lent line the least recently used line is the victim.
    TCachedDisk plain(&source, 2 * 8 * 512, 8 * 512);
    source.reads.clear();
    plain.readBlocks(1, buf.data(), 0);   // A
    plain.readBlocks(1, buf.data(), 8);   // B
    plain.readBlocks(1, buf.data(), 0);   // A used again
    plain.readBlocks(1, buf.data(), 16);  // C replaces B
    plain.readBlocks(1, buf.data(), 0);
    EXPECT_EQ(source.reads.size(), 3u);
    plain.readBlocks(1, buf.data(), 8);
    EXPECT_EQ(source.reads.size(), 4u);
}

TEST(CachedDisk, ResizingKeepsTheRecentLinesAndTheLentOne) {
    TMemDisk source(1000);
    TCachedDisk cache(&source, 4 * 8 * 512, 8 * 512);  // 4 lines of 8 blocks
    std::vector<uint8_t> buf(512);
    TDataBlock data;
    for (uint64_t line = 0; line < 4; ++line) {
        ASSERT_TRUE(cache.readBlocks(1, buf.data(), line * 8));
    }
    ASSERT_TRUE(cache.getOfsData(100, data, 50));     // lends line 0, now the most recent
    ASSERT_TRUE(cache.readBlocks(1, buf.data(), 8));  // line 1 used again: order 2, 3, 0, 1
    ASSERT_EQ(source.reads.size(), 4u);

    // Shrinking drops the least recently used lines, never the lent one.
    cache.setCacheSize(2 * 8 * 512 + 100);
    EXPECT_EQ(cache.cacheLines, 2u);
    EXPECT_EQ(cache.cacheSize(), 2u * 8 * 512);
    EXPECT_EQ(cache.cachedLineCount(), 2u);
    ASSERT_TRUE(cache.readBlocks(1, buf.data(), 1));  // line 0
    ASSERT_TRUE(cache.readBlocks(1, buf.data(), 9));  // line 1
    EXPECT_EQ(source.reads.size(), 4u);
    EXPECT_EQ(data.memory()[0], PatternByte(0, 50));
    ASSERT_TRUE(cache.readBlocks(1, buf.data(), 16));  // line 2 was dropped
    EXPECT_EQ(source.reads.size(), 5u);
    EXPECT_TRUE(blockHoldsData(buf.data(), 16));

    // Growing lets a larger working set stay: nine lines beside the lent
    // one are each read once.
    cache.setCacheSize(10 * 8 * 512);
    EXPECT_EQ(cache.cacheLines, 10u);
    source.reads.clear();
    for (int pass = 0; pass < 3; ++pass) {
        for (uint64_t line = 10; line < 19; ++line) {
            ASSERT_TRUE(cache.readBlocks(1, buf.data(), line * 8 + 3));
            ASSERT_TRUE(blockHoldsData(buf.data(), line * 8 + 3));
        }
    }
    EXPECT_EQ(source.reads.size(), 9u);

    // Below one line there is still one line.
    cache.setCacheSize(0);
    EXPECT_EQ(cache.cacheLines, 1u);
    ASSERT_TRUE(cache.readBlocks(1, buf.data(), 999));
    EXPECT_TRUE(blockHoldsData(buf.data(), 999));
}

TEST(CachedDisk, ACompletelyLockedCacheStillServesReads) {
    TLogCapture log;
    TMemDisk source(100);
    TCachedDisk cache(&source, 512, 8 * 512);  // below one line: works as one line
    ASSERT_EQ(cache.cacheLines, 1u);
    TDataBlock data;
    ASSERT_TRUE(cache.getOfsData(10, data, 0));
    std::vector<uint8_t> buf(512);
    ASSERT_TRUE(cache.readBlocks(1, buf.data(), 40));
    EXPECT_TRUE(blockHoldsData(buf.data(), 40));
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, "!! ERROR !! Cache is completely locked!"));
}

TEST(CachedDisk, CrossingALineGivesAnOwnedCopyAndReleasesTheLock) {
    TMemDisk source(1000);
    TCachedDisk cache(&source, 2 * 8 * 512, 8 * 512);
    TDataBlock data;
    ASSERT_TRUE(cache.getOfsData(100, data, 0));               // lends line 0
    ASSERT_TRUE(cache.getOfsData(1000, data, 8 * 512 - 300));  // lines 0 and 1
    EXPECT_TRUE(data.owning());
    EXPECT_EQ(data.getSize(), 1000);
    for (int i = 0; i < 1000; ++i) {
        const uint64_t byte = 8 * 512 - 300 + i;
        ASSERT_EQ(data.memory()[i], PatternByte(byte / 512, byte % 512)) << i;
    }
    // Line 0 is no longer lent: as the least recently used it is recycled.
    source.reads.clear();
    std::vector<uint8_t> buf(512);
    cache.readBlocks(1, buf.data(), 16);
    cache.readBlocks(1, buf.data(), 8);
    EXPECT_EQ(source.reads.size(), 1u);
    cache.readBlocks(1, buf.data(), 0);
    EXPECT_EQ(source.reads.size(), 2u);

    // Parameter errors are logged.
    TLogCapture log;
    EXPECT_FALSE(cache.getOfsData(8388609, data, 0));
    EXPECT_TRUE(
        log.sink().Has(TLogLevel::ERROR, "getOfsData: incorrect parameters (ofs=0, cnt=8388609)"));
    EXPECT_FALSE(cache.getOfsData(10, data, 1000 * 512 - 5));
}

TEST(CachedDisk, ABorrowedBlockSurvivesInvalidationAndWrites) {
    TLogCapture log;
    TMemDisk source(100);
    source.refuseWrites = true;
    TCachedDisk cache(&source, 2 * 8 * 512, 8 * 512);
    TDataBlock data;
    ASSERT_TRUE(cache.getOfsData(512, data, 512 * 3));
    const uint8_t* borrowed = data.memory();

    std::vector<uint8_t> block(512, 0xAB);
    EXPECT_FALSE(cache.writeBlocks(1, block.data(), 3));  // refused, the cache emptied all the same
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "invalidate"));
    EXPECT_EQ(cache.cachedLineCount(), 0u);
    // Fill the cache with other lines; the borrowed memory keeps its bytes.
    std::vector<uint8_t> buf(512);
    for (uint64_t b : {16, 24, 32, 40}) {
        ASSERT_TRUE(cache.readBlocks(1, buf.data(), b));
    }
    cache.invalidate();
    EXPECT_EQ(data.memory(), borrowed);
    EXPECT_TRUE(blockHoldsData(data.memory(), 3));
    // The lent line read anew and invalidated again: the memory lent first
    // is still the one kept.
    ASSERT_TRUE(cache.readBlocks(1, buf.data(), 2));
    cache.invalidate();
    EXPECT_TRUE(blockHoldsData(data.memory(), 3));

    // The next reads come from the source again.
    source.reads.clear();
    ASSERT_TRUE(cache.readBlocks(1, buf.data(), 3));
    EXPECT_EQ(source.reads.size(), 1u);
    ASSERT_TRUE(cache.getOfsData(16, data, 0));  // the lock moves on
    EXPECT_TRUE(blockHoldsData(buf.data(), 3));
}

TEST(CachedDisk, ByteReadsAcrossLines) {
    TLogCapture log;
    TMemDisk source(100);
    TCachedDisk cache(&source, 4 * 8 * 512, 8 * 512);
    std::vector<uint8_t> buf(5000);
    ASSERT_TRUE(cache.read(buf.size(), buf.data(), 3000));
    for (size_t i = 0; i < buf.size(); ++i) {
        ASSERT_EQ(buf[i], PatternByte((3000 + i) / 512, (3000 + i) % 512)) << i;
    }
    EXPECT_FALSE(cache.read(10, nullptr, 0));
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, "CachedDisk::read parameter mismatch"));
    EXPECT_FALSE(cache.read(10, buf.data(), 100 * 512 - 5));
    EXPECT_TRUE(cache.read(5, buf.data(), 100 * 512 - 5));
}

TEST(CachedDisk, ALineTheSourceGaveUpOnIsKeptAndItsUnreadBlocksReportedAsFailed) {
    TMemDisk source(100);
    for (uint64_t b = 8; b < 16; ++b) {
        source.failing.insert(b);
    }
    source.setAutoSkipBadBlocks(false);
    TCachedDisk cache(&source, 4 * 16 * 512, 16 * 512);  // lines of 16 blocks
    std::vector<uint8_t> buf(2 * 512, 0x55);
    // The source gave the line up at its 8th failure; the blocks it read
    // before that hold their data and read as any other (a boot sector in
    // front of a bad area), in blocks as in bytes.
    EXPECT_TRUE(cache.readBlocks(2, buf.data(), 0));
    EXPECT_TRUE(cache.lastReadWasClean());
    EXPECT_TRUE(blockHoldsData(buf.data(), 0));
    EXPECT_TRUE(blockHoldsData(buf.data() + 512, 1));
    EXPECT_TRUE(cache.read(512, buf.data(), 7 * 512));
    EXPECT_TRUE(blockHoldsData(buf.data(), 7));
    const size_t calls = source.reads.size();
    // A read that reaches the bad area fails; it is not read again.
    EXPECT_FALSE(cache.readBlocks(2, buf.data(), 7));
    EXPECT_FALSE(cache.read(10, buf.data(), 8 * 512 - 5));
    EXPECT_FALSE(cache.readBlocks(1, buf.data(), 9));
    EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + 512, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(source.reads.size(), calls);
    TDataBlock data;
    EXPECT_FALSE(cache.getOfsData(10, data, 9 * 512));
    // Other lines are unaffected.
    EXPECT_TRUE(cache.readBlocks(1, buf.data(), 20));
    EXPECT_TRUE(blockHoldsData(buf.data(), 20));
}

TEST(CachedDisk, TwoThreadsReadThroughOneCache) {
    TMemDisk source(4096);
    TCachedDisk cache(&source, 4 * 64 * 512, 64 * 512);
    auto reader = [&](uint64_t seed, bool& ok) {
        std::vector<uint8_t> buf(4 * 512);
        ok = true;
        for (int i = 0; i < 2000 && ok; ++i) {
            const uint64_t block = (seed * 7919 + static_cast<uint64_t>(i) * 104729) % 4092;
            ok = cache.readBlocks(4, buf.data(), block) && blockHoldsData(buf.data(), block) &&
                 blockHoldsData(buf.data() + 1536, block + 3);
        }
    };
    bool ok1 = false;
    bool ok2 = false;
    std::thread t1(reader, 1, std::ref(ok1));
    std::thread t2(reader, 2, std::ref(ok2));
    t1.join();
    t2.join();
    EXPECT_TRUE(ok1);
    EXPECT_TRUE(ok2);
}

TEST(CachedDisk, TheLinesOfADroppedCacheServeTheNextCachesWithTheirOwnBytes) {
    // Lines of 13 blocks, a size no other test uses, so the pool of lines
    // holds no older ones of it.
    constexpr uint32_t kLine = 13 * 512;
    std::set<const uint8_t*> dropped;
    {
        TMemDisk source(40 * 13);
        TCachedDisk cache(&source, 40 * kLine, kLine);
        TDataBlock data;
        for (uint64_t line = 0; line < 40; ++line) {
            ASSERT_TRUE(cache.getOfsData(512, data, line * kLine));
            dropped.insert(data.memory());
        }
    }
#ifdef KV_TEST_ASAN
    for (const uint8_t* line : dropped) {
        EXPECT_TRUE(__asan_address_is_poisoned(line));  // a stale pointer is caught
    }
#endif
    // Two caches at once over another disk (other bytes, the last line cut
    // short) take those lines, none twice, and fill them with its bytes. (In
    // a build with AddressSanitizer the pool starts each line size with 16
    // lines of its own, which go out first.)
    TMemDisk other(10 * 13 + 5);
    std::fill(other.data.begin(), other.data.end(), uint8_t{0x5A});
    other.data[5 * kLine + 7] = 0xA5;
    TCachedDisk first(&other, 11 * kLine, kLine);
    TCachedDisk second(&other, 11 * kLine, kLine);
    std::set<const uint8_t*> taken;
    size_t reused = 0;
    std::vector<uint8_t> got(kLine);
    for (uint64_t line = 0; line < 11; ++line) {
        for (TCachedDisk* cache : {&first, &second}) {
            const uint64_t at = (cache == &first ? line : 10 - line) * 13;
            const uint32_t count = at == 130 ? 5 : 13;
            ASSERT_TRUE(cache->readBlocks(count, got.data(), at));
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + count * 512,
                                   other.data.begin() + static_cast<int64_t>(at) * 512));
            TDataBlock data;
            ASSERT_TRUE(cache->getOfsData(512, data, at * 512));
            EXPECT_TRUE(taken.insert(data.memory()).second);
            reused += dropped.count(data.memory());
        }
    }
    EXPECT_GE(reused, kv::BuiltWithAddressSanitizer() ? 22u - 16u : 22u);
}

// Lines of a size that tiles 2 MiB are cut from large blocks kept for the
// caches to come: apart and page-aligned; those of a dropped cache wait
// (poisoned, built with AddressSanitizer) and then serve the next cache with
// its own bytes.
TEST(CachedDisk, LinesCutFromLargeBlocksServeTheNextCacheWithItsOwnBytes) {
    // Lines of 128 KiB, a size no other test uses; 32 of them fill two
    // blocks, so that no line of the size waits unused.
    constexpr uint32_t kBlocks = 256;
    constexpr uint32_t kLine = kBlocks * 512;
    constexpr uint64_t kLines = 32;
    std::set<const uint8_t*> dropped;
    {
        TMemDisk source(kLines * kBlocks);
        TCachedDisk cache(&source, kLines * kLine, kLine);
        TDataBlock data;
        for (uint64_t line = 0; line < kLines; ++line) {
            ASSERT_TRUE(cache.getOfsData(512, data, line * kLine));
            EXPECT_EQ(reinterpret_cast<uintptr_t>(data.memory()) % 4096, 0u);
            EXPECT_TRUE(dropped.insert(data.memory()).second);
        }
    }
#ifdef KV_TEST_ASAN
    for (const uint8_t* line : dropped) {
        EXPECT_TRUE(__asan_address_is_poisoned(line));
    }
#endif
    TMemDisk other(kLines * kBlocks);
    std::fill(other.data.begin(), other.data.end(), uint8_t{0x5A});
    other.data[7 * kLine + 9] = 0xA5;
    TCachedDisk next(&other, kLines * kLine, kLine);
    std::vector<uint8_t> got(kLine);
    size_t reused = 0;
    for (uint64_t line = 0; line < kLines; ++line) {
        ASSERT_TRUE(next.readBlocks(kBlocks, got.data(), line * kBlocks));
        EXPECT_TRUE(std::equal(got.begin(), got.end(),
                               other.data.begin() + static_cast<int64_t>(line * kLine)));
        TDataBlock data;
        ASSERT_TRUE(next.getOfsData(512, data, line * kLine));
        reused += dropped.count(data.memory());
    }
    EXPECT_EQ(reused, kLines);
}
