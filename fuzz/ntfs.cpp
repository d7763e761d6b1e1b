// The NTFS reader on a hostile disk: mount, list the whole tree, read every
// file as a save would; then the lost-volumes and lost-files scans of the
// NTFS analyser over the disk's first megabyte, with the volumes they found
// or rebuilt walked the same way.
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "support/fuzzfs.h"

namespace {

// A scan reads every block: the scanned disk stays small so that one input
// is quick.
constexpr uint64_t kScanDiskLimit = 1ull << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvfuzz::FuzzFileSystem(kv::fsNTFS, data, size);
    // Each scan on a disk of its own: the first adds lost partitions.
    for (const kv::TScanType scan : {kv::scanLostVolumes, kv::scanLostFiles}) {
        kvfuzz::TFuzzDisk disk(data, size, kScanDiskLimit);
        kvfuzz::ScanAndWalk(disk, kv::fsNTFS, scan);
    }
    return 0;
}
