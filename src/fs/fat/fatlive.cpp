#include "fs/fat/fatlive.h"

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
    for (int64_t held = 1; held < wanted; ++held) {
        const int64_t entry = fat.getEntry(cluster);
        const TFATEntryClass c = getFATEntryClass(fat.fatType, entry);
        if (c == fecEof) {
            break;
        }
        if (c != fecUsed) {
            const auto kind = fat.lastEntryUnread() ? TFATChainFault::UnreadEveryCopy
                                                    : TFATChainFault::BreaksGuessed;
            walk.fault = {kind, cluster, -1, {}};
            break;
        }
        if (entry < 2 || entry > last) {
            walk.fault = {TFATChainFault::BreaksOff, cluster, held, {}};
            break;
        }
        if (walk.holds(entry)) {
            walk.fault = {TFATChainFault::Loop, cluster, held, {}};
            break;
        }
        walk.append(held, entry);
        cluster = entry;
    }
    return walk;
}

std::string PathInVolume(const TVolumeItem& item) {
    std::vector<const TVolumeItem*> chain;
    for (const TVolumeItem* p = &item; p != nullptr && !p->hasStatus(IS_FS_ROOT);
         p = p->getParent()) {
        chain.push_back(p);
    }
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        path += "/" + (*it)->getName();
    }
    return path.empty() ? "/" : path;
}

// ---- The volume's live clusters -------------------------------------------------------

TFATLiveClusters::TKey TFATLiveClusters::keyOf(const TFATVolumeItem& item) {
    return {item.dataCluster, item.getFSEntryOffset()};
}

void TFATLiveClusters::add(const TFATVolumeItem& item, const TFATChainWalk& walk) {
    if (walk.runs.empty()) {
        return;
    }
    const auto owner = static_cast<uint32_t>(owners_.size());
    owners_.push_back(&item);
    for (const TChainRun& run : walk.runs) {
        runs_.push_back({run.start, run.stop, item.getDateCreated()});
        owned_.push_back({run.start, run.stop, run.logical, owner});
    }
}

void TFATLiveClusters::finish() {
    FindSharedClusters(owned_, [this](uint32_t run, int64_t at, uint32_t partner) {
        const TOwnedRun& r = owned_[run];
        TFATChainFault fault{TFATChainFault::Shared, at, r.logical + (at - r.start),
                             PathInVolume(*owners_[owned_[partner].owner])};
        TFATChainFault& kept = shared_[keyOf(*owners_[r.owner])];
        if (fault.before(kept)) {
            kept = std::move(fault);
        }
    });
    owners_.clear();
    owned_.clear();
    owned_.shrink_to_fit();
}

TFATChainFault TFATLiveClusters::sharedFault(const TFATVolumeItem& item) const {
    const auto it = shared_.find(keyOf(item));
    return it != shared_.end() ? it->second : TFATChainFault{};
}

}  // namespace kv
