#include "fs/ext2/ext2analyser.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "disks/disks.h"
#include "engine/recoverymounter.h"
#include "foundation/byteorder.h"
#include "foundation/datablock.h"
#include "foundation/format.h"
#include "fs/ext2/ext2volume.h"

namespace kv {

namespace {

constexpr uint16_t SuperblockMagic = 0xEF53;
constexpr uint32_t DynamicRevision = 1;
constexpr uint32_t RootInode = 2;
constexpr uint32_t ProgressLogInterval = 10000;

// The name a volume found is listed by: its label, else its kind (ext3 with
// a journal, else ext2), which the list follows with where it was found.
std::string FoundVolumeName(const uint8_t* superblock) {
    constexpr size_t kLabelOffset = 0x78;
    constexpr size_t kLabelBytes = 16;
    constexpr uint32_t kHasJournal = 0x4;
    std::string name;
    for (size_t i = 0; i < kLabelBytes && superblock[kLabelOffset + i] != 0; ++i) {
        const auto c = static_cast<char>(superblock[kLabelOffset + i]);
        // A control character would break the line that names it.
        name += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    }
    const size_t first = name.find_first_not_of(' ');
    if (first != std::string::npos) {
        return name.substr(first, name.find_last_not_of(' ') - first + 1);
    }
    return (GetLE32(superblock + 0x5C) & kHasJournal) != 0 ? "ext3" : "ext2";
}

}  // namespace

TEXT2Analyser::TEXT2Analyser(TRecovery* recovery) : TAbstractAnalyser("TEXT2Analyser", recovery) {}

TEXT2Analyser::~TEXT2Analyser() = default;

void TEXT2Analyser::ScanBegin() {
    lastBlockCount = 0;
    lastGroupNo = 0;
    deletedDone = false;
    foundVolumes.clear();
    foundVolumes.reserve(16);
    probed_.clear();
}

void TEXT2Analyser::ScanEnd() {
    // A volume whose every block is in use feeds a deleted-files scan no
    // block at all: the walk still runs once.
    if (recovery_ != nullptr && recovery_->FScanType == scanDeletedFiles) {
        runDeletedWalk();
    }
    foundVolumes.clear();
}

int32_t TEXT2Analyser::PreferredAnalyseSize() {
    TVolume* volume = recovery_ != nullptr ? recovery_->getAnalyseVolume() : nullptr;
    const uint32_t size = volume != nullptr ? volume->getAllocBlockSize() : 0;
    return static_cast<int32_t>(std::clamp<int64_t>(size, 512, TDisk::kMaxByteRead));
}

bool TEXT2Analyser::SkipBlock(bool blockUsed, int64_t /*allocBlock*/) {
    return blockUsed;
}

bool TEXT2Analyser::probeSuperblock(TDisk* disk, const uint8_t* buffer, int64_t size,
                                    int64_t diskOfs, TEXT2Probe& probe) {
    if (disk == nullptr || buffer == nullptr || size < 80 || disk->getBlockSize() == 0 ||
        diskOfs < EXT2SuperblockSize) {
        return false;
    }
    if (GetLE16(buffer + 56) != SuperblockMagic || GetLE32(buffer + 76) != DynamicRevision) {
        return false;
    }
    // The superblock is read again and checked by a volume whose superblock
    // offset is 1024 bytes after its start.
    TEXT2Volume volume(disk, recovery_ != nullptr ? recovery_->getScanParams() : nullptr);
    volume.setDiskOffset(diskOfs - EXT2SuperblockSize);
    if (volume.getDiskOffset() != diskOfs - EXT2SuperblockSize || !volume.readSuperblock()) {
        return false;
    }
    probe.blockCount = volume.blockcount;
    probe.blockSize = volume.getAllocBlockSize();
    probe.blocksPerGroup = volume.blocksPerGroup;
    probe.groupNo = volume.blockgroupno;
    // The primary superblock lies 1024 bytes into the volume; a backup lies
    // at the start of its group, and groups count from the first data block
    // (block 1 with 1 KiB blocks). In bytes: the block size may be smaller
    // than the disk's.
    int64_t volOfs = diskOfs - EXT2SuperblockSize;
    if (probe.groupNo != 0) {
        const int64_t groupBlock =
            int64_t{volume.firstDataBlock} + int64_t{probe.groupNo} * probe.blocksPerGroup;
        volOfs = diskOfs - groupBlock * probe.blockSize;
    }
    if (volOfs < 0) {
        Log(TLogLevel::DEBUG,
            "superblock copy of group %d at %d would start the volume before the disk",
            probe.groupNo, diskOfs);
        return false;
    }
    probe.volOfs = volOfs;
    probe.superblockOfs = diskOfs;
    std::copy_n(volume.superblock.begin() + 0x68, probe.uuid.size(), probe.uuid.begin());
    probe.name = FoundVolumeName(volume.superblock.data());
    return true;
}

bool TEXT2Analyser::probeMetaGroupsVolume(const uint8_t* buffer, int64_t size, int64_t diskOfs,
                                          TEXT2Probe& probe) {
    static constexpr uint32_t kMetaGroups = 0x10;
    // File types in entries, a journal to replay, meta and flexible groups.
    static constexpr uint32_t kBlockMapped = 0x2 | 0x4 | kMetaGroups | 0x200;
    if (buffer == nullptr || size < EXT2SuperblockSize || diskOfs < EXT2SuperblockSize ||
        GetLE16(buffer + 56) != SuperblockMagic || GetLE32(buffer + 76) != DynamicRevision) {
        return false;
    }
    const uint32_t incompat = GetLE32(buffer + 96);
    const uint32_t logBlockSize = GetLE32(buffer + 24);
    if ((incompat & kMetaGroups) == 0 || (incompat & ~kBlockMapped) != 0 || logBlockSize > 6) {
        return false;
    }
    const int64_t blockSize = int64_t{1024} << logBlockSize;
    const uint32_t firstData = GetLE32(buffer + 20);
    const uint32_t perGroup = GetLE32(buffer + 32);
    const uint32_t blockCount = GetLE32(buffer + 4);
    // A group's blocks are those one bitmap block maps.
    if (perGroup == 0 || perGroup > 8 * blockSize || blockCount <= firstData) {
        return false;
    }
    const uint16_t group = GetLE16(buffer + 90);
    const int64_t groupBlock = group == 0 ? 0 : int64_t{firstData} + int64_t{group} * perGroup;
    const int64_t volOfs =
        group == 0 ? diskOfs - EXT2SuperblockSize : diskOfs - groupBlock * blockSize;
    if (volOfs < 0) {
        return false;
    }
    probe.volOfs = volOfs;
    probe.superblockOfs = diskOfs;
    probe.blockSize = static_cast<uint32_t>(blockSize);
    probe.blocksPerGroup = perGroup;
    probe.blockCount = blockCount;
    probe.groupNo = group;
    std::copy_n(buffer + 0x68, probe.uuid.size(), probe.uuid.begin());
    return true;
}

bool TEXT2Analyser::isCopyInsideFound(const TEXT2Probe& probe) const {
    for (const TEXT2Probe& known : probed_) {
        const int64_t bytes = int64_t{known.blockCount} * known.blockSize;
        if (known.uuid == probe.uuid && known.blockSize == probe.blockSize &&
            known.blockCount == probe.blockCount && probe.superblockOfs >= known.volOfs &&
            probe.superblockOfs - known.volOfs < bytes) {
            return true;
        }
    }
    return false;
}

void TEXT2Analyser::AnalyseBlock(const TScanBlock& block) {
    const int64_t size = block.data.getSize();
    const uint8_t* data = block.data.memory();
    if (size < 512 || data == nullptr) {
        Log(TLogLevel::DEBUG, "EXT2Analyser: dunno, we need at least some data...");
        return;
    }
    if (recovery_ == nullptr) {
        return;
    }
    const TScanType type = recovery_->FScanType;
    if (type == scanDeletedFiles) {
        runDeletedWalk();
        return;
    }
    if (type != scanLostVolumes && type != scanLostFiles) {
        return;
    }
    // A disk block larger than 1024 bytes holds, 1024 bytes in, the primary
    // superblock of a volume that starts on that block (and the backups of
    // 1 KiB-block volumes); with smaller blocks that place is the start of a
    // later block.
    for (const int64_t at : {int64_t{0}, EXT2SuperblockSize}) {
        if (at != 0 && size - at < 512) {
            break;
        }
        analyseSuperblockAt(block, data + at, size - at, block.ScanDiskOfs + at);
    }
}

void TEXT2Analyser::analyseSuperblockAt(const TScanBlock& block, const uint8_t* data, int64_t size,
                                        int64_t diskOfs) {
    const TScanType type = recovery_->FScanType;
    TEXT2Probe probe;
    if (!probeSuperblock(recovery_->getDisk(), data, size, diskOfs, probe)) {
        // Not mounted, but carved with its block maps left out, as any
        // ext2/3 volume found.
        if (probeMetaGroupsVolume(data, size, diskOfs, probe) && !isCopyInsideFound(probe)) {
            Log(TLogLevel::INFO,
                "superblock at %d: a volume with meta block groups at %d, which is not read; "
                "files carved there leave its block maps out",
                diskOfs, probe.volOfs);
            probed_.push_back(probe);
            recovery_->noteBlockMapVolume({probe.volOfs, int64_t{probe.blockSize},
                                           int64_t{probe.blockCount} * probe.blockSize,
                                           int64_t{probe.blocksPerGroup}});
        }
        return;
    }
    Log(TLogLevel::INFO,
        "superblock found at block %d (blockcount=%d, blockgroupno=%d, blocksize=%d, "
        "blockspergroup=%d, volofs=%d)",
        block.ScanDiskBlock, probe.blockCount, probe.groupNo, probe.blockSize, probe.blocksPerGroup,
        probe.volOfs);
    if (isCopyInsideFound(probe)) {
        Log(TLogLevel::INFO,
            "superblock at %d is a copy inside a volume found already (a backup group or its "
            "journal): no volume of its own",
            probe.superblockOfs);
        return;
    }
    probed_.push_back(probe);
    // Files carved from the volume leave its block maps out.
    recovery_->noteBlockMapVolume({probe.volOfs, int64_t{probe.blockSize},
                                   int64_t{probe.blockCount} * probe.blockSize,
                                   int64_t{probe.blocksPerGroup}});
    if (type == scanLostVolumes) {
        addLostPartition(block, probe);
    } else {
        addFoundVolume(probe);
    }
    lastBlockCount = probe.blockCount;
    lastGroupNo = probe.groupNo;
}

void TEXT2Analyser::addLostPartition(const TScanBlock& block, const TEXT2Probe& probe) {
    TDisk* innermost = recovery_->getDisk()->getInnermostDisk();
    const int64_t diskBlockSize = innermost->getBlockSize();
    const auto diskBlocks = static_cast<int64_t>(innermost->getBlockCount());
    if (diskBlockSize <= 0 || probe.volOfs % diskBlockSize != 0) {
        Log(TLogLevel::INFO, "volume at byte %d does not start on a disk block", probe.volOfs);
        return;
    }
    // The partition's last block is inclusive. A volume cut short by the
    // disk's end (an interrupted image) ends with the disk: what lies on the
    // disk can still be read.
    const int64_t first = probe.volOfs / diskBlockSize;
    if (first >= diskBlocks) {
        return;
    }
    const int64_t bytes = int64_t{probe.blockCount} * probe.blockSize;
    int64_t last = first + DivRoundUp(std::max<int64_t>(bytes, 1), diskBlockSize) - 1;
    if (last >= diskBlocks) {
        Log(TLogLevel::WARNING,
            "volume of blocks %d to %d is cut by the disk's end (%d blocks): shortened to block %d",
            first, last, diskBlocks, diskBlocks - 1);
        last = diskBlocks - 1;
    }
    std::unique_ptr<TDisk> partition =
        std::make_unique<TPartition>(probe.name, innermost, first, last);
    // Where the superblock lies in the partition: the mount reads it there.
    partition->setBaseOffset(probe.superblockOfs - probe.volOfs);
    partition->setLost(true);
    TDisk* added = partition.get();
    if (!innermost->addPartition(partition)) {
        return;  // a copy of a volume found already
    }
    Log(TLogLevel::INFO, "adding lost volume at block: %d", block.ScanDiskBlock);
    recovery_->fireDiskListChanged();
    found(added);
}

void TEXT2Analyser::addFoundVolume(const TEXT2Probe& probe) {
    TDisk* innermost = recovery_->getDisk()->getInnermostDisk();
    const int64_t bytes = int64_t{probe.blockCount} * probe.blockSize;
    if (probe.volOfs >= innermost->getSize()) {
        return;
    }
    for (const TEXT2Volume* known : foundVolumes) {
        if (known->getDiskOffset() == probe.volOfs && known->blockcount == probe.blockCount &&
            known->getAllocBlockSize() == probe.blockSize) {
            return;
        }
    }
    // A volume cut short by the disk's end is read as far as the disk goes.
    if (bytes > innermost->getSize() - probe.volOfs) {
        Log(TLogLevel::WARNING,
            "volume at byte %d (%d bytes) is cut by the disk's end: only its first %d bytes are "
            "on the disk",
            probe.volOfs, bytes, innermost->getSize() - probe.volOfs);
    }
    auto* volume = dynamic_cast<TEXT2Volume*>(recovery_->addVolume(fsEXT2, nullptr));
    if (volume == nullptr || volume->getRootItem() == nullptr) {
        return;
    }
    volume->setDiskOffset(probe.volOfs);
    volume->superblockofs = probe.superblockOfs - probe.volOfs;
    volume->sbGroup = probe.groupNo;
    volume->mount(false);
    recovertree(*volume, *volume->getRootItem());
    recovery_->fireRecoveryItemAdded(recovery_->getRootItem());
    found(volume);
    foundVolumes.push_back(volume);
}

void TEXT2Analyser::runDeletedWalk() {
    if (deletedDone || recovery_ == nullptr) {
        return;
    }
    deletedDone = true;
    auto* volume = dynamic_cast<TEXT2Volume*>(recovery_->getAnalyseVolume());
    TVolumeItem* root = recovery_->getRootItem();
    if (volume == nullptr || root == nullptr || !volume->hasFlags(flag_mountSuccess)) {
        return;
    }
    recoverdeleted(*volume, *root);
    recovery_->fireRecoveryItemAdded(root);
}

bool TEXT2Analyser::keepWalking() {
    return recovery_ == nullptr || recovery_->fireProgressEvent(false, -1.0);
}

void TEXT2Analyser::found(TBaseObject* object) {
    if (OnItemFound) {
        OnItemFound(this, object);
    }
}

uint32_t TEXT2Analyser::walkLimit(const TEXT2Volume& volume) {
    const int64_t groupsHold = int64_t{volume.inodesPerGroup} * volume.groupCount;
    // Inode tables lie on the disk: a count beyond what it can hold is damage.
    const TDisk* disk = volume.getDisk();
    const int64_t diskHolds =
        disk != nullptr && volume.inodeSize != 0
            ? std::max<int64_t>(disk->getSize() - volume.getDiskOffset(), 0) / volume.inodeSize
            : 0;
    return static_cast<uint32_t>(std::min({int64_t{volume.inodescount}, groupsHold, diskHolds}));
}

void TEXT2Analyser::walkInodes(TEXT2Volume& volume, const char* name,
                               const TEXT2InodeFilter& wanted,
                               const std::function<void(std::unique_ptr<TEXT2Inode>)>& visit) {
    const int64_t limit = walkLimit(volume);
    const int64_t perGroup = volume.inodesPerGroup;
    for (int64_t n = 1; n <= limit; ++n) {
        if (n % ProgressLogInterval == 0) {
            Log(TLogLevel::INFO, "%s %.2f%%", std::string(name),
                100.0 * static_cast<double>(n) / static_cast<double>(limit));
        }
        if (!keepWalking()) {
            Log(TLogLevel::INFO, "%s scan canceled", std::string(name));
            break;
        }
        // A group that cannot be built would be tried again for each of its
        // inodes: skip it whole.
        const auto number = static_cast<uint32_t>(n);
        if ((n - 1) % perGroup == 0 && !volume.canBuildGroup(volume.groupOfInode(number))) {
            Log(TLogLevel::DEBUG, "%s: the inodes of group %d cannot be read", std::string(name),
                volume.groupOfInode(number));
            n += perGroup - 1;
            continue;
        }
        if (std::unique_ptr<TEXT2Inode> inode = volume.getInode(number, wanted)) {
            visit(std::move(inode));
        }
    }
}

void TEXT2Analyser::recovertree(TEXT2Volume& volume, TVolumeItem& rootItem) {
    Log(TLogLevel::INFO, "recovertree");
    std::map<uint32_t, TVolumeItem*> folders;
    std::vector<std::pair<std::unique_ptr<TEXT2VolumeItem>, uint32_t>> pairs;
    const auto directory = [](const uint8_t* raw) {
        return TEXT2Inode::isDirectoryMode(TEXT2Inode::rawMode(raw));
    };
    walkInodes(volume, "recovertree", directory, [&](std::unique_ptr<TEXT2Inode> inode) {
        found(inode.get());
        std::vector<std::unique_ptr<TEXT2VolumeItem>> list;
        inode->readDirectory(list);
        for (std::unique_ptr<TEXT2VolumeItem>& item : list) {
            if (item->isContainer()) {
                folders[item->inode] = item.get();
            }
            found(item.get());
            pairs.emplace_back(std::move(item), inode->number);
        }
    });

    Log(TLogLevel::INFO, "merging items");
    int64_t placed = 0;
    int64_t orphaned = 0;
    // Items that fit nowhere; freed with the map, after every placement.
    std::vector<std::unique_ptr<TEXT2VolumeItem>> unplaced;
    std::set<TVolumeItem*> filled;
    for (auto& [owned, parent] : pairs) {
        keepWalking();
        TEXT2VolumeItem* item = owned.get();
        item->setVolume(&volume);
        item->setStatus(LOST, true);
        TVolumeItem* target = nullptr;
        if (const auto it = folders.find(parent); it != folders.end()) {
            target = it->second;
            // A folder that holds itself or one of its ancestors joins the root.
            if (target == item || target->isInParentChain(item)) {
                target = &rootItem;
            }
            ++placed;
        } else if (parent == RootInode) {
            target = &rootItem;
            ++placed;
        } else {
            TVolumeItem* orphans = rootItem.getOrAddChildFolder(
                recovery_ != nullptr ? recovery_->translate("OrphanedFolders") : "OrphanedFolders");
            auto folder = std::make_unique<TEXT2VolumeItem>(Format("inode %d", parent), parent,
                                                            true, &volume);
            folder->setStatus(LOST, true);
            target = orphans->addNewChild(std::move(folder));
            folders[parent] = target;
            ++orphaned;
        }
        if (target != nullptr && target->addChild(item)) {
            owned.release();
            filled.insert(target);
        } else {
            unplaced.push_back(std::move(owned));
        }
    }
    // Names are made unique once each folder holds all it will.
    for (TVolumeItem* folder : filled) {
        folder->makeLoadedChildNamesUnique();
    }
    Log(TLogLevel::INFO, "nonOrphanedItemCount: %d", placed);
    Log(TLogLevel::INFO, "orphanedItemCount:    %d", orphaned);
    folders.clear();
    pairs.clear();
    Log(TLogLevel::INFO, "done!");
}

int64_t TEXT2Analyser::recoverdeleted(TEXT2Volume& volume, TVolumeItem& parentItem) {
    Log(TLogLevel::INFO, "recoverdeleted");
    int64_t added = 0;
    // The visit's first test, on the raw bytes: most inodes fail it.
    const auto holdsData = [](const uint8_t* raw) {
        return TEXT2Inode::rawBlockMap(raw, 0) != 0 && TEXT2Inode::rawSize32(raw) != 0;
    };
    walkInodes(volume, "recoverdeleted", holdsData, [&](std::unique_ptr<TEXT2Inode> inode) {
        // A short link keeps its target text in the block map: no block.
        if (inode->blockMap(0) == 0 || inode->size32() == 0 || inode->isFastSymlink() ||
            volume.isAllocationBlockUsed(inode->blockMap(0))) {
            return;
        }
        const uint32_t n = inode->number;
        std::string why;
        inode->checkBlockMap(why);
        if (!why.empty()) {
            Log(TLogLevel::WARNING, "deleted inode %d skipped: %s", n, why);
            return;
        }
        const bool folder = inode->isDirectory();
        inode.reset();
        auto item = std::make_unique<TEXT2VolumeItem>(Format("inode %d", n), n, folder, &volume);
        item->setVolume(&volume);
        item->setStatus(DELETED, true);
        item->addChildren(0, 0);
        if (TEXT2VolumeItem* child = parentItem.addNewChild(std::move(item))) {
            ++added;
            found(child);
        }
    });
    Log(TLogLevel::INFO, "done!");
    return added;
}

void registerEXT2Analyser() {
    registerAnalyserFactory(
        fsEXT2, [](TRecovery* engine) { return std::make_unique<TEXT2Analyser>(engine); });
}

}  // namespace kv
