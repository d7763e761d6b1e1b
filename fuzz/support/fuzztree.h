// Walks a mounted volume's tree the way the program's views and its save do:
// loads every folder, asks every item for its texts and dates, and reads
// every file's content in the save's chunks, then runs the post-save step on
// a scratch file. Limits keep one input quick whatever sizes the medium
// claims. While the disks trace their reads (KV_FUZZ_READ_TRACE), files'
// contents are left unread.
#pragma once

#include <cstdint>

namespace kv {
class TDisk;
class TVolumeItem;
}  // namespace kv

namespace kvfuzz {

struct TWalkLimits {
    int32_t maxDepth = 64;
    int64_t maxItems = 20000;
    int64_t maxBytesPerFile = 1 << 20;
    int64_t maxBytesTotal = 16 << 20;
    int32_t maxPostSaves = 64;
};

// Walks the tree below root (root included).
void WalkTree(kv::TVolumeItem* root, const TWalkLimits& limits = {});

// Mounts the disk with every registered reader in the program's order (or
// only with the one type given, when type >= 0) and walks the tree of the
// volume mounted, told as for a save (TVolume::saveCountStarts).
void MountAndWalk(kv::TDisk* disk, int32_t type, const TWalkLimits& limits = {});

}  // namespace kvfuzz
