// The scan parameters: defaults and the scan range on a disk.
#include <gtest/gtest.h>

#include "engine/recovery.h"
#include "support/logcapture.h"
#include "support_fakes.h"

using namespace kv;

TEST(ScanParams, Defaults) {
    TScanParams p(ropt_QuickScan);
    EXPECT_EQ(p.Options, ropt_QuickScan);
    EXPECT_EQ(p.SkipUsedAllocBlocks, 1);
    // The largest signed 32-bit value, one byte short of 2 GiB.
    EXPECT_EQ(p.MaxLostFileSize, 0x7FFFFFFF);
    EXPECT_EQ(p.MinLostFileSize, 0);
    EXPECT_EQ(p.ScanStartOfs, 0);
    EXPECT_EQ(p.ScanEndOfs, 0);
    EXPECT_EQ(p.ScanBurstSize, 8388608);
    EXPECT_TRUE(p.Recursive);
    EXPECT_STREQ(p.ClassName(), "TScanParams");

    // These are settings, given values other than their defaults, while ProcessedFiles is running
    // state: reset() must clear only the latter.
    p.SkipUsedAllocBlocks = 2;
    p.MaxLostFileSize = 1000;
    p.ScanStartOfs = 10;
    p.ScanEndOfs = 20;
    p.ScanBurstSize = 65536;
    p.ProcessedFiles = 9;
    p.reset();
    EXPECT_EQ(p.ProcessedFiles, 0);
    EXPECT_EQ(p.SkipUsedAllocBlocks, 2);
    EXPECT_EQ(p.MaxLostFileSize, 1000);
    EXPECT_EQ(p.ScanStartOfs, 10);
    EXPECT_EQ(p.ScanEndOfs, 20);
    EXPECT_EQ(p.ScanBurstSize, 65536);
}

TEST(ScanParams, ScanRangeOnA1000BlockDisk) {
    kvtest::TLogCapture log;
    kvtest::TPatternDisk disk(1000);  // 512,000 bytes
    struct Case {
        const char* what;
        bool percent;
        int64_t start, end;
        int64_t wantStart, wantEnd;  // -1: unchanged
    };
    // Offsets are in bytes. A range that overlaps the disk is clipped to it: -50 to 1000 becomes 0
    // to 1000, and an end of 600000 becomes 512000. An empty, reversed or wholly outside range is
    // refused and changes neither field. Percentages are taken of the disk size: 33 % of 512,000
    // is 168,960 (block 330) and 34 % is 174,080 (block 340).
    const Case cases[] = {
        {"plain", false, 1024, 4096, 1024, 4096},
        {"negative start", false, -50, 1000, 0, 1000},
        {"end beyond the disk", false, 1000, 600000, 1000, 512000},
        {"start = end", false, 5000, 5000, -1, -1},
        {"start > end", false, 6000, 5000, -1, -1},
        {"wholly beyond the disk", false, 600000, 700000, -1, -1},
        {"wholly before the disk", false, -10, -5, -1, -1},
        {"0 to 100 %", true, 0, 100, 0, 512000},
        {"50 to 100 %", true, 50, 100, 256000, 512000},
        {"33 to 34 %", true, 33, 34, 168960, 174080},
        {"100 to 150 %", true, 100, 150, -1, -1},
        {"60 to 40 %", true, 60, 40, -1, -1},
    };
    for (const Case& c : cases) {
        TScanParams p(0);
        // No case expects 100 or 200, so finding them afterwards proves the call left both fields
        // alone.
        p.ScanStartOfs = 100;
        p.ScanEndOfs = 200;
        if (c.percent) {
            p.setScanRangePercent(disk, static_cast<uint8_t>(c.start), static_cast<uint8_t>(c.end));
        } else {
            p.setScanRangeOfs(disk, c.start, c.end);
        }
        EXPECT_EQ(p.ScanStartOfs, c.wantStart < 0 ? 100 : c.wantStart) << c.what;
        EXPECT_EQ(p.ScanEndOfs, c.wantEnd < 0 ? 200 : c.wantEnd) << c.what;
    }
    EXPECT_TRUE(log.sink().Has(TLogLevel::DEBUG, "setScanRangePercent 0-100%"));
    // No offset case yields 0 to 512000, so this line stems from the 0 to 100 % case: the percent
    // call converts to bytes and goes on through setScanRangeOfs.
    EXPECT_TRUE(log.sink().Has(TLogLevel::DEBUG, "setScanRangeOfs 0-512000%"));
    EXPECT_FALSE(log.sink().Has(TLogLevel::WARNING, "Badly formatted"));
}
