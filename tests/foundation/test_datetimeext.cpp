/*
 * Checks date conversions: FILETIME, HFS, DOS and split fields to 32-bit Unix seconds, split
 * fields to a day count, and Unix seconds to text. The cases sit mainly at the edges of the
 * ranges. A result of 0 stands for an unknown time, which moments before 1970 or past UINT32_MAX
 * give instead of a wrapped date, and which the text form shows as N/A.
 */
#include "foundation/datetimeext.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <cstdint>

using namespace kv;

TEST(DateTimeExt, FileTimeToUnix) {
    EXPECT_EQ(FileTimeToUnix(116444736000000000), 0u);  // 1970-01-01
    EXPECT_EQ(FileTimeToUnix(0), 0u);
    EXPECT_EQ(FileTimeToUnix(-1), 0u);
    EXPECT_EQ(FileTimeToUnix(INT64_MIN), 0u);
    // FILETIME counts steps of 100 ns, so (130240000000000000 - 116444736000000000) / 10000000 =
    // 1379526400.
    EXPECT_EQ(FileTimeToUnix(130240000000000000), 1379526400u);
    EXPECT_EQ(FileTimeToUnix(116444736019999999), 1u);  // truncates to whole seconds
    EXPECT_EQ(FileTimeToUnixWithBias(130240000000000000), 1379526400u);
}

TEST(DateTimeExt, HFSTimeToUnix) {
    // HFS counts seconds from 1904; 2082844800 of them lie before 1970 and are subtracted, with
    // smaller inputs clamped to 0.
    EXPECT_EQ(HFSTimeToUnix(2082844800u), 0u);
    EXPECT_EQ(HFSTimeToUnix(2082844801u), 1u);
    EXPECT_EQ(HFSTimeToUnix(0), 0u);
    EXPECT_EQ(HFSTimeToUnix(UINT32_MAX), UINT32_MAX - 2082844800u);
}

TEST(DateTimeExt, DosDateTimeToUnix) {
    // 0x4333 splits into year 33 (from 1980), month 9, day 19; 0x70B0 into hour 14, minute 5 and
    // 16 two-second units, hence 32 seconds.
    EXPECT_EQ(DosDateTimeToUnix(0x4333, 0x70B0), 1379599532u);  // 2013-09-19 14:05:32
    EXPECT_EQ(DosLocalDateTimeToUnix(0x4333, 0x70B0), 1379599532u);
    // Month 0 is December 1979 and day 0 the day before its first, so 1979-11-30: 32 days, or
    // 2764800 seconds, before 1980-01-01.
    EXPECT_EQ(DosDateTimeToUnix(0, 0), 312768000u);       // month 0, day 0 carry over
    EXPECT_EQ(DosDateTimeToUnix(0x0021, 0), 315532800u);  // 1980-01-01
    // Every even second of a day stays exact.
    for (uint16_t s2 = 0; s2 < 30; ++s2) {
        for (uint16_t minute : {0, 59}) {
            const auto time = static_cast<uint16_t>((23 << 11) | (minute << 5) | s2);
            // The date part is a whole number of days, so the remainder is the time alone: 23:59
            // with s2 = 29 gives 82800 + 3540 + 58 = 86398.
            EXPECT_EQ(DosDateTimeToUnix(0x4333, time) % 86400, 23u * 3600 + minute * 60u + s2 * 2u);
        }
    }
    // Year 2107 (the top of the DOS range) lies past what 32 bits hold.
    EXPECT_EQ(DosDateTimeToUnix(0xFF21, 0), 0u);
}

TEST(DateTimeExt, EncodeDateTimeRaw) {
    EXPECT_DOUBLE_EQ(EncodeDateTimeRaw(1970, 1, 1, 0, 0, 0), 25569.0);
    EXPECT_DOUBLE_EQ(EncodeDateTimeRaw(1899, 12, 30, 12, 0, 0), 0.5);
    EXPECT_DOUBLE_EQ(EncodeDateTimeRaw(2000, 3, 1, 6, 0, 0), 36586.25);
    // Out-of-range fields carry over.
    EXPECT_DOUBLE_EQ(EncodeDateTimeRaw(2013, 13, 1, 0, 0, 0),
                     EncodeDateTimeRaw(2014, 1, 1, 0, 0, 0));
    EXPECT_DOUBLE_EQ(EncodeDateTimeRaw(2013, 3, 0, 0, 0, 0),
                     EncodeDateTimeRaw(2013, 2, 28, 0, 0, 0));
    // Before 1899-12-30, and year 0 in January, give 0 instead of wrapping.
    EXPECT_EQ(EncodeDateTimeRaw(1800, 1, 1, 0, 0, 0), 0.0);
    EXPECT_EQ(EncodeDateTimeRaw(0, 1, 1, 0, 0, 0), 0.0);
}

TEST(DateTimeExt, DateTimePartsToUnixRange) {
    EXPECT_EQ(DateTimePartsToUnix(19, 9, 2013, 14, 5, 32), 1379599532u);
    EXPECT_EQ(DateTimePartsToUnix(1, 1, 1970, 0, 0, 1), 1u);
    EXPECT_EQ(DateTimePartsToUnix(7, 2, 2106, 6, 28, 15), UINT32_MAX);
    // Outside 32-bit Unix seconds: unknown (0), not a wrapped date.
    EXPECT_EQ(DateTimePartsToUnix(7, 2, 2106, 6, 28, 16), 0u);
    EXPECT_EQ(DateTimePartsToUnix(31, 12, 1969, 23, 59, 59), 0u);
    EXPECT_EQ(DateTimePartsToUnix(1, 1, 1900, 0, 0, 0), 0u);
    EXPECT_EQ(DateTimePartsToUnix(0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(DateTimePartsToUnix(1, 1, 2155, 0, 0, 0), 0u);  // ISO 9660's last year
}

TEST(DateTimeExt, UnixTimeToText) {
    EXPECT_EQ(UnixTimeToText(0), "N/A");
    EXPECT_EQ(UnixTimeToText(1379599532), "19-9-2013 14:05:32");
    EXPECT_EQ(UnixTimeToText(1379548800), "19-9-2013");  // midnight: no time part
    EXPECT_EQ(UnixTimeToText(1), "1-1-1970 00:00:01");
    EXPECT_EQ(UnixTimeToText(1104541261), "1-1-2005 01:01:01");
    EXPECT_EQ(UnixTimeToText(UINT32_MAX), "7-2-2106 06:28:15");
    EXPECT_EQ(UnixTimeToText(951782400), "29-2-2000");  // leap day of 2000
}

TEST(DateTimeExt, NowAsDateTimeMatchesSystemClock) {
    timeval before{};
    gettimeofday(&before, nullptr);
    const double now = NowAsDateTime();
    timeval after{};
    gettimeofday(&after, nullptr);
    // The integer division cuts microseconds to whole milliseconds. The upper bound is cut the
    // same way, so NowAsDateTime must not keep a finer fraction or it could pass it.
    const double lo = 25569 + (before.tv_sec * 1000.0 + before.tv_usec / 1000) / 86400000.0;
    const double hi = 25569 + (after.tv_sec * 1000.0 + after.tv_usec / 1000) / 86400000.0;
    EXPECT_GE(now, lo);
    EXPECT_LE(now, hi);
}
