/*
 * Supports readers that follow linked cluster tables. A reader starts a walk with begin, asks
 * holds before each append so that a loop is noticed, and gets the chain as runs of adjacent
 * clusters. The runs of many chains can then go through one sweep that reports overlaps, while
 * faults are compared by how far into the file they let a read go.
 */
#include "engine/chainfaults.h"

#include <algorithm>
#include <climits>
#include <set>

namespace kv {

// ---- Faults ---------------------------------------------------------------------------

std::string TChainFault::reason() const {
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
        case UnreadEveryCopy:
            return "the FAT sector holding its chain at cluster " + at + " could not be read" +
                   (kind == UnreadEveryCopy ? " in any copy" : "") +
                   "; the rest is guessed as contiguous";
        case NoTable:
            return "its volume's FAT was not found; its clusters are guessed as contiguous";
        case SharedDeleted:
            return "shares clusters with deleted " + other +
                   ": one of them holds the other's bytes";
        case None:
            break;
    }
    return std::string();
}

// A strict order: two faults with the same reach are not before one another, and None comes after
// any real fault. A fault with readable 3 precedes a guess, whose -1 counts as the largest number.
bool TChainFault::before(const TChainFault& other) const {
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

void TChainWalk::begin(int64_t first) {
    runs.assign(1, {0, first, first});
    earlier_.clear();
}

bool TChainWalk::holds(int64_t cluster) const {
    if (runs.empty()) {
        return false;
    }
    const TChainRun& current = runs.back();
    if (cluster >= current.start && cluster <= current.stop) {
        return true;
    }
    // Earlier runs do not overlap if holds was asked before each append, so just the one with the
    // nearest start at or below the cluster can contain it. With 10..14 and 30..31, cluster 12
    // finds 10..14 and is held; cluster 20 finds the same run, which stops too early.
    auto after = earlier_.upper_bound(cluster);
    return after != earlier_.begin() && std::prev(after)->second >= cluster;
}

void TChainWalk::append(int64_t held, int64_t cluster) {
    // Needs a walk that has begun, since back() on empty runs is undefined.
    TChainRun& run = runs.back();
    if (cluster == run.stop + 1) {
        run.stop = cluster;
    } else {
        // A run enters the map once its stop is final. This comes before push_back, which may move
        // the runs and invalidate the reference.
        earlier_[run.start] = run.stop;
        runs.push_back({held, cluster, cluster});
    }
}

// ---- Clusters two chains hold ---------------------------------------------------------

void FindSharedClusters(
    const std::vector<TOwnedRun>& runs,
    const std::function<void(uint32_t run, int64_t at, uint32_t partner)>& found) {
    struct TEvent {
        int64_t at;
        bool opens;
        uint32_t run;
    };
    std::vector<TEvent> events;
    events.reserve(2 * runs.size());
    for (uint32_t i = 0; i < runs.size(); ++i) {
        events.push_back({runs[i].start, true, i});
        // The closing event lies one past the inclusive stop, so a run still counts as open at its
        // last cluster.
        events.push_back({runs[i].stop + 1, false, i});
    }
    std::sort(events.begin(), events.end(), [](const TEvent& a, const TEvent& b) {
        return a.at != b.at ? a.at < b.at : (!a.opens && b.opens);
    });
    // Each run is told once, at the first cluster it shares.
    std::set<uint32_t> open;
    std::set<uint32_t> untold;
    for (size_t i = 0; i < events.size();) {
        const int64_t at = events[i].at;
        // All events at one cluster are applied before the count is tested: runs 5..9 and 10..12
        // do not meet at 10, as the first closes where the second opens.
        for (; i < events.size() && events[i].at == at; ++i) {
            if (events[i].opens) {
                open.insert(events[i].run);
                untold.insert(events[i].run);
            } else {
                open.erase(events[i].run);
                untold.erase(events[i].run);
            }
        }
        if (open.size() < 2) {
            continue;
        }
        // With runs 0..9, 3..5 and 7..8, cluster 3 reports the first two with each other, and
        // cluster 7 reports just the third, with run 0 as partner.
        for (const uint32_t run : untold) {
            // The lowest open index other than the run itself; next is valid because at least two
            // runs are open.
            const uint32_t partner =
                *open.begin() != run ? *open.begin() : *std::next(open.begin());
            found(run, at, partner);
        }
        untold.clear();
    }
}

}  // namespace kv
