#include "fs/hfsplus/hfsvolume.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <vector>

#include "disks/disks.h"
#include "engine/recoverymounter.h"
#include "foundation/datetimeext.h"
#include "foundation/format.h"
#include "foundation/generalutils.h"
#include "foundation/unicodestream.h"

namespace kv {

namespace {

// HFS wrapper (Master Directory Block) fields.
constexpr uint16_t kHFSSigWord = 0x4244;      // "BD"
constexpr uint16_t kHFSPlusSigWord = 0x482B;  // "H+"
constexpr uint16_t kHFSXSigWord = 0x4858;     // "HX"

// Catalog record types and the record sizes the reader relies on.
constexpr uint16_t kHFSPlusFolderRecord = 1;
constexpr uint16_t kHFSPlusFileRecord = 2;
constexpr uint16_t kHFSPlusFolderThreadRecord = 3;
constexpr uint16_t kHFSPlusFileThreadRecord = 4;
constexpr size_t kHFSPlusCatalogFolderSize = 88;
constexpr size_t kHFSPlusCatalogFileSize = 248;
constexpr size_t kDataForkOffset = 88;
constexpr size_t kResourceForkOffset = 168;

// The pieces in which a resource fork is copied.
constexpr int64_t kResourceCopyPiece = 2048;

// AppleDouble (RFC 1740) as macOS writes it beside files on foreign volumes.
constexpr uint32_t kAppleDoubleMagic = 0x00051607;
constexpr uint32_t kAppleDoubleVersion = 0x00020000;
constexpr uint32_t kAppleDoubleResourceForkID = 2;
constexpr size_t kAppleDoubleHeaderSize = 26 + 12;  // header and one entry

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
    h.clumpSize = GetBE32(p + 32);
    h.btreeType = p[36];
    h.keyCompareType = p[37];
    h.attributes = GetBE32(p + 38);
    return h;
}

// A file descriptor closed when it goes out of scope.
class TFileHandle {
public:
    explicit TFileHandle(int fd) : fd_(fd) {}
    ~TFileHandle() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    TFileHandle(const TFileHandle&) = delete;
    TFileHandle& operator=(const TFileHandle&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// The UTF-8 node name of a catalog key (after its length and parent ID),
// bounded by the key length and the node; empty when the key holds none.
static std::string CatalogKeyName(const TKeyedRecord& record) {
    std::string name;
    const int64_t area = record.limit - record.recordStart;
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

bool isValidAllocBlockSize(int64_t size, const TDisk* disk) {
    if (disk == nullptr || disk->getBlockSize() == 0) {
        return false;
    }
    return size >= 512 && size <= 65536 && size % disk->getBlockSize() == 0;
}

void HFSUniStr255ToUTF8(const uint8_t* str, int64_t maxBytes, std::string& out) {
    out.clear();
    if (str == nullptr || maxBytes < 2) {
        return;
    }
    const size_t count = GetBE16(str);
    out = UTF16ToUTF8(str + 2, count, static_cast<size_t>(maxBytes - 2), true);
}

// ---- THFSForkData -------------------------------------------------------------------

THFSForkData::THFSForkData() : TBaseObject("THFSForkData") {}

THFSForkData::THFSForkData(THFSVolume* volume_, const uint8_t* forkData)
    : TBaseObject("THFSForkData") {
    parse(volume_, forkData);
}

void THFSForkData::parse(THFSVolume* volume_, const uint8_t* forkData) {
    volume = volume_;
    logicalSize = static_cast<int64_t>(GetBE64(forkData));
    clumpSize = GetBE32(forkData + 8);
    totalBlocks = GetBE32(forkData + 12);
    extents.Clear();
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
    extents.Clear();
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t* d = descriptors + 8 * i;
        HFSPlusExtentDescriptor e{GetBE32(d), GetBE32(d + 4)};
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
            if (__builtin_mul_overflow(block, bs, &offset) ||
                __builtin_add_overflow(offset, inBlock, &volumeOffset)) {
                return false;
            }
            physLength = remaining * bs - inBlock;
            return true;
        }
    }
    Log(TLogLevel::DEBUG,
        "getVolumeOfs error - tried to map behind physical end of file (extentOfs=%d)", inBlock);
    return false;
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
    if (!forkData || forkData->volume == nullptr) {
        Log(TLogLevel::DEBUG, "Create forkData.getVolumeOfs failed");
        return;
    }
    // The header record follows node 0's descriptor; it is read from the
    // fork's first extent directly.
    int64_t volumeOffset = 0;
    int64_t physLength = 0;
    if (!forkData->getVolumeOfs(volumeOffset, physLength, kBTNodeDescriptorSize)) {
        Log(TLogLevel::DEBUG, "Create forkData.getVolumeOfs failed");
        return;
    }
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

// ---- TKeyedRecord -------------------------------------------------------------------

uint8_t TKeyedRecord::keyByte(size_t ofs) const {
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
    if (parentID != recordParent) {
        return parentID > recordParent ? 1 : -1;
    }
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

// ---- THFSBTreeNode ------------------------------------------------------------------

THFSBTreeNode::THFSBTreeNode(THFSBTree* tree_, int64_t nodeNo_)
    : TBaseObject("THFSBTreeNode"), tree(tree_) {
    read(nodeNo_);
}

bool THFSBTreeNode::read(int64_t nodeNo_) {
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
    if (!buffer || bufferSize != nodeSize) {
        buffer = std::make_unique<uint8_t[]>(nodeSize);
        bufferSize = nodeSize;
    }
    THFSVolume* volume = tree->forkData->volume;
    if (volume == nullptr ||
        !volume->readFileAt(kHFSDataForkType, buffer.get(), tree->forkData.get(), nodeSize,
                            tree->getNodeOffset(nodeNo), tree->fileID)) {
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
    if (kind == kBTHeaderNode || kind == kBTMapNode) {
        return;
    }
    if (kind != kBTLeafNode && kind != kBTIndexNode) {
        Log(TLogLevel::DEBUG, "getRecords warning: unknown kind of node (%d)", kind);
        return;
    }
    const uint32_t numRecords = descriptor->numRecords;
    // The offset table (one entry per record) must fit between the
    // descriptor and the node's end; a damaged count would read before it.
    if (kBTNodeDescriptorSize + 2 * size_t{numRecords} > bufferSize) {
        Log(TLogLevel::DEBUG, "*** ERROR: invalid node data (record count %d)", numRecords);
        return;
    }
    const uint8_t* node = buffer.get();
    const size_t tableStart = bufferSize - 2 * size_t{numRecords};
    const uint8_t* limit = node + tableStart;
    const bool fixedIndexKeys =
        kind == kBTIndexNode && (tree->header.attributes & kBTVariableIndexKeysMask) == 0;
    for (uint32_t i = 0; i < numRecords; ++i) {
        const size_t offset = GetBE16(node + bufferSize - 2 * (i + 1));
        // The record and its key-length field must lie before the offset table.
        if (offset + 2 > tableStart) {
            Log(TLogLevel::DEBUG, "*** ERROR: invalid node data");
            return;
        }
        auto record = std::make_unique<TKeyedRecord>();
        record->recordStart = node + offset;
        record->keyLength =
            fixedIndexKeys ? tree->header.maxKeyLength : GetBE16(record->recordStart);
        record->keyData = record->recordStart + 2;
        record->index = static_cast<int32_t>(i);
        record->limit = limit;
        if (offset + 2 + static_cast<size_t>(record->keyLength) >= tableStart) {
            Log(TLogLevel::DEBUG, "*** ERROR: invalid node data (key length)");
            return;
        }
        size_t dataOffset = offset + 2 + static_cast<size_t>(record->keyLength);
        if ((dataOffset + offset) % 2 != 0) {
            ++dataOffset;
        }
        record->data = node + dataOffset;
        records.Add(std::move(record));
    }
}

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
    }
    // The nodes this search reads join the visited ones when it ends, so
    // that a loop inside one search is left to the node cap below and a link
    // back to what an earlier search of the same walk read ends the walk.
    struct TVisitGuard {
        std::set<int64_t>& visited;
        std::set<int64_t> read;
        ~TVisitGuard() { visited.insert(read.begin(), read.end()); }
    } guard{visited_, {nodeNo}};
    int32_t nodeCounter = 0;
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
                    next = GetBE32(r->data);
                }
                continue;
            }
            if (cmp == 0) {
                if (leaf) {
                    record = r;
                    return true;
                }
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
        const bool usedUp = i >= records.count();
        if (next == 0 && usedUp && descriptor->fLink != 0) {
            if (leaf && comparator.returnHighest && i > startRec) {
                highestNode = nodeNo;
                highestIndex = i - 1;
            }
            next = descriptor->fLink;
            Log(TLogLevel::DEBUG, "findLeafRecord - going forward to node %d", next);
        }
        if (next != 0 && visited_.count(next) != 0) {
            Log(TLogLevel::WARNING, "findLeafRecord - node %d was visited before, B-tree loop",
                next);
            next = 0;
        }
        if (++nodeCounter > kMaxSearchNodes) {
            Log(TLogLevel::WARNING, "findLeafRecord - max. nodeCounter reached");
            return false;
        }
        if (next == 0) {
            if (comparator.returnHighest && i > startRec) {
                record = records.get(i - 1);
                return true;
            }
            if (comparator.returnHighest && leaf && highestNode >= 0 && read(highestNode) &&
                highestIndex < records.count()) {
                record = records.get(highestIndex);
                return true;
            }
            Log(TLogLevel::DEBUG, "findLeafRecord - no further node");
            return false;
        }
        read(next);
        guard.read.insert(next);
        startRec = 0;
        if (records.count() == 0) {
            Log(TLogLevel::DEBUG, "findLeafRecord - no more records!");
            return false;
        }
    }
}

// ---- THFSVolumeItem -----------------------------------------------------------------

THFSVolumeItem::THFSVolumeItem(const std::string& name, int64_t fileID, bool isContainer,
                               TVolume* volume)
    : TVolumeItem("THFSVolumeItem", name, volume, isContainer), file_id(fileID) {}

THFSVolumeItem::THFSVolumeItem(const std::string& name, TVolume* volume)
    : THFSVolumeItem(name, kHFSRootFolderID, true, volume) {}

THFSVolumeItem::~THFSVolumeItem() = default;

void THFSVolumeItem::getDBSchema(TSchemaType& schema) {
    AddSchemaEntries(schema, {{"file_id", sftInt64},
                              {"date_modified", sftUInt32},
                              {"date_created", sftUInt32},
                              {"date_lastwrite", sftUInt32},
                              {"date_lastacc", sftUInt32},
                              {"file_flags", sftUInt32}});
    TVolumeItem::getDBSchema(schema);
}

void THFSVolumeItem::loadFromDB(TDBRecordSet& recordSet) {
    if (DBHasRecord(recordSet, dbId_)) {
        TDBValue value;
        auto field = [&](const char* name) -> const TDBValue& {
            value = TDBValue();
            DBGetFieldValue(recordSet, name, value);
            return value;
        };
        file_id = DBValueAsInt64(field("file_id"));
        date_modified = static_cast<uint32_t>(DBValueAsUInt64(field("date_modified")));
        date_created = static_cast<uint32_t>(DBValueAsUInt64(field("date_created")));
        date_lastwrite = static_cast<uint32_t>(DBValueAsUInt64(field("date_lastwrite")));
        date_lastacc = static_cast<uint32_t>(DBValueAsUInt64(field("date_lastacc")));
        file_flags = static_cast<uint16_t>(DBValueAsUInt64(field("file_flags")));
    }
    TVolumeItem::loadFromDB(recordSet);
}

void THFSVolumeItem::saveToDB(TDBRecordSet& recordSet, bool newRecord) {
    if (newRecord) {
        dbId_ = DBAppendRecord(recordSet);
    }
    DBSetFieldValue(recordSet, "file_id", TDBValue(file_id));
    DBSetFieldValue(recordSet, "date_modified", TDBValue(date_modified));
    DBSetFieldValue(recordSet, "date_created", TDBValue(date_created));
    DBSetFieldValue(recordSet, "date_lastwrite", TDBValue(date_lastwrite));
    DBSetFieldValue(recordSet, "date_lastacc", TDBValue(date_lastacc));
    DBSetFieldValue(recordSet, "file_flags", TDBValue(uint32_t{file_flags}));
    TVolumeItem::saveToDB(recordSet, newRecord);
}

uint32_t THFSVolumeItem::getDateModified() const {
    return HFSTimeToUnix(date_modified);
}

uint32_t THFSVolumeItem::getDateCreated() const {
    return HFSTimeToUnix(date_created);
}

uint32_t THFSVolumeItem::getDateLastWrite() const {
    return HFSTimeToUnix(date_lastwrite);
}

uint32_t THFSVolumeItem::getDateLastAccess() const {
    return HFSTimeToUnix(date_lastacc);
}

std::string THFSVolumeItem::getForksText() const {
    std::string text;
    if (dataFork && dataFork->logicalSize > 0) {
        text = Format("Data fork (%d bytes)", dataFork->logicalSize);
    }
    if (resourceFork && resourceFork->logicalSize > 0) {
        if (!text.empty()) {
            text += ", ";
        }
        text += Format("Resource fork (%d bytes)", resourceFork->logicalSize);
    }
    return text;
}

std::string THFSVolumeItem::getAttributesText() const {
    static const struct {
        uint16_t bit;
        const char* text;
    } kFlagTexts[] = {
        {0x0001, "file is locked and cannot be written to"},
        {0x0002, "a file thread record exists"},
        {0x0004, "object has extended attributes"},
        {0x0008, "object has security data (ACLs)"},
    };
    std::string text;
    for (const auto& f : kFlagTexts) {
        if (file_flags & f.bit) {
            if (!text.empty()) {
                text += ", ";
            }
            text += f.text;
        }
    }
    return text;
}

int64_t THFSVolumeItem::getFSSize() const {
    if (isContainer() || !dataFork) {
        return 0;
    }
    return dataFork->logicalSize;
}

int64_t THFSVolumeItem::getResourceForkSize() const {
    if (isContainer() || !resourceFork) {
        return 0;
    }
    return resourceFork->logicalSize;
}

int64_t THFSVolumeItem::readFileAt(void* buffer, int64_t count, int64_t offset) {
    if (!dataFork) {
        Log(TLogLevel::WARNING, "hfs read error: no dataFork!");
        return 0;
    }
    if (dataFork->volume == nullptr) {
        Log(TLogLevel::WARNING, "hfs read error: no dataFork.vol!");
        return 0;
    }
    if (dataFork->volume->readFileAt(kHFSDataForkType, buffer, dataFork.get(), count, offset,
                                     file_id)) {
        return count;
    }
    Log(TLogLevel::ERROR,
        "readfileAt error, FileID=%x, ofs=%d, count=%d, DataFork.TotalBlocks=%d, "
        "DataFork.LogicalSize=%d",
        file_id, offset, count, dataFork->totalBlocks, dataFork->logicalSize);
    return 0;
}

int64_t THFSVolumeItem::readResourceForkAt(void* buffer, int64_t count, int64_t offset) {
    if (!resourceFork || resourceFork->volume == nullptr) {
        return 0;
    }
    if (resourceFork->volume->readFileAt(kHFSResourceForkType, buffer, resourceFork.get(), count,
                                         offset, file_id)) {
        return count;
    }
    return 0;
}

void THFSVolumeItem::setFromCatalogRecord(const uint8_t* data, bool isFile) {
    file_flags = GetBE16(data + 2);
    file_id = GetBE32(data + 8);
    date_created = GetBE32(data + 12);
    date_lastwrite = GetBE32(data + 16);
    date_modified = GetBE32(data + 20);
    date_lastacc = GetBE32(data + 24);
    if (isFile) {
        auto* hfsVolume = dynamic_cast<THFSVolume*>(volume_);
        dataFork = std::make_unique<THFSForkData>(hfsVolume, data + kDataForkOffset);
        resourceFork = std::make_unique<THFSForkData>(hfsVolume, data + kResourceForkOffset);
    }
}

bool THFSVolumeItem::isIDInParentChain(int64_t id) const {
    for (const TVolumeItem* item = this; item != nullptr; item = item->getParent()) {
        const auto* hfsItem = dynamic_cast<const THFSVolumeItem*>(item);
        if (hfsItem == nullptr || hfsItem->volume_ != volume_) {
            break;
        }
        if (hfsItem->file_id == id) {
            return true;
        }
    }
    return false;
}

bool THFSVolumeItem::addChildren(int32_t level, int32_t maxLevel) {
    if (!isContainer()) {
        return false;
    }
    if (getChildCount(true) > 0) {
        return true;
    }
    Log(TLogLevel::DEBUG,
        "================== addChildren: %s (fileID=%d) =========================", name_, file_id);
    if (volume_ == nullptr) {
        return false;
    }
    auto* hfsVolume = dynamic_cast<THFSVolume*>(volume_);
    if (hfsVolume == nullptr) {
        RaiseError(EInvalidOperation("Invalid class typecast"));
    }
    if (!hfsVolume->catalogTree) {
        return false;
    }
    THFSBTree* tree = hfsVolume->catalogTree.get();
    THFSBTreeNode cursor(tree, tree->header.rootNode);
    TCatalogFileComparator comparator;
    comparator.setParentID(file_id);
    comparator.returnHighest = false;

    TKeyedRecord* record = nullptr;
    std::string name;
    while (cursor.findLeafRecord(comparator, record)) {
        name = CatalogKeyName(*record);
        // The parent's own thread record has no name.
        if (name.empty()) {
            continue;
        }
        const size_t available = record->dataSize();
        const uint16_t recordType = available >= 2 ? GetBE16(record->data) : 0;
        std::unique_ptr<THFSVolumeItem> item;
        if (recordType == kHFSPlusFolderRecord || recordType == kHFSPlusFileRecord) {
            const bool isFile = recordType == kHFSPlusFileRecord;
            if (available < (isFile ? kHFSPlusCatalogFileSize : kHFSPlusCatalogFolderSize)) {
                Log(TLogLevel::DEBUG, "catalog record of %s runs past its node", name);
                continue;
            }
            item = std::make_unique<THFSVolumeItem>(name, 0, !isFile, volume_);
            item->setFromCatalogRecord(record->data, isFile);
            if (isFile) {
                item->dataFork->dump();
            }
        } else if (recordType == kHFSPlusFolderThreadRecord) {
            Log(TLogLevel::DEBUG, "folder thread");
        } else if (recordType == kHFSPlusFileThreadRecord) {
            Log(TLogLevel::DEBUG, "file thread");
        } else {
            Log(TLogLevel::DEBUG, "unknown (%d)", recordType);
        }
        if (!item) {
            continue;
        }
        // A damaged catalog can name a folder as its own descendant; such a
        // child would make the tree endless.
        if (item->isContainer() && isIDInParentChain(item->file_id)) {
            Log(TLogLevel::DEBUG, "skipping folder %s: id %d is on its own parent chain", name,
                item->file_id);
            continue;
        }
        Log(TLogLevel::DEBUG, "adding child...%s , id=%d ", name, item->file_id);
        THFSVolumeItem* child = addNewChild(std::move(item));
        if (child != nullptr && level < maxLevel) {
            child->addChildren(level + 1, 0);
        }
    }
    Log(TLogLevel::DEBUG,
        "================== THFSVolumeItem.addChildren done =========================");
    TVolumeItem::addChildren(level, maxLevel);
    return true;
}

void THFSVolumeItem::PostSave(const std::string& fileName) {
    // The file's times as the volume records them: its content's
    // modification and its last access (unset on many volumes, then the
    // modification time stands in for it).
    const uint32_t modified = HFSTimeToUnix(date_lastwrite);
    const uint32_t accessed = date_lastacc != 0 ? HFSTimeToUnix(date_lastacc) : modified;
    if (!SetFileDateUnix(fileName, modified, HFSTimeToUnix(date_created), accessed)) {
        Log(TLogLevel::ERROR, "error setting the times of %s", fileName);
    }
    const int64_t size = getResourceForkSize();
    if (size <= 0) {
        return;
    }
    Log(TLogLevel::DEBUG, "resource fork size: %d", size);
    const std::filesystem::path saved(fileName);
    const std::string sideName = "._" + saved.filename().string();
    const std::string sidePath = (saved.parent_path() / sideName).string();
    // AppleDouble entry lengths are 32-bit.
    if (saved.filename().empty() || size > int64_t{0xFFFFFFFF}) {
        Log(TLogLevel::ERROR, "error writing resource file %s", sidePath);
        return;
    }
    TFileHandle file(
        ::open(sidePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.get() < 0) {
        Log(TLogLevel::ERROR, "error writing resource file %s", sidePath);
        return;
    }
    uint8_t header[kAppleDoubleHeaderSize] = {};
    PutBE32(header + 0, kAppleDoubleMagic);
    PutBE32(header + 4, kAppleDoubleVersion);
    PutBE16(header + 24, 1);
    PutBE32(header + 26, kAppleDoubleResourceForkID);
    PutBE32(header + 30, static_cast<uint32_t>(kAppleDoubleHeaderSize));
    PutBE32(header + 34, static_cast<uint32_t>(size));
    if (!WriteAll(file.get(), header, sizeof(header))) {
        Log(TLogLevel::ERROR, "error writing resource file %s", sidePath);
        return;
    }
    std::vector<uint8_t> piece(kResourceCopyPiece);
    int64_t copied = 0;
    while (copied < size) {
        const int64_t want = std::min(kResourceCopyPiece, size - copied);
        const int64_t got = readResourceForkAt(piece.data(), want, copied);
        if (got <= 0) {
            break;
        }
        if (!WriteAll(file.get(), piece.data(), static_cast<size_t>(got))) {
            Log(TLogLevel::ERROR, "error writing resource file %s", sidePath);
            break;
        }
        copied += got;
    }
    if (copied < size) {
        // The entry must say what the file holds, or readers take the file
        // for damaged.
        Log(TLogLevel::ERROR, "resource fork of %s copied short (%d of %d bytes)", fileName, copied,
            size);
        uint8_t length[4];
        PutBE32(length, static_cast<uint32_t>(copied));
        if (::pwrite(file.get(), length, sizeof(length), 34) != sizeof(length)) {
            Log(TLogLevel::ERROR, "error writing resource file %s", sidePath);
        }
    }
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

}  // namespace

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

void THFSVolume::loadHFSBitmap(const uint8_t* mdb) {
    Log(TLogLevel::DEBUG,
        "----------------------------Allocation File---------------------------------------");
    const int64_t diskBlocks = static_cast<int64_t>(disk_->getBlockCount());
    if (allocBlocks > kBitmapBlocksWithoutCheck && allocBlocks > diskBlocks) {
        Log(TLogLevel::ERROR, "mount error: allocation file blocks (%d) > total disk blocks (%d)",
            allocBlocks, diskBlocks);
        return;
    }
    if (allocBlocks == 0) {
        Log(TLogLevel::ERROR, "error allocation file size is zero");
        return;
    }
    const int64_t size = boundBitmapSize((allocBlocks + 7) / 8);
    if (size == 0) {
        return;
    }
    std::unique_ptr<uint8_t[]> bitmap = AllocMemLogged(size);
    std::memset(bitmap.get(), 0, static_cast<size_t>(size));
    if (!read(bitmap.get(), size, int64_t{GetBE16(mdb + 14)} * 512)) {
        Log(TLogLevel::ERROR, "error reading allocation file!");
    }
    allocationBitmap = std::move(bitmap);
    allocationBitmapSize = size;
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
    // A plain HFS volume mounts without items; every other volume must carry
    // an HFS+ or HFSX header (a blank header is no volume at all).
    bool plainHFS = false;
    if (signature == kHFSSigWord) {
        Log(TLogLevel::INFO, "================== Mount HFS volume header ====================");
        Log(TLogLevel::INFO, "diskOfs:        %d", diskOffset_);
        Log(TLogLevel::INFO, "signature:      $%x", signature);
        const uint32_t alBlkSiz = GetBE32(header + 20);
        setAllocBlockSize(alBlkSiz);
        Log(TLogLevel::INFO, "folderCount:    %d", GetBE32(header + 88));
        Log(TLogLevel::INFO, "fileCount:      %d", GetBE32(header + 84));
        Log(TLogLevel::INFO, "allocBlockSize: %d", alBlkSiz);
        allocBlocks = GetBE16(header + 18);
        Log(TLogLevel::INFO, "allocBlocks:    %d", allocBlocks);
        Log(TLogLevel::INFO, "allocationFileFirstBlock: %d", GetBE16(header + 14));
        if (!isValidAllocBlockSize(alBlkSiz, disk_)) {
            Log(TLogLevel::ERROR, "invalid allocBlockSize");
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
            loadHFSBitmap(header);
            // The plain HFS catalog is not read: the volume shows no items.
            plainHFS = true;
        }
    }
    if (!plainHFS) {
        if (signature != kHFSPlusSigWord && signature != kHFSXSigWord) {
            Log(TLogLevel::ERROR,
                "not an HFS volume (diskOfs=%d, volumeHeaderOfs=%d, sig=%.2x,%.2x)!", diskOffset_,
                volumeHeaderOfs, header[1], header[0]);
            return false;
        }
        Log(TLogLevel::INFO,
            "================== Mount HFS Plus volume header ====================");
        Log(TLogLevel::INFO, "diskOfs:        %d", diskOffset_);
        Log(TLogLevel::INFO, "signature:      $%x", signature);
        const uint32_t blockSize = GetBE32(header + 40);
        setAllocBlockSize(blockSize);
        Log(TLogLevel::INFO, "folderCount:    %d", GetBE32(header + 36));
        Log(TLogLevel::INFO, "fileCount:      %d", GetBE32(header + 32));
        Log(TLogLevel::INFO, "allocBlockSize: %d", blockSize);
        allocBlocks = GetBE32(header + 44);
        Log(TLogLevel::INFO, "allocBlocks:    %d", allocBlocks);
        if (!isValidAllocBlockSize(blockSize, disk_)) {
            Log(TLogLevel::ERROR, "invalid allocBlockSize");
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
    }

    // The root folder is the one child of its parent ID 1; its name is the
    // volume's.
    {
        THFSVolumeItem top("", kHFSRootParentID, true, this);
        top.addChildren(0, 0);
        if (TVolumeItem* root = top.getChild(0, true)) {
            Log(TLogLevel::INFO, "volume name: %s", root->getName());
            name_ = root->getName();
            volumeNameFound = true;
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
                            int64_t offset, int64_t fileID) {
    if (fork == nullptr || count < 0 || offset < 0) {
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
        if (!read(out, length, volumeOffset)) {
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
}

}  // namespace kv
