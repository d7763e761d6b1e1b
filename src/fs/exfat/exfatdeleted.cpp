#include "fs/exfat/exfatdeleted.h"

#include <memory>

#include "engine/extents.h"
#include "fs/exfat/exfatitems.h"
#include "fs/exfat/exfatvolume.h"

namespace kv {

TExFATDeletedClusters::TExFATDeletedClusters(TExFATVolume& volume) : volume_(volume) {
    if (TVolumeItem* root = volume.getRootItem(); root != nullptr) {
        visitFolder(*root, std::string());
    }
    FindSharedClusters(owned_, [this](uint32_t run, int64_t at, uint32_t partner) {
        const uint32_t owner = owned_[run].owner;
        const uint32_t other = owned_[partner].owner;
        if (!deleted_[owner] || faults_.count(keys_[owner]) != 0) {
            return;
        }
        if (deleted_[other]) {
            faults_[keys_[owner]] = {TChainFault::SharedDeleted, at, -1, paths_[other]};
        } else {
            faults_[keys_[owner]] = {
                TChainFault::Shared, at, -1,
                paths_[other] + (guessed_[other] ? " (its clusters are partly a guess)" : "")};
        }
    });
    owned_.clear();
    owned_.shrink_to_fit();
    keys_.clear();
    paths_.clear();
    deleted_.clear();
    guessed_.clear();
    opened_.clear();
}

TExFATDeletedClusters::TKey TExFATDeletedClusters::keyOf(const TExFATVolumeItem& item) {
    return {item.cluster, item.fileofs};
}

void TExFATDeletedClusters::visitFolder(TVolumeItem& folder, const std::string& path) {
    auto* own = dynamic_cast<TExFATVolumeItem*>(&folder);
    // A folder reached twice (a deleted folder whose cluster a later one
    // took, or one that names a folder above it) is read once.
    if (own != nullptr && own->cluster != 0 && !opened_.insert(own->cluster).second) {
        return;
    }
    if (folder.getChildCount(true) > 0 || own == nullptr || own->cluster == 0) {
        visitChildren(folder, path);
        return;
    }
    // Listed into a copy: the tree may be on show, and a folder's children
    // appear there when it is opened.
    TExFATVolumeItem copy(own->getName(), true, own->datalen, own->cluster, &volume_);
    copy.setStatus(own->getStatus() & (DATA_CONTIGUOUS | IS_FS_ROOT | DELETED | LOST), true);
    copy.addChildrenAlongClusters();
    visitChildren(copy, path);
}

void TExFATDeletedClusters::visitChildren(TVolumeItem& folder, const std::string& path) {
    for (uint32_t i = 0; i < folder.getChildCount(true); ++i) {
        TVolumeItem* child = folder.getChild(i, true);
        if (child == nullptr) {
            continue;
        }
        const std::string childPath = path + "/" + child->getName();
        if (child->isContainer()) {
            visitFolder(*child, childPath);
        } else if (auto* file = dynamic_cast<TExFATVolumeItem*>(child);
                   file != nullptr &&
                   (file->hasStatus(DELETED) || volume_.hasFlags(flag_fsreconstructed))) {
            addFile(*file, childPath);
        }
    }
}

void TExFATDeletedClusters::addFile(TExFATVolumeItem& file, const std::string& path) {
    // An entry set listed through two folders is one file.
    if (file.datalen <= 0 || !seen_.insert(keyOf(file)).second) {
        return;
    }
    const TExtentList* runs = file.clusterRuns();
    if (runs == nullptr) {
        return;
    }
    const auto owner = static_cast<uint32_t>(keys_.size());
    keys_.push_back(keyOf(file));
    paths_.push_back(path);
    deleted_.push_back(file.hasStatus(DELETED));
    // A file that was not deleted whose chain is partly a guess may not
    // hold the clusters it is read from: the name says so.
    guessed_.push_back(file.clustersGuessed());
    for (const TExtent& run : runs->runs()) {
        if (!run.isSparse() && run.length > 0) {
            owned_.push_back({run.physical, run.physical + run.length - 1, run.logical, owner});
        }
    }
}

TChainFault TExFATDeletedClusters::faultOf(const TExFATVolumeItem& item) const {
    const auto it = faults_.find(keyOf(item));
    return it != faults_.end() ? it->second : TChainFault{};
}

}  // namespace kv
