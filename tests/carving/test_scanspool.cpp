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
    // Small reads in turn, some across the pieces a small read takes of
    // the file at once (16 KiB), one nearly that long.
    for (int64_t at = 100000; at + 4000 <= 200000; at += 3999) {
        EXPECT_TRUE(ReadsBack(*spool, at, 4000)) << at;
    }
    EXPECT_TRUE(ReadsBack(*spool, 131000, 16383));
    EXPECT_TRUE(ReadsBack(*spool, 100000, 10));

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

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

// A switch for a read cache of 16 MiB: started by 4 MiB read far behind the
// scan within 64 MiB of it, weighed over 128 MiB.
TSpoolSwitch SmallCacheSwitch() {
    return TSpoolSwitch(TSpoolSwitch::TRule::forCache(16 * kMiB));
}

// Steps the scan a MiB at a time from from to to, the reads far behind it
// growing by perMiB a step; the place where the switch starts the spool,
// or -1.
int64_t StartsAt(TSpoolSwitch& spool, int64_t from, int64_t to, int64_t& far, int64_t perMiB) {
    for (int64_t at = from; at < to; at += kMiB) {
        far += perMiB;
        if (spool.starts(at, far)) {
            return at;
        }
    }
    return -1;
}

}  // namespace

TEST(CarvingScanSpool, StartsOnReadsFarBehindTheScanWithinAStretchOfIt) {
    struct TCase {
        const char* name;
        int64_t perMiB;    // far reads per MiB of the scan
        int64_t startsBy;  // -1: never
    };
    // Under 4 MiB in each 64 MiB never starts it, however long the scan
    // goes; 4 MiB read after one step and within 64 MiB of it does.
    const TCase cases[] = {
        {"thin", 3 * kMiB / 64, -1},
        {"dense", kMiB / 4, 16 * kMiB},
        {"at once", 5 * kMiB, kMiB},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TSpoolSwitch spool = SmallCacheSwitch();
        int64_t far = 0;
        EXPECT_EQ(StartsAt(spool, 0, 1024 * kMiB, far, c.perMiB), c.startsBy);
    }
}

TEST(CarvingScanSpool, StartsOnBlockMapsThatDoNotListTheBlockAfterTheirOwn) {
    struct TCase {
        const char* name;
        int maps;
        int inOrder;  // of them, those listing their next block
        bool starts;
    };
    const TCase cases[] = {
        {"in pieces", 64, 15, true},
        {"too few maps", 63, 0, false},
        {"a quarter in order", 64, 16, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TSpoolSwitch spool = SmallCacheSwitch();
        for (int m = 0; m < c.maps; ++m) {
            spool.noteMap(m < c.inOrder);
        }
        EXPECT_EQ(spool.starts(kMiB, 0), c.starts);
    }
}

TEST(CarvingScanSpool, StopsWhenLittleOfAWindowsKeepingIsReadBackAndStartsAgainOnlyOnReads) {
    TSpoolSwitch spool = SmallCacheSwitch();
    for (int m = 0; m < 64; ++m) {
        spool.noteMap(false);
    }
    ASSERT_TRUE(spool.starts(0, 0));
    // Kept 1 MiB a MiB of the scan, a quarter of it read back: kept on.
    // Then none read back: it stops once what the last window (128 MiB)
    // kept is read back less than an eighth, half a window on.
    int64_t kept = 0;
    int64_t back = 0;
    int64_t at = 0;
    for (; at < 512 * kMiB; at += kMiB) {
        kept += kMiB;
        back += kMiB / 4;
        ASSERT_FALSE(spool.stops(at, kept, back)) << at;
    }
    int64_t stoppedAt = -1;
    for (; at < 1024 * kMiB && stoppedAt < 0; at += kMiB) {
        kept += kMiB;
        stoppedAt = spool.stops(at, kept, back) ? at : -1;
    }
    EXPECT_GE(stoppedAt, 512 * kMiB + 64 * kMiB);
    EXPECT_LE(stoppedAt, 512 * kMiB + 66 * kMiB);
    // The maps that started it once do not again; reads far behind do.
    for (int m = 0; m < 64; ++m) {
        spool.noteMap(false);
    }
    int64_t far = 0;
    EXPECT_FALSE(spool.starts(at, far));
    EXPECT_EQ(StartsAt(spool, at + kMiB, at + 100 * kMiB, far, kMiB), at + 4 * kMiB);
}
