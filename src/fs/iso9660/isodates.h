// The two date forms of ISO 9660: the 7-byte binary date of a directory
// record and the 17-byte digit date of a volume descriptor. Both carry their
// offset from GMT in 15-minute units; the results are Unix seconds in UTC.
#pragma once

#include <cstdint>

namespace kv {

// Years since 1900, month, day, hour, minute, second, signed GMT offset.
// 0 when the fields do not make a date that 32-bit Unix seconds can hold.
uint32_t ISORecordDateToUnix(const uint8_t* date) noexcept;
// "YYYYMMDDhhmmsscc" in ASCII digits and the signed GMT offset; a group that
// is not a number counts as 0, the hundredths are not read. 0 when the
// fields make no date.
uint32_t ISOVolumeDateToUnix(const uint8_t* date) noexcept;

}  // namespace kv
