// What the save makes of the medium's answers: a medium that is gone, or one
// of which nothing could be read for several files in a row and no block
// spread over it still reads, has stopped answering, and the save stops
// there rather than try every file left (each read failing slowly).
#pragma once

#include "disks/disks.h"
#include "engine/params.h"

namespace kv {

// After the save of a file read from disk (the disk its volume reads
// through): readFailed when a read of it failed, nothingRead when none of
// its bytes came from the medium. True when the medium stopped answering;
// the parameters then hold where (MediumStoppedAt) and the save is to stop.
bool SaveMediumStopped(TSaveParams& params, TDisk* disk, bool readFailed, bool nothingRead);

// Whether the first, the middle or the last block of the medium under disk
// still reads, asked of the medium itself past any cache: false for a
// medium that stopped answering, true for one with a bad area.
bool MediumAnswers(TDisk& disk);

// The first block the disk's last read could not give; -1 when it told none.
int64_t FirstUnreadBlock(const TDisk& disk);

}  // namespace kv
