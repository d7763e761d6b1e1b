// What the live files and folders of a FAT volume hold of its clusters, and
// where their chains cannot be trusted: a chain that links back into
// itself, leaves the data area, breaks at a free or bad entry, or runs into
// clusters another live chain holds. A read of a live file stops where its
// chain stops being its own; the save names the file with the reason.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/chainfaults.h"

namespace kv {

class TFAT;
class TFATVolumeItem;
class TVolumeItem;

// The first place at which a live file's chain cannot be trusted (an
// unread link is one whose sector no copy of the table gave).
using TFATChainFault = TChainFault;
// The runs of clusters a chain holds, in chain order, and its first fault.
using TFATChainWalk = TChainWalk;

// Follows the chain from first along the FAT for at most wanted clusters
// (the clusters the file's size needs; a folder asks for the volume's
// count); last is the highest cluster number of the data area. The walk ends
// at an end mark, at the wanted count or at the first fault; a first cluster
// outside the data area holds nothing.
TFATChainWalk WalkLiveChain(TFAT& fat, int64_t last, int64_t first, int64_t wanted);

// Whether the item hangs below a folder the volume made up for items whose
// own folder was not found (a rebuilt volume's orphaned folders): no entry
// leads to it from the root, so it need not be one of the files the FAT's
// chains belong to (after a quick format it is the old volume's).
bool FoundThroughOrphans(const TVolumeItem& item);

// The clusters of every live chain of a volume, walked once: what the table
// of live files (for deleted reads) is made of, and the clusters that two
// live chains hold, by item.
class TFATLiveClusters {
public:
    struct TRun {
        int64_t start = 0;
        int64_t stop = 0;
        // The owner's creation time.
        uint32_t created = 0;
    };

    // Adds the runs of an item's chain (as WalkLiveChain found them);
    // inTree false for an item found through orphaned folders.
    void add(const TFATVolumeItem& item, const TFATChainWalk& walk, bool inTree = true);
    // Finds the clusters held by more than one chain and keeps, for each item
    // involved, the first such cluster in its chain. The chains of the items
    // in the tree are compared among themselves, and so are those of the
    // items found through orphaned folders: a file of the tree never loses
    // its clusters to an orphan, whose bytes they are not (see
    // heldInTree). Called once, after the last add, while the items added
    // are alive.
    void finish();

    const std::vector<TRun>& runs() const { return runs_; }
    // The Shared fault of an item; None when its chain shares nothing.
    TFATChainFault sharedFault(const TFATVolumeItem& item) const;
    // How many of the clusters first .. last the chains of the items in the
    // tree hold.
    int64_t heldInTree(int64_t first, int64_t last) const;

private:
    using TKey = std::pair<int64_t, int64_t>;
    static TKey keyOf(const TFATVolumeItem& item);

    // Finds the clusters the runs share, one run against another.
    void findShared(const std::vector<TOwnedRun>& owned);

    std::vector<TRun> runs_;
    // Until finish: the runs of the items in the tree and of the orphans,
    // and the items, by owner number.
    std::vector<TOwnedRun> owned_;
    std::vector<TOwnedRun> orphanOwned_;
    std::vector<const TFATVolumeItem*> owners_;
    std::map<TKey, TFATChainFault> shared_;
    // The clusters the items in the tree hold: first cluster to last, runs
    // that touch merged.
    std::map<int64_t, int64_t> inTree_;
};

}  // namespace kv
