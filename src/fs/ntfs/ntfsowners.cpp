#include "fs/ntfs/ntfsowners.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "engine/blockclaims.h"
#include "engine/extents.h"
#include "foundation/format.h"
#include "foundation/logging.h"
#include "fs/ntfs/ntfsvolume.h"

namespace kv {

namespace {

// Records 0 to 15 are the system files' ($MFT to $Extend and four kept free).
constexpr int64_t SystemRecords = 16;
// Where the clusters of attributes other than the unnamed data lie in the
// owner's logical order: after any data.
constexpr int64_t OtherAttributes = std::numeric_limits<int64_t>::max() / 2;

const TNTFSVolumeItem* LiveItem(TVolumeItem* item, const TNTFSVolume& volume) {
    const auto* n = dynamic_cast<const TNTFSVolumeItem*>(item);
    return n != nullptr && n->getVolume() == &volume && !n->hasStatus(DELETED | LOST) ? n : nullptr;
}

// The record's attributes that hold clusters, by their first piece (the
// others are pieces of it): the unnamed data first. Their run lists are
// read from the image again only where the record was built without them.
std::vector<TAttribute*> ClusterAttributes(TFileRecord& record) {
    const auto runsMissing = [](const TAttribute* a) {
        return a != nullptr && !a->isResident() && a->body && a->body->runList == nullptr;
    };
    bool missing = runsMissing(record.mainData);
    for (const auto& a : record.fAttributes) {
        missing = missing || (a && a->getLowVCN() == 0 && runsMissing(a.get()));
    }
    if (missing) {
        record.loadBodies();
    }
    std::vector<TAttribute*> attributes;
    if (record.mainData != nullptr && !record.mainData->isResident()) {
        attributes.push_back(record.mainData);
    }
    for (const auto& a : record.fAttributes) {
        if (a && a.get() != record.mainData && !a->isResident() && a->getLowVCN() == 0) {
            attributes.push_back(a.get());
        }
    }
    return attributes;
}

// Visits the runs of clusters of every attribute of the record that has
// runs: the unnamed data's (data true), then the others'.
template <typename TVisitRun>
void ForEachRun(TFileRecord& record, const TVisitRun& visit) {
    if (!record.isValid()) {
        return;
    }
    for (TAttribute* a : ClusterAttributes(record)) {
        for (const TExtent& run : a->extents().runs()) {
            if (!run.isSparse()) {
                visit(a == record.mainData, run);
            }
        }
    }
}

// Visits the clusters of every attribute of the record that has runs: the
// unnamed data by its VCNs, the others after it.
void WalkRecord(TFileRecord& record, const TBlockClaims::TVisit& visit) {
    ForEachRun(record, [&](bool data, const TExtent& run) {
        for (int64_t i = 0; i < run.length; ++i) {
            visit(data ? run.logical + i : OtherAttributes, run.physical + i);
        }
    });
}

// The owner's record as the check reads it: only the attributes and the
// run lists they hold.
std::unique_ptr<TFileRecord> OwnerRecord(TNTFSVolume& volume, int64_t mftNo) {
    return TFileRecord::CreateFromMFTNo(&volume, mftNo, kBuildAttributes | kBuildDataRuns);
}

// Whether the marks, with the owners they lack marked now, find no cluster
// that two owners claim. False (the owners are walked as without marks)
// when a cluster was met twice or a record marked is no owner.
bool SettledByMarks(TNTFSVolume& volume, const std::vector<uint64_t>& owners,
                    TNTFSOwnerMarks& marks) {
    const auto met = std::count_if(owners.begin(), owners.end(),
                                   [&](uint64_t n) { return marks.has(static_cast<int64_t>(n)); });
    if (marks.clashed() || met != marks.count()) {
        return false;
    }
    for (const uint64_t owner : owners) {
        const auto n = static_cast<int64_t>(owner);
        if (marks.has(n)) {
            continue;
        }
        if (n == 0) {
            if (TFileRecord* mft = volume.ntfsMFT()) {
                marks.markClusters(*mft);
            }
        } else if (std::unique_ptr<TFileRecord> record = OwnerRecord(volume, n)) {
            marks.markClusters(*record);
        }
        if (marks.clashed()) {
            return false;
        }
    }
    return true;
}

}  // namespace

TNTFSOwnerMarks::TNTFSOwnerMarks(int64_t clusters, int64_t records)
    : clusters_(static_cast<size_t>((std::max<int64_t>(clusters, 0) + 63) / 64), 0),
      records_(static_cast<size_t>((std::max<int64_t>(records, 0) + 63) / 64), 0),
      clusterCount_(std::max<int64_t>(clusters, 0)),
      recordCount_(std::max<int64_t>(records, 0)) {}

bool TNTFSOwnerMarks::has(int64_t mftNo) const {
    return mftNo >= 0 && mftNo < recordCount_ &&
           (records_[static_cast<size_t>(mftNo / 64)] & (uint64_t{1} << (mftNo % 64))) != 0;
}

void TNTFSOwnerMarks::note(int64_t mftNo, TFileRecord& record) {
    if (clashed_ || mftNo < SystemRecords || has(mftNo) || !record.isValid()) {
        return;
    }
    if (mftNo >= recordCount_) {
        clashed_ = true;
        return;
    }
    records_[static_cast<size_t>(mftNo / 64)] |= uint64_t{1} << (mftNo % 64);
    ++marked_;
    markClusters(record);
}

void TNTFSOwnerMarks::markClusters(TFileRecord& record) {
    ForEachRun(record,
               [&](bool /*data*/, const TExtent& run) { markRun(run.physical, run.length); });
}

void TNTFSOwnerMarks::markRun(int64_t first, int64_t length) {
    // Clusters outside the volume are no one's, as the walk of the owners
    // passes over them.
    int64_t end = 0;
    if (__builtin_add_overflow(first, length, &end)) {
        end = clusterCount_;
    }
    first = std::max<int64_t>(first, 0);
    end = std::min(end, clusterCount_);
    while (first < end) {
        const auto word = static_cast<size_t>(first / 64);
        const int64_t bit = first % 64;
        const int64_t bits = std::min<int64_t>(64 - bit, end - first);
        const uint64_t mask = (bits == 64 ? ~uint64_t{0} : ((uint64_t{1} << bits) - 1)) << bit;
        clashed_ = clashed_ || (clusters_[word] & mask) != 0;
        clusters_[word] |= mask;
        first += bits;
    }
}

std::string TNTFSClusterOwners::TShared::reason() const {
    return other.empty() ? Format("its runs name cluster %d twice", lcn)
                         : Format("shares cluster %d with %s", lcn, other);
}

const TNTFSClusterOwners::TShared* TNTFSClusterOwners::sharedOf(int64_t mftNo) const {
    const auto it = shared_.find(mftNo);
    return it != shared_.end() ? &it->second : nullptr;
}

void TNTFSClusterOwners::build(TNTFSVolume& volume, TVolumeItem* root,
                               std::unique_ptr<TNTFSOwnerMarks> marks) {
    if (root == nullptr || volume.ntfsCountOfClusters() <= 0) {
        return;
    }
    // The system files first, then every record of the tree once.
    std::vector<uint64_t> owners;
    std::map<int64_t, std::string> paths;
    for (int64_t n = 0; n < SystemRecords; ++n) {
        owners.push_back(static_cast<uint64_t>(n));
    }
    bool anyKept = false;
    root->forEachItem(
        [&](TVolumeItem* child, bool& /*stop*/, bool& /*keep*/) {
            if (const TNTFSVolumeItem* item = LiveItem(child, volume); item && item->getID() > 0) {
                owners.push_back(static_cast<uint64_t>(item->getID()));
            }
        },
        false, anyKept, 0, true);
    std::sort(owners.begin() + SystemRecords, owners.end());
    owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
    owners.erase(std::remove_if(owners.begin() + SystemRecords, owners.end(),
                                [](uint64_t n) { return n < SystemRecords; }),
                 owners.end());
    if (marks) {
        std::lock_guard<std::recursive_mutex> lock(volume.itemLock());
        if (SettledByMarks(volume, owners, *marks)) {
            return;
        }
        // The walks below mark the clusters afresh.
        marks.reset();
    }

    std::map<int64_t, std::string> systemNames;
    const auto walk = [&](uint64_t owner, const TBlockClaims::TVisit& visit) {
        const auto n = static_cast<int64_t>(owner);
        if (n == 0) {
            if (TFileRecord* mft = volume.ntfsMFT()) {
                WalkRecord(*mft, visit);
                systemNames.try_emplace(0, mft->getName());
            }
            return;
        }
        // Only the attributes' runs are walked: a folder's index entries
        // are not parsed, nor its index blocks read.
        std::unique_ptr<TFileRecord> record = OwnerRecord(volume, n);
        if (record && record->isValid()) {
            if (n < SystemRecords) {
                systemNames.try_emplace(n, record->getName());
            }
            WalkRecord(*record, visit);
        }
    };
    std::map<uint64_t, TBlockClaims::TShared> found;
    {
        std::lock_guard<std::recursive_mutex> lock(volume.itemLock());
        found = TBlockClaims::find(volume.ntfsCountOfClusters(), {}, owners, walk);
    }
    if (found.empty()) {
        return;
    }
    // The other owners' paths: a system file by its record's name in the
    // root, the others by their first name in the tree.
    for (const auto& [owner, first] : found) {
        const auto other = static_cast<int64_t>(first.other);
        if (other < SystemRecords) {
            const auto name = systemNames.find(other);
            paths[other] = "/" + (name != systemNames.end() && !name->second.empty()
                                      ? name->second
                                      : Format("record %d", other));
        } else {
            paths.try_emplace(other);
        }
    }
    size_t left = static_cast<size_t>(
        std::count_if(paths.begin(), paths.end(), [](const auto& p) { return p.second.empty(); }));
    if (left > 0) {
        root->forEachItem(
            [&](TVolumeItem* child, bool& stop, bool& /*keep*/) {
                const TNTFSVolumeItem* item = LiveItem(child, volume);
                const auto it = item != nullptr ? paths.find(item->getID()) : paths.end();
                if (it != paths.end() && it->second.empty()) {
                    it->second = PathInVolume(*item);
                    stop = --left == 0;
                }
            },
            false, anyKept, 0, true);
    }
    for (const auto& [owner, first] : found) {
        const auto n = static_cast<int64_t>(owner);
        TShared shared;
        shared.vcn = first.logical < OtherAttributes ? first.logical : -1;
        shared.lcn = first.block;
        const auto other = static_cast<int64_t>(first.other);
        shared.other = other == n              ? std::string()
                       : !paths[other].empty() ? paths[other]
                                               : Format("record %d", other);
        globalLogger().LogFmt(TLogLevel::WARNING, "record %d: %s", n, shared.reason());
        shared_.emplace(n, std::move(shared));
    }
}

}  // namespace kv
