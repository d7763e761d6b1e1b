// The HFS+/HFSX reader on a hostile disk: mount, list the whole tree, read every
// file as a save would; then the HFS+ analyser's lost-volumes and lost-files
// scans over the same disk, with the tree they rebuild walked the same way.
#include "engine/recovery.h"
#include "support/fuzzfs.h"

namespace {

// A scan reads every block and mounts every header it meets: the scanned
// disk stays small so that one input is quick.
constexpr uint64_t kScanDiskLimit = 4ull << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvfuzz::FuzzFileSystem(kv::fsHFS, data, size);
    kvfuzz::TFuzzDisk disk(data, size, kScanDiskLimit);
    kvfuzz::ScanAndWalk(disk, kv::fsHFS, kv::scanLostVolumes);
    kvfuzz::ScanAndWalk(disk, kv::fsHFS, kv::scanLostFiles);
    return 0;
}
