// The rows of the RAID dialog's list of probed combinations: what each row
// shows and carries, the rows taken from a probing, and the order the list
// sorts them in when a column header was clicked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disks/raidtypes.h"

namespace kv {

class TRAIDDisk;

// One scored combination, copied out of the RAID disk so that the list never
// points into the probing's own objects.
struct TCombinationRow {
    int32_t number = 0;
    std::string order;  // disk order text, "1-2-3"
    int64_t firstSector = 0;
    int32_t stripeSectors = 0;
    TParityRotation rotation = TParityRotation::none;
    double score = 0;
    // One of the first two combinations, which score within the probe's
    // noise of each other.
    bool nearTie = false;

    // The six column texts: #, order, start sector, stripe size, parity
    // rotation, score ("%.10f").
    std::string text(int column) const;
};

// The disk's combinations whose score is above 0, in the disk's order.
// Call only while nothing changes the list (inside the probing's progress
// report or after the probing).
std::vector<TCombinationRow> CombinationRows(const TRAIDDisk& disk);

// Compares two rows by the text of the column: columns 1 (order) and 4
// (parity rotation) as text, ascending; the others as numbers, larger
// first. Descending negates the result.
int CompareCombinationRows(const TCombinationRow& a, const TCombinationRow& b, int column,
                           bool descending);

// Sorts rows stably by the column; a column below 0 keeps their order.
void SortCombinationRows(std::vector<TCombinationRow>& rows, int column, bool descending);

}  // namespace kv
