/*
 * Recovers ISO 9660 volumes block by block, in one of two ways picked by the scan type. For lost
 * volumes, a block with a descriptor's identifier is tested by mounting a trial volume around it,
 * and a success becomes a lost partition. For lost files, a directory block yields the volume's
 * start and its items, which wait in items_ with their directory's extent until the start changes
 * or the scan ends; mergeItems then links them into the tree. ScanBegin must come first and
 * ScanEnd last, or old items linger or the last ones stay unlinked.
 */
#include "fs/iso9660/isoanalyser.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "disks/disks.h"
#include "engine/recoverymounter.h"
#include "foundation/datablock.h"

namespace kv {

namespace {

// Where block 16 of a volume lies: the descriptors start there.
constexpr int64_t kDescriptorAreaOfs = TISOVolume::FirstDescriptorBlock * ISOBlockSize;

// The identifier fills bytes 1 to 5, after the type byte, so the buffer must hold at least 6
// bytes.
bool hasStandardId(const uint8_t* buffer) {
    return std::memcmp(buffer + 1, "CD001", 5) == 0;
}

// A partition over the whole of disk whose base offset puts the descriptors
// of a volume starting at volumeOfs where a mount looks for them.
std::unique_ptr<TPartition> trialPartition(TDisk* disk, int64_t volumeOfs) {
    auto partition = std::make_unique<TPartition>("ISO trial", disk, 0,
                                                  static_cast<int64_t>(disk->getBlockCount()) - 1);
    partition->setBaseOffset(volumeOfs);
    return partition;
}

}  // namespace

TISOAnalyser::TISOAnalyser(TRecovery* recovery) : TAbstractAnalyser("TISOAnalyser", recovery) {
    items_.reserve(16);
}

TISOAnalyser::~TISOAnalyser() = default;

void TISOAnalyser::ScanBegin() {
    currentVolume_ = nullptr;
    currentStartOfs_ = -1;
    firstDiscBlock = -1;
    // folders_ holds plain pointers to items that items_ owns, so the two are emptied together.
    items_.clear();
    folders_.clear();
}

int32_t TISOAnalyser::PreferredAnalyseSize() {
    // A descriptor or a directory block is one ISO block, also on a disk of
    // smaller blocks.
    TVolume* volume = recovery_->getAnalyseVolume();
    // Without a volume the size falls back to one ISO block; a larger allocation block wins over
    // it.
    const uint32_t alloc = volume != nullptr ? volume->getAllocBlockSize() : 0;
    return static_cast<int32_t>(std::max<uint32_t>(alloc, ISOBlockSize));
}

bool TISOAnalyser::SkipBlock(bool blockUsed, int64_t /*allocBlock*/) {
    return blockUsed;
}

void TISOAnalyser::AnalyseBlock(const TScanBlock& block) {
    // The checks below read up to a whole ISO block, so shorter or empty data is dropped here.
    if (block.data.getSize() < ISOBlockSize || block.data.memory() == nullptr) {
        return;
    }
    const uint8_t* data = block.data.memory();
    if (recovery_->FScanType == scanLostVolumes) {
        int64_t first = -1;
        if (hasStandardId(data) && isPotentialISOVolume(data, block.ScanDiskOfs, first)) {
            // Set only after a successful test; addLostVolume reads it together with the name and
            // size that the test stored.
            firstDiscBlock = first;
            addLostVolume(block);
        }
    } else if (recovery_->FScanType == scanLostFiles) {
        int64_t dot = 0;
        int64_t dotDot = 0;
        if (isISODotDirStart(data, ISOBlockSize, dot, dotDot)) {
            gatherDirectory(block, dot, dotDot);
        }
    }
}

void TISOAnalyser::ScanEnd() {
    if (recovery_->FScanType == scanLostFiles) {
        // No further volume start follows to trigger the merge of the last volume's items.
        mergeItems();
    }
}

bool TISOAnalyser::isPotentialISOVolume(const uint8_t* buffer, int64_t descriptorOfs,
                                        int64_t& first) {
    TDisk* disk = recovery_->getDisk();
    // Negative when the descriptor lies closer to the disk's start than the descriptor area can,
    // which is refused below.
    const int64_t volumeOfs = descriptorOfs - kDescriptorAreaOfs;
    if (buffer == nullptr || !hasStandardId(buffer) || disk == nullptr || volumeOfs < 0 ||
        disk->getBlockSize() == 0) {
        return false;
    }
    const int64_t bs = disk->getBlockSize();
    std::unique_ptr<TPartition> partition = trialPartition(disk, volumeOfs);
    // Declared after the partition it points to, so it is destroyed first.
    TISOVolume volume(partition.get(), recovery_->getScanParams());
    Log(TLogLevel::DEBUG, "potential ISO volume at block %d", descriptorOfs / bs);
    if (!partition->open(false)) {
        return false;
    }
    const bool mounted = volume.mount(false);
    partition->close();
    if (!mounted) {
        return false;
    }
    // The root's "." and ".." tell whether the addresses count from the disk's
    // start (an image at block 0, or a disc) or from the volume's own start.
    first = 0;
    std::vector<uint8_t> root(ISOBlockSize);
    int64_t dot = -1;
    int64_t dotDot = -1;
    // Counted from the disk's start, not from volumeOfs: finding the root there shows that the
    // addresses are absolute.
    const int64_t rootOfs = volume.getRootBlock() * ISOBlockSize;
    if (rootOfs + ISOBlockSize <= disk->getSize() &&
        disk->read(ISOBlockSize, root.data(), static_cast<uint64_t>(rootOfs)) &&
        isISODotDirStart(root.data(), root.size(), dot, dotDot) && dot == volume.getRootBlock() &&
        dotDot == volume.getRootBlock()) {
        Log(TLogLevel::DEBUG, "ISO root dir seems to be correct");
    } else {
        // Rounds down to a disk block; addLostVolume puts the remainder in the base offset. With
        // 2048-byte disk blocks, a volume at byte 1049600 gives block 512 and leaves 1024 bytes.
        first = volumeOfs / bs;
    }
    Log(TLogLevel::DEBUG, "firstDiscBlock %d", first);
    // Copied out because the trial volume ends with this call.
    foundName_ = volume.getName();
    foundSpaceSize_ = volume.getVolumeSpaceSize();
    return true;
}

void TISOAnalyser::addLostVolume(const TScanBlock& block) {
    TDisk* disk = recovery_->getDisk();
    TDisk* innermost = disk->getInnermostDisk();
    const int64_t bs = disk->getBlockSize();
    Log(TLogLevel::DEBUG, "ISO volume found at block %d", block.ScanDiskBlock);
    const int64_t volumeOfs = block.ScanDiskOfs - kDescriptorAreaOfs;
    const int64_t firstOfs = firstDiscBlock * bs;
    // The partition ends with the volume space, inclusive, and not past the
    // disk.
    const int64_t endOfs = volumeOfs + foundSpaceSize_ * ISOBlockSize;
    // With 512-byte disk blocks, a volume at byte 1048576 of 100 ISO blocks (2048 bytes each) ends
    // before byte 1253376, so its last block is 2447. The inner maximum keeps at least one block
    // when the volume space is zero.
    const int64_t lastBlock =
        std::min<int64_t>((std::max(endOfs, firstOfs + bs) - 1) / bs,
                          static_cast<int64_t>(innermost->getBlockCount()) - 1);
    std::unique_ptr<TDisk> partition =
        std::make_unique<TPartition>(foundName_, innermost, firstDiscBlock, lastBlock);
    partition->setBaseOffset(volumeOfs - firstOfs);
    partition->setLost(true);
    // Taken before the call, since addPartition may move the object out of partition.
    TDisk* added = partition.get();
    if (innermost->addPartition(partition)) {
        Log(TLogLevel::INFO, "adding lost volume at block: %d", block.ScanDiskBlock);
        if (OnItemFound) {
            OnItemFound(this, added);
        }
        recovery_->fireDiskListChanged();
    }
}

void TISOAnalyser::startVolume(int64_t startOfs) {
    // Must run before currentVolume_ changes, as the waiting items belong to the old volume; it
    // also resets rootExtent_ to -1.
    mergeItems();
    currentVolume_ = recovery_->addVolume(fsISO, nullptr);
    currentStartOfs_ = startOfs;
    firstDiscBlock = startOfs / std::max<int64_t>(recovery_->getDisk()->getBlockSize(), 1);
    if (currentVolume_ != nullptr) {
        currentVolume_->setDiskOffset(startOfs);
        auto* iso = dynamic_cast<TISOVolume*>(currentVolume_);
        // When the mount fails the volume is still kept, and gatherDirectory takes the root's
        // extent from the first directory that is its own parent.
        if (currentVolume_->mount(false) && iso != nullptr) {
            rootExtent_ = iso->getRootBlock();
        }
        if (OnItemFound) {
            OnItemFound(this, currentVolume_);
        }
        recovery_->fireRecoveryItemAdded(recovery_->getRootItem());
    }
}

void TISOAnalyser::gatherDirectory(const TScanBlock& block, int64_t dot, int64_t dotDot) {
    // A directory's "." record names its own extent, counted from the volume's start. One found at
    // byte 1089536 with extent 20 lies 40960 bytes in, so the volume starts at 1048576.
    const int64_t startOfs = block.ScanDiskOfs - dot * ISOBlockSize;
    Log(TLogLevel::DEBUG, "ISO dir (%lld) found at block %d (firstDiscBlock=%d, parentDirBlock=%d)",
        dot, block.ScanDiskBlock,
        startOfs / std::max<int64_t>(recovery_->getDisk()->getBlockSize(), 1), dotDot);
    if (startOfs != currentStartOfs_ || currentVolume_ == nullptr) {
        startVolume(startOfs);
    }
    if (dot == dotDot && rootExtent_ < 0) {
        // Only a root is its own parent; the first one found stands for the
        // volume's when no descriptor names it.
        rootExtent_ = dot;
    }
    TISOItemList list;
    // Size 0 makes parseDir take the length from the "." record.
    if (!parseDir(recovery_->getDisk(), list, 0, block.ScanDiskOfs, false, nullptr, startOfs)) {
        return;
    }
    for (std::unique_ptr<TISOVolumeItem>& item : list) {
        if (item->isContainer()) {
            // The pointer stays valid when the owner moves into items_ below. If two folders name
            // the same extent, the later one replaces the earlier.
            folders_[item->getBlock()] = item.get();
        }
        if (OnItemFound) {
            OnItemFound(this, item.get());
        }
        items_.emplace_back(std::move(item), dot);
    }
}

void TISOAnalyser::mergeItems() {
    if (items_.empty() || currentVolume_ == nullptr || currentVolume_->getRootItem() == nullptr) {
        items_.clear();
        folders_.clear();
        rootExtent_ = -1;
        return;
    }
    Log(TLogLevel::INFO, "merging %d items...", static_cast<int64_t>(items_.size()));
    TVolumeItem* root = currentVolume_->getRootItem();
    int64_t orphaned = 0;
    int64_t linked = 0;
    // Items that could be attached nowhere; kept until the folder map is gone.
    std::vector<std::unique_ptr<TISOVolumeItem>> unplaced;
    std::set<TVolumeItem*> filled;
    for (auto& [owned, parentExtent] : items_) {
        TISOVolumeItem* item = owned.get();
        item->setVolume(currentVolume_);
        recovery_->fireProgressEvent(false, -1.0);
        TVolumeItem* parent = nullptr;
        // Tested before the map, because the root is the volume's own item and not one gathered
        // from a directory.
        if (parentExtent == rootExtent_) {
            ++linked;
            parent = root;
        } else if (auto found = folders_.find(parentExtent); found == folders_.end()) {
            ++orphaned;
            TVolumeItem* orphans =
                root->getOrAddChildFolder(recovery_->translate("OrphanedFolders"));
            auto folder = std::make_unique<TISOVolumeItem>(Format("Extent %d", parentExtent), true,
                                                           currentVolume_, 0, 0);
            TISOVolumeItem* added = orphans->addNewChild(std::move(folder));
            // Entered in the map so that further items of the same missing directory join this
            // folder instead of making another.
            folders_[parentExtent] = added;
            parent = added;
        } else {
            ++linked;
            // The parent may itself still be waiting in items_; links are by pointer, so its own
            // place in the tree can follow later.
            parent = found->second;
            // A folder that holds itself, or one of its own ancestors, joins
            // the root.
            if (parent == nullptr || parent->isInParentChain(item)) {
                parent = root;
            }
        }
        if (parent != nullptr && parent->addChild(item)) {
            // Ownership is given up only once addChild has accepted the item; otherwise it would
            // have no owner, or two.
            owned.release();
            filled.insert(parent);
        } else {
            unplaced.push_back(std::move(owned));
        }
    }
    // Names are made unique once each folder holds all it will.
    for (TVolumeItem* folder : filled) {
        folder->makeLoadedChildNamesUnique();
    }
    Log(TLogLevel::INFO, "nonOrphanedItemCount: %d", linked);
    Log(TLogLevel::INFO, "orphanedItemCount: %d", orphaned);
    // Its entries are empty by now, each either released to the tree or moved to unplaced.
    items_.clear();
    folders_.clear();
    rootExtent_ = -1;
    recovery_->fireRecoveryItemAdded(recovery_->getRootItem());
    Log(TLogLevel::INFO, "done!");
}

void registerISOFileSystem() {
    registerVolumeFactory(fsISO, [](TDisk* disk, TGeneralParams* params) {
        return std::make_unique<TISOVolume>(disk, params);
    });
    registerAnalyserFactory(
        fsISO, [](TRecovery* engine) { return std::make_unique<TISOAnalyser>(engine); });
}

}  // namespace kv
