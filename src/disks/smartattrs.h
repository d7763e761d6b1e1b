// The attribute entries of the two SMART pages (READ DATA and READ
// THRESHOLDS) in the ATA layout: a 16-bit little-endian revision at bytes
// 0-1, then 30 entries of 12 bytes. A data entry holds the attribute number
// (0: empty slot), two flag bytes, the current and worst normalised values
// and a 48-bit little-endian raw value; the threshold entry at the same
// position holds the threshold in its byte 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv {

inline constexpr size_t SmartPageSize = 512;
inline constexpr size_t SmartEntryCount = 30;
inline constexpr size_t SmartEntrySize = 12;
inline constexpr size_t SmartFirstEntry = 2;

struct TSmartAttrValue {
    uint8_t id = 0;
    uint16_t flags = 0;
    uint8_t current = 0;
    uint8_t worst = 0;
    uint8_t threshold = 0;
    uint64_t raw = 0;
    // The current value lies above the threshold; equal is already bad.
    bool good() const { return current > threshold; }
};

// The 16-bit revision at the start of a page; 0 for a page shorter than two
// bytes.
uint16_t SmartPageRevision(const uint8_t* page, size_t length);

// The non-empty entries of the data page in slot order, with the threshold
// of the same slot (0 where the threshold page is shorter or absent). Slots
// that do not fit whole into the data page's length are left out.
std::vector<TSmartAttrValue> DecodeSmartAttributes(const uint8_t* data, size_t dataLength,
                                                   const uint8_t* thresholds,
                                                   size_t thresholdLength);

}  // namespace kv
