// The 32-byte directory entries of FAT: the tests that tell a plausible
// entry from garbage, the texts of short and long names, and the test that
// recognises a directory cluster among raw blocks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

// ---- Directory entries --------------------------------------------------------------

inline constexpr uint32_t FATDirEntrySize = 32;
inline constexpr uint8_t faFATReadOnly = 0x01;
inline constexpr uint8_t faFATHidden = 0x02;
inline constexpr uint8_t faFATSystem = 0x04;
inline constexpr uint8_t faFATVolume = 0x08;
inline constexpr uint8_t faFATDirectory = 0x10;
inline constexpr uint8_t faFATArchive = 0x20;
inline constexpr uint8_t faFATLongName = 0x0F;
inline constexpr uint8_t faFATReserved = 0xC0;

// Each test looks at one 32-byte entry.
bool hasNoReservedAttributes(const uint8_t* entry);
bool isLFNEntry(const uint8_t* entry);
// A deleted entry: first byte 0xE5. (0x05 stands for a live name that
// begins with the byte 0xE5.)
bool isDeletedEntry(const uint8_t* entry);
bool isValidShortName(const uint8_t* entry, uint32_t& blanks);
// 0 when the entry's times and dates are plausible, else the code of the
// first fault (1-5 write time and date, 7-11 creation, 12-13 last access).
uint32_t checkEntryDateTime(const uint8_t* entry);
// The first cluster is below maxCluster; false when maxCluster is 0.
bool isClusterInRange(const uint8_t* entry, int64_t maxCluster);
// The 13 characters of a long-name entry are text: no "?" and no unpaired
// surrogate (a half of a pair split between two entries is accepted).
bool isValidLFNEntry(const uint8_t* entry);
// The first cluster of an entry (high word x 65536 + low word).
uint32_t entryFirstCluster(const uint8_t* entry);

// The 11 name bytes without blanks and 0 bytes, with a dot before the
// extension when withDot; bytes below 0x20 become "_", and so does a first
// character 0xE5 or 0x05.
std::string ShortNameToText(const uint8_t* name11, bool withDot);
// The UTF-16 units (little-endian bytes) of one long-name entry, each of its
// three groups ending at its first 0xFFFF unit. The name ends at its first
// 0x0000 unit: the text then ends with that unit, so that FATLongName cuts
// the whole gathered name there.
std::string LFNEntryToText(const uint8_t* entry);
uint8_t LFNChecksum(const uint8_t* name11);

// The byte 12 flags of a short entry by which Windows NT and later, Linux
// and mtools keep an all-lower-case base name or extension in the short
// entry alone.
inline constexpr uint8_t FATLowerCaseBase = 0x08;
inline constexpr uint8_t FATLowerCaseExtension = 0x10;

// The name of a short entry as items show it: the short name (with a dot
// unless it is a volume label), with the letters of the parts that the
// lower-case flags mark in lower case, from code page 850, in UTF-8,
// sanitised. madeValid tells whether sanitising changed the name.
std::string FATShortEntryName(const uint8_t* entry, bool* madeValid = nullptr);
// Text of code page 850 (a short name or a boot-sector label) as items show
// it: in UTF-8, sanitised.
std::string FATNameFromOEM(const std::string& oemText, bool* madeValid = nullptr);
// A gathered long name (UTF-16 little-endian bytes) as items show it, up to
// its first 0x0000 unit; "" when nothing is left.
std::string FATLongName(std::string_view utf16, bool* madeValid = nullptr);
// Unix seconds of an entry's DOS date and time; 0 when the date word is 0
// (no date was stored).
uint32_t FATDateTimeToUnix(uint16_t date, uint16_t time);

// The first two entries of the buffer (64 bytes) are the "." and ".."
// entries of a folder.
bool isDotDirStart(const uint8_t* buffer);
bool getDotEntryClusters(const uint8_t* buffer, uint32_t& dotCluster, uint32_t& dotDotCluster);

// 0 in the low byte when the buffer looks like directory entries, else a
// fault code (1 long-name cluster field, 2 long-name text, 3 short name,
// 4 date or time, 5 cluster, 6 reserved attributes, 7 no entry at all); the
// upper bytes hold the index of the faulty entry.
uint32_t checkDirCluster(const uint8_t* buffer, uint32_t size, int64_t maxCluster);
// Whether the buffer holds entries before its end entry and none of them is
// valid: bytes that are no directory.
bool noEntryIsValid(const uint8_t* buffer, uint32_t size, int64_t maxCluster);

// Whether the first eight bytes of a FAT copy hold what every formatter
// writes there: the media byte and end marks in its first two entries.
bool fatHeadLooksRight(const uint8_t* head8, uint8_t media, bool fat32);

}  // namespace kv
