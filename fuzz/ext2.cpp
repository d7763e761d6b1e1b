// The ext2/ext3 reader on a hostile disk: mount, list the whole tree, read
// every file as a save would. The scans have their own target (ext2_scan).
#include "support/fuzzfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return kvfuzz::FuzzFileSystem(kv::fsEXT2, data, size);
}
