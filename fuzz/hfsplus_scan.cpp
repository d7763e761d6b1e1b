// The HFS+ analyser's lost-volumes and lost-files scans over a small hostile
// disk, with the volumes and the tree they rebuild walked like a save.
// Under 200 runs per CPU-second: a whole scan of a 256 KiB disk (and automount), then a walk.
#include "support/fuzzscan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvfuzz::FuzzScan(kv::fsHFS, data, size, {kv::scanLostVolumes, kv::scanLostFiles});
    return 0;
}
