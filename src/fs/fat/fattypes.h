// The kinds of FAT file system and their display texts, shared by the FAT
// reader, the disk information window and the lost-volume scans.
#pragma once

#include <cstdint>

namespace kv {

enum TFatType : int32_t {
    FATnone = 0,
    FAT12 = 1,
    FAT16 = 2,
    FAT32 = 3,
};
inline constexpr int FatTypeCount = 4;

// "FAT n/a", "FAT12", "FAT16", "FAT32", indexed by TFatType.
extern const char* const FATTypeNames[FatTypeCount];
// The display text of a type; "FAT n/a" for a value outside the enumeration.
const char* FATTypeName(TFatType type);

}  // namespace kv
