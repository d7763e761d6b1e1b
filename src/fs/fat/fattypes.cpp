/*
 * Gives a FAT type's display text, using the FATnone text for values outside the table.
 */
#include "fs/fat/fattypes.h"

namespace kv {

const char* const FATTypeNames[FatTypeCount] = {"FAT n/a", "FAT12", "FAT16", "FAT32"};

const char* FATTypeName(TFatType type) {
    const auto index = static_cast<int>(type);
    return index >= 0 && index < FatTypeCount ? FATTypeNames[index] : FATTypeNames[FATnone];
}

}  // namespace kv
