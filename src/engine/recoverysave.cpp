// The engine's save and the handlers of the parameter objects' events.
#include <algorithm>
#include <vector>

#include "disks/cachesize.h"
#include "disks/disks.h"
#include "disks/raiddisk.h"
#include "engine/recovery.h"
#include "engine/recoverythreads.h"
#include "engine/volumes.h"
#include "foundation/environment.h"

namespace kv {

namespace {

// The read cache a save runs with, at least. A save reads each file's
// record, then its data; on a volume whose files' records and data do not
// lie in the order of their names (NTFS places the data of files written
// one after the other far apart) the files of one folder touch some tens of
// cache lines in turn, and a cache of fewer lines than that reads every line
// again for each file. With this size the lines of a folder's records and
// data stay until the folder is done.
constexpr uint64_t kSaveCacheSize = 16 << 20;

// A save of a RAID 5 set checks the parity of the rows its files lie in.
// The cache forgets what it read before, so that every line the save reads
// carries the checks' doubts, and what it reads with them.
class TSaveParityChecks {
public:
    explicit TSaveParityChecks(TCachedDisk* cache) : cache_(cache), raid_(RAIDDiskBelow(cache)) {
        if (raid_ != nullptr && raid_->canCheckParity()) {
            raid_->setParityChecks(true);
            cache_->invalidate();
        } else {
            raid_ = nullptr;
        }
    }
    ~TSaveParityChecks() {
        if (raid_ != nullptr) {
            raid_->setParityChecks(false);
            cache_->invalidate();
        }
    }
    TSaveParityChecks(const TSaveParityChecks&) = delete;
    TSaveParityChecks& operator=(const TSaveParityChecks&) = delete;

private:
    TCachedDisk* cache_;
    TRAIDDisk* raid_;
};

// The volumes of a save's selection, told that its count begins and, when
// the save is over, that it ended.
class TSaveVolumes {
public:
    explicit TSaveVolumes(const TVolumeItemList& items) {
        for (uint32_t i = 0; i < items.count(); ++i) {
            TVolume* volume = items.get(i) != nullptr ? items.get(i)->getVolume() : nullptr;
            if (volume != nullptr &&
                std::find(volumes_.begin(), volumes_.end(), volume) == volumes_.end()) {
                volumes_.push_back(volume);
            }
        }
    }
    ~TSaveVolumes() {
        for (TVolume* volume : volumes_) {
            volume->saveEnded();
        }
    }
    TSaveVolumes(const TSaveVolumes&) = delete;
    TSaveVolumes& operator=(const TSaveVolumes&) = delete;

    void countStarts() {
        for (TVolume* volume : volumes_) {
            volume->saveCountStarts();
        }
    }

private:
    std::vector<TVolume*> volumes_;
};

}  // namespace

void TRecovery::wireProgressEvents(TGeneralParams& params) {
    params.OnProgress = [this](TBaseObject* s, TGeneralParams* p) { onProgress(s, p); };
    params.OnCheckCancel = [this](TBaseObject* s, TGeneralParams* p) {
        return onCheckCancel(s, p);
    };
}

void TRecovery::wireSaveEvents(TSaveParams& params) {
    wireProgressEvents(params);
    params.OnItemStart = [this](TBaseObject* s, TGeneralParams* p) { onItemStart(s, p); };
    params.OnItemDone = [this](TBaseObject* s, TGeneralParams* p) { onItemDone(s, p); };
    params.OnConfirmOverwrite = [this](TBaseObject* s, TGeneralParams* p) {
        return onConfirmOverwrite(s, p);
    };
    params.OnCheckDiskSpace = [this](TBaseObject* s, TGeneralParams* p) {
        return onCheckDiskSpace(s, p);
    };
}

void TRecovery::onProgress(TBaseObject* /*sender*/, TGeneralParams* params) {
    if (params == nullptr) {
        return;
    }
    double percent = -1.0;
    if (dynamic_cast<TSaveParams*>(params) != nullptr ||
        dynamic_cast<TWipeParams*>(params) != nullptr) {
        if (FCalcParams->TotalBytes > 0) {
            percent = static_cast<double>(static_cast<uint64_t>(params->ProcessedBytes) * 100) /
                      static_cast<double>(static_cast<uint64_t>(FCalcParams->TotalBytes));
        } else if (FCalcParams->FileCount > 0) {
            percent = static_cast<double>(static_cast<uint64_t>(params->ProcessedFiles) * 100) /
                      static_cast<double>(static_cast<uint64_t>(FCalcParams->FileCount));
        }
    }
    const bool goOn = fireProgress(percent);
    FCancelled = !goOn;
    params->Cancelled = FCancelled;
}

bool TRecovery::onCheckCancel(TBaseObject* /*sender*/, TGeneralParams* params) {
    if (params == nullptr) {
        return false;
    }
    bool cancelled = false;
    if (params->OnProgress) {
        cancelled = params->Cancelled;
    } else {
        cancelled = !fireProgressEvent(true, -1.0);
        FCancelled = cancelled;
        params->Cancelled = cancelled;
    }
    if (cancelled) {
        Log(TLogLevel::INFO, "----!!!! User canceled operation !!!!!----");
    }
    return cancelled;
}

void TRecovery::onItemStart(TBaseObject* /*sender*/, TGeneralParams* params) {
    if (params != nullptr) {
        fireRecoveryItemStatus(params->CurrentName);
    }
}

void TRecovery::onItemDone(TBaseObject* /*sender*/, TGeneralParams* params) {
    if (auto* wipe = dynamic_cast<TWipeParams*>(params)) {
        writeWipeReportLine(*wipe);
    } else if (params != nullptr) {
        fireRecoveryItemStatus(params->CurrentName);
    }
}

TOverwriteAnswer TRecovery::onConfirmOverwrite(TBaseObject* /*sender*/, TGeneralParams* params) {
    if (dynamic_cast<TSaveParams*>(params) == nullptr) {
        return oaNone;
    }
    return fireRecoveryConfirmOverwrite(params->CurrentName);
}

int32_t TRecovery::onCheckDiskSpace(TBaseObject* /*sender*/, TGeneralParams* params) {
    auto* save = dynamic_cast<TSaveParams*>(params);
    if (save == nullptr) {
        return 0;
    }
    // A file's holes kept as holes take no room: the free-space check that
    // led here counted its data alone.
    const int64_t needed = save->CurrentItem != nullptr ? std::min(save->CurrentItem->getDataSize(),
                                                                   save->CurrentItem->getSize())
                                                        : 0;
    const int32_t answer = fireRecoveryDiskFull(save->CurrentName, needed);
    // The listener may have chosen another folder for the rest of the save.
    save->DestinationFolder = FSaveFolder;
    return answer;
}

TRecoveryThread* TRecovery::startSave(const TVolumeItemList& items) {
    // Items may come from a volume of their own; only a disk that was chosen
    // and could not be opened stops the save.
    if (!FDiskError.empty() && !checkDiskOpen("save")) {
        return nullptr;
    }
    return startRecoveryThread([this, &items] { return TSaveRecoveryThread::create(this, items); });
}

void TRecovery::noteUnreadFolders(TVolumeItemList& items) {
    // The folders the selection was made in (a volume's root above all) are
    // not saved themselves: entries of theirs that could not be read would
    // be missing from the selection without a word. An empty selection
    // comes from the root shown.
    std::vector<TVolumeItem*> folders;
    if (FRootItem) {
        folders.push_back(FRootItem.get());
    }
    for (uint32_t i = 0; i < items.count(); ++i) {
        TVolumeItem* parent = items.get(i) != nullptr ? items.get(i)->getParent() : nullptr;
        if (parent != nullptr &&
            std::find(folders.begin(), folders.end(), parent) == folders.end()) {
            folders.push_back(parent);
        }
    }
    for (TVolumeItem* folder : folders) {
        const std::string reason = folder->unreadEntriesReason();
        if (!reason.empty()) {
            Log(TLogLevel::ERROR, "%s: %s", folder->getName(), reason);
            ++FSaveParams->ErrorCount;
            FSaveParams->noteNotSaved(FSaveFolder, reason, true);
        }
    }
}

void TRecovery::doSave(TVolumeItemList& items) {
    Log(TLogLevel::INFO, "doSave %d selected item(s) to %s", items.count(), FSaveFolder);
    FOverwriteAnswer = oaNone;
    fireProgress(-1.0);
    // From the count on: the folders it lists are checked too.
    const TSaveParityChecks checks(FDisk.get());
    TSaveVolumes volumes(items);

    if (hasOption(ropt_UseOverallSize)) {
        FCancelled = false;
        FCalcParams->reset();
        volumes.countStarts();
        items.calcOverallSize(*FCalcParams);
        if (FCalcParams->Cancelled) {
            return;
        }
        // A save folder that does not exist yet is measured on the file
        // system that will hold it.
        int64_t total = 0;
        int64_t free = 0;
        GetSaveFolderDiskSpace(FSaveFolder, total, free);
        Log(TLogLevel::INFO,
            "overallSize = %d MB; overAllCount=%d files; freeSpace=%d MB; totalSpace=%d MB; "
            "CheckDiskFullOnSave=%d",
            FCalcParams->TotalBytes >> 20, FCalcParams->FileCount, free / 1048576, total / 1048576,
            hasOption(ropt_CheckDiskFullOnSave) ? 1 : 0);
        if (hasOption(ropt_CheckDiskFullOnSave)) {
            GetSaveFolderDiskSpace(FSaveFolder, total, free);
            // Holes kept as holes take no room; where the destination keeps
            // none they are written out.
            const int64_t needed = FCalcParams->TotalDataBytes < FCalcParams->TotalBytes &&
                                           SaveFolderKeepsHoles(FSaveFolder)
                                       ? FCalcParams->TotalDataBytes
                                       : FCalcParams->TotalBytes;
            if (needed > free) {
                Log(TLogLevel::ERROR,
                    "no enough disk space for saving files (freespace=%d, overAllSize=%d)!", free,
                    needed);
                return;
            }
        }
    } else {
        // No count: totals left by an earlier save or wipe would turn the
        // progress figures of this save into nonsense.
        FCalcParams->reset();
    }

    FSaveParams->reset();
    FSaveParams->DestinationFolder = FSaveFolder;
    FSaveParams->Options = FOptions;
    wireSaveEvents(*FSaveParams);

    FCancelled = false;
    FScanStopWatch.Start();
    const TCacheSizeAtLeast cache(FDisk.get(), kSaveCacheSize);
    noteUnreadFolders(items);
    items.saveItems(*FSaveParams);
    ProcessedFiles = FSaveParams->ProcessedFiles;
    ProcessedBytes = FSaveParams->ProcessedBytes;
    Log(TLogLevel::INFO, "saving done: cancelOperation=%d", FSaveParams->Cancelled ? 1 : 0);
    for (const TSaveFileNote& note : FSaveParams->RemovedFiles) {
        Log(TLogLevel::WARNING, "removed unfinished, the save stopped while it was written: %s",
            note.Path);
    }
    for (const TSaveFileNote& note : FSaveParams->NotTriedFiles) {
        Log(TLogLevel::WARNING, "not tried, the save stopped: %s%s", note.Path,
            note.WholeFolder ? std::string(" and everything in it") : std::string());
    }
}

}  // namespace kv
