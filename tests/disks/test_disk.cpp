#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "disks/disks.h"
#include "disks/support_disks.h"
#include "foundation/cmdline.h"

using kv::TLogLevel;
using kvtest::PatternByte;
using kvtest::TLogCapture;
using kvtest::TMemDisk;

namespace {

using Ranges = std::vector<std::pair<int64_t, int64_t>>;

Ranges listed(const kv::TDisk& disk) {
    Ranges r;
    for (int i = 0; i < disk.badBlocks()->getCount(); ++i) {
        r.emplace_back(disk.badBlocks()->getEntry(i)->fromBlock,
                       disk.badBlocks()->getEntry(i)->toBlock);
    }
    return r;
}

// True when block i of buf (relative to startBlock) holds the disk's data.
bool holdsData(const std::vector<uint8_t>& buf, uint64_t i, uint64_t startBlock,
               uint32_t bs = 512) {
    for (uint32_t o = 0; o < bs; ++o) {
        if (buf[i * bs + o] != PatternByte(startBlock + i, o)) {
            return false;
        }
    }
    return true;
}

bool isZero(const std::vector<uint8_t>& buf, uint64_t i, uint32_t bs = 512) {
    for (uint32_t o = 0; o < bs; ++o) {
        if (buf[i * bs + o] != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

TEST(Disk, CreationDefaultsAndIdentity) {
    TMemDisk disk(100);
    EXPECT_EQ(disk.getBlockSize(), 512u);
    EXPECT_EQ(disk.getBlockShift(), 9u);
    EXPECT_EQ(disk.getBlockMask(), 511u);
    EXPECT_EQ(disk.FLockCount(), 0u);
    EXPECT_EQ(disk.readCredit(), 100u);
    EXPECT_TRUE(disk.autoAddBadBlocks());
    EXPECT_TRUE(disk.autoSkipBadBlocks());
    EXPECT_FALSE(disk.fastSkipBadBlocks());
    EXPECT_TRUE(disk.isWholePhysicalDisk());
    EXPECT_EQ(disk.getSize(), 51200);
    disk.setDevicePath("/dev/sdz");
    disk.setName("Test");
    EXPECT_EQ(disk.getID(), "Disk_/dev/sdz_Test_100_512_0");
    EXPECT_EQ(kv::getDiskClassName(&disk), "TDisk");
    EXPECT_EQ(kv::getDiskClassName(nullptr), "Unknown type");
    EXPECT_EQ(kv::sharedAlignedBufferSize(), 8388608u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(kv::sharedAlignedBuffer()) % 4096, 0u);
    EXPECT_STREQ(kv::DiskTypeName(kv::TDiskType::CD_DVD), "CD_DVD");
    EXPECT_STREQ(kv::PartitionTypeName(kv::TPartitionType::NTFS_HPFS_exFAT), "NTFS/HPFS/exFAT");

    TLogCapture log;
    disk.dump();
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "dump: ID=Disk_/dev/sdz_Test_100_512_0"));
}

TEST(Disk, RangeChecksOfBlockReads) {
    TLogCapture log;
    TMemDisk disk(100);
    std::vector<uint8_t> buf(4 * 512, 0x55);
    EXPECT_TRUE(disk.readBlocks(4, buf.data(), 96));  // ends on the last block
    EXPECT_TRUE(holdsData(buf, 3, 96));
    EXPECT_FALSE(disk.readBlocks(4, buf.data(), 97));
    EXPECT_FALSE(disk.readBlocks(1, buf.data(), UINT64_MAX));
    EXPECT_FALSE(disk.readBlocks(0, buf.data(), 0));
    EXPECT_EQ(disk.reads.size(), 1u);
    EXPECT_FALSE(log.sink().Has(TLogLevel::ERROR, ""));

    // Zero blocks past block 0: nothing is read or written.
    std::fill(buf.begin(), buf.end(), 0x55);
    EXPECT_TRUE(disk.readBlocks(0, buf.data(), 5));
    EXPECT_EQ(buf[0], 0x55);
    disk.setReadCredit(0);
    EXPECT_TRUE(disk.readBlocks(0, buf.data(), 5));
    EXPECT_EQ(buf[0], 0x55);
    EXPECT_EQ(disk.reads.size(), 1u);
}

TEST(Disk, GivesUpARequestWithEightFailingBlocksOfSixteen) {
    TLogCapture log;
    TMemDisk disk(100);
    disk.failing = {34, 35, 37, 39, 40, 42, 44, 46};
    std::vector<uint8_t> buf(16 * 512, 0x55);
    EXPECT_FALSE(disk.readBlocks(16, buf.data(), 32));
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR,
                               ">=8 bad blks between blk 32 and 47. Area marked as bad."));
    EXPECT_EQ(listed(disk), (Ranges{{32, 47}}));
    // The range read, then block by block up to the 7th failing block (44).
    ASSERT_EQ(disk.reads.size(), 14u);
    EXPECT_EQ(disk.reads[0].count, 16u);
    for (size_t i = 1; i < disk.reads.size(); ++i) {
        EXPECT_EQ(disk.reads[i].start, 31 + i);
        EXPECT_EQ(disk.reads[i].count, 1u);
    }
    EXPECT_EQ(disk.getErrorCounter(), 8);
    // Blocks read before the give-up hold data; everything else is zeros,
    // not the junk the failed raw reads left.
    for (uint64_t i = 0; i < 16; ++i) {
        const bool good = i == 0 || i == 1 || i == 4 || i == 6 || i == 9 || i == 11;
        EXPECT_TRUE(good ? holdsData(buf, i, 32) : isZero(buf, i)) << i;
    }
    EXPECT_EQ(disk.readCredit(), 0u);
}

TEST(Disk, OneFailingBlockIsZeroFilledAndListedThenCreditClimbsBack) {
    TMemDisk disk(1000);
    disk.failing = {37};
    std::vector<uint8_t> buf(16 * 512, 0x55);
    EXPECT_TRUE(disk.readBlocks(16, buf.data(), 32));
    EXPECT_FALSE(disk.lastReadWasClean());
    for (uint64_t i = 0; i < 16; ++i) {
        EXPECT_TRUE(i == 5 ? isZero(buf, i) : holdsData(buf, i, 32)) << i;
    }
    EXPECT_EQ(listed(disk), (Ranges{{37, 37}}));
    EXPECT_EQ(disk.reads.size(), 17u);  // the range, then 16 single blocks
    EXPECT_EQ(disk.readCredit(), 0u);

    // The next request is read block by block. Fully good requests earn the
    // credit back by their block counts, up to 100.
    disk.reads.clear();
    EXPECT_TRUE(disk.readBlocks(16, buf.data(), 100));
    EXPECT_TRUE(disk.lastReadWasClean());
    EXPECT_TRUE(holdsData(buf, 15, 100));
    EXPECT_EQ(disk.reads.size(), 16u);
    EXPECT_EQ(disk.readCredit(), 16u);
    for (int r = 0; r < 6; ++r) {
        EXPECT_TRUE(disk.readBlocks(16, buf.data(), 200 + 16 * r));
    }
    EXPECT_EQ(disk.readCredit(), 100u);
    disk.reads.clear();
    EXPECT_TRUE(disk.readBlocks(16, buf.data(), 400));
    ASSERT_EQ(disk.reads.size(), 1u);
    EXPECT_EQ(disk.reads[0].count, 16u);
}

TEST(Disk, SingleBlockRequestsDependOnTheCredit) {
    TLogCapture log;
    TMemDisk disk(100);
    disk.failing = {10};
    std::vector<uint8_t> buf(512, 0x55);
    // Full credit: zero-filled, listed, success.
    EXPECT_TRUE(disk.readBlocks(1, buf.data(), 10));
    EXPECT_TRUE(isZero(buf, 0));
    EXPECT_EQ(listed(disk), (Ranges{{10, 10}}));
    // Below full credit the same failure gives the request up at once.
    disk.setAutoSkipBadBlocks(false);
    std::fill(buf.begin(), buf.end(), 0x55);
    EXPECT_FALSE(disk.readBlocks(1, buf.data(), 10));
    EXPECT_TRUE(isZero(buf, 0));
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, ">=1 bad blks between blk 10 and 10."));
}

TEST(Disk, AFailedRangeBelowFullCreditIsReadAgainBlockByBlock) {
    TMemDisk disk(100);
    disk.setReadCredit(50);
    disk.failing = {40};
    std::vector<uint8_t> buf(16 * 512, 0x55);
    EXPECT_TRUE(disk.readBlocks(16, buf.data(), 32));
    // Only the failing block is lost; the first block of the failed range
    // is read again, not skipped as bad.
    for (uint64_t i = 0; i < 16; ++i) {
        EXPECT_TRUE(i == 8 ? isZero(buf, i) : holdsData(buf, i, 32)) << i;
    }
    EXPECT_EQ(listed(disk), (Ranges{{40, 40}}));
}

TEST(Disk, SkippingAndListingFlags) {
    struct Case {
        const char* what;
        bool fastSkip, autoAdd;
        bool result;
        size_t rawReads;
        Ranges listed;
    };
    // Request 0..31 over failing blocks 4..20.
    const Case cases[] = {
        // Single skips: the 16th failure (block 18) gives the request up.
        {"plain", false, true, false, 20, {{0, 31}}},
        // Skips of 1, 2, 4, 8 and then the rest of the request.
        {"fast skip", true, true, true, 10, {{4, 31}}},
        {"no listing", false, false, false, 20, {}},
    };
    for (const auto& c : cases) {
        TMemDisk disk(64);
        disk.setFastSkipBadBlocks(c.fastSkip);
        disk.setAutoAddBadBlocks(c.autoAdd);
        for (uint64_t b = 4; b <= 20; ++b) {
            disk.failing.insert(b);
        }
        std::vector<uint8_t> buf(32 * 512, 0x55);
        EXPECT_EQ(disk.readBlocks(32, buf.data(), 0), c.result) << c.what;
        EXPECT_EQ(disk.reads.size(), c.rawReads) << c.what;
        EXPECT_EQ(listed(disk), c.listed) << c.what;
        EXPECT_TRUE(holdsData(buf, 3, 0)) << c.what;
        for (uint64_t i = 4; i < 32; ++i) {
            EXPECT_TRUE(isZero(buf, i)) << c.what << " " << i;
        }
    }
}

// Rescue reading (an image of a failing disk): the same blocks are listed
// and zero-filled as by reading block by block and every other block holds
// the medium's data, while no block that read cleanly is asked for again
// and a readable block of a failed run only once more. A failure costs at
// most the blocks of one 64 KiB run read alone, and the next request is read
// in 64 KiB runs again.
TEST(Disk, RescueReadingAsksForEachGoodBlockAtMostTwice) {
    struct Case {
        const char* what;
        std::set<uint64_t> failing;
        Ranges listed;
    };
    const auto range = [](uint64_t from, uint64_t to) {
        std::set<uint64_t> blocks;
        for (uint64_t b = from; b <= to; ++b) {
            blocks.insert(b);
        }
        return blocks;
    };
    const Case cases[] = {
        {"40 in a row", range(5003, 5042), {{5003, 5042}}},
        {"one", {4096}, {{4096, 4096}}},
        {"first and last", {4096, 8191}, {{4096, 4096}, {8191, 8191}}},
        {"either side of a run's end", {4223, 4224}, {{4223, 4224}}},
        {"a whole run", range(4224, 4351), {{4224, 4351}}},
    };
    constexpr uint64_t kRun = 128;  // 64 KiB of 512-byte blocks
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TMemDisk disk(16384);
        disk.setRescueReading(true);
        disk.failing = c.failing;
        std::vector<uint8_t> buf(4096 * 512, 0x55);
        EXPECT_TRUE(disk.readBlocks(4096, buf.data(), 4096));
        EXPECT_EQ(listed(disk), c.listed);
        for (uint64_t i = 0; i < 4096; ++i) {
            const bool bad = c.failing.count(4096 + i) != 0;
            if (!(bad ? isZero(buf, i) : holdsData(buf, i, 4096))) {
                FAIL() << "block " << 4096 + i;
            }
        }
        std::vector<int> asked(16384, 0);
        std::vector<bool> clean(16384, false);
        std::set<uint64_t> runsHit;
        size_t singleFailures = 0;
        size_t askedAfterCleanRead = 0;
        for (const auto& call : disk.reads) {
            for (uint64_t b = call.start; b < call.start + call.count; ++b) {
                askedAfterCleanRead += clean[b] ? 1 : 0;
                ++asked[b];
                clean[b] = clean[b] || call.ok;
            }
            singleFailures += call.count == 1 && !call.ok ? 1 : 0;
        }
        EXPECT_EQ(askedAfterCleanRead, 0u);
        for (uint64_t b = 4096; b < 8192; ++b) {
            if (c.failing.count(b) == 0 && asked[b] > 2) {
                FAIL() << "good block " << b << " asked " << asked[b] << " times";
            }
        }
        for (uint64_t b : c.failing) {
            runsHit.insert((b - 4096) / kRun);
        }
        // Each bad block is found by a read of its own.
        EXPECT_EQ(singleFailures, c.failing.size());
        EXPECT_LE(disk.reads.size(), 4096 / kRun + kRun * runsHit.size());

        disk.reads.clear();
        EXPECT_TRUE(disk.readBlocks(4096, buf.data(), 8192));
        EXPECT_TRUE(holdsData(buf, 4095, 8192));
        EXPECT_EQ(disk.reads.size(), 4096 / kRun);
    }
}

TEST(Disk, AutoSkipNeverTouchesListedBlocks) {
    TMemDisk disk(300);
    // Added out of order and overlapping, as the options window may.
    disk.badBlocks()->addRange(103, 103);
    disk.badBlocks()->addRange(100, 115);
    disk.badBlocks()->addRange(150, 199);
    disk.badBlocks()->addRange(120, 160);
    ASSERT_TRUE(disk.badBlocks()->isBadBlock(110));
    std::vector<uint8_t> buf(200 * 512, 0x55);
    EXPECT_TRUE(disk.readBlocks(200, buf.data(), 50));
    for (uint64_t i = 0; i < 200; ++i) {
        const uint64_t b = 50 + i;
        const bool bad = (b >= 100 && b <= 115) || (b >= 120 && b <= 199);
        EXPECT_TRUE(bad ? isZero(buf, i) : holdsData(buf, i, 50)) << b;
    }
    for (const auto& call : disk.reads) {
        for (uint64_t b = call.start; b < call.start + call.count; ++b) {
            EXPECT_FALSE(disk.badBlocks()->isBadBlock(static_cast<int64_t>(b))) << b;
        }
    }
    ASSERT_EQ(disk.reads.size(), 3u);
    EXPECT_EQ(disk.reads[0].start, 50u);
    EXPECT_EQ(disk.reads[0].count, 50u);
    EXPECT_EQ(disk.reads[1].start, 116u);
    EXPECT_EQ(disk.reads[1].count, 4u);
    EXPECT_EQ(disk.reads[2].start, 200u);
    EXPECT_EQ(disk.reads[2].count, 50u);
    EXPECT_EQ(disk.readCredit(), 100u);

    // With skipping off the listed blocks are read from the medium.
    disk.setAutoSkipBadBlocks(false);
    disk.reads.clear();
    EXPECT_TRUE(disk.readBlocks(200, buf.data(), 50));
    EXPECT_EQ(disk.reads.size(), 1u);
    EXPECT_TRUE(holdsData(buf, 60, 50));
}

TEST(Disk, RawCdSectorsTranslateToDataBlocks) {
    TMemDisk disk(40, 2352, true);
    EXPECT_EQ(disk.getBlockSize(), 2048u);
    EXPECT_EQ(disk.getBlockShift(), 11u);
    EXPECT_EQ(disk.physicalBlockOfs(), 16u);
    EXPECT_EQ(disk.physicalBlockSize(), 2352u);
    std::vector<uint8_t> buf(3 * 2048, 0x55);
    ASSERT_TRUE(disk.readBlocks(3, buf.data(), 5));
    for (uint64_t k = 0; k < 3; ++k) {
        for (uint32_t o = 0; o < 2048; ++o) {
            ASSERT_EQ(buf[k * 2048 + o], PatternByte(5 + k, 16 + o)) << k << " " << o;
        }
    }
    ASSERT_EQ(disk.reads.size(), 1u);
    EXPECT_EQ(disk.reads[0].count, 4u);  // one sector more than the run
    // At the end of the disk no sector past the last is read.
    ASSERT_TRUE(disk.readBlocks(2, buf.data(), 38));
    EXPECT_EQ(disk.reads.back().count, 2u);
    EXPECT_EQ(buf[2048 + 100], PatternByte(39, 116));
    // Translated disks refuse writes.
    TLogCapture log;
    EXPECT_FALSE(disk.writeBlocks(1, buf.data(), 5));
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, "writeBlocks - feature not yet supported!"));
    EXPECT_TRUE(disk.writes.empty());
}

TEST(Disk, OffsetReadsStayInsideTheSharedBuffer) {
    TLogCapture log;
    TMemDisk disk(16400);
    disk.setPhysicalBlockSize(512);
    disk.setPhysicalBlockOfs(100);
    // 16384 blocks need 16385 sectors: one more than the 8 MiB buffer holds.
    std::vector<uint8_t> buf(16385 * 512, 0x55);
    EXPECT_FALSE(disk.readBlocks(16384, buf.data(), 0));
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR,
                               "readBlocks - physicalBlockSize=512 * RangeCount=16385 > "
                               "FAlignedTranslationBufSize=8388608. Use smaller block sizes."));
    EXPECT_TRUE(disk.reads.empty());
    EXPECT_TRUE(isZero(buf, 0));
    EXPECT_FALSE(disk.readBlocks(16385, buf.data(), 0));
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, "readBlocks - parameter mismatch!\\n"));

    // One block less fits; block k is sector k from byte 100 on and the
    // first 100 bytes of sector k + 1.
    ASSERT_TRUE(disk.readBlocks(16383, buf.data(), 1));
    for (uint64_t k : {0ull, 1ull, 16382ull}) {
        EXPECT_EQ(buf[k * 512], PatternByte(1 + k, 100)) << k;
        EXPECT_EQ(buf[k * 512 + 411], PatternByte(1 + k, 511)) << k;
        EXPECT_EQ(buf[k * 512 + 412], PatternByte(2 + k, 0)) << k;
        EXPECT_EQ(buf[k * 512 + 511], PatternByte(2 + k, 99)) << k;
    }
    // The last block of the disk has no next sector: its tail is zeros.
    ASSERT_TRUE(disk.readBlocks(1, buf.data(), 16399));
    EXPECT_EQ(buf[411], PatternByte(16399, 511));
    EXPECT_EQ(buf[412], 0);
    EXPECT_EQ(buf[511], 0);
}

TEST(Disk, NestedOpenAndClose) {
    TLogCapture log;
    TMemDisk disk(10);
    disk.setName("mem");
    disk.close();  // without an open: only the log line
    EXPECT_EQ(disk.closes, 0);
    EXPECT_TRUE(disk.open(false));
    EXPECT_TRUE(disk.open(false));
    EXPECT_EQ(disk.opens, 1);
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "TDisk.open (mem) - FLockCount 1"));
    // Open for reading, asked for writing: reopened, the count kept.
    EXPECT_TRUE(disk.open(true));
    EXPECT_EQ(disk.opens, 2);
    EXPECT_EQ(disk.closes, 1);
    EXPECT_TRUE(disk.lastOpenForWrite);
    EXPECT_EQ(disk.FLockCount(), 3u);
    // Open for writing serves a reader too.
    EXPECT_TRUE(disk.open(false));
    EXPECT_EQ(disk.opens, 2);
    for (int i = 0; i < 3; ++i) {
        disk.close();
    }
    EXPECT_EQ(disk.closes, 1);
    disk.close();
    EXPECT_EQ(disk.closes, 2);
    EXPECT_EQ(disk.FLockCount(), 0u);
    EXPECT_TRUE(log.sink().Has(TLogLevel::INFO, "TDisk.close (mem) - FLockCount 1"));
}

TEST(Disk, WritesReopenForWritingAndByteWritesAreRefused) {
    TMemDisk disk(10);
    std::vector<uint8_t> block(512, 0xAB);
    EXPECT_FALSE(disk.write(512, block.data(), 0));
    EXPECT_TRUE(disk.open(false));
    EXPECT_TRUE(disk.writeBlocks(1, block.data(), 3));
    EXPECT_TRUE(disk.lastOpenForWrite);
    EXPECT_EQ(disk.FLockCount(), 1u);
    EXPECT_EQ(disk.data[3 * 512], 0xAB);
    EXPECT_FALSE(disk.writeBlocks(2, block.data(), 9));  // past the end
    EXPECT_EQ(disk.writes.size(), 1u);
    // Writes leave the bad-block list and the credit alone.
    disk.refuseWrites = true;
    EXPECT_FALSE(disk.writeBlocks(1, block.data(), 4));
    EXPECT_EQ(disk.badBlocks()->getCount(), 0);
    EXPECT_EQ(disk.readCredit(), 100u);
}

TEST(Disk, ByteReads) {
    TLogCapture log;
    TMemDisk disk(100);
    std::vector<uint8_t> buf(1500, 0x55);
    ASSERT_TRUE(disk.read(1500, buf.data(), 1000));  // blocks 1 to 4, unaligned
    for (size_t i = 0; i < 1500; ++i) {
        ASSERT_EQ(buf[i], PatternByte((1000 + i) / 512, (1000 + i) % 512)) << i;
    }
    EXPECT_FALSE(disk.read(10, nullptr, 0));
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, "read parameter mismatch"));
    EXPECT_FALSE(disk.read(10, buf.data(), 51195));
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, "incorrect parameters (ofs=51195, size=10)"));
    std::vector<uint8_t> big(8388609);
    EXPECT_FALSE(disk.read(big.size(), big.data(), 0));
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, "incorrect parameters (ofs=0, size=8388609)"));

    // A block that cannot be read after a failure has lowered the credit
    // ends the read; the bytes handed back are zeros, not junk.
    disk.failing = {3};
    disk.setReadCredit(0);
    std::fill(buf.begin(), buf.end(), 0x55);
    EXPECT_FALSE(disk.read(1500, buf.data(), 1000));
    EXPECT_EQ(buf[0], PatternByte(1, 488));
    EXPECT_EQ(buf[1499], 0);
    EXPECT_EQ(buf[1048 + 100], 0);

    // Blocks larger than the 4096-byte scratch block are read whole.
    TMemDisk large(4, 8192);
    std::vector<uint8_t> part(100);
    ASSERT_TRUE(large.read(100, part.data(), 8192 + 8150));
    EXPECT_EQ(part[0], PatternByte(1, 8150));
    EXPECT_EQ(part[41], PatternByte(1, 8191));
    EXPECT_EQ(part[99], PatternByte(2, 57));
}

TEST(Disk, PerformTestWriteRewritesOnlyWhatItRead) {
    TLogCapture log;
    TMemDisk disk(100);
    disk.setName("dest");
    EXPECT_TRUE(disk.PerformTestWrite());
    ASSERT_EQ(disk.writes.size(), 1u);
    EXPECT_EQ(disk.writes[0].start, 98u);
    EXPECT_EQ(disk.data[98 * 512 + 7], PatternByte(98, 7));  // unchanged data written back
    EXPECT_EQ(disk.FLockCount(), 0u);
    EXPECT_TRUE(
        log.sink().Has(TLogLevel::INFO,
                       "Performing test read an re-write operation on disk \"dest\" at block 98"));

    // An unreadable block comes back as zeros from the read; it must not be
    // written over the medium.
    disk.failing = {98};
    disk.writes.clear();
    EXPECT_FALSE(disk.PerformTestWrite());
    EXPECT_TRUE(disk.writes.empty());
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, "test-reading block 98 failed"));
    EXPECT_EQ(disk.getErrorCounter(), 0);  // counting is off during the test
    EXPECT_TRUE(disk.errorCountingEnabled());
    EXPECT_EQ(disk.FLockCount(), 0u);
}

TEST(Disk, ReadErrorSimulationFailsEveryReadAboveBlockZero) {
    kvtest::TSimulationReset reset;
    TLogCapture log;
    kv::SetCommandLine({"kestralvinox", "-simreaderrors"});
    kv::InitDiskSimulationFlags();
    kv::ResetCommandLine();
    EXPECT_TRUE(kv::SIM_READ_ERRORS);
    EXPECT_FALSE(kv::SIM_CORRUPT_DISK);

    TMemDisk disk(100, 512, true);
    std::vector<uint8_t> buf(4 * 512);
    EXPECT_TRUE(disk.readBlocksImplCaller(1, buf.data(), 0));
    EXPECT_TRUE(
        log.sink().Has(TLogLevel::WARNING, "disk implementation will simulate read errors!"));
    for (uint64_t b = 1; b <= 5; ++b) {
        EXPECT_FALSE(disk.readBlocksImplCaller(2, buf.data(), b)) << b;
    }
    EXPECT_EQ(disk.getErrorCounter(), 5);
    // Through the block read a multi-block request is given up.
    EXPECT_FALSE(disk.readBlocks(4, buf.data(), 10));
    EXPECT_TRUE(isZero(buf, 3));
}

TEST(Disk, CorruptDiskSimulationWritesFFBytes) {
    kvtest::TSimulationReset reset;
    kv::SIM_CORRUPT_DISK = true;
    TMemDisk disk(100, 512, true);
    std::vector<uint8_t> buf(2 * 512);
    ASSERT_TRUE(disk.readBlocksImplCaller(1, buf.data(), 0));
    EXPECT_TRUE(holdsData(buf, 0, 0));  // block 0 is never corrupted
    ASSERT_TRUE(disk.readBlocksImplCaller(2, buf.data(), 1));
    EXPECT_EQ(kv::simulationCounter, 101);
    int ff = 0;
    for (size_t i = 0; i < buf.size(); ++i) {
        const bool hit = [&] {
            for (uint64_t c = 0; c < 101; ++c) {
                if ((33 * c) % 1024 == i) {
                    return true;
                }
            }
            return false;
        }();
        EXPECT_EQ(buf[i], hit ? 255 : PatternByte(1 + i / 512, i % 512)) << i;
        ff += hit;
    }
    EXPECT_GT(ff, 90);
}
