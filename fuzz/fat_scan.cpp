// The FAT analyser's scans over a small hostile disk: deleted files (on the
// volume the disk mounts as), lost volumes (boot sectors) and lost files
// (directory clusters), each walked like a save afterwards.
// Under 200 runs per CPU-second: a whole scan of a 256 KiB disk (and automount), then a walk.
#include "support/fuzzscan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvfuzz::FuzzScan(kv::fsFAT, data, size,
                     {kv::scanDeletedFiles, kv::scanLostVolumes, kv::scanLostFiles});
    return 0;
}
