// Whether a ZIP member's data, as the file is read, gives the CRC-32 its
// directory entry states: stored data as it lies, deflated data inflated.
#pragma once

#include <cstdint>
#include <optional>

namespace kv {

class TFileBytes;

struct TZipMember {
    int64_t dataAt = 0;      // its data's first byte in the file
    int64_t compressed = 0;  // its data's length there
    int64_t size = 0;        // its length once inflated
    uint16_t method = 0;     // 0 stored, 8 deflated
    uint32_t crc = 0;
};

// Whether the member's CRC holds; none when it cannot be told (another
// method, data past the file's end, a member larger than the check reads).
std::optional<bool> zipMemberCrcHolds(TFileBytes& bytes, const TZipMember& member);

}  // namespace kv
