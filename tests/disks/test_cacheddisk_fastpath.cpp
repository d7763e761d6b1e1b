// The read cache answers getOfsData for bytes of the line it has just lent
// without taking its lock. These tests hold that path to the locked one:
// the same bytes, results, clean flags, use order and log lines, at line
// ends, at the disk's end, on lines the source could not read, after writes
// and invalidation, and with a second thread reading through the cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "disks/disks.h"
#include "disks/support_disks.h"
#include "foundation/datablock.h"

using kv::TCachedDisk;
using kv::TDataBlock;
using kv::TLogLevel;
using kvtest::PatternByte;
using kvtest::TLogCapture;
using kvtest::TMemDisk;

namespace {

constexpr uint32_t kBlock = 512;
constexpr uint32_t kLineBlocks = 8;
constexpr uint64_t kLineBytes = kLineBlocks * kBlock;

// Whether count bytes at p are the source's bytes at byteOffset.
bool holdsDiskBytes(const uint8_t* p, uint64_t byteOffset, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t at = byteOffset + i;
        if (p[i] != PatternByte(at / kBlock, at % kBlock)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The scan's own pattern: a block and the 600-byte window at its start, block
// after block; the window at a line's last block spans two lines.
TEST(CachedDiskFastPath, AScanReadsEveryLineOnceAndSeesEveryByte) {
    TMemDisk source(100);  // the last line holds 4 blocks
    TCachedDisk cache(&source, 4 * kLineBytes, kLineBytes);
    TDataBlock block;
    TDataBlock window;
    for (uint64_t b = 0; b < 100; ++b) {
        SCOPED_TRACE(b);
        const uint64_t at = b * kBlock;
        ASSERT_TRUE(cache.getOfsData(kBlock, block, at));
        EXPECT_FALSE(block.owning());
        EXPECT_TRUE(holdsDiskBytes(block.memory(), at, kBlock));
        if (at + 600 > 100 * kBlock) {
            continue;
        }
        ASSERT_TRUE(cache.getOfsData(600, window, at));
        const bool spansLines = b % kLineBlocks == kLineBlocks - 1;
        EXPECT_EQ(window.owning(), spansLines);
        EXPECT_TRUE(holdsDiskBytes(window.memory(), at, 600));
        EXPECT_TRUE(cache.lastReadWasClean());
        // The block still shows its bytes: its line stayed lent or the copy
        // did not touch it.
        EXPECT_TRUE(holdsDiskBytes(block.memory(), at, kBlock));
    }
    EXPECT_EQ(source.reads.size(), 13u);  // 12 full lines and the short last one
}

// Requests around a lent line, each made right after the line (line 1, or the
// short last line 12 of a 100-block disk) was lent: they must get what the
// locked path gives.
TEST(CachedDiskFastPath, RequestsAroundALentLine) {
    struct Case {
        const char* what;
        uint64_t lend;  // byte offset of the request that lends the line
        uint64_t offset;
        uint32_t count;
        bool ok;
        bool owning;
    };
    const uint64_t diskEnd = 100 * kBlock;
    const Case cases[] = {
        {"first byte of the line", kLineBytes + 5, kLineBytes, 1, true, false},
        {"the whole line", kLineBytes + 5, kLineBytes, kLineBytes, true, false},
        {"last byte of the line", kLineBytes + 5, 2 * kLineBytes - 1, 1, true, false},
        {"one byte past the line", kLineBytes + 5, 2 * kLineBytes - 1, 2, true, true},
        {"the byte before the line", kLineBytes + 5, kLineBytes - 1, 1, true, false},
        {"empty, inside the line", kLineBytes + 5, kLineBytes + 100, 0, true, false},
        {"empty, at the line's end", kLineBytes + 5, 2 * kLineBytes, 0, true, false},
        {"the disk's last byte", diskEnd - 10, diskEnd - 1, 1, true, false},
        {"up to the disk's end", diskEnd - 10, diskEnd - 600, 600, true, false},
        {"one byte past the disk's end", diskEnd - 10, diskEnd - 600, 601, false, false},
        {"empty, at the disk's end", diskEnd - 10, diskEnd, 0, false, false},
        {"beyond the disk", diskEnd - 10, diskEnd + 1, 1, false, false},
        {"more than 8 MiB", diskEnd - 10, 0, 8388609, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TLogCapture log;
        TMemDisk source(100);
        TCachedDisk cache(&source, 4 * kLineBytes, kLineBytes);
        TDataBlock lent;
        ASSERT_TRUE(cache.getOfsData(10, lent, c.lend));
        TDataBlock data;
        EXPECT_EQ(cache.getOfsData(c.count, data, c.offset), c.ok);
        if (c.ok) {
            EXPECT_EQ(data.owning(), c.owning);
            EXPECT_EQ(data.getSize(), c.count);
            EXPECT_TRUE(holdsDiskBytes(data.memory(), c.offset, c.count));
        }
        const bool outside = c.offset + c.count > diskEnd || c.count > 8388608;
        EXPECT_EQ(log.sink().Has(TLogLevel::ERROR, "getOfsData: incorrect parameters"), outside);
    }
}

// A lent line whose source read gave up reports the failure on every request,
// and one whose bad blocks were skipped (zeros) reports that it is not clean.
TEST(CachedDiskFastPath, FailedAndZeroFilledLinesAnswerAlike) {
    TMemDisk source(100);
    for (uint64_t b = 8; b < 16; ++b) {  // line 1 gives up
        source.failing.insert(b);
    }
    source.failing.insert(26);  // line 3 loses one block
    source.setAutoSkipBadBlocks(false);
    TCachedDisk cache(&source, 4 * kLineBytes, kLineBytes);
    TDataBlock data;

    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(cache.getOfsData(kBlock, data, 8 * kBlock + i * kBlock));
        EXPECT_FALSE(cache.lastReadWasClean());
    }

    source.setAutoSkipBadBlocks(true);
    source.setAutoAddBadBlocks(false);
    for (uint64_t b = 24; b < 32; ++b) {
        SCOPED_TRACE(b);
        ASSERT_TRUE(cache.getOfsData(kBlock, data, b * kBlock));
        EXPECT_FALSE(cache.lastReadWasClean());
        if (b == 26) {
            EXPECT_TRUE(std::all_of(data.memory(), data.memory() + kBlock,
                                    [](uint8_t v) { return v == 0; }));
        } else {
            EXPECT_TRUE(holdsDiskBytes(data.memory(), b * kBlock, kBlock));
        }
    }
    // A clean line lent afterwards is clean again, and so is every request
    // inside it.
    for (uint64_t b = 32; b < 40; ++b) {
        ASSERT_TRUE(cache.getOfsData(kBlock, data, b * kBlock));
        EXPECT_TRUE(cache.lastReadWasClean());
    }
}

// Writing, invalidating and a shrinking source all end the answers from the
// lent line: the next request sees what the disk holds now.
TEST(CachedDiskFastPath, WritesInvalidationAndASmallerSourceAreSeenAtOnce) {
    TLogCapture log;
    TMemDisk source(100);
    TCachedDisk cache(&source, 4 * kLineBytes, kLineBytes);
    TDataBlock data;
    ASSERT_TRUE(cache.getOfsData(kBlock, data, 0));

    std::vector<uint8_t> written(kBlock, 0xAB);
    ASSERT_TRUE(cache.writeBlocks(1, written.data(), 2));
    ASSERT_TRUE(cache.getOfsData(kBlock, data, 2 * kBlock));
    EXPECT_EQ(data.memory()[0], 0xAB);
    EXPECT_EQ(data.memory()[kBlock - 1], 0xAB);

    source.data[3 * kBlock] = 0xCD;  // behind the cache's back
    ASSERT_TRUE(cache.getOfsData(kBlock, data, 3 * kBlock));
    EXPECT_NE(data.memory()[0], 0xCD);  // still the cached line
    cache.invalidate();
    const size_t reads = source.reads.size();
    ASSERT_TRUE(cache.getOfsData(kBlock, data, 3 * kBlock));
    EXPECT_EQ(data.memory()[0], 0xCD);
    EXPECT_EQ(source.reads.size(), reads + 1);

    source.setCount(4);  // the disk now ends inside the lent line
    EXPECT_TRUE(cache.getOfsData(kBlock, data, 3 * kBlock));
    EXPECT_FALSE(cache.getOfsData(kBlock, data, 4 * kBlock));
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, "getOfsData: incorrect parameters (ofs=2048"));
}

// A request inside the lent line after another line was read in between finds
// its line through the map and makes it the most recently used one, as the
// locked path always did; which lines are recycled later shows it.
TEST(CachedDiskFastPath, ALentLineUsedAgainAfterOtherReadsMovesToTheEndOfTheUseOrder) {
    TMemDisk source(100);
    TCachedDisk cache(&source, 3 * kLineBytes, kLineBytes);
    ASSERT_EQ(cache.cacheLines, 3u);
    std::vector<uint8_t> buf(kBlock);
    TDataBlock data;
    ASSERT_TRUE(cache.getOfsData(kBlock, data, 2 * kLineBytes));           // lend line 2
    ASSERT_TRUE(cache.readBlocks(1, buf.data(), 0));                       // line 0
    ASSERT_TRUE(cache.readBlocks(1, buf.data(), kLineBlocks));             // line 1; order 2 0 1
    ASSERT_TRUE(cache.getOfsData(kBlock, data, 2 * kLineBytes + kBlock));  // order 0 1 2
    ASSERT_TRUE(cache.getOfsData(kBlock, data, 3 * kLineBytes));           // 0 goes; lend 3
    ASSERT_TRUE(cache.readBlocks(1, buf.data(), 4 * kLineBlocks));         // 1 goes, not 2
    source.reads.clear();
    ASSERT_TRUE(cache.readBlocks(1, buf.data(), 2 * kLineBlocks));
    EXPECT_TRUE(source.reads.empty());
    ASSERT_TRUE(cache.readBlocks(1, buf.data(), kLineBlocks));
    EXPECT_EQ(source.reads.size(), 1u);
}

// One thread scans through getOfsData while another reads blocks and bytes
// through the same small cache, forcing lines to be recycled all the time:
// both always see the disk's bytes.
TEST(CachedDiskFastPath, AScanAndASecondReaderShareTheCache) {
    constexpr uint64_t kBlocks = 2048;
    TMemDisk source(kBlocks);
    TCachedDisk cache(&source, 4 * kLineBytes, kLineBytes);
    std::atomic<bool> scanning{true};
    bool scanOk = true;
    bool readerOk = true;

    std::thread reader([&] {
        std::vector<uint8_t> buf(3 * kBlock);
        uint64_t n = 0;
        while (scanning.load() && readerOk) {
            const uint64_t b = (n * 7919) % (kBlocks - 3);
            if (n % 2 == 0) {
                readerOk = cache.readBlocks(3, buf.data(), b) &&
                           holdsDiskBytes(buf.data(), b * kBlock, 3 * kBlock);
            } else {
                readerOk = cache.read(1000, buf.data(), b * kBlock + 300) &&
                           holdsDiskBytes(buf.data(), b * kBlock + 300, 1000);
            }
            ++n;
        }
    });
    TDataBlock block;
    TDataBlock window;
    for (int pass = 0; pass < 3 && scanOk; ++pass) {
        for (uint64_t b = 0; b + 2 < kBlocks && scanOk; ++b) {
            const uint64_t at = b * kBlock;
            scanOk = cache.getOfsData(kBlock, block, at) &&
                     holdsDiskBytes(block.memory(), at, kBlock) &&
                     cache.getOfsData(600, window, at) && holdsDiskBytes(window.memory(), at, 600);
        }
    }
    scanning = false;
    reader.join();
    EXPECT_TRUE(scanOk);
    EXPECT_TRUE(readerOk);
}
