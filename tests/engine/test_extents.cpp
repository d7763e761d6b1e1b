/*
 * Checks how a list of runs maps the units of a file to places on a medium, and how a reader
 * follows that map to fill a buffer. Runs go into the list in ascending logical order; the reader
 * then takes the list, a byte count and an offset, and reports what it could not supply. Most
 * reading cases stand in one table and are compared with bytes worked out independently, one at a
 * time. The last tests cover the number of disk requests, a reader without a disk, and blocks that
 * the disk returns in doubt.
 */
#include "engine/extents.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "disks/support_disks.h"

namespace {

using kv::TExtent;
using kv::TExtentList;
using kv::TExtentReader;

constexpr int64_t S = TExtent::Sparse;
// Besides testing overflow, this value stands in the table of cases for no limit at all.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(ExtentList, MergesContinuingRunsAndRefusesOverlaps) {
    TExtentList list(1024);
    EXPECT_TRUE(list.add(0, 10, 2));
    // The first run covers places 10 and 11, so one that starts at 12 continues it and the two
    // become a run of length 5.
    EXPECT_TRUE(list.add(2, 12, 3));  // continues on the medium: merged
    EXPECT_TRUE(list.addSparse(5, 1));
    EXPECT_TRUE(list.addSparse(6, 2));  // sparse after sparse: merged
    EXPECT_TRUE(list.add(8, 12, 1));    // goes back on the medium: a run of its own
    ASSERT_EQ(list.runs().size(), 3u);
    EXPECT_EQ(list.runs()[0].length, 5);
    EXPECT_EQ(list.runs()[1].length, 3);
    EXPECT_EQ(list.logicalEnd(), 9);

    EXPECT_FALSE(list.add(8, 40, 1));  // overlaps
    EXPECT_FALSE(list.add(3, 40, 1));  // before the last run
    EXPECT_FALSE(list.add(9, 40, 0));  // no length
    EXPECT_FALSE(list.add(9, -5, 1));  // negative place that is not the sparse mark
    // Here the logical end, kMax - 1 + 5, would overflow 64 bits; in the next call it is the
    // physical end.
    EXPECT_FALSE(list.add(kMax - 1, 40, 5));
    EXPECT_FALSE(list.add(9, kMax - 1, 5));
    // A refused run leaves the list as it was.
    EXPECT_EQ(list.runs().size(), 3u);
}

TEST(ExtentList, FindsRunsAndCountsAllocatedUnits) {
    TExtentList list(4096);
    list.add(0, 100, 4);
    list.addSparse(4, 12);
    list.add(20, 200, 16);  // units 16..19 are in no run
    EXPECT_EQ(list.find(3)->physical, 100);
    EXPECT_TRUE(list.find(4)->isSparse());
    EXPECT_EQ(list.find(17), nullptr);
    // The last run covers units 20 to 35, so 36 is the first unit behind it.
    EXPECT_EQ(list.find(36), nullptr);
    EXPECT_EQ(list.find(-1), nullptr);
    // NTFS compression units of 16: 4 allocated of 16 is compressed, 0 of
    // 16 all zeros, 16 of 16 stored plainly.
    EXPECT_EQ(list.allocatedUnits(0, 16), 4);
    EXPECT_EQ(list.allocatedUnits(4, 12), 0);
    EXPECT_EQ(list.allocatedUnits(20, 16), 16);
    // The end of this range would overflow 64 bits. The count must still come out as 0 and not
    // wrap round into the runs at the start.
    EXPECT_EQ(list.allocatedUnits(kMax - 2, 16), 0);
}

// leading counts the bytes up to the first missing one, missing counts all that had no place to be
// read from. Sparse units, bytes past the valid length and unreadable sectors become zeros but do
// not count as missing; an unreadable sector clears clean instead.
struct ReadCase {
    const char* name;
    int64_t unitSize;
    std::vector<TExtent> runs;
    int64_t validLength;
    uint64_t diskSectors;
    std::set<uint64_t> failingSectors;
    // base is a byte offset added to each physical place. low and high bound the permitted disk
    // bytes, with high itself excluded.
    int64_t base;
    int64_t low;
    int64_t high;
    int64_t offset;
    int64_t count;
    int64_t leading;
    int64_t missing;
    bool clean;
};

// GoogleTest finds this function by its name and prints the case's name with it, instead of
// dumping the bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

// What the request should hold, worked out byte by byte.
std::vector<uint8_t> expectedBytes(const ReadCase& c, const kvtest::TMemDisk& disk) {
    // A negative count is taken as 0, since the cast would turn it into an enormous size. Bytes
    // that no run supplies keep the zero set here.
    std::vector<uint8_t> bytes(static_cast<size_t>(std::max<int64_t>(c.count, 0)), 0);
    if (c.offset < 0) {
        return bytes;
    }
    const auto diskBytes = static_cast<int64_t>(disk.data.size());
    for (int64_t i = 0; i < c.count; ++i) {
        const int64_t p = c.offset + i;
        if (p >= c.validLength) {
            continue;
        }
        for (const TExtent& r : c.runs) {
            const int64_t unit = p / c.unitSize;
            if (unit < r.logical || unit >= r.logical + r.length || r.physical == S) {
                continue;
            }
            // 128 bits are needed for the run at kMax / 2, whose place times 1024 does not fit in
            // 64. In the case with base 100, file byte 10 lies in unit 0 at place 1, so at is 512
            // + 100 + 10 = 622.
            __int128 at = static_cast<__int128>(r.physical + unit - r.logical) * c.unitSize +
                          c.base + p % c.unitSize;
            if (at >= c.low && at < c.high && at < diskBytes &&
                disk.failing.count(static_cast<uint64_t>(at / 512)) == 0) {
                bytes[static_cast<size_t>(i)] = disk.data[static_cast<size_t>(at)];
            }
        }
    }
    return bytes;
}

// Each run is given as logical start, physical start and length in units. As an example, a disk of
// 9 sectors ends at byte 4608; a run from place 2 starts at 2048, so 2560 of the 3072 bytes asked
// for are there and 512 are missing.
const ReadCase kReadCases[] = {
    {"whole run, aligned", 1024, {{0, 4, 8}}, kMax, 64, {}, 0, 0, kMax, 0, 8192, 8192, 0, true},
    {"across runs, unaligned",
     1024,
     {{0, 10, 2}, {2, 3, 2}},
     kMax,
     64,
     {},
     0,
     0,
     kMax,
     1000,
     2500,
     2500,
     0,
     true},
    {"sparse run in the middle",
     1024,
     {{0, 5, 1}, {1, S, 2}, {3, 20, 1}},
     kMax,
     64,
     {},
     0,
     0,
     kMax,
     0,
     4096,
     4096,
     0,
     true},
    {"unit in no run",
     1024,
     {{0, 5, 1}, {2, 7, 1}},
     kMax,
     64,
     {},
     0,
     0,
     kMax,
     0,
     3072,
     1024,
     1024,
     true},
    {"read past the last run",
     1024,
     {{0, 4, 2}},
     kMax,
     64,
     {},
     0,
     0,
     kMax,
     0,
     4096,
     2048,
     2048,
     true},
    {"run leaves the disk",
     1024,
     {{0, 30, 4}},
     kMax,
     64,
     {},
     0,
     0,
     kMax,
     0,
     4096,
     2048,
     2048,
     true},
    {"disk ends inside a unit",
     1024,
     {{0, 2, 3}},
     kMax,
     9,
     {},
     0,
     0,
     kMax,
     0,
     3072,
     2560,
     512,
     true},
    {"run far beyond any disk",
     1024,
     {{0, kMax / 2, 2}},
     kMax,
     64,
     {},
     0,
     0,
     kMax,
     0,
     2048,
     0,
     2048,
     true},
    {"run past the caller's bound",
     1024,
     {{0, 4, 6}},
     kMax,
     64,
     {},
     0,
     0,
     8192,
     0,
     6144,
     4096,
     2048,
     true},
    {"run before the caller's bound",
     1024,
     {{0, 2, 2}, {2, 8, 1}},
     kMax,
     64,
     {},
     0,
     4096,
     kMax,
     0,
     3072,
     0,
     2048,
     true},
    {"bytes past the valid length",
     1024,
     {{0, 4, 4}},
     2500,
     64,
     {},
     0,
     0,
     kMax,
     0,
     4096,
     4096,
     0,
     true},
    {"unreadable sector in a run",
     1024,
     {{0, 4, 4}},
     kMax,
     64,
     {10},
     0,
     0,
     kMax,
     0,
     4096,
     4096,
     0,
     false},
    {"base not on a block", 512, {{0, 1, 2}}, kMax, 64, {}, 100, 0, kMax, 10, 1000, 1000, 0, true},
    {"negative offset", 1024, {{0, 4, 4}}, kMax, 64, {}, 0, 0, kMax, -1, 100, 0, 100, true},
};

class ExtentRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ExtentRead, FillsTheBufferAndReportsWhatWasNotRead) {
    const ReadCase& c = GetParam();
    kvtest::TMemDisk disk(c.diskSectors);
    disk.failing = c.failingSectors;
    disk.open(false);
    TExtentList list(c.unitSize);
    for (const TExtent& r : c.runs) {
        ASSERT_TRUE(list.add(r.logical, r.physical, r.length)) << c.name;
    }
    // A case without a valid length leaves it unset, so the list's own default is tested as well.
    if (c.validLength != kMax) {
        list.setValidLength(c.validLength);
    }
    TExtentReader reader(&disk, c.base, c.low, c.high);
    // The filler makes a byte that the reader failed to write stand out, because everything not
    // read has to be zero.
    std::vector<uint8_t> buffer(static_cast<size_t>(c.count), 0xAB);
    const kv::TExtentReadResult result = reader.read(list, buffer.data(), c.count, c.offset);
    EXPECT_EQ(result.leading, c.leading) << c.name;
    EXPECT_EQ(result.missing, c.missing) << c.name;
    EXPECT_EQ(result.clean, c.clean) << c.name;
    EXPECT_EQ(buffer, expectedBytes(c, disk)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtentRead, ::testing::ValuesIn(kReadCases));

TEST(ExtentReader, ReadsLargeRunsInFewDiskRequests) {
    // 20 MiB in one run: more than the largest request, fewer than one
    // request per block.
    kvtest::TMemDisk disk(41100);
    disk.open(false);
    TExtentList list(4096);
    list.add(0, 10, 5120);
    TExtentReader reader(&disk, 0);
    std::vector<uint8_t> buffer(5120 * 4096);
    const kv::TExtentReadResult result =
        reader.read(list, buffer.data(), static_cast<int64_t>(buffer.size()), 0);
    EXPECT_TRUE(result.complete());
    EXPECT_EQ(buffer[0], disk.data[40960]);
    EXPECT_EQ(buffer.back(), disk.data[40960 + buffer.size() - 1]);
    EXPECT_LE(disk.reads.size(), 4u);
}

TEST(ExtentReader, WithoutADiskReadsNothing) {
    TExtentList list(512);
    list.add(0, 0, 1);
    TExtentReader reader(nullptr, 0);
    std::vector<uint8_t> buffer(512, 0xAB);
    const kv::TExtentReadResult result = reader.read(list, buffer.data(), 512, 0);
    EXPECT_EQ(result.missing, 512);
    // Even without a disk the buffer is cleared, so a caller does not find old contents in it.
    EXPECT_EQ(buffer, std::vector<uint8_t>(512, 0));
}

}  // namespace

namespace {

// A disk whose raw reads vouch for no block 60, with a reason of its own.
class TDoubtingDisk : public kvtest::TMemDisk {
public:
    using TMemDisk::TMemDisk;

protected:
    bool readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) override {
        // True for any request that includes block 60, such as blocks 56 to 63. The read then goes
        // on normally and succeeds, so the doubt is the only trace.
        if (startBlock <= 60 && 60 < startBlock + count) {
            noteReadDoubt(60, 1, "sectors could not be checked against parity", "may differ");
        }
        return TMemDisk::readBlocksImpl(count, buffer, startBlock);
    }
};

}  // namespace

// Blocks the disk handed back in doubt are placed in the file, in whatever
// run they lie, count as read, and are told once per cause.
TEST(ExtentReader, PlacesTheDiskDoubtsInTheFile) {
    TDoubtingDisk disk(200);
    // Blocks 11 and 12 lie in the second run, at 4096 + 3 * 512 = 5632, and block 41 in the first,
    // at 512. The text follows the order of the file, not of the disk. Block 60 is the fifth of
    // the third run and gives 8192 + 4 * 512 = 10240.
    disk.failing = {11, 12, 41};
    disk.open(false);
    TExtentList list(4096);  // units of 8 blocks
    list.add(0, 5, 1);       // file bytes 0..4095: blocks 40..47
    list.add(1, 1, 1);       // file bytes 4096..8191: blocks 8..15
    list.add(2, 7, 1);       // file bytes 8192..12287: blocks 56..63
    TExtentReader reader(&disk, 0);
    std::vector<uint8_t> buffer(12288);
    const kv::TExtentReadResult result = reader.read(list, buffer.data(), 12288, 0);
    EXPECT_TRUE(result.complete());
    EXPECT_EQ(result.leading, 12288);
    EXPECT_FALSE(result.clean);
    EXPECT_EQ(result.doubts.describe(),
              "3 sectors could not be read: bytes 512-1023, 5632-6655 are zeros; "
              "1 sector could not be checked against parity: bytes 10240-10751 may differ");

    // Read again from the middle, the doubts of the same places are not
    // counted twice.
    kv::TByteDoubts all = result.doubts;
    // This reads the second run alone and meets blocks 11 and 12 again. Added up blindly, the
    // three unreadable sectors would become five.
    all.addAll(reader.read(list, buffer.data(), 4096, 4096).doubts);
    EXPECT_EQ(all.describe(), result.doubts.describe());
}
