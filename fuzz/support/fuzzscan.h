// The body of the scan targets: the engine's deleted-files, lost-volumes or
// lost-files scan with one file system's analyser over a small sparse disk
// (see fuzzdisk.h), then the tree the scan built walked and read as a save
// would.
//
// The disk's first byte keeps its block size in bits 0-1; the scan targets
// read their choices from the bits above, so that every disk seed is also a
// scan seed (with the first choice of each):
//   bits 2-3  the scan: index into the target's list (modulo its length)
//   bit  4    automatic block-offset detection before the scan
//   bit  5    the other setting of the scan switches the analysers read
//             (quick scan, only root items, deleted files in a lost-files
//             scan, FAT reverse lookup table)
//   bits 6-7  the scan range: the whole disk, its first 64 KiB, all but its
//             first 64 KiB, or 64 KiB .. 192 KiB
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "engine/params.h"
#include "engine/recoverymounter.h"

namespace kv {
class TRecovery;
}  // namespace kv

namespace kvfuzz {

// The scans read every block of the disk: a quarter megabyte keeps one input
// quick and still holds a small volume's metadata.
inline constexpr uint64_t kScanDiskLimit = 256ull << 10;

// A scan that is not one of the engine's: the target does its own.
inline constexpr auto kTargetScan = static_cast<kv::TScanType>(-1);

struct TScanChoice {
    kv::TScanType scan = kv::scanLostVolumes;
    bool blockOffsetDetection = false;
    bool otherSwitches = false;
    uint32_t range = 0;
};

// The engine the scans run on (made on first use).
kv::TRecovery& ScanEngine();

TScanChoice ReadScanChoice(const uint8_t* data, size_t size,
                           std::initializer_list<kv::TScanType> scans);

// Runs the chosen engine scan for the file system over the input's disk (cut
// to kScanDiskLimit) and walks what it found. Returns the choice, so that a
// target can run its own scan for kTargetScan.
TScanChoice FuzzScan(kv::TFileSystemType type, const uint8_t* data, size_t size,
                     std::initializer_list<kv::TScanType> scans);

}  // namespace kvfuzz
