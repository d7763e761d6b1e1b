// The NTFS reader on a hostile disk: mount, list the whole tree, read every
// file as a save would. The scans have their own target (ntfs_scan).
// Under 200 runs per CPU-second: half a run is libFuzzer's (~19,000 features), half a full walk.
#include "support/fuzzfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return kvfuzz::FuzzFileSystem(kv::fsNTFS, data, size);
}
