// Cluster chains of the live files of a volume whose table links clusters
// (FAT, exFAT): the first place at which a chain cannot be trusted, the runs
// a chain holds as it is walked, and the sweep that finds the clusters two
// chains hold. A reader walks its own table and owns the policy of what a
// fault does to a read; what is common to such tables lives here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kv {

// The first place at which a live file's chain cannot be trusted.
struct TChainFault {
    enum Kind : uint8_t {
        None,
        // A link back to a cluster already in the chain.
        Loop,
        // A cluster another live item holds too.
        Shared,
        // A link that leaves the data area: nothing after it can be found.
        BreaksOff,
        // A free or bad entry: the clusters after it are taken in order.
        BreaksGuessed,
        // The table's sector holding the link could not be read: the
        // clusters after it are taken in order.
        Unread,
        // The same where the table is kept in more than one copy and none
        // gave the sector.
        UnreadEveryCopy,
        // The volume's table was not found (a volume rebuilt from its
        // folders): a file whose clusters follow it is taken in order.
        NoTable,
        // A deleted file whose clusters another deleted file held too: the
        // one written last holds them, and nothing tells which that was.
        SharedDeleted,
    };
    Kind kind = None;
    // The cluster at fault: the one whose link is broken or loops, or the
    // shared one.
    int64_t cluster = 0;
    // Clusters of the file that are read before the read stops; -1 when the
    // read goes on (a guess).
    int64_t readable = -1;
    // Shared, SharedDeleted: what holds the cluster too (a path from the
    // volume's root).
    std::string other;

    // In words, for the user.
    std::string reason() const;
    // Whether this fault comes earlier in the file than the other one.
    bool before(const TChainFault& other) const;
};

// A run of clusters a chain holds.
struct TChainRun {
    int64_t logical = 0;  // the run's first cluster, counted in the file
    int64_t start = 0;
    int64_t stop = 0;  // inclusive
};

// The runs a chain holds, in chain order, and its first fault, as a walk
// along the table finds them.
struct TChainWalk {
    std::vector<TChainRun> runs;
    TChainFault fault;

    // The walk begins at the chain's first cluster.
    void begin(int64_t first);
    // Whether the chain walked so far holds the cluster: a link to it loops.
    bool holds(int64_t cluster) const;
    // The cluster counted held in the file follows the last one.
    void append(int64_t held, int64_t cluster);

private:
    // The runs before the last one, by first cluster.
    std::map<int64_t, int64_t> earlier_;
};

// A run of clusters and the chain (owner) that holds it.
struct TOwnedRun {
    int64_t start = 0;
    int64_t stop = 0;  // inclusive
    int64_t logical = 0;
    uint32_t owner = 0;
};

// Sweeps over the runs' ends: where two or more runs are open at once, their
// chains hold the same clusters. Calls found once for each run that shares
// clusters, with the first cluster it shares and another run open there
// (runs of one chain never overlap, so that run is another chain's).
void FindSharedClusters(
    const std::vector<TOwnedRun>& runs,
    const std::function<void(uint32_t run, int64_t at, uint32_t partner)>& found);

}  // namespace kv
