/*
 * Tests raw NTFS bytes before the reader relies on them and puts back the sector ends that NTFS
 * replaces on disk. IsInsideRange is the shared bound test, which ApplyUpdateSequence uses on the
 * update sequence array before copying from it. IsRecordNumbered needs a record whose fixups are
 * still in place, so it has to run before ApplyUpdateSequence on the same bytes. Nothing here
 * keeps state between calls.
 */
#include "fs/ntfs/ntfsutils.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "foundation/byteorder.h"

namespace kv {

const char* const NtfsSystemFileNames[kNtfsSystemFileNameCount] = {
    "$mft",    "$mftmirr", "$logfile", "$volume",     "$attrdef", ".",
    "$bitmap", "$boot",    "$badclus", "$secure",     "$upcase",  "$extend",
    "$quota",  "$objid",   "$reparse", "$rmmetadata", "$repair",  "$tops"};

bool IsInsideRange(const void* inner, const void* outer, uint64_t innerLength,
                   uint64_t outerLength) {
    if (inner == nullptr || outer == nullptr) {
        return false;
    }
    const auto in = reinterpret_cast<uintptr_t>(inner);
    const auto out = reinterpret_cast<uintptr_t>(outer);
    // Without this test the unsigned subtraction would wrap. With an outer length of 1024 and a
    // distance of 1000, 24 bytes still fit and 25 do not.
    if (in < out) {
        return false;
    }
    const uint64_t distance = in - out;
    return distance <= outerLength && innerLength <= outerLength - distance;
}

bool IsNTFSBootSector(const uint8_t* buffer) {
    if (buffer == nullptr || buffer[510] != 0x55 || buffer[511] != 0xAA || buffer[0] != 0xEB) {
        return false;
    }
    switch (GetLE16(buffer + 11)) {
        case 512:
        case 1024:
        case 2048:
        case 4096:
        case 8192:
            break;
        default:
            return false;
    }
    // The OEM id read as text up to its first 0 byte.
    const char* oem = reinterpret_cast<const char*>(buffer + 3);
    // The length is bounded by the 8-byte field, so an id without a 0 byte does not run on into
    // the sector size at 11.
    const size_t length = std::find(oem, oem + 8, '\0') - oem;
    return std::string_view(oem, length) == "NTFS    ";
}

bool IsNTFSSystemFileName(std::string_view name) {
    if (name.empty() || (name[0] != '$' && name[0] != '.')) {
        return false;
    }
    std::string lower(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    // "$TxfLog" passes by this prefix. Other names must match a table entry whole, so "." passes
    // and ".profile" does not.
    if (lower.starts_with("$txf")) {
        return true;
    }
    return std::find(std::begin(NtfsSystemFileNames), std::end(NtfsSystemFileNames), lower) !=
           std::end(NtfsSystemFileNames);
}

void ApplyUpdateSequence(uint8_t* record, size_t recordSize) {
    if (record == nullptr || recordSize < 8) {
        return;
    }
    const uint8_t* usa = record + GetLE16(record + 4);
    const uint64_t n = std::min<uint64_t>(GetLE16(record + 6), recordSize / 512 + 1);
    if (n == 0 || !IsInsideRange(usa, record, 2 * n, recordSize)) {
        return;
    }
    // Entry 0 is the sequence number itself. In a 1024-byte record n is at most 3: entry 1 goes to
    // offset 510, entry 2 to 1022.
    for (uint64_t i = 1; i < n; ++i) {
        // n is at most sectors + 1, so sector i - 1 lies inside the record.
        std::memcpy(record + 512 * (i - 1) + 510, usa + 2 * i, 2);
    }
}

bool IsRecordNumbered(const uint8_t* image, uint32_t size, int64_t mftNo) {
    // Header fields of a FILE record; records whose update sequence starts
    // at kUsaWithNumber or later carry their own number.
    constexpr size_t kUsaOffset = 0x04;
    constexpr size_t kUsaCount = 0x06;
    constexpr size_t kAllocated = 0x1C;
    constexpr size_t kRecordNumber = 0x2C;
    constexpr uint16_t kUsaWithNumber = 0x30;
    if (image == nullptr || size < kUsaWithNumber || std::memcmp(image, "FILE", 4) != 0 ||
        GetLE32(image + kAllocated) != size) {
        return false;
    }
    const uint16_t usa = GetLE16(image + kUsaOffset);
    const uint16_t count = GetLE16(image + kUsaCount);
    // A 1024-byte record needs a count of exactly 3, the number plus one word for each of two
    // sectors.
    if (count != size / 512 + 1 || usa < kRecordNumber || usa + 2u * count > size) {
        return false;
    }
    for (uint16_t i = 1; i < count; ++i) {
        if (GetLE16(image + 512 * i - 2) != GetLE16(image + usa)) {
            return false;
        }
    }
    return usa < kUsaWithNumber || GetLE32(image + kRecordNumber) == mftNo;
}

}  // namespace kv
