#include "kvrecover_lost.h"

#include "disks/disks.h"

namespace kvrecover {

kv::TDisk* LostPartition(kv::TDisk& medium, int number) {
    kv::TDisk* inner = medium.getInnermostDisk();
    int seen = 0;
    for (int i = 0; i < inner->getPartitionCount(); ++i) {
        auto* partition = dynamic_cast<kv::TPartition*>(inner->getPartition(i));
        if (partition != nullptr && partition->isLost() && ++seen == number) {
            return partition;
        }
    }
    return nullptr;
}

}  // namespace kvrecover
