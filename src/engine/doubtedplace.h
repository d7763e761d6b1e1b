// Words for a place of a volume's own structures (a folder's entries, an
// inode, a file record) that a reader read whole but that the medium could
// not vouch for: a RAID row whose parity does not hold, or a member that may
// not belong to the set. The folder read there is named with them, and the
// files found through it with it.
#pragma once

#include <string>

#include "engine/readdoubts.h"

namespace kv {

class TDisk;

// "where the set's parity does not hold" when a doubt speaks of the set's
// parity, else "on a member that may not belong to the set"; empty when no
// doubt is of that kind (none, or only zeros for sectors not read).
std::string DoubtedPlaceWords(const TByteDoubts& doubts);
// The same for the last read of disk; empty when that read was clean or
// handed back zeros for blocks it could not read.
std::string LastReadDoubtWords(const TDisk& disk);

}  // namespace kv
