// The ISO 9660 reader (with Joliet, and zisofs-compressed files decoded) on
// a hostile disk: mount, list the whole tree, read every file as a save
// would.
#include "support/fuzzfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return kvfuzz::FuzzFileSystem(kv::fsISO, data, size);
}
