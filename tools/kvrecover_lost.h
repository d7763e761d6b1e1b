// kvrecover: the lost partitions a lost-volumes scan added to a disk, in the
// order the driver reports them.
#pragma once

namespace kv {
class TDisk;
}

namespace kvrecover {

// The number-th (from 1) lost partition on the medium's innermost disk, in
// the order of the "lost_volume" lines; nullptr when there is none.
kv::TDisk* LostPartition(kv::TDisk& medium, int number);

}  // namespace kvrecover
