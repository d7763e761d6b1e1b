// The end of a deleted-files or lost-files scan: lost FAT volumes rebuilt
// from the directories the scan found, their FATs, and their folder trees.
#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "disks/disks.h"
#include "engine/recoverymounter.h"
#include "foundation/format.h"
#include "fs/fat/fatanalyser.h"
#include "fs/fat/fatdirparser.h"
#include "fs/fat/fatitems.h"
#include "fs/fat/fattable.h"
#include "fs/fat/fatvolume.h"

namespace kv {

namespace {

// The volumes one rebuild makes, in creation order, with their directories.
struct TRebuiltVolumes {
    std::map<int64_t, TFATVolume*> byDataBlock;
    std::vector<TFATVolume*> order;
    std::map<TFATVolume*, std::vector<TFATDir*>> dirs;
};

}  // namespace

void TFATAnalyser::addMountedVolumes() {
    TDisk* disk = recovery_->getDisk();
    TRecoveryMounter* mounter = recovery_->getMounter();
    if (disk == nullptr || mounter == nullptr) {
        return;
    }
    // The scanned disk itself when it holds a FAT volume, else the FAT
    // partitions of a whole disk.
    std::vector<TDisk*> candidates;
    TVolume* analysed = recovery_->getAnalyseVolume();
    if (dynamic_cast<TFATVolume*>(analysed) != nullptr && analysed->hasFlags(flag_mountSuccess)) {
        candidates.push_back(disk);
    } else if (analysed == nullptr || !analysed->hasFlags(flag_mountSuccess)) {
        TDisk* innermost = disk->getInnermostDisk();
        for (int i = 0; i < innermost->getPartitionCount(); ++i) {
            candidates.push_back(innermost->getPartition(i));
        }
    }
    for (TDisk* candidate : candidates) {
        std::unique_ptr<TVolume> volume;
        if (!mounter->mountAs(candidate, true, fsFAT, volume) || !volume) {
            continue;
        }
        auto* fv = dynamic_cast<TFATVolume*>(volume.get());
        if (fv == nullptr) {
            continue;
        }
        fv->parseDeleted = DefaultParseDeleted;
        // Where the volume lies on the scanned disk.
        int64_t start = fv->getDiskOffset();
        if (auto* partition = dynamic_cast<TPartition*>(candidate);
            candidate != disk && partition) {
            start += partition->firstBlock * disk->getInnermostDisk()->getBlockSize();
        }
        Log(TLogLevel::INFO, "mounted FAT volume %s added", fv->getName());
        if (TVolume* added = recovery_->addVolume(fsFAT, std::move(volume))) {
            mountedVolumes_.push_back({start, start + candidate->getSize(), fv});
            if (OnItemFound) {
                OnItemFound(this, added);
            }
            recovery_->fireRecoveryItemAdded(recovery_->getRootItem());
        }
    }
}

void TFATAnalyser::rebuildLostVolumes() {
    Log(TLogLevel::DEBUG, "comparing %d items...", static_cast<int64_t>(dirList.size()));
    TDisk* disk = recovery_->getDisk();
    if (disk == nullptr) {
        dirList.clear();
        return;
    }
    const int64_t blockSize = disk->getBlockSize();
    TVolume* analysed = recovery_->getAnalyseVolume();
    const TDisk* analysedDisk =
        analysed != nullptr && analysed->getDisk() != nullptr ? analysed->getDisk() : disk;
    const auto diskBlocks = static_cast<int64_t>(analysedDisk->getBlockCount());

    TRebuiltVolumes rebuilt;
    // The volume rebuilt over a data area, made the first time one is asked
    // for.
    auto volumeAt = [&](const TFATPairGeometry& g) -> TFATVolume* {
        TFATVolume*& volume = rebuilt.byDataBlock[g.dataAreaBlock];
        if (volume != nullptr) {
            return volume;
        }
        Log(TLogLevel::DEBUG, "new FAT volume - dirfirstDataBlk=%d", g.dataAreaBlock);
        volume = dynamic_cast<TFATVolume*>(recovery_->addVolume(fsFAT, nullptr));
        if (volume == nullptr) {
            rebuilt.byDataBlock.erase(g.dataAreaBlock);
            return nullptr;
        }
        volume->setFlags(flag_fsreconstructed, true);
        volume->VolDataOfs = blockSize * g.dataAreaBlock;
        volume->setAllocBlockSize(static_cast<uint32_t>(blockSize * g.blocksPerCluster));
        volume->parseDeleted = DefaultParseDeleted;
        volume->mountEx(false, true, true);
        recovery_->fireRecoveryItemAdded(recovery_->getRootItem());
        rebuilt.order.push_back(volume);
        rebuilt.dirs[volume];
        return volume;
    };
    std::vector<bool> handled(dirList.size(), false);
    std::vector<TFATDir*> orphaned;
    for (size_t i = 0; i < dirList.size(); ++i) {
        // The live directories of a mounted volume are listed by it.
        handled[i] = listedByMountedVolume(dirList[i]->diskBlock * blockSize);
    }
    for (size_t i = 0; i < dirList.size(); ++i) {
        if (handled[i]) {
            continue;
        }
        TFATDir& a = *dirList[i];
        if (a.currentDirCluster == 0) {
            orphaned.push_back(&a);
            handled[i] = true;
            continue;
        }
        for (size_t j = i + 1; j < dirList.size(); ++j) {
            if (handled[j]) {
                continue;
            }
            TFATDir& b = *dirList[j];
            TFATPairGeometry g;
            if (!FATPairGeometry(a.currentDirCluster, a.diskBlock, b.currentDirCluster, b.diskBlock,
                                 diskBlocks, g)) {
                continue;
            }
            TFATVolume* volume = volumeAt(g);
            if (volume == nullptr) {
                continue;
            }
            std::vector<TFATDir*>& dirs = rebuilt.dirs[volume];
            if (!handled[i]) {
                dirs.push_back(&a);
            }
            dirs.push_back(&b);
            handled[i] = true;
            handled[j] = true;
        }
    }

    // A folder no other one pairs with (a card whose one folder held every
    // photo, formatted over): the boot sector on the medium gives the
    // geometry where it puts the folder's own cluster exactly where the
    // folder lies.
    std::vector<TStatedGeometry> stated = bootSectorGeometries();
    for (size_t i = 0; i < dirList.size(); ++i) {
        if (handled[i] || dirList[i]->currentDirCluster < 2) {
            continue;
        }
        TFATDir& a = *dirList[i];
        for (TStatedGeometry& s : stated) {
            const TFATPairGeometry& g = s.geometry;
            if (g.dataAreaBlock + g.blocksPerCluster * (int64_t{a.currentDirCluster} - 2) !=
                a.diskBlock) {
                continue;
            }
            // A deleted folder of the mounted volume is listed by it.
            if (s.mounted != nullptr) {
                if (!s.foldersKnown) {
                    s.folders = foldersListedBy(*s.mounted);
                    s.foldersKnown = true;
                }
                if (s.folders.count(a.currentDirCluster) != 0) {
                    handled[i] = true;
                    break;
                }
            }
            Log(TLogLevel::INFO,
                "directory at block %d lies where the boot sector places its cluster %d",
                a.diskBlock, int64_t{a.currentDirCluster});
            if (TFATVolume* volume = volumeAt(g)) {
                rebuilt.dirs[volume].push_back(&a);
                handled[i] = true;
            }
            break;
        }
    }

    // A directory without a "." entry (a FAT32 root) goes to the volume
    // whose data area begins before it and nearest to it.
    Log(TLogLevel::DEBUG, "orphanedDirList: %d", static_cast<int64_t>(orphaned.size()));
    for (size_t k = 0; k < orphaned.size(); ++k) {
        TFATVolume* best = nullptr;
        int64_t bestDistance = std::numeric_limits<int64_t>::max();
        for (TFATVolume* volume : rebuilt.order) {
            const int64_t distance =
                blockSize * orphaned[k]->diskBlock - (volume->VolDataOfs - 1024);
            if (distance >= 0 && distance < bestDistance) {
                bestDistance = distance;
                best = volume;
            }
        }
        if (best == nullptr) {
            Log(TLogLevel::DEBUG, "could not assign orphaned item index: %d",
                static_cast<int64_t>(k));
            continue;
        }
        rebuilt.dirs[best].push_back(orphaned[k]);
    }

    for (TFATVolume* volume : rebuilt.order) {
        Log(TLogLevel::INFO, "processing volume %s", volume->getName());
        assignFAT(*volume);
        if (!volume->fat) {
            takeMountedTable(*volume);
        }
        assignFolderPieces(*volume, rebuilt.dirs[volume]);
        std::map<uint32_t, TVolumeItem*> folderMap;
        std::vector<std::pair<TFATVolumeItem*, uint32_t>> itemList;
        for (TFATDir* dir : rebuilt.dirs[volume]) {
            for (const auto& item : dir->items) {
                // The high half of a deleted FAT32 folder's cluster is
                // guessed on this volume before the folder is entered under
                // its cluster, so that its children find it.
                item->setVolume(volume);
                item->reconstructHighCluster();
                if (item->isContainer() && folderMap.count(item->dataCluster) == 0) {
                    folderMap[item->dataCluster] = item.get();
                }
                itemList.emplace_back(item.get(), dir->currentDirCluster);
            }
        }
        dumpFolderMap(folderMap, itemList);
        linkItems(*volume, folderMap, itemList);
        recovery_->fireRecoveryItemAdded(recovery_->getRootItem());
        // The items now in the volume's tree belong to it.
        for (TFATDir* dir : rebuilt.dirs[volume]) {
            for (auto& item : dir->items) {
                if (item && item->getParent() != nullptr) {
                    (void)item.release();
                }
            }
        }
    }
    dirList.clear();
    mountedVolumes_.clear();
}

bool TFATAnalyser::listedByMountedVolume(int64_t diskOfs) const {
    for (const TMountedVolume& m : mountedVolumes_) {
        if (diskOfs < m.first || diskOfs >= m.end) {
            continue;
        }
        const int64_t inData = diskOfs - m.first - m.volume->VolDataOfs;
        const int64_t cs = m.volume->getAllocBlockSize();
        if (inData < 0) {
            return true;  // the fixed root area
        }
        // Free clusters hold the folders of files deleted, or of a volume
        // formatted over: the mounted volume does not list those.
        return cs > 0 && m.volume->fat &&
               isUsedOrEof(getFATEntryClass(m.volume->fat->fatType,
                                            m.volume->fat->getEntry(inData / cs + 2)));
    }
    return false;
}

std::vector<TFATAnalyser::TStatedGeometry> TFATAnalyser::bootSectorGeometries() const {
    std::vector<TStatedGeometry> geometries;
    const int64_t blockSize = recovery_->getDisk()->getBlockSize();
    auto add = [&](int64_t volumeStart, TFATVolume& volume, bool listed) {
        const int64_t dataOfs = volumeStart + volume.VolDataOfs;
        const int64_t cs = volume.getAllocBlockSize();
        if (blockSize <= 0 || cs < blockSize || cs % blockSize != 0 || dataOfs < 0 ||
            dataOfs % blockSize != 0) {
            return;
        }
        TStatedGeometry stated;
        stated.geometry = {cs / blockSize, dataOfs / blockSize};
        stated.mounted = listed ? &volume : nullptr;
        geometries.push_back(std::move(stated));
    };
    for (const TMountedVolume& m : mountedVolumes_) {
        add(m.first, *m.volume, true);
    }
    if (!mountedVolumes_.empty()) {
        return geometries;
    }
    // The volume the scan runs over, mounted from its boot sector.
    TVolume* analysed = recovery_->getAnalyseVolume();
    if (auto* fv = dynamic_cast<TFATVolume*>(analysed);
        fv != nullptr && fv->hasFlags(flag_mountSuccess) && !fv->hasFlags(flag_fsreconstructed)) {
        add(fv->getDiskOffset(), *fv, false);
        return geometries;
    }
    // A whole disk read raw: the boot sectors of its FAT partitions.
    TDisk* disk = recovery_->getDisk();
    TRecoveryMounter* mounter = recovery_->getMounter();
    if (mounter == nullptr || (analysed != nullptr && analysed->hasFlags(flag_mountSuccess))) {
        return geometries;
    }
    TDisk* innermost = disk->getInnermostDisk();
    for (int i = 0; i < innermost->getPartitionCount(); ++i) {
        auto* partition = dynamic_cast<TPartition*>(innermost->getPartition(i));
        std::unique_ptr<TVolume> volume;
        if (partition == nullptr || !mounter->mountAs(partition, false, fsFAT, volume)) {
            continue;
        }
        if (auto* fv = dynamic_cast<TFATVolume*>(volume.get())) {
            add(fv->getDiskOffset() + partition->firstBlock * innermost->getBlockSize(), *fv,
                false);
        }
    }
    return geometries;
}

std::set<uint32_t> TFATAnalyser::foldersListedBy(TFATVolume& volume) const {
    std::set<uint32_t> clusters;
    TVolumeItem* root = volume.getRootItem();
    if (root == nullptr) {
        return clusters;
    }
    bool anyKept = false;
    (void)root->forEachItem(
        [&](TVolumeItem* child, bool& /*stop*/, bool& /*keep*/) {
            const auto* item = dynamic_cast<const TFATVolumeItem*>(child);
            if (item != nullptr && item->isContainer() && item->dataCluster >= 2) {
                clusters.insert(item->dataCluster);
            }
        },
        false, anyKept, 0, true);
    return clusters;
}

void TFATAnalyser::takeMountedTable(TFATVolume& volume) const {
    const int64_t dataArea = volume.getDiskOffset() + volume.VolDataOfs;
    for (const TMountedVolume& m : mountedVolumes_) {
        const TFAT* f = m.volume->fat.get();
        if (f == nullptr || f->useFat == 0 || m.first + m.volume->VolDataOfs != dataArea ||
            m.volume->getAllocBlockSize() != volume.getAllocBlockSize()) {
            continue;
        }
        // The same table, read through the rebuilt volume: it lives as
        // long as the volume does, whatever becomes of the mounted one.
        volume.liveTable = std::make_unique<TFAT>(&volume, f->fatType,
                                                  m.first + f->fatOfs - volume.getDiskOffset(),
                                                  f->fatSize, f->fatCount);
        volume.liveTable->useFat = f->useFat;
        Log(TLogLevel::INFO,
            "volume %s lies over mounted volume %s: its FAT tells what live "
            "files hold",
            volume.getName(), m.volume->getName());
        return;
    }
}

void TFATAnalyser::assignFAT(TFATVolume& volume) {
    const std::pair<TFatType, int64_t>* nearest = nullptr;
    for (const auto& entry : fatList) {
        const int64_t distance = volume.VolDataOfs - entry.second;
        if (distance > 0 &&
            (nearest == nullptr || distance < volume.VolDataOfs - nearest->second)) {
            nearest = &entry;
        }
    }
    if (nearest == nullptr) {
        Log(TLogLevel::ERROR, "could not assign FAT to volume %s", volume.getName());
        return;
    }
    volume.fat = std::make_unique<TFAT>(&volume, nearest->first, nearest->second, 0, 1);
    volume.fat->dump();
    Log(TLogLevel::INFO, "FAT at %d (type=%s) assigned to volume %s", nearest->second,
        FATTypeName(nearest->first), volume.getName());
}

void TFATAnalyser::assignFolderPieces(TFATVolume& volume, std::vector<TFATDir*>& dirs) {
    const int64_t blockSize = recovery_->getDisk()->getBlockSize();
    const int64_t cs = volume.getAllocBlockSize();
    if (cs <= 0 || blockSize <= 0) {
        return;
    }
    // The cluster that holds a disk byte offset; 0 outside the data area.
    auto clusterAt = [&](int64_t diskOfs) -> int64_t {
        const int64_t inData = diskOfs - volume.getDiskOffset() - volume.VolDataOfs;
        return inData < 0 ? 0 : inData / cs + 2;
    };
    const int64_t last = volume.lastClusterNumber();

    // With a FAT: the chain of every folder that a "." entry or a folder
    // entry names.
    std::map<int64_t, uint32_t> chainOwner;
    if (volume.fat) {
        std::set<uint32_t> starts;
        for (const TFATDir* dir : dirs) {
            if (dir->currentDirCluster != 0) {
                starts.insert(dir->currentDirCluster);
            }
            for (const auto& item : dir->items) {
                if (item->isContainer() && item->dataCluster >= 2) {
                    starts.insert(item->dataCluster);
                }
            }
        }
        const int64_t maxSteps = TFATDirParser::MaxDirectoryBytes / cs + 1;
        for (const uint32_t start : starts) {
            int64_t cluster = start;
            for (int64_t step = 0; step < maxSteps; ++step) {
                const int64_t next = volume.fat->getEntry(cluster);
                if (getFATEntryClass(volume.fat->fatType, next) != fecUsed || next < 2 ||
                    next > last || !chainOwner.emplace(next, start).second) {
                    break;
                }
                cluster = next;
            }
        }
    }

    // A folder found at its first cluster whose chain goes on is read again
    // along the chain, so that long names that run over a cluster's end
    // keep their short entry; the pieces of its chain are then its.
    std::set<uint32_t> reread;
    for (TFATDir* dir : dirs) {
        const uint32_t start = dir->currentDirCluster;
        const bool continues = std::any_of(chainOwner.begin(), chainOwner.end(),
                                           [&](const auto& c) { return c.second == start; });
        if (start < 2 || !continues || clusterAt(dir->diskBlock * blockSize) != start ||
            !reread.insert(start).second) {
            continue;
        }
        TFATDirParser parser(&volume, true, volume.parseDeleted, 0, start,
                             static_cast<uint32_t>(cs));
        dir->items.clear();
        for (const auto& record : parser.records) {
            if (record->item) {
                dir->items.push_back(std::move(record->item));
            }
        }
    }

    std::vector<TFATDir*> ordered(dirs);
    std::sort(ordered.begin(), ordered.end(),
              [](const TFATDir* a, const TFATDir* b) { return a->diskBlock < b->diskBlock; });
    // The folder each directory piece ends in, by the piece's last cluster.
    std::map<int64_t, uint32_t> endsIn;
    for (TFATDir* dir : ordered) {
        const int64_t first = clusterAt(dir->diskBlock * blockSize);
        if (dir->currentDirCluster == 0 && first >= 2) {
            const auto chained = chainOwner.find(first);
            const bool freeInFAT =
                !volume.fat ||
                getFATEntryClass(volume.fat->fatType, volume.fat->getEntry(first)) == fecFree;
            if (chained != chainOwner.end()) {
                dir->currentDirCluster = chained->second;
                if (reread.count(chained->second) != 0) {
                    // Read with its folder already.
                    dir->items.clear();
                }
            } else if (const auto before = endsIn.find(first - 1);
                       freeInFAT && before != endsIn.end()) {
                dir->currentDirCluster = before->second;
            } else if (freeInFAT && volume.fat) {
                // Free in the FAT: not the root's, whose chain is live; a
                // piece of a folder that was lost, named by its own cluster.
                dir->currentDirCluster = static_cast<uint32_t>(first);
            }
            if (dir->currentDirCluster != 0) {
                Log(TLogLevel::DEBUG, "directory at block %d continues the folder of cluster %d",
                    dir->diskBlock, dir->currentDirCluster);
                for (const auto& item : dir->items) {
                    item->dirCluster = dir->currentDirCluster;
                }
            }
        }
        endsIn[clusterAt(std::max(dir->endOfs, dir->diskBlock * blockSize + 1) - 1)] =
            dir->currentDirCluster;
    }
}

void TFATAnalyser::linkItems(TFATVolume& volume, std::map<uint32_t, TVolumeItem*>& folderMap,
                             std::vector<std::pair<TFATVolumeItem*, uint32_t>>& itemList) {
    TVolumeItem* root = volume.getRootItem();
    if (itemList.empty() || root == nullptr) {
        return;
    }
    Log(TLogLevel::INFO, "linking %d items...", static_cast<int64_t>(itemList.size()));
    (void)recovery_->fireProgressEvent(false, -1.0);
    int64_t orphans = 0;
    int64_t nonOrphans = 0;
    std::set<TVolumeItem*> filled;
    for (auto& [item, parentCluster] : itemList) {
        item->setVolume(&volume);
        item->reconstructHighCluster();
        item->boundSize();
        TVolumeItem* parent = nullptr;
        auto found = folderMap.find(parentCluster);
        if (parentCluster == 0) {
            // The root's entries: it has no "." entry, and a folder's ".."
            // names it as cluster 0.
            ++nonOrphans;
            parent = root;
        } else if (found == folderMap.end()) {
            ++orphans;
            auto folder = std::make_unique<TFATVolumeItem>(Format("Cluster %d", parentCluster),
                                                           true, &volume);
            folder->dataCluster = parentCluster;
            TVolumeItem* orphanRoot =
                root->getOrAddChildFolder(recovery_->translate("OrphanedFolders"));
            parent = orphanRoot->addNewChild(std::move(folder));
            if (parent == nullptr) {
                continue;
            }
            folderMap[parentCluster] = parent;
        } else {
            ++nonOrphans;
            parent = found->second;
            // A folder that would become its own ancestor hangs at the root.
            if (parent->isInParentChain(item)) {
                parent = root;
            }
        }
        if (parent->addChild(item)) {
            filled.insert(parent);
        }
    }
    // Names are made unique once each folder holds all it will.
    for (TVolumeItem* folder : filled) {
        folder->makeLoadedChildNamesUnique();
    }
    Log(TLogLevel::INFO, "nonOrphanedItemCount: %d", nonOrphans);
    Log(TLogLevel::INFO, "orphanedItemCount:    %d", orphans);
    Log(TLogLevel::INFO, "done!");
}

void TFATAnalyser::dumpFolderMap(
    const std::map<uint32_t, TVolumeItem*>& folderMap,
    const std::vector<std::pair<TFATVolumeItem*, uint32_t>>& itemList) {
    if (!globalLogger().IsEnabled(TLogLevel::DEBUG)) {
        return;
    }
    Log(TLogLevel::DEBUG, "---------dumpFolderMap begin---------");
    for (const auto& [cluster, folder] : folderMap) {
        Log(TLogLevel::DEBUG, "folderMap %d: %s", cluster, folder->getName());
    }
    for (const auto& [item, cluster] : itemList) {
        Log(TLogLevel::DEBUG, "parentList %s, cluster: %d", item->getName(), cluster);
    }
    Log(TLogLevel::DEBUG, "---------dumpFolderMap end---------");
}

}  // namespace kv
