/*
 * Walks the partition list of a medium's innermost disk and picks out the lost ones. The list is
 * built anew on each call, so a number holds only while that disk's partitions stay the same.
 */
#include "kvrecover_lost.h"

#include "disks/disks.h"

namespace kvrecover {

std::vector<kv::TPartition*> LostPartitions(kv::TDisk& medium) {
    kv::TDisk* inner = medium.getInnermostDisk();
    std::vector<kv::TPartition*> lost;
    for (int i = 0; i < inner->getPartitionCount(); ++i) {
        auto* partition = dynamic_cast<kv::TPartition*>(inner->getPartition(i));
        if (partition != nullptr && partition->isLost()) {
            lost.push_back(partition);
        }
    }
    return lost;
}

kv::TDisk* LostPartition(kv::TDisk& medium, int number) {
    const std::vector<kv::TPartition*> lost = LostPartitions(medium);
    // Tests below 1 first, since the cast would turn a negative number into a huge size.
    if (number < 1 || static_cast<size_t>(number) > lost.size()) {
        return nullptr;
    }
    return lost[number - 1];
}

}  // namespace kvrecover
