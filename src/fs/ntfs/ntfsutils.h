// Helpers of the NTFS reader that need no object: the bound test every record
// parser goes through, the boot-sector and system-file-name tests, the
// update-sequence fixups shared by FILE records and INDX blocks. Fields are
// read through foundation/byteorder.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kv {

// True when both pointers are set, inner >= outer and the innerLength bytes
// at inner end no later than the outerLength bytes at outer. Computed on
// distances, so no sum can wrap.
bool IsInsideRange(const void* inner, const void* outer, uint64_t innerLength,
                   uint64_t outerLength);

// The 512 bytes of a boot sector: 0x55 0xAA at 510, 0xEB at 0, a sector size
// of 512, 1024, 2048, 4096 or 8192 at 11, and the OEM id "NTFS    " at 3.
bool IsNTFSBootSector(const uint8_t* buffer);

// The lower-cased names of the NTFS system files, in the order NTFS numbers
// most of them.
inline constexpr int kNtfsSystemFileNameCount = 18;
extern const char* const NtfsSystemFileNames[kNtfsSystemFileNameCount];

// Names that start with "$" or "." and, lower-cased, start with "$txf" or are
// one of NtfsSystemFileNames.
bool IsNTFSSystemFileName(std::string_view name);

inline int64_t MakeInt64(uint32_t low, uint32_t high) {
    return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
}

// Applies the update sequence array of a FILE record or INDX block of
// recordSize bytes in place: the array (offset at 4, count at 6) is used only
// when it lies inside the record and its count is above 0; the count is cut
// to the record's sectors + 1. The last word of each 512-byte sector is
// replaced by its saved value without comparing it first. The block must be
// the caller's own copy: never a buffer that others read.
void ApplyUpdateSequence(uint8_t* record, size_t recordSize);

// Whether image (size bytes, its fixups not yet applied) is record number
// mftNo of a $MFT with records of size bytes: its signature is "FILE", its
// allocated size is size, every sector ends with the update sequence number
// and, where the record holds it, its own number is mftNo.
bool IsRecordNumbered(const uint8_t* image, uint32_t size, int64_t mftNo);

// The low 48 bits of an MFT reference: the record number.
inline constexpr uint64_t kMFTRefMask = 0xFFFFFFFFFFFFULL;
inline int64_t MFTRefToNo(uint64_t reference) {
    return static_cast<int64_t>(reference & kMFTRefMask);
}

}  // namespace kv
