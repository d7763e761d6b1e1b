#include "fs/exfat/exfatlive.h"

#include <algorithm>
#include <set>

#include "engine/volumes.h"
#include "fs/exfat/exfatitems.h"
#include "fs/exfat/exfatvolume.h"

namespace kv {

namespace {

constexpr uint32_t kEndOfChain = 0xFFFFFFFF;
constexpr uint32_t kBadCluster = 0xFFFFFFF7;

// Clusters for a length, rounded up without adding first.
int64_t ClustersFor(int64_t bytes, int64_t cs) {
    return bytes <= 0 || cs <= 0 ? 0 : bytes / cs + (bytes % cs != 0 ? 1 : 0);
}

}  // namespace

// ---- Faults ---------------------------------------------------------------------------

std::string TExFATChainFault::reason() const {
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
                   " could not be read; the rest is guessed as contiguous";
        case None:
            break;
    }
    return std::string();
}

bool TExFATChainFault::before(const TExFATChainFault& other) const {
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

TExFATChainWalk WalkExFATChain(TExFATVolume& v, int64_t first, int64_t wanted, bool contiguous,
                               const std::function<std::string(int64_t)>& runsInto) {
    TExFATChainWalk walk;
    const int64_t last = v.superBlock->clustercount + 1;
    if (!v.clusterInHeap(first) || wanted <= 0) {
        return walk;
    }
    if (contiguous || v.superBlock->fatcount == 0) {
        walk.runs.push_back({0, first, first + std::min(wanted, last - first + 1) - 1});
        walk.fitsSize = wanted <= last - first + 1;
        return walk;
    }
    // The runs before the current one, by first cluster, to find a link
    // back into the chain.
    std::map<int64_t, int64_t> earlier;
    const auto inChain = [&](int64_t cluster) {
        const TExFATChainWalk::TRun& current = walk.runs.back();
        if (cluster >= current.start && cluster <= current.stop) {
            return true;
        }
        auto after = earlier.upper_bound(cluster);
        return after != earlier.begin() && std::prev(after)->second >= cluster;
    };
    // The first fault is the one named; a later one that stops the walk
    // stops the read there too.
    const auto stopAt = [&walk](TExFATChainFault fault) {
        if (walk.fault.kind == TExFATChainFault::None) {
            walk.fault = std::move(fault);
        } else if (walk.fault.readable < 0) {
            walk.fault.readable = fault.readable;
        }
    };
    walk.runs.push_back({0, first, first});
    int64_t cluster = first;
    int64_t held = 1;
    for (; held < wanted; ++held) {
        const uint32_t entry = v.getNextFatCluster(static_cast<uint32_t>(cluster));
        int64_t next = entry;
        if (v.lastFatEntryUnread() || entry == 0 || entry == kBadCluster) {
            if (walk.fault.kind == TExFATChainFault::None) {
                walk.fault = {v.lastFatEntryUnread() ? TExFATChainFault::Unread
                                                     : TExFATChainFault::BreaksGuessed,
                              cluster,
                              -1,
                              {}};
            }
            if (walk.guessedFrom < 0) {
                walk.guessedFrom = held;
            }
            next = cluster + 1;
            if (next > last) {
                break;
            }
        } else if (entry == kEndOfChain) {
            break;
        }
        if (!v.clusterInHeap(next)) {
            stopAt({TExFATChainFault::BreaksOff, cluster, held, {}});
            break;
        }
        if (inChain(next)) {
            stopAt({TExFATChainFault::Loop, cluster, held, {}});
            break;
        }
        if (runsInto && walk.guessedFrom < 0) {
            if (std::string owner = runsInto(next); !owner.empty()) {
                stopAt({TExFATChainFault::Shared, next, held, std::move(owner)});
                break;
            }
        }
        TExFATChainWalk::TRun& run = walk.runs.back();
        if (next == cluster + 1) {
            run.stop = next;
        } else {
            earlier[run.start] = run.stop;
            walk.runs.push_back({held, next, next});
        }
        cluster = next;
    }
    walk.fitsSize = held == wanted && walk.fault.kind == TExFATChainFault::None &&
                    v.getNextFatCluster(static_cast<uint32_t>(cluster)) == kEndOfChain;
    return walk;
}

std::string ExFATPathInVolume(const TVolumeItem& item) {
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

namespace {

// Whether an item or a folder above it is deleted or lost: the entries of a
// deleted folder describe what it held once, not what is live.
bool IsLive(const TVolumeItem& item) {
    for (const TVolumeItem* p = &item; p != nullptr; p = p->getParent()) {
        if (p->hasStatus(DELETED | LOST)) {
            return false;
        }
        if (p->hasStatus(IS_FS_ROOT)) {
            break;
        }
    }
    return true;
}

}  // namespace

TExFATLiveClusters::TKey TExFATLiveClusters::keyOf(const TExFATVolumeItem& item) {
    return {item.cluster, item.fileofs};
}

TExFATLiveClusters::TExFATLiveClusters(TExFATVolume& v) {
    auto* root = dynamic_cast<TExFATVolumeItem*>(v.getRootItem());
    const int64_t cs = v.superBlock->clustersize;
    if (root == nullptr || cs <= 0) {
        return;
    }
    std::vector<const TExFATVolumeItem*> items{root};
    bool anyKept = false;
    root->forEachItem(
        [&](TVolumeItem* child, bool& /*stop*/, bool& keep) {
            // Every item stays in the tree: a folder this walk opens first
            // would otherwise lose its deleted entries for good.
            keep = true;
            const auto* item = dynamic_cast<const TExFATVolumeItem*>(child);
            if (item != nullptr && item->cluster != 0 && IsLive(*item)) {
                items.push_back(item);
            }
        },
        false, anyKept, 0, true);
    // Who begins where: a chain that links into another's first cluster
    // runs into a chain a directory entry names; it stops there.
    std::map<int64_t, uint32_t> starts;
    for (const TExFATVolumeItem* item : items) {
        starts.emplace(item->cluster, static_cast<uint32_t>(owners_.size()));
        owners_.push_back({keyOf(*item), item, nullptr});
    }
    const int64_t maxFolder = std::min(ClustersFor(ExFATMaxDirectorySize, cs),
                                       std::max<int64_t>(v.superBlock->clustercount, 1));
    const auto system = [&](uint32_t first, int64_t bytes, const char* name) {
        if (first == 0 || bytes <= 0) {
            return;
        }
        const auto owner = static_cast<uint32_t>(owners_.size());
        starts.emplace(first, owner);
        owners_.push_back({{first, -1}, nullptr, name, true});
        addWalk(owner, WalkExFATChain(v, first, ClustersFor(bytes, cs), true));
    };
    system(v.bitmapClus, v.bitmapSize, "the allocation bitmap");
    system(v.upcaseClus, v.upcaseSize, "the up-case table");
    for (uint32_t owner = 0; owner < items.size(); ++owner) {
        const TExFATVolumeItem& item = *items[owner];
        // A file's chain is walked for the size its entry records: one
        // that ends early (its size was cut to it) does not fit that size.
        const int64_t recorded = item.recordedlen >= 0 ? item.recordedlen : item.datalen;
        const int64_t wanted = !item.isContainer() ? ClustersFor(recorded, cs)
                               : item.hasStatus(IS_FS_ROOT) || item.datalen <= 0
                                   ? maxFolder
                                   : std::min(maxFolder, ClustersFor(item.datalen, cs));
        const bool contiguous = item.hasStatus(DATA_CONTIGUOUS) && !item.hasStatus(IS_FS_ROOT);
        const auto runsInto = [&](int64_t cluster) {
            const auto it = starts.find(cluster);
            if (it == starts.end() || it->second == owner) {
                return std::string();
            }
            const TOwner& other = owners_[it->second];
            return other.item != nullptr ? ExFATPathInVolume(*other.item) : std::string(other.name);
        };
        TExFATChainWalk walk = WalkExFATChain(v, item.cluster, wanted, contiguous, runsInto);
        owners_[owner].fits = walk.fitsSize;
        if (walk.fault.kind != TExFATChainFault::None) {
            keepFault(owners_[owner].key, walk.fault);
        }
        addWalk(owner, walk);
    }
    findShared();
    owners_.clear();
    owned_.clear();
    owned_.shrink_to_fit();
}

void TExFATLiveClusters::addWalk(uint32_t owner, const TExFATChainWalk& walk) {
    // What the chain holds for sure: guessed clusters are no item's.
    const int64_t sure = walk.guessedFrom < 0 ? INT64_MAX : walk.guessedFrom;
    for (const TExFATChainWalk::TRun& run : walk.runs) {
        if (run.logical >= sure) {
            break;
        }
        int64_t start = run.start;
        int64_t stop =
            sure == INT64_MAX ? run.stop : std::min(run.stop, run.start + (sure - run.logical) - 1);
        owned_.push_back({start, stop, run.logical, owner});
        // Merged into the clusters held.
        auto it = used_.upper_bound(start);
        if (it != used_.begin() && std::prev(it)->second + 1 >= start) {
            --it;
            start = it->first;
            stop = std::max(stop, it->second);
            it = used_.erase(it);
        }
        while (it != used_.end() && it->first <= stop + 1) {
            stop = std::max(stop, it->second);
            it = used_.erase(it);
        }
        used_[start] = stop;
    }
}

void TExFATLiveClusters::keepFault(const TKey& key, TExFATChainFault fault) {
    auto [it, added] = faults_.emplace(key, fault);
    if (!added && fault.before(it->second)) {
        it->second = std::move(fault);
    }
}

void TExFATLiveClusters::findShared() {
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
            const TOwner& owner = owners_[r.owner];
            if (owner.item == nullptr) {
                continue;
            }
            const uint32_t partner =
                *open.begin() != run ? *open.begin() : *std::next(open.begin());
            const TOwner& other = owners_[owned_[partner].owner];
            // Of two chains that merge, one whose length fits its size and
            // ends there is the owner of what they share; the other one,
            // which ends early or late, ran into it.
            if (owner.fits && !other.fits) {
                continue;
            }
            keepFault(owner.key, {TExFATChainFault::Shared, at, r.logical + (at - r.start),
                                  other.item != nullptr ? ExFATPathInVolume(*other.item)
                                                        : std::string(other.name)});
        }
        unnamed.clear();
    }
}

TExFATChainFault TExFATLiveClusters::faultOf(const TExFATVolumeItem& item) const {
    const auto it = faults_.find(keyOf(item));
    return it != faults_.end() ? it->second : TExFATChainFault{};
}

bool TExFATLiveClusters::holds(int64_t cluster) const {
    auto it = used_.upper_bound(cluster);
    return it != used_.begin() && std::prev(it)->second >= cluster;
}

}  // namespace kv
