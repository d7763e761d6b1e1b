// Where a plain file's data lies on an NTFS volume, kept from the read of
// its record for its size (a save's count reads every file's record), so
// that the save reads the data without reading and parsing the record
// again. Only a record that leaves nothing to decide later has a plan:
// valid and read without doubt, no attribute list, and its unnamed data
// stored whole (initialized to its end) in one stretch of clusters (not
// resident, compressed, encrypted or sparse, and no larger than its runs).
// 8 bytes an item.
#pragma once

#include <cstdint>

#include "engine/extents.h"

namespace kv {

class INTFSVolume;
class TFileRecord;

// Reads what a volume's cluster numbers name: cluster 0 is the volume's
// first byte, and nothing outside the volume is ever a file's data.
TExtentReader NtfsClusterReader(const INTFSVolume& volume);

class TNTFSDataPlan {
public:
    // The plan of the record's unnamed data; an empty plan when the record
    // is not that plain.
    static TNTFSDataPlan of(TFileRecord& record);

    bool empty() const { return lcn_ < 0; }
    // count bytes from offset of the data, size bytes long, as the record's
    // data stream reads them: the bad clusters the volume lists read as
    // zeros, the doubts and failures go to account. The bytes before the
    // first that could not be read, or all placed.
    int64_t read(INTFSVolume& volume, uint8_t* buffer, int64_t count, int64_t offset, int64_t size,
                 TExtentReadResult& account) const;

private:
    // The data's first cluster; -1: no plan.
    int64_t lcn_ = -1;
};

}  // namespace kv
