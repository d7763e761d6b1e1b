// The spool that keeps disk bytes behind a carving scan in an unnamed file
// of the save destination: what it keeps, gives back and reads back.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "carving/scanspool.h"
#include "support/tempdir.h"

using namespace kv;

namespace {

// The disk's byte at place, as the tests keep it.
uint8_t DiskByte(int64_t place) {
    return static_cast<uint8_t>(place * 7 + place / 4093);
}

std::vector<uint8_t> DiskBytes(int64_t place, int64_t count) {
    std::vector<uint8_t> bytes;
    for (int64_t i = 0; i < count; ++i) {
        bytes.push_back(DiskByte(place + i));
    }
    return bytes;
}

void Keep(TScanSpool& spool, int64_t place, int64_t count) {
    const std::vector<uint8_t> bytes = DiskBytes(place, count);
    ASSERT_TRUE(spool.keep(place, bytes.data(), count));
}

// Whether every byte of [place, place + count) reads back as the disk's.
bool ReadsBack(const TScanSpool& spool, int64_t place, int64_t count) {
    std::vector<uint8_t> out(static_cast<size_t>(count));
    return spool.read(place, count, out.data()) && out == DiskBytes(place, count);
}

}  // namespace

TEST(CarvingScanSpool, KeepsGivesBackAndReadsTheDisksBytes) {
    kvtest::TTempDir dir;
    std::unique_ptr<TScanSpool> spool = TScanSpool::open(dir.path());
    if (!spool) {
        GTEST_SKIP() << "no unnamed file in " << dir.path();
    }
    // Three stretches, the second joining the first on the disk and in the
    // file, the third apart.
    Keep(*spool, 100000, 70000);
    Keep(*spool, 170000, 30000);
    Keep(*spool, 500000, 9000);
    EXPECT_EQ(spool->keptAt(100000), 100000);
    EXPECT_EQ(spool->keptAt(199999), 1);
    EXPECT_EQ(spool->keptAt(200000), 0);
    EXPECT_EQ(spool->nextKept(200000), 500000);
    EXPECT_TRUE(ReadsBack(*spool, 100000, 100000));
    EXPECT_TRUE(ReadsBack(*spool, 168000, 4000));  // across the join
    EXPECT_TRUE(ReadsBack(*spool, 500100, 100));
    EXPECT_FALSE(ReadsBack(*spool, 199000, 2000));  // past a stretch's end

    // Given back: the first stretch but a piece inside it, and a range
    // past the third.
    spool->forget(90000, 130001);
    spool->forget(150001, 210000);
    spool->forget(509000, 600000);
    EXPECT_EQ(spool->keptAt(130000), 0);
    EXPECT_EQ(spool->keptAt(130001), 20000);
    EXPECT_EQ(spool->keptAt(150001), 0);
    EXPECT_EQ(spool->nextKept(0), 130001);
    EXPECT_EQ(spool->nextKept(150001), 500000);
    EXPECT_TRUE(ReadsBack(*spool, 130001, 20000));
    EXPECT_TRUE(ReadsBack(*spool, 500000, 9000));

    // Bytes kept after others were given back read as the disk's.
    Keep(*spool, 300000, 12345);
    EXPECT_TRUE(ReadsBack(*spool, 300000, 12345));
    EXPECT_TRUE(ReadsBack(*spool, 130001, 20000));

    // Nothing kept: the file starts again.
    spool->forget(0, 1000000);
    EXPECT_EQ(spool->nextKept(0), -1);
    EXPECT_FALSE(ReadsBack(*spool, 300000, 1));
    Keep(*spool, 40000, 5000);
    EXPECT_TRUE(ReadsBack(*spool, 40000, 5000));
    EXPECT_EQ(spool->bytesKept(), 70000 + 30000 + 9000 + 12345 + 5000);
}
