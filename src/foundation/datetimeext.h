// Time stamps of the file systems turned into Unix seconds (unsigned 32-bit,
// 0 = unknown), and Unix seconds turned into display text. Everything is taken
// and shown as UTC; no time-zone conversion happens here. None of these
// functions raises.
//
// A "date-time" is a double counting days since 1899-12-30 00:00, the fraction
// being the time of day (day 25569 is 1970-01-01).
#pragma once

#include <cstdint>
#include <string>

namespace kv {

// The date-time of 1970-01-01 00:00:00.
inline constexpr double kUnixEpochDateTime = 25569.0;

// NTFS FILETIME (100 ns units since 1601-01-01 UTC); 0 before 1970.
uint32_t FileTimeToUnix(int64_t fileTime) noexcept;
// The same value; the NTFS records call this one.
uint32_t FileTimeToUnixWithBias(int64_t fileTime) noexcept;

// HFS+ time (seconds since 1904-01-01 UTC); 0 up to 1970-01-01 00:00:00.
uint32_t HFSTimeToUnix(uint32_t hfsTime) noexcept;

// DOS date and time words, taken as they are (no range test: a month or day of
// 0 carries over into the month before).
uint32_t DosDateTimeToUnix(uint16_t dosDate, uint16_t dosTime) noexcept;
// The same value; the FAT and exFAT readers call this one.
uint32_t DosLocalDateTimeToUnix(uint16_t dosDate, uint16_t dosTime) noexcept;

// Unix seconds of the given fields; 0 when the moment lies outside what 32-bit
// Unix seconds can hold (before 1970 or after 2106-02-07 06:28:15).
uint32_t DateTimePartsToUnix(uint16_t day, uint16_t month, uint16_t year, uint16_t hour,
                             uint16_t minute, uint16_t second) noexcept;

// The date-time of the fields without range tests (out-of-range values carry
// over); never below 0.
double EncodeDateTimeRaw(uint16_t year, uint16_t month, uint16_t day, uint16_t hour,
                         uint16_t minute, uint16_t second) noexcept;

// "N/A" for 0, else "d-m-yyyy hh:nn:ss" (the year always in four digits),
// the time left out when it is 00:00:00.
std::string UnixTimeToText(uint32_t unixSeconds) noexcept;

// The current UTC date-time with millisecond resolution.
double NowAsDateTime() noexcept;

}  // namespace kv
