/*
 * Mounts an NTFS volume from its boot sector or the backup of it, then serves cluster reads and
 * tables built from $MFT. mountFS fills ntfsparams, CreateMFTandVolumeInfo opens record 0, and the
 * cluster bitmap, the bad-cluster record and the root item follow; recordMap, LoadMFTBitmap and
 * the owner tables need MFT set. Cached state is guarded by the recursive itemLock_, which lets
 * these methods call each other on one thread. Cluster reads turn an LCN into a disk offset and
 * can leave out what $BadClus marks. Pooled records and the root item have ownership rules of
 * their own at teardown.
 */
#include "fs/ntfs/ntfsvolume.h"

#include "fs/ntfs/ntfsanalyser.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

#include "disks/disks.h"
#include "engine/recoverymounter.h"
#include "foundation/byteorder.h"
#include "foundation/hashtables64.h"
#include "foundation/ranges.h"
#include "foundation/unicodestream.h"
#include "fs/ntfs/ntfsanalyser.h"
#include "fs/ntfs/ntfsutils.h"

namespace kv {

namespace {

// Disk reads of a cluster run go in pieces of this size, well within the
// disk layer's largest byte read.
constexpr uint64_t kVolumeReadPiece = 4u << 20;

}  // namespace

// ntfsparams exists before the body runs, and the size passed on is its own BytesPerClus, so the
// override below forwards it to the base class without recomputing the parameters.
TNTFSVolume::TNTFSVolume(const char* className, TDisk* disk, TGeneralParams* params)
    : TVolume(className, disk, params), ntfsparams(std::make_unique<TNTFSParams>(disk)) {
    setAllocBlockSize(ntfsparams->BytesPerClus);
}

// An exception that left a destructor would end the program, so failures are logged and swallowed.
// The pools are freed only by a volume marked as their owner, and ntfsparams goes last because the
// steps before it may still need the geometry.
TNTFSVolume::~TNTFSVolume() {
    try {
        // Items before the pools: an item may point at a pooled record.
        unmount();
        if (ownsRecordPools) {
            FreeRecordPool();
        }
        MFTBitmap.clear();
        ntfsparams.reset();
    } catch (const std::exception& e) {
        Log(TLogLevel::ERROR, "Destroy: EXCEPTION occured: %s", e.what());
    }
}

// Keeps the base class and ntfsparams on one cluster size. PrepareParams runs only when the size
// really changes, with the index block size and total bytes left as they were; mountFS hands back
// BytesPerClus itself and so causes no recomputation.
void TNTFSVolume::setAllocBlockSize(uint32_t size) {
    TVolume::setAllocBlockSize(size);
    if (ntfsparams && ntfsparams->BytesPerClus != size) {
        ntfsparams->PrepareParams(ntfsparams->BytesPerIndexBlock, size, ntfsparams->TotalBytes);
    }
}

// False means free or unknown: no bitmap loaded, mount not yet marked successful, or a cluster
// past the bitmap's end. Callers that must not overwrite data cannot take false as proof that a
// cluster is free.
bool TNTFSVolume::isAllocationBlockUsed(int64_t cluster) {
    if (clusbitmap.empty() || !hasFlags(flag_mountSuccess) || cluster < 0) {
        return false;
    }
    const uint64_t byte = static_cast<uint64_t>(cluster) >> 3;
    if (byte >= clusbitmapsize || byte >= clusbitmap.size()) {
        return false;
    }
    // One bit stands for one cluster, lowest bit first: cluster 13 is bit 5 of byte 1.
    return ((clusbitmap[byte] >> (cluster & 7)) & 1) != 0;
}

// The count is given as 0 while the cluster size is unknown, so a loop over the clusters does
// nothing.
int64_t TNTFSVolume::getAllocBlockCount() {
    return ntfsparams && ntfsparams->BytesPerClus > 0 ? ntfsparams->CountOfClusters : 0;
}

// Success needs a usable boot sector and a non-empty $MFT; the base class's result is overwritten
// on both branches. A volume whose MFT is already set counts as mounted, and the whole reading
// branch is skipped. Exceptions inside that branch are logged and turn into a failed mount.
bool TNTFSVolume::mountFS(bool addRootItem) {
    bool result = TVolume::mount(addRootItem);
    Log(TLogLevel::INFO,
        "mountFS: volname=%s, diskofs=%d, bytesPerClus=%d, blocksize=%d, addRootItem=%d", name_,
        diskOffset_, ntfsparams->BytesPerClus, disk_ != nullptr ? disk_->getBlockSize() : 0,
        addRootItem ? 1 : 0);
    if (MFT) {
        result = true;
    } else {
        std::lock_guard<std::recursive_mutex> lock(itemLock_);
        bool bootSectorValid = false;
        bool mounted = false;
        try {
            // With a rebuilt boot sector the geometry is already in ntfsparams, so neither the
            // sector on disk nor its backup is read and flag_bsondisk is left alone.
            if (hasFlags(flag_bsrebuilt)) {
                bootSectorValid = true;
            } else {
                // The boot sector is read at the volume's byte offset, which
                // need not be a multiple of the disk's block size (a volume
                // found by a scan on a disk of 4 KiB blocks).
                std::array<uint8_t, 512> sector{};
                if (disk_ != nullptr &&
                    disk_->read(sector.size(), sector.data(), static_cast<uint64_t>(diskOffset_))) {
                    // The sector has to be stored before the call: CalcParamsFromBootB is given no
                    // buffer, and readBackupBootSector keeps the same order.
                    ntfsparams->BootSector = sector;
                    if (ntfsparams->CalcParamsFromBootB()) {
                        setFlags(flag_bsondisk, true);
                        bootSectorValid = true;
                    } else {
                        Log(ntfsparams->isOtherKindOnTrial() ? TLogLevel::INFO : TLogLevel::ERROR,
                            "mountFS: bootsec is invalid");
                    }
                } else {
                    Log(TLogLevel::ERROR, "mountFS: error reading bootsector");
                }
                // Reached both when the sector could not be read and when its contents were
                // refused. A backup that is accepted counts as a boot sector on disk as well.
                if (!bootSectorValid && readBackupBootSector()) {
                    setFlags(flag_bsondisk, true);
                    bootSectorValid = true;
                }
            }
            if (bootSectorValid) {
                ntfsparams->BootSecOfs = diskOffset_;
                // The boot sector's sector count leaves out the sector of the
                // backup, which lies right after the volume's last sector.
                int64_t backup = -1;
                // A volume at 1048576 with 204799 sectors of 512 bytes has TotalBytes 104857088,
                // which puts the backup at 105905664. On overflow the offset becomes -1, which
                // addMetadataRanges leaves out.
                if (__builtin_add_overflow(diskOffset_, ntfsparams->TotalBytes, &backup)) {
                    backup = -1;
                }
                ntfsparams->BackupBootSecOfs = backup;
                setAllocBlockSize(ntfsparams->BytesPerClus);
                // This call sets MFT and may replace name_ with the volume label, so it has to
                // come before the bitmap, the bad clusters and the naming of the root item.
                if (CreateMFTandVolumeInfo()) {
                    Log(TLogLevel::INFO, "mountFS: $MFT ofs=%d", MFT->diskOffset);
                    if (MFT->mainData == nullptr || MFT->mainData->getDataSize() == 0) {
                        Log(TLogLevel::ERROR, "mountFS: $MFT dataobj is empty or size=0");
                    } else {
                        // Both calls handle their own exceptions and return nothing, so a damaged
                        // $Bitmap or $BadClus does not fail the mount. Until ReadBadClus has set
                        // FbadClusRecord, readClusters does no bad-cluster test.
                        ReadClusBitmap();
                        ReadBadClus();
                        if (addRootItem && rootItem_ == nullptr) {
                            // A root made before and since freed by its tree is gone.
                            (void)ownedRoot_.release();
                            ownedRoot_ =
                                TNTFSVolumeItem::CreateFromMFTNo(this, 5, kModeSystemRecord);
                            ownedRoot_->setName(name_);
                            // ownedRoot_ keeps the ownership while rootItem_ is a plain pointer to
                            // the same object; unmount compares the two to decide whether the item
                            // is still the volume's to free.
                            setRootItem(ownedRoot_.get());
                        }
                        mounted = true;
                    }
                }
            }
        } catch (const std::exception& e) {
            LogCaught(e);
        }
        // mounted stays false if anything above threw, even when MFT had already been set by then.
        result = bootSectorValid && mounted;
        if (!result && MFT) {
            // A mount that failed half-way must not count as mounted later.
            MFT.reset();
        }
    }
    Log(TLogLevel::INFO, "mountFS: done, allocBlockSize/ClusterSize=%d, result=%d (1=success)",
        getAllocBlockSize(), result ? 1 : 0);
    setFlags(flag_mountSuccess, result);
    return result;
}

// Tries each candidate offset until one holds an NTFS boot sector that describes a volume starting
// at diskOffset_. The caller's geometry changes only through CalcParamsFromBootB, and false means
// that no candidate was accepted.
bool TNTFSVolume::readBackupBootSector() {
    if (disk_ == nullptr) {
        return false;
    }
    // Where it was found by a scan, else the disk's last sector (a partition
    // ends with it) for each sector size.
    std::vector<int64_t> places;
    if (ntfsparams->BackupBootSecOfs > diskOffset_) {
        places.push_back(ntfsparams->BackupBootSecOfs);
    }
    // The disk's sector size is not relied on: each of the four sizes gives another guess at where
    // the last sector begins.
    for (const int64_t sectorSize : {512, 1024, 2048, 4096}) {
        places.push_back(disk_->getSize() - sectorSize);
    }
    for (const int64_t at : places) {
        std::array<uint8_t, 512> sector{};
        // Places at or before the volume's start are dropped, which also covers a disk smaller
        // than the sector size, where the subtraction gave a negative offset. The cast to unsigned
        // is reached only after this test.
        if (at <= diskOffset_ ||
            !disk_->read(sector.size(), sector.data(), static_cast<uint64_t>(at)) ||
            !IsNTFSBootSector(sector.data())) {
            continue;
        }
        // The backup lies right after the volume's last counted sector.
        const uint64_t sectors = GetLE64(sector.data() + 0x28);
        const uint64_t bytesPerSector = GetLE16(sector.data() + 0x0B);
        // The limit on sectors keeps the product inside int64_t. For a volume at 1048576 with
        // 204799 sectors of 512 bytes, only a copy at 105905664 fits; a boot sector found there
        // that belongs to a volume with another start or length fails the comparison.
        if (bytesPerSector == 0 || sectors > static_cast<uint64_t>(INT64_MAX) / bytesPerSector ||
            static_cast<int64_t>(sectors * bytesPerSector) != at - diskOffset_) {
            continue;
        }
        ntfsparams->BootSector = sector;
        if (ntfsparams->CalcParamsFromBootB()) {
            Log(TLogLevel::WARNING,
                "mountFS: the boot sector at %d is damaged; mounted with its backup at %d",
                diskOffset_, at);
            return true;
        }
    }
    return false;
}

// Opens $MFT record 0, from the mirror if the first copy is damaged, then reads label and version
// from $Volume. Only record 0 decides the result: a missing label, missing version or invalid
// $Volume is logged and the volume still mounts. An MFT that is already set is used as it stands.
bool TNTFSVolume::CreateMFTandVolumeInfo() {
    Log(TLogLevel::INFO, "CreateMFTandVolumeInfo - entered");
    std::lock_guard<std::recursive_mutex> lock(itemLock_);
    bool result = false;
    if (!MFT) {
        try {
            // Cleared before the first read, so that what an earlier mount noted about the mirror
            // does not carry over to this one.
            mirroredRecordsLcn_ = -1;
            checkedRecordsFrom_ = -1;
            MFT = TFileRecord::CreateFromMFTNo(this, 0, kModeSystemRecord);
            const int64_t mirror = ntfsparams->MetaMftMirrorStartLcn;
            // The mirror is tried only where it can help: at a real cluster, inside the volume and
            // at another place than the record that just failed.
            if (!MFT->isValid() && mirror > 0 && mirror != ntfsparams->MetaMftStartLcn &&
                mirror < ntfsparams->CountOfClusters) {
                Log(TLogLevel::WARNING,
                    "CreateMFTandVolumeInfo: $MFT record 0 at LCN %d is damaged; taking records 0 "
                    "to 3 from $MFTMirr at LCN %d",
                    ntfsparams->MetaMftStartLcn, mirror);
                // Set before the second attempt, which passes the same arguments as the first;
                // this field is what differs between the two. It goes back to -1 if the mirror's
                // record 0 is invalid too.
                mirroredRecordsLcn_ = mirror;
                MFT = TFileRecord::CreateFromMFTNo(this, 0, kModeSystemRecord);
                if (!MFT->isValid()) {
                    mirroredRecordsLcn_ = -1;
                } else {
                    noteMirroredMft();
                }
            }
        } catch (const std::exception& e) {
            mirroredRecordsLcn_ = -1;
            checkedRecordsFrom_ = -1;
            Log(TLogLevel::ERROR, "CreateMFTandVolumeInfo: EXCEPTION occured: %s at address: %p ",
                e.what(), static_cast<const void*>(&e));
            MFT.reset();
            Log(TLogLevel::INFO, "CreateMFTandVolumeInfo: result=%d", 0);
            // Leaves at once because MFT is now null and the code below dereferences it.
            return false;
        }
    }
    if (MFT->isValid()) {
        result = true;
        // From here on no exception is caught in this function; when mountFS is the caller, its
        // handler takes it and the mount fails.
        auto volumeFile = TFileRecord::CreateFromMFTNo(this, 3, kModeSystemRecord);
        if (volumeFile->isValid()) {
            // The cast gives null both for a missing attribute and for one of another type, so a
            // single test covers the two cases.
            auto* label = dynamic_cast<TAttributeVolumeName*>(
                volumeFile->FindAttribute(kAttrVolumeName, 0, 0, "", false, 0));
            if (label != nullptr) {
                name_ = label->volumeName;
                Log(TLogLevel::INFO, "CreateMFTandVolumeInfo: VolumeName is: %s", name_);
            } else {
                Log(TLogLevel::ERROR,
                    "CreateMFTandVolumeInfo: $Volume file attributeVolumeName is NIL!");
            }
            auto* info = dynamic_cast<TAttributeVOLUMEINFORMATION*>(
                volumeFile->FindAttribute(kAttrVolumeInformation, 0, 0, "", false, 0));
            if (info != nullptr) {
                Log(TLogLevel::INFO,
                    "CreateMFTandVolumeInfo: Volume MajorVersion: %d, MinorVersion: %d, flags: %d",
                    info->majorVersion, info->minorVersion, info->volumeFlags);
                // The dirty flag is only reported. The volume is read the same way with or without
                // it.
                if ((info->volumeFlags & 0x0001) != 0) {
                    Log(TLogLevel::INFO,
                        "CreateMFTandVolumeInfo: volume dirty flag is set. Run chkdsk /f or "
                        "restart Windows to fix this problem.");
                }
            } else {
                Log(TLogLevel::ERROR,
                    "CreateMFTandVolumeInfo: $Volume file attributeVolumeInformation is NIL!");
            }
        } else {
            Log(TLogLevel::ERROR, "CreateMFTandVolumeInfo: $Volume file is invalid!");
        }
    } else {
        Log(TLogLevel::ERROR, "CreateMFTandVolumeInfo: MFT.isValid=%d, MFT.AttributeError=%d",
            MFT->isValid() ? 1 : 0, MFT->AttributeError);
    }
    // An invalid record must not stay in MFT, since mountFS takes a set MFT as a finished mount.
    if (!result) {
        MFT.reset();
    }
    Log(TLogLevel::INFO, "CreateMFTandVolumeInfo: result=%d", result ? 1 : 0);
    return result;
}

// Drops the $MFT record, the tables derived from it, the mirror state and the bitmap, so that a
// later mountFS reads them again from the disk. A second call finds them empty and does no harm;
// the destructor relies on this when the volume was unmounted before.
void TNTFSVolume::unmount() {
    Log(TLogLevel::DEBUG, "unmount: volume %s", name_);
    std::lock_guard<std::recursive_mutex> lock(itemLock_);
    MFT.reset();
    recordMap_.reset();
    clusterOwners_.reset();
    ownerMarks_.reset();
    mirroredRecordsLcn_ = -1;
    checkedRecordsFrom_ = -1;
    FbadClusRecord.reset();
    clusbitmap.clear();
    clusbitmap.shrink_to_fit();
    clusbitmapsize = 0;
    if (ownedRoot_) {
        // A root that a tree took over (it has a parent), or that the tree
        // already freed (it is no longer the root), is the tree's.
        if (rootItem_ == ownedRoot_.get() && ownedRoot_->getParent() == nullptr) {
            ownedRoot_.reset();
        } else {
            (void)ownedRoot_.release();
        }
    }
    Log(TLogLevel::DEBUG, "unmount: done");
}

// Gives the memory back while the volume stays mounted. Afterwards isAllocationBlockUsed answers
// false for each cluster and readClusters reads without the bad-cluster test, until ReadClusBitmap
// and ReadBadClus are called again.
void TNTFSVolume::FreeClusBitmapAndBadClusRecord() {
    std::lock_guard<std::recursive_mutex> lock(itemLock_);
    FbadClusRecord.reset();
    clusbitmap.clear();
    clusbitmap.shrink_to_fit();
    Log(TLogLevel::DEBUG, "FreeClusBitmapAndBadClusRecord: done");
}

// Loads the body of record 6, one bit per cluster. Failures are only logged, and then the bitmap
// is empty or has zeros in the parts that were not read. A bitmap already in memory is kept and
// not read again.
void TNTFSVolume::ReadClusBitmap() {
    Log(TLogLevel::DEBUG, "ReadClusBitmap: entered, reading $Bitmap into memory...");
    if (!clusbitmap.empty()) {
        Log(TLogLevel::ERROR,
            "ReadClusBitmap: bitmap has been already read (clusbitmapsize=%d). Exiting.",
            clusbitmapsize);
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(itemLock_);
    try {
        auto bitmapFile = TFileRecord::CreateFromMFTNo(this, 6, kModeSystemRecord);
        if (bitmapFile->isValid() && bitmapFile->mainData != nullptr) {
            TAttributeData* data = bitmapFile->mainData;
            const int64_t size = data->getDataSize();
            clusbitmapsize = static_cast<uint32_t>(size);
            Log(TLogLevel::DEBUG, "ReadClusBitmap: clusbitmapsize=%d", clusbitmapsize);
            // A bitmap that is too short is still used; isAllocationBlockUsed reports the clusters
            // beyond its end as not used. For example, 100 bytes describe clusters 0 to 799.
            if (static_cast<int64_t>(clusbitmapsize) * 8 < ntfsparams->CountOfClusters) {
                Log(TLogLevel::WARNING,
                    "ReadClusBitmap: clusbitmapsize*8 < countofclusters (%d<%d)",
                    static_cast<int64_t>(clusbitmapsize) * 8, ntfsparams->CountOfClusters);
            }
            // Judged on the whole 64-bit size: a damaged size must not pass
            // as small through its low 32 bits.
            if (size > kMaxClusBitmapSize) {
                Log(TLogLevel::ERROR, "ReadClusBitmap: clusbitmapsize=%d > 256MB => exiting", size);
            } else if (size > 0) {
                // Zeros where the read comes back short: such clusters count
                // as free, never as whatever the memory held.
                clusbitmap.assign(static_cast<size_t>(size), 0);
                const int64_t got = data->ReadNonResidentBody(clusbitmap.data(), clusbitmap.size(),
                                                              0, size, false, true);
                // A short read is logged but the bitmap is kept, so the part that did arrive stays
                // usable.
                if (got != size) {
                    Log(TLogLevel::ERROR, "ReadClusBitmap: clusbitmapsize<>bytesRead (%d<>%d)",
                        size, got);
                }
            }
        }
    } catch (const std::exception& e) {
        Log(TLogLevel::ERROR,
            "ReadClusBitmap: Error reading bitmap, EXCEPTION occured: %s at address: %p", e.what(),
            static_cast<const void*>(&e));
    }
    Log(TLogLevel::DEBUG, "ReadClusBitmap: done");
}

// Keeps record 8 open for as long as bad clusters may have to be looked up. A set FbadClusRecord
// is the switch that readClusters and ntfsDropBadClusters test, together with
// NTFSSkipBadMarkedClus.
void TNTFSVolume::ReadBadClus() {
    Log(TLogLevel::DEBUG, "ReadBadClus: entered, trying to read $BadClus");
    if (FbadClusRecord) {
        Log(TLogLevel::ERROR, "ReadBadClus: FbadClusRecord has been already read. Exiting.");
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(itemLock_);
    try {
        FbadClusRecord = TFileRecord::CreateFromMFTNo(this, 8, kModeSystemRecord);
        if (FbadClusRecord->isValid()) {
            Log(TLogLevel::DEBUG, "ReadBadClus: valid $BadClus record found");
            TAttribute* bad = FbadClusRecord->FindAttribute(kAttrData, 0, 0, "$Bad", false, 0);
            // A resident or empty $Bad has no runs that could mark a cluster. Dropping the record
            // spares later reads the lookup for each range.
            if (bad == nullptr || bad->isResident() || bad->getDataSize() == 0) {
                Log(TLogLevel::DEBUG, "ReadBadClus: $BadClus data attribute is empty!");
                FbadClusRecord.reset();
            } else {
                Log(TLogLevel::DEBUG, "ReadBadClus: $BadClus data attribute size=%d",
                    bad->getDataSize());
            }
        }
    } catch (const std::exception& e) {
        Log(TLogLevel::ERROR,
            "ReadBadClus: Error reading badclus, EXCEPTION occured: %s at address: %p", e.what(),
            static_cast<const void*>(&e));
    }
    Log(TLogLevel::DEBUG, "ReadBadClus: done");
}

// The buildingOwners_ test stops re-entry: itemLock_ is recursive, so it would let the building
// thread start a second build from inside the first. Callers hold the lock.
bool TNTFSVolume::ownersCanBeBuilt() const {
    return !clusterOwners_ && !buildingOwners_ && rootItem_ != nullptr && MFT &&
           !hasFlags(flag_recordPools);
}

// Gives null while the build is running or when it is not possible yet, for instance without a
// root item or $MFT; callers have to handle null.
const TNTFSClusterOwners* TNTFSVolume::clusterOwners() {
    std::lock_guard<std::recursive_mutex> lock(itemLock_);
    // Built once, at the first read of a live file; the walk that builds
    // them reads no file's data.
    if (ownersCanBeBuilt()) {
        buildingOwners_ = true;
        auto owners = std::make_unique<TNTFSClusterOwners>();
        try {
            // Hands over the marks gathered during a save, if there are any, and leaves
            // ownerMarks_ null.
            owners->build(*this, rootItem_, std::move(ownerMarks_));
        } catch (const std::exception& e) {
            LogCaught(e);
        }
        // Stored even if build threw, so later calls return what was gathered instead of starting
        // the walk again.
        clusterOwners_ = std::move(owners);
        buildingOwners_ = false;
    }
    return clusterOwners_.get();
}

// Prepares the marks that noteOwnerRecord fills and clusterOwners later passes to the build.
// Nothing is made if marks exist already, if the owners are built or cannot be built, or if the
// volume's sizes are unknown; noteOwnerRecord then ignores its calls.
void TNTFSVolume::saveCountStarts() {
    std::lock_guard<std::recursive_mutex> lock(itemLock_);
    const uint32_t recordSize = ntfsparams->BytesPerFileRecord;
    if (ownerMarks_ || !ownersCanBeBuilt() || MFT->mainData == nullptr || recordSize == 0 ||
        ntfsCountOfClusters() <= 0) {
        return;
    }
    // The second size is the number of whole records: an $MFT of 268435456 bytes with records of
    // 1024 bytes gives 262144.
    ownerMarks_ = std::make_unique<TNTFSOwnerMarks>(ntfsCountOfClusters(),
                                                    MFT->mainData->getDataSize() / recordSize);
}

// Drops marks that no build has taken over; those already moved into clusterOwners are not
// touched.
void TNTFSVolume::saveEnded() {
    std::lock_guard<std::recursive_mutex> lock(itemLock_);
    ownerMarks_.reset();
}

// Records seen outside a save are ignored, because ownerMarks_ is null then, and so are those met
// while the owners are being built.
void TNTFSVolume::noteOwnerRecord(int64_t mftNo, TFileRecord& record) {
    std::lock_guard<std::recursive_mutex> lock(itemLock_);
    if (ownerMarks_ && !buildingOwners_) {
        ownerMarks_->note(mftNo, record);
    }
}

// Remembers just the last record handed out, so that consecutive items with the same number and
// mode, such as two hard links of a file, share one parsed record. The weak pointer does not keep
// the record alive: once its last holder lets go, the next call reads it again.
std::shared_ptr<TFileRecord> TNTFSVolume::numberedItemRecord(int64_t mftNo, uint32_t mode) {
    std::lock_guard<std::recursive_mutex> lock(itemLock_);
    if (lastNumbered_.mftNo == mftNo && lastNumbered_.mode == mode) {
        if (std::shared_ptr<TFileRecord> held = lastNumbered_.record.lock()) {
            return held;
        }
    }
    std::shared_ptr<TFileRecord> record = TFileRecord::CreateFromMFTNo(this, mftNo, mode);
    // A folder's record is never shared: its listing may take its index's
    // entries over, and folders have no second name.
    const bool folder =
        record->indexRoot != nullptr || (record->getFileAttributes() & kFileFlagDirectory) != 0;
    // For a folder an empty pointer is stored, so the lock above fails and the next call makes a
    // new record.
    lastNumbered_ = {mftNo, mode, folder ? std::weak_ptr<TFileRecord>() : record};
    return record;
}

// Built at the first call that finds $MFT open, then kept until unmount. Null means that $MFT or
// the record size is missing; this is not remembered, so a later call can still succeed. The
// pointer belongs to the volume and must not be used after unmount.
const TNTFSRecordMap* TNTFSVolume::recordMap() {
    std::lock_guard<std::recursive_mutex> lock(itemLock_);
    if (recordMap_) {
        return recordMap_.get();
    }
    if (!MFT || MFT->mainData == nullptr || ntfsparams->BytesPerFileRecord == 0) {
        return nullptr;
    }
    const uint32_t recordSize = ntfsparams->BytesPerFileRecord;
    // The division drops an incomplete record at the end of $MFT.
    const int64_t entries = MFT->mainData->getDataSize() / recordSize;
    Log(TLogLevel::INFO, "reading the %d records of $MFT for the folders they name", entries);
    // Which records are in use tells which unreadable ones may have been a
    // folder's files; a bitmap the medium did not give whole tells nothing.
    std::vector<uint8_t> inUse;
    if (TAttribute* bitmap = MFT->FindAttribute(kAttrBitmap, 0, 0, "", false, 0)) {
        const int64_t size = bitmap->getDataSize();
        if (size > 0 && size <= kMaxClusBitmapSize) {
            inUse.assign(static_cast<size_t>(size), 0);
            TExtentReadResult account;
            bitmap->readAccount = &account;
            const int64_t got =
                bitmap->ReadNonResidentBody(inUse.data(), inUse.size(), 0, size, false, true);
            bitmap->readAccount = nullptr;
            // A short read or one with doubtful parts empties the vector, and build then gets
            // nullptr instead of a bitmap whose zeros could be taken for free records.
            if (got != size || !account.doubts.empty()) {
                inUse.clear();
            }
        }
    }
    recordMap_ = std::make_unique<TNTFSRecordMap>();
    recordMap_->build(*MFT, recordSize, entries, inUse.empty() ? nullptr : inUse.data(),
                      inUse.size(), checkedRecordsFrom_);
    Log(TLogLevel::INFO, "$MFT read: %d folders named, %d records in use could not be read",
        static_cast<int64_t>(recordMap_->parents().size()), recordMap_->unreadRecords());
    return recordMap_.get();
}

// Loads the $Bitmap attribute of $MFT, one bit per record, and counts the records. True means that
// MFTBitmap is filled and covers MFTEntriesCount; once loaded, further calls return at once.
bool TNTFSVolume::LoadMFTBitmap() {
    std::lock_guard<std::recursive_mutex> lock(itemLock_);
    if (!MFTBitmap.empty()) {
        return true;
    }
    if (!MFT) {
        Log(TLogLevel::ERROR, "LoadMFTBitmap: error: $MFT not found!");
        return false;
    }
    bool result = false;
    try {
        TAttribute* bitmap = MFT->FindAttribute(kAttrBitmap, 0, 0, "", false, 0);
        if (bitmap == nullptr) {
            Log(TLogLevel::ERROR, "LoadMFTBitmap: error: $MFT record AttributeBitmap not found.");
            return false;
        }
        const int64_t size = bitmap->getDataSize();
        const int64_t allocated = bitmap->getAllocatedSize();
        MFTBitmapSz = static_cast<uint32_t>(size);
        MFTbitmapszAlloc = static_cast<uint32_t>(allocated);
        // The allocated size sets the buffer's length and the data size sets how much is read, so
        // an allocated size below the data size would make the buffer too small.
        if (allocated < size) {
            Log(TLogLevel::ERROR, "LoadMFTBitmap: MFTbitmapszAlloc=%d < MFTbitmapsz=%d.", allocated,
                size);
            return false;
        }
        // The sizes come from the medium: a bitmap for more entries than any
        // volume holds is damage, not a reason to allocate gigabytes.
        if (size < 0 || allocated > kMaxClusBitmapSize) {
            Log(TLogLevel::ERROR, "LoadMFTBitmap: MFTbitmapszAlloc=%d is not plausible.",
                allocated);
            return false;
        }
        // Bytes between the data size and the allocated size are not read and stay 0.
        MFTBitmap.assign(static_cast<size_t>(allocated), 0);
        const int64_t got =
            bitmap->ReadNonResidentBody(MFTBitmap.data(), MFTBitmap.size(), 0, size, false, true);
        if (got != size) {
            Log(TLogLevel::ERROR, "LoadMFTBitmap: BlockReadBody for AttributeBitmap failed");
        } else {
            const uint32_t recordSize = ntfsparams->BytesPerFileRecord;
            MFTEntriesCount = MFT->mainData != nullptr && recordSize > 0
                                  ? MFT->mainData->getDataSize() / recordSize
                                  : 0;
            // 1000 records need at least 125 bytes: 124 bytes hold only 992 bits and are refused.
            // A bitmap longer than needed is accepted.
            if (MFTEntriesCount > static_cast<int64_t>(MFTBitmapSz) * 8) {
                Log(TLogLevel::ERROR,
                    "LoadMFTBitmap: MFTEntriesCount=%d > MFTBitmapSz*8=%d. MFT data attribute "
                    "does not correspond with bitmap attribute size. Setting MFTBitmap=nil.",
                    MFTEntriesCount, static_cast<int64_t>(MFTBitmapSz) * 8);
            } else {
                result = true;
            }
        }
    } catch (const std::exception& e) {
        LogCaught(e);
        result = false;
    }
    // The first test of this function takes a non-empty vector as loaded, so a failed read has to
    // leave it empty; the next call then tries again.
    if (!result) {
        MFTBitmap.clear();
        MFTBitmap.shrink_to_fit();
    }
    return result;
}

// Collects the disk blocks that hold the volume's own structures: both boot sectors and the runs
// of $MFT. Without a mounted $MFT or a known block size nothing is added.
bool TNTFSVolume::addMetadataRanges(TRangeCollection& ranges) {
    if (!MFT || disk_ == nullptr || disk_->getBlockSize() == 0) {
        return false;
    }
    const int64_t blockSize = disk_->getBlockSize();
    // An offset of -1 stands for an unknown place and is skipped, as is one past the disk's end.
    // Both ends of a range are inclusive: offset 1048576 on 512-byte blocks adds block 2048 alone.
    for (const int64_t offset : {ntfsparams->BootSecOfs, ntfsparams->BackupBootSecOfs}) {
        if (offset >= 0 && offset < disk_->getSize()) {
            ranges.Add(this, offset / blockSize, offset / blockSize);
        }
    }
    MapMFTToCollection(ranges);
    return false;
}

// Walks the runs of $MFT's data and adds each as a range of disk blocks. Problems are logged, not
// returned, and ranges added before an exception stay in the collection.
void TNTFSVolume::MapMFTToCollection(TRangeCollection& blocks) {
    Log(TLogLevel::INFO, "MapMFTToCollection: mapping $MFT to TRangeCollection...");
    std::lock_guard<std::recursive_mutex> lock(itemLock_);
    if (!MFT) {
        Log(TLogLevel::ERROR, "MapMFTToCollection: $MFT for volume \"%s\" not assigned.", name_);
        return;
    }
    TAttributeData* data = MFT->mainData;
    if (data == nullptr) {
        Log(TLogLevel::ERROR, "MapMFTToCollection: MFT.dataObj=nil");
        return;
    }
    int32_t added = 0;
    try {
        const int64_t clus = ntfsparams->BytesPerClus;
        const int64_t recordSize = ntfsparams->BytesPerFileRecord;
        const int64_t records = recordSize > 0 ? data->getDataSize() / recordSize : 0;
        Log(TLogLevel::INFO,
            "MapMFTToCollection: MFT of volume \"%s\", diskOffset=%d has %d records", name_,
            diskOffset_, records);
        const int64_t blockSize = disk_ != nullptr ? disk_->getBlockSize() : 0;
        if (records > 0 && blockSize > 0 && clus > 0) {
            // A record can be open without its run list being loaded, and without the list there
            // would be no runs to walk.
            if (data->getRunList() == nullptr) {
                MFT->loadBodies();
            }
            int64_t lcn = 0;
            int64_t length = 0;
            uint32_t position = 0;
            for (bool more = data->getFirstRun(lcn, length, position); more;
                 more = data->getNextRun(lcn, length, position)) {
                int64_t start = 0;
                int64_t bytes = 0;
                // Skips runs without a place on the disk and those whose byte offsets do not fit
                // into 64 bits. One damaged run does not end the walk; the runs after it are still
                // added.
                if (lcn <= 0 || length <= 0 || __builtin_mul_overflow(lcn, clus, &start) ||
                    __builtin_add_overflow(start, diskOffset_, &start) ||
                    __builtin_mul_overflow(length, clus, &bytes)) {
                    continue;
                }
                // With 4096-byte clusters, 512-byte blocks and a volume at 1048576, a run of 64
                // clusters at LCN 786432 starts at byte 3222274048 and becomes blocks 6293504 to
                // 6294015, both included.
                const int64_t first = start / blockSize;
                const int64_t last = first + bytes / blockSize - 1;
                blocks.Add(this, first, last);
                ++added;
            }
        }
    } catch (const std::exception& e) {
        Log(TLogLevel::ERROR, "MapMFTToCollection: EXCEPTION occured: %s at address: %p", e.what(),
            static_cast<const void*>(&e));
    }
    Log(TLogLevel::INFO,
        "MapMFTToCollection: mapping $MFT to blocks - done: %d ranges/MFT runs added. Total number "
        "of range entries: %d",
        added, blocks.count());
}

// Answers 0 for a clean cluster, 1 for one marked bad and 2 where $Bad gives no mapping, and sets
// run to how many clusters from c on share the answer. If only VCN 5000 is mapped, c = 4000 gives
// 0 with a run of 1000, and c = 5000 gives 1. FbadClusRecord must be set, and the callers hold
// itemLock_.
int TNTFSVolume::badClusterState(int64_t c, int64_t& run) {
    run = 1;
    TAttribute* bad = FbadClusRecord->FindAttribute(kAttrData, 0, c, "$Bad", false, 0);
    TAttribute* piece = bad != nullptr && !bad->isResident() ? bad->findPiece(c, false) : nullptr;
    int64_t lcn = 0;
    int64_t remaining = 0;
    uint32_t next = 0;
    int64_t start = 0;
    if (piece == nullptr || !piece->VcnToLcn(c, lcn, remaining, next, start)) {
        return 2;
    }
    // At least 1, because the callers advance by run and would loop forever on 0.
    run = std::max<int64_t>(remaining, 1);
    return lcn == -1 ? 0 : 1;
}

// Does no checks of its own: readClusters has already bounded count, lcn and the buffer. With
// 4096-byte clusters and a volume at 1048576, LCN 100 is read from byte 1458176, which is block
// 2848 on 512-byte blocks.
bool TNTFSVolume::readClusterRange(int64_t count, uint8_t* buffer, int64_t lcn) {
    const int64_t clus = ntfsparams->BytesPerClus;
    const uint64_t bytes = static_cast<uint64_t>(count) * static_cast<uint64_t>(clus);
    const uint64_t offset = static_cast<uint64_t>(diskOffset_) + static_cast<uint64_t>(lcn) * clus;
    const uint32_t blockSize = disk_->getBlockSize();
    // Block reads need an offset on a block boundary and clusters no smaller than a block.
    // Otherwise, as with 512-byte clusters on a disk of 4096-byte blocks, the division would cut
    // off bytes, so the byte read is used.
    const bool byBlocks = blockSize > 0 && blockSize <= clus && offset % blockSize == 0;
    bool ok = true;
    for (uint64_t done = 0; done < bytes;) {
        const uint64_t part = std::min(bytes - done, kVolumeReadPiece);
        bool partOk = false;
        if (byBlocks) {
            partOk = disk_->readBlocks(static_cast<uint32_t>(part / blockSize), buffer + done,
                                       (offset + done) / blockSize);
        } else {
            partOk = disk_->read(static_cast<size_t>(part), buffer + done, offset + done);
        }
        // A failed piece does not stop the loop, so the rest of the buffer is still filled where
        // the disk can be read; the result is false all the same. A request of 10 MiB goes in
        // pieces of 4, 4 and 2 MiB.
        ok = ok && partOk;
        done += part;
    }
    return ok;
}

// Checks the request against the buffer and the volume, then reads it in one go or, if it touches
// marked clusters, piece by piece. Errors and exceptions come back as false; the buffer may be
// partly filled then.
bool TNTFSVolume::readClusters(int64_t count, void* buffer, int64_t lcn, size_t bufferSize) {
    try {
        const int64_t clus = ntfsparams ? ntfsparams->BytesPerClus : 0;
        if (buffer == nullptr || count <= 0 || clus <= 0 || disk_ == nullptr) {
            return false;
        }
        int64_t bytes = 0;
        // The overflow test comes first, since a wrapped product could pass as small enough for
        // the buffer.
        if (__builtin_mul_overflow(count, clus, &bytes) ||
            static_cast<uint64_t>(bytes) > bufferSize) {
            Log(TLogLevel::ERROR, "Error: bufsize < bytestoread (%d<%d)", bufferSize,
                static_cast<uint64_t>(count) * static_cast<uint64_t>(clus));
            return false;
        }
        // A run list's negative offset can point before the volume: that is
        // another volume's data, never this file's.
        if (lcn < 0) {
            Log(TLogLevel::ERROR, "Error: lcn < 0 (%d)", lcn);
            return false;
        }
        // Subtracting count avoids an overflow of lcn + count. With 1000 clusters and a count of 8
        // the last LCN allowed is 992; a count above 1000 makes the right side negative and is
        // refused as well.
        if (lcn > ntfsparams->CountOfClusters - count) {
            Log(TLogLevel::ERROR, "Error: lcn+clustoread > CountOfClusters (%d>%d)",
                static_cast<uint64_t>(lcn) + static_cast<uint64_t>(count),
                ntfsparams->CountOfClusters);
            return false;
        }
        auto* out = static_cast<uint8_t*>(buffer);
        if (!NTFSSkipBadMarkedClus || !FbadClusRecord) {
            return readClusterRange(count, out, lcn);
        }

        std::lock_guard<std::recursive_mutex> lock(itemLock_);
        // In $Bad the cluster number is the VCN, and a bad cluster is one
        // that a real run maps.
        bool touchesBad = false;
        // A first pass only looks, so a request without marked clusters is still read as one
        // range. Unmapped clusters count as touched, the same as marked ones.
        for (int64_t c = lcn; c < lcn + count;) {
            int64_t run = 1;
            if (badClusterState(c, run) != 0) {
                touchesBad = true;
                break;
            }
            c += std::min(run, lcn + count - c);
        }
        if (!touchesBad) {
            return readClusterRange(count, out, lcn);
        }
        Log(TLogLevel::ERROR, "ntfs bad cluster in block-request at LCN %d ClusToRead %d", lcn,
            count);
        // Cluster by cluster: clean ones are read, marked or unmapped ones
        // are zeros and count as handled, as the disk layer counts the
        // blocks of its own bad-block list. The answer is whether every read
        // that was made succeeded; false when none was made.
        bool anyRead = false;
        bool readsOk = true;
        for (int64_t c = lcn; c < lcn + count;) {
            int64_t run = 1;
            const int state = badClusterState(c, run);
            // The run may reach beyond the request; the cut keeps the read and the memset inside
            // the buffer.
            const int64_t n = std::min(run, lcn + count - c);
            uint8_t* at = out + (c - lcn) * clus;
            if (state == 0) {
                // The read stands left of the && so that it is made even after an earlier one
                // failed.
                readsOk = readClusterRange(n, at, c) && readsOk;
                anyRead = true;
            } else {
                std::memset(at, 0, static_cast<size_t>(n * clus));
            }
            c += n;
        }
        return anyRead && readsOk;
    } catch (const std::exception& e) {
        Log(TLogLevel::ERROR, "EXCEPTION occured: %s at address: %p (LCN %d, count %d)", e.what(),
            static_cast<const void*>(&e), lcn, count);
        return false;
    }
}

// False means that no filtering applies, filtered is untouched and the caller goes on with list.
// True means that filtered holds the runs to use, even if no cluster was dropped.
bool TNTFSVolume::ntfsDropBadClusters(const TExtentList& list, TExtentList& filtered) {
    if (!NTFSSkipBadMarkedClus || !FbadClusRecord) {
        return false;
    }
    std::lock_guard<std::recursive_mutex> lock(itemLock_);
    filtered.clear();
    bool dropped = false;
    for (const TExtent& extent : list.runs()) {
        // A sparse extent has no clusters on the disk, so there is nothing to look up in $Bad.
        if (extent.isSparse()) {
            filtered.addSparse(extent.logical, extent.length);
            continue;
        }
        // In $Bad the cluster number is the VCN, and a bad cluster is one
        // that a real run maps.
        for (int64_t i = 0; i < extent.length;) {
            int64_t run = 1;
            const int state = badClusterState(extent.physical + i, run);
            const int64_t n = std::min(run, extent.length - i);
            // Dropped clusters leave a gap in the logical numbers and do not shift what follows.
            // An extent of 10 clusters from logical 0 at physical 200, with 204 marked, becomes 4
            // clusters from 0 at 200 and 5 clusters from 5 at 205.
            if (state == 0) {
                filtered.add(extent.logical + i, extent.physical + i, n);
            } else {
                dropped = true;
            }
            i += n;
        }
    }
    if (dropped) {
        Log(TLogLevel::ERROR, "ntfs bad cluster in a file's runs: those clusters are not read");
    }
    return true;
}

// Tells whether the record's position on the disk lies between the volume's start and its end. A
// record with offset -1 has no position to judge and passes.
bool TNTFSVolume::isRecordInVolume(const TFileRecord* record) const {
    if (record == nullptr) {
        return false;
    }
    const int64_t offset = record->diskOffset;
    if (offset == -1) {
        return true;
    }
    const int64_t total = ntfsparams ? ntfsparams->TotalBytes : 0;
    int64_t end = 0;
    if (__builtin_add_overflow(diskOffset_, total, &end)) {
        end = std::numeric_limits<int64_t>::max();
    }
    // The start itself is excluded, since the boot sector lies there and not a record.
    return offset > diskOffset_ && offset < end;
}

// Compares name and parent folder, not the record's own number, so two copies of a record found at
// different places can match. A parent of 0 matches nothing: record 0 is $MFT itself and not a
// folder.
bool TNTFSVolume::isSameFileRecord(TFileRecord* a, TFileRecord* b) {
    if (a == nullptr || b == nullptr || !a->isValid() || !b->isValid()) {
        return false;
    }
    const int64_t parent = a->getParentMFTNo();
    return a->getName() == b->getName() && parent != 0 && parent == b->getParentMFTNo();
}

// Frees the pooled records in one of two ways: with an arena the volume only gives up its tables
// and its hold on the arena, without one it deletes the records itself. Items that point at pooled
// records must be gone by then, which is why the destructor unmounts first.
void TNTFSVolume::FreeRecordPool() {
    Log(TLogLevel::INFO, "FreeRecordPool: entered");
    std::lock_guard<std::recursive_mutex> lock(itemLock_);
    if (recordArena) {
        // The arena frees the records once no volume holds it.
        recordPoolPMFTNo.reset();
        recordPoolSMFTNo.reset();
        recordPoolBaseMFTNo.reset();
        recordArena.reset();
        globalLogger().Log(TLogLevel::INFO, "FreeRecordPool: done");
        return;
    }
    // One record may be held by several tables (by parent and by own number);
    // each is freed once, also one that only the own-number table holds.
    std::set<TFileRecord*> records;
    for (THashTable64* table :
         {recordPoolPMFTNo.get(), recordPoolSMFTNo.get(), recordPoolBaseMFTNo.get()}) {
        if (table == nullptr) {
            continue;
        }
        // A value of 0 ends the walk, so the tables cannot hold a null record. The set removes
        // duplicates: a record found in two tables would otherwise be deleted twice.
        for (THashValue v = table->First(); v != 0; v = table->Next()) {
            records.insert(reinterpret_cast<TFileRecord*>(v));
        }
    }
    // The tables go before the records, so that no table is left holding pointers to freed memory.
    recordPoolPMFTNo.reset();
    recordPoolSMFTNo.reset();
    recordPoolBaseMFTNo.reset();
    for (TFileRecord* record : records) {
        std::unique_ptr<TFileRecord> owned(record);
    }
    globalLogger().Log(TLogLevel::INFO, "FreeRecordPool: done");
}

// Takes a root item made elsewhere. If a root is already set, the one passed in is destroyed on
// return, so the caller must not keep a plain pointer to it.
void TNTFSVolume::adoptRootItem(std::unique_ptr<TNTFSVolumeItem> root) {
    if (!root || rootItem_ != nullptr) {
        return;
    }
    (void)ownedRoot_.release();
    // An older pointer in ownedRoot_ was released just above and not deleted: with rootItem_ null,
    // its tree has already freed that item.
    ownedRoot_ = std::move(root);
    setRootItem(ownedRoot_.get());
}

TNTFSRecordArena::TNTFSRecordArena() = default;

TNTFSRecordArena::~TNTFSRecordArena() {
    // Records go before parseVolume, since a record may still refer to the volume it was parsed
    // with while it is being destroyed.
    records.clear();
    parseVolume.reset();
}

// Takes ownership and returns a plain pointer for the tables. It stays valid while the arena
// lives, because growth of the container moves the owning pointers and not the records.
TFileRecord* TNTFSRecordArena::keep(std::unique_ptr<TFileRecord> record) {
    records.push_back(std::move(record));
    return records.back().get();
}

// ==== Registration ======================================================================

void registerNTFSFileSystem() {
    // Runs once for each volume to be made; the new volume belongs to the caller of the factory
    // and reads nothing from the disk for its $MFT until mountFS is called.
    registerVolumeFactory(fsNTFS, [](TDisk* disk, TGeneralParams* params) {
        return std::make_unique<TNTFSVolume>(disk, params);
    });
    registerNTFSAnalyser();
}

}  // namespace kv
