// The end of the NTFS analyser's lost-files scan: further volumes are rebuilt
// from the first index block of a folder and that folder's record (disk
// offset and cluster size found by trial), every volume gets the record pools
// and a root, volumes mounted with their own $MFT get a copy that holds the
// records found outside that $MFT, and the pooled records are placed in the
// volumes: folders whose index reads become anchors whose parent chain and
// subtree are linked, the rest goes to the nearest volume under its parent
// or a substitute for it. Volumes that hold nothing are freed.
#include <algorithm>
#include <cmath>

#include "disks/disks.h"
#include "engine/volumes.h"
#include "foundation/hashtables64.h"
#include "foundation/logging.h"
#include "fs/ntfs/ntfs_records.h"
#include "fs/ntfs/ntfsanalyser.h"
#include "fs/ntfs/ntfsvolume.h"

namespace kv {

namespace {

// NTFS keeps the root directory in MFT record 5, so a record with this number ends a parent chain.
constexpr int64_t kRebuildRootMFTNo = 5;
// Built to test a probed geometry: attributes, index entries and blocks.
constexpr uint32_t kTestRecordMode = 0x0F;
// The order in which probeAnchor tries cluster sizes when the record's own index root gives none
// it can use.
constexpr uint32_t kClusterSizeProbeTable[] = {65536, 32768, 16384, 8192, 512};
// Must equal the number of entries above: probeAnchor uses it as the last index it may read.
constexpr int kProbeCount = 5;

// A power of two shares no bit with the number one below it: 4096 & 4095 is 0, while 6144 & 6143
// is 4096 and is refused. The lower bound has already excluded 0 and negative values.
bool isValidClusterSize(int64_t size) {
    return size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
}

bool isLinked(const TFileRecord* record) {
    return (record->state & rsLinked) != 0;
}

// The pool stores record pointers as integers and a 0 ends the walk. The copy lets a caller add to
// the pool while it goes through the records. The pointers are borrowed, so the list must not
// outlive the arena that holds the records.
std::vector<TFileRecord*> poolValues(THashTable64& pool) {
    std::vector<TFileRecord*> values;
    values.reserve(static_cast<size_t>(pool.count()));
    for (THashValue v = pool.First(); v != 0; v = pool.Next()) {
        values.push_back(reinterpret_cast<TFileRecord*>(v));
    }
    return values;
}

// Collects the matches before the caller acts on any of them. linkParentChain and linkSubtree look
// up further keys in the same pool from inside their loops, and findOrMakeParent adds to it;
// neither may disturb a search that is still running.
std::vector<TFileRecord*> poolValues(THashTable64& pool, int64_t key) {
    std::vector<TFileRecord*> values;
    TPoolCursor keep(pool);
    for (THashValue v = pool.FindFirst(key); v != 0; v = pool.FindNext(key)) {
        values.push_back(reinterpret_cast<TFileRecord*>(v));
    }
    return values;
}

}  // namespace

// ---- The list of volumes ----------------------------------------------------------------

TNTFSVolume* TNTFSAnalyser::appendVolume(std::unique_ptr<TNTFSVolume> volume) {
    // Taken before the move, which leaves the unique_ptr empty. ownedVolumes_ holds the ownership,
    // reconstructedVolumes only the bare pointer.
    TNTFSVolume* raw = volume.get();
    ownedVolumes_.push_back(std::move(volume));
    reconstructedVolumes.push_back(raw);
    return raw;
}

// Hands the ownership to the caller and leaves an empty entry behind in ownedVolumes_. A second
// call for the same volume therefore finds nothing and returns nullptr.
std::unique_ptr<TNTFSVolume> TNTFSAnalyser::releaseVolume(TNTFSVolume* volume) {
    for (auto& owned : ownedVolumes_) {
        if (owned.get() == volume) {
            return std::move(owned);
        }
    }
    return nullptr;
}

void TNTFSAnalyser::freeVolume(size_t slot) {
    TNTFSVolume* volume = reconstructedVolumes[slot];
    // The slot is emptied, not erased, so the indexes of the loop in FindLostFilesEnd stay right.
    // This is why the walks over the list test for nullptr.
    reconstructedVolumes[slot] = nullptr;
    if (volume == nullptr) {
        return;
    }
    if (volume == detectVol) {
        detectVol = nullptr;
    }
    // Records placed in it go back to the volume they were parsed with.
    if (arena_) {
        for (const auto& record : arena_->records) {
            if (record->volume == static_cast<INTFSVolume*>(volume)) {
                record->volume = parseVolume;
            }
        }
    }
    // Comes last, because the loop above still compares records with this volume. Nothing happens
    // here when the analyser no longer owns it.
    releaseVolume(volume).reset();
}

bool TNTFSAnalyser::addToEngine(TNTFSVolume* volume) {
    // The engine takes over the ownership, so this works once per volume; false also means that
    // the analyser did not own it.
    std::unique_ptr<TNTFSVolume> owned = releaseVolume(volume);
    if (!owned) {
        return false;
    }
    // On failure the engine frees the volume: its slot must not name it.
    if (recovery_->addVolume(fsNTFS, std::move(owned)) == nullptr) {
        std::replace(reconstructedVolumes.begin(), reconstructedVolumes.end(), volume,
                     static_cast<TNTFSVolume*>(nullptr));
        return false;
    }
    recovery_->fireRecoveryItemAdded(recovery_->getRootItem());
    return true;
}

// Two volumes count as the same when the disk offset and the four sizes of the geometry agree. The
// total size and the place of the $MFT are not compared, since a rebuilt volume has only the
// disk's size and 0 for them.
TNTFSVolume* TNTFSAnalyser::findSameVolume(const TNTFSVolume* volume) const {
    const TNTFSParams& a = *volume->ntfsparams;
    for (TNTFSVolume* other : reconstructedVolumes) {
        if (other == nullptr || other == volume) {
            continue;
        }
        const TNTFSParams& b = *other->ntfsparams;
        if (other->getDiskOffset() == volume->getDiskOffset() && a.BytesPerClus == b.BytesPerClus &&
            a.BytesPerSectorBPB == b.BytesPerSectorBPB &&
            a.BytesPerFileRecord == b.BytesPerFileRecord &&
            a.BytesPerIndexBlock == b.BytesPerIndexBlock) {
            return other;
        }
    }
    return nullptr;
}

bool TNTFSAnalyser::progress(double percent) {
    return recovery_->fireProgressEvent(false, percent);
}

// ---- FindLostFilesEnd -------------------------------------------------------------------

void TNTFSAnalyser::FindLostFilesEnd() {
    // freeLostFilesState clears this flag at the end, so a second call without a new scan does
    // nothing.
    if (!lostFilesReady_) {
        return;
    }
    try {
        // The volumes found and mounted: their own records (deleted files
        // among them) were not collected, so their deleted files are
        // searched as a deleted-files scan does.
        std::vector<TNTFSVolume*> found;
        for (TNTFSVolume* v : reconstructedVolumes) {
            if (v != nullptr && v->hasFlags(flag_fsoriginal) && v->hasFlags(flag_mountSuccess)) {
                found.push_back(v);
            }
        }
        for (TNTFSVolume* v : found) {
            searchDeletedRecordsOf(*v);
        }
        const auto logCounts = [this] {
            Log(TLogLevel::INFO,
                "FindLostFilesEnd: reconstructedVolumes.size=%d; indexPoolMFTNo.count=%d, "
                "recordPoolPMFTNo.count=%d, recordPoolSMFTNo.count=%d",
                static_cast<int64_t>(reconstructedVolumes.size()),
                static_cast<int64_t>(indexPool_.size()), recordPoolPMFTNo->count(),
                recordPoolSMFTNo->count());
        };
        logCounts();
        if (recordPoolPMFTNo->count() > 0) {
            // The order matters. ReconstructVolumes is the last user of the index blocks, which
            // are then dropped. PrepareVolumes must run before AssignItems, which skips volumes
            // mounted with their own $MFT and needs the copies made for them to have somewhere to
            // put their records.
            ReconstructVolumes();
            logCounts();
            indexPool_.clear();
            PrepareVolumes();
            AssignItems();
            // True while the record pools still lack an owner. The first volume kept takes them
            // and the next ones do not: if A is freed and B and C are kept, B gets true and C
            // false. A volume that is freed while owning them passes the duty on to the next one
            // kept.
            bool pending = true;
            for (size_t i = 0; i < reconstructedVolumes.size(); ++i) {
                TNTFSVolume* v = reconstructedVolumes[i];
                if (v == nullptr) {
                    continue;
                }
                Log(TLogLevel::INFO,
                    "FindLostFilesEnd: volume \"%s\", diskOffset=%d, condition=0x%x, "
                    "BytesPerClus=%d",
                    v->getName(), v->getDiskOffset(), static_cast<int64_t>(v->getFlags()),
                    v->ntfsparams->BytesPerClus);
                TVolumeItem* root = v->getRootItem();
                if (root != nullptr && !v->hasFlags(flag_fsoriginal | flag_addedToGUI)) {
                    // An empty root gets one attempt to load its children before the volume is
                    // judged empty.
                    if (root->getChildCount(true) == 0) {
                        root->addChildren(0, 0);
                    }
                    if (root->getChildCount(true) == 0) {
                        Log(TLogLevel::INFO,
                            "FindLostFilesEnd: volume \"%s\" at diskofs=%d is empty", v->getName(),
                            v->getDiskOffset());
                        // Takes back the flag that the linking set, so that the test just below
                        // frees the volume.
                        v->setFlags(flag_keepVolume, false);
                    }
                }
                if (!v->hasFlags(flag_keepVolume)) {
                    Log(TLogLevel::INFO, "FindLostFilesEnd: freeing volume \"%s\"", v->getName());
                    if (v->ownsRecordPools) {
                        pending = true;
                        v->ownsRecordPools = false;
                    }
                    freeVolume(i);
                    continue;
                }
                if (!v->ownsRecordPools) {
                    v->ownsRecordPools = pending;
                }
                pending = false;
                if (v->hasFlags(flag_addToGUI) && !v->hasFlags(flag_addedToGUI)) {
                    Log(TLogLevel::INFO, "FindLostFilesEnd: adding volume \"%s\" to GUI",
                        v->getName());
                    // Set before the call, because addToEngine gives the volume away and a failure
                    // there frees it; v must not be used afterwards.
                    v->setFlags(flag_addedToGUI, true);
                    addToEngine(v);
                }
            }
            recovery_->fireRecoveryItemAdded(recovery_->getRootItem());
        } else {
            Log(TLogLevel::INFO,
                "FindLostFilesEnd: recordPoolPMFTNo.Count=0. There are no NTFS structures to "
                "reconstruct!");
        }
        Log(TLogLevel::DEBUG, "FindLostFilesEnd: freeing memory");
        freeLostFilesState();
    } catch (const std::exception& e) {
        Log(TLogLevel::ERROR, "FindLostFilesEnd: EXCEPTION  occured: %s at address: %p", e.what(),
            static_cast<const void*>(&e));
        // The state goes after a failure too, so a later scan does not start with leftovers of
        // this one.
        freeLostFilesState();
    }
}

void TNTFSAnalyser::freeLostFilesState() {
    // The lists of bare pointers are emptied before the volumes they point to are destroyed.
    // Resetting the pools and the arena gives up only the analyser's share: kept volumes received
    // their own in PrepareVolumes.
    indexPool_.clear();
    visitedFolders.clear();
    reconstructedVolumes.clear();
    // Volumes neither kept by the engine nor freed above (none normally).
    ownedVolumes_.clear();
    // The arena lives on in the kept volumes that hold it; without one, the
    // records and the parse volume go now.
    parseVolume = nullptr;
    detectVol = nullptr;
    arena_.reset();
    recordPoolPMFTNo.reset();
    recordPoolSMFTNo.reset();
    recordPoolBaseMFTNo.reset();
    mftRanges.reset();
    lostFilesReady_ = false;
}

// ---- ReconstructVolumes ------------------------------------------------------------------

void TNTFSAnalyser::ReconstructVolumes() {
    Log(TLogLevel::INFO,
        "FindLostFilesEnd.ReconstructVolumes: processing %d indexBlocks from indexpool.",
        static_cast<int64_t>(indexPool_.size()));
    int64_t rebuilt = 0;
    int64_t done = 0;
    const auto total = static_cast<int64_t>(indexPool_.size());
    try {
        for (const auto& block : indexPool_) {
            ++done;
            // Only the block at VCN 0 can be used: reconstructFrom sets its disk offset against
            // the first LCN of the folder's run list, and both must name the same place.
            if (block->blockVCN == 0 && block->parentMFTNo > 0) {
                for (TFileRecord* record : poolValues(*recordPoolSMFTNo, block->parentMFTNo)) {
                    // A small index lies wholly inside the record and has no clusters outside it
                    // from which a volume's start could be worked out.
                    if (record->indexRoot == nullptr || !record->indexRoot->isLargeIndex()) {
                        continue;
                    }
                    const size_t before = reconstructedVolumes.size();
                    if (reconstructFrom(*block, *record)) {
                        // reconstructFrom also succeeds for a volume that is already listed, so
                        // the growth of the list is counted, not the success.
                        rebuilt += static_cast<int64_t>(reconstructedVolumes.size() - before);
                        break;
                    }
                }
            }
            if (done % 128 == 0) {
                globalLogger().LogFmtThrottled(
                    TLogLevel::INFO, 10, "TNTFSAnalyser.ReconstructVolumes: %d/%d", done, total);
                // This stage covers 30 to 50 percent: block 128 of 256 reports 40. A false return
                // ends the stage, and the volumes rebuilt so far stay.
                if (!progress(std::round(30.0 + static_cast<double>(done) * 20.0 /
                                                    static_cast<double>(total)))) {
                    break;
                }
            }
        }
    } catch (const std::exception& e) {
        Log(TLogLevel::ERROR, "ReconstructVolumes: EXCEPTION occured: %s at address: %p", e.what(),
            static_cast<const void*>(&e));
    }
    Log(TLogLevel::INFO, "ReconstructVolumes: %d volumes reconstructed by indexblocks/records",
        rebuilt);
}

bool TNTFSAnalyser::reconstructFrom(const TRcvdIndxBlk& block, TFileRecord& record) {
    // The volume's start follows from one cluster known in two ways: start = block offset - LCN *
    // cluster size. With LCN 100 and clusters of 4096 bytes, a block at 1458176 gives 1458176 -
    // 409600 = 1048576. The cluster size is the unknown, so each candidate is tested by reading
    // the folder's record again in a volume set up that way.
    auto* alloc = dynamic_cast<TAttributeIndexAllocation*>(
        record.FindAttribute(kAttrIndexAllocation, 0, 0, "$I30", false, 0));
    int64_t lcn = 0;
    int64_t length = 0;
    uint32_t position = 0;
    if (alloc != nullptr) {
        record.loadBodies();
    }
    // Without a first run that has a real LCN, the block cannot be tied to a place in the volume.
    if (alloc == nullptr || !alloc->getFirstRun(lcn, length, position) || lcn < 0) {
        return false;
    }
    TDisk* disk = recovery_->getDisk()->getInnermostDisk();
    const int64_t diskSize = disk->getSize();
    auto testVol = std::make_unique<TNTFSVolume>(disk, recovery_->getScanParams());
    const TAttributeIndexRoot* root = record.indexRoot;
    int64_t bytesPerClus = 0;
    if (root != nullptr && root->isValid() && root->clustersPerIndexBlock > 0) {
        // A block of 4096 bytes in 1 cluster gives 4096. The result is only a first guess, and the
        // loop below goes on to other sizes if the record does not read with it.
        bytesPerClus = root->bytesPerIndexBlock / root->clustersPerIndexBlock;
    }
    bool probing = !isValidClusterSize(bytesPerClus);
    if (probing) {
        bytesPerClus = 65536;
    }
    bool found = false;
    do {
        int64_t shift = 0;
        int64_t volOfs = -1;
        // If the product overflows, volOfs stays -1 and the range check below refuses this size.
        if (!__builtin_mul_overflow(lcn, bytesPerClus, &shift)) {
            volOfs = block.diskOffset - shift;
        }
        Log(TLogLevel::DEBUG,
            "FindLostFilesEnd.ReconstructVolumes: probing diskoffset=%d, idxBlk.Ofs=%d, lcn=%d, "
            "bytesPerClus=%d.",
            volOfs, block.diskOffset, lcn, bytesPerClus);
        // The start must lie on the disk, and the record cannot lie before the volume that holds
        // it.
        if (volOfs >= 0 && volOfs < diskSize && record.diskOffset >= volOfs) {
            testVol->setName(Format("NTFS FS rebuilt at block %d", volOfs / innermostBlockSize()));
            Log(TLogLevel::DEBUG,
                "FindLostFilesEnd.ReconstructVolumes: diskOffset %d is valid. Preparing "
                "testvolume \"%s\" and reading test-record.",
                volOfs, testVol->getName());
            // The volume's true length is unknown at this point, so the disk's whole size stands
            // in for it.
            testVol->ntfsparams->PrepareParams(4096, static_cast<uint32_t>(bytesPerClus), diskSize);
            testVol->setAllocBlockSize(testVol->ntfsparams->BytesPerClus);
            testVol->setDiskOffset(volOfs);
            std::unique_ptr<TFileRecord> test =
                TFileRecord::CreateFromDiskOfs(testVol.get(), record.diskOffset, kTestRecordMode);
            // It is not enough that some record reads here: it must be the one collected by the
            // scan, and its large index must be usable with the trial cluster size.
            if (test && test->isValid() && TNTFSVolume::isSameFileRecord(test.get(), &record) &&
                test->indexRoot != nullptr && test->indexRoot->isLargeIndex() &&
                test->indexRoot->isUsable()) {
                Log(TLogLevel::DEBUG,
                    "FindLostFilesEnd.ReconstructVolumes: testrecord at ofs=%d with "
                    "bytesPerClus=%d successfully read.",
                    record.diskOffset, bytesPerClus);
                found = true;
            } else {
                if (!probing) {
                    // The first guess failed, so the full series begins. The halving below turns
                    // 131072 into 65536, the largest size tried.
                    bytesPerClus = 131072;
                }
                Log(TLogLevel::DEBUG,
                    "FindLostFilesEnd.ReconstructVolumes: error: testrecord at ofs=%d with "
                    "bytesPerClus=%d could not be read.",
                    record.diskOffset, bytesPerClus);
            }
        }
        if (!found) {
            probing = true;
            // The last size tried is 512; halving it gives 256, which ends the loop.
            bytesPerClus /= 2;
        }
    } while (!found && bytesPerClus > 256);
    if (!found) {
        Log(TLogLevel::DEBUG,
            "no valid bytesPerClus combination found. File record at ofs=%d does not exist.",
            record.diskOffset);
        return false;
    }
    // When the volume is already known, the test volume is dropped on return. The result is still
    // true, so the caller tries no further records for this block.
    if (findSameVolume(testVol.get()) == nullptr) {
        Log(TLogLevel::INFO,
            "FindLostFilesEnd.ReconstructVolumes: new volume will be added to reconstructedList");
        testVol->ntfsparams->OutputValuesToLog();
        testVol->setFlags(flag_fsreconstructed, true);
        TNTFSVolume* added = appendVolume(std::move(testVol));
        if (OnItemFound) {
            OnItemFound(this, added);
        }
    }
    return true;
}

// ---- PrepareVolumes ------------------------------------------------------------------------

void TNTFSAnalyser::PrepareVolumes() {
    Log(TLogLevel::INFO, "---- PrepareVolumes ----");
    Log(TLogLevel::INFO, "Preparing %d volume(s)",
        static_cast<int64_t>(reconstructedVolumes.size()));
    int64_t copies = 0;
    // Copies appended here are prepared too.
    for (size_t i = 0; i < reconstructedVolumes.size(); ++i) {
        TNTFSVolume* v = reconstructedVolumes[i];
        if (v == nullptr) {
            continue;
        }
        v->recordPoolPMFTNo = recordPoolPMFTNo;
        v->recordPoolSMFTNo = recordPoolSMFTNo;
        v->recordPoolBaseMFTNo = recordPoolBaseMFTNo;
        v->recordArena = arena_;
        // Keeps the divisions for the names below from dividing by zero.
        const int64_t blockSize = std::max<int64_t>(1, v->getDisk()->getBlockSize());
        if (v->getRootItem() == nullptr) {
            std::string name = v->getName();
            if (name.empty()) {
                name = Format("NTFS at block %d", v->getDiskOffset() / blockSize);
            }
            auto root = TNTFSVolumeItem::CreateVirtual(v, kRebuildRootMFTNo, 0, true, name);
            root->setStatus(LOST | IS_FS_ROOT, true);
            v->adoptRootItem(std::move(root));
        }
        // AssignItems leaves the mounted volume alone, so records found outside its $MFT go to
        // this twin with the same offset and cluster size. The twin gets its pools and root when
        // the loop reaches it.
        if (v->hasFlags(flag_fsoriginal)) {
            auto copy = std::make_unique<TNTFSVolume>(v->getDisk(), v->getParams());
            copy->setDiskOffset(v->getDiskOffset());
            copy->setName(Format("NTFS lost at block %d", v->getDiskOffset() / blockSize));
            const TNTFSParams& from = *v->ntfsparams;
            copy->ntfsparams->PrepareParams(from.BytesPerIndexBlock, from.BytesPerClus,
                                            from.TotalBytes);
            copy->setAllocBlockSize(copy->ntfsparams->BytesPerClus);
            appendVolume(std::move(copy));
            ++copies;
        }
    }
    Log(TLogLevel::INFO, "---- PrepareVolumes done. %d volume copy/ies created ----", copies);
}

// ---- AssignItems ---------------------------------------------------------------------------

bool TNTFSAnalyser::probeAnchor(TFileRecord& record, TNTFSVolume& v) {
    // The caller must have checked that record.indexRoot is set. The result tells whether the
    // index could be read at some cluster size; confirmed tells more, namely that the parent chain
    // led to a folder as well. On false the caller puts back the record's former volume.
    const uint32_t oldClus = v.getAllocBlockSize();
    TAttributeIndexRoot* root = record.indexRoot;
    const uint32_t indexBlock = root->bytesPerIndexBlock;
    const uint32_t perBlock = root->clustersPerIndexBlock;
    const int64_t diskSize = v.getDisk()->getInnermostDisk()->getSize();
    record.volume = &v;
    bool placed = false;
    bool confirmed = false;
    int k = -1;
    bool probing = false;
    do {
        probing = false;
        // A 4096-byte block in 2 clusters gives 2048 and needs a single pass. A count of 8 is
        // ambiguous, since NTFS counts in 512-byte units when a cluster is larger than the block,
        // so it goes to the probe table like a count of 0.
        int64_t clus = perBlock != 0 && perBlock != 8 ? indexBlock / perBlock : 0;
        if (!isValidClusterSize(clus)) {
            clus = 0;
        }
        if (clus == 0) {
            // k has reached the last entry of the table, so no size is left to try.
            if (k >= kProbeCount - 1) {
                break;
            }
            probing = true;
            ++k;
            clus = kClusterSizeProbeTable[k];
        }
        v.ntfsparams->PrepareParams(indexBlock, static_cast<uint32_t>(clus), diskSize);
        v.setAllocBlockSize(static_cast<uint32_t>(clus));
        // The attributes held outside the record are set up again for the new cluster size. The
        // index root is fetched afresh afterwards, as the old pointer may no longer hold.
        record.ReInitAllNonResidentAttr(false);
        root = record.indexRoot;
        if (root != nullptr && root->isUsable() && root->entries && root->entries->count() >= 1) {
            placed = true;
            // Both linking walks clear this shared flag when they reach their depth limit. It is
            // set again before each walk, or one that was cut short would stop the next.
            continueLinking = true;
            visitedFolders.clear();
            TFileRecord* top = linkParentChain(&record, &v, record.MFTNo == kRebuildRootMFTNo, 0);
            if (top != nullptr) {
                probing = false;
                continueLinking = true;
                v.setFlags(flag_bsvalid, true);
                confirmed = true;
                // Starts from the folder the chain returned, which may be the anchor's parent, so
                // the anchor's siblings are linked as well. A substitute without an index root
                // makes it return at once.
                linkSubtree(top, &v, 0);
            }
        }
        if (root == nullptr) {
            break;
        }
    } while (probing);
    // Only the size this anchor confirmed stays; a failed probe must not
    // leave the volume reading at a wrong cluster size.
    if (!confirmed) {
        v.setAllocBlockSize(oldClus);
    }
    return placed;
}

void TNTFSAnalyser::AssignItems() {
    Log(TLogLevel::INFO, "---- AssignItemsToReconstructedVolumes ----");
    Log(TLogLevel::INFO, "Assigning %d items to volumes", recordPoolPMFTNo->count());
    // Snapshots: substitutes are added to the table while it is walked.
    const std::vector<TFileRecord*> records = poolValues(*recordPoolPMFTNo);
    const auto total = static_cast<int64_t>(records.size());
    int64_t n = 0;
    for (TFileRecord* rec : records) {
        ++n;
        // Records that the subtree of an earlier anchor has already taken in are passed over.
        if (!isLinked(rec) && rec->indexRoot != nullptr && rec->indexRoot->isLargeIndex()) {
            INTFSVolume* oldVol = rec->volume;
            bool placed = false;
            for (size_t i = 0; i < reconstructedVolumes.size() && !placed; ++i) {
                TNTFSVolume* v = reconstructedVolumes[i];
                if (v == nullptr || v->hasFlags(flag_fsoriginal) || !v->isRecordInVolume(rec)) {
                    continue;
                }
                placed = probeAnchor(*rec, *v);
                if (!placed) {
                    rec->volume = oldVol;
                }
            }
        }
        if (n % 1024 == 0) {
            globalLogger().LogFmtThrottled(TLogLevel::INFO, 10, "TNTFSAnalyser.AssignItems: %d/%d",
                                           n, total);
            // The anchors cover 40 to 70 percent and the orphans 70 to 100. With 4096 records, n =
            // 1024 gives 7 + 40 = 47 in whole numbers. Stopping here also skips the orphans.
            if (!progress(static_cast<double>(n * 30 / total + 40))) {
                return;
            }
        }
    }
    Log(TLogLevel::INFO, "Assigning remaining orphaned items to volumes");
    int64_t orphans = 0;
    n = 0;
    for (TFileRecord* rec : records) {
        ++n;
        if (!isLinked(rec)) {
            ++orphans;
            TNTFSVolume* best = nullptr;
            uint64_t bestDistance = 0;
            for (TNTFSVolume* v : reconstructedVolumes) {
                if (v == nullptr || v->hasFlags(flag_fsoriginal) || !v->isRecordInVolume(rec)) {
                    continue;
                }
                // The smaller offset is always subtracted from the larger, so the unsigned result
                // cannot wrap: a record at 5000 and a volume at 8000 are 3000 apart. On a tie the
                // earlier volume in the list stays.
                const uint64_t distance = rec->diskOffset >= v->getDiskOffset()
                                              ? static_cast<uint64_t>(rec->diskOffset) -
                                                    static_cast<uint64_t>(v->getDiskOffset())
                                              : static_cast<uint64_t>(v->getDiskOffset()) -
                                                    static_cast<uint64_t>(rec->diskOffset);
                if (best == nullptr || distance < bestDistance) {
                    best = v;
                    bestDistance = distance;
                }
            }
            if (best != nullptr) {
                // A parent record that is itself still unplaced goes into the
                // same volume with its own parents, rather than giving way to
                // a substitute folder beside it.
                continueLinking = true;
                linkParentChain(rec, best, false, 0);
            }
        }
        if (n % 1024 == 0 && !progress(static_cast<double>(n * 30 / total + 70))) {
            break;
        }
    }
    Log(TLogLevel::INFO, "%d remaining orphaned items added.", orphans);
    Log(TLogLevel::INFO, "---- AssignItemsToReconstructedVolumes done----");
}

TFileRecord* TNTFSAnalyser::linkParentChain(TFileRecord* rec, TNTFSVolume* v, bool stopHere,
                                            uint32_t depth) {
    // Climbs from parent to parent until it meets a linked record or the root, then marks the
    // records as linked on the way back. It returns rec itself when its chain holds or is cut off
    // by depth, else the parent that findOrMakeParent supplies, which is nullptr after an
    // exception.
    rec->volume = v;
    if (isLinked(rec)) {
        return rec;
    }
    if (rec->MFTNo == kRebuildRootMFTNo || stopHere) {
        rec->state |= rsLinked;
        v->setFlags(flag_addToGUI | flag_keepVolume | flag_recordPools, true);
        return rec;
    }
    const int64_t p = rec->getParentMFTNo();
    const bool parentIsRoot = p == kRebuildRootMFTNo;
    // Parent numbers that form a loop never reach the root, and this limit is what ends them. rec
    // stays unlinked here; the callers further up then settle for an assumed parent.
    if (depth >= kMaxLinkDepth) {
        continueLinking = false;
        return rec;
    }
    TFileRecord* last = nullptr;
    if (p > 0) {
        for (TFileRecord* q : poolValues(*recordPoolSMFTNo, p)) {
            if (!continueLinking) {
                break;
            }
            last = q;
            if ((q->state & rsSubstitute) == 0 && v->isRecordInVolume(q)) {
                // Set before the climb, so that findOrMakeParent can find q by its volume even if
                // q's own chain is cut short.
                q->volume = v;
                if (!isLinked(q)) {
                    linkParentChain(q, v, parentIsRoot, depth + 1);
                }
                break;
            }
        }
    }
    if ((last != nullptr && isLinked(last)) || parentIsRoot) {
        rec->state |= rsLinked;
        // A folder right below a root whose record is gone still gives the
        // volume content worth keeping.
        v->setFlags(flag_addToGUI | flag_keepVolume | flag_recordPools, true);
        return rec;
    }
    return findOrMakeParent(rec, v);
}

TFileRecord* TNTFSAnalyser::findOrMakeParent(TFileRecord* rec, TNTFSVolume* v) {
    TFileRecord* parent = nullptr;
    try {
        rec->volume = v;
        const int64_t p = rec->getParentMFTNo();
        // The volume must match too, since records of several volumes can bear the same number.
        // Substitutes made earlier are found here as well, so children of one missing folder share
        // one substitute.
        for (TFileRecord* q : poolValues(*recordPoolSMFTNo, p)) {
            if (q->volume == static_cast<INTFSVolume*>(v)) {
                parent = q;
                break;
            }
        }
        if (parent == nullptr) {
            auto substitute = std::make_unique<TFileRecord>(v);
            substitute->state = rsValid | rsLinked | rsPooled | rsSubstitute;
            substitute->MFTNo = p;
            // The arena owns the substitute; the pools below hold only its address.
            parent = arena_->keep(std::move(substitute));
            recordPoolSMFTNo->Add(p, reinterpret_cast<THashValue>(parent));
            // The substitute is entered as a child of the root, which makes it reachable in the
            // tree. A substitute for the root itself is left out, as it would become its own
            // child.
            if (p != kRebuildRootMFTNo) {
                recordPoolPMFTNo->Add(kRebuildRootMFTNo, reinterpret_cast<THashValue>(parent));
            }
        }
    } catch (const std::exception& e) {
        Log(TLogLevel::ERROR, "findOrMakeParent: EXCEPTION occured: %s", e.what());
        parent = nullptr;
    }
    // Marks the record as linked although its place was not proven by a chain up to the root.
    rec->state |= rsLinked | rsParentAssumed;
    v->setFlags(flag_addToGUI | flag_keepVolume | flag_recordPools, true);
    return parent;
}

void TNTFSAnalyser::linkSubtree(TFileRecord* rec, TNTFSVolume* v, uint32_t depth) {
    if (rec->indexRoot == nullptr) {
        return;
    }
    rec->state |= rsLinked;
    rec->volume = v;
    // Remembered by number, so folders that name each other as parents are not entered again and
    // again.
    visitedFolders.insert(rec->MFTNo);
    if (depth >= kMaxSubtreeDepth) {
        continueLinking = false;
        return;
    }
    if (rec->MFTNo <= 0) {
        return;
    }
    for (TFileRecord* q : poolValues(*recordPoolPMFTNo, rec->MFTNo)) {
        if (!continueLinking) {
            break;
        }
        if (!v->isRecordInVolume(q)) {
            continue;
        }
        q->volume = v;
        // Files are linked here and need nothing more; only folders are descended into. The root
        // names itself as its parent and so turns up among its own children, which the comparison
        // of the numbers catches.
        q->state |= rsLinked;
        if (q->MFTNo != rec->MFTNo && q->isDirectory() && visitedFolders.count(q->MFTNo) == 0) {
            linkSubtree(q, v, depth + 1);
        }
    }
}

}  // namespace kv
