/*
 * Follows cluster chains through the FAT and works out which clusters a volume's live items hold.
 * The two walk functions turn a first cluster and a wanted count into runs, a first fault and the
 * position where guessing begins. The TExFATLiveClusters constructor lists the live folders into
 * owners_, walks each owner's chain into owned_ and used_, and then compares the runs of different
 * owners. What remains afterwards is faults_, which faultOf looks up, and used_, which holds
 * searches.
 */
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
    // With 4096-byte clusters, 10000 bytes give 2 + 1 = 3. Adding cs - 1 before dividing could
    // overflow on a huge length read from an entry.
    return bytes <= 0 || cs <= 0 ? 0 : bytes / cs + (bytes % cs != 0 ? 1 : 0);
}

}  // namespace

// ---- Walking a chain ------------------------------------------------------------------

TExFATChainWalk WalkExFATChain(TExFATVolume& v, int64_t first, int64_t wanted, bool contiguous,
                               const std::function<std::string(int64_t)>& runsInto) {
    TExFATChainWalk walk;
    // Heap clusters are numbered from 2, so a heap of 100 clusters ends at 101.
    const int64_t last = v.superBlock->clustercount + 1;
    if (!v.clusterInHeap(first) || wanted <= 0) {
        return walk;
    }
    if (contiguous || v.superBlock->fatcount == 0) {
        // Runs hold a logical position and an inclusive first and last cluster: 5 clusters from 10
        // are 10..14. With the heap ending at 101, 5 from 100 are cut to 100..101 and fitsSize is
        // false.
        walk.runs.push_back({0, first, first + std::min(wanted, last - first + 1) - 1});
        walk.fitsSize = wanted <= last - first + 1;
        return walk;
    }
    // The first fault is the one named; a later one that stops the walk
    // stops the read there too.
    const auto stopAt = [&walk](TExFATChainFault fault) {
        // A readable below 0 means that the walk went on past the fault by guessing. If it guesses
        // at position 3 and meets a loop at 7, the guess stays the named fault and readable
        // becomes 7.
        if (walk.fault.kind == TExFATChainFault::None) {
            walk.fault = std::move(fault);
        } else if (walk.fault.readable < 0) {
            walk.fault.readable = fault.readable;
        }
    };
    walk.begin(first);
    int64_t cluster = first;
    int64_t held = 1;
    // held counts the clusters taken so far, the first included, so it is also the logical
    // position of the next one.
    for (; held < wanted; ++held) {
        const uint32_t entry = v.getNextFatCluster(static_cast<uint32_t>(cluster));
        int64_t next = entry;
        // lastFatEntryUnread speaks of the latest FAT lookup, so it has to be asked before
        // getNextFatCluster is called again.
        if (v.lastFatEntryUnread() || entry == 0 || entry == kBadCluster) {
            if (walk.fault.kind == TExFATChainFault::None) {
                walk.fault = {v.lastFatEntryUnread() ? TExFATChainFault::Unread
                                                     : TExFATChainFault::BreaksGuessed,
                              cluster,
                              -1,
                              {}};
            }
            // Only the first guess sets the position: everything after it is unsure, even where
            // later links come from the FAT again.
            if (walk.guessedFrom < 0) {
                walk.guessedFrom = held;
            }
            next = cluster + 1;
            if (next > last) {
                break;
            }
        } else if (entry == kEndOfChain) {
            // An end mark before the wanted count is no fault here, but held stays below wanted
            // and so fitsSize stays false.
            break;
        }
        if (!v.clusterInHeap(next)) {
            stopAt({TExFATChainFault::BreaksOff, cluster, held, {}});
            break;
        }
        // Without this check a looping chain would add the same clusters again until the wanted
        // count was reached.
        if (walk.holds(next)) {
            stopAt({TExFATChainFault::Loop, cluster, held, {}});
            break;
        }
        // Past a guess, meeting another item's first cluster says nothing about this chain, so the
        // owner is no longer asked for. A Shared fault names the cluster run into, while the other
        // faults name the last cluster held.
        if (runsInto && walk.guessedFrom < 0) {
            if (std::string owner = runsInto(next); !owner.empty()) {
                stopAt({TExFATChainFault::Shared, next, held, std::move(owner)});
                break;
            }
        }
        walk.append(held, next);
        cluster = next;
    }
    // The right count is not enough: the last cluster must also carry the end mark. A chain that
    // links on after its third cluster does not fit a size of three.
    walk.fitsSize = held == wanted && walk.fault.kind == TExFATChainFault::None &&
                    v.getNextFatCluster(static_cast<uint32_t>(cluster)) == kEndOfChain;
    return walk;
}

// Unlike WalkExFATChain, this gives up on the FAT at the first unusable link and never returns to
// it. An end mark that comes too early and a loop count as unusable too, since the size still asks
// for clusters.
TExFATChainWalk WalkFoundChain(TExFATVolume& v, int64_t first, int64_t wanted) {
    TExFATChainWalk walk;
    const int64_t last = v.superBlock->clustercount + 1;
    if (!v.clusterInHeap(first) || wanted <= 0) {
        return walk;
    }
    walk.begin(first);
    int64_t cluster = first;
    int64_t held = 1;
    for (; held < wanted; ++held) {
        const uint32_t entry = v.getNextFatCluster(static_cast<uint32_t>(cluster));
        const bool unread = v.lastFatEntryUnread();
        if (unread || entry == 0 || entry == kBadCluster || entry == kEndOfChain ||
            !v.clusterInHeap(entry) || walk.holds(entry)) {
            walk.fault = {unread ? TExFATChainFault::Unread : TExFATChainFault::BreaksGuessed,
                          cluster,
                          -1,
                          {}};
            walk.guessedFrom = held;
            // Leaving here keeps held at the first guessed position. For 5, 6, 9 with 5 clusters
            // wanted and a zero entry at 9, held is 3 and the loop below adds 10 and 11.
            break;
        }
        walk.append(held, entry);
        cluster = entry;
    }
    // The guess: the clusters after the last one the FAT gave, in order,
    // while the heap has them and the chain does not hold them already.
    for (; held < wanted && cluster < last && !walk.holds(cluster + 1); ++held) {
        walk.append(held, ++cluster);
    }
    return walk;
}

// ---- The volume's live clusters -------------------------------------------------------

TExFATLiveClusters::TKey TExFATLiveClusters::keyOf(const TExFATVolumeItem& item) {
    // This has to be the same pair that the visitor below stores as an owner's key, or faultOf
    // would not find the item's fault.
    return {item.cluster, item.fileofs};
}

namespace {

// Collects the live entry sets of one folder as owners (see the class).
class TLiveEntriesVisitor : public TExFATDirectoryVisitor {
public:
    TLiveEntriesVisitor(TExFATDirectoryParser* p, std::vector<TExFATLiveClusters::TOwner>& owners,
                        std::set<TExFATLiveClusters::TKey>& seen, int64_t parent)
        : TExFATDirectoryVisitor(p), owners_(owners), seen_(seen), parent_(parent) {}

    void visitVolumeLabel(const std::string&) override {}
    void visitBitmap() override {}
    void visitUpcaseTable() override {}
    void visitEntrySet() override {
        const TExFATDirectoryParser& p = *parser;
        // An entry set reached through two folders (a listing that went
        // past a guessed link into another folder's cluster) is one item.
        if (p.deleted || p.firstCluster == 0 ||
            !seen_.insert({p.firstCluster, p.entryOfs}).second) {
            return;
        }
        TExFATLiveClusters::TOwner owner;
        owner.key = {p.firstCluster, p.entryOfs};
        owner.name = p.name;
        owner.parent = parent_;
        owner.first = p.firstCluster;
        owner.length = p.dataLength;
        // Attribute bit 0x10 marks a directory. Bit 0x02 of the secondary flags says that the
        // clusters lie one after another and the FAT does not describe them.
        owner.folder = (p.fileAttributes & 0x10) != 0;
        owner.contiguous = (p.secondaryFlags & 0x02) != 0;
        owners_.push_back(std::move(owner));
    }

private:
    std::vector<TExFATLiveClusters::TOwner>& owners_;
    std::set<TExFATLiveClusters::TKey>& seen_;
    int64_t parent_;
};

}  // namespace

TExFATLiveClusters::TExFATLiveClusters(TExFATVolume& v) {
    const int64_t cs = v.superBlock->clustersize;
    const auto rootCluster = static_cast<uint32_t>(v.superBlock->rootdircluster);
    // Without a usable root nothing is collected: holds then answers false and faultOf answers no
    // fault.
    if (cs <= 0 || !v.clusterInHeap(rootCluster)) {
        return;
    }
    // The live entries of every live folder, read from the directories
    // themselves (not from the item tree, which may be being listed now):
    // each folder once, so a folder that names one above it ends there.
    TOwner root;
    root.key = {rootCluster, 0};
    root.first = rootCluster;
    root.folder = true;
    root.root = true;
    owners_.push_back(root);
    std::set<uint32_t> opened;
    std::set<TKey> seen;
    // owners_ grows while it is being read, as the visitor appends what each folder lists. Going
    // by index matters, because an append may move the elements and leave a reference or iterator
    // dangling.
    for (size_t i = 0; i < owners_.size(); ++i) {
        if (!owners_[i].folder || !opened.insert(owners_[i].first).second) {
            continue;
        }
        const int64_t limit =
            owners_[i].root || owners_[i].length <= 0 ? ExFATMaxDirectorySize : owners_[i].length;
        auto parser = TExFATDirectoryParser::CreateForCluster(
            &v, owners_[i].first, owners_[i].contiguous && !owners_[i].root, limit);
        TLiveEntriesVisitor visitor(parser.get(), owners_, seen, static_cast<int64_t>(i));
        parser->parse(&visitor, true);
    }
    // Counted before the system areas are appended, so that the last loop leaves them out; their
    // runs are added by the lambda itself.
    const auto items = static_cast<uint32_t>(owners_.size());
    // Who begins where: a chain that links into another's first cluster
    // runs into a chain a directory entry names; it stops there.
    std::map<int64_t, uint32_t> starts;
    for (uint32_t i = 0; i < items; ++i) {
        // For two items with the same first cluster the earlier one stays in the map. The walk
        // does not ask about its own first cluster, so such a pair is left to findShared.
        starts.emplace(owners_[i].first, i);
    }
    // Caps the walk of a folder without a usable length, by both the directory limit and the
    // heap's size.
    const int64_t maxFolder = std::min(ClustersFor(ExFATMaxDirectorySize, cs),
                                       std::max<int64_t>(v.superBlock->clustercount, 1));
    const auto system = [&](uint32_t first, int64_t bytes, const char* name) {
        if (first == 0 || bytes <= 0) {
            return;
        }
        const auto owner = static_cast<uint32_t>(owners_.size());
        starts.emplace(first, owner);
        TOwner area;
        area.key = {first, -1};
        area.name = name;
        area.system = true;
        // Counting as fitting means that an item overlapping a system area is never excused in
        // findShared.
        area.fits = true;
        owners_.push_back(std::move(area));
        addWalk(owner, WalkExFATChain(v, first, ClustersFor(bytes, cs), true));
    };
    // Both areas must be in starts before the items are walked, so that a chain linking into one
    // stops there. Their clusters and sizes must already be set in the volume; a zero leaves the
    // area out.
    system(v.bitmapClus, v.bitmapSize, "the allocation bitmap");
    system(v.upcaseClus, v.upcaseSize, "the up-case table");
    for (uint32_t owner = 0; owner < items; ++owner) {
        const TOwner& o = owners_[owner];
        // A file's chain is walked for the size its entry records.
        const int64_t wanted = !o.folder ? ClustersFor(o.length, cs)
                               : o.root || o.length <= 0
                                   ? maxFolder
                                   : std::min(maxFolder, ClustersFor(o.length, cs));
        const auto runsInto = [&](int64_t cluster) {
            const auto it = starts.find(cluster);
            return it == starts.end() || it->second == owner ? std::string() : pathOf(it->second);
        };
        TExFATChainWalk walk =
            WalkExFATChain(v, o.first, wanted, o.contiguous && !o.root, runsInto);
        // findShared weighs both owners' fits, so it can run only after every chain has been
        // walked.
        owners_[owner].fits = walk.fitsSize;
        if (walk.fault.kind != TExFATChainFault::None) {
            keepFault(owners_[owner].key, walk.fault);
        }
        addWalk(owner, walk);
    }
    findShared();
    // The kept faults carry paths as text, so nothing that remains refers to the owners or their
    // runs.
    owners_.clear();
    owners_.shrink_to_fit();
    owned_.clear();
    owned_.shrink_to_fit();
}

std::string TExFATLiveClusters::pathOf(uint32_t owner) const {
    const TOwner& o = owners_[owner];
    if (o.system) {
        return o.name;
    }
    std::vector<const std::string*> names;
    // A parent is listed before its children and has a lower index, so the climb ends at the root.
    // Names are gathered from the item upwards and joined in reverse: "a.txt" in "docs" gives
    // "/docs/a.txt".
    for (int64_t i = owner; i >= 0 && !owners_[static_cast<size_t>(i)].root;
         i = owners_[static_cast<size_t>(i)].parent) {
        names.push_back(&owners_[static_cast<size_t>(i)].name);
    }
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        path += "/" + **it;
    }
    return path.empty() ? "/" : path;
}

void TExFATLiveClusters::addWalk(uint32_t owner, const TExFATChainWalk& walk) {
    // What the chain holds for sure: guessed clusters are no item's.
    const int64_t sure = walk.guessedFrom < 0 ? INT64_MAX : walk.guessedFrom;
    for (const TExFATChainWalk::TRun& run : walk.runs) {
        if (run.logical >= sure) {
            break;
        }
        int64_t start = run.start;
        // With sure at 7, a run at logical 4 covering 100..109 is cut to 100..102. INT64_MAX is
        // handled apart because adding the run's start to it could overflow.
        int64_t stop =
            sure == INT64_MAX ? run.stop : std::min(run.stop, run.start + (sure - run.logical) - 1);
        // Stored before the merge below changes start and stop; overlaps must survive in owned_
        // for findShared.
        owned_.push_back({start, stop, run.logical, owner});
        // Merged into the clusters held.
        auto it = used_.upper_bound(start);
        // used_ keeps runs that neither overlap nor touch. Adding 15..19 to 10..14 and 20..25
        // leaves the single run 10..25.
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
    // Of several faults for one item the one that before() puts first is kept, whatever order they
    // are found in.
    if (!added && fault.before(it->second)) {
        it->second = std::move(fault);
    }
}

void TExFATLiveClusters::findShared() {
    FindSharedClusters(owned_, [this](uint32_t run, int64_t at, uint32_t partner) {
        const TOwnedRun& r = owned_[run];
        const TOwner& owner = owners_[r.owner];
        if (owner.system) {
            return;
        }
        const TOwner& other = owners_[owned_[partner].owner];
        // Of two chains that merge, one whose length fits its size and
        // ends there is the owner of what they share; the other one,
        // which ends early or late, ran into it.
        if (owner.fits && !other.fits) {
            return;
        }
        // The readable count is the shared cluster's logical position: in a run at logical 4
        // starting at 100, sharing from 103 leaves 7 clusters before it.
        keepFault(owner.key, {TExFATChainFault::Shared, at, r.logical + (at - r.start),
                              pathOf(owned_[partner].owner)});
    });
}

TExFATChainFault TExFATLiveClusters::faultOf(const TExFATVolumeItem& item) const {
    const auto it = faults_.find(keyOf(item));
    // An item that was never listed as live also gets the empty fault, so that answer alone does
    // not show that its chain was checked.
    return it != faults_.end() ? it->second : TExFATChainFault{};
}

bool TExFATLiveClusters::holds(int64_t cluster) const {
    // Since the runs are disjoint, only the last one starting at or before the cluster can contain
    // it.
    auto it = used_.upper_bound(cluster);
    return it != used_.begin() && std::prev(it)->second >= cluster;
}

}  // namespace kv
