#include "fs/exfat/exfatvolume.h"

#include <algorithm>

#include "disks/disks.h"
#include "engine/extents.h"
#include "foundation/byteorder.h"
#include "foundation/logging.h"
#include "fs/exfat/exfatitems.h"

namespace kv {

TExFATVolume::TExFATVolume(TDisk* disk, TGeneralParams* params)
    : TVolume("TExFATVolume", disk, params), superBlock(std::make_unique<TExFATSuperBlock>()) {
    if (disk != nullptr) {
        superBlock->setClusterSize(DefaultExFATClusterSize(disk->getSize()));
        if (disk->getBlockSize() > 0) {
            superBlock->clustercount = disk->getSize() / disk->getBlockSize();
        }
    }
    setAllocBlockSize(superBlock->clustersize);
    sequences.reserve(16);
}

TExFATVolume::~TExFATVolume() {
    if (ownedRoot_) {
        // A root that a tree took over (or already freed) is the tree's.
        if (rootItem_ == ownedRoot_.get() && ownedRoot_->getParent() == nullptr) {
            ownedRoot_.reset();
        } else {
            (void)ownedRoot_.release();
        }
    }
}

bool TExFATVolume::isAllocationBlockUsed(int64_t block) {
    // Bit n of the bitmap is cluster n + 2, the engine's block n (its block 0
    // lies at the heap's start, see mount).
    if (bitmap.empty() || block < 0 || block >= bitmapSize * 8 ||
        block / 8 >= static_cast<int64_t>(bitmap.size())) {
        return false;
    }
    return (bitmap[static_cast<size_t>(block / 8)] >> (block % 8)) & 1;
}

TExFATVolumeItem* TExFATVolume::makeRootItem(const std::string& name, uint32_t cluster) {
    if (rootItem_ == nullptr) {
        // A root made before and since freed by its tree is gone already.
        (void)ownedRoot_.release();
        ownedRoot_ = std::make_unique<TExFATVolumeItem>(name, true, 0, cluster, this);
        setRootItem(ownedRoot_.get());
    }
    auto* root = dynamic_cast<TExFATVolumeItem*>(rootItem_);
    if (root != nullptr) {
        root->setName(name);
        root->cluster = cluster;
        root->setStatus(IS_FS_ROOT, true);
    }
    return root;
}

bool TExFATVolume::mount(bool addRootItem) {
    TVolume::mount(addRootItem);
    if (disk_ == nullptr) {
        Log(TLogLevel::ERROR, "read - error: no disk assigned!");
        return false;
    }
    TExFATSuperBlock& sb = *superBlock;
    // Fields a damaged or hostile sector can set to anything are checked
    // before anything is computed from them.
    if (!sb.loadFromDisk(disk_, diskOffset_) || !sb.isValid() || !sb.isGeometrySound()) {
        // The boot region has a copy twelve sectors in; it describes the
        // volume from the same start.
        bool backup = false;
        for (int shift = 9; shift <= 12 && !backup; ++shift) {
            const int64_t at = diskOffset_ + ShiftLeft64(ExFATBackupBootSector, shift);
            backup = sb.loadFromDisk(disk_, at) && sb.isValid() && sb.blockbits == shift &&
                     sb.isGeometrySound();
            if (backup) {
                Log(TLogLevel::WARNING,
                    "boot sector damaged: mounting from its backup at disk offset %d", at);
            }
        }
        if (!backup) {
            setFlags(flag_bsInvalid, true);
            return false;
        }
    }
    setFlags(flag_bsvalid, true);
    setAllocBlockSize(sb.clustersize);
    // The engine counts allocation blocks from the heap's start, so that its
    // block n is bit n of the bitmap.
    setFirstAllocBlockOffset(sb.heapOffset(2));
    bitmap.clear();
    {
        auto parser = TExFATDirectoryParser::CreateForCluster(
            this, static_cast<uint32_t>(sb.rootdircluster), false);
        TExFATGetRootInfoVisitor visitor(this, parser.get());
        parser->parse(&visitor, true);
    }
    setFlags(flag_mountSuccess, true);
    rootOfs = sb.heapOffset(sb.rootdircluster);
    if (addRootItem) {
        makeRootItem("Root", static_cast<uint32_t>(sb.rootdircluster));
    }
    Log(TLogLevel::DEBUG, "Superblock of \"%s\" at %d; upcaseClus=%d; bitmapClus=%d; rootOfs=%d",
        name_, diskOffset_, upcaseClus, bitmapClus, rootOfs);
    sb.dump();
    return true;
}

void TExFATVolume::readBitmap() {
    if (bitmapClus == 0 || disk_ == nullptr) {
        return;
    }
    const TExFATSuperBlock& sb = *superBlock;
    const int64_t volBlk =
        ShiftLeft64(std::max<int64_t>(bitmapClus - 2, 0), sb.blocksperclusterbits) +
        sb.clusterblockstart;
    // The bitmap's place in bytes: exFAT sectors and disk blocks may differ.
    const int64_t at = diskOffset_ + ShiftLeft64(volBlk, sb.blockbits);
    const int64_t diskBlk = disk_->getBlockSize() > 0 ? at / disk_->getBlockSize() : 0;
    Log(TLogLevel::INFO,
        "Reading exFAT bitmap at cluster=%d, volBlk=%d, diskBlk=%d, bitmapSize=%d into memory",
        bitmapClus, volBlk, diskBlk, bitmapSize);
    if (bitmapSize > MaxBitmapSize) {
        Log(TLogLevel::ERROR, "BitmapSize > 256MB => error => exiting!");
        return;
    }
    // Bytes that cannot be read stay zero: their clusters count as free.
    bitmap.assign(static_cast<size_t>(std::max<int64_t>(bitmapSize, 0)), 0);
    TExtentReader reader(disk_, 0);
    bool clean = true;
    if (reader.readDisk(bitmap.data(), bitmapSize, at, clean) != bitmapSize || !clean) {
        Log(TLogLevel::ERROR, "Error reading bitmap");
    }
}

bool TExFATVolume::readCluster(std::vector<uint8_t>& dest, int64_t cluster) {
    const int64_t cs = superBlock->clustersize;
    const int64_t at = clusterDiskOffset(cluster);
    if (disk_ == nullptr || cs <= 0 || at < 0 || at + cs > disk_->getSize()) {
        Log(TLogLevel::ERROR, "readCluster: seek error, ofs=%d, cluster=%d, diskStream.size=%d", at,
            cluster, disk_ != nullptr ? disk_->getSize() : 0);
        return false;
    }
    dest.assign(static_cast<size_t>(cs), 0);
    TExtentReader reader(disk_, 0);
    bool clean = true;
    return reader.readDisk(dest.data(), cs, at, clean) == cs && clean;
}

uint32_t TExFATVolume::getNextFatCluster(uint32_t cluster) {
    if (superBlock->fatcount == 0) {
        Log(TLogLevel::DEBUG,
            "getNextFatCluster: superBlock.fatCount=0 => no FAT exists. Exiting!");
        return 0;
    }
    if (disk_ == nullptr) {
        return 0;
    }
    const int64_t at = diskOffset_ + superBlock->fatEntryOffset(cluster);
    const int64_t window = std::max<int64_t>(disk_->getBlockSize(), 4096);
    const int64_t windowOfs = at - at % window;
    if (windowOfs != fatWindowOfs_) {
        const int64_t n = std::min(window, disk_->getSize() - windowOfs);
        fatWindow_.assign(static_cast<size_t>(std::max<int64_t>(n, 0)), 0);
        fatWindowOfs_ = -1;
        if (n < 4 ||
            !disk_->read(fatWindow_.size(), fatWindow_.data(), static_cast<uint64_t>(windowOfs))) {
            // An unreadable entry is taken as free: the callers go on with the
            // next cluster.
            Log(TLogLevel::ERROR,
                "TExFATVolume.getNextFatCluster: exception occured - tried to read 4 bytes at %d "
                "on disk %s (size=%d)",
                at, disk_->getName(), disk_->getSize());
            return 0;
        }
        fatWindowOfs_ = windowOfs;
    }
    const int64_t pos = at - windowOfs;
    if (pos + 4 > static_cast<int64_t>(fatWindow_.size())) {
        return 0;
    }
    return GetLE32(fatWindow_.data() + pos);
}

}  // namespace kv
