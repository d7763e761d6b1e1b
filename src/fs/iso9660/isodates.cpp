#include "fs/iso9660/isodates.h"

#include "foundation/datetimeext.h"

namespace kv {

namespace {

// Local time minus its offset east of GMT; 0 stays "no date".
uint32_t applyGMTOffset(uint32_t local, uint8_t offsetByte) {
    if (local == 0) {
        return 0;
    }
    const int64_t utc = static_cast<int64_t>(local) - static_cast<int8_t>(offsetByte) * 900LL;
    return utc > 0 && utc <= UINT32_MAX ? static_cast<uint32_t>(utc) : 0;
}

// Fields that make no moment give no date rather than one carried over into
// the next month or year.
uint32_t checkedParts(uint16_t year, uint16_t month, uint16_t day, uint16_t hour, uint16_t minute,
                      uint16_t second) {
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
        return 0;
    }
    return DateTimePartsToUnix(day, month, year, hour, minute, second);
}

uint16_t digits(const uint8_t* text, int count) {
    uint16_t value = 0;
    for (int i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return 0;
        }
        value = static_cast<uint16_t>(value * 10 + (text[i] - '0'));
    }
    return value;
}

}  // namespace

uint32_t ISORecordDateToUnix(const uint8_t* date) noexcept {
    const uint32_t local = checkedParts(static_cast<uint16_t>(1900 + date[0]), date[1], date[2],
                                        date[3], date[4], date[5]);
    return applyGMTOffset(local, date[6]);
}

uint32_t ISOVolumeDateToUnix(const uint8_t* date) noexcept {
    const uint32_t local =
        checkedParts(digits(date, 4), digits(date + 4, 2), digits(date + 6, 2), digits(date + 8, 2),
                     digits(date + 10, 2), digits(date + 12, 2));
    return applyGMTOffset(local, date[16]);
}

}  // namespace kv
