// The B-tree layer of the HFS+ and HFSX reader: fork data mapped through
// its extents, the B-tree files with their header record, the node cursor
// that splits a node into keyed records and searches the tree, and the key
// comparators of the catalog and the extents overflow file.
//
// Every on-disk value is big-endian and is converted where it is read; only
// the fields the reader needs are read. Everything read from the medium is
// bounded against the node or buffer it lies in.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/common.h"
#include "foundation/gcommon.h"

namespace kv {

class THFSVolume;

// ---- On-disk sizes and fixed catalog node IDs --------------------------------------

constexpr size_t kHFSPlusForkDataSize = 80;
constexpr size_t kHFSPlusExtentRecordSize = 64;  // 8 extent descriptors
constexpr size_t kBTNodeDescriptorSize = 14;
constexpr size_t kBTHeaderRecSize = 106;
constexpr size_t kHFSVolumeHeaderSize = 512;

constexpr int64_t kHFSRootParentID = 1;
constexpr int64_t kHFSRootFolderID = 2;
constexpr int64_t kHFSExtentsFileID = 3;
constexpr int64_t kHFSCatalogFileID = 4;
constexpr int64_t kHFSAllocationFileID = 6;

constexpr uint8_t kHFSDataForkType = 0x00;
constexpr uint8_t kHFSResourceForkType = 0xFF;

// Node kinds of a B-tree node descriptor.
constexpr int8_t kBTLeafNode = -1;
constexpr int8_t kBTIndexNode = 0;
constexpr int8_t kBTHeaderNode = 1;
constexpr int8_t kBTMapNode = 2;

// Header attribute: index records carry keys of their own length.
constexpr uint32_t kBTVariableIndexKeysMask = 4;

// ---- Plain on-disk records, held in host order --------------------------------------

struct HFSPlusExtentDescriptor {
    uint32_t startBlock = 0;
    uint32_t blockCount = 0;
};
KV_DECLARE_TYPE_NAME(HFSPlusExtentDescriptor, "HFSPlusExtentDescriptor")

struct BTNodeDescriptor {
    uint32_t fLink = 0;
    uint32_t bLink = 0;
    int8_t kind = 0;
    uint8_t height = 0;
    uint16_t numRecords = 0;
};

struct BTHeaderRec {
    uint16_t treeDepth = 0;
    uint32_t rootNode = 0;
    uint32_t leafRecords = 0;
    uint32_t firstLeafNode = 0;
    uint32_t lastLeafNode = 0;
    uint16_t nodeSize = 0;
    uint16_t maxKeyLength = 0;
    uint32_t totalNodes = 0;
    uint32_t freeNodes = 0;
    uint32_t clumpSize = 0;
    uint8_t btreeType = 0;
    uint8_t keyCompareType = 0;
    uint32_t attributes = 0;
};

// ---- Module routines ------------------------------------------------------------------

// True exactly for the B-tree node sizes 512, 1024, ..., 32768.
bool isValidNodeSize(uint32_t size);

// Converts an HFSUniStr255 (big-endian count, then UTF-16BE characters) to
// UTF-8, reading no more than maxBytes bytes from str.
void HFSUniStr255ToUTF8(const uint8_t* str, int64_t maxBytes, std::string& out);

class TKeyedRecord;
// The UTF-8 node name of a catalog key (after its length and parent ID),
// bounded by the key length and the node; empty when the key holds none.
std::string CatalogKeyName(const TKeyedRecord& record);

// ---- Fork data ----------------------------------------------------------------------

// One fork of a file as a list of extents.
class THFSForkData : public TBaseObject {
public:
    THFSForkData();
    // Parses an on-disk HFSPlusForkData (80 bytes) of the volume.
    THFSForkData(THFSVolume* volume, const uint8_t* forkData);

    void parse(THFSVolume* volume, const uint8_t* forkData);
    // Takes count on-disk extent descriptors (an extents overflow record);
    // the sizes start at 0 and only non-empty extents are kept.
    void parseExtentRecord(THFSVolume* volume, const uint8_t* descriptors, int32_t count);
    // Maps a byte offset of the fork to a byte offset of the volume, with the
    // number of bytes that lie there contiguously up to the end of the extent.
    bool getVolumeOfs(int64_t& volumeOffset, int64_t& physLength, int64_t fileOffset) const;
    // Cuts a logical size beyond what the fork's blocks hold (the blocks its
    // record declares or its first extents cover, never more than the
    // volume's) to those blocks, logged; true when it did.
    bool boundSize(int64_t fileID);
    void dump() const;

    THFSVolume* volume = nullptr;
    TRecordVector<HFSPlusExtentDescriptor> extents{16};
    int64_t logicalSize = 0;
    int64_t clumpSize = 0;
    int64_t totalBlocks = 0;
    // The block count the fork record declares, before any correction.
    int64_t declaredBlocks = 0;
};

// ---- B-trees -----------------------------------------------------------------------

// One B-tree file (the extents overflow file or the catalog file).
class THFSBTree : public TBaseObject {
public:
    // Takes the fork and reads the header record from its first extent; a
    // failed read leaves the header zero, so every node read then fails.
    THFSBTree(std::unique_ptr<THFSForkData> forkData, const std::string& treeName, int64_t fileID);

    int64_t getNodeOffset(int64_t nodeNo) const;

    // The node at which a search found the index leading back into itself,
    // or -1. From then on every search reads the leaves in order along their
    // chain from the header's first leaf: a damaged index must not hide the
    // records the leaves still hold.
    int64_t indexLoopNode() const { return indexLoopNode_; }
    // Notes the node where the index was first found to loop.
    void noteIndexLoop(int64_t nodeNo);
    // Tells the volume (once) that the leaves were read in order because of
    // the loop; called once a leaf walk has its first leaf.
    void tellLeavesReadInOrder();
    // Why no record could be found where the volume's root folder must be:
    // what the user is told, after "the catalog cannot be read: ".
    std::string unreadableReason(bool rootNodeRead) const;
    // The most nodes a walk along the leaf chain reads: as many as the tree
    // holds.
    int64_t leafWalkNodeCap() const;
    // The tree as the user knows it: "the catalog", "the extents overflow file".
    std::string userName() const;
    // The leaf that follows leaf in key order as the index leads to it: 0
    // after the last one, -1 when the index cannot tell (a node of it that
    // cannot be read, a loop, a leaf it leads to twice, or leaf not among
    // those it leads to). The index is read whole once, when first asked.
    int64_t nextLeafByIndex(int64_t leaf);
    // Whether the index, as nextLeafByIndex read it, leads to node.
    bool leadsToLeaf(int64_t node) const;
    // Tells the volume (once) that a leaf's forward link was not followed
    // and the next leaf was found through the index.
    void tellLeafFoundThroughIndex(int64_t leaf, int64_t link);

    std::unique_ptr<THFSForkData> forkData;
    int64_t fileID = 0;
    std::string treeName;
    BTHeaderRec header;

private:
    int64_t indexLoopNode_ = -1;
    bool loopTold_ = false;
    // The first leaf could not be read when a leaf walk needed it.
    bool firstLeafUnreadable_ = false;
    // The leaves in chain order, for searches along the chain.
    std::vector<int64_t> leafChain_;
    // The leaves in the order the index leads to them, and where each is
    // in it; read once by nextLeafByIndex.
    enum class TIndexLeaves { unread, read, unusable };
    TIndexLeaves indexLeavesState_ = TIndexLeaves::unread;
    std::vector<int64_t> indexLeaves_;
    std::map<int64_t, size_t> indexLeafAt_;
    bool chainTold_ = false;
    // Walks the index from the root node into indexLeaves_; false (the
    // index unusable) at the first fault.
    bool readIndexLeaves();
    friend class THFSBTreeNode;
};

// One record of a node. Its pointers point into the node's buffer: a record
// is valid until its node reads another node or is freed.
class TKeyedRecord {
public:
    // The 32-bit value at ofs bytes from the record's start; 0 when those
    // bytes do not lie inside the node's record area.
    uint32_t keyBE32(size_t ofs) const;
    uint16_t keyBE16(size_t ofs) const;
    uint8_t keyByte(size_t ofs) const;
    // Bytes from the record data to the end of the node's record area.
    size_t dataSize() const { return static_cast<size_t>(limit - data); }

    int32_t index = 0;
    int32_t keyLength = 0;
    const uint8_t* recordStart = nullptr;  // the key-length field
    const uint8_t* keyData = nullptr;      // after the key-length field
    const uint8_t* data = nullptr;         // after the key (and its pad byte)
    const uint8_t* limit = nullptr;        // start of the node's offset table
};
KV_DECLARE_TYPE_NAME(TKeyedRecord, "TKeyedRecord")

// The search key of findLeafRecord.
class TKeyedRecordComparator : public TBaseObject {
public:
    // The sign of (search key - record key).
    virtual int32_t compare(const TKeyedRecord& record) = 0;
    virtual void dump() = 0;

    // A search that finds no equal record answers the highest one below the key.
    bool returnHighest = false;

protected:
    explicit TKeyedRecordComparator(const char* className) : TBaseObject(className) {}
};

// Catalog key order: parent ID, then (when a name is set) the UTF-8 name
// compared byte by byte. With no name, every record of the parent is equal.
class TCatalogFileComparator : public TKeyedRecordComparator {
public:
    TCatalogFileComparator() : TKeyedRecordComparator("TCatalogFileComparator") {}

    int32_t compare(const TKeyedRecord& record) override;
    void dump() override;
    virtual void setParentID(int64_t id) { parentID = id; }
    virtual void setNodeName(const std::string& name) { nodeName = name; }

    int64_t parentID = 0;
    std::string nodeName;
};

// Extents overflow key order: file ID, fork type, start block.
class TExtentsFileComparator : public TKeyedRecordComparator {
public:
    TExtentsFileComparator() : TKeyedRecordComparator("TExtentsFileComparator") {}

    int32_t compare(const TKeyedRecord& record) override;
    void dump() override;
    virtual void setKey(int32_t forkType_, int64_t startBlock_, int64_t fileID_);

    int64_t fileID = 0;
    int32_t forkType = 0;
    int64_t startBlock = 0;
};

// How far SplitNodeRecords got: every record, or up to the first record
// count, record offset or key length that does not fit the node.
enum class TNodeSplit { ok, badCount, badOffset, badKeyLength };

// Splits a node's bytes into records by its offset table, read backwards
// from the node's last two bytes. fixedKeyLength is the key length of every
// record, or -1 when each record's key starts with its own length. The
// records made before a record that does not fit stay in records.
TNodeSplit SplitNodeRecords(const uint8_t* node, size_t nodeSize, uint32_t numRecords,
                            int32_t fixedKeyLength, TManagedVector<TKeyedRecord>& records);

// A cursor over the nodes of a tree: it holds one node and its records and
// re-reads itself with other nodes as a search moves.
class THFSBTreeNode : public TBaseObject {
public:
    // Searches visit at most this many nodes.
    static constexpr int32_t kMaxSearchNodes = 100;

    THFSBTreeNode(THFSBTree* tree, int64_t nodeNo);

    // False when the node could not be read whole: a read error, or sectors
    // the medium handed back as zeros; the node is then unreadNode().
    bool read(int64_t nodeNo);
    // Splits the node held into records.
    void getRecords();
    // Searches from the node held for a leaf record the comparator finds
    // equal (or, with returnHighest, the highest below the key). A record
    // found by the previous call on this cursor, passed back, continues the
    // search after it; any other value starts at the node's first record.
    // The nodes read are remembered across the continued searches, so that a
    // link back to one of them (a damaged tree) ends the walk. An index that
    // leads back to a node this search read already is read no further: the
    // search starts again along the leaf chain (THFSBTree::indexLoopNode).
    bool findLeafRecord(TKeyedRecordComparator& comparator, TKeyedRecord*& record);

    std::unique_ptr<uint8_t[]> buffer;
    uint32_t bufferSize = 0;
    // Set once a read succeeded.
    std::optional<BTNodeDescriptor> descriptor;
    int64_t nodeNo = 0;
    THFSBTree* tree = nullptr;
    TManagedVector<TKeyedRecord> records{16};

    // The last node this cursor could not read whole, or -1: the records it
    // holds are missing from what the searches found.
    int64_t unreadNode() const { return unreadNode_; }

private:
    // Reads the tree's leaves once along their chain from the header's
    // first leaf (THFSBTree::leafChain_); false when the first cannot be
    // read or is no leaf.
    bool readLeafChain();
    // Reads the leaf a search along the leaf chain starts at: found by
    // halving the chain on the leaves' first keys, so that a search reads a
    // few leaves more than it needs, not every leaf before its records.
    bool readStartLeaf(TKeyedRecordComparator& comparator);
    // The node a search goes on at after the leaf held, whose forward link
    // is link: the next leaf the index leads to where the link ends early
    // or leads to another of the index's leaves (a loop, or out of key
    // order), told once. Where the index cannot tell, the link; when that
    // ends before the tree's last leaf the leaf held is noted as
    // unreadNode().
    int64_t followingLeaf(int64_t link);

    int64_t unreadNode_ = -1;

    // Nodes read by the searches the current one continues.
    std::set<int64_t> visited_;
};

}  // namespace kv
