/*
 * Sorts the blocks of a scan into volume headers and catalog leaf nodes and turns what they hold
 * into volumes, partitions and lost items. AnalyseBlock is the way in: a lost-volumes scan only
 * looks for headers and adds partitions, while the other scans try the header first and the leaf
 * node second. Records of leaf nodes wait in items_, with folders_ and files_ pointing at them,
 * until a header or the end of a lost-files scan makes assignItems hang them into currVolume_ and
 * empty all three. ScanBegin comes before the first block and ScanEnd after the last.
 */
#include "fs/hfsplus/hfsanalyser.h"

#include <algorithm>

#include "disks/disks.h"
#include "foundation/byteorder.h"
#include "foundation/datablock.h"
#include "foundation/exceptions.h"
#include "foundation/format.h"
#include "fs/hfsplus/hfscatalog.h"
#include "fs/hfsplus/hfsvolume.h"

namespace kv {

namespace {

// A primary volume header lies this far into its volume, an alternate one
// this far before the volume's end.
constexpr int64_t kHeaderOffset = 1024;

// Leaf nodes are 512 << n bytes, up to 32768.
bool IsNodeSizeFactor(uint32_t k) {
    // The bit test is zero for powers of two: 8 & 7 is 0, but 6 & 5 is 4. Zero would pass it too,
    // hence the lower bound.
    return k >= 1 && k <= 64 && (k & (k - 1)) == 0;
}

}  // namespace

uint64_t HFSFileKey(const std::string& name, int64_t fileID, int64_t parentID) {
    uint64_t h = 0;
    for (const char c : name) {
        // Each step multiplies by 132 in effect: "ab" gives 97, then 97 * 132 + 98 = 12902. The
        // cast keeps bytes above 127 positive where char is signed.
        h = h + h * 131 + static_cast<uint8_t>(c);
    }
    return h + (static_cast<uint64_t>(fileID) << 32) + static_cast<uint64_t>(parentID);
}

THFSAnalyser::THFSAnalyser(TRecovery* recovery) : TAbstractAnalyser("THFSAnalyser", recovery) {
    items_.reserve(16);
}

THFSAnalyser::~THFSAnalyser() {
    clearFound();
}

void THFSAnalyser::ScanBegin() {
    nodeSize_ = 0;
    currVolume_ = nullptr;
    clearFound();
}

int32_t THFSAnalyser::PreferredAnalyseSize() {
    if (recovery_->FScanType == scanLostFiles) {
        // A node of 64 * 512 = 32768 bytes must lie in one buffer, since isLeafNode refuses a node
        // that is larger than what it was given.
        return kLostFilesAnalyseSize;
    }
    TVolume* volume = recovery_->getAnalyseVolume();
    return volume != nullptr ? static_cast<int32_t>(volume->getAllocBlockSize()) : 0;
}

bool THFSAnalyser::SkipBlock(bool blockUsed, int64_t /*allocBlock*/) {
    // The used flag alone decides, so only blocks not in use are left to analyse; the block number
    // plays no part.
    return blockUsed;
}

void THFSAnalyser::ScanEnd() {
    if (recovery_->FScanType == scanLostFiles) {
        // assignItems leaves items_ empty on each of its paths, with or without a volume, so the
        // message below concerns the other kinds of scan.
        assignItems();
    }
    if (!items_.empty()) {
        // No volume took them (a scan that is not a lost-files scan, or one
        // that ended between a leaf node and the next header).
        Log(TLogLevel::INFO, "dropping %d items found after the last volume header",
            static_cast<int64_t>(items_.size()));
    }
    clearFound();
}

void THFSAnalyser::clearFound() {
    // The maps hold plain pointers to items that items_ may own, so they go first. Entries already
    // taken over by a tree are null in items_, and clearing it does not free those items.
    folders_.clear();
    files_.clear();
    items_.clear();
}

void THFSAnalyser::AnalyseBlock(const TScanBlock& block) {
    const uint8_t* data = block.data.memory();
    // A block without memory counts as empty, so the size check throws for it before anything
    // reads through the null pointer.
    const int64_t size = data != nullptr ? block.data.getSize() : 0;
    if (size < 512) {
        throw EFatalError("dunno, we need at least some data...");
    }
    if (recovery_->FScanType == scanLostVolumes) {
        analyseLostVolume(block, data, size);
        return;
    }
    int64_t volOfs = 0;
    int64_t volHdrOfs = 0;
    // A leaf node begins with its forward link, whose upper two bytes can equal a header
    // signature. So only a header that mounts ends the work here; a block that merely has the
    // signature still gets the leaf node test.
    if (checkVolumeHeader(data, size, block.ScanDiskOfs, volOfs, volHdrOfs)) {
        analyseHeader(block, volOfs, volHdrOfs);
        return;
    }
    analyseLeafNode(block, data, size);
}

// ---- Volume headers ---------------------------------------------------------------------

bool THFSAnalyser::probeVolume(int64_t volOfs, int64_t volHdrOfs) {
    THFSVolume vol(recovery_->getDisk(), recovery_->getScanParams());
    vol.setDiskOffset(volOfs);
    // The offset is read back because a volume that did not take it would be mounted somewhere
    // else, and its success would say nothing about volOfs.
    if (vol.getDiskOffset() != volOfs) {
        return false;
    }
    vol.volumeHeaderOfs = volHdrOfs;
    // The tree pointer is tested before its header is read. The trial volume is local, so a failed
    // probe leaves nothing in the engine's list.
    return vol.mount(false) && vol.catalogTree && vol.allocationBitmap &&
           isValidNodeSize(vol.catalogTree->header.nodeSize) && vol.volumeNameFound;
}

bool THFSAnalyser::checkVolumeHeader(const uint8_t* buffer, int64_t bufSize, int64_t diskOfs,
                                     int64_t& volOfs, int64_t& volHdrOfs) {
    // The fields read below end at byte 48, well inside the 512 bytes asked for. On every false
    // return volOfs and volHdrOfs keep the caller's values.
    if (buffer == nullptr || bufSize < 512) {
        return false;
    }
    const uint16_t signature = GetBE16(buffer);
    if (signature != kHFSPlusSigWord && signature != kHFSXSigWord) {
        return false;
    }
    TDisk* disk = recovery_->getDisk();
    const int64_t blockSize = GetBE32(buffer + 40);
    // Only a block size the volume could mount with is worth a mount: any
    // other (a sector of data that starts with the signature) would cost up
    // to millions of trial mounts in the alternate search below.
    if (blockSize % 512 != 0 || !isValidAllocBlockSize(blockSize, disk)) {
        return false;
    }
    // At least 1, because the value divides below and is also the step of the search loop, which
    // would not end with 0.
    const int64_t diskBlockSize = std::max<int64_t>(disk->getBlockSize(), 1);
    Log(TLogLevel::DEBUG, "potential hfs volume header at ofs %d (block %d)", diskOfs,
        diskOfs / diskBlockSize);
    bool found = diskOfs >= kHeaderOffset && probeVolume(diskOfs - kHeaderOffset, kHeaderOffset);
    if (found) {
        volOfs = diskOfs - kHeaderOffset;
        volHdrOfs = kHeaderOffset;
    } else {
        Log(TLogLevel::DEBUG,
            "invalid catalog node size or no volume name found => checking for alternate volume "
            "header...");
        // Widened before the multiplication, as block count times block size easily passes 32
        // bits.
        const int64_t volBytes = int64_t{GetBE32(buffer + 44)} * blockSize;
        // The alternate header's place is tried over a range of two allocation blocks around the
        // volume's end. With 1000 blocks of 4096 bytes and 512-byte disk blocks, step runs from
        // 8192 down to 512, which puts the header between 6144 bytes before the end and 1536 bytes
        // behind it in 16 tries. The regular place, 1024 bytes before the end, is met at step
        // 3072. The first try that mounts ends the loop.
        for (int64_t step = 2 * blockSize; step > 0 && !found; step -= diskBlockSize) {
            const int64_t start = diskOfs - (volBytes + blockSize / 2 - step);
            // A volume cannot start before the disk does. start falls together with step, so the
            // remaining rounds end here as well.
            if (start < 0) {
                continue;
            }
            Log(TLogLevel::DEBUG, "trying diskOfs=%d, volumeHeaderOfs=%d...", start,
                diskOfs - start);
            if (probeVolume(start, diskOfs - start)) {
                Log(TLogLevel::DEBUG, "found diskOfs=%d", start);
                volOfs = start;
                volHdrOfs = diskOfs - start;
                found = true;
            } else {
                Log(TLogLevel::DEBUG, "does not look like an alternate volume header");
            }
        }
    }
    if (!found) {
        return false;
    }
    Log(TLogLevel::INFO, "================== seem to be valid volume header ====================");
    Log(TLogLevel::INFO, "volOfs:         %d", volOfs);
    Log(TLogLevel::INFO, "volHdrOfs:      %d", volHdrOfs);
    Log(TLogLevel::INFO, "signature:      $%x", signature);
    Log(TLogLevel::INFO, "folderCount:    %d", GetBE32(buffer + 36));
    Log(TLogLevel::INFO, "fileCount:      %d", GetBE32(buffer + 32));
    Log(TLogLevel::INFO, "allocBlockSize: %d", blockSize);
    return true;
}

void THFSAnalyser::analyseLostVolume(const TScanBlock& block, const uint8_t* data, int64_t size) {
    // A disk block larger than the header's offset holds, 1024 bytes in, the
    // header of a volume that starts on that block; with smaller blocks that
    // place is the start of a later block.
    for (const int64_t at : {int64_t{0}, kHeaderOffset}) {
        // The second place needs 1024 + 512 = 1536 bytes; a shorter block is searched at its start
        // only.
        if (at != 0 && size - at < 512) {
            break;
        }
        int64_t volOfs = 0;
        int64_t volHdrOfs = 0;
        if (!checkVolumeHeader(data + at, size - at, block.ScanDiskOfs + at, volOfs, volHdrOfs)) {
            continue;
        }
        // An alternate header stands for its volume only when the primary
        // one is gone; else the primary gave the volume already, and the
        // alternate would make it twice.
        if (volHdrOfs != kHeaderOffset) {
            if (primaryHeaderPresent(volOfs, data + at)) {
                continue;
            }
            Log(TLogLevel::INFO,
                "alternate volume header at %d: the primary header of the volume at %d is gone",
                block.ScanDiskOfs + at, volOfs);
        }
        addLostPartition(block, volOfs, volHdrOfs);
    }
}

bool THFSAnalyser::primaryHeaderPresent(int64_t volOfs, const uint8_t* alternate) {
    uint8_t header[512];
    TDisk* disk = recovery_->getDisk();
    // An unreadable primary header counts as gone, which lets the alternate one stand for the
    // volume.
    if (!disk->read(sizeof(header), header, static_cast<uint64_t>(volOfs + kHeaderOffset))) {
        return false;
    }
    const uint16_t signature = GetBE16(header);
    // The same volume: the same block size and block count.
    return (signature == kHFSPlusSigWord || signature == kHFSXSigWord) &&
           std::equal(header + 40, header + 48, alternate + 40);
}

void THFSAnalyser::addLostPartition(const TScanBlock& block, int64_t volOfs, int64_t volHdrOfs) {
    TDisk* disk = recovery_->getDisk();
    // The volume that proved the header was local to probeVolume, so it is mounted once more to
    // learn its name and size.
    THFSVolume vol(disk, recovery_->getScanParams());
    vol.setDiskOffset(volOfs);
    vol.volumeHeaderOfs = volHdrOfs;
    vol.mount(true);
    TDisk* innermost = disk->getInnermostDisk();
    const int64_t diskBlockSize = std::max<int64_t>(innermost->getBlockSize(), 1);
    const auto diskBlocks = static_cast<int64_t>(innermost->getBlockCount());
    // The partition starts where the volume does (1024 bytes before the
    // header) and covers its allocation blocks, the last disk block
    // inclusive and never past the disk's end. A volume that starts inside
    // a disk block cannot be shown as a partition.
    if (volOfs % diskBlockSize != 0) {
        Log(TLogLevel::INFO, "volume at byte %d does not start on a disk block", volOfs);
        return;
    }
    const int64_t first = volOfs / diskBlockSize;
    // The volume's size in disk blocks: 1000 allocation blocks of 4096 bytes on 512-byte disk
    // blocks make 1000 * 8 = 8000. An allocation block smaller than a disk block would give a
    // ratio of 0 and is counted as one whole disk block instead.
    const int64_t blocks =
        vol.allocBlocks * std::max<int64_t>(vol.getAllocBlockSize() / diskBlockSize, 1);
    // The end is inclusive: a start at block 2048 with 8000 blocks ends at 10047, or at the disk's
    // last block if that comes first.
    const int64_t last = std::min(first + std::max<int64_t>(blocks, 1) - 1, diskBlocks - 1);
    if (first >= diskBlocks || last < first) {
        return;
    }
    std::unique_ptr<TDisk> partition =
        std::make_unique<TPartition>(vol.getName(), innermost, first, last);
    partition->setLost(true);
    // addPartition gets the owning pointer itself, not a copy, so the plain pointer that the
    // listener needs is taken beforehand.
    TDisk* added = partition.get();
    if (!innermost->addPartition(partition)) {
        return;
    }
    Log(TLogLevel::INFO, "adding lost volume at block: %d", block.ScanDiskBlock);
    recovery_->fireDiskListChanged();
    if (OnItemFound) {
        OnItemFound(this, added);
    }
}

void THFSAnalyser::openVolume(int64_t volOfs, int64_t volHdrOfs) {
    // The cast gives null when the engine returns no volume or one of another class; then no
    // volume is open and assignItems drops what is pending.
    currVolume_ = dynamic_cast<THFSVolume*>(recovery_->addVolume(fsHFS, nullptr));
    if (currVolume_ == nullptr) {
        return;
    }
    if (OnItemFound) {
        // The listener is told before the offsets are set and the volume is mounted, so it must
        // not expect contents yet.
        OnItemFound(this, currVolume_);
    }
    currVolume_->setDiskOffset(volOfs);
    currVolume_->volumeHeaderOfs = volHdrOfs;
    currVolume_->mount(false);
}

void THFSAnalyser::analyseHeader(const TScanBlock& block, int64_t volOfs, int64_t volHdrOfs) {
    Log(TLogLevel::INFO, "volume header found - volOfs=%d, volHdrOfs=%d", volOfs, volHdrOfs);
    const bool pending = !items_.empty();
    // A primary header lies exactly 1024 bytes into its volume, which makes both sides equal; a
    // smaller volOfs means the header sits deeper, as an alternate does. The comparison is
    // unsigned so that a header in the disk's first 1024 bytes, where the difference is negative,
    // counts as an alternate one.
    if (static_cast<uint64_t>(volOfs) < static_cast<uint64_t>(block.ScanDiskOfs - kHeaderOffset)) {
        // An alternate header ends its volume: what was found since the
        // last header belongs to it.
        Log(TLogLevel::INFO, "it is an alternate volume header");
        if (pending) {
            // With no volume open, the alternate header is the only sign of the volume. It is
            // opened only when there are items to put into it.
            if (currVolume_ == nullptr) {
                openVolume(volOfs, volHdrOfs);
            }
            assignItems();
        }
        // Whatever follows lies behind this volume's end and must not be hung into it.
        currVolume_ = nullptr;
    } else {
        // The order matters: the pending items belong to the volume open until now, and openVolume
        // replaces currVolume_.
        assignItems();
        openVolume(volOfs, volHdrOfs);
    }
    if (currVolume_ != nullptr) {
        Log(TLogLevel::INFO, "currVolume allocBlockSize = %d", currVolume_->getAllocBlockSize());
        Log(TLogLevel::INFO, "currVolume diskOfs        = %d", currVolume_->getDiskOffset());
    }
    recovery_->fireRecoveryItemAdded(recovery_->getRootItem());
}

// ---- Leaf nodes -------------------------------------------------------------------------

bool THFSAnalyser::isLeafNode(const uint8_t* buffer, int64_t bufSize, uint32_t& k) {
    // Byte 8 is the node's kind, and 0xFF is -1, the kind of a leaf.
    if (buffer == nullptr || bufSize < 512 || buffer[8] != 0xFF) {
        return false;
    }
    const uint32_t numRecords = GetBE16(buffer + 10);
    if (numRecords == 0) {
        return false;
    }
    // Record 0 always starts right after the node descriptor, and its offset
    // sits in the node's last two bytes.
    for (k = 1; int64_t{k} * 512 <= bufSize; ++k) {
        // A node of 4096 bytes is recognised at k = 8, when bytes 4094 and 4095 hold the
        // descriptor's size. The smallest k that matches is taken.
        if (GetBE16(buffer + k * 512 - 2) == kBTNodeDescriptorSize) {
            break;
        }
    }
    // Without a match the loop leaves k one step too far: a 4096-byte buffer ends at k = 9, and
    // 4608 is more than it holds.
    if (int64_t{k} * 512 > bufSize) {
        return false;
    }
    if (!IsNodeSizeFactor(k)) {
        Log(TLogLevel::DEBUG, "leaf node size %d is not a power of two: skipped", k * 512);
        return false;
    }
    const uint32_t nodeSize = k * 512;
    // Each record has a two-byte entry in the table at the node's end. Without this test a large
    // count would make the loop below read before the buffer.
    if (kBTNodeDescriptorSize + 2 * numRecords > nodeSize) {
        return false;
    }
    uint32_t previous = 0;
    for (uint32_t i = 0; i < numRecords; ++i) {
        // Entries run backwards from the node's end: in 4096 bytes, record 0 has its offset at
        // 4094 and record 1 at 4092. The offsets must grow strictly, which weeds out data that has
        // the right bytes 8 and 10 by chance.
        const uint32_t offset = GetBE16(buffer + nodeSize - 2 * (i + 1));
        if (offset <= previous) {
            return false;
        }
        previous = offset;
    }
    return true;
}

bool THFSAnalyser::parseLeafRecords(const uint8_t* node, uint32_t nodeSize,
                                    TManagedVector<TKeyedRecord>& records) {
    // With -1 each key's length comes from the record itself. The records point into node, so they
    // are usable only while that buffer stays as it is.
    return SplitNodeRecords(node, nodeSize, GetBE16(node + 10), -1, records) == TNodeSplit::ok;
}

bool THFSAnalyser::processLeafRecords(const TManagedVector<TKeyedRecord>& records) {
    bool made = false;
    for (uint32_t i = 0; i < records.count(); ++i) {
        const TKeyedRecord& record = *records.get(i);
        const uint16_t recordType = CatalogRecordType(record);
        if (recordType != kHFSPlusFolderRecord && recordType != kHFSPlusFileRecord) {
            continue;
        }
        const int64_t parentID = CatalogKeyParentID(record);
        // The ID takes bytes 8 to 11 of the data; a shorter record gets 0 and drops out with the
        // reserved IDs. The root folder's record drops out there too, and placeItem uses the
        // volume's own root in its place.
        const int64_t id = record.dataSize() >= 12 ? GetBE32(record.data + 8) : 0;
        if (id <= kHFSLastReservedID) {
            continue;
        }
        const bool isFile = recordType == kHFSPlusFileRecord;
        // A folder is known by its ID alone, so this test can come before the name is decoded.
        // Files are tested further down, since their key needs the name.
        if (!isFile && folders_.count(id) != 0) {
            continue;
        }
        const std::string name = CatalogKeyName(record);
        if (name.empty()) {
            continue;
        }
        const uint64_t key = isFile ? HFSFileKey(name, id, parentID) : 0;
        if (isFile && files_.count(key) != 0) {
            continue;
        }
        // currVolume_ is null before the first header and after an alternate one; placeItem sets
        // the volume in the end.
        std::unique_ptr<THFSVolumeItem> item = MakeCatalogItem(record, name, currVolume_);
        if (!item) {
            continue;
        }
        item->setStatus(LOST, true);
        if (isFile) {
            // The pointer stays good when the owner moves into items_ and when that vector grows,
            // as only the unique_ptr moves and not the item.
            files_[key] = item.get();
        } else {
            folders_[id] = item.get();
        }
        if (OnItemFound) {
            OnItemFound(this, item.get());
        }
        items_.emplace_back(std::move(item), parentID);
        made = true;
    }
    return made;
}

void THFSAnalyser::analyseLeafNode(const TScanBlock& block, const uint8_t* data, int64_t size) {
    uint32_t k = 0;
    if (!isLeafNode(data, size, k)) {
        return;
    }
    const uint32_t ns = k * 512;
    if (ns < 512 || ns > size) {
        Log(TLogLevel::ERROR, "wrong leaf node size = %d. Exiting.", ns);
        return;
    }
    if (ns != nodeSize_) {
        Log(TLogLevel::DEBUG, "node size changed to: %d", ns);
        nodeSize_ = ns;
    }
    TManagedVector<TKeyedRecord> records(16);
    // A node with one bad record makes no items at all, and a node that brings nothing new does
    // not move the scan.
    if (parseLeafRecords(data, ns, records) && processLeafRecords(records)) {
        // The rest of the node holds no further node.
        const int64_t skipTo = block.ScanDiskOfs + ns - recovery_->getScanEngineBlockSize();
        if (skipTo > 0) {
            recovery_->skipScanToOfs(skipTo);
        }
    }
}

// ---- Placing the items found ------------------------------------------------------------

void THFSAnalyser::placeItem(std::unique_ptr<THFSVolumeItem>& item, int64_t parentID,
                             TVolumeItem* root, int64_t& placed, int64_t& orphaned) {
    item->setVolume(currVolume_);
    // Each fork has its own volume pointer, from which getVolumeOfs takes the block size; either
    // fork may be missing.
    for (THFSForkData* fork : {item->dataFork.get(), item->resourceFork.get()}) {
        if (fork != nullptr) {
            fork->volume = currVolume_;
        }
    }
    TVolumeItem* target = nullptr;
    const auto folder = folders_.find(parentID);
    if (folder != folders_.end()) {
        ++placed;
        // A folder whose parent is itself or one of its descendants (a
        // damaged catalog) would make a loop: it goes to the root.
        target = folder->second->isInParentChain(item.get()) ? root : folder->second;
    } else if (parentID == kHFSRootFolderID) {
        ++placed;
        target = root;
    } else {
        // An item whose parent 57 was not found goes into a folder named "CNID 57" below the
        // orphans' folder.
        ++orphaned;
        TVolumeItem* orphans = root->getOrAddChildFolder(recovery_->translate("OrphanedFolders"));
        auto placeholder =
            std::make_unique<THFSVolumeItem>(Format("CNID %d", parentID), 0, true, currVolume_);
        placeholder->setStatus(LOST, true);
        target = orphans->addNewChild(std::move(placeholder));
        if (target == nullptr) {
            return;
        }
        // Later items of the same parent join it.
        folders_[parentID] = static_cast<THFSVolumeItem*>(target);
    }
    // An item the tree refuses stays with the pending ones, freed with them
    // once the maps no longer refer to it.
    if (target->addChild(item.get()) || (target != root && root->addChild(item.get()))) {
        // The tree owns the item from here on. release gives it up without freeing it; otherwise
        // both owners would delete it.
        item.release();
    }
}

void THFSAnalyser::assignItems() {
    if (items_.empty()) {
        return;
    }
    if (currVolume_ == nullptr || currVolume_->getRootItem() == nullptr) {
        Log(TLogLevel::WARNING, "cannot assign %d items (no volume header found!)",
            static_cast<int64_t>(items_.size()));
        // Without a root there is nowhere to hang the items, and keeping them would hand them to
        // the next volume.
        clearFound();
        return;
    }
    Log(TLogLevel::INFO, "sorting %d items...", static_cast<int64_t>(items_.size()));
    TVolumeItem* root = currVolume_->getRootItem();
    int64_t placed = 0;
    int64_t orphaned = 0;
    for (auto& [item, parentID] : items_) {
        recovery_->fireProgressEvent(false, -1.0);
        // An item may be hung under a folder that is not in the tree itself yet. folders_ already
        // knows all folders found, so the order in which they were read does not matter.
        placeItem(item, parentID, root, placed, orphaned);
    }
    Log(TLogLevel::INFO, "removing empty folders");
    // Empty folders go before the renaming, so that a folder about to vanish does not force a new
    // name on another item. folders_ is not read again before clearFound empties it.
    root->removeEmptyFolders(false);
    Log(TLogLevel::INFO, "renaming duplicate names");
    root->makeChildNamesUnique(true, false);
    Log(TLogLevel::INFO, "nonOrphanedItemCount: %d", placed);
    Log(TLogLevel::INFO, "orphanedItemCount:    %d", orphaned);
    clearFound();
    Log(TLogLevel::INFO, "done!");
}

}  // namespace kv
