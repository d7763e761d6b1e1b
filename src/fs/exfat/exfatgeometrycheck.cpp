// The exFAT analyser's check of a rebuilt volume's geometry against what the
// volume's own entries say, before any file is read through it: the up-case
// table and the allocation bitmap lie at the clusters the root's entries
// name, a found folder's first cluster holds entry sets, and the runs found
// in folders begin at their clusters' starts. A boot sector met by the scan
// may be a newer volume's (a quick format that chose another cluster size),
// and a guess may be off by a few clusters: either reads every file from
// other clusters, as zeros or as another file's bytes.
#include <algorithm>
#include <array>

#include "disks/disks.h"
#include "foundation/byteorder.h"
#include "fs/exfat/exfatanalyser.h"
#include "fs/exfat/exfatvolume.h"

namespace kv {

namespace {

// A run in a folder's cluster begins at its start, or behind the rest of a
// set begun in the cluster before (at most 20 secondary entries).
constexpr int64_t kMostRestBytes = 21 * ExFATEntrySize;

}  // namespace

bool TexFATAnalyser::holdsEntrySet(int64_t ofs) const {
    TDisk* disk = recovery_ != nullptr ? recovery_->getDisk() : nullptr;
    std::array<uint8_t, 2 * ExFATEntrySize> e{};
    if (disk == nullptr || ofs < 0 || ofs + int64_t{e.size()} > disk->getSize() ||
        !disk->read(e.size(), e.data(), static_cast<uint64_t>(ofs))) {
        return false;
    }
    const uint8_t second = e[ExFATEntrySize];
    return (e[0] == 0x85 || e[0] == 0x05) && e[1] >= 2 && (second == 0xC0 || second == 0x40);
}

bool TexFATAnalyser::holdsUpcaseTable(int64_t ofs) const {
    TDisk* disk = recovery_ != nullptr ? recovery_->getDisk() : nullptr;
    std::vector<uint8_t> table(std::max<size_t>(512, diskBlockSize()));
    if (disk == nullptr || ofs < 0 || ofs + static_cast<int64_t>(table.size()) > disk->getSize() ||
        !disk->read(table.size(), table.data(), static_cast<uint64_t>(ofs))) {
        return false;
    }
    return isUpcaseTable(table.data(), table.size());
}

int TexFATAnalyser::rootFactsAgree(TExFATVolume& v) const {
    int agree = 0;
    if (v.upcaseClus != 0) {
        agree = holdsUpcaseTable(v.clusterDiskOffset(v.upcaseClus)) ? 1 : -1;
    }
    TDisk* disk = v.getDisk();
    if (agree >= 0 && v.bitmapClus != 0 && v.clusterInHeap(v.bitmapClus) && disk != nullptr) {
        // The bitmap marks its own clusters and the up-case table's in use.
        const int64_t at = v.clusterDiskOffset(v.bitmapClus);
        bool marked = true;
        for (const uint32_t c : {v.bitmapClus, v.upcaseClus}) {
            uint8_t byte = 0;
            if (c >= 2) {
                const int64_t bit = c - 2;
                marked = marked && disk->read(1, &byte, static_cast<uint64_t>(at + bit / 8)) &&
                         (byte & (1 << (bit % 8))) != 0;
            }
        }
        agree = marked ? 1 : -1;
    }
    return agree;
}

void TexFATAnalyser::checkGeometry(TExFATVolume& v) {
    const int64_t cs = v.superBlock->clustersize;
    const int64_t heap = v.clusterDiskOffset(2);
    int64_t orphanRuns = 0;
    int64_t orphanRunsAstray = 0;
    std::string reason;
    for (const auto& s : v.sequences) {
        if ((s->flags & TDirEntriesSeq::FlagFolderContents) != 0) {
            continue;
        }
        int64_t agree = 0;
        int64_t disagree = 0;
        if ((s->flags & TDirEntriesSeq::FlagRoot) != 0) {
            const int facts = rootFactsAgree(v);
            agree += facts > 0 ? 1 : 0;
            disagree += facts < 0 ? 1 : 0;
        }
        for (const TContainerInfo& c : s->containers) {
            const bool holds =
                v.clusterInHeap(c.cluster) && holdsEntrySet(v.clusterDiskOffset(c.cluster));
            agree += holds ? 1 : 0;
            disagree += holds ? 0 : 1;
        }
        if (disagree > agree) {
            s->flags |= TDirEntriesSeq::FlagPlaceDoubted;
            reason =
                "the volume's own entries do not lie where its cluster size and heap start "
                "place them";
        }
        if (agree == 0 && disagree == 0 && cs > 0 && s->startOfs >= heap) {
            ++orphanRuns;
            orphanRunsAstray += (s->startOfs - heap) % cs > kMostRestBytes ? 1 : 0;
        }
    }
    // Runs of entries that begin far into clusters were written under
    // another cluster size or heap start; where most do, the runs that tell
    // nothing of their own are read from a guessed place too.
    if (orphanRuns > 0 && 2 * orphanRunsAstray > orphanRuns) {
        for (const auto& s : v.sequences) {
            if ((s->flags & (TDirEntriesSeq::FlagFolderContents | TDirEntriesSeq::FlagRoot)) == 0 &&
                s->containers.empty()) {
                s->flags |= TDirEntriesSeq::FlagPlaceDoubted;
            }
        }
        reason = std::to_string(orphanRunsAstray) + " of " + std::to_string(orphanRuns) +
                 " runs of entries found begin far into a cluster of the cluster size taken";
    }
    if (!reason.empty()) {
        Log(TLogLevel::WARNING,
            "volume \"%s\" (cluster size %d, heap at %d): %s; the files of those runs are read "
            "from a guessed place and named",
            v.getName(), cs, heap, reason);
    }
}

}  // namespace kv
