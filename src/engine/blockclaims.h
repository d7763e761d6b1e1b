// Blocks that two owners claim on a volume whose files map their blocks (or
// clusters) themselves (ext2 block maps, NTFS run lists): a file's block
// that the volume's own structures or another file hold too. Past such a
// block the file's bytes may be the other owner's: a reader stops its read
// there and names the other owner.
//
// The check costs a bit per block of the volume: the blocks are marked
// owner after owner, first in one order and then, when a block was met
// twice, in the other, so each owner learns the first of its blocks that
// one before or after it holds too; a third walk finds who holds the blocks
// found so.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kv {

class TVolumeItem;

// The path of an item from its volume's root, "/" for the root itself: how
// the other owner of a shared block is named to the user.
std::string PathInVolume(const TVolumeItem& item);

class TBlockClaims {
public:
    // A run of blocks of the volume's own structures.
    struct TStructure {
        int64_t first = 0;
        int64_t count = 0;
        std::string what;  // as the user reads it: "the inode table of group 0"
    };
    // The first block of an owner that another one holds too.
    struct TShared {
        // The owner's logical block (where its data stops being its own
        // alone); an index block counts from the first block it maps.
        int64_t logical = 0;
        int64_t block = 0;
        // The structure that holds it ("" for none), else the other owner
        // (the owner itself when it maps the block twice).
        std::string structure;
        uint64_t other = 0;
    };
    // Calls visit (logical, block) for each block an owner holds, in its
    // logical order; blocks at or past the volume's count are passed over.
    using TVisit = std::function<void(int64_t logical, int64_t block)>;
    using TWalk = std::function<void(uint64_t owner, const TVisit& visit)>;

    // The first shared block of each owner that has one, by owner.
    static std::map<uint64_t, TShared> find(int64_t blockCount,
                                            const std::vector<TStructure>& structures,
                                            const std::vector<uint64_t>& owners, const TWalk& walk);
};

}  // namespace kv
