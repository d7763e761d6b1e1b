/*
 * Reads GPT structures from a disk and reports whether they are consistent. ReadGPTHeader checks
 * one header and fills a TGPTHeader, which CheckGPTEntryArray then uses to find and checksum the
 * entry array; both rely on GPTCrc32. HasProtectiveMBR looks at sector 0 independently of them.
 * Nothing is kept between calls except the CRC table.
 */
#include "disks/gptheader.h"

#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "disks/disks.h"
#include "foundation/byteorder.h"

namespace kv {

namespace {

constexpr size_t kSectorSize = 512;
constexpr uint32_t kMinHeaderSize = 92;
constexpr uint32_t kMinEntrySize = 128;
constexpr uint8_t kProtectiveType = 0xEE;

// Entry n is the CRC register after the eight bits of byte n are shifted out. For n = 128 the set
// bit reaches the low end after seven shifts, so the eighth step yields 0xEDB88320.
std::array<uint32_t, 256> makeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[n] = c;
    }
    return table;
}

uint32_t crcUpdate(uint32_t crc, const uint8_t* data, size_t size) {
    static const std::array<uint32_t, 256> table = makeCrcTable();
    for (size_t i = 0; i < size; ++i) {
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    }
    return crc;
}

}  // namespace

// Empty input gives 0, because the two inversions cancel.
uint32_t GPTCrc32(const uint8_t* data, size_t size) {
    return crcUpdate(0xFFFFFFFFu, data, size) ^ 0xFFFFFFFFu;
}

const char* GPTHeaderCheckText(TGPTHeaderCheck check) {
    switch (check) {
        case TGPTHeaderCheck::Valid:
            return "valid";
        case TGPTHeaderCheck::Unreadable:
            return "unreadable";
        case TGPTHeaderCheck::NoSignature:
            return "without signature";
        case TGPTHeaderCheck::BadSize:
            return "of invalid size";
        case TGPTHeaderCheck::BadCrc:
            return "failing its CRC";
        case TGPTHeaderCheck::BadLocation:
            return "claiming another position";
        case TGPTHeaderCheck::BadEntrySize:
            return "with an invalid entry size";
    }
    return "";
}

// The fields of header are filled once the CRC has passed: BadLocation and BadEntrySize leave them
// set, the earlier failures leave header untouched.
TGPTHeaderCheck ReadGPTHeader(TDisk* disk, uint64_t lba, uint64_t sectorSize, TGPTHeader& header) {
    if (sectorSize < kSectorSize || lba > std::numeric_limits<uint64_t>::max() / sectorSize) {
        return TGPTHeaderCheck::Unreadable;
    }
    std::vector<uint8_t> sector(sectorSize);
    if (!disk->read(sector.size(), sector.data(), lba * sectorSize)) {
        return TGPTHeaderCheck::Unreadable;
    }
    if (std::memcmp(sector.data(), "EFI PART", 8) != 0) {
        return TGPTHeaderCheck::NoSignature;
    }
    const uint32_t size = GetLE32(sector.data() + 12);
    // The lower bound covers the last field used, bytes 88 to 91; the upper one keeps the CRC
    // inside the buffer.
    if (size < kMinHeaderSize || size > sectorSize) {
        return TGPTHeaderCheck::BadSize;
    }
    const uint32_t stored = GetLE32(sector.data() + 16);
    std::memset(sector.data() + 16, 0, 4);  // the CRC counts its own field as zero
    if (GPTCrc32(sector.data(), size) != stored) {
        return TGPTHeaderCheck::BadCrc;
    }
    header.myLBA = GetLE64(sector.data() + 24);
    header.entryLBA = GetLE64(sector.data() + 72);
    header.entryCount = GetLE32(sector.data() + 80);
    header.entrySize = GetLE32(sector.data() + 84);
    header.entryArrayCrc = GetLE32(sector.data() + 88);
    // A matching CRC does not prove the place: an intact header that names LBA 1 but was read at
    // another LBA is refused here.
    if (header.myLBA != lba) {
        return TGPTHeaderCheck::BadLocation;
    }
    // A smaller stride would read overlapping entries (size 0: the same one
    // over and over); a real table never has one.
    if (header.entrySize < kMinEntrySize || header.entrySize % 8 != 0) {
        return TGPTHeaderCheck::BadEntrySize;
    }
    return TGPTHeaderCheck::Valid;
}

bool HasProtectiveMBR(TDisk* disk) {
    uint8_t sector[kSectorSize] = {};
    if (!disk->read(sizeof(sector), sector, 0) || sector[510] != 0x55 || sector[511] != 0xAA) {
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        // The type bytes lie at 450, 466, 482 and 498; a match in one slot is enough.
        if (sector[446 + 16 * i + 4] == kProtectiveType) {
            return true;
        }
    }
    return false;
}

TGPTEntryCheck CheckGPTEntryArray(TDisk* disk, const TGPTHeader& header, uint64_t sectorSize) {
    // Widening first keeps the product of two 32-bit values from wrapping. 128 entries of 128
    // bytes make 16384 bytes, well under the limit.
    const uint64_t bytes = uint64_t{header.entryCount} * header.entrySize;
    // The size limit comes before the allocation, as the count is read from disk. Halving the LBA
    // bound leaves room for the array's length beyond its start offset. sectorSize must not be
    // zero.
    if (bytes > kMaxCheckedEntryArray ||
        header.entryLBA > std::numeric_limits<uint64_t>::max() / sectorSize / 2) {
        return TGPTEntryCheck::Unknown;
    }
    std::vector<uint8_t> array(bytes);
    if (bytes > 0 && !disk->read(array.size(), array.data(), header.entryLBA * sectorSize)) {
        return TGPTEntryCheck::Unknown;
    }
    return GPTCrc32(array.data(), array.size()) == header.entryArrayCrc ? TGPTEntryCheck::Valid
                                                                        : TGPTEntryCheck::BadCrc;
}

}  // namespace kv
