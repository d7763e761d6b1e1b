// The checks that decide whether a disk's GUID partition table is taken: a
// header (the primary at LBA 1, else the backup at the disk's last LBA) that
// passes its CRC, and a protective MBR entry (type 0xEE) in sector 0. A header
// is only a signature and a few numbers; without these checks a stale header
// left by an earlier table would hide the MBR that replaced it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kv {

class TDisk;

// CRC-32 as UEFI computes it (IEEE 802.3, reflected, initial and final value
// 0xFFFFFFFF).
uint32_t GPTCrc32(const uint8_t* data, size_t size);

// The fields of a GPT header that the parser uses.
struct TGPTHeader {
    uint64_t myLBA = 0;
    uint64_t entryLBA = 0;
    uint32_t entryCount = 0;
    uint32_t entrySize = 0;
    uint32_t entryArrayCrc = 0;
};

// What a header read at an LBA turned out to be.
enum class TGPTHeaderCheck {
    Valid,
    Unreadable,    // the sector could not be read
    NoSignature,   // no "EFI PART"
    BadSize,       // header size outside 92 .. one sector
    BadCrc,        // the header CRC does not fit
    BadLocation,   // the header says it lies elsewhere
    BadEntrySize,  // entries of fewer than 128 bytes or not a multiple of 8
};

const char* GPTHeaderCheckText(TGPTHeaderCheck check);

// Reads the header at lba (in table sectors of sectorSize bytes) and checks
// its signature, size, CRC, own position and entry size.
TGPTHeaderCheck ReadGPTHeader(TDisk* disk, uint64_t lba, uint64_t sectorSize, TGPTHeader& header);

// True when sector 0 holds an MBR (0x55 0xAA) with an entry of type 0xEE.
bool HasProtectiveMBR(TDisk* disk);

// Whether the header's entry array passes the CRC the header gives; arrays
// beyond kMaxCheckedEntryArray bytes, and arrays that cannot be read, count
// as unknown.
enum class TGPTEntryCheck { Valid, BadCrc, Unknown };
inline constexpr uint64_t kMaxCheckedEntryArray = 1 << 20;
TGPTEntryCheck CheckGPTEntryArray(TDisk* disk, const TGPTHeader& header, uint64_t sectorSize);

}  // namespace kv
