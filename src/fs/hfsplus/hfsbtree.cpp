/*
 * Reads the B-trees of an HFS+ volume, the catalog and the extents overflow file, and finds
 * records in them by key. A THFSForkData maps file offsets to the volume, THFSBTree takes the
 * header record through it, and a THFSBTreeNode is a cursor that reads one node at a time and
 * splits it into records. A search goes down the index to a leaf; when the index loops it walks
 * the leaf chain instead, and when a leaf's link is broken it asks the index for the next leaf.
 * What is learnt about such damage is kept in the tree, for all its cursors.
 */
#include "fs/hfsplus/hfsbtree.h"

#include <algorithm>
#include <vector>

#include "engine/extents.h"
#include "foundation/byteorder.h"
#include "foundation/generalutils.h"
#include "fs/hfsplus/hfsvolume.h"

namespace kv {

namespace {

// Takes the fields as they are, big-endian, from at least 42 bytes. Nothing is checked here;
// THFSBTreeNode::read tests the node size before using it.
BTHeaderRec ParseHeaderRec(const uint8_t* p) {
    BTHeaderRec h;
    h.treeDepth = GetBE16(p + 0);
    h.rootNode = GetBE32(p + 2);
    h.leafRecords = GetBE32(p + 6);
    h.firstLeafNode = GetBE32(p + 10);
    h.lastLeafNode = GetBE32(p + 14);
    h.nodeSize = GetBE16(p + 18);
    h.maxKeyLength = GetBE16(p + 20);
    h.totalNodes = GetBE32(p + 22);
    h.freeNodes = GetBE32(p + 26);
    // Bytes 30 and 31 are passed over: freeNodes ends at byte 29 and this field starts at 32.
    h.clumpSize = GetBE32(p + 32);
    h.btreeType = p[36];
    h.keyCompareType = p[37];
    h.attributes = GetBE32(p + 38);
    return h;
}

}  // namespace

std::string CatalogKeyName(const TKeyedRecord& record) {
    std::string name;
    const int64_t area = record.limit - record.recordStart;
    // The key holds its length in 2 bytes, the parent ID in 4 and then the name, and the length
    // does not count itself. A name of 5 characters has a key length of 4 + 2 + 10 = 16, which
    // leaves 12 bytes for the name and its count. The second bound keeps a damaged length from
    // reaching beyond the record area.
    const int64_t bytes = std::min<int64_t>(record.keyLength - 4, area - 6);
    if (bytes >= 2) {
        HFSUniStr255ToUTF8(record.recordStart + 6, bytes, name);
    }
    return name;
}

// ---- Module routines ------------------------------------------------------------------

bool isValidNodeSize(uint32_t size) {
    switch (size) {
        case 512:
        case 1024:
        case 2048:
        case 4096:
        case 8192:
        case 16384:
        case 32768:
            return true;
        default:
            return false;
    }
}

void HFSUniStr255ToUTF8(const uint8_t* str, int64_t maxBytes, std::string& out) {
    out.clear();
    if (str == nullptr || maxBytes < 2) {
        return;
    }
    // The count is in UTF-16 units while maxBytes is in bytes, and two of those are already used
    // by the count. Both go to the conversion, so a count larger than the room is met there with
    // its limit.
    const size_t count = GetBE16(str);
    out = UTF16ToUTF8(str + 2, count, static_cast<size_t>(maxBytes - 2), true);
}

// ---- THFSForkData -------------------------------------------------------------------

THFSForkData::THFSForkData() : TBaseObject("THFSForkData") {}

THFSForkData::THFSForkData(THFSVolume* volume_, const uint8_t* forkData)
    : TBaseObject("THFSForkData") {
    parse(volume_, forkData);
}

// forkData must hold 80 bytes: 16 bytes of sizes and eight extents of 8 bytes.
void THFSForkData::parse(THFSVolume* volume_, const uint8_t* forkData) {
    volume = volume_;
    logicalSize = static_cast<int64_t>(GetBE64(forkData));
    clumpSize = GetBE32(forkData + 8);
    totalBlocks = GetBE32(forkData + 12);
    // The count on disk is kept apart, because totalBlocks may be lowered below. A fork of 100
    // blocks whose eight extents cover 60 ends with totalBlocks 60 and declaredBlocks 100; the
    // other 40 can be described in the extents overflow file.
    declaredBlocks = totalBlocks;
    extents.Clear();
    // 64 bits wide, since eight 32-bit counts can add up to more than 32 bits hold.
    int64_t sum = 0;
    for (int i = 0; i < 8; ++i) {
        const uint8_t* d = forkData + 16 + 8 * i;
        HFSPlusExtentDescriptor e{GetBE32(d), GetBE32(d + 4)};
        // An empty extent does not end the list: later ones still count.
        if (e.blockCount == 0) {
            continue;
        }
        sum += e.blockCount;
        extents.Add(e);
    }
    if (totalBlocks > sum) {
        Log(TLogLevel::DEBUG, "parse correcting totalBlocks (%d instead %d)", sum, totalBlocks);
        totalBlocks = sum;
    }
}

void THFSForkData::parseExtentRecord(THFSVolume* volume_, const uint8_t* descriptors,
                                     int32_t count) {
    volume = volume_;
    logicalSize = 0;
    clumpSize = 0;
    totalBlocks = 0;
    declaredBlocks = 0;
    extents.Clear();
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t* d = descriptors + 8 * i;
        HFSPlusExtentDescriptor e{GetBE32(d), GetBE32(d + 4)};
        // Unlike in parse, an extent starting at block 0 is left out as well as an empty one. The
        // record carries no sizes, so totalBlocks is built from the extents kept.
        if (e.startBlock != 0 && e.blockCount != 0) {
            Log(TLogLevel::DEBUG, "startBlock=%d, blockCount=%d", e.startBlock, e.blockCount);
            extents.Add(e);
            totalBlocks += e.blockCount;
        }
    }
}

bool THFSForkData::getVolumeOfs(int64_t& volumeOffset, int64_t& physLength,
                                int64_t fileOffset) const {
    const int64_t bs = volume != nullptr ? volume->getAllocBlockSize() : 0;
    if (bs == 0) {
        Log(TLogLevel::ERROR, "getVolumeOfs error - incorrect vol.allocBlockSize (%d)", bs);
        return false;
    }
    if (fileOffset < 0) {
        return false;
    }
    // With 4096-byte blocks and extents of 4 blocks at 100 and 2 blocks at 500, offset 20000 is
    // block 4, byte 3616. The first extent covers blocks 0 to 3; in the second, sum is 6,
    // remaining is 2 and block is 500 + 2 - 2 = 500. The result is 500 * 4096 + 3616 = 2051616.
    const int64_t fileBlock = fileOffset / bs;
    const int64_t inBlock = fileOffset % bs;
    int64_t sum = 0;
    for (uint32_t i = 0; i < extents.count(); ++i) {
        const HFSPlusExtentDescriptor e = extents.get(i);
        if (e.blockCount == 0) {
            Log(TLogLevel::DEBUG,
                "getVolumeOfs error - tried to map past physical end of file blockCount=0");
            return false;
        }
        sum += e.blockCount;
        if (fileBlock < sum) {
            const int64_t remaining = sum - fileBlock;
            const int64_t block = int64_t{e.startBlock} + e.blockCount - remaining;
            int64_t offset = 0;
            // A damaged start block times a large block size may not fit 64 bits. The outputs mean
            // something only when the method returns true.
            if (__builtin_mul_overflow(block, bs, &offset) ||
                __builtin_add_overflow(offset, inBlock, &volumeOffset)) {
                return false;
            }
            // The length reaches to the end of this extent, not of the fork: 2 * 4096 - 3616 =
            // 4576 in the example. A longer read has to ask again for the rest.
            physLength = remaining * bs - inBlock;
            return true;
        }
    }
    Log(TLogLevel::DEBUG,
        "getVolumeOfs error - tried to map behind physical end of file (extentOfs=%d)", inBlock);
    return false;
}

bool THFSForkData::boundSize(int64_t fileID) {
    const int64_t bs = volume != nullptr ? volume->getAllocBlockSize() : 0;
    if (bs <= 0 || logicalSize <= 0) {
        return false;
    }
    // The larger count is used because the fork's own eight extents may be only part of it. With
    // 10 blocks declared, 8 found and 4096 bytes each, a logical size of 1000000 is cut to 40960.
    int64_t blocks = std::max(declaredBlocks, totalBlocks);
    // No fork can have more blocks than its volume; a volume whose block count is not set gives no
    // limit.
    if (volume->allocBlocks > 0) {
        blocks = std::min(blocks, volume->allocBlocks);
    }
    const int64_t most = blocks * bs;
    if (logicalSize <= most) {
        return false;
    }
    Log(TLogLevel::WARNING,
        "fork of file id %d: logical size %d is more than its %d blocks of %d bytes hold; cut "
        "to %d",
        fileID, logicalSize, blocks, bs, most);
    logicalSize = most;
    return true;
}

void THFSForkData::dump() const {
    if (!globalLogger().IsEnabled(TLogLevel::DEBUG)) {
        return;
    }
    Log(TLogLevel::DEBUG, "========HFSForkData::dump=======");
    Log(TLogLevel::DEBUG, "  logicalSize=%d, totalBlocks=%d, clumpSize=%d, extents:", logicalSize,
        totalBlocks, clumpSize);
    for (uint32_t i = 0; i < extents.count(); ++i) {
        const HFSPlusExtentDescriptor e = extents.get(i);
        Log(TLogLevel::DEBUG, "  extent #%d: startBlock %d, blockCount %d", i, e.startBlock,
            e.blockCount);
    }
}

// ---- THFSBTree ----------------------------------------------------------------------

THFSBTree::THFSBTree(std::unique_ptr<THFSForkData> forkData_, const std::string& treeName_,
                     int64_t fileID_)
    : TBaseObject("THFSBTree"),
      forkData(std::move(forkData_)),
      fileID(fileID_),
      treeName(treeName_) {
    // The constructor reports failure only in the log. The header then keeps its default values.
    if (!forkData || forkData->volume == nullptr) {
        Log(TLogLevel::DEBUG, "Create forkData.getVolumeOfs failed");
        return;
    }
    // The header record follows node 0's descriptor; it is read from the
    // fork's first extent directly.
    int64_t volumeOffset = 0;
    int64_t physLength = 0;
    // The header record has to be read without the node reader, which needs the node size that
    // this very record holds.
    if (!forkData->getVolumeOfs(volumeOffset, physLength, kBTNodeDescriptorSize)) {
        Log(TLogLevel::DEBUG, "Create forkData.getVolumeOfs failed");
        return;
    }
    // The record must lie in one piece, because it is fetched with a single read from the volume.
    if (physLength < static_cast<int64_t>(kBTHeaderRecSize)) {
        Log(TLogLevel::DEBUG, "Create parameter mismatch");
        return;
    }
    uint8_t raw[kBTHeaderRecSize] = {};
    if (forkData->volume->read(raw, kBTHeaderRecSize, volumeOffset)) {
        header = ParseHeaderRec(raw);
    }
}

int64_t THFSBTree::getNodeOffset(int64_t nodeNo) const {
    return nodeNo * header.nodeSize;
}

void THFSBTree::noteIndexLoop(int64_t nodeNo) {
    // Only the first node found to loop is kept, for the messages. Any value from 0 up also
    // switches later searches in this tree to the leaf chain.
    if (indexLoopNode_ < 0) {
        indexLoopNode_ = nodeNo;
    }
}

void THFSBTree::tellLeavesReadInOrder() {
    if (loopTold_ || indexLoopNode_ < 0) {
        return;
    }
    // Set before the notice goes out, so that the user is told once per tree however many searches
    // follow.
    loopTold_ = true;
    const std::string text = Format("%s's index loops at node %d; its leaves were read in order",
                                    userName(), indexLoopNode_);
    Log(TLogLevel::WARNING, "%s", text);
    if (forkData && forkData->volume != nullptr) {
        forkData->volume->addNotice(false, text);
    }
}

int64_t THFSBTree::leafWalkNodeCap() const {
    // A damaged node count that is too small does not cut the walk below the usual limit, while a
    // large tree may use its full count.
    return std::max<int64_t>(THFSBTreeNode::kMaxSearchNodes, header.totalNodes);
}

std::string THFSBTree::userName() const {
    return fileID == kHFSCatalogFileID ? "the catalog" : "the extents overflow file";
}

// Walks the index depth first, with a stack instead of recursion, and lists the leaves from left
// to right. On failure the lists may be partly filled, and nextLeafByIndex clears them.
bool THFSBTree::readIndexLeaves() {
    // Below every level of a sound tree lies the next; a walk deeper than
    // any tree this format can hold has met a loop.
    constexpr size_t kMaxDepth = 32;
    // Node 0 is the header node, so a root of 0 means a tree without records.
    if (header.rootNode == 0) {
        return false;
    }
    THFSBTreeNode cursor(this, header.rootNode);
    std::set<int64_t> seen;
    // The children still to read at each level, the next one last.
    std::vector<std::vector<int64_t>> pending{{static_cast<int64_t>(header.rootNode)}};
    while (!pending.empty()) {
        if (pending.back().empty()) {
            pending.pop_back();
            continue;
        }
        const int64_t node = pending.back().back();
        pending.back().pop_back();
        // A node met twice, too many nodes or a failed read makes the whole index unusable, since
        // a list with gaps would send a search past leaves. The node is noted before it is read,
        // so a link back to it is caught at any depth.
        if (!seen.insert(node).second || static_cast<int64_t>(seen.size()) > leafWalkNodeCap() ||
            !cursor.read(node) || !cursor.descriptor) {
            return false;
        }
        if (cursor.descriptor->kind == kBTLeafNode) {
            // The leaf's position is stored before the leaf is appended, so the first one gets 0.
            indexLeafAt_[node] = indexLeaves_.size();
            indexLeaves_.push_back(node);
            continue;
        }
        if (cursor.descriptor->kind != kBTIndexNode || pending.size() >= kMaxDepth) {
            return false;
        }
        std::vector<int64_t> children;
        // Taken from the last record to the first because the stack is emptied from its back:
        // children 5, 6, 7 are stored as 7, 6, 5, and 5 is read next.
        for (uint32_t i = cursor.records.count(); i-- > 0;) {
            const TKeyedRecord* record = cursor.records.get(i);
            if (record->dataSize() < 4) {
                return false;
            }
            // The number is copied out, as the next read of the cursor overwrites the buffer this
            // record points into.
            children.push_back(GetBE32(record->data));
        }
        pending.push_back(std::move(children));
    }
    return !indexLeaves_.empty();
}

int64_t THFSBTree::nextLeafByIndex(int64_t leaf) {
    // The index is walked at the first question only, and the outcome, good or bad, is kept for
    // the life of the tree.
    if (indexLeavesState_ == TIndexLeaves::unread) {
        indexLeavesState_ = readIndexLeaves() ? TIndexLeaves::read : TIndexLeaves::unusable;
        if (indexLeavesState_ == TIndexLeaves::unusable) {
            Log(TLogLevel::DEBUG, "%s: its index does not lead to its leaves", userName());
            indexLeaves_.clear();
            indexLeafAt_.clear();
        }
    }
    // For leaves 5, 6 and 9 the answer for 6 is 9, and for 9 it is 0, the end. For a leaf the
    // index does not list, or when the index is unusable, it is -1.
    const auto at = indexLeafAt_.find(leaf);
    if (at == indexLeafAt_.end()) {
        return -1;
    }
    return at->second + 1 < indexLeaves_.size() ? indexLeaves_[at->second + 1] : 0;
}

bool THFSBTree::leadsToLeaf(int64_t node) const {
    // The map is filled by nextLeafByIndex, so that has to be called first; before it, the answer
    // is false for each node.
    return indexLeafAt_.count(node) != 0;
}

void THFSBTree::tellLeafFoundThroughIndex(int64_t leaf, int64_t link) {
    Log(TLogLevel::WARNING, "%s: the forward link of leaf %d (node %d) is not followed", userName(),
        leaf, link);
    if (chainTold_) {
        return;
    }
    // Every break goes to the log above, but the volume gets one notice per tree.
    chainTold_ = true;
    const std::string text =
        Format("%s's leaf chain breaks at node %d; its leaves were found through its index",
               userName(), leaf);
    Log(TLogLevel::WARNING, "%s", text);
    if (forkData && forkData->volume != nullptr) {
        forkData->volume->addNotice(false, text);
    }
}

std::string THFSBTree::unreadableReason(bool rootNodeRead) const {
    // The causes are tried from the most basic to the mildest, since one near the top explains
    // those below it: without a valid node size, no node could be read at all.
    if (!isValidNodeSize(header.nodeSize)) {
        return "its header node could not be read";
    }
    if (indexLoopNode_ >= 0 && firstLeafUnreadable_) {
        return Format("its index loops at node %d and its leaf chain cannot be read from node %d",
                      indexLoopNode_, header.firstLeafNode);
    }
    if (!rootNodeRead) {
        return Format("its root node %d could not be read", header.rootNode);
    }
    return "it holds no record of the root folder";
}

// ---- TKeyedRecord -------------------------------------------------------------------

uint8_t TKeyedRecord::keyByte(size_t ofs) const {
    // A field beyond the record area reads as 0 instead of touching memory behind it, so a cut-off
    // key still compares, as one with zeros in the missing fields.
    if (recordStart == nullptr || ofs >= static_cast<size_t>(limit - recordStart)) {
        return 0;
    }
    return recordStart[ofs];
}

uint16_t TKeyedRecord::keyBE16(size_t ofs) const {
    if (recordStart == nullptr || ofs + 2 > static_cast<size_t>(limit - recordStart)) {
        return 0;
    }
    return GetBE16(recordStart + ofs);
}

uint32_t TKeyedRecord::keyBE32(size_t ofs) const {
    if (recordStart == nullptr || ofs + 4 > static_cast<size_t>(limit - recordStart)) {
        return 0;
    }
    return GetBE32(recordStart + ofs);
}

// ---- Comparators --------------------------------------------------------------------

int32_t TCatalogFileComparator::compare(const TKeyedRecord& record) {
    const int64_t recordParent = record.keyBE32(2);
    // The result is seen from the key searched for: 1 when it lies above the record, -1 when
    // below. findLeafRecord goes on to the right while it gets a positive value.
    if (parentID != recordParent) {
        return parentID > recordParent ? 1 : -1;
    }
    // An empty name matches each record of the parent, so one search, continued from record to
    // record, lists a whole folder.
    if (nodeName.empty()) {
        return 0;
    }
    // The name lies in the key after the key length and the parent ID.
    const std::string recordName = CatalogKeyName(record);
    const int c = nodeName.compare(recordName);
    return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

void TCatalogFileComparator::dump() {
    Log(TLogLevel::DEBUG, "dump - parentID=%d, nodeName=%s", parentID, nodeName);
}

int32_t TExtentsFileComparator::compare(const TKeyedRecord& record) {
    const int64_t recordFileID = record.keyBE32(4);
    const int32_t recordForkType = record.keyByte(2);
    const int64_t recordStartBlock = record.keyBE32(8);
    Log(TLogLevel::DEBUG,
        "compare - search fileID=%d, forkType=%d, startBlock=%d; record fileID=%d, "
        "forkType=%d, startBlock=%d",
        fileID, forkType, startBlock, recordFileID, recordForkType, recordStartBlock);
    // The fields are compared in the order the tree sorts by: file, fork, start block. Searching
    // block 100 of a file gives 1 at its record for block 40 and -1 at the one for 120, so with
    // returnHighest the record at 40 is found, which may cover block 100.
    if (fileID != recordFileID) {
        return fileID > recordFileID ? 1 : -1;
    }
    if (forkType != recordForkType) {
        return forkType > recordForkType ? 1 : -1;
    }
    if (startBlock != recordStartBlock) {
        return startBlock > recordStartBlock ? 1 : -1;
    }
    return 0;
}

void TExtentsFileComparator::dump() {
    Log(TLogLevel::DEBUG, "dump - fileID=%d, forkType=%d, startBlock=%d", fileID, forkType,
        startBlock);
}

void TExtentsFileComparator::setKey(int32_t forkType_, int64_t startBlock_, int64_t fileID_) {
    forkType = forkType_;
    startBlock = startBlock_;
    fileID = fileID_;
}

// ---- Splitting a node into records ---------------------------------------------------

TNodeSplit SplitNodeRecords(const uint8_t* node, size_t nodeSize, uint32_t numRecords,
                            int32_t fixedKeyLength, TManagedVector<TKeyedRecord>& records) {
    records.Clear();
    // The offset table (one entry per record) must fit between the
    // descriptor and the node's end; a damaged count would read before it.
    if (kBTNodeDescriptorSize + 2 * size_t{numRecords} > nodeSize) {
        return TNodeSplit::badCount;
    }
    const size_t tableStart = nodeSize - 2 * size_t{numRecords};
    const uint8_t* limit = node + tableStart;
    for (uint32_t i = 0; i < numRecords; ++i) {
        const size_t offset = GetBE16(node + nodeSize - 2 * (i + 1));
        // The record and its key-length field must lie before the offset table.
        if (offset + 2 > tableStart) {
            return TNodeSplit::badOffset;
        }
        auto record = std::make_unique<TKeyedRecord>();
        record->recordStart = node + offset;
        // A length of 0 or more applies to all records of the node; a negative one means that each
        // key brings its own. Either way the two length bytes are present and are stepped over.
        record->keyLength = fixedKeyLength >= 0 ? fixedKeyLength : GetBE16(record->recordStart);
        record->keyData = record->recordStart + 2;
        record->index = static_cast<int32_t>(i);
        record->limit = limit;
        // Equality is refused too: a key that ends exactly at the table would leave no data.
        if (offset + 2 + static_cast<size_t>(record->keyLength) >= tableStart) {
            return TNodeSplit::badKeyLength;
        }
        size_t dataOffset = offset + 2 + static_cast<size_t>(record->keyLength);
        // Data starts at an even distance from the record's start. A record at 14 with a 7-byte
        // key ends its key at 23, and as 23 + 14 is odd the data begins at 24. The test above left
        // at least one byte, so the step reaches the table's start at most.
        if ((dataOffset + offset) % 2 != 0) {
            ++dataOffset;
        }
        record->data = node + dataOffset;
        // Records added before a bad one stay in the list when the function stops early.
        records.Add(std::move(record));
    }
    return TNodeSplit::ok;
}

// ---- THFSBTreeNode ------------------------------------------------------------------

THFSBTreeNode::THFSBTreeNode(THFSBTree* tree_, int64_t nodeNo_)
    : TBaseObject("THFSBTreeNode"), tree(tree_) {
    read(nodeNo_);
}

bool THFSBTreeNode::read(int64_t nodeNo_) {
    // The old records point into the buffer that is about to be overwritten, so they go first,
    // even when the read then fails.
    records.Clear();
    nodeNo = nodeNo_;
    if (tree == nullptr || tree->forkData == nullptr) {
        return false;
    }
    const uint32_t nodeSize = tree->header.nodeSize;
    if (!isValidNodeSize(nodeSize)) {
        Log(TLogLevel::DEBUG, "read error: invalid nodeSize (%d)!", nodeSize);
        return false;
    }
    // The buffer is used again for each node of the same size. A record taken from this cursor is
    // therefore void after its next read.
    if (!buffer || bufferSize != nodeSize) {
        buffer = std::make_unique<uint8_t[]>(nodeSize);
        bufferSize = nodeSize;
    }
    THFSVolume* volume = tree->forkData->volume;
    // A node whose sectors came back as zeros would read as an empty index
    // node: the records it held would vanish without a word.
    TExtentReadResult account;
    if (volume == nullptr ||
        !volume->readFileAt(kHFSDataForkType, buffer.get(), tree->forkData.get(), nodeSize,
                            tree->getNodeOffset(nodeNo), tree->fileID, &account) ||
        !account.complete() || !account.doubts.empty()) {
        Log(TLogLevel::WARNING, "%s: node %d could not be read", tree->userName(), nodeNo);
        unreadNode_ = nodeNo;
        // After a failure the record list is empty, but descriptor may still be that of the node
        // read before. Callers have to go by the result or by the empty list.
        return false;
    }
    const uint8_t* p = buffer.get();
    BTNodeDescriptor d;
    d.fLink = GetBE32(p);
    d.bLink = GetBE32(p + 4);
    d.kind = static_cast<int8_t>(p[8]);
    d.height = p[9];
    d.numRecords = GetBE16(p + 10);
    descriptor = d;
    // Damage met while splitting is only logged: the node counts as read, with the records that
    // were good.
    getRecords();
    return true;
}

void THFSBTreeNode::getRecords() {
    if (!descriptor) {
        Log(TLogLevel::DEBUG, "getRecords error: descriptor is NULL");
        return;
    }
    records.Clear();
    const int8_t kind = descriptor->kind;
    // Header and map nodes hold no keyed records, so their list stays empty.
    if (kind == kBTHeaderNode || kind == kBTMapNode) {
        return;
    }
    if (kind != kBTLeafNode && kind != kBTIndexNode) {
        Log(TLogLevel::DEBUG, "getRecords warning: unknown kind of node (%d)", kind);
        return;
    }
    // Index nodes may store all keys at the tree's maximum length, which the attribute bit tells.
    // Leaf keys bring their own length in either case.
    const bool fixedIndexKeys =
        kind == kBTIndexNode && (tree->header.attributes & kBTVariableIndexKeysMask) == 0;
    const int32_t keyLength = fixedIndexKeys ? tree->header.maxKeyLength : -1;
    switch (
        SplitNodeRecords(buffer.get(), bufferSize, descriptor->numRecords, keyLength, records)) {
        case TNodeSplit::ok:
            break;
        case TNodeSplit::badCount:
            Log(TLogLevel::DEBUG, "*** ERROR: invalid node data (record count %d)",
                descriptor->numRecords);
            break;
        case TNodeSplit::badOffset:
            Log(TLogLevel::DEBUG, "*** ERROR: invalid node data");
            break;
        case TNodeSplit::badKeyLength:
            Log(TLogLevel::DEBUG, "*** ERROR: invalid node data (key length)");
            break;
    }
}

bool THFSBTreeNode::readLeafChain() {
    std::vector<int64_t>& chain = tree->leafChain_;
    // The chain is read once per tree and shared by its cursors. When it is there already, this
    // cursor is not moved, so the caller must read the leaf it wants.
    if (!chain.empty()) {
        return true;
    }
    const int64_t cap = tree->leafWalkNodeCap();
    std::set<int64_t> seen;
    // The walk ends at link 0, at the cap or at a node already seen, so a chain that loops gives
    // each leaf once.
    for (int64_t node = tree->header.firstLeafNode;
         node != 0 && static_cast<int64_t>(chain.size()) < cap && seen.insert(node).second;
         node = descriptor->fLink) {
        // A node that cannot be read or is no leaf ends the chain, and the leaves before it remain
        // usable.
        if (!read(node) || descriptor->kind != kBTLeafNode) {
            break;
        }
        chain.push_back(node);
    }
    if (chain.empty()) {
        Log(TLogLevel::WARNING, "%s: its first leaf (node %d) could not be read", tree->userName(),
            tree->header.firstLeafNode);
        tree->firstLeafUnreadable_ = true;
        // The cursor is emptied so that it does not pass for one standing on whatever node it read
        // last.
        records.Clear();
        descriptor.reset();
        return false;
    }
    tree->tellLeavesReadInOrder();
    return true;
}

bool THFSBTreeNode::readStartLeaf(TKeyedRecordComparator& comparator) {
    if (!readLeafChain()) {
        return false;
    }
    // The last leaf whose first record sorts below the key: the records
    // equal to it, or the highest below it, begin there at the earliest. A
    // leaf that cannot be read or holds nothing sends the search back, to
    // read more rather than less; the leaves read to choose are none of
    // the folder's own.
    const std::vector<int64_t>& chain = tree->leafChain_;
    const int64_t unread = unreadNode_;
    size_t low = 0;
    size_t high = chain.size();
    // Below low the leaves start under the key, and from high on they are not known to. With first
    // keys 10 to 80 in eight leaves and 45 searched, the probes are leaf 4 (50, back), leaf 2 (30,
    // on) and leaf 3 (40, on), which ends at leaf 3. A first record equal to the key sends the
    // search back, since further equal ones may lie in the leaf before.
    while (high - low > 1) {
        const size_t middle = low + (high - low) / 2;
        if (read(chain[middle]) && records.count() > 0 && comparator.compare(*records.get(0)) > 0) {
            low = middle;
        } else {
            high = middle;
        }
    }
    unreadNode_ = unread;
    // The probes left the cursor on another leaf, so the chosen one is read again. A failure here
    // does count as an unread node.
    return read(chain[low]) && descriptor->kind == kBTLeafNode;
}

int64_t THFSBTreeNode::followingLeaf(int64_t link) {
    // Along the chain the leaves are read in the order it gives.
    if (tree->indexLoopNode() >= 0) {
        return link;
    }
    const int64_t byIndex = tree->nextLeafByIndex(nodeNo);
    // The index is no help, the link says this is the end, and the header names another last leaf:
    // records are missing, so the node is noted as unread.
    if (byIndex < 0 && link == 0 && nodeNo != tree->header.lastLeafNode) {
        Log(TLogLevel::WARNING, "%s: the leaf chain ends early at node %d", tree->userName(),
            nodeNo);
        unreadNode_ = nodeNo;
    }
    // Where the index knows no next leaf, or does not know the leaf the
    // link leads to, the link is all there is (a loop ends at the nodes
    // the search has read).
    if (byIndex <= 0 || link == byIndex || (link != 0 && !tree->leadsToLeaf(link))) {
        return link;
    }
    // The index knows both leaves and disagrees with the link. If leaf 5 links to 9 but the index
    // lists 5, 6, 9, the search goes to 6; following the link would lose the records of 6.
    tree->tellLeafFoundThroughIndex(nodeNo, link);
    return byIndex;
}

// Searches from the node the cursor stands on. A null record starts a new search; one from this
// cursor's list continues behind it, which is how a caller steps through several matches.
bool THFSBTreeNode::findLeafRecord(TKeyedRecordComparator& comparator, TKeyedRecord*& record) {
    if (!descriptor) {
        Log(TLogLevel::DEBUG, "findLeafRecord error: descriptor is NULL");
        return false;
    }
    uint32_t startRec = 0;
    uint32_t passedIndex = 0;
    if (record != nullptr && records.IndexOf(record, passedIndex)) {
        startRec = passedIndex + 1;
    } else {
        visited_.clear();  // a new search, not the continuation of one
        // The index was found to loop: every search walks the leaves.
        if (tree->indexLoopNode() >= 0 && !readStartLeaf(comparator)) {
            return false;
        }
    }
    // The nodes this search reads join the visited ones when it ends, so
    // that a link back to what this search or an earlier one of the same
    // walk read ends the walk.
    struct TVisitGuard {
        std::set<int64_t>& visited;
        std::set<int64_t> read;
        ~TVisitGuard() { visited.insert(read.begin(), read.end()); }
    } guard{visited_, {nodeNo}};
    int32_t nodeCounter = 0;
    // Asked anew at each step, because the search itself may find that the index loops and then
    // needs the larger cap of a walk along the leaves.
    const auto nodeCap = [this] {
        return tree->indexLoopNode() >= 0 ? tree->leafWalkNodeCap() : int64_t{kMaxSearchNodes};
    };
    comparator.dump();
    // With returnHighest, the highest record below the key may be the last
    // one of a leaf whose successor starts above the key: remember it when
    // a search steps forward.
    int64_t highestNode = -1;
    uint32_t highestIndex = 0;

    for (;;) {
        const int8_t kind = descriptor->kind;
        if (kind != kBTLeafNode && kind != kBTIndexNode && kind != kBTHeaderNode) {
            Log(TLogLevel::DEBUG, "findLeafRecord - error: not in an index or leaf node!");
            return false;
        }
        const bool leaf = kind == kBTLeafNode;
        int64_t next = 0;
        uint32_t i = startRec;
        for (; i < records.count(); ++i) {
            TKeyedRecord* r = records.get(i);
            const int32_t cmp = comparator.compare(*r);
            if (cmp > 0) {
                if (!leaf) {
                    if (r->dataSize() < 4) {
                        Log(TLogLevel::DEBUG,
                            "findLeafRecord - error: index record without child node");
                        return false;
                    }
                    // In an index node the last record below the key wins: with keys 10, 20, 30
                    // and 25 searched, next moves to the child of 10, then of 20, and 30 ends the
                    // loop.
                    next = GetBE32(r->data);
                }
                continue;
            }
            if (cmp == 0) {
                if (leaf) {
                    record = r;
                    return true;
                }
                // On an equal index key a child found before is kept, as matching records may
                // already begin in it. The equal record's own child is used only when there is
                // none to its left.
                if (next == 0) {
                    if (r->dataSize() < 4) {
                        Log(TLogLevel::DEBUG,
                            "findLeafRecord - error: index record without child node");
                        return false;
                    }
                    next = GetBE32(r->data);
                }
            }
            break;
        }
        // Only when all records lie below the key can the match be in a following node; a record
        // above the key proves that it is not there.
        const bool usedUp = i >= records.count();
        // followingLeaf may walk the whole index, so it is asked only when the search really has
        // to leave a leaf.
        const int64_t forward =
            next == 0 && usedUp && leaf ? followingLeaf(descriptor->fLink) : descriptor->fLink;
        if (next == 0 && usedUp && forward != 0) {
            // Without a record below the key in this leaf, the one remembered from an earlier leaf
            // stays the best.
            if (leaf && comparator.returnHighest && i > startRec) {
                highestNode = nodeNo;
                highestIndex = i - 1;
            }
            next = forward;
            Log(TLogLevel::DEBUG, "findLeafRecord - going forward to node %d", next);
        }
        if (next != 0 && (visited_.count(next) != 0 || guard.read.count(next) != 0)) {
            if (!leaf && tree->indexLoopNode() < 0) {
                // The index leads back into itself: the records below it are
                // still reached along the leaf chain.
                Log(TLogLevel::WARNING,
                    "findLeafRecord - index node %d leads back to node %d, B-tree loop", nodeNo,
                    next);
                tree->noteIndexLoop(next);
                if (!readStartLeaf(comparator)) {
                    return false;
                }
                // The search begins again from the start leaf, so all that it gathered on its way
                // through the index is dropped; the nodes seen there must not end the new walk.
                visited_.clear();
                guard.read = {nodeNo};
                startRec = 0;
                nodeCounter = 0;
                highestNode = -1;
                continue;
            }
            Log(TLogLevel::WARNING, "findLeafRecord - node %d was visited before, B-tree loop",
                next);
            // A loop in the leaf chain is treated as its end, so a highest record below the key
            // can still be returned.
            next = 0;
        }
        if (++nodeCounter > nodeCap()) {
            Log(TLogLevel::WARNING, "findLeafRecord - max. nodeCounter reached");
            return false;
        }
        if (next == 0) {
            // The loop stopped at i, so record i - 1 is the highest below the key in this node.
            if (comparator.returnHighest && i > startRec) {
                record = records.get(i - 1);
                return true;
            }
            // The leaf has to be read again, since the cursor went on and its buffer now holds the
            // next one. If one leaf ends with block 40, the next begins with 120 and 100 is
            // searched, this brings back the record for 40.
            if (comparator.returnHighest && leaf && highestNode >= 0 && read(highestNode) &&
                highestIndex < records.count()) {
                record = records.get(highestIndex);
                return true;
            }
            Log(TLogLevel::DEBUG, "findLeafRecord - no further node");
            return false;
        }
        // The result need not be tested: a failed read leaves no records, and the check below ends
        // the search.
        read(next);
        guard.read.insert(next);
        startRec = 0;
        if (records.count() == 0) {
            Log(TLogLevel::DEBUG, "findLeafRecord - no more records!");
            return false;
        }
    }
}

}  // namespace kv
