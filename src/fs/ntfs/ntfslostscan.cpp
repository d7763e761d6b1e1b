// The NTFS analyser's per-block work in the lost-volumes and lost-files
// scans: boot sectors become lost partitions or volumes of the list, "INDX"
// blocks and "FILE" records are pooled, and a row of system records ($MFT,
// $MFTMirr, ..., the root folder) rebuilds the volume it belongs to.
#include <algorithm>
#include <array>
#include <cstring>

#include "disks/disks.h"
#include "engine/volumes.h"
#include "foundation/byteorder.h"
#include "foundation/hashtables64.h"
#include "foundation/logging.h"
#include "fs/ntfs/ntfs_records.h"
#include "fs/ntfs/ntfsanalyser.h"
#include "fs/ntfs/ntfsutils.h"
#include "fs/ntfs/ntfsvolume.h"

namespace kv {

namespace {

// The stride of the searches for boot sectors and index blocks, and the length of a boot sector as
// it is read, copied and compared.
constexpr size_t kSector = 512;
// The stride of the search for file records until one declares its own size. A shorter block is
// not searched for them.
constexpr size_t kMinRecordSize = 1024;
constexpr size_t kDefaultIdxBlockSize = 4096;
// The limit for the size that a record or index block declares of itself. A larger value is taken
// as damage, and the structure is skipped.
constexpr uint32_t kMaxStructureSize = 65536;
// NTFS gives the root folder this fixed record number.
constexpr int64_t kLostScanRootMFTNo = 5;
// Records built by the scan: attributes and the index root's entries, no
// index blocks read.
constexpr uint32_t kScanRecordMode = 0x0D;
constexpr size_t kRecMFTNumber = 0x2C;
constexpr size_t kRecFlags = 0x16;
constexpr uint16_t kRecFlagInUse = 0x0001;

// A power of two has a single bit set, so clearing its lowest bit leaves 0: 4096 & 4095 is 0 and
// passes, while 6144 & 6143 is 4096 and fails.
bool isValidLostScanClusterSize(int64_t size) {
    return size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
}

// The first run of the unnamed $DATA attribute when it is non-resident.
bool firstDataLcn(TFileRecord& record, int64_t& lcn) {
    // Resident data lies inside the record and has no cluster to report. On false the caller must
    // not use lcn, since a refused negative start may already have been written to it.
    TAttributeData* data = record.mainData;
    if (data == nullptr || data->isResident()) {
        return false;
    }
    // The scan's records keep no copy of their run lists.
    record.loadBodies();
    int64_t length = 0;
    uint32_t position = 0;
    return data->getFirstRun(lcn, length, position) && lcn >= 0;
}

}  // namespace

// Gives 0 when the recovery has no disk.
int64_t TNTFSAnalyser::innermostDiskSize() const {
    TDisk* disk = recovery_->getDisk();
    return disk != nullptr ? disk->getInnermostDisk()->getSize() : 0;
}

// Callers divide byte offsets by this, so a missing disk or a block size of 0 falls back to 512
// rather than to 0.
uint32_t TNTFSAnalyser::innermostBlockSize() const {
    TDisk* disk = recovery_->getDisk();
    const uint32_t size = disk != nullptr ? disk->getInnermostDisk()->getBlockSize() : 0;
    return size > 0 ? size : 512;
}

// ---- Lost volumes -----------------------------------------------------------------------

void TNTFSAnalyser::FindLostVolumesScan(const TScanBlock& block) {
    const uint8_t* data = block.data.memory();
    // The buffer may hold more than one engine block; what lies past the engine block is not
    // searched here.
    const auto engineBlock = static_cast<size_t>(
        std::min<int64_t>(recovery_->getScanEngineBlockSize(), block.data.getSize()));
    for (size_t p = 0; p + kSector <= engineBlock; p += kSector) {
        if (!IsNTFSBootSector(data + p)) {
            continue;
        }
        // A failure with one boot sector is logged, and the search goes on with the next sector.
        try {
            addLostVolume(data + p, block.ScanDiskOfs + static_cast<int64_t>(p));
        } catch (const std::exception& e) {
            Log(TLogLevel::ERROR, "FindLostVolumesScan: EXCEPTION occured: %s at address %p",
                e.what(), static_cast<const void*>(&e));
        }
    }
}

// Tells whether a boot sector of the same volume stands at the given byte offset. The sector is
// read from the disk, because that place may lie far outside the block being scanned; a negative
// offset or a failed read counts as no match.
bool TNTFSAnalyser::sameBootSectorAt(int64_t offset, const uint8_t* bootSector) {
    std::array<uint8_t, kSector> main{};
    TDisk* disk = recovery_->getDisk();
    if (offset < 0 || !disk->read(main.size(), main.data(), static_cast<uint64_t>(offset)) ||
        !IsNTFSBootSector(main.data())) {
        return false;
    }
    // The same geometry (sector, cluster and record sizes, sector count,
    // $MFT and $MFTMirr) and the same serial number.
    return std::equal(main.begin() + 0x0B, main.begin() + 0x0E, bootSector + 0x0B) &&
           std::equal(main.begin() + 0x28, main.begin() + 0x50, bootSector + 0x28);
}

// Makes a lost partition from a boot sector found at byte offset "at". The sector may be the
// volume's first or the backup behind its end, and three cases are tried in order: a backup whose
// main sector still stands is dropped, then a volume starting here is mounted, then one that ends
// here.
void TNTFSAnalyser::addLostVolume(const uint8_t* bootSector, int64_t at) {
    TDisk* disk = recovery_->getDisk();
    TDisk* innermost = disk->getInnermostDisk();
    const int64_t blockSize = innermostBlockSize();
    const uint64_t sectors = GetLE64(bootSector + 0x28);
    const uint64_t bytesPerSector = GetLE16(bootSector + 0x0B);
    // Comparing with the quotient keeps the product within int64_t. A sector count too large for
    // that gives -1, which the code below treats as an unknown size.
    const int64_t volumeBytes = sectors < static_cast<uint64_t>(INT64_MAX) / bytesPerSector
                                    ? static_cast<int64_t>(sectors * bytesPerSector)
                                    : -1;
    // A backup boot sector lies right after its volume's last counted
    // sector: where the main one still is, the volume comes from it (the
    // scan met it first), never a second time from the backup.
    const int64_t mainOfs = volumeBytes > 0 && volumeBytes <= at ? at - volumeBytes : -1;
    // With 2047 counted sectors of 512 bytes the volume has 1048064 bytes. A boot sector met at
    // 2096640 then points back to 1048576, and if the same sector stands there, this one is its
    // backup.
    if (mainOfs >= 0 && sameBootSectorAt(mainOfs, bootSector)) {
        Log(TLogLevel::INFO,
            "FindLostVolumesScan: boot sector at %d is the backup of the volume at %d", at,
            mainOfs);
        return;
    }
    int64_t volOfs = at;
    Log(TLogLevel::INFO,
        "FindLostVolumesScan: NTFS bootsector found. Trying to mount volume at startblock %d, "
        "endblock %d",
        volOfs / blockSize, volumeBytes >= 0 ? (volOfs + volumeBytes) / blockSize : -1);
    auto volume = std::make_unique<TNTFSVolume>(disk, recovery_->getScanParams());
    volume->setDiskOffset(volOfs);
    // The offset is read back because the volume may not have taken it; mounting then would read
    // from another place.
    bool mounted = volume->getDiskOffset() == volOfs && volume->mount(true);
    if (!mounted && mainOfs >= 0) {
        // The main boot sector is gone: the backup gives the volume at its
        // real start.
        volume = std::make_unique<TNTFSVolume>(disk, recovery_->getScanParams());
        // The second try uses a new volume object, so nothing of the failed mount is carried into
        // it.
        volume->setDiskOffset(mainOfs);
        // Must be set before mount(): the volume's start did not show this boot sector, so the
        // mount has to be told where the backup lies.
        volume->ntfsparams->BackupBootSecOfs = at;
        mounted = volume->getDiskOffset() == mainOfs && volume->mount(true);
        if (mounted) {
            Log(TLogLevel::INFO,
                "FindLostVolumesScan: boot sector at %d is the backup of a lost volume at %d whose "
                "own boot sector is gone",
                at, mainOfs);
            // From here on the partition is placed by the volume's real start, not by the place
            // where the sector was found.
            volOfs = mainOfs;
        }
    }
    const int64_t startBlock = volOfs / blockSize;
    // The boot sector counts its own sectors; the partition's last block
    // (inclusive) is the one after the volume's last sector, where the
    // backup boot sector lies, never past the disk.
    const int64_t diskBlocks = static_cast<int64_t>(innermost->getBlockCount());
    // An unknown volume size leaves the partition reaching to the last block of the disk.
    int64_t endBlock = diskBlocks - 1;
    if (volumeBytes >= 0) {
        // A volume starting at block 2048 with 1048064 bytes has 2047 blocks of 512, so the end is
        // 4095: blocks 2048 to 4094 are counted by the volume, and 4095 holds the backup. No 1 is
        // subtracted, since the end is inclusive.
        endBlock = std::min<int64_t>(endBlock, startBlock + volumeBytes / blockSize);
    }
    // The second test catches a start that lies behind the disk's last block, where the limit
    // above pulls the end before the start.
    if (!mounted || endBlock < startBlock) {
        Log(TLogLevel::INFO, "FindLostVolumesScan: mount error!");
        return;
    }
    volume->getRootItem()->setStatus(LOST, true);
    volume->setFlags(flag_bsondisk, true);
    volume->ntfsparams->BootSecOfs = volOfs;
    std::string name = volume->getName();
    if (name.empty()) {
        // A volume without a label is told apart by its start block.
        name = Format("NTFS BS at block %d", startBlock);
    }
    Log(TLogLevel::INFO, "FindLostVolumesScan: Mount successfull. Volume name=%s", name);
    std::unique_ptr<TDisk> partition =
        std::make_unique<TPartition>(name, innermost, startBlock, endBlock);
    partition->setLost(true);
    // Taken before the call below, which gets the unique_ptr itself and may empty it.
    TDisk* added = partition.get();
    // A partition that is refused is not announced: neither the list change nor OnItemFound is
    // fired for it.
    if (!innermost->addPartition(partition)) {
        return;
    }
    recovery_->fireDiskListChanged();
    if (OnItemFound) {
        OnItemFound(this, added);
    }
    // The partition stands for the volume; the volume itself (its bitmap can
    // be large) is not kept.
}

// ---- Lost files: start and dispatch --------------------------------------------------------

void TNTFSAnalyser::FindLostFilesBegin() {
    // Prepares the pools, the arena and the parse volume that FindLostFilesScan() works with. A
    // missing or empty disk, or a parse volume that cannot be made, cancels the scan through
    // scanInternCanceled.
    Log(TLogLevel::INFO, "FindLostFilesBegin");
    try {
        TDisk* disk = recovery_->getDisk();
        if (disk == nullptr || disk->getInnermostDisk()->getSize() == 0) {
            Log(TLogLevel::ERROR,
                "FindLostFilesBegin: FRecovery.Disk.getFirstFilteredDisk.size=0! NTFS scan "
                "internal cancelled.");
            scanInternCanceled = true;
            return;
        }
        Log(TLogLevel::INFO, "FindLostFilesBegin: FRecovery.ScanDiskBlock=%d",
            recovery_->getScanDiskBlock());
        // Filled with the places of $MFT of the volumes rebuilt during the scan;
        // FindLostFilesScan() looks blocks up in it.
        mftRanges = std::make_unique<TRangeCollection>();
        // The three pools differ in their key: the number of a parent folder, the record's own
        // number, and the number of the base record of an extension record.
        recordPoolPMFTNo = std::make_shared<THashTable64>(4);
        recordPoolSMFTNo = std::make_shared<THashTable64>(4);
        recordPoolBaseMFTNo = std::make_shared<THashTable64>(4);
        // The arena owns the kept records and the volume they were parsed with. The pools hold
        // plain pointers turned into numbers, so the arena has to live as long as the pools are
        // used.
        arena_ = std::make_shared<TNTFSRecordArena>();
        try {
            arena_->parseVolume =
                std::make_unique<TNTFSVolume>(disk->getInnermostDisk(), recovery_->getScanParams());
        } catch (const std::exception&) {
            Log(TLogLevel::ERROR,
                "FindLostFilesBegin: fRecovery.AnalyseVolume is nil or not TNTFSVolume.");
            scanInternCanceled = true;
            return;
        }
        // A plain pointer for the record parser; the arena remains the owner. The parse volume
        // shares the pools, so what poolRecord() adds can be found through it too.
        parseVolume = arena_->parseVolume.get();
        parseVolume->recordPoolPMFTNo = recordPoolPMFTNo;
        parseVolume->recordPoolSMFTNo = recordPoolSMFTNo;
        parseVolume->recordPoolBaseMFTNo = recordPoolBaseMFTNo;
        reconstructedVolumes.reserve(16);
        visitedFolders.clear();
        skipUsedBlocks = true;
        // Set as the last step: a setup that stops on the way does not reach it, and
        // FindLostFilesScan() does nothing without it.
        lostFilesReady_ = true;
        Log(TLogLevel::INFO, "FindLostFilesBegin: done");
    } catch (const std::exception& e) {
        Log(TLogLevel::ERROR, "FindLostFilesBegin: EXCEPTION occured: %s at address %p", e.what(),
            static_cast<const void*>(&e));
    }
}

// Searches one block for index blocks, then file records, then boot sectors. A later kind is tried
// only if the earlier ones found nothing, so boot sectors are looked for in blocks that showed
// neither "INDX" nor "FILE".
void TNTFSAnalyser::FindLostFilesScan(const TScanBlock& block) {
    if (!lostFilesReady_) {
        return;
    }
    bool inMFT = false;
    // A block inside the $MFT of a volume already rebuilt needs no pooling of its records, as that
    // volume reads them itself. Find() gives a negative index when no range holds the block.
    if (mftRanges && mftRanges->count() > 0) {
        int64_t distance = 0;
        inMFT = mftRanges->Find(block.ScanDiskBlock, distance) >= 0;
    }
    // A quick scan leaves out index blocks but still examines records, because the row of system
    // records is needed to rebuild volumes.
    bool found = !recovery_->hasOption(ropt_QuickScan) && DetectAndSaveIndexBlocks(block);
    if (!inMFT && !found) {
        found = DetectAndSaveFileRecords(block);
    }
    if (!found) {
        DetectAndSaveBootSectors(block);
    }
}

// ---- Index blocks -----------------------------------------------------------------------

bool TNTFSAnalyser::DetectAndSaveIndexBlocks(const TScanBlock& block) {
    const uint8_t* data = block.data.memory();
    const auto bufSize = static_cast<size_t>(block.data.getSize());
    // A block too short for one index block of the default size is not searched at all.
    if (bufSize < kDefaultIdxBlockSize) {
        Log(TLogLevel::ERROR,
            "DetectAndSaveIndexBlocks: bufSize < DefaultIdxBlockSize; (%d < %d); currOfs=%d",
            static_cast<int64_t>(bufSize), static_cast<int64_t>(kDefaultIdxBlockSize),
            block.ScanDiskOfs);
        return false;
    }
    const auto engineBlock =
        static_cast<size_t>(std::min<int64_t>(recovery_->getScanEngineBlockSize(), bufSize));
    // Tells that an "INDX" signature was met, even if its block was then refused. That is enough
    // to keep the caller from searching the same block for file records.
    bool seen = false;
    size_t step = kSector;
    for (size_t p = 0; p < engineBlock; p += step) {
        // Reset in each round, so that a sector without a usable header moves the search on by 512
        // bytes; a plausible declared size replaces it below.
        step = kSector;
        const int64_t currOfs = block.ScanDiskOfs + static_cast<int64_t>(p);
        if (std::memcmp(data + p, "INDX", 4) != 0 || bufSize - p < 0x28) {
            continue;
        }
        seen = true;
        try {
            // Read as a signed number, so a value with the top bit set turns negative and fails
            // the check below.
            const int64_t declared = static_cast<int32_t>(GetLE32(data + p + 0x20));
            if (declared <= 0 || declared > kMaxStructureSize) {
                Log(TLogLevel::ERROR,
                    "DetectAndSaveIndexBlocks: idxblockSize=%d is wrong, currOfs=%d. Skipping "
                    "index block.",
                    declared, currOfs);
                continue;
            }
            // The field counts from offset 0x18, so a block of 4096 bytes declares 4072. Rounding
            // up to whole sectors restores it: (4072 + 511) / 512 is 8, and 8 * 512 is 4096.
            const size_t size = (static_cast<size_t>(declared) + kSector - 1) / kSector * kSector;
            // Set before the remaining checks, so that a block refused by them is still stepped
            // over as a whole.
            step = size;
            if (size > bufSize - p) {
                Log(TLogLevel::ERROR,
                    "DetectAndSaveIndexBlocks: PCheck error: idxBlock+idxBlockSize exceeds "
                    "buf+bufsize by %d bytes; check PreferredAnalyseSize; IdxBlockSize=%d",
                    static_cast<int64_t>(size - (bufSize - p)), static_cast<int64_t>(size));
                continue;
            }
            // The update sequence is applied to a copy, since it changes the last two bytes of the
            // sectors, and the scanned block is still to be searched by others. The buffer is a
            // member so that its memory can be reused from block to block.
            fixupBuf_.assign(data + p, data + p + size);
            ApplyUpdateSequence(fixupBuf_.data(), size);
            std::unique_ptr<TRcvdIndxBlk> indexBlock =
                TRcvdIndxBlk::CreateFromBlock(fixupBuf_.data(), currOfs, size);
            if (!indexBlock || !indexBlock->valid) {
                Log(TLogLevel::DEBUG,
                    "DetectAndSaveIndexBlocks: index block at currOfs=%d is invalid. Skipping.",
                    currOfs);
                continue;
            }
            if (indexBlock->parentMFTNo <= 16) {
                // Blocks of system folders and the root are not pooled.
                continue;
            }
            // Taken before the move, which empties indexBlock; the pool owns the object from then
            // on.
            TRcvdIndxBlk* kept = indexBlock.get();
            indexPool_.push_back(std::move(indexBlock));
            if (indexPool_.size() % 4096 == 0) {
                Log(TLogLevel::INFO,
                    "DetectAndSaveIndexBlocks: indexPoolMFTNo.count=%d; currOfs=%d",
                    static_cast<int64_t>(indexPool_.size()), currOfs);
            }
            if (OnItemFound) {
                OnItemFound(this, kept);
            }
        } catch (const std::exception& e) {
            Log(TLogLevel::ERROR,
                "DetectAndSaveIndexBlocks: EXCEPTION occured: %s at address: %p; currOfs=%d",
                e.what(), static_cast<const void*>(&e), currOfs);
            // An exception ends the search of this block, and the false result lets the caller try
            // file records and boot sectors in it. Index blocks pooled before stay pooled.
            return false;
        }
    }
    return seen;
}

// ---- File records ------------------------------------------------------------------------

bool TNTFSAnalyser::DetectAndSaveFileRecords(const TScanBlock& block) {
    // Follows the same pattern as the search for index blocks: a true result means that a "FILE"
    // signature was met, whether or not its record could be used.
    const uint8_t* data = block.data.memory();
    const auto bufSize = static_cast<size_t>(block.data.getSize());
    if (bufSize < kMinRecordSize) {
        Log(TLogLevel::ERROR,
            "DetectAndSaveFileRecords: bufSize < MinRecordSize (%d < %d); currOfs=%d",
            static_cast<int64_t>(bufSize), static_cast<int64_t>(kMinRecordSize), block.ScanDiskOfs);
        return false;
    }
    const auto engineBlock =
        static_cast<size_t>(std::min<int64_t>(recovery_->getScanEngineBlockSize(), bufSize));
    bool seen = false;
    size_t step = kMinRecordSize;
    int64_t currOfs = block.ScanDiskOfs;
    try {
        for (size_t p = 0; p < engineBlock; p += step) {
            // Reset in each round: without a usable record the search moves on by 1024 bytes,
            // while a record that declares 4096 bytes is passed over in one step.
            step = kMinRecordSize;
            currOfs = block.ScanDiskOfs + static_cast<int64_t>(p);
            if (std::memcmp(data + p, "FILE", 4) != 0 || bufSize - p < 0x30) {
                continue;
            }
            seen = true;
            // The allocated size of the record. It must be a multiple of 512, because the update
            // sequence works on whole sectors.
            const uint32_t recSize = GetLE32(data + p + 0x1C);
            if (recSize == 0 || recSize % kSector != 0 || recSize > kMaxStructureSize) {
                Log(TLogLevel::DEBUG,
                    "DetectAndSaveFileRecords: readRecordSize=%d @%d is invalid. Skipping rec.",
                    recSize, currOfs);
                continue;
            }
            step = recSize;
            // A record that runs past the end of the buffer is skipped: its last sectors are not
            // here to be repaired and parsed.
            if (recSize > bufSize - p) {
                Log(TLogLevel::ERROR,
                    "DetectAndSaveFileRecords: PCheck error: afile+recordSize exceeds "
                    "buf+bufsize by %d bytes; increase PreferredBlockSize; recordSize=%d",
                    static_cast<int64_t>(recSize - (bufSize - p)), recSize);
                continue;
            }
            // Caught per record, so that one bad record costs only itself; step is already set,
            // and the loop goes on behind it. The outer handler gives up the rest of the block.
            try {
                fixupBuf_.assign(data + p, data + p + recSize);
                ApplyUpdateSequence(fixupBuf_.data(), recSize);
                // The image lies in fixupBuf_, which the next record overwrites, so a pointer to
                // it must not be kept after the call.
                examineRecord(fixupBuf_.data(), recSize, currOfs);
            } catch (const std::exception& e) {
                Log(TLogLevel::ERROR,
                    "DetectAndSaveFileRecords: EXCEPTION occured: %s at address: %p; currOfs=%d",
                    e.what(), static_cast<const void*>(&e), currOfs);
            }
        }
    } catch (const std::exception& e) {
        Log(TLogLevel::ERROR,
            "DetectAndSaveFileRecords: EXCEPTION 2 occured: %s at address: %p; currOfs=%d",
            e.what(), static_cast<const void*>(&e), currOfs);
    }
    return seen;
}

// Forgets a row that was broken or completed. The value 0 stands for "not found" in these fields,
// and rebuildFromSystemRow() tests the place of $MFT for it. detectVol does not own its volume, so
// clearing it frees nothing.
void TNTFSAnalyser::clearSystemRow() {
    detectVol = nullptr;
    systemRecordCount = 0;
    mftRecordOfs = 0;
    mftStartLcn = 0;
    mftMirrRecordOfs = 0;
    mftMirrStartLcn = 0;
    rootRecordOfs = 0;
}

void TNTFSAnalyser::examineRecord(const uint8_t* image, size_t size, int64_t diskOfs) {
    // One parse serves the row of system records and the pools.
    std::unique_ptr<TFileRecord> record =
        TFileRecord::CreateFromBuffer(image, size, parseVolume, diskOfs, kScanRecordMode);
    // The row counts as broken unless continueSystemRow() says otherwise. An invalid record or one
    // with an ordinary name between two system records therefore starts the count anew.
    resetSystemSequence = true;
    const bool valid = record && record->isValid();
    if (globalLogger().IsEnabled(TLogLevel::DEBUG)) {
        Log(TLogLevel::DEBUG, "ntfs rec @%d, recSize=%d, isValid=%d, name=%s", diskOfs,
            static_cast<int64_t>(size), valid ? 1 : 0, valid ? record->getName() : "");
    }
    if (!valid) {
        Log(TLogLevel::DEBUG, "DetectAndSaveFileRecords: record %s @ %d is invalid", "", diskOfs);
    } else {
        // The record's own number, from the header of NTFS 3.1 records.
        if (GetLE16(image + 4) >= 0x30) {
            // In these headers the update sequence starts at 0x30, behind the number. In older
            // ones it starts at 0x2A, so the bytes at 0x2C belong to it and would give a wrong
            // number.
            record->MFTNo = GetLE32(image + kRecMFTNumber);
        }
        // A deleted file's record keeps everything but its in-use flag.
        if ((GetLE16(image + kRecFlags) & kRecFlagInUse) == 0) {
            record->state |= rsNotInUse;
        }
        const std::string name = record->getName();
        bool pool = true;
        if (IsNTFSSystemFileName(name)) {
            // Clears pool for the system files, apart from the root folder's record when it comes
            // in its place in the row.
            continueSystemRow(*record, diskOfs, pool);
        }
        if (name == "System Volume Information" || name == "MountPointManagerRemoteDatabase" ||
            name == "tracking.log") {
            pool = false;
        }
        // With this option a record goes into the pools only if its parent is record 5, the root
        // folder.
        if (pool && recovery_->hasOption(ropt_OnlyRootItemsLostFileScan) &&
            record->getParentMFTNo() != kLostScanRootMFTNo) {
            pool = false;
        }
        if (pool && !recovery_->hasOption(ropt_QuickScan)) {
            // Ownership passes to poolRecord(), which frees the record if it does not keep it.
            // After this call record is empty and must not be used.
            poolRecord(image, size, diskOfs, record.release());
        }
    }
    // Comes last, since a rebuild started by the root folder's record still reads the positions
    // that this clears.
    if (resetSystemSequence) {
        clearSystemRow();
    }
}

// Follows the order in which NTFS stores its first records, with systemRecordCount as the position
// reached. The positions of $MFT and $MFTMirr are noted on the way, and the root folder's record
// closes the row and starts the rebuild.
void TNTFSAnalyser::continueSystemRow(TFileRecord& record, int64_t diskOfs, bool& pool) {
    resetSystemSequence = false;
    pool = false;
    const std::string name = record.getName();
    int64_t lcn = 0;
    if (systemRecordCount == 0 && name == "$MFT") {
        // If the first run cannot be read, the positions stay 0 and the row still goes on; the
        // rebuild then has no $MFT to work out the volume's start from.
        if (firstDataLcn(record, lcn)) {
            mftRecordOfs = diskOfs;
            mftStartLcn = lcn;
        }
    } else if (systemRecordCount <= 1 && name == "$MFTMirr") {
        if (firstDataLcn(record, lcn)) {
            mftMirrRecordOfs = diskOfs;
            mftMirrStartLcn = lcn;
        }
    } else if (systemRecordCount <= 5 && name == ".") {
        // Unlike the other system records, the root folder is pooled as well: its entries help to
        // name and place lost files.
        pool = true;
        rootRecordOfs = diskOfs;
        // The rebuild takes its first guess of the cluster size from the index root, so it cannot
        // start without one.
        if (record.indexRoot != nullptr) {
            rebuildFromSystemRow(record);
        }
        // The row ends with the root folder, so examineRecord() clears it after the rebuild.
        resetSystemSequence = true;
    }
    // Counts system records without a branch of their own too. In a full row $MFT is met at 0,
    // $MFTMirr at 1, $LogFile, $Volume and $AttrDef at 2 to 4, and the root folder at 5, the
    // highest count its branch accepts.
    ++systemRecordCount;
}

void TNTFSAnalyser::poolRecord(const uint8_t* /*image*/, size_t /*size*/, int64_t diskOfs,
                               TFileRecord* parsed) {
    // Takes ownership at once, so that the early returns below free a record that was not handed
    // to the arena.
    std::unique_ptr<TFileRecord> owned(parsed);
    TFileRecord& record = *owned;
    if (globalLogger().IsEnabled(TLogLevel::DEBUG)) {
        Log(TLogLevel::DEBUG,
            "DetectAndSaveFileRecords: examining rec %s, MFTNo=%d, ParentMFTNo=%d, MFTofs=%d, "
            "diskOfs=%d",
            record.getName(), record.MFTNo, record.getParentMFTNo(),
            record.MFTNo * static_cast<int64_t>(record.BytesAllocatedOnDisk()), diskOfs);
    }
    record.state |= rsPooled;
    // An extension record holds only a part of a file's attributes. It is filed under the number
    // of its base record, where the file's reader can look for it, and is not announced as an
    // item.
    if (record.baseRecord) {
        const int64_t base = record.baseRecord->MFTNo;
        if (base > 0) {
            recordPoolBaseMFTNo->Add(base,
                                     reinterpret_cast<THashValue>(arena_->keep(std::move(owned))));
        }
        return;
    }
    const int64_t parent = record.getParentMFTNo();
    // Number 0 is $MFT itself and cannot be a folder, so the record has no place in the tree.
    if (parent == 0) {
        Log(TLogLevel::DEBUG, "record has invalid ParentMFTNo=%d", parent);
        return;
    }
    if (record.getName() == ".") {
        // The root folder's number is fixed, so it can be given even if the header did not hold
        // one.
        record.MFTNo = kLostScanRootMFTNo;
    }
    if (record.MFTNo == 0 && record.indexRoot != nullptr && record.indexRoot->entries &&
        record.indexRoot->entries->count() > 0 &&
        (record.indexRoot->allocation == nullptr || !record.indexRoot->isLargeIndex())) {
        Log(TLogLevel::DEBUG, "rec.ReInitAllNonResidentAttr");
        record.ReInitAllNonResidentAttr(false);
    }
    // The arena owns the record from here on and owned is empty; kept is the pointer to use.
    TFileRecord* kept = arena_->keep(std::move(owned));
    const auto value = reinterpret_cast<THashValue>(kept);
    // A number of 0 means that the record's own number is not known. Such a record can still be
    // found through its parent.
    if (kept->MFTNo > 0) {
        recordPoolSMFTNo->Add(kept->MFTNo, value);
    }
    // NTFS names the root folder as its own parent. Filed under that number it would turn up as
    // its own child.
    if (kept->MFTNo != kLostScanRootMFTNo) {
        // Under each folder the record names: a hard link's folder finds it
        // there when its index is lost.
        std::vector<int64_t> parents{parent};
        for (const auto& attribute : kept->fAttributes) {
            const auto* name = dynamic_cast<const TAttributeFilename*>(attribute.get());
            // The cast gives null for attributes of another kind, and the 0 that follows is passed
            // over below.
            const int64_t named = name != nullptr ? MFTRefToNo(name->parentReference) : 0;
            // The list of parents keeps a record from being filed twice under one folder. With
            // names in folders 40, 40 and 52 and parent 40, both names in 40 are passed over, 52
            // is added here, and 40 is added once after the loop.
            if (named > 0 && named != kept->MFTNo &&
                std::find(parents.begin(), parents.end(), named) == parents.end()) {
                parents.push_back(named);
                recordPoolPMFTNo->Add(named, value);
            }
        }
        recordPoolPMFTNo->Add(parent, value);
    }
    if (globalLogger().IsEnabled(TLogLevel::DEBUG)) {
        Log(TLogLevel::DEBUG,
            "DetectAndSaveFileRecords: rec added to pool: %s, MFTNo=%d, ParentMFTNo=%d, "
            "MFTofs=%d, diskOfs=%d",
            kept->getName(), kept->MFTNo, parent,
            kept->MFTNo * static_cast<int64_t>(kept->BytesAllocatedOnDisk()), diskOfs);
    }
    if (recordPoolPMFTNo->count() > 0 && recordPoolPMFTNo->count() % 4096 == 0) {
        Log(TLogLevel::INFO,
            "DetectAndSaveFileRecords: recordPoolPMFTNo.count=%d, recordPoolSMFTNo.count=%d, "
            "currOfs=%d",
            recordPoolPMFTNo->count(), recordPoolSMFTNo->count(), diskOfs);
    }
    // Fired after the record is in the pools, so a listener that looks there finds it.
    if (OnItemFound) {
        OnItemFound(this, kept);
    }
}

// ---- A volume from a row of system records ------------------------------------------------

void TNTFSAnalyser::rebuildFromSystemRow(TFileRecord& root) {
    // Rebuilds a volume whose boot sector is not needed: the cluster size is guessed, the volume's
    // start follows from it and the place of $MFT, and a successful mount confirms both. The
    // result goes to addRebuiltVolume() even if no guess fits.
    TDisk* disk = recovery_->getDisk()->getInnermostDisk();
    auto volume = std::make_unique<TNTFSVolume>(disk, recovery_->getScanParams());
    // Only points to the volume, which the unique_ptr owns until it is moved into the list or
    // freed.
    detectVol = volume.get();
    Log(TLogLevel::INFO,
        "DetectAndSaveFileRecords: creating volume for reconstruction, detectvol ptr=%p, "
        "name=%s",
        static_cast<const void*>(detectVol), volume->getName());
    uint32_t idxBlockSize = root.indexRoot->bytesPerIndexBlock;
    idxBlockSize = idxBlockSize == 0 ? 4096 : idxBlockSize;
    uint32_t clusPerIdx = root.indexRoot->clustersPerIndexBlock;
    // The replacement of 0 also keeps the division below from failing.
    clusPerIdx = clusPerIdx == 0 ? 1 : clusPerIdx;
    // An index block of 4096 bytes made of 8 clusters gives clusters of 512 bytes, and one made of
    // 1 cluster gives 4096. This is a first guess that the mount has to prove.
    int64_t bytesPerClus = idxBlockSize / clusPerIdx;
    bool probing = !isValidLostScanClusterSize(bytesPerClus);
    // If the guess is no possible cluster size, the search starts with the largest one straight
    // away.
    if (probing) {
        bytesPerClus = 65536;
    }
    const int64_t diskSize = disk->getSize();
    Log(TLogLevel::INFO,
        "DetectAndSaveFileRecords: trying to find a valid parameter combination for volume "
        "%s...",
        volume->getName());
    bool mounted = false;
    while (!mounted && bytesPerClus > 0) {
        TNTFSParams& params = *volume->ntfsparams;
        // Worked out anew in each round, since the parameters depend on the cluster size being
        // tried.
        params.PrepareParams(idxBlockSize, static_cast<uint32_t>(bytesPerClus), diskSize);
        volume->setAllocBlockSize(params.BytesPerClus);
        params.MetaMftStartLcn = mftStartLcn;
        params.MetaMftMirrorStartLcn = mftMirrStartLcn;
        int64_t volOfs = 0;
        // Clusters other than the parameters can hold (below 512 bytes) are
        // not tried as offsets: the reader cannot mount them.
        const bool fromMFT = mftRecordOfs > 0 && mftStartLcn > 0;
        if (fromMFT) {
            // The record's place on the disk less its place in the volume gives the volume's
            // start. With $MFT at cluster 786432 and its record at byte 3222274048, clusters of
            // 4096 give 1048576, while 8192 gives a negative start that is refused below.
            volOfs = mftRecordOfs - mftStartLcn * static_cast<int64_t>(params.BytesPerClus);
        }
        // Without a known place of $MFT the volume is tried at offset 0, the start of the disk,
        // and the flag is taken off.
        volume->setFlags(flag_bsrebuilt, fromMFT);
        if (params.BytesPerClus == bytesPerClus && volOfs >= 0 && volOfs < diskSize) {
            volume->setDiskOffset(volOfs);
            mounted = volume->getDiskOffset() == volOfs && volume->mount(true);
            if (volume->getName().empty()) {
                volume->setName(
                    Format("NTFS BS rebuilt at block %d", volOfs / innermostBlockSize()));
            }
            Log(TLogLevel::INFO,
                "DetectAndSaveFileRecords: volname=%s, ptr=%p, diskOfs=%d, MFTClus=%d, "
                "calcBytesPerClus=%d, mount result=%d (1=success)",
                volume->getName(), static_cast<const void*>(volume.get()), volOfs, mftStartLcn,
                bytesPerClus, mounted ? 1 : 0);
            if (!mounted) {
                // A failed mount is undone before the same volume object is tried with the next
                // cluster size.
                volume->unmount();
            }
        }
        if (!mounted) {
            // A failed first guess of 4096 is followed by 65536, then by half of it each time:
            // 32768, 16384 and so on. Halving 1 gives 0, which ends the loop.
            bytesPerClus = probing ? bytesPerClus / 2 : 65536;
            probing = true;
        }
    }
    // Assumed until children are found below. A volume that could not be mounted keeps the flag,
    // so that addRebuiltVolume() can later replace it with a better one.
    volume->setFlags(flag_rootEmpty, true);
    if (!mounted) {
        Log(TLogLevel::ERROR,
            "DetectAndSaveFileRecords: no valid mount parameter combination detected");
        addRebuiltVolume(std::move(volume), true);
        return;
    }
    Log(TLogLevel::DEBUG,
        "DetectAndSaveFileRecords: successfull mounted at diskOffset=%d with these parameters:",
        volume->getDiskOffset());
    TNTFSParams& params = *volume->ntfsparams;
    params.OutputValuesToLog();
    if (volume->clusbitmapsize > 0) {
        // The bitmap has one bit per cluster, so its bytes give the volume's size: 32768 bytes
        // stand for 262144 clusters, which at 4096 bytes each make 1073741824 bytes.
        params.TotalBytes = static_cast<int64_t>(params.BytesPerClus) * volume->clusbitmapsize * 8;
        params.CountOfClusters = params.TotalBytes / params.BytesPerClus;
        Log(TLogLevel::INFO, "DetectAndSaveFileRecords: reconstructed volume size=%d bytes",
            params.TotalBytes);
    }
    Log(TLogLevel::DEBUG,
        "DetectAndSaveFileRecords: other params: totalBytes=%d; sectorBitmapSize=%d; "
        "clusBitmapSize*8=%d, countOfClusters=%d",
        params.TotalBytes, static_cast<int64_t>(volume->clusbitmapsize),
        static_cast<int64_t>(volume->clusbitmapsize) * 8, params.CountOfClusters);
    TVolumeItem* rootItem = volume->getRootItem();
    rootItem->setStatus(LOST, true);
    // The bitmap served only the volume's size; lost files are read whatever
    // it says.
    volume->FreeClusBitmapAndBadClusRecord();
    // Loads the root folder's entries; the count right after decides whether the volume is offered
    // to the user or just remembered.
    rootItem->addChildren(0, 0);
    const bool empty = rootItem->getChildCount(true) == 0;
    if (!empty) {
        volume->setFlags(flag_rootEmpty, false);
    } else {
        Log(TLogLevel::INFO, "DetectAndSaveFileRecords: volume \"%s\" diskofs=%d has empty root",
            volume->getName(), volume->getDiskOffset());
    }
    addRebuiltVolume(std::move(volume), empty);
}

// Takes ownership of the volume and settles which of two finds of the same volume stays. The new
// one wins only if it has entries in its root folder and the listed one was marked as having none.
void TNTFSAnalyser::addRebuiltVolume(std::unique_ptr<TNTFSVolume> volume, bool rootEmpty) {
    if (TNTFSVolume* same = findSameVolume(volume.get())) {
        Log(TLogLevel::INFO,
            "DetectAndSaveFileRecords: same volume \"%s\" at diskOfs=%d already exists in list.",
            same->getName(), same->getDiskOffset());
        if (!rootEmpty && same->hasFlags(flag_rootEmpty)) {
            Log(TLogLevel::INFO,
                "DetectAndSaveFileRecords: same volume contains no root. Replacing with "
                "detectVol.");
            const auto it =
                std::find(reconstructedVolumes.begin(), reconstructedVolumes.end(), same);
            // Frees the listed volume by its index, so same must not be used after this line.
            freeVolume(static_cast<size_t>(it - reconstructedVolumes.begin()));
        } else {
            Log(TLogLevel::INFO,
                "DetectAndSaveFileRecords: detectVol contains less information than sameVol. "
                "Freeing detectVol name=%s, ofs=%d.",
                volume->getName(), volume->getDiskOffset());
            // The new volume is freed on return, and detectVol would otherwise still point to it.
            detectVol = nullptr;
            return;
        }
    }
    // Kept in the internal list so that a later find of the same volume can be compared with it.
    // It is not announced, and its $MFT is not mapped, so records met there are still pooled.
    if (rootEmpty) {
        Log(TLogLevel::INFO,
            "DetectAndSaveFileRecords: adding volume with empty root \"%s\" diskofs=%d to "
            "reconstructedVolumes",
            volume->getName(), volume->getDiskOffset());
        appendVolume(std::move(volume));
        return;
    }
    Log(TLogLevel::INFO,
        "DetectAndSaveFileRecords: adding volume \"%s\" (rebuilt from sysfilelist) to "
        "reconstructedVolumes list",
        volume->getName());
    volume->setFlags(flag_fsoriginal | flag_addedToGUI | flag_keepVolume, true);
    // From now on FindLostFilesScan() does not pool records in blocks of this volume's $MFT. This
    // has to come before the move below, which empties volume.
    volume->MapMFTToCollection(*mftRanges);
    TNTFSVolume* added = appendVolume(std::move(volume));
    if (OnItemFound) {
        OnItemFound(this, added);
    }
    addToEngine(added);
}

// ---- Boot sectors -------------------------------------------------------------------------

bool TNTFSAnalyser::DetectAndSaveBootSectors(const TScanBlock& block) {
    const uint8_t* data = block.data.memory();
    const auto engineBlock = static_cast<size_t>(
        std::min<int64_t>(recovery_->getScanEngineBlockSize(), block.data.getSize()));
    // Goes through all sectors of the engine block, as one block can hold the boot sectors of
    // several volumes, or a backup next to the following volume's first sector.
    for (size_t p = 0; p + kSector <= engineBlock; p += kSector) {
        if (!IsNTFSBootSector(data + p)) {
            continue;
        }
        const int64_t startOfs = block.ScanDiskOfs + static_cast<int64_t>(p);
        const uint64_t totalSec = GetLE64(data + p + 0x28);
        const uint16_t bytesPerSec = GetLE16(data + p + 0x0B);
        Log(TLogLevel::INFO,
            "DetectAndSaveBootSectors: NTFS bootsector found. Adding volume SN=0x%x , "
            "startOfs=%d, endOfs=%d to internal analyser list. bytesPerClus=%d, bs_totalSec=%d, "
            "bs_bytesPerSec=%d",
            GetLE64(data + p + 0x48), startOfs,
            startOfs + static_cast<int64_t>(totalSec * bytesPerSec) - 1,
            static_cast<int64_t>(data[p + 0x0D]) * bytesPerSec, static_cast<int64_t>(totalSec),
            static_cast<int64_t>(bytesPerSec));
        auto volume =
            std::make_unique<TNTFSVolume>(recovery_->getDisk(), recovery_->getScanParams());
        volume->setDiskOffset(startOfs);
        // A volume that did not take the offset would be read from the wrong place, so the sector
        // is passed over.
        if (volume->getDiskOffset() != startOfs) {
            continue;
        }
        volume->setName(Format("NTFS BS at block %d", startOfs / innermostBlockSize()));
        // The sector comes from the scanned block, and the parameters are worked out from it
        // before the volume is compared with the listed ones. A duplicate is thus dropped without
        // a mount.
        std::memcpy(volume->ntfsparams->BootSector.data(), data + p, kSector);
        volume->ntfsparams->BootSecOfs = startOfs;
        volume->ntfsparams->CalcParamsFromBootB();
        volume->setAllocBlockSize(volume->ntfsparams->BytesPerClus);
        volume->setFlags(flag_bsrebuilt, true);
        // Here the listed volume stays in every case; the exchange for a better find is made only
        // in addRebuiltVolume().
        if (findSameVolume(volume.get()) != nullptr) {
            Log(TLogLevel::INFO, "DetectAndSaveBootSectors: volume at %d already exists in list",
                startOfs);
            continue;
        }
        if (volume->mount(true)) {
            volume->getRootItem()->setStatus(LOST, true);
            // Fired before the root folder is read, and so for a volume with an empty root too.
            // The pointer stays good when the volume is moved into the list, as moving a
            // unique_ptr does not move its object.
            if (OnItemFound) {
                OnItemFound(this, volume.get());
            }
            TVolumeItem* root = volume->getRootItem();
            root->addChildren(0, 0);
            const bool rootEmpty = root->getChildCount(true) == 0;
            // As in addRebuiltVolume(), only a volume with entries in its root folder is flagged
            // for display, has its $MFT mapped and is handed to the engine.
            if (!rootEmpty) {
                volume->setFlags(flag_fsoriginal | flag_addedToGUI | flag_keepVolume, true);
                volume->MapMFTToCollection(*mftRanges);
            } else {
                volume->setFlags(flag_rootEmpty, true);
            }
            Log(TLogLevel::INFO,
                "DetectAndSaveBootSectors: volume at %d successfully mounted: name=%s, "
                "rootEmpty=%d",
                startOfs, volume->getName(), rootEmpty ? 1 : 0);
            TNTFSVolume* added = appendVolume(std::move(volume));
            if (!rootEmpty) {
                addToEngine(added);
            }
        } else {
            Log(TLogLevel::ERROR, "DetectAndSaveBootSectors: volume at %d could not be mounted",
                startOfs);
            // A volume that cannot be mounted is still listed, without being handed to the engine.
            appendVolume(std::move(volume));
        }
    }
    return false;
}

}  // namespace kv
