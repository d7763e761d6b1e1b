// kvrecover: the lost partitions a lost-volumes scan added to a disk, in the
// order the driver reports them.
#pragma once

#include <vector>

namespace kv {
class TDisk;
class TPartition;
}  // namespace kv

namespace kvrecover {

// The lost partitions on the medium's innermost disk, in the order of the
// "lost_volume" lines: the driver prints this list and "--lost N" takes its
// N-th entry, so both number the volumes alike.
std::vector<kv::TPartition*> LostPartitions(kv::TDisk& medium);

// The number-th (from 1) of LostPartitions; nullptr when there is none.
kv::TDisk* LostPartition(kv::TDisk& medium, int number);

}  // namespace kvrecover
