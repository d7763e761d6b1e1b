/*
 * Turns the FAT chains of live files and folders into runs of clusters and works out which
 * clusters more than one chain claims. Each chain that WalkLiveChain followed goes through add,
 * and finish then builds the lookup tables from the collected runs. Until finish has run,
 * sharedFault and heldInTree find nothing; afterwards they work without the items that were added.
 */
#include "fs/fat/fatlive.h"

#include <algorithm>

#include "engine/blockclaims.h"
#include "fs/fat/fatitems.h"
#include "fs/fat/fattable.h"

namespace kv {

// ---- Walking a chain ------------------------------------------------------------------

TFATChainWalk WalkLiveChain(TFAT& fat, int64_t last, int64_t first, int64_t wanted) {
    TFATChainWalk walk;
    if (first < 2 || first > last || wanted <= 0) {
        return walk;
    }
    walk.begin(first);
    int64_t cluster = first;
    // held is both the count of clusters so far and the position of the next one. With wanted 3
    // and a chain 5, 6, 9, the entries of 5 and 6 are read but that of 9 is not, so a missing end
    // mark there is no fault.
    for (int64_t held = 1; held < wanted; ++held) {
        const int64_t entry = fat.getEntry(cluster);
        const TFATEntryClass c = getFATEntryClass(fat.fatType, entry);
        if (c == fecEof) {
            break;
        }
        if (c != fecUsed) {
            // lastEntryUnread speaks of the latest getEntry, so no other entry may be read in
            // between.
            const auto kind = fat.lastEntryUnread() ? TFATChainFault::UnreadEveryCopy
                                                    : TFATChainFault::BreaksGuessed;
            walk.fault = {kind, cluster, -1, {}};
            break;
        }
        if (entry < 2 || entry > last) {
            walk.fault = {TFATChainFault::BreaksOff, cluster, held, {}};
            break;
        }
        // Checked before the append, so a looping chain never holds a cluster twice.
        if (walk.holds(entry)) {
            walk.fault = {TFATChainFault::Loop, cluster, held, {}};
            break;
        }
        walk.append(held, entry);
        cluster = entry;
    }
    return walk;
}

bool FoundThroughOrphans(const TVolumeItem& item) {
    // The folders of found entries are the volume's own items; the folder
    // that gathers the orphans is not.
    for (const TVolumeItem* p = item.getParent(); p != nullptr && !p->hasStatus(IS_FS_ROOT);
         p = p->getParent()) {
        if (dynamic_cast<const TFATVolumeItem*>(p) == nullptr) {
            return true;
        }
    }
    return false;
}

// ---- The volume's live clusters -------------------------------------------------------

TFATLiveClusters::TKey TFATLiveClusters::keyOf(const TFATVolumeItem& item) {
    // The entry's offset keeps two entries that name the same first cluster apart.
    return {item.dataCluster, item.getFSEntryOffset()};
}

void TFATLiveClusters::add(const TFATVolumeItem& item, const TFATChainWalk& walk, bool inTree) {
    if (walk.runs.empty()) {
        return;
    }
    const auto owner = static_cast<uint32_t>(owners_.size());
    owners_.push_back(&item);
    for (const TChainRun& run : walk.runs) {
        runs_.push_back({run.start, run.stop, item.getDateCreated()});
        (inTree ? owned_ : orphanOwned_).push_back({run.start, run.stop, run.logical, owner});
    }
}

void TFATLiveClusters::findShared(const std::vector<TOwnedRun>& owned) {
    FindSharedClusters(owned, [&](uint32_t run, int64_t at, uint32_t partner) {
        const TOwnedRun& r = owned[run];
        // The position in the chain: a run from cluster 100 at position 4 meets shared cluster 103
        // at position 7.
        TFATChainFault fault{TFATChainFault::Shared, at, r.logical + (at - r.start),
                             PathInVolume(*owners_[owned[partner].owner])};
        TFATChainFault& kept = shared_[keyOf(*owners_[r.owner])];
        if (fault.before(kept)) {
            kept = std::move(fault);
        }
    });
}

void TFATLiveClusters::finish() {
    // Must come before owners_ is cleared, as the keys and the partner's path are taken from the
    // items.
    findShared(owned_);
    findShared(orphanOwned_);
    std::sort(owned_.begin(), owned_.end(),
              [](const TOwnedRun& a, const TOwnedRun& b) { return a.start < b.start; });
    for (const TOwnedRun& r : owned_) {
        // Runs 10..14 and 15..20 become 10..20. The max below keeps a run nested in a longer one
        // from shortening it. Merged runs never overlap, so heldInTree counts no cluster twice.
        if (!inTree_.empty() && r.start <= std::prev(inTree_.end())->second + 1) {
            int64_t& stop = std::prev(inTree_.end())->second;
            stop = std::max(stop, r.stop);
        } else {
            inTree_.emplace(r.start, r.stop);
        }
    }
    owners_.clear();
    owned_.clear();
    owned_.shrink_to_fit();
    orphanOwned_.clear();
    orphanOwned_.shrink_to_fit();
}

int64_t TFATLiveClusters::heldInTree(int64_t first, int64_t last) const {
    int64_t held = 0;
    auto it = inTree_.upper_bound(first);
    // The run before may reach past first. For 12..21 over runs 10..14 and 20..25 the sum is 3 + 2
    // = 5; a run that ends before first adds 0.
    if (it != inTree_.begin()) {
        --it;
    }
    for (; it != inTree_.end() && it->first <= last; ++it) {
        held += std::max<int64_t>(0, std::min(last, it->second) - std::max(first, it->first) + 1);
    }
    return held;
}

TFATChainFault TFATLiveClusters::sharedFault(const TFATVolumeItem& item) const {
    const auto it = shared_.find(keyOf(item));
    return it != shared_.end() ? it->second : TFATChainFault{};
}

}  // namespace kv
