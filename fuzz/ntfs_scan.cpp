// The NTFS analyser's scans over a small hostile disk: deleted files (on the
// volume the disk mounts as), lost volumes and lost files (MFT records and
// index blocks rebuilt into a tree), each walked like a save afterwards.
// Under 200 runs per CPU-second: a whole scan of a 256 KiB disk (and automount), then a walk.
#include "support/fuzzscan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvfuzz::FuzzScan(kv::fsNTFS, data, size,
                     {kv::scanLostFiles, kv::scanLostVolumes, kv::scanDeletedFiles});
    return 0;
}
