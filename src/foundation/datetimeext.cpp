/*
 * Brings the time stamps of several file systems to unsigned 32-bit Unix seconds by shifting their
 * epoch, or, for separate calendar fields, by counting days. The DOS words are split into fields
 * and go through DateTimePartsToUnix, which relies on EncodeDateTimeRaw for the day count. Times
 * before 1970 end up as 0, the value that UnixTimeToText shows as "N/A". The functions share
 * constants but no state.
 */
#include "foundation/datetimeext.h"

#include <time.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "foundation/format.h"

namespace kv {

namespace {

constexpr int64_t kFileTimeTicksPerSecond = 10000000;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kFileTimeEpochOffset = 11644473600;
// Seconds from 1904-01-01 to 1970-01-01.
constexpr uint32_t kHFSEpochOffset = 2082844800;
constexpr int64_t kSecondsPerDay = 86400;

}  // namespace

uint32_t FileTimeToUnix(int64_t fileTime) noexcept {
    // The division drops the fraction of a second. 116444736000000000 ticks are 11644473600
    // seconds, which gives 0, the start of 1970.
    int64_t seconds = fileTime / kFileTimeTicksPerSecond - kFileTimeEpochOffset;
    if (seconds < 0) {
        seconds = 0;
    }
    return static_cast<uint32_t>(seconds);
}

uint32_t FileTimeToUnixWithBias(int64_t fileTime) noexcept {
    return FileTimeToUnix(fileTime);
}

uint32_t HFSTimeToUnix(uint32_t hfsTime) noexcept {
    return hfsTime > kHFSEpochOffset ? hfsTime - kHFSEpochOffset : 0;
}

// The date word 0x5A21 holds day 1, month 1 and year 45, so 2025-01-01. Seconds are stored in
// steps of two: a stored 29 means 58.
uint32_t DosDateTimeToUnix(uint16_t dosDate, uint16_t dosTime) noexcept {
    const auto day = static_cast<uint16_t>(dosDate & 0x1F);
    const auto month = static_cast<uint16_t>((dosDate >> 5) & 0x0F);
    const auto year = static_cast<uint16_t>((dosDate >> 9) + 1980);
    const auto hour = static_cast<uint16_t>(dosTime >> 11);
    const auto minute = static_cast<uint16_t>((dosTime >> 5) & 0x3F);
    const auto second = static_cast<uint16_t>((dosTime & 0x1F) * 2);
    return DateTimePartsToUnix(day, month, year, hour, minute, second);
}

uint32_t DosLocalDateTimeToUnix(uint16_t dosDate, uint16_t dosTime) noexcept {
    return DosDateTimeToUnix(dosDate, dosTime);
}

double EncodeDateTimeRaw(uint16_t year, uint16_t month, uint16_t day, uint16_t hour,
                         uint16_t minute, uint16_t second) noexcept {
    // Signed 64-bit throughout: year 0 with January or February steps back to
    // year -1 instead of wrapping to 65535, and every product fits.
    int64_t y = year;
    // Counts the year from March, so that a leap day falls at its end and the month lengths before
    // it follow one formula. January 1970 becomes month 10 of 1969; the terms below are then
    // 693960 + 25202 + 306 + 1 - 693900 = 25569. Month 0 becomes 9, December of the year before.
    int64_t m = month;
    if (m > 2) {
        m -= 3;
    } else {
        m += 9;
        y -= 1;
    }
    const int64_t c = y / 100;
    const int64_t ya = y - 100 * c;
    const int64_t days =
        (146097 * c) / 4 + (1461 * ya) / 4 + (153 * m + 2) / 5 + int64_t{day} - 693900;
    const double time = static_cast<double>(int64_t{hour} * 3600000 + int64_t{minute} * 60000 +
                                            int64_t{second} * 1000) /
                        86400000.0;
    const double result = static_cast<double>(days) + time;
    return result < 0 ? 0 : result;
}

uint32_t DateTimePartsToUnix(uint16_t day, uint16_t month, uint16_t year, uint16_t hour,
                             uint16_t minute, uint16_t second) noexcept {
    const double dateTime = EncodeDateTimeRaw(year, month, day, hour, minute, second);
    // A day fraction is seldom exact in a double, so the product can lie just below the whole
    // second; cutting it off instead of rounding would lose that second.
    const double seconds = std::round((dateTime - kUnixEpochDateTime) * kSecondsPerDay);
    // 0 means "unknown": a moment that 32-bit Unix seconds cannot hold must not
    // wrap around into some other, plausible-looking date.
    if (!(seconds >= 0) || seconds > std::numeric_limits<uint32_t>::max()) {
        return 0;
    }
    return static_cast<uint32_t>(seconds);
}

std::string UnixTimeToText(uint32_t unixSeconds) noexcept {
    if (unixSeconds == 0) {
        return "N/A";
    }
    // Formatting can raise, and an exception leaving a noexcept function would end the program.
    try {
        // Whole days and seconds in integers, so no second is lost to rounding.
        const int64_t secondOfDay = int64_t{unixSeconds} % kSecondsPerDay;
        const std::chrono::year_month_day date{
            std::chrono::sys_days{std::chrono::days{int64_t{unixSeconds} / kSecondsPerDay}}};
        const unsigned day = static_cast<unsigned>(date.day());
        const unsigned month = static_cast<unsigned>(date.month());
        const int year = static_cast<int>(date.year());

        std::string text = Format("%d-%d-%.4d", day, month, year);
        // 86399 gives "1-1-1970 23:59:59", while 86400 is a midnight and gives just "2-1-1970".
        if (secondOfDay != 0) {
            text += Format(" %.2d:%.2d:%.2d", secondOfDay / 3600, secondOfDay / 60 % 60,
                           secondOfDay % 60);
        }
        return text;
    } catch (...) {
        return "conv. error";
    }
}

double NowAsDateTime() noexcept {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t milliseconds = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    return kUnixEpochDateTime + static_cast<double>(milliseconds) / 86400000.0;
}

}  // namespace kv
