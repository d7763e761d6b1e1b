// The rests of exFAT entry sets split between two clusters of a folder whose
// clusters lie apart (TExFATSetRests). A set that begins at the end of one
// cluster goes on at the start of the folder's next one; with the FAT gone
// (a quick format writes a new, empty one) nothing tells which cluster that
// is. The lost-files scan saw it all the same: a sector that begins with
// secondary entries, the rest of a set whose head lies elsewhere. The set's
// checksum, over head and rest, tells which rest is its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv {

class TExFATVolume;

// Whether rest (at least count entries) holds count secondary entries that
// complete the set begun by head (its file entry first, its entries so far)
// to the checksum; where rest holds an entry after them, that one must begin
// something else. deleted: the set's entries have their in-use bit clear.
bool ExFATSetRestFits(const std::vector<uint8_t>& head, const uint8_t* rest, size_t restSize,
                      size_t count, uint16_t checksum, bool deleted);

// Whether the 32 bytes begin like the first entry of a set's rest: a stream
// extension or a file name entry, in use or not, whose fields the format
// keeps zero are zero. The scan notes the sectors that do, whatever run of
// entries they lie in: a run found may begin in a file's data just before
// and read through the rest as rejected entries.
bool ExFATBeginsSetRest(const uint8_t* entry);

class TExFATSetRests {
public:
    // Gathers the cluster starts of the volume's geometry that begin with
    // secondary entries: those among the sectors the scan noted
    // (volume.setRestSectors), and those where one of its found runs begins
    // (or begins just behind them).
    explicit TExFATSetRests(TExFATVolume& volume);

    // The disk offset of the rest that completes the set (see
    // ExFATSetRestFits), the nearest after `after` first; -1 when none does.
    // A rest given once is not given again: it belongs to one set only.
    int64_t take(const std::vector<uint8_t>& head, size_t count, uint16_t checksum, bool deleted,
                 int64_t after);

private:
    struct TRest {
        int64_t ofs = 0;
        size_t count = 0;
        std::vector<uint8_t> entries;
        bool taken = false;
    };
    // By disk offset.
    std::vector<TRest> rests_;
};

}  // namespace kv
