#include "fs/ntfs/ntfsvolume.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>

#include "disks/disks.h"
#include "engine/recoverymounter.h"
#include "foundation/hashtables64.h"
#include "foundation/format.h"
#include "foundation/ranges.h"
#include "foundation/unicodestream.h"
#include "fs/ntfs/ntfsutils.h"

namespace kv {

namespace {

// A clusters-per-record (or per-index-block) value v: below 0x80 a number of
// clusters, else 2 ^ (256 - v) bytes when 256 - v is at most maxExponent, else
// the default 4096. Only the low byte may be set: v above 0xFF has no
// meaning, and ok becomes false.
uint32_t sizeFromClusterValue(uint32_t v, uint32_t bytesPerClus, uint32_t maxExponent, bool& ok) {
    ok = true;
    if (v > 0xFF) {
        ok = false;
        return 4096;
    }
    if (v < 0x80) {
        return v * bytesPerClus;
    }
    const uint32_t e = 256 - v;
    return e <= maxExponent ? (1u << e) : 4096;
}

}  // namespace

TNTFSParams::TNTFSParams(TDisk* aDisk) : TBaseObject("TNTFSParams"), disk(aDisk) {
    BytesPerSectorBPB = static_cast<uint16_t>(std::min<uint32_t>(diskBlockSize(), 0xFFFF));
    BytesPerClus = 4096;
    BytesPerFileRecord = diskBlockSize() > 512 ? 4096 : 1024;
    BytesPerIndexBlock = 4096;
    updateRecordClusters();
    TotalBytes = diskSize();
    CountOfClusters = static_cast<int64_t>(static_cast<uint64_t>(TotalBytes) / BytesPerClus);
}

uint32_t TNTFSParams::diskBlockSize() const {
    return disk != nullptr ? disk->getBlockSize() : 512;
}

int64_t TNTFSParams::diskSize() const {
    return disk != nullptr ? disk->getSize() : 0;
}

void TNTFSParams::updateRecordClusters() {
    ClusPerFileRecordMinOneClus = std::max<uint32_t>(1, BytesPerFileRecord / BytesPerClus);
    BytesPerFileRecordMinOneClus = BytesPerClus * ClusPerFileRecordMinOneClus;
}

bool TNTFSParams::CalcParamsFromBootB() {
    bool corrected = false;
    bool result = false;
    Log(TLogLevel::DEBUG,
        "CalcParamsFromBootB: entered for NTFS volume %s, TotalBytes=%d --------------",
        disk != nullptr ? disk->getName() : std::string(), TotalBytes);
    try {
        const uint8_t* bs = BootSector.data();

        BytesPerSectorBPB = GetLE16(bs + 0x0B);
        if (BytesPerSectorBPB == 0 || BytesPerSectorBPB % 512 != 0) {
            BytesPerSectorBPB = static_cast<uint16_t>(std::min<uint32_t>(diskBlockSize(), 0xFFFF));
            corrected = true;
            Log(TLogLevel::ERROR, "CalcParamsFromBootB: BytesPerSectorBPB corrected: %d",
                BytesPerSectorBPB);
        }

        uint32_t sectorsPerCluster = bs[0x0D];
        switch (sectorsPerCluster) {
            case 1:
            case 2:
            case 4:
            case 8:
            case 16:
            case 32:
            case 64:
            case 128:
                break;
            default:
                sectorsPerCluster = 8;
                corrected = true;
                Log(TLogLevel::ERROR, "CalcParamsFromBootB: SectorsPerCluster corrected: %d",
                    sectorsPerCluster);
        }
        BytesPerClus = sectorsPerCluster * BytesPerSectorBPB;

        bool recordValueOk = true;
        bool indexValueOk = true;
        BytesPerFileRecord =
            sizeFromClusterValue(GetLE32(bs + 0x40), BytesPerClus, 12, recordValueOk);
        BytesPerIndexBlock =
            sizeFromClusterValue(GetLE32(bs + 0x44), BytesPerClus, 16, indexValueOk);
        Log(TLogLevel::DEBUG, "CalcParamsFromBootB: BytesPerFileRecord= %d (typ. 1024)",
            BytesPerFileRecord);
        Log(TLogLevel::DEBUG, "CalcParamsFromBootB: BytesPerIndexBlock= %d (typ. 4096)",
            BytesPerIndexBlock);

        // A size of 0, or a record beyond what NTFS ever writes, is as
        // implausible as one that is not a multiple of 512.
        if (!recordValueOk || BytesPerFileRecord == 0 || BytesPerFileRecord % 512 != 0 ||
            BytesPerFileRecord > kMaxRecordSize) {
            BytesPerFileRecord = 4096;
            corrected = true;
            Log(TLogLevel::ERROR, "CalcParamsFromBootB: BytesPerFileRecord corrected: %d",
                BytesPerFileRecord);
        }
        if (!indexValueOk || BytesPerIndexBlock == 0 || BytesPerIndexBlock % 512 != 0) {
            BytesPerIndexBlock = 4096;
            corrected = true;
            Log(TLogLevel::ERROR, "CalcParamsFromBootB: BytesPerIndexBlock corrected: %d",
                BytesPerIndexBlock);
        }

        // A sector count whose byte size does not fit the 64-bit total is as
        // unusable as none.
        uint64_t totalSectors = GetLE64(bs + 0x28);
        if (totalSectors == 0 ||
            totalSectors >
                static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / BytesPerSectorBPB) {
            totalSectors = static_cast<uint64_t>(diskSize()) / BytesPerSectorBPB;
            corrected = true;
            Log(TLogLevel::ERROR,
                "CalcParamsFromBootB: error: lTotalSectors<=0; corrected to disk.size div "
                "BytesPerSectorBPB=%d",
                totalSectors);
        }
        TotalBytes = static_cast<int64_t>(totalSectors * BytesPerSectorBPB);
        if (diskSize() != TotalBytes) {
            Log(TLogLevel::WARNING,
                "CalcParamsFromBootB: warning: TotalSectors*BytesPerSector <> volume.disk.size: "
                "%d<>%d",
                TotalBytes, diskSize());
        }

        updateRecordClusters();
        CountOfClusters = static_cast<int64_t>(static_cast<uint64_t>(TotalBytes) / BytesPerClus);
        Log(TLogLevel::DEBUG,
            "CalcParamsFromBootB: ClusPerFileRecordMinOneClus=%d; totalBytes=%d, "
            "totalSectors=%d, countOfClusters=%d",
            ClusPerFileRecordMinOneClus, TotalBytes, totalSectors, CountOfClusters);

        MetaMftStartLcn = static_cast<int64_t>(GetLE64(bs + 0x30));
        MetaMftMirrorStartLcn = static_cast<int64_t>(GetLE64(bs + 0x38));
        Log(TLogLevel::DEBUG, "CalcParamsFromBootB: MetaMftStartLcn=%d; MetaMftMirrorStartLcn=%d",
            MetaMftStartLcn, MetaMftMirrorStartLcn);

        BootSecValid = !corrected;
        result = !corrected;
        if (corrected) {
            Log(TLogLevel::ERROR, "CalcParamsFromBootB: boot sector seems to be invalid!");
        } else {
            OutputValuesToLog();
        }
    } catch (const std::exception& e) {
        Log(TLogLevel::ERROR, "CalcParamsFromBootB: BLOCK1-EXCEPTION occured: %s at address: %p",
            e.what(), static_cast<const void*>(&e));
        result = false;
    }
    Log(TLogLevel::DEBUG, "CalcParamsFromBootB: done");
    return result;
}

void TNTFSParams::PrepareParams(uint32_t aBytesPerIndexBlock, uint32_t aBytesPerClus,
                                int64_t aTotalBytes) {
    if (aBytesPerClus == 0 || aBytesPerClus > 65536) {
        Log(TLogLevel::DEBUG, "Prepareparams: aBytesPerClus=%d is wrong. Correcting to 4096.",
            aBytesPerClus);
        aBytesPerClus = 4096;
    }
    BytesPerClus = aBytesPerClus;
    BytesPerIndexBlock = aBytesPerIndexBlock;
    if (BytesPerIndexBlock == 0 || BytesPerIndexBlock % 512 != 0) {
        BytesPerIndexBlock = 4096;
        Log(TLogLevel::DEBUG,
            "PrepareParams: BytesPerIndexBlock=0 corrected to BytesPerIndexBlock=%d",
            BytesPerIndexBlock);
    }
    updateRecordClusters();
    MetaMftStartLcn = 0;
    MetaMftMirrorStartLcn = 0;
    TotalBytes = aTotalBytes;
    CountOfClusters = static_cast<int64_t>(static_cast<uint64_t>(TotalBytes) / BytesPerClus);
}

void TNTFSParams::OutputValuesToLog() const {
    Log(TLogLevel::DEBUG, "OutputValuesToLog: BytesPerSectorBPB=%d, BytesPerClus=%d",
        BytesPerSectorBPB, BytesPerClus);
    Log(TLogLevel::DEBUG, "OutputValuesToLog: BytesPerIndexBlock=%d, BytesPerFileRecord=%d",
        BytesPerIndexBlock, BytesPerFileRecord);
    Log(TLogLevel::DEBUG, "OutputValuesToLog: ClusPerFileRecordMinOneClus=%d",
        ClusPerFileRecordMinOneClus);
    Log(TLogLevel::DEBUG, "OutputValuesToLog: MetaMftStartLcn=%d, MetaMftMirrorStartLcn=%d",
        MetaMftStartLcn, MetaMftMirrorStartLcn);
    Log(TLogLevel::DEBUG, "OutputValuesToLog: TotalBytes=%d, CountOfClusters=%d", TotalBytes,
        CountOfClusters);
}

// ==== TNTFSVolume =======================================================================

namespace {

// Disk reads of a cluster run go in pieces of this size, well within the
// disk layer's largest byte read.
constexpr uint64_t kReadPiece = 4u << 20;

// Keeps a hash table's walk position across a nested search in it.
class TPoolCursor {
public:
    explicit TPoolCursor(THashTable64& table)
        : table_(table), cursor_(table.cursor()), start_(table.searchStart()) {}
    ~TPoolCursor() {
        table_.setCursor(cursor_);
        table_.setSearchStart(start_);
    }
    TPoolCursor(const TPoolCursor&) = delete;
    TPoolCursor& operator=(const TPoolCursor&) = delete;

private:
    THashTable64& table_;
    int64_t cursor_;
    int64_t start_;
};

}  // namespace

TNTFSVolume::TNTFSVolume(const char* className, TDisk* disk, TGeneralParams* params)
    : TVolume(className, disk, params), ntfsparams(std::make_unique<TNTFSParams>(disk)) {
    setAllocBlockSize(ntfsparams->BytesPerClus);
}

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

void TNTFSVolume::setAllocBlockSize(uint32_t size) {
    TVolume::setAllocBlockSize(size);
    if (ntfsparams && ntfsparams->BytesPerClus != size) {
        ntfsparams->PrepareParams(ntfsparams->BytesPerIndexBlock, size, ntfsparams->TotalBytes);
    }
}

bool TNTFSVolume::isAllocationBlockUsed(int64_t cluster) {
    if (clusbitmap.empty() || !hasFlags(flag_mountSuccess) || cluster < 0) {
        return false;
    }
    const uint64_t byte = static_cast<uint64_t>(cluster) >> 3;
    if (byte >= clusbitmapsize || byte >= clusbitmap.size()) {
        return false;
    }
    return ((clusbitmap[byte] >> (cluster & 7)) & 1) != 0;
}

int64_t TNTFSVolume::getAllocBlockCount() {
    return ntfsparams && ntfsparams->BytesPerClus > 0 ? ntfsparams->CountOfClusters : 0;
}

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
            if (hasFlags(flag_bsrebuilt)) {
                bootSectorValid = true;
            } else {
                // The boot sector is read at the volume's byte offset, which
                // need not be a multiple of the disk's block size (a volume
                // found by a scan on a disk of 4 KiB blocks).
                std::array<uint8_t, 512> sector{};
                if (disk_ != nullptr &&
                    disk_->read(sector.size(), sector.data(), static_cast<uint64_t>(diskOffset_))) {
                    ntfsparams->BootSector = sector;
                    if (ntfsparams->CalcParamsFromBootB()) {
                        setFlags(flag_bsondisk, true);
                        bootSectorValid = true;
                    } else {
                        Log(TLogLevel::ERROR, "mountFS: bootsec is invalid");
                    }
                } else {
                    Log(TLogLevel::ERROR, "mountFS: error reading bootsector");
                }
            }
            if (bootSectorValid) {
                ntfsparams->BootSecOfs = diskOffset_;
                // The boot sector's sector count leaves out the sector of the
                // backup, which lies right after the volume's last sector.
                int64_t backup = -1;
                if (__builtin_add_overflow(diskOffset_, ntfsparams->TotalBytes, &backup)) {
                    backup = -1;
                }
                ntfsparams->BackupBootSecOfs = backup;
                setAllocBlockSize(ntfsparams->BytesPerClus);
                if (CreateMFTandVolumeInfo()) {
                    Log(TLogLevel::INFO, "mountFS: $MFT ofs=%d", MFT->diskOffset);
                    if (MFT->mainData == nullptr || MFT->mainData->getDataSize() == 0) {
                        Log(TLogLevel::ERROR, "mountFS: $MFT dataobj is empty or size=0");
                    } else {
                        ReadClusBitmap();
                        ReadBadClus();
                        if (addRootItem && rootItem_ == nullptr) {
                            // A root made before and since freed by its tree is gone.
                            (void)ownedRoot_.release();
                            ownedRoot_ =
                                TNTFSVolumeItem::CreateFromMFTNo(this, 5, kModeSystemRecord);
                            ownedRoot_->setName(MakeValidFileName(name_));
                            setRootItem(ownedRoot_.get());
                        }
                        mounted = true;
                    }
                }
            }
        } catch (const std::exception& e) {
            LogCaught(e);
        }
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

bool TNTFSVolume::CreateMFTandVolumeInfo() {
    Log(TLogLevel::INFO, "CreateMFTandVolumeInfo - entered");
    std::lock_guard<std::recursive_mutex> lock(itemLock_);
    bool result = false;
    if (!MFT) {
        try {
            MFT = TFileRecord::CreateFromMFTNo(this, 0, kModeSystemRecord);
        } catch (const std::exception& e) {
            Log(TLogLevel::ERROR, "CreateMFTandVolumeInfo: EXCEPTION occured: %s at address: %p ",
                e.what(), static_cast<const void*>(&e));
            MFT.reset();
            Log(TLogLevel::INFO, "CreateMFTandVolumeInfo: result=%d", 0);
            return false;
        }
    }
    if (MFT->isValid()) {
        result = true;
        auto volumeFile = TFileRecord::CreateFromMFTNo(this, 3, kModeSystemRecord);
        if (volumeFile->isValid()) {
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
    if (!result) {
        MFT.reset();
    }
    Log(TLogLevel::INFO, "CreateMFTandVolumeInfo: result=%d", result ? 1 : 0);
    return result;
}

void TNTFSVolume::unmount() {
    Log(TLogLevel::DEBUG, "unmount: volume %s", name_);
    std::lock_guard<std::recursive_mutex> lock(itemLock_);
    MFT.reset();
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

void TNTFSVolume::FreeClusBitmapAndBadClusRecord() {
    std::lock_guard<std::recursive_mutex> lock(itemLock_);
    FbadClusRecord.reset();
    clusbitmap.clear();
    clusbitmap.shrink_to_fit();
    Log(TLogLevel::DEBUG, "FreeClusBitmapAndBadClusRecord: done");
}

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
    if (!result) {
        MFTBitmap.clear();
        MFTBitmap.shrink_to_fit();
    }
    return result;
}

bool TNTFSVolume::addMetadataRanges(TRangeCollection& ranges) {
    if (!MFT || disk_ == nullptr || disk_->getBlockSize() == 0) {
        return false;
    }
    const int64_t blockSize = disk_->getBlockSize();
    for (const int64_t offset : {ntfsparams->BootSecOfs, ntfsparams->BackupBootSecOfs}) {
        if (offset >= 0 && offset < disk_->getSize()) {
            ranges.Add(this, offset / blockSize, offset / blockSize);
        }
    }
    MapMFTToCollection(ranges);
    return false;
}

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
                if (lcn <= 0 || length <= 0 || __builtin_mul_overflow(lcn, clus, &start) ||
                    __builtin_add_overflow(start, diskOffset_, &start) ||
                    __builtin_mul_overflow(length, clus, &bytes)) {
                    continue;
                }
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
    run = std::max<int64_t>(remaining, 1);
    return lcn == -1 ? 0 : 1;
}

bool TNTFSVolume::readClusterRange(int64_t count, uint8_t* buffer, int64_t lcn) {
    const int64_t clus = ntfsparams->BytesPerClus;
    const uint64_t bytes = static_cast<uint64_t>(count) * static_cast<uint64_t>(clus);
    const uint64_t offset = static_cast<uint64_t>(diskOffset_) + static_cast<uint64_t>(lcn) * clus;
    const uint32_t blockSize = disk_->getBlockSize();
    const bool byBlocks = blockSize > 0 && blockSize <= clus && offset % blockSize == 0;
    bool ok = true;
    for (uint64_t done = 0; done < bytes;) {
        const uint64_t part = std::min(bytes - done, kReadPiece);
        bool partOk = false;
        if (byBlocks) {
            partOk = disk_->readBlocks(static_cast<uint32_t>(part / blockSize), buffer + done,
                                       (offset + done) / blockSize);
        } else {
            partOk = disk_->read(static_cast<size_t>(part), buffer + done, offset + done);
        }
        ok = ok && partOk;
        done += part;
    }
    return ok;
}

bool TNTFSVolume::readClusters(int64_t count, void* buffer, int64_t lcn, size_t bufferSize) {
    try {
        const int64_t clus = ntfsparams ? ntfsparams->BytesPerClus : 0;
        if (buffer == nullptr || count <= 0 || clus <= 0 || disk_ == nullptr) {
            return false;
        }
        int64_t bytes = 0;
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
            const int64_t n = std::min(run, lcn + count - c);
            uint8_t* at = out + (c - lcn) * clus;
            if (state == 0) {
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
    return offset > diskOffset_ && offset < end;
}

bool TNTFSVolume::isSameFileRecord(TFileRecord* a, TFileRecord* b) {
    if (a == nullptr || b == nullptr || !a->isValid() || !b->isValid()) {
        return false;
    }
    const int64_t parent = a->getParentMFTNo();
    return a->getName() == b->getName() && parent != 0 && parent == b->getParentMFTNo();
}

void TNTFSVolume::FreeRecordPool() {
    Log(TLogLevel::INFO, "FreeRecordPool: entered");
    std::lock_guard<std::recursive_mutex> lock(itemLock_);
    // One record may be held by several tables (by parent and by own number);
    // each is freed once, also one that only the own-number table holds.
    std::set<TFileRecord*> records;
    for (THashTable64* table :
         {recordPoolPMFTNo.get(), recordPoolSMFTNo.get(), recordPoolBaseMFTNo.get()}) {
        if (table == nullptr) {
            continue;
        }
        for (THashValue v = table->First(); v != 0; v = table->Next()) {
            records.insert(reinterpret_cast<TFileRecord*>(v));
        }
    }
    recordPoolPMFTNo.reset();
    recordPoolSMFTNo.reset();
    recordPoolBaseMFTNo.reset();
    for (TFileRecord* record : records) {
        std::unique_ptr<TFileRecord> owned(record);
    }
    globalLogger().Log(TLogLevel::INFO, "FreeRecordPool: done");
}

// ==== TNTFSVolumeItem ===================================================================

namespace {

std::unique_ptr<TIdxDirEntry> copyDirEntry(const TIdxDirEntry& e) {
    auto copy = std::make_unique<TIdxDirEntry>();
    copy->valid = e.valid;
    copy->MFTNo = e.MFTNo;
    copy->entryFlags = e.entryFlags;
    copy->name = e.name;
    copy->parentMFTNo = e.parentMFTNo;
    copy->creationTime = e.creationTime;
    copy->modificationTime = e.modificationTime;
    copy->mftChangeTime = e.mftChangeTime;
    copy->accessTime = e.accessTime;
    copy->size = e.size;
    copy->fileFlags = e.fileFlags;
    copy->nameSpace = e.nameSpace;
    return copy;
}

// The $FILE_NAME times in the order fileNameTime numbers them.
enum { kTimeCreated = 0, kTimeModified = 1, kTimeMFTChanged = 2, kTimeAccessed = 3 };

struct TAttributeName {
    uint32_t bit;
    const char* name;
};
constexpr TAttributeName kAttributeNames[] = {
    {0x1, "Read only"},    {0x2, "Hidden"},        {0x4, "System"},
    {0x20, "Archive"},     {0x40, "Device"},       {0x80, "Normal"},
    {0x100, "Temporary"},  {0x200, "SparseFile"},  {0x400, "ReparsePoint"},
    {0x800, "Compressed"}, {0x1000, "Offline"},    {0x2000, "NotContentIndexed"},
    {0x4000, "Encrypted"}, {0x10000000, "SubDir"},
};

}  // namespace

TNTFSVolumeItem::TNTFSVolumeItem(TKey, const std::string& name, bool isContainer,
                                 TNTFSVolume* volume)
    : TVolumeItem("TNTFSVolumeItem", name, volume, isContainer) {}

TNTFSVolumeItem::~TNTFSVolumeItem() = default;

std::unique_ptr<TNTFSVolumeItem> TNTFSVolumeItem::CreateFromMFTNo(TNTFSVolume* volume,
                                                                  int64_t mftNo, uint32_t mode) {
    auto item = std::make_unique<TNTFSVolumeItem>(TKey{}, "", false, volume);
    try {
        if (volume != nullptr) {
            std::lock_guard<std::recursive_mutex> lock(volume->itemLock());
            auto record = TFileRecord::CreateFromMFTNo(volume, mftNo, mode);
            item->setContainer((record->getFileAttributes() & kFileFlagDirectory) != 0);
            if (record->isValid()) {
                item->setName(MakeValidFileName(record->getName()));
            }
            item->attachOwned(std::move(record));
        }
    } catch (const std::exception& e) {
        item->Log(TLogLevel::ERROR, "CreateFromMFTNo: EXCEPTION occured: %s at address: %p",
                  e.what(), static_cast<const void*>(&e));
    }
    return item;
}

std::unique_ptr<TNTFSVolumeItem> TNTFSVolumeItem::CreateFromRecord(TFileRecord* record,
                                                                   TNTFSVolume* volume) {
    auto item = std::make_unique<TNTFSVolumeItem>(TKey{}, "", false, volume);
    try {
        if (record != nullptr) {
            if ((record->state & rsPooled) != 0) {
                item->record_ = record;
            } else {
                item->attachOwned(std::unique_ptr<TFileRecord>(record));
            }
            if ((record->state & rsSubstitute) != 0) {
                item->setContainer(true);
                item->setName(Format("MFT %d", record->MFTNo));
            } else {
                item->setContainer((record->getFileAttributes() & kFileFlagDirectory) != 0);
                if (record->isValid()) {
                    item->setName(MakeValidFileName(record->getName()));
                }
            }
        }
    } catch (const std::exception& e) {
        item->Log(TLogLevel::ERROR, "CreateFromRecord: EXCEPTION occured: %s at address: %p",
                  e.what(), static_cast<const void*>(&e));
    }
    return item;
}

std::unique_ptr<TNTFSVolumeItem> TNTFSVolumeItem::CreateFromDirEntry(const TIdxDirEntry* entry,
                                                                     TNTFSVolume* volume) {
    auto item = std::make_unique<TNTFSVolumeItem>(TKey{}, "", false, volume);
    try {
        if (entry != nullptr) {
            item->setContainer((entry->fileFlags & kFileFlagDirectory) != 0);
            item->dirEntry_ = copyDirEntry(*entry);
            item->setName(MakeValidFileName(entry->name));
        }
    } catch (const std::exception& e) {
        item->Log(TLogLevel::ERROR, "CreateFromDirEntry: EXCEPTION occured: %s at address: %p",
                  e.what(), static_cast<const void*>(&e));
    }
    return item;
}

std::unique_ptr<TNTFSVolumeItem> TNTFSVolumeItem::CreateVirtual(TNTFSVolume* volume, int64_t mftNo,
                                                                int64_t parentMFTNo,
                                                                bool isContainer,
                                                                const std::string& name) {
    auto item =
        std::make_unique<TNTFSVolumeItem>(TKey{}, MakeValidFileName(name), isContainer, volume);
    try {
        item->virtual_ = std::make_unique<TVirtualRec>(mftNo, parentMFTNo);
    } catch (const std::exception& e) {
        item->Log(TLogLevel::ERROR,
                  "CreateVirtual: create virtual deleted folder: EXCEPTION occured: %s at "
                  "address: %p",
                  e.what(), static_cast<const void*>(&e));
    }
    return item;
}

void TNTFSVolumeItem::attachOwned(std::unique_ptr<TFileRecord> record) const {
    ownedRecord_ = std::move(record);
    record_ = ownedRecord_.get();
}

TNTFSVolume* TNTFSVolumeItem::ntfsVolume() const {
    return dynamic_cast<TNTFSVolume*>(volume_);
}

void TNTFSVolumeItem::loadFileRecord() const {
    TNTFSVolume* volume = ntfsVolume();
    if (volume == nullptr || record_ != nullptr) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(volume->itemLock());
    loadFileRecordLocked(volume);
}

void TNTFSVolumeItem::loadFileRecordLocked(TNTFSVolume* volume) const {
    if (record_ != nullptr) {
        return;
    }
    const int64_t id = getID();
    const int64_t parent = getParentID();
    if (volume->hasFlags(flag_recordPools)) {
        TFileRecord* found = nullptr;
        if (id > 0 && volume->recordPoolSMFTNo) {
            THashTable64& pool = *volume->recordPoolSMFTNo;
            TPoolCursor keep(pool);
            for (THashValue v = pool.FindFirst(id); v != 0; v = pool.FindNext(id)) {
                auto* candidate = reinterpret_cast<TFileRecord*>(v);
                if (candidate->getParentMFTNo() == parent && volume->isRecordInVolume(candidate)) {
                    found = candidate;
                    break;
                }
            }
        }
        if (found == nullptr && parent >= 0 && volume->recordPoolPMFTNo) {
            THashTable64& pool = *volume->recordPoolPMFTNo;
            TPoolCursor keep(pool);
            for (THashValue v = pool.FindFirst(parent); v != 0; v = pool.FindNext(parent)) {
                auto* candidate = reinterpret_cast<TFileRecord*>(v);
                // Item names went through the sanitiser; so does the record's.
                if (MakeValidFileName(candidate->getName()) == name_ &&
                    volume->isRecordInVolume(candidate)) {
                    found = candidate;
                    break;
                }
            }
        }
        if (found != nullptr) {
            found->volume = volume;
            record_ = found;
        }
        return;
    }
    // Number 0 is $MFT itself, which no item stands for.
    if (id > 0) {
        attachOwned(TFileRecord::CreateFromMFTNo(volume, id, kModeItemRecord));
    }
}

TFileRecord* TNTFSVolumeItem::loadedRecord() const {
    TNTFSVolume* volume = ntfsVolume();
    if (volume == nullptr) {
        return nullptr;
    }
    loadFileRecordLocked(volume);
    return record_;
}

uint32_t TNTFSVolumeItem::getFileAttributes() const {
    if (dirEntry_) {
        return dirEntry_->fileFlags;
    }
    TNTFSVolume* volume = ntfsVolume();
    if (volume == nullptr) {
        return 0;
    }
    std::lock_guard<std::recursive_mutex> lock(volume->itemLock());
    TFileRecord* record = loadedRecord();
    return record != nullptr ? record->getFileAttributes() : 0;
}

void TNTFSVolumeItem::inheritDeletedLost(TVolumeItem* child) const {
    if (child == nullptr) {
        return;
    }
    if (hasStatus(DELETED)) {
        child->setStatus(DELETED, true);
    }
    if (hasStatus(LOST)) {
        child->setStatus(LOST, true);
    }
}

int64_t TNTFSVolumeItem::getID() const {
    if (const TFileRecord* record = record_.load()) {
        return record->MFTNo;
    }
    if (virtual_) {
        return virtual_->MFTNo;
    }
    return dirEntry_ ? dirEntry_->MFTNo : 0;
}

int64_t TNTFSVolumeItem::getParentID() const {
    if (const TFileRecord* record = record_.load()) {
        TNTFSVolume* volume = ntfsVolume();
        if (volume == nullptr) {
            return record->getParentMFTNo();
        }
        std::lock_guard<std::recursive_mutex> lock(volume->itemLock());
        return record->getParentMFTNo();
    }
    if (virtual_) {
        return virtual_->ParentMFTNo;
    }
    return dirEntry_ ? dirEntry_->parentMFTNo : 0;
}

int64_t TNTFSVolumeItem::getFSEntryOffset() const {
    TNTFSVolume* volume = ntfsVolume();
    if (volume == nullptr) {
        return 0;
    }
    std::lock_guard<std::recursive_mutex> lock(volume->itemLock());
    TFileRecord* record = loadedRecord();
    return record != nullptr && record->diskOffset > 0 ? record->diskOffset : 0;
}

int64_t TNTFSVolumeItem::getFSChainStart() const {
    TNTFSVolume* volume = ntfsVolume();
    if (volume == nullptr) {
        return 0;
    }
    std::lock_guard<std::recursive_mutex> lock(volume->itemLock());
    TFileRecord* record = loadedRecord();
    if (record == nullptr) {
        return 0;
    }
    const TAttribute* attribute = isContainer() ? static_cast<const TAttribute*>(record->indexRoot)
                                                : static_cast<const TAttribute*>(record->mainData);
    if (attribute == nullptr) {
        return 0;
    }
    // The offsets count from the start of the record that holds the
    // attribute, which may be an extension record.
    const int64_t base =
        attribute->record != nullptr ? attribute->record->diskOffset : record->diskOffset;
    if (base < 0) {
        return 0;
    }
    return base +
           (attribute->isResident() ? attribute->getValueOffset() : attribute->getRunListOffset());
}

int64_t TNTFSVolumeItem::getFirstDataBlock() const {
    if (isContainer()) {
        return 0;
    }
    TNTFSVolume* volume = ntfsVolume();
    if (volume == nullptr || volume->getDisk() == nullptr ||
        volume->getDisk()->getBlockSize() == 0) {
        return 0;
    }
    std::lock_guard<std::recursive_mutex> lock(volume->itemLock());
    TFileRecord* record = loadedRecord();
    if (record == nullptr || record->mainData == nullptr) {
        return 0;
    }
    const int64_t blockSize = volume->getDisk()->getBlockSize();
    TAttributeData* data = record->mainData;
    if (data->isResident()) {
        return record->diskOffset > 0 ? record->diskOffset / blockSize : 0;
    }
    if (data->getRunList() == nullptr && data->record != nullptr) {
        data->record->loadBodies();
    }
    // A file of holes only has no first data block.
    const int64_t lcn = data->getFirstLcn();
    int64_t bytes = 0;
    if (lcn < 0 || __builtin_mul_overflow(
                       lcn, static_cast<int64_t>(volume->ntfsparams->BytesPerClus), &bytes)) {
        return 0;
    }
    return bytes / blockSize;
}

uint32_t TNTFSVolumeItem::fileNameTime(int which) const {
    if (dirEntry_) {
        switch (which) {
            case kTimeCreated:
                return dirEntry_->creationTime;
            case kTimeModified:
                return dirEntry_->modificationTime;
            case kTimeMFTChanged:
                return dirEntry_->mftChangeTime;
            default:
                return dirEntry_->accessTime;
        }
    }
    TNTFSVolume* volume = ntfsVolume();
    if (volume == nullptr) {
        return 0;
    }
    std::lock_guard<std::recursive_mutex> lock(volume->itemLock());
    TFileRecord* record = loadedRecord();
    const TAttributeFilename* name = record != nullptr ? record->mainName : nullptr;
    if (name == nullptr) {
        return 0;
    }
    switch (which) {
        case kTimeCreated:
            return name->creationTime;
        case kTimeModified:
            return name->modificationTime;
        case kTimeMFTChanged:
            return name->mftChangeTime;
        default:
            return name->accessTime;
    }
}

uint32_t TNTFSVolumeItem::getDateModified() const {
    return fileNameTime(kTimeModified);
}

uint32_t TNTFSVolumeItem::getDateCreated() const {
    return fileNameTime(kTimeCreated);
}

uint32_t TNTFSVolumeItem::getDateLastWrite() const {
    return fileNameTime(kTimeMFTChanged);
}

uint32_t TNTFSVolumeItem::getDateLastAccess() const {
    return fileNameTime(kTimeAccessed);
}

std::string TNTFSVolumeItem::getForksText() const {
    const std::string none = "no ADS information";
    TNTFSVolume* volume = ntfsVolume();
    if (volume == nullptr) {
        return none;
    }
    std::lock_guard<std::recursive_mutex> lock(volume->itemLock());
    TFileRecord* record = loadedRecord();
    if (record == nullptr || record->streams.empty()) {
        return none;
    }
    std::string text;
    for (const auto& stream : record->streams) {
        if (!text.empty()) {
            text += ", ";
        }
        text += stream.first;
    }
    return text;
}

std::string TNTFSVolumeItem::AttributesText(uint32_t attributes) {
    std::string text = "(" + std::to_string(attributes) + ") ";
    bool first = true;
    for (const TAttributeName& a : kAttributeNames) {
        if ((attributes & a.bit) != 0) {
            if (!first) {
                text += ", ";
            }
            text += a.name;
            first = false;
        }
    }
    return text;
}

std::string TNTFSVolumeItem::getAttributesText() const {
    TNTFSVolume* volume = ntfsVolume();
    if (volume == nullptr) {
        return std::string();
    }
    std::lock_guard<std::recursive_mutex> lock(volume->itemLock());
    if (loadedRecord() == nullptr) {
        return std::string();
    }
    return AttributesText(getFileAttributes());
}

int64_t TNTFSVolumeItem::getFSSize() const {
    if (isContainer()) {
        return 0;
    }
    if (dirEntry_) {
        return dirEntry_->size;
    }
    TNTFSVolume* volume = ntfsVolume();
    if (volume == nullptr) {
        return 0;
    }
    std::lock_guard<std::recursive_mutex> lock(volume->itemLock());
    TFileRecord* record = loadedRecord();
    return record != nullptr && record->mainData != nullptr ? record->mainData->getDataSize() : 0;
}

int64_t TNTFSVolumeItem::readFileAt(void* buffer, int64_t count, int64_t offset) {
    if (isContainer() || buffer == nullptr || count <= 0 || offset < 0) {
        return 0;
    }
    TNTFSVolume* volume = ntfsVolume();
    if (volume == nullptr) {
        return 0;
    }
    std::lock_guard<std::recursive_mutex> lock(volume->itemLock());
    TFileRecord* record = loadedRecord();
    if (record == nullptr || !record->isValid()) {
        return 0;
    }
    int64_t position = offset;
    int64_t bytesRead = 0;
    record->readData(position, count, static_cast<uint8_t*>(buffer), static_cast<size_t>(count),
                     bytesRead, true);
    return bytesRead;
}

bool TNTFSVolumeItem::isAncestorNumber(int64_t mftNo) const {
    for (const TVolumeItem* item = this; item != nullptr; item = item->getParent()) {
        if (item->getVolume() == volume_ && item->getID() == mftNo) {
            return true;
        }
        if (item->hasStatus(IS_FS_ROOT)) {
            break;
        }
    }
    return false;
}

bool TNTFSVolumeItem::addIndexChildren(TNTFSVolume* volume, bool fromPools, int32_t level,
                                       int32_t maxLevel) {
    TFileRecord* record = record_;
    if (record == nullptr || record->indexRoot == nullptr) {
        return false;
    }
    if (!record->indexRoot->isComplete() && record->indexRoot->isUsable()) {
        record->ReInitAllNonResidentAttr(true);
    }
    TAttributeIndexRoot* root = record->indexRoot;
    if (root == nullptr || !root->isComplete() || !root->isUsable() || !root->entries ||
        root->entries->count() == 0) {
        return false;
    }
    for (TIdxDirEntry* entry : root->entries->list()) {
        // An entry that names this folder or one above it would make the
        // tree endless.
        if (entry == nullptr || isAncestorNumber(entry->MFTNo)) {
            continue;
        }
        auto child = CreateFromDirEntry(entry, volume);
        inheritDeletedLost(child.get());
        if (fromPools) {
            child->loadFileRecordLocked(volume);
            if (child->record_ == nullptr) {
                continue;
            }
        }
        TNTFSVolumeItem* added = addNewChild(std::move(child));
        if (added != nullptr && level < maxLevel) {
            added->addChildren(level + 1, maxLevel);
        }
    }
    return true;
}

void TNTFSVolumeItem::addPoolChildren(TNTFSVolume* volume, int32_t level, int32_t maxLevel) {
    THashTable64& pool = *volume->recordPoolPMFTNo;
    const int64_t self = getID();
    for (THashValue v = pool.FindFirst(self); v != 0; v = pool.FindNext(self)) {
        auto* record = reinterpret_cast<TFileRecord*>(v);
        if (record->volume != static_cast<INTFSVolume*>(volume)) {
            continue;
        }
        const int64_t parent = record->getParentMFTNo();
        if (parent <= 0 || (parent == 5 && IsNTFSSystemFileName(record->getName())) ||
            isAncestorNumber(record->MFTNo)) {
            continue;
        }
        // The child's own listing walks this same table.
        TPoolCursor keep(pool);
        auto child = CreateFromRecord(record, volume);
        inheritDeletedLost(child.get());
        TNTFSVolumeItem* added = addNewChild(std::move(child));
        if (added != nullptr && level < maxLevel) {
            added->addChildren(level + 1, maxLevel);
        }
    }
}

bool TNTFSVolumeItem::addChildren(int32_t level, int32_t maxLevel) {
    if (!isContainer() || hasStatus(NOADDCHILDREN)) {
        return false;
    }
    TNTFSVolume* volume = ntfsVolume();
    if (volume == nullptr) {
        return false;
    }
    Log(TLogLevel::DEBUG, "addChildren called for: %s (MFTFileNo=%d)", name_, getID());
    try {
        std::lock_guard<std::recursive_mutex> lock(volume->itemLock());
        const bool fromPools = volume->hasFlags(flag_recordPools);
        loadFileRecordLocked(volume);
        const bool walkedIndex = addIndexChildren(volume, fromPools, level, maxLevel);
        if (!walkedIndex && fromPools && getID() > 0 && volume->recordPoolPMFTNo) {
            addPoolChildren(volume, level, maxLevel);
        }
        makeChildNamesUnique(false, false);
    } catch (const std::exception& e) {
        Log(TLogLevel::ERROR, "addChildren: EXCEPTION occured: %s at address: %p", e.what(),
            static_cast<const void*>(&e));
    }
    Log(TLogLevel::DEBUG, "addChildren done");
    TVolumeItem::addChildren(level, maxLevel);
    return true;
}

bool TNTFSVolumeItem::PreSave(const std::string& fileName) {
    Log(TLogLevel::DEBUG, "PreSave");
    bool result = true;
    try {
        if ((getFileAttributes() & kFileFlagEncrypted) != 0) {
            // The content cannot be decrypted here: the raw export takes the
            // place of the file's data, which is not written a second time.
            result = false;
            TNTFSVolume* volume = ntfsVolume();
            if (volume != nullptr) {
                std::lock_guard<std::recursive_mutex> lock(volume->itemLock());
                TFileRecord* record = loadedRecord();
                if (record != nullptr && record->isValid()) {
                    record->SaveEncryptedTo(fileName);
                }
            }
        }
    } catch (const std::exception& e) {
        Log(TLogLevel::ERROR, "PreSave: EXCEPTION occured: %s at address: %p", e.what(),
            static_cast<const void*>(&e));
    }
    Log(TLogLevel::DEBUG, "PreSave: done");
    return result;
}

void TNTFSVolumeItem::PostSave(const std::string& fileName) {
    Log(TLogLevel::DEBUG, "PostSave");
    try {
        // Nothing is loaded for this: the index entry has what is needed,
        // so a file of 0 bytes, whose record no read attached, gets its times
        // too.
        TNTFSVolume* volume = ntfsVolume();
        if (volume != nullptr && (record_ != nullptr || dirEntry_)) {
            std::lock_guard<std::recursive_mutex> lock(volume->itemLock());
            const uint32_t attributes = getFileAttributes();
            if ((attributes & kFileFlagEncrypted) == 0) {
                // The times and attributes the item shows: those of its index
                // entry, which NTFS keeps current, before the copy in the
                // record's own $FILE_NAME, which it leaves at creation.
                SetFileDateUnix(fileName, getDateModified(), getDateCreated(), getDateLastAccess());
                SetFileAttrWIN(fileName, attributes);
            }
        }
    } catch (const std::exception& e) {
        Log(TLogLevel::ERROR,
            "PostSave: EXCEPTION in setting fileattributes/timestamp for %s: %s at address: %p",
            fileName, e.what(), static_cast<const void*>(&e));
    }
    Log(TLogLevel::DEBUG, "PostSave: done");
}

void TNTFSVolumeItem::getDBSchema(TSchemaType& schema) {
    AddSchemaEntries(schema, {{"itype", 6},
                              {"mftno", 1},
                              {"parentmftno", 1},
                              {"d_isvalid", 5},
                              {"d_flags", 6},
                              {"d_name", 3},
                              {"d_parentmftno", 1},
                              {"d_creationtime", 6},
                              {"d_changetime", 6},
                              {"d_lastwritetime", 6},
                              {"d_lastaccesstime", 6},
                              {"d_filedatasize", 2},
                              {"d_fileattributes", 6},
                              {"d_nametype", 7},
                              {"r_ofs", 2}});
    TVolumeItem::getDBSchema(schema);
}

void TNTFSVolumeItem::saveToDB(TDBRecordSet& recordSet, bool newRecord) {
    if (newRecord) {
        DBAppendRecord(recordSet);
    }
    DBSetFieldValue(recordSet, "mftno", TDBValue(getID()));
    DBSetFieldValue(recordSet, "parentmftno", TDBValue(getParentID()));
    if (dirEntry_) {
        const TIdxDirEntry& e = *dirEntry_;
        DBSetFieldValue(recordSet, "itype", TDBValue(uint32_t{1}));
        DBSetFieldValue(recordSet, "d_isvalid", TDBValue(int32_t{e.valid ? 1 : 0}));
        DBSetFieldValue(recordSet, "d_flags", TDBValue(e.entryFlags));
        DBSetFieldValue(recordSet, "d_name", TDBValue(e.name));
        DBSetFieldValue(recordSet, "d_parentmftno", TDBValue(e.parentMFTNo));
        DBSetFieldValue(recordSet, "d_creationtime", TDBValue(e.creationTime));
        DBSetFieldValue(recordSet, "d_changetime", TDBValue(e.modificationTime));
        DBSetFieldValue(recordSet, "d_lastwritetime", TDBValue(e.mftChangeTime));
        DBSetFieldValue(recordSet, "d_lastaccesstime", TDBValue(e.accessTime));
        DBSetFieldValue(recordSet, "d_filedatasize", TDBValue(static_cast<uint64_t>(e.size)));
        DBSetFieldValue(recordSet, "d_fileattributes", TDBValue(e.fileFlags));
        DBSetFieldValue(recordSet, "d_nametype", TDBValue(int32_t{e.nameSpace}));
    } else if (record_ != nullptr) {
        DBSetFieldValue(recordSet, "itype", TDBValue(uint32_t{2}));
        DBSetFieldValue(recordSet, "r_ofs",
                        TDBValue(static_cast<uint64_t>(record_.load()->diskOffset)));
    } else if (virtual_) {
        DBSetFieldValue(recordSet, "itype", TDBValue(uint32_t{3}));
    }
    TVolumeItem::saveToDB(recordSet, newRecord);
}

void TNTFSVolumeItem::loadFromDB(TDBRecordSet& recordSet) {
    if (!DBHasRecord(recordSet, dbId_)) {
        return;
    }
    TDBValue value;
    auto field = [&](const char* fieldName) -> const TDBValue& {
        value = TDBValue();
        DBGetFieldValue(recordSet, fieldName, value);
        return value;
    };
    const int64_t type = DBValueAsInt64(field("itype"));
    if (type == 1) {
        auto e = std::make_unique<TIdxDirEntry>();
        e->MFTNo = DBValueAsInt64(field("mftno"));
        e->valid = DBValueAsInt64(field("d_isvalid")) != 0;
        e->entryFlags = static_cast<uint32_t>(DBValueAsUInt64(field("d_flags")));
        e->name = DBValueAsString(field("d_name"));
        e->parentMFTNo = DBValueAsInt64(field("d_parentmftno"));
        e->creationTime = static_cast<uint32_t>(DBValueAsUInt64(field("d_creationtime")));
        e->modificationTime = static_cast<uint32_t>(DBValueAsUInt64(field("d_changetime")));
        e->mftChangeTime = static_cast<uint32_t>(DBValueAsUInt64(field("d_lastwritetime")));
        e->accessTime = static_cast<uint32_t>(DBValueAsUInt64(field("d_lastaccesstime")));
        e->size = static_cast<int64_t>(DBValueAsUInt64(field("d_filedatasize")));
        e->fileFlags = static_cast<uint32_t>(DBValueAsUInt64(field("d_fileattributes")));
        e->nameSpace = static_cast<uint8_t>(DBValueAsInt64(field("d_nametype")));
        dirEntry_ = std::move(e);
    } else if (type == 3) {
        const int64_t mftNo = DBValueAsInt64(field("mftno"));
        virtual_ = std::make_unique<TVirtualRec>(mftNo, DBValueAsInt64(field("parentmftno")));
    } else if (type == 2) {
        // The record's disk offset is kept, but the record is found again by
        // number when something needs it.
        (void)DBValueAsUInt64(field("r_ofs"));
    }
    TVolumeItem::loadFromDB(recordSet);
}

// ==== Registration ======================================================================

void registerNTFSFileSystem() {
    registerVolumeFactory(fsNTFS, [](TDisk* disk, TGeneralParams* params) {
        return std::make_unique<TNTFSVolume>(disk, params);
    });
}

}  // namespace kv
