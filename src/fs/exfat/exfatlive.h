// The cluster chains of an exFAT volume's live files and folders: where a
// chain cannot be trusted (it loops, leaves the heap, breaks at a free or bad
// entry or at a FAT sector that could not be read, or runs into clusters
// another live item holds) and which clusters the live items hold in all,
// which stand in for an allocation bitmap that could not be read. A read of a
// live file stops where its chain stops being its own; the save names the
// file with the reason.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/chainfaults.h"

namespace kv {

class TExFATVolume;
class TExFATVolumeItem;

// The first place at which a live file's chain cannot be trusted.
using TExFATChainFault = TChainFault;

// The runs of clusters a chain holds, in chain order, and its first fault.
struct TExFATChainWalk : TChainWalk {
    using TRun = TChainRun;
    // The clusters from this one on (counted in the file) are a guess; -1
    // when none is.
    int64_t guessedFrom = -1;
    // The chain holds as many clusters as wanted and ends there, at the
    // FAT's end mark, without a fault: it fits its owner's size.
    bool fitsSize = false;
};

// Follows a chain from first for at most wanted clusters: along the FAT, or
// one cluster after another for a contiguous item. The walk ends at the
// FAT's end mark, at the wanted count, at a link that leaves the heap or
// loops, and where runsInto answers a name (another item's first cluster);
// a free or bad entry, or one that could not be read, is passed over with
// the next cluster (the fault is kept, the walk goes on as a guess, which
// no other item's first cluster stops).
TExFATChainWalk WalkExFATChain(TExFATVolume& volume, int64_t first, int64_t wanted, bool contiguous,
                               const std::function<std::string(int64_t)>& runsInto = nullptr);

// Follows the chain of a file of a volume rebuilt from its folders, whose
// FAT (found where a FAT begins) may be a newer one that knows nothing of
// it, as after a quick format. Its chain is followed while the FAT holds
// it; at the first entry that does not (free, bad, unreadable, an end mark
// before the wanted count, a link out of the heap or back into the chain)
// the rest is guessed as contiguous from the next cluster and the fault is
// kept.
TExFATChainWalk WalkFoundChain(TExFATVolume& volume, int64_t first, int64_t wanted);

// The clusters of every live chain of a mounted volume, walked once.
class TExFATLiveClusters {
public:
    // Reads the volume's live folders from the root (their directories,
    // not the item tree) and walks the chain of the root, of every live
    // file and folder, of the allocation bitmap and of the up-case table.
    explicit TExFATLiveClusters(TExFATVolume& volume);

    // The fault of a live item's chain; None when it has none.
    TExFATChainFault faultOf(const TExFATVolumeItem& item) const;
    // Whether a live item, the bitmap or the up-case table holds the cluster.
    bool holds(int64_t cluster) const;
    int64_t runCount() const { return static_cast<int64_t>(used_.size()); }

    using TKey = std::pair<int64_t, int64_t>;
    // A live file or folder (by its first cluster and entry offset), or
    // the bitmap or up-case table by name.
    struct TOwner {
        TKey key;
        std::string name;
        // The folder it was found in (an index); -1 for the root and the
        // system areas.
        int64_t parent = -1;
        uint32_t first = 0;
        int64_t length = 0;
        bool folder = false;
        bool contiguous = false;
        bool root = false;
        bool system = false;
        // Its chain fits its size (see TExFATChainWalk).
        bool fits = false;
    };

private:
    static TKey keyOf(const TExFATVolumeItem& item);
    // Its path from the volume's root, or the system area's name.
    std::string pathOf(uint32_t owner) const;

    void addWalk(uint32_t owner, const TExFATChainWalk& walk);
    // Finds the clusters held by more than one chain and keeps, for each
    // item involved, the first such cluster in its chain.
    void findShared();
    void keepFault(const TKey& key, TExFATChainFault fault);

    std::vector<TOwner> owners_;
    std::vector<TOwnedRun> owned_;
    std::map<TKey, TExFATChainFault> faults_;
    // Every cluster held, merged: first -> last.
    std::map<int64_t, int64_t> used_;
};

}  // namespace kv
