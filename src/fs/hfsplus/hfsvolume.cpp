#include "fs/hfsplus/hfsvolume.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "disks/disks.h"
#include "disks/imagedisk.h"
#include "engine/extents.h"
#include "engine/mountrefusals.h"
#include "engine/recoverymounter.h"
#include "foundation/byteorder.h"
#include "fs/hfsplus/hfsanalyser.h"

namespace kv {

bool isValidAllocBlockSize(int64_t size, const TDisk* disk) {
    if (disk == nullptr || disk->getBlockSize() == 0) {
        return false;
    }
    return size >= 512 && size <= 65536 && size % disk->getBlockSize() == 0;
}

namespace {

// Bytes the medium holds from the start of disk on: a partition (or a
// partition of one) may claim more blocks than the disk under it has.
int64_t MediumBytesFrom(TDisk* disk) {
    int64_t available = disk->getSize();
    int64_t start = 0;  // of disk, in bytes of the ancestor reached
    TDisk* d = disk->getInnermostDisk();
    for (int depth = 0; depth < 16 && d->parentDisk() != nullptr && d->parentDisk() != d; ++depth) {
        TDisk* parent = d->parentDisk()->getInnermostDisk();
        const int64_t base = std::max<int64_t>(d->parentBaseBlock(), 0);
        const int64_t blockSize = parent->getBlockSize();
        if (base >
            (std::numeric_limits<int64_t>::max() - start) / std::max<int64_t>(blockSize, 1)) {
            return 0;
        }
        start += base * blockSize;
        available = std::min(available, std::max<int64_t>(parent->getSize() - start, 0));
        d = parent;
    }
    return available;
}

std::string Counted(uint32_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

namespace {

constexpr uint16_t kAppleMapEntrySignature = 0x504D;  // "PM"

// hmount's partition number of the disk when it is an entry of an Apple
// partition map: hfsutils count the map's Apple_HFS entries from 1. 0 when
// the disk is no such entry.
int HmountPartitionNumber(TDisk* disk) {
    auto* partition =
        disk != nullptr ? dynamic_cast<TPartition*>(disk->getInnermostDisk()) : nullptr;
    TDisk* parent = partition != nullptr ? partition->parentDisk() : nullptr;
    if (parent == nullptr || partition->partitionType() != TPartitionType::Apple_HFS) {
        return 0;
    }
    uint8_t signature[2] = {};
    if (partition->partitionTableOffset <= 0 ||
        !parent->read(sizeof(signature), signature,
                      static_cast<uint64_t>(partition->partitionTableOffset)) ||
        GetBE16(signature) != kAppleMapEntrySignature) {
        return 0;
    }
    int number = 0;
    for (int i = 0; i < parent->getPartitionCount(); ++i) {
        const TDisk* entry = parent->getPartition(i);
        if (entry->partitionType() == TPartitionType::Apple_HFS) {
            ++number;
        }
        if (entry == partition) {
            return number;
        }
    }
    return 0;
}

// How hfsutils reach the volume on disk: hmount's partition number for an
// entry of an Apple partition map; for a partition of another table a
// device of its own, which losetup makes at its offset (hmount takes none);
// else the device or image itself.
std::string HmountWay(TDisk* disk) {
    auto* partition =
        disk != nullptr ? dynamic_cast<TPartition*>(disk->getInnermostDisk()) : nullptr;
    TDisk* parent = partition != nullptr ? partition->parentDisk() : nullptr;
    if (parent == nullptr) {
        const std::string device = disk != nullptr ? disk->getDevicePath() : std::string();
        return device.empty() ? "hmount" : "hmount " + device;
    }
    if (const int number = HmountPartitionNumber(partition); number > 0) {
        return "hmount with partition number " + std::to_string(number);
    }
    const int64_t blockSize = parent->getBlockSize();
    const std::string offset = std::to_string(partition->firstBlock * blockSize);
    const std::string size =
        std::to_string((partition->lastBlock - partition->firstBlock + 1) * blockSize);
    const auto* image = dynamic_cast<const TImageDisk*>(parent->getInnermostDisk());
    const std::string medium = image != nullptr ? image->fileName : parent->getDevicePath();
    if (medium.empty()) {
        return "hmount on a device of the partition alone: its " + size + " bytes from byte " +
               offset + " of the disk";
    }
    return "hmount on a device of the partition alone, which losetup -r -o " + offset +
           " --sizelimit " + size + " -f --show " + medium + " makes";
}

}  // namespace

std::string PlainHFSRefusal(uint32_t files, uint32_t folders, TDisk* disk) {
    const std::string opening = "classic HFS volume (Mac OS Standard) not read: it holds ";
    if (files == 0 && folders == 0) {
        // Its catalog is not read, so what was deleted from it is not looked
        // for: an empty volume would pass for all there is.
        return opening +
               "no file and no folder, and this program reads the files of HFS+ volumes only, "
               "deleted ones too; a scan for lost files finds files by their content";
    }
    return opening + Counted(files, "file", "files") + " and " +
           Counted(folders, "folder", "folders") +
           ", and this program reads the files of HFS+ volumes only; hfsutils copies them "
           "unchanged (" +
           HmountWay(disk) + ", then hcopy -r)";
}

int64_t THFSVolume::maxBitmapBytes() const {
    const int64_t blockSize = getAllocBlockSize();
    if (disk_ == nullptr || blockSize <= 0) {
        return 0;
    }
    const int64_t bytes = std::max<int64_t>(MediumBytesFrom(disk_) - diskOffset_, 0);
    return (bytes / blockSize + 7) / 8;
}

// ---- THFSVolume ---------------------------------------------------------------------

THFSVolume::THFSVolume(TDisk* disk, TGeneralParams* params) : TVolume("THFSVolume", disk, params) {
    if (disk != nullptr) {
        setAllocBlockSize(disk->getBlockSize());
        allocBlocks = static_cast<int64_t>(disk->getBlockCount());
    }
}

THFSVolume::~THFSVolume() {
    // The root item made by mount is this volume's until a result tree takes
    // it as a child; a tree that holds it frees it itself.
    if (rootItem_ != nullptr && rootItem_->getParent() == nullptr &&
        dynamic_cast<THFSVolumeItem*>(rootItem_) != nullptr) {
        std::unique_ptr<TVolumeItem> root(rootItem_);
        root.reset();
    }
    freeStructures();
}

void THFSVolume::freeStructures() {
    FExtentsFileRootNode.reset();
    extentsTree.reset();
    catalogTree.reset();
    allocationFork.reset();
    allocationBitmap.reset();
    allocationBitmapSize = 0;
}

bool THFSVolume::isAllocationBlockUsed(int64_t block) {
    if (!allocationBitmap || block < 0) {
        return false;
    }
    const int64_t byteIndex = block / 8;
    if (byteIndex >= allocationBitmapSize) {
        Log(TLogLevel::DEBUG, "isAllocationBlockUsed error: index out of range!");
        return false;
    }
    return (allocationBitmap[byteIndex] & (0x80 >> (block % 8))) != 0;
}

bool THFSVolume::mount(bool addRootItem) {
    bool result = false;
    try {
        result = mountVolume(addRootItem);
    } catch (const std::exception& e) {
        LogCaught(e);
        result = false;
    }
    setFlags(flag_mountSuccess, result);
    return result;
}

int64_t THFSVolume::boundBitmapSize(int64_t size) const {
    const int64_t most = maxBitmapBytes();
    if (size > most) {
        Log(TLogLevel::WARNING,
            "allocation bitmap of %d bytes cut to %d: the medium holds no more blocks", size, most);
        return most;
    }
    return size;
}

void THFSVolume::loadAllocationFile(const uint8_t* header) {
    Log(TLogLevel::DEBUG,
        "----------------------------Allocation File---------------------------------------");
    allocationFork = std::make_unique<THFSForkData>(this, header + 112);
    allocationFork->dump();
    Log(TLogLevel::DEBUG, "allocationFile logicalSize=%d", allocationFork->logicalSize);
    // One bit per allocation block: more than the volume's blocks need is
    // never read, whatever a damaged fork record claims.
    const int64_t needed = (allocBlocks + 7) / 8;
    const int64_t size =
        boundBitmapSize(std::clamp<int64_t>(allocationFork->logicalSize, 0, needed));
    const int64_t diskBlocks = static_cast<int64_t>(disk_->getBlockCount());
    if (size * 8 > kBitmapBlocksWithoutCheck && size * 8 > diskBlocks) {
        Log(TLogLevel::ERROR, "mount error: allocation file blocks (%d) > total disk blocks (%d)",
            size * 8, diskBlocks);
        return;
    }
    if (size == 0) {
        Log(TLogLevel::ERROR, "error allocation file size is zero");
        return;
    }
    std::unique_ptr<uint8_t[]> bitmap(new (std::nothrow) uint8_t[static_cast<size_t>(size)]());
    if (!bitmap) {
        Log(TLogLevel::ERROR, "error allocating memory for allocation file!");
        return;
    }
    if (!readFileAt(kHFSDataForkType, bitmap.get(), allocationFork.get(), size, 0,
                    kHFSAllocationFileID)) {
        Log(TLogLevel::ERROR, "error reading allocation file!");
    }
    allocationBitmap = std::move(bitmap);
    allocationBitmapSize = size;
}

bool THFSVolume::useAlternateHeader(uint8_t* header) {
    constexpr int64_t kPrimaryOffset = 1024;
    const int64_t volumeBytes = disk_->getSize() - diskOffset_;
    const int64_t at = volumeBytes - 1024;
    if (volumeHeaderOfs != kPrimaryOffset || at <= kPrimaryOffset) {
        return false;
    }
    uint8_t alternate[kHFSVolumeHeaderSize];
    if (!read(alternate, sizeof(alternate), at)) {
        return false;
    }
    const uint16_t signature = GetBE16(alternate);
    // Block size times block count, both 32-bit fields of the medium, can
    // pass the signed 64-bit range.
    const uint64_t described = uint64_t{GetBE32(alternate + 40)} * GetBE32(alternate + 44);
    if ((signature != kHFSPlusSigWord && signature != kHFSXSigWord) ||
        described != static_cast<uint64_t>(volumeBytes)) {
        return false;
    }
    Log(TLogLevel::WARNING,
        "no volume header at %d: mounted with the alternate header at %d (the volume's end)",
        kPrimaryOffset, at);
    volumeHeaderOfs = at;
    std::copy(alternate, alternate + sizeof(alternate), header);
    return true;
}

bool THFSVolume::takeGeometry(const char* kind, uint16_t signature, uint32_t blockSize,
                              int64_t blocks, uint32_t folders, uint32_t files) {
    Log(TLogLevel::INFO, "================== Mount %s volume header ====================", kind);
    Log(TLogLevel::INFO, "diskOfs:        %d", diskOffset_);
    Log(TLogLevel::INFO, "signature:      $%x", signature);
    setAllocBlockSize(blockSize);
    Log(TLogLevel::INFO, "folderCount:    %d", folders);
    Log(TLogLevel::INFO, "fileCount:      %d", files);
    Log(TLogLevel::INFO, "allocBlockSize: %d", blockSize);
    allocBlocks = blocks;
    Log(TLogLevel::INFO, "allocBlocks:    %d", allocBlocks);
    if (!isValidAllocBlockSize(blockSize, disk_)) {
        Log(TLogLevel::ERROR, "invalid allocBlockSize");
        return false;
    }
    return true;
}

bool THFSVolume::mountVolume(bool addRootItem) {
    TVolume::mount(addRootItem);
    Log(TLogLevel::DEBUG, "mount");
    if (disk_ == nullptr) {
        Log(TLogLevel::ERROR, "read - error: no disk assigned!");
        return false;
    }
    freeStructures();

    uint8_t header[kHFSVolumeHeaderSize];
    if (!read(header, sizeof(header), volumeHeaderOfs)) {
        return false;
    }
    uint16_t signature = GetBE16(header);
    if (signature != kHFSSigWord && signature != kHFSPlusSigWord && signature != kHFSXSigWord &&
        useAlternateHeader(header)) {
        signature = GetBE16(header);
    }
    // Every volume must carry an HFS+ or HFSX header, itself or embedded in
    // an HFS wrapper (a blank header is no volume at all).
    if (signature == kHFSSigWord) {
        // The wrapper's Master Directory Block: 16-bit block count.
        const uint32_t alBlkSiz = GetBE32(header + 20);
        const bool validSize = takeGeometry("HFS", signature, alBlkSiz, GetBE16(header + 18),
                                            GetBE32(header + 88), GetBE32(header + 84));
        Log(TLogLevel::INFO, "allocationFileFirstBlock: %d", GetBE16(header + 14));
        if (!validSize) {
            return false;
        }
        if (GetBE16(header + 124) == kHFSPlusSigWord) {
            const int64_t alBlSt = GetBE16(header + 28);
            const int64_t embedStart = GetBE16(header + 126);
            Log(TLogLevel::INFO, "drAlBlSt:       %d", alBlSt);
            Log(TLogLevel::INFO, "drEmbedExtend.startBlock: %d", embedStart);
            Log(TLogLevel::INFO, "drAlBlkSiz:     %d", alBlkSiz);
            const int64_t embedOfs = alBlSt * 512 + embedStart * alBlkSiz;
            Log(TLogLevel::INFO, "embeddded HFS+ volume at offset: %d", embedOfs);
            if (!read(header, sizeof(header), embedOfs + volumeHeaderOfs)) {
                return false;
            }
            // From here on every offset is relative to the embedded volume.
            setDiskOffset(diskOffset_ + embedOfs);
            signature = GetBE16(header);
        } else {
            Log(TLogLevel::INFO, "non embedded HFS+");
            // The plain HFS catalog is not read: mounted, the volume would
            // pass for an empty one, whether it holds files or only
            // deleted ones.
            const std::string text =
                PlainHFSRefusal(GetBE32(header + 84), GetBE32(header + 88), disk_);
            Log(TLogLevel::ERROR, "%s", text);
            if (isTryingReaders()) {
                NoteMountRefusal(disk_, text);
            }
            return false;
        }
    }
    if (signature != kHFSPlusSigWord && signature != kHFSXSigWord) {
        // While automount tries each reader, another may take the disk: no
        // fault of the medium.
        Log(isTryingReaders() ? TLogLevel::INFO : TLogLevel::ERROR,
            "not an HFS volume (diskOfs=%d, volumeHeaderOfs=%d, sig=%.2x,%.2x)!", diskOffset_,
            volumeHeaderOfs, header[1], header[0]);
        return false;
    }
    if (!takeGeometry("HFS Plus", signature, GetBE32(header + 40), GetBE32(header + 44),
                      GetBE32(header + 36), GetBE32(header + 32))) {
        return false;
    }

    Log(TLogLevel::DEBUG,
        "----------------------------Extents Overflow File--------------------------------");
    auto extentsFork = std::make_unique<THFSForkData>(this, header + 192);
    extentsFork->dump();
    extentsTree = std::make_unique<THFSBTree>(std::move(extentsFork), "ExtentsOverflowFile",
                                              kHFSExtentsFileID);
    FExtentsFileRootNode =
        std::make_unique<THFSBTreeNode>(extentsTree.get(), extentsTree->header.rootNode);

    Log(TLogLevel::DEBUG,
        "----------------------------Catalog File-----------------------------------------");
    auto catalogFork = std::make_unique<THFSForkData>(this, header + 272);
    catalogFork->dump();
    catalogTree =
        std::make_unique<THFSBTree>(std::move(catalogFork), "CatalogFile", kHFSCatalogFileID);

    loadAllocationFile(header);

    // The root folder is the one child of its parent ID 1; its name is the
    // volume's.
    {
        THFSVolumeItem top("", kHFSRootParentID, true, this);
        top.addChildren(0, 0);
        if (TVolumeItem* root = top.getChild(0, true)) {
            Log(TLogLevel::INFO, "volume name: %s", root->getName());
            name_ = root->getName();
            volumeNameFound = true;
        } else if (catalogTree) {
            // Every catalog holds the root folder: without it no file of the
            // volume can be reached, which the user must hear of.
            const THFSBTreeNode rootNode(catalogTree.get(), catalogTree->header.rootNode);
            const std::string text = "the catalog cannot be read: " +
                                     catalogTree->unreadableReason(rootNode.descriptor.has_value());
            Log(TLogLevel::ERROR, "%s", text);
            addNotice(true, text);
        }
    }
    if (addRootItem && rootItem_ == nullptr) {
        auto root = std::make_unique<THFSVolumeItem>(name_, this);
        setRootItem(root.release());
    }
    return true;
}

bool THFSVolume::lookupExtents(uint8_t forkType, int64_t fileID, int64_t fileBlock,
                               THFSForkData& fork, int64_t& forkStart) {
    if (!FExtentsFileRootNode || !extentsTree) {
        Log(TLogLevel::ERROR,
            "need to use Extents Overflow File, but FExtentsFileRootNode=nil for volume!");
        return false;
    }
    if (RFARecursiveCounter > kMaxRFARecursion) {
        Log(TLogLevel::ERROR,
            "readFileAt - error! RFARecursiveCounter has maximum recursion reached! exiting");
        return false;
    }
    // Node reads of the extents tree come back here for file ID 3.
    struct TCounterGuard {
        int32_t& counter;
        explicit TCounterGuard(int32_t& c) : counter(c) { ++counter; }
        ~TCounterGuard() { --counter; }
    } guard(RFARecursiveCounter);

    TExtentsFileComparator comparator;
    comparator.setKey(forkType, fileBlock, fileID);
    comparator.returnHighest = true;

    // A search only moves forward from the node its cursor holds, so every
    // lookup starts at the root again; otherwise a key that sorts before the
    // previous one would not be found. A lookup nested inside another one
    // (reading the extents file itself) gets a cursor of its own.
    const int64_t root = extentsTree->header.rootNode;
    std::unique_ptr<THFSBTreeNode> nested;
    THFSBTreeNode* cursor = FExtentsFileRootNode.get();
    if (RFARecursiveCounter > 1) {
        nested = std::make_unique<THFSBTreeNode>(extentsTree.get(), root);
        cursor = nested.get();
    } else if (!cursor->read(root)) {
        cursor = nullptr;
    }
    TKeyedRecord* record = nullptr;
    const bool found = cursor != nullptr && cursor->descriptor &&
                       cursor->findLeafRecord(comparator, record) &&
                       record->dataSize() >= kHFSPlusExtentRecordSize;
    if (!found) {
        Log(TLogLevel::DEBUG, "readFileAt - error finding startBlock in Extents Overflow File=%d",
            fileBlock);
        Log(TLogLevel::DEBUG, "---- search failed ---------");
        return false;
    }
    fork.parseExtentRecord(this, record->data, 8);
    fork.dump();
    forkStart = record->keyBE32(8);
    Log(TLogLevel::DEBUG, "forkFileStartBlock = %d", forkStart);
    // The highest key below the searched one may belong to another file or
    // fork, or leave a hole: its extents must not be read as this file's.
    if (record->keyBE32(4) != fileID || record->keyByte(2) != forkType || fileBlock < forkStart ||
        fileBlock >= forkStart + fork.totalBlocks) {
        Log(TLogLevel::ERROR, "error - wrong key has been given in findLeafRecord!");
        return false;
    }
    return true;
}

bool THFSVolume::readFileAt(uint8_t forkType, void* buffer, THFSForkData* fork, int64_t count,
                            int64_t offset, int64_t fileID, TExtentReadResult* result) {
    TExtentReadResult own;
    TExtentReadResult& account = result != nullptr ? *result : own;
    account = TExtentReadResult();
    if (fork == nullptr || count < 0 || offset < 0 || disk_ == nullptr) {
        return false;
    }
    const int64_t bs = getAllocBlockSize();
    if (bs == 0) {
        Log(TLogLevel::ERROR, "getVolumeOfs error - incorrect vol.allocBlockSize (%d)", bs);
        return false;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    THFSForkData scratch;
    THFSForkData* current = fork;
    int64_t forkStart = 0;
    while (count > 0) {
        const int64_t fileBlock = offset / bs;
        if (fileBlock - forkStart >= current->totalBlocks || fileBlock < forkStart) {
            if (!lookupExtents(forkType, fileID, fileBlock, scratch, forkStart)) {
                return false;
            }
            current = &scratch;
        }
        int64_t volumeOffset = 0;
        int64_t length = 0;
        if (!current->getVolumeOfs(volumeOffset, length, offset - forkStart * bs)) {
            Log(TLogLevel::ERROR, "getVolumeOfs result=false. Breaking.");
            return false;
        }
        if (length <= 0) {
            Log(TLogLevel::ERROR,
                "getVolumeOfs physLength=0 => exit(false)! FileID=%x, physOffset=%d, offset=%d, "
                "forkFileStartBlock=%d",
                fileID, volumeOffset, offset, forkStart);
            return false;
        }
        // A disk read takes at most 8 MiB.
        length = std::min({length, count, int64_t{TDisk::kMaxByteRead}});
        int64_t at = 0;
        if (__builtin_add_overflow(diskOffset_, volumeOffset, &at)) {
            return false;
        }
        TExtentReader reader(disk_, 0, diskOffset_);
        const int64_t got = reader.readDisk(out, length, at, account, offset);
        account.leading += got;
        if (got < length) {
            return false;
        }
        count -= length;
        offset += length;
        out += length;
    }
    return true;
}

// ---- Registration --------------------------------------------------------------------

void registerHFSFileSystem() {
    registerVolumeFactory(fsHFS, [](TDisk* disk, TGeneralParams* params) {
        return std::make_unique<THFSVolume>(disk, params);
    });
    registerAnalyserFactory(fsHFS, [](TRecovery* engine) {
        return std::unique_ptr<TAbstractAnalyser>(std::make_unique<THFSAnalyser>(engine));
    });
}

}  // namespace kv
