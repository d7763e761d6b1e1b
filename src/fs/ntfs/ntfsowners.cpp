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

// Visits the clusters of every attribute of the record that has runs: the
// unnamed data by its VCNs, the others after it. Each attribute once, by
// its first piece (the others are pieces of it).
void WalkRecord(TFileRecord& record, const TBlockClaims::TVisit& visit) {
    if (!record.isValid()) {
        return;
    }
    record.loadBodies();
    std::vector<TAttribute*> attributes;
    if (record.mainData != nullptr) {
        attributes.push_back(record.mainData);
    }
    for (const auto& a : record.fAttributes) {
        if (a && a.get() != record.mainData && !a->isResident() && a->getLowVCN() == 0) {
            attributes.push_back(a.get());
        }
    }
    for (TAttribute* a : attributes) {
        if (a->isResident()) {
            continue;
        }
        const int64_t base = a == record.mainData ? 0 : OtherAttributes;
        for (const TExtent& run : a->extents().runs()) {
            if (run.isSparse()) {
                continue;
            }
            for (int64_t i = 0; i < run.length; ++i) {
                visit(base == 0 ? run.logical + i : base, run.physical + i);
            }
        }
    }
}

}  // namespace

std::string TNTFSClusterOwners::TShared::reason() const {
    return other.empty() ? Format("its runs name cluster %d twice", lcn)
                         : Format("shares cluster %d with %s", lcn, other);
}

const TNTFSClusterOwners::TShared* TNTFSClusterOwners::sharedOf(int64_t mftNo) const {
    const auto it = shared_.find(mftNo);
    return it != shared_.end() ? &it->second : nullptr;
}

void TNTFSClusterOwners::build(TNTFSVolume& volume, TVolumeItem* root) {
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
        std::unique_ptr<TFileRecord> record =
            TFileRecord::CreateFromMFTNo(&volume, n, kBuildAttributes);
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
