// The FAT reader on a hostile disk: mount, list the whole tree, read every
// file as a save would.
// Near 200 runs per CPU-second, under it when busy: a mount, the whole tree, every file read.
#include "support/fuzzfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return kvfuzz::FuzzFileSystem(kv::fsFAT, data, size);
}
