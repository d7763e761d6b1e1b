// The NTFS reader on a hostile disk: mount, list the whole tree, read every
// file as a save would; then the lost-volumes and lost-files scans of the
// NTFS analyser over the disk's first megabyte, with the volumes they found
// or rebuilt walked the same way.
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "support/fuzzfs.h"

namespace {

// A scan reads every block: the scanned disk stays small so that one input
// is quick.
constexpr uint64_t kScanDiskLimit = 1ull << 20;

void Scan(const uint8_t* data, size_t size, kv::TScanType type) {
    kvfuzz::TFuzzDisk disk(data, size, kScanDiskLimit);
    kv::TRecovery engine;
    if (!engine.setDisk(&disk)) {
        return;
    }
    engine.FScanType = type;
    engine.FFileSystems = kv::fileSystemBit(kv::fsNTFS);
    engine.doScan();
    kvfuzz::TWalkLimits limits;
    limits.maxItems = 5000;
    limits.maxBytesTotal = 8 << 20;
    if (engine.getRootItem() != nullptr) {
        kvfuzz::WalkTree(engine.getRootItem(), limits);
    }
    engine.setDisk(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvfuzz::FuzzFileSystem(kv::fsNTFS, data, size);
    Scan(data, size, kv::scanLostVolumes);
    Scan(data, size, kv::scanLostFiles);
    return 0;
}
