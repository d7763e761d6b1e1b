/*
 * Turns raw SMART page bytes into attribute values, pairing the two pages by slot position and not
 * by attribute number. Reads are bounded by the lengths passed in, so a short page gives fewer
 * entries or zero thresholds instead of an error.
 */
#include "disks/smartattrs.h"

#include "foundation/byteorder.h"

namespace kv {

uint16_t SmartPageRevision(const uint8_t* page, size_t length) {
    return page != nullptr && length >= 2 ? GetLE16(page) : 0;
}

std::vector<TSmartAttrValue> DecodeSmartAttributes(const uint8_t* data, size_t dataLength,
                                                   const uint8_t* thresholds,
                                                   size_t thresholdLength) {
    std::vector<TSmartAttrValue> values;
    if (data == nullptr) {
        return values;
    }
    for (size_t slot = 0; slot < SmartEntryCount; ++slot) {
        const size_t at = SmartFirstEntry + slot * SmartEntrySize;
        // Slot 29 starts at 2 + 29 * 12 = 350 and needs 362 bytes. Once one slot does not fit, no
        // later one can, so the loop ends.
        if (at + SmartEntrySize > dataLength) {
            break;
        }
        const uint8_t* entry = data + at;
        if (entry[0] == 0) {
            continue;
        }
        TSmartAttrValue value;
        value.id = entry[0];
        value.flags = GetLE16(entry + 1);
        value.current = entry[3];
        value.worst = entry[4];
        // Six bytes: the low 32 bits, then the high 16.
        value.raw = GetLE32(entry + 5) | (static_cast<uint64_t>(GetLE16(entry + 9)) << 32);
        if (thresholds != nullptr && at + 2 <= thresholdLength) {
            value.threshold = thresholds[at + 1];
        }
        values.push_back(value);
    }
    return values;
}

}  // namespace kv
