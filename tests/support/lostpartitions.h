// The lost partitions a scan added to a disk (or to the disk it stands
// for), by first block.
#pragma once

#include <cstdint>
#include <map>

#include "disks/disks.h"

namespace kvtest {

inline std::map<int64_t, kv::TPartition*> LostPartitions(kv::TDisk& disk) {
    std::map<int64_t, kv::TPartition*> found;
    kv::TDisk* inner = disk.getInnermostDisk();
    for (int i = 0; i < inner->getPartitionCount(); ++i) {
        auto* p = dynamic_cast<kv::TPartition*>(inner->getPartition(i));
        if (p != nullptr && p->isLost()) {
            found[p->firstBlock] = p;
        }
    }
    return found;
}

}  // namespace kvtest
