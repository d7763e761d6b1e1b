// The body of the file-system targets: the input is a sparse disk (see
// fuzzdisk.h) that one reader mounts, lists and reads whole.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "fuzzdisk.h"
#include "fuzzenv.h"
#include "fuzztree.h"

namespace kvfuzz {

// Large enough for every fixture volume, small enough that a reader that
// walks its whole table on a hostile size stays quick.
inline constexpr uint64_t kFileSystemDiskLimit = 128ull << 20;

inline int FuzzFileSystem(kv::TFileSystemType type, const uint8_t* data, size_t size) {
    InitFuzzProcess();
    TFuzzDisk disk(data, size, kFileSystemDiskLimit);
    MountAndWalk(&disk, type);
    return 0;
}

// One scan of the engine for one file system over the disk, on this thread,
// then the tree it found walked and read as a save would.
inline void ScanAndWalk(TFuzzDisk& disk, kv::TFileSystemType type, kv::TScanType scan) {
    kv::TRecovery engine;
    if (!engine.setDisk(&disk)) {
        return;
    }
    engine.FScanType = scan;
    engine.FFileSystems = kv::fileSystemBit(type);
    engine.doScan();
    TWalkLimits limits;
    limits.maxItems = 5000;
    limits.maxBytesTotal = 8 << 20;
    if (engine.getRootItem() != nullptr) {
        WalkTree(engine.getRootItem(), limits);
    }
    engine.setDisk(nullptr);
}

}  // namespace kvfuzz
