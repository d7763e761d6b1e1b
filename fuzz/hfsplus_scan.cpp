// The HFS+ analyser's lost-volumes and lost-files scans over a small hostile
// disk, with the volumes and the tree they rebuild walked like a save.
#include "support/fuzzscan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvfuzz::FuzzScan(kv::fsHFS, data, size, {kv::scanLostVolumes, kv::scanLostFiles});
    return 0;
}
