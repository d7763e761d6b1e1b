#include "fs/fat/fatlive.h"

#include <algorithm>
#include <set>

#include "fs/fat/fatitems.h"
#include "fs/fat/fattable.h"

namespace kv {

// ---- Faults ---------------------------------------------------------------------------

std::string TFATChainFault::reason() const {
    const std::string at = std::to_string(cluster);
    switch (kind) {
        case Loop:
            return "its cluster chain loops at cluster " + at;
        case Shared:
            return "shares cluster " + at + " with " + other;
        case BreaksOff:
            return "its chain breaks at cluster " + at;
        case BreaksGuessed:
            return "its chain breaks at cluster " + at + "; the rest is guessed as contiguous";
        case Unread:
            return "the FAT sector holding its chain at cluster " + at +
                   " could not be read in any copy; the rest is guessed as contiguous";
        case None:
            break;
    }
    return std::string();
}

bool TFATChainFault::before(const TFATChainFault& other) const {
    if (kind == None) {
        return false;
    }
    if (other.kind == None) {
        return true;
    }
    // A guess reads on: a fault that stops the read is the one that counts
    // from where it stops.
    const int64_t mine = readable < 0 ? INT64_MAX : readable;
    const int64_t theirs = other.readable < 0 ? INT64_MAX : other.readable;
    return mine < theirs;
}

// ---- Walking a chain ------------------------------------------------------------------

TFATChainWalk WalkLiveChain(TFAT& fat, int64_t last, int64_t first, int64_t wanted) {
    TFATChainWalk walk;
    if (first < 2 || first > last || wanted <= 0) {
        return walk;
    }
    // The runs before the current one, by first cluster, to find a link
    // back into the chain.
    std::map<int64_t, int64_t> earlier;
    const auto inChain = [&](int64_t cluster) {
        const TFATChainWalk::TRun& current = walk.runs.back();
        if (cluster >= current.start && cluster <= current.stop) {
            return true;
        }
        auto after = earlier.upper_bound(cluster);
        return after != earlier.begin() && std::prev(after)->second >= cluster;
    };
    walk.runs.push_back({0, first, first});
    int64_t cluster = first;
    for (int64_t held = 1; held < wanted; ++held) {
        const int64_t entry = fat.getEntry(cluster);
        const TFATEntryClass c = getFATEntryClass(fat.fatType, entry);
        if (c == fecEof) {
            break;
        }
        if (c != fecUsed) {
            const auto kind =
                fat.lastEntryUnread() ? TFATChainFault::Unread : TFATChainFault::BreaksGuessed;
            walk.fault = {kind, cluster, -1, {}};
            break;
        }
        if (entry < 2 || entry > last) {
            walk.fault = {TFATChainFault::BreaksOff, cluster, held, {}};
            break;
        }
        if (inChain(entry)) {
            walk.fault = {TFATChainFault::Loop, cluster, held, {}};
            break;
        }
        TFATChainWalk::TRun& run = walk.runs.back();
        if (entry == cluster + 1) {
            run.stop = entry;
        } else {
            earlier[run.start] = run.stop;
            walk.runs.push_back({held, entry, entry});
        }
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
    for (const TFATChainWalk::TRun& run : walk.runs) {
        runs_.push_back({run.start, run.stop, item.getDateCreated()});
        owned_.push_back({run.start, run.stop, run.logical, owner});
    }
}

void TFATLiveClusters::finish() {
    // A sweep over the runs' ends: where two or more runs are open at once,
    // their chains hold the same clusters. Each run is named once, at the
    // first such cluster.
    struct TEvent {
        int64_t at;
        bool opens;
        uint32_t run;
    };
    std::vector<TEvent> events;
    events.reserve(2 * owned_.size());
    for (uint32_t i = 0; i < owned_.size(); ++i) {
        events.push_back({owned_[i].start, true, i});
        events.push_back({owned_[i].stop + 1, false, i});
    }
    std::sort(events.begin(), events.end(), [](const TEvent& a, const TEvent& b) {
        return a.at != b.at ? a.at < b.at : (!a.opens && b.opens);
    });
    std::set<uint32_t> open;
    std::set<uint32_t> unnamed;
    for (size_t i = 0; i < events.size();) {
        const int64_t at = events[i].at;
        for (; i < events.size() && events[i].at == at; ++i) {
            if (events[i].opens) {
                open.insert(events[i].run);
                unnamed.insert(events[i].run);
            } else {
                open.erase(events[i].run);
                unnamed.erase(events[i].run);
            }
        }
        if (open.size() < 2) {
            continue;
        }
        for (const uint32_t run : unnamed) {
            const TOwnedRun& r = owned_[run];
            // Another open run; runs of one chain never overlap.
            const uint32_t partner =
                *open.begin() != run ? *open.begin() : *std::next(open.begin());
            TFATChainFault fault{TFATChainFault::Shared, at, r.logical + (at - r.start),
                                 PathInVolume(*owners_[owned_[partner].owner])};
            TFATChainFault& kept = shared_[keyOf(*owners_[r.owner])];
            if (fault.before(kept)) {
                kept = std::move(fault);
            }
        }
        unnamed.clear();
    }
    owners_.clear();
    owned_.clear();
    owned_.shrink_to_fit();
}

TFATChainFault TFATLiveClusters::sharedFault(const TFATVolumeItem& item) const {
    const auto it = shared_.find(keyOf(item));
    return it != shared_.end() ? it->second : TFATChainFault{};
}

}  // namespace kv
