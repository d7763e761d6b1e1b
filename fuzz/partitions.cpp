// The partition-table parsers (MBR with its extended chain, GPT, Apple
// partition map) on a hostile disk, then what the program does with each
// partition found: every reader tries to mount it, and the volume mounted is
// listed and read.
#include <algorithm>

#include "support/fuzzdisk.h"
#include "support/fuzzenv.h"
#include "support/fuzztree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvfuzz::InitFuzzProcess();
    kvfuzz::TFuzzDisk disk(data, size, 1ull << 30);
    disk.scanPartitionTable();
    kvfuzz::TWalkLimits limits;
    limits.maxItems = 2000;
    limits.maxBytesTotal = 4 << 20;
    const int count = std::min(disk.getPartitionCount(), 16);
    for (int i = 0; i < count; ++i) {
        kv::TDisk* partition = disk.getPartition(i);
        kvfuzz::Keep(partition->getID().size() + partition->getName().size());
        kvfuzz::MountAndWalk(partition, -1, limits);
    }
    return 0;
}
