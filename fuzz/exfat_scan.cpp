// The exFAT analyser's scans over a small hostile disk: deleted files (on the
// volume the disk mounts as), lost volumes and lost files, each walked like a
// save afterwards.
#include "support/fuzzscan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvfuzz::FuzzScan(kv::fsExFAT, data, size,
                     {kv::scanDeletedFiles, kv::scanLostVolumes, kv::scanLostFiles});
    return 0;
}
