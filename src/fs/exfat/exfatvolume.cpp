/*
 * Mounts an exFAT volume and answers which of its clusters are in use and which cluster follows
 * another. mount needs a sound boot sector, or its backup, before it reads the root directory;
 * later answers build on the geometry set there. Use is looked up in the bitmap held in memory,
 * and for the parts of it that could not be read, in the chains of the live items. FAT entries
 * come through a one-window cache that remembers which of its blocks failed. The indexes of live
 * clusters, deleted clusters and set rests are built at the first request and then kept.
 */
#include "fs/exfat/exfatvolume.h"

#include <algorithm>

#include "disks/disks.h"
#include "engine/extents.h"
#include "foundation/byteorder.h"
#include "foundation/logging.h"
#include "fs/exfat/exfatitems.h"

namespace kv {

// Until mount reads a boot sector, the geometry is a guess from the disk's size, so that the
// allocation block size is set from the start.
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

// Deletes the root only while rootItem_ still points at it and it has no parent. The pointers are
// compared first because an item already freed by its tree must not be asked for its parent.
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

// Block 10 is bit 2 of byte 1 and stands for cluster 12. Blocks outside the bitmap, and all blocks
// while it is empty, count as not used.
bool TExFATVolume::isAllocationBlockUsed(int64_t block) {
    // Bit n of the bitmap is cluster n + 2, the engine's block n (its block 0
    // lies at the heap's start, see mount).
    if (bitmap.empty() || block < 0 || block >= bitmapSize * 8 ||
        block / 8 >= static_cast<int64_t>(bitmap.size())) {
        return false;
    }
    if (!bitmapKnows(block + 2)) {
        // The second way: what the live files' and folders' chains hold.
        const TExFATLiveClusters* live = liveClusters();
        // There is no live index while it is being built, before a successful mount or on a
        // reconstructed volume; the block then counts as free.
        return live != nullptr && live->holds(block + 2);
    }
    return (bitmap[static_cast<size_t>(block / 8)] >> (block % 8)) & 1;
}

// False for a cluster whose bit lies in a part that failed to read, or outside the bitmap. The
// check for clusters below 2 is needed because cluster 1 would also divide to byte 0.
bool TExFATVolume::bitmapKnows(int64_t cluster) const {
    const int64_t byte = (cluster - 2) / 8;
    if (bitmap.empty() || cluster < 2 || byte >= static_cast<int64_t>(bitmap.size())) {
        return false;
    }
    // The unread ranges are disjoint and their end is exclusive, so only the last one starting at
    // or before the byte can contain it. With 512 -> 1024 unread, byte 600 is unknown, while byte
    // 1024 (from cluster 8194 on) is known.
    auto it = bitmapUnread_.upper_bound(byte);
    return it == bitmapUnread_.begin() || std::prev(it)->second <= byte;
}

// A request made while the index is being built gets null instead of starting a second build. Null
// is not remembered as an answer: a call after a successful mount still builds the index.
const TExFATLiveClusters* TExFATVolume::liveClusters() {
    if (live_ || liveBuilding_ || !hasFlags(flag_mountSuccess) || hasFlags(flag_fsreconstructed)) {
        return live_.get();
    }
    liveBuilding_ = true;
    Log(TLogLevel::INFO, "liveClusters: processing tree of %s", name_);
    auto live = std::make_unique<TExFATLiveClusters>(*this);
    Log(TLogLevel::INFO, "liveClusters - done. %d runs.", live->runCount());
    live_ = std::move(live);
    liveBuilding_ = false;
    return live_.get();
}

// Needs the root item, so it gives null until there is one; otherwise it is built once and guarded
// like liveClusters.
const TExFATDeletedClusters* TExFATVolume::deletedClusters() {
    if (deleted_ || deletedBuilding_ || rootItem_ == nullptr) {
        return deleted_.get();
    }
    deletedBuilding_ = true;
    Log(TLogLevel::INFO, "deletedClusters: processing tree of %s", name_);
    auto deleted = std::make_unique<TExFATDeletedClusters>(*this);
    Log(TLogLevel::INFO, "deletedClusters - done. %d deleted files.", deleted->fileCount());
    deleted_ = std::move(deleted);
    deletedBuilding_ = false;
    return deleted_.get();
}

// The same object has to serve each call, since it marks the rests it has given away. It gathers
// them from sequences and setRestSectors at the first call, so what is added to those later is not
// seen.
TExFATSetRests& TExFATVolume::setRests() {
    if (!setRests_) {
        setRests_ = std::make_unique<TExFATSetRests>(*this);
    }
    return *setRests_;
}

// An existing root is renamed and moved to the cluster instead of being replaced, so pointers to
// it stay good. Gives null when the root item is of another class.
TExFATVolumeItem* TExFATVolume::makeRootItem(const std::string& name, uint32_t cluster) {
    if (rootItem_ == nullptr) {
        // A root made before and since freed by its tree is gone already.
        (void)ownedRoot_.release();
        // The old pointer had to be released above, as this assignment would otherwise delete an
        // item that is already gone.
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
        // The sector size is unknown here, so each one from 512 to 4096 bytes is tried: sector 12
        // then lies at 6144, 12288, 24576 or 49152. A copy counts only if it states the very
        // sector size that led to it. The loop stops at once, so sb keeps that copy's fields.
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
    // Emptied before the root is read, so that bits from an earlier mount cannot answer for this
    // one.
    bitmap.clear();
    {
        auto parser = TExFATDirectoryParser::CreateForCluster(
            this, static_cast<uint32_t>(sb.rootdircluster), false);
        TExFATGetRootInfoVisitor visitor(this, parser.get());
        parser->parse(&visitor, true);
    }
    // Set only after the root has been read; on a first mount liveClusters therefore gives null
    // until this point.
    setFlags(flag_mountSuccess, true);
    // Counted from the volume's start, without diskOffset_.
    rootOfs = sb.heapOffset(sb.rootdircluster);
    if (addRootItem) {
        makeRootItem("Root", static_cast<uint32_t>(sb.rootdircluster));
    }
    Log(TLogLevel::DEBUG, "Superblock of \"%s\" at %d; upcaseClus=%d; bitmapClus=%d; rootOfs=%d",
        name_, diskOffset_, upcaseClus, bitmapClus, rootOfs);
    sb.dump();
    return true;
}

// Tries the whole bitmap in one read and goes through it piece by piece only when that fails, to
// learn which bytes are missing.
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
    // Checked before memory is taken for a size of this order; bitmap is then left as it was.
    if (bitmapSize > MaxBitmapSize) {
        Log(TLogLevel::ERROR, "BitmapSize > 256MB => error => exiting!");
        return;
    }
    bitmap.assign(static_cast<size_t>(std::max<int64_t>(bitmapSize, 0)), 0);
    bitmapUnread_.clear();
    TExtentReader reader(disk_, 0);
    bool clean = true;
    // The full byte count is not enough: the reader must also report that nothing in it failed.
    if (reader.readDisk(bitmap.data(), bitmapSize, at, clean) == bitmapSize && clean) {
        return;
    }
    Log(TLogLevel::ERROR, "Error reading bitmap");
    // Which of its sectors failed: there the clusters in use are taken from
    // the live items' chains (see isAllocationBlockUsed), not as free.
    const int64_t bs = std::max<int64_t>(disk_->getBlockSize(), 1);
    int64_t unread = 0;
    for (int64_t from = 0; from < bitmapSize;) {
        // Pieces end at disk block borders, so one bad block spoils no more than its own bytes.
        // With 4096-byte blocks and the bitmap at 6144, the first piece is 2048 bytes and the next
        // ones 4096.
        const int64_t n = std::min(bs - (at + from) % bs, bitmapSize - from);
        bool pieceClean = true;
        if (reader.readDisk(bitmap.data() + from, n, at + from, pieceClean) != n || !pieceClean) {
            auto last =
                bitmapUnread_.empty() ? bitmapUnread_.end() : std::prev(bitmapUnread_.end());
            // Adjoining failures become one range: 512 to 1024 and 1024 to 1536 are kept as 512 ->
            // 1536.
            if (last != bitmapUnread_.end() && last->second == from) {
                last->second = from + n;
            } else {
                bitmapUnread_[from] = from + n;
            }
            unread += n;
        }
        from += n;
    }
    // Zero when the second pass could read every piece; the bitmap is then known throughout.
    if (unread > 0) {
        Log(TLogLevel::WARNING,
            "the allocation bitmap could not be read (%d of its %d bytes): the clusters in use "
            "there are taken from the chains of the live files and folders",
            unread, bitmapSize);
    }
}

// An offset outside the disk fails before dest is touched. After a failed or unclean read dest has
// the cluster's size, but its content must not be taken as the cluster's.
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

// Returns the raw entry, end and bad marks included. 0 stands for a free entry as well as for a
// failure; fatEntryUnread_ tells an entry that could not be read from a free one.
uint32_t TExFATVolume::getNextFatCluster(uint32_t cluster) {
    if (superBlock->fatcount == 0) {
        Log(TLogLevel::DEBUG,
            "getNextFatCluster: superBlock.fatCount=0 => no FAT exists. Exiting!");
        return 0;
    }
    if (disk_ == nullptr) {
        return 0;
    }
    fatEntryUnread_ = false;
    const int64_t at = diskOffset_ + superBlock->fatEntryOffset(cluster);
    const int64_t window = std::max<int64_t>(disk_->getBlockSize(), 4096);
    // Windows are aligned, so with 512-byte blocks one read of 4096 bytes serves 1024 entries. An
    // entry at 70000 lies in the window at 69632, at position 368.
    const int64_t windowOfs = at - at % window;
    if (windowOfs != fatWindowOfs_ && !readFatWindow(windowOfs)) {
        return 0;
    }
    const int64_t pos = at - windowOfs;
    // At the disk's end the window may be shorter than usual.
    if (pos + 4 > static_cast<int64_t>(fatWindow_.size())) {
        return 0;
    }
    const int64_t bs = std::max<int64_t>(disk_->getBlockSize(), 1);
    // Both the block of the entry's first byte and that of its last must have been read.
    if (!fatWindowRead_[static_cast<size_t>(pos / bs)] ||
        !fatWindowRead_[static_cast<size_t>((pos + 3) / bs)]) {
        // An unreadable entry is taken as free, and told: the callers go on
        // with the next cluster and name what they guessed.
        fatEntryUnread_ = true;
        Log(TLogLevel::ERROR, "error reading FAT: the sector holding cluster %d's entry failed",
            cluster);
        return 0;
    }
    return GetLE32(fatWindow_.data() + pos);
}

bool TExFATVolume::readFatWindow(int64_t windowOfs) {
    const int64_t window = std::max<int64_t>(disk_->getBlockSize(), 4096);
    const int64_t bs = std::max<int64_t>(disk_->getBlockSize(), 1);
    const int64_t n = std::min(window, disk_->getSize() - windowOfs);
    fatWindow_.assign(static_cast<size_t>(std::max<int64_t>(n, 0)), 0);
    // Forgets the old window before its buffer is reused; after a failure the next call then reads
    // again instead of using these bytes.
    fatWindowOfs_ = -1;
    if (n < 4 ||
        !disk_->read(fatWindow_.size(), fatWindow_.data(), static_cast<uint64_t>(windowOfs))) {
        fatEntryUnread_ = true;
        Log(TLogLevel::ERROR,
            "TExFATVolume.getNextFatCluster: exception occured - tried to read 4 bytes at %d "
            "on disk %s (size=%d)",
            windowOfs, disk_->getName(), disk_->getSize());
        return false;
    }
    // Rounded up so that a partial block at the disk's end has its own mark: 1000 bytes in
    // 512-byte blocks make 2.
    fatWindowRead_.assign(static_cast<size_t>((n + bs - 1) / bs), true);
    if (!disk_->lastReadWasClean()) {
        // Which of the window's blocks the medium did not give: their
        // entries are not the FAT's.
        for (size_t b = 0; b < fatWindowRead_.size(); ++b) {
            const int64_t from = static_cast<int64_t>(b) * bs;
            const int64_t len = std::min(bs, n - from);
            // lastReadWasClean speaks of the latest read, so it has to be asked right after each
            // block's own.
            fatWindowRead_[b] = disk_->read(static_cast<size_t>(len), fatWindow_.data() + from,
                                            static_cast<uint64_t>(windowOfs + from)) &&
                                disk_->lastReadWasClean();
        }
    }
    // Set last, when bytes and marks both belong to this window. A window with failed blocks is
    // kept too, so their entries are reported unread without another try while it stays loaded.
    fatWindowOfs_ = windowOfs;
    return true;
}

}  // namespace kv
