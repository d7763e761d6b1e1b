/*
 * Sorts the blocks of a scan into FAT boot sectors, beginnings of FATs and directory clusters. A
 * lost-volumes scan looks at boot sectors alone and adds a lost partition for those that mount;
 * other scans gather FAT offsets in fatList and parsed directories in dirList. ScanBegin must run
 * first, because it sets the cluster bound and the deleted-entry mode that directory detection
 * uses. AnalyseBlock then carries nextDirOfs from block to block, and ScanEnd starts the rebuild
 * from what a deleted-files or lost-files scan gathered.
 */
#include "fs/fat/fatanalyser.h"

#include <algorithm>
#include <array>

#include "disks/disks.h"
#include "engine/recoverymounter.h"
#include "foundation/byteorder.h"
#include "foundation/datablock.h"
#include "fs/fat/fatdirparser.h"
#include "fs/fat/fatitems.h"
#include "fs/fat/fattable.h"
#include "fs/fat/fatvolume.h"

namespace kv {

// ---- Found directories ------------------------------------------------------------------

TFATDir::TFATDir(uint32_t current, uint32_t parent, int64_t block)
    : TBaseObject("TFATDir"),
      currentDirCluster(current),
      parentDirCluster(parent),
      diskBlock(block) {
    items.reserve(16);
}

// Defaulted here and not in the header, where TFATVolumeItem is only forward-declared: destroying
// the unique_ptr items needs the complete type.
TFATDir::~TFATDir() = default;

bool FATPairGeometry(uint32_t clusterA, int64_t blockA, uint32_t clusterB, int64_t blockB,
                     int64_t diskBlocks, TFATPairGeometry& geometry) {
    if (clusterA == 0 || clusterB == 0 || clusterA == clusterB) {
        return false;
    }
    const int64_t clusters = static_cast<int64_t>(clusterA) - static_cast<int64_t>(clusterB);
    // Cluster 10 at block 1064 and cluster 5 at block 1024 give 40 / 5 = 8 blocks per cluster. If
    // the higher cluster lies at the lower block, the result is zero or negative and the next test
    // rejects it.
    const int64_t perCluster = (blockA - blockB) / clusters;
    if (perCluster < 1 || perCluster > 128 || (perCluster & (perCluster - 1)) != 0) {
        return false;
    }
    // Data clusters are numbered from 2, so cluster 10 at block 1064 with 8 blocks per cluster
    // puts the data area at 1064 - 8 * 8 = 1000.
    const int64_t dataBlock = blockA - perCluster * (static_cast<int64_t>(clusterA) - 2);
    if (dataBlock < 0 || dataBlock >= diskBlocks) {
        return false;
    }
    geometry.blocksPerCluster = perCluster;
    geometry.dataAreaBlock = dataBlock;
    return true;
}

// ---- The analyser -----------------------------------------------------------------------

TFATAnalyser::TFATAnalyser(TRecovery* recovery) : TAbstractAnalyser("TFATAnalyser", recovery) {
    dirList.reserve(16);
    fatList.reserve(16);
}

// Members are destroyed in reverse order of declaration, so plainVolume_ would go before dirList
// if the list were not emptied here.
TFATAnalyser::~TFATAnalyser() {
    // The items of unlinked directories may still refer to the plain volume.
    dirList.clear();
}

TVolume* TFATAnalyser::parseVolume() {
    if (TVolume* volume = recovery_->getAnalyseVolume()) {
        return volume;
    }
    // Created on first use and then shared by all directories read without an analysed volume; the
    // caller gets a pointer it does not own.
    if (!plainVolume_) {
        plainVolume_ =
            std::make_unique<TFATVolume>(recovery_->getDisk(), recovery_->getScanParams());
    }
    return plainVolume_.get();
}

void TFATAnalyser::ScanBegin() {
    const TScanType type = recovery_->FScanType;
    DefaultParseDeleted =
        type == scanDeletedFiles ||
        (type == scanLostFiles && recovery_->hasOption(ropt_DetDelInLostFileScan));
    TDisk* disk = recovery_->getDisk();
    // Without an analysed volume the cluster size is unknown, so the disk's block count serves as
    // the bound; a null disk gives 0.
    MaxClusterCount = disk != nullptr ? static_cast<int64_t>(disk->getBlockCount()) : 0;
    nextDirOfs = 0;
    mountedVolumes_.clear();
    TVolume* volume = recovery_->getAnalyseVolume();
    // The test for 0 protects the division below. A 1 GiB disk with 4096-byte allocation blocks
    // gives a bound of 262144.
    if (volume != nullptr && volume->getDisk() != nullptr && volume->getAllocBlockSize() != 0) {
        MaxClusterCount = volume->getDisk()->getSize() / volume->getAllocBlockSize();
    }
    Log(TLogLevel::INFO, "DefaultParseDeleted=%d, MaxClusterCount=%d", DefaultParseDeleted ? 1 : 0,
        MaxClusterCount);
}

int32_t TFATAnalyser::PreferredAnalyseSize() {
    TVolume* volume = recovery_->getAnalyseVolume();
    return volume != nullptr ? static_cast<int32_t>(volume->getAllocBlockSize()) : 0;
}

bool TFATAnalyser::SkipBlock(bool blockUsed, int64_t /*allocBlock*/) {
    return blockUsed;
}

void TFATAnalyser::AnalyseBlock(const TScanBlock& block) {
    const int64_t size = block.data.getSize();
    // 512 bytes cover the boot sector tests and the hex dump. The engine block size matters too,
    // because analyseDirectory passes that length on without looking at the buffer's size again.
    if (size < 512 || size < recovery_->getScanEngineBlockSize() ||
        block.data.memory() == nullptr) {
        Log(TLogLevel::DEBUG, "buf too small! nothing to do!");
        return;
    }
    if (recovery_->FScanType == scanLostVolumes) {
        analyseBootSector(block);
        return;
    }
    const uint8_t* data = block.data.memory();
    const auto dataSize = static_cast<uint32_t>(std::min<int64_t>(size, UINT32_MAX));
    if (isFATStartAnyType(data, dataSize)) {
        bool startMatched = false;
        uint32_t maxValue = 0;
        TFatType type = FATnone;
        bool found = detectFATTable(data, dataSize, startMatched, maxValue, type);
        if (!found && isFATStart(data, dataSize, FAT32)) {
            // A FAT32 beginning (media entry and two end-of-chain or link
            // entries) is a FAT even where the block holds few links: small
            // files and small clusters give short chains.
            found = true;
            type = FAT32;
        }
        if (found) {
            Log(TLogLevel::DEBUG, "%s begin at block %d (ofs %d)", FATTypeName(type),
                block.ScanDiskBlock, block.ScanDiskOfs);
            fatList.emplace_back(type, block.ScanDiskOfs);
        }
        // A block that starts like a FAT ends here even when no table was confirmed, so it is
        // never tried as a directory.
        return;
    }
    // Blocks before the end of the last parsed directory belong to it. If a parse from offset
    // 40960 ended at 45056, the 512-byte blocks from 41472 to 44544 are passed over.
    if (block.ScanDiskOfs >= nextDirOfs) {
        analyseDirectory(block);
    }
}

// ---- Boot sectors -----------------------------------------------------------------------

bool TFATAnalyser::isPotentialBootSector(const uint8_t* buffer, int64_t size, int64_t diskOfs) {
    if (buffer == nullptr || size <= 511 || buffer[510] != 0x55 || buffer[511] != 0xAA) {
        return false;
    }
    const uint16_t bytesPerSector = GetLE16(buffer + 11);
    // Bytes per sector (offset 11), sectors per cluster (13) and the number of FATs (16) are
    // tested first, which spares most sectors the cost of a trial mount.
    if (bytesPerSector == 0 || bytesPerSector % 512 != 0 || buffer[13] == 0 ||
        (buffer[16] != 1 && buffer[16] != 2)) {
        return false;
    }
    TFATVolume trial(recovery_->getDisk(), recovery_->getScanParams());
    Log(TLogLevel::INFO, "potential fat boot sector at %d", diskOfs);
    trial.setDiskOffset(diskOfs);
    // The offset is read back, so a position the volume did not take over ends the probe before
    // mounting.
    if (trial.getDiskOffset() != diskOfs) {
        return false;
    }
    // A probe: a sector that only looks like a boot sector (an NTFS one, a
    // FAT32 volume's backup read as a volume of its own) is no fault.
    const TReaderTrial probing;
    return trial.mount(false);
}

void TFATAnalyser::analyseBootSector(const TScanBlock& block) {
    if (!isPotentialBootSector(block.data.memory(), block.data.getSize(), block.ScanDiskOfs)) {
        return;
    }
    int64_t start = block.ScanDiskOfs;
    if (!volumeStartOfBackup(block.data.memory(), block.ScanDiskOfs, start)) {
        return;
    }
    TDisk* disk = recovery_->getDisk();
    const int64_t blockSize = std::max<int64_t>(1, disk->getBlockSize());
    // A fresh volume is mounted, since start may lie before the sector that was probed. It must
    // also fall on a block boundary, because the partition is placed by block number.
    TFATVolume volume(disk, recovery_->getScanParams());
    volume.setDiskOffset(start);
    if (start % blockSize == 0 && volume.getDiskOffset() == start && volume.mount(true)) {
        addLostPartition(start / blockSize, volume);
    }
}

bool TFATAnalyser::beginsWithFAT(const uint8_t* bootSector, int64_t volumeOfs) {
    TDisk* disk = recovery_->getDisk();
    // The first FAT follows the reserved sectors (count at offset 14): 32 sectors of 512 bytes put
    // it 16384 bytes after volumeOfs.
    const int64_t at =
        volumeOfs + static_cast<int64_t>(GetLE16(bootSector + 14)) * GetLE16(bootSector + 11);
    std::array<uint8_t, 512> sector{};
    return volumeOfs >= 0 && at + 512 <= disk->getSize() &&
           disk->read(sector.size(), sector.data(), static_cast<uint64_t>(at)) &&
           isFATStart(sector.data(), sector.size(), FAT32);
}

bool TFATAnalyser::volumeStartOfBackup(const uint8_t* bs, int64_t diskOfs, int64_t& start) {
    start = diskOfs;
    const uint32_t backup = FATBackupBootSector(bs);
    if (backup == 0) {
        return true;
    }
    TDisk* disk = recovery_->getDisk();
    // A backup in sector 6 with 512-byte sectors lies 3072 bytes into its volume, so a copy at
    // 1051648 points to a start at 1048576.
    const int64_t mainOfs = diskOfs - static_cast<int64_t>(backup) * GetLE16(bs + 11);
    std::array<uint8_t, 512> main{};
    if (mainOfs < 0 || !disk->read(main.size(), main.data(), static_cast<uint64_t>(mainOfs))) {
        return true;
    }
    if (FATBackupBootSector(main.data()) == backup && SameFATBootSector(main.data(), bs)) {
        // The copy of a boot sector that was (or will be) found itself.
        Log(TLogLevel::INFO, "boot sector at %d is the backup of the volume at %d", diskOfs,
            mainOfs);
        // False makes the caller drop this sector, which keeps one volume from being added twice.
        return false;
    }
    // The main boot sector is gone: a copy's FAT lies where the copy's own
    // numbers place it only when counted from the volume's start.
    if (!beginsWithFAT(bs, diskOfs) && beginsWithFAT(bs, mainOfs)) {
        Log(TLogLevel::INFO, "boot sector at %d is the backup of a lost volume at %d", diskOfs,
            mainOfs);
        start = mainOfs;
    }
    // A main boot sector names its backup too and so also comes this way; with its FAT in the
    // expected place, start stays at diskOfs.
    return true;
}

void TFATAnalyser::addLostPartition(int64_t firstBlock, const TFATVolume& volume) {
    TDisk* disk = recovery_->getDisk();
    TDisk* innermost = disk->getInnermostDisk();
    const int64_t blockSize = std::max<int64_t>(1, innermost->getBlockSize());
    const auto diskBlocks = static_cast<int64_t>(innermost->getBlockCount());
    // The volume's sectors in the disk's blocks; the last block is
    // inclusive and never past the disk's end.
    const int64_t bytes =
        static_cast<int64_t>(volume.blockCount) * std::max<int64_t>(1, volume.bytesPerSector);
    // Rounded up so that a partly filled last block still counts: 1001 sectors of 512 bytes in
    // 4096-byte blocks need 126 blocks, and from block 256 the last one is 381.
    const int64_t blocks = std::max<int64_t>(1, (bytes + blockSize - 1) / blockSize);
    const int64_t last = std::min(firstBlock + blocks - 1, diskBlocks - 1);
    if (last < firstBlock) {
        return;
    }
    std::unique_ptr<TDisk> partition =
        std::make_unique<TPartition>(volume.getName(), innermost, firstBlock, last);
    partition->setLost(true);
    // Kept because addPartition receives the unique_ptr by reference and may empty it, while the
    // callback below still needs the object.
    TDisk* added = partition.get();
    if (!innermost->addPartition(partition)) {
        return;
    }
    Log(TLogLevel::INFO, "adding lost volume at block: %d", firstBlock);
    if (OnItemFound) {
        OnItemFound(this, added);
    }
    recovery_->fireDiskListChanged();
}

// ---- Directories ------------------------------------------------------------------------

void TFATAnalyser::analyseDirectory(const TScanBlock& block) {
    const uint8_t* data = block.data.memory();
    const auto engineBlock = static_cast<uint32_t>(recovery_->getScanEngineBlockSize());
    const uint32_t code = checkDirCluster(data, engineBlock, MaxClusterCount);
    // Only the low byte of the code decides about rejection; higher bits alone let the block
    // through.
    if ((code & 0xFF) != 0) {
        if (isDotDirStart(data)) {
            Log(TLogLevel::DEBUG, "*** no dir entries found at block: %d", block.ScanDiskBlock);
            globalLogger().LogHexDump("*** not detected", data, 512);
        }
        return;
    }
    Log(TLogLevel::DEBUG, "dir at block %d", block.ScanDiskBlock);
    // The directory is read through the analysed volume when there is one,
    // else through a volume that only knows the disk.
    TVolume* volume = parseVolume();
    // The parser counts from the volume's start while the scan counts from the disk's, so the
    // volume offset is subtracted here and added back to the parser's end. This happens before the
    // check for empty records, so a directory without any still moves nextDirOfs.
    const int64_t dirOfs = block.ScanDiskOfs - volume->getDiskOffset();
    TFATDirParser parser(volume, true, DefaultParseDeleted, dirOfs, 0, engineBlock);
    nextDirOfs = parser.endOfs + volume->getDiskOffset();
    Log(TLogLevel::DEBUG, "currentDirCluster=%d, parentDirCluster=%d", parser.currentDirCluster,
        parser.parentDirCluster);
    if (parser.records.empty()) {
        return;
    }
    auto dir = std::make_unique<TFATDir>(parser.currentDirCluster, parser.parentDirCluster,
                                         block.ScanDiskBlock);
    dir->endOfs = nextDirOfs;
    if (OnItemFound) {
        OnItemFound(this, dir.get());
    }
    for (const auto& record : parser.records) {
        if (!record->item) {
            continue;
        }
        // Reported before the move below, which leaves record->item null.
        if (OnItemFound) {
            OnItemFound(this, record->item.get());
        }
        Log(TLogLevel::DEBUG, "child: %s , cluster=%d", record->item->getName(),
            record->item->dataCluster);
        dir->items.push_back(std::move(record->item));
    }
    dirList.push_back(std::move(dir));
}

void TFATAnalyser::ScanEnd() {
    Log(TLogLevel::DEBUG, "dirList size: %d", static_cast<int64_t>(dirList.size()));
    const TScanType type = recovery_->FScanType;
    // Mounted volumes come first because the rebuild consults them to avoid listing their live
    // directories again.
    if (type == scanDeletedFiles) {
        addMountedVolumes();
    }
    if (type == scanDeletedFiles || type == scanLostFiles) {
        rebuildLostVolumes();
    }
}

// ---- Registration -----------------------------------------------------------------------

void registerFATAnalyser() {
    registerAnalyserFactory(fsFAT, [](TRecovery* engine) {
        // The explicit conversion makes the lambda's deduced return type a pointer to the base
        // class.
        return std::unique_ptr<TAbstractAnalyser>(std::make_unique<TFATAnalyser>(engine));
    });
}

}  // namespace kv
