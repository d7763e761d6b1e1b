// Fork mapping, node splitting and B-tree searches on small hand-made
// structures: the damaged and corner cases that no formatter writes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "foundation/byteorder.h"
#include "fs/hfsplus/support_hfs.h"

using kv::THFSBTree;
using kv::THFSBTreeNode;
using kv::THFSForkData;
using kv::THFSVolume;
using kv::TKeyedRecord;
using kv::TLogLevel;
using kvtest::TLogCapture;

namespace {

using Bytes = std::vector<uint8_t>;

using kv::PutBE16;
using kv::PutBE32;

Bytes BE32(uint32_t v) {
    Bytes b(4);
    PutBE32(b.data(), v);
    return b;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An HFSPlusForkData: logical size, clump size 0, total blocks, extents.
Bytes ForkData(uint64_t logicalSize, uint32_t totalBlocks,
               const std::vector<std::pair<uint32_t, uint32_t>>& extents) {
    Bytes f(80);
    PutBE32(f.data(), static_cast<uint32_t>(logicalSize >> 32));
    PutBE32(f.data() + 4, static_cast<uint32_t>(logicalSize));
    PutBE32(f.data() + 12, totalBlocks);
    for (size_t i = 0; i < extents.size() && i < 8; ++i) {
        PutBE32(f.data() + 16 + 8 * i, extents[i].first);
        PutBE32(f.data() + 20 + 8 * i, extents[i].second);
    }
    return f;
}

// An extents overflow key: key length 10, data fork, file ID, start block.
Bytes ExtKey(uint32_t fileID, uint32_t startBlock) {
    Bytes k(12);
    PutBE16(k.data(), 10);
    PutBE32(k.data() + 4, fileID);
    PutBE32(k.data() + 8, startBlock);
    return k;
}

Bytes LeafRecord(uint32_t fileID, uint32_t startBlock) {
    Bytes extents(64);
    PutBE32(extents.data(), 1000 + startBlock);
    PutBE32(extents.data() + 4, 4);
    return ExtKey(fileID, startBlock) + extents;
}

Bytes IndexRecord(uint32_t fileID, uint32_t startBlock, uint32_t child) {
    return ExtKey(fileID, startBlock) + BE32(child);
}

constexpr uint32_t kNodeSize = 512;

// A node with its records and the offset table at its end.
Bytes Node(int8_t kind, uint32_t fLink, const std::vector<Bytes>& records) {
    Bytes n(kNodeSize);
    PutBE32(n.data(), fLink);
    n[8] = static_cast<uint8_t>(kind);
    n[9] = kind == -1 ? 1 : 2;
    PutBE16(n.data() + 10, static_cast<uint32_t>(records.size()));
    size_t pos = 14;
    for (size_t i = 0; i < records.size(); ++i) {
        std::memcpy(n.data() + pos, records[i].data(), records[i].size());
        PutBE16(n.data() + kNodeSize - 2 * (i + 1), static_cast<uint32_t>(pos));
        pos += records[i].size();
    }
    PutBE16(n.data() + kNodeSize - 2 * (records.size() + 1), static_cast<uint32_t>(pos));
    return n;
}

// A B-tree file of 512-byte nodes on a memory disk: node n lies in
// allocation block 1 + n (512-byte blocks).
class HandMadeTree : public ::testing::Test {
protected:
    static constexpr uint32_t kNodes = 16;

    HandMadeTree() { std::fill(disk.data.begin(), disk.data.end(), 0); }

    void putNode(uint32_t nodeNo, const Bytes& node) {
        std::copy(node.begin(), node.end(), disk.data.begin() + (1 + nodeNo) * kNodeSize);
    }
    std::unique_ptr<THFSBTree> makeTree(uint32_t rootNode, uint32_t firstLeaf = 0) {
        Bytes header = Node(1, 0, {});
        header[9] = 0;
        PutBE16(header.data() + 10, 3);
        PutBE16(header.data() + 14, 2);               // treeDepth
        PutBE32(header.data() + 16, rootNode);        // rootNode
        PutBE32(header.data() + 14 + 10, firstLeaf);  // firstLeafNode
        PutBE16(header.data() + 14 + 18, kNodeSize);  // nodeSize
        PutBE16(header.data() + 14 + 20, 10);         // maxKeyLength
        PutBE32(header.data() + 14 + 22, kNodes);     // totalNodes
        PutBE32(header.data() + 14 + 38, 6);          // big, variable-length keys
        putNode(0, header);
        const Bytes fork = ForkData(kNodes * kNodeSize, kNodes, {{1, kNodes}});
        return std::make_unique<THFSBTree>(std::make_unique<THFSForkData>(&volume, fork.data()),
                                           "ExtentsOverflowFile", 3);
    }

    TLogCapture log;
    kvtest::TMemDisk disk{64, 512};
    THFSVolume volume{&disk, nullptr};
};

// The start block of the record's key.
uint32_t KeyStart(const TKeyedRecord* r) {
    return r->keyBE32(8);
}

}  // namespace

// ---- Fork data ----------------------------------------------------------------------

TEST_F(HandMadeTree, ForkTotalBlocksNeverExceedWhatTheExtentsMap) {
    const struct {
        uint32_t stored;
        std::vector<std::pair<uint32_t, uint32_t>> extents;
        int64_t totalBlocks;
        uint32_t extentCount;
    } cases[] = {
        {10, {{5, 2}, {20, 4}}, 6, 2},
        {4, {{5, 2}, {20, 4}}, 4, 2},
        // An empty extent does not end the list.
        {5, {{5, 2}, {0, 0}, {30, 3}}, 5, 2},
    };
    for (const auto& c : cases) {
        const Bytes raw = ForkData(c.stored * 512, c.stored, c.extents);
        THFSForkData fork(&volume, raw.data());
        EXPECT_EQ(fork.totalBlocks, c.totalBlocks) << c.stored;
        ASSERT_EQ(fork.extents.count(), c.extentCount);
        EXPECT_EQ(fork.extents.get(c.extentCount - 1).startBlock, c.extents.back().first);
    }
}

// A logical size beyond the blocks the record declares (or its first
// extents cover), or beyond the volume's blocks, is cut to them.
TEST_F(HandMadeTree, ForkSizesBeyondTheirBlocksAreCut) {
    volume.allocBlocks = 40;
    const struct {
        uint64_t logicalSize;
        uint32_t declared;
        std::vector<std::pair<uint32_t, uint32_t>> extents;
        int64_t size;
    } cases[] = {
        {6 * 512 - 7, 6, {{5, 2}, {20, 4}}, 6 * 512 - 7},
        {uint64_t{281} << 40, 6, {{5, 2}, {20, 4}}, 6 * 512},
        // More blocks declared than the first extents cover: the rest lies
        // in the overflow file, and counts.
        {20 * 512, 20, {{5, 2}, {20, 4}}, 20 * 512},
        {uint64_t{1} << 40, 1000, {{5, 2}}, 40 * 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logicalSize);
        const Bytes raw = ForkData(c.logicalSize, c.declared, c.extents);
        THFSForkData fork(&volume, raw.data());
        EXPECT_EQ(fork.boundSize(77), c.size != static_cast<int64_t>(c.logicalSize));
        EXPECT_EQ(fork.logicalSize, c.size);
    }
}

TEST_F(HandMadeTree, ForkOffsetsMapIntoTheirExtent) {
    const Bytes raw = ForkData(6 * 512, 6, {{5, 2}, {20, 4}});
    THFSForkData fork(&volume, raw.data());
    int64_t volumeOffset = 0;
    int64_t length = 0;
    // File block 3 is the second block of the second extent.
    ASSERT_TRUE(fork.getVolumeOfs(volumeOffset, length, 3 * 512 + 10));
    EXPECT_EQ(volumeOffset, 21 * 512 + 10);
    EXPECT_EQ(volumeOffset + length, 24 * 512);
    ASSERT_TRUE(fork.getVolumeOfs(volumeOffset, length, 0));
    EXPECT_EQ(volumeOffset, 5 * 512);
    EXPECT_EQ(length, 2 * 512);
    EXPECT_FALSE(fork.getVolumeOfs(volumeOffset, length, 6 * 512));

    THFSForkData orphan;
    EXPECT_FALSE(orphan.getVolumeOfs(volumeOffset, length, 0));
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, "incorrect vol.allocBlockSize (0)"));
}

TEST(HfsNames, UnicodeNamesAreBoundedByTheKey) {
    // "ABCDE" with a count of 5, read through 6 bytes: count and 2 units.
    const uint8_t name[] = {0, 5, 0, 'A', 0, 'B', 0, 'C', 0, 'D', 0, 'E'};
    std::string out;
    kv::HFSUniStr255ToUTF8(name, 6, out);
    EXPECT_EQ(out, "AB");
    kv::HFSUniStr255ToUTF8(name, sizeof(name), out);
    EXPECT_EQ(out, "ABCDE");
    kv::HFSUniStr255ToUTF8(name, 1, out);
    EXPECT_EQ(out, "");
}

// ---- Splitting nodes ----------------------------------------------------------------

TEST_F(HandMadeTree, DamagedNodesYieldOnlyTheRecordsBeforeTheDamage) {
    const struct {
        const char* what;
        int patch;  // 0 none, 1 offset into the table, 2 key past the end, 3 count 65535
        uint32_t records;
    } cases[] = {
        {"intact", 0, 3},
        {"record offset inside the offset table", 1, 1},
        {"key running past the node", 2, 1},
        {"65535 records", 3, 0},
    };
    for (const auto& c : cases) {
        Bytes node = Node(-1, 0, {LeafRecord(5, 0), LeafRecord(5, 8), LeafRecord(6, 0)});
        const uint8_t* secondOffset = node.data() + kNodeSize - 4;
        const size_t second = kv::GetBE16(secondOffset);
        if (c.patch == 1) {
            PutBE16(node.data() + kNodeSize - 4, kNodeSize - 6);
        } else if (c.patch == 2) {
            PutBE16(node.data() + second, 600);
        } else if (c.patch == 3) {
            PutBE16(node.data() + 10, 0xFFFF);
        }
        putNode(1, node);
        auto tree = makeTree(1);
        THFSBTreeNode cursor(tree.get(), 1);
        EXPECT_EQ(cursor.records.count(), c.records) << c.what;
    }
}

// ---- Searches -----------------------------------------------------------------------

TEST_F(HandMadeTree, HighestRecordBelowTheKeyIsFoundAcrossLeaves) {
    putNode(1, Node(0, 0, {IndexRecord(5, 0, 2), IndexRecord(7, 0, 3)}));
    putNode(2, Node(-1, 3, {LeafRecord(5, 0), LeafRecord(5, 8)}));
    putNode(3, Node(-1, 0, {LeafRecord(7, 0)}));
    auto tree = makeTree(1);

    const struct {
        uint32_t fileID, startBlock;
        bool found;
        uint32_t foundStart;
        uint32_t foundID;
    } cases[] = {
        {5, 0, true, 0, 5},   // exact
        {5, 20, true, 8, 5},  // the last record of leaf 2, whose successor starts above
        {6, 0, true, 8, 5},   // between the leaves
        {7, 3, true, 0, 7},   // inside the last leaf
        {4, 0, false, 0, 0},  // below everything
    };
    for (const auto& c : cases) {
        THFSBTreeNode cursor(tree.get(), 1);
        kv::TExtentsFileComparator key;
        key.setKey(0, c.startBlock, c.fileID);
        key.returnHighest = true;
        TKeyedRecord* record = nullptr;
        ASSERT_EQ(cursor.findLeafRecord(key, record), c.found) << c.fileID << "/" << c.startBlock;
        if (c.found) {
            EXPECT_EQ(record->keyBE32(4), c.foundID);
            EXPECT_EQ(KeyStart(record), c.foundStart);
        }
    }
}

TEST_F(HandMadeTree, LeafWhoseFirstRecordSortsAfterTheKeyAnswersFalse) {
    putNode(3, Node(-1, 0, {LeafRecord(7, 0), LeafRecord(7, 8)}));
    auto tree = makeTree(3);
    THFSBTreeNode cursor(tree.get(), 3);
    kv::TExtentsFileComparator key;
    key.setKey(0, 0, 6);
    key.returnHighest = true;
    TKeyedRecord* record = nullptr;
    EXPECT_FALSE(cursor.findLeafRecord(key, record));
}

TEST_F(HandMadeTree, SearchOverALoopingLeafChainStops) {
    putNode(2, Node(-1, 3, {LeafRecord(5, 0)}));
    putNode(3, Node(-1, 2, {LeafRecord(6, 0)}));
    auto tree = makeTree(2);
    THFSBTreeNode cursor(tree.get(), 2);
    kv::TExtentsFileComparator key;
    key.setKey(0, 0, 9);
    TKeyedRecord* record = nullptr;
    EXPECT_FALSE(cursor.findLeafRecord(key, record));
    EXPECT_TRUE(log.sink().Has(TLogLevel::WARNING,
                               "findLeafRecord - node 2 was visited before, B-tree loop"));
}

// An index node that names itself as a child hides every record below it
// from a search through the index. The leaves still hold them, chained from
// the header's first leaf: the searches read them there, and the volume
// tells the user once. Without a readable first leaf nothing is found and
// the reason says why.
TEST_F(HandMadeTree, IndexLeadingBackIntoItselfIsReadAlongTheLeafChain) {
    const struct {
        const char* what;
        uint32_t firstLeaf;
        std::vector<uint32_t> found;  // of the files 5, 6, 7 and 9, in that order
        std::string reason;
    } cases[] = {
        {"first leaf intact", 2, {5, 6, 7}, "it holds no record of the root folder"},
        {"no first leaf",
         0,
         {},
         "its index loops at node 1 and its leaf chain cannot be read from node 0"},
        {"first leaf is the index",
         1,
         {},
         "its index loops at node 1 and its leaf chain cannot be read from node 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        putNode(1, Node(0, 0, {IndexRecord(5, 0, 1), IndexRecord(6, 0, 3)}));
        putNode(2, Node(-1, 3, {LeafRecord(5, 0), LeafRecord(5, 8)}));
        putNode(3, Node(-1, 0, {LeafRecord(6, 0), LeafRecord(7, 0)}));
        THFSVolume own{&disk, nullptr};
        auto tree = makeTree(1, c.firstLeaf);
        tree->forkData->volume = &own;
        std::vector<uint32_t> found;
        for (const uint32_t id : {5u, 6u, 7u, 9u}) {
            THFSBTreeNode cursor(tree.get(), 1);
            kv::TExtentsFileComparator key;
            key.setKey(0, 0, id);
            TKeyedRecord* record = nullptr;
            if (cursor.findLeafRecord(key, record)) {
                found.push_back(record->keyBE32(4));
            }
        }
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(tree->indexLoopNode(), 1);
        EXPECT_EQ(tree->unreadableReason(true), c.reason);
        const std::vector<kv::TVolumeNotice> told = own.notices();
        if (c.found.empty()) {
            EXPECT_TRUE(told.empty());
        } else {
            ASSERT_EQ(told.size(), 1u);
            EXPECT_FALSE(told[0].error);
            EXPECT_EQ(told[0].text,
                      "the extents overflow file's index loops at node 1; its leaves were read in "
                      "order");
        }
    }
}

TEST_F(HandMadeTree, PassingTheFoundRecordBackContinuesAfterIt) {
    putNode(2, Node(-1, 3, {LeafRecord(5, 0), LeafRecord(5, 8)}));
    putNode(3, Node(-1, 0, {LeafRecord(5, 16), LeafRecord(6, 0)}));
    auto tree = makeTree(2);
    THFSBTreeNode cursor(tree.get(), 2);
    // Equal for every record of file 5, whatever the start block.
    class TFileOnly : public kv::TKeyedRecordComparator {
    public:
        TFileOnly() : TKeyedRecordComparator("TFileOnly") {}
        int32_t compare(const TKeyedRecord& r) override {
            const int64_t id = r.keyBE32(4);
            return id == 5 ? 0 : (5 > id ? 1 : -1);
        }
        void dump() override {}
    } key;
    std::vector<uint32_t> starts;
    TKeyedRecord* record = nullptr;
    while (cursor.findLeafRecord(key, record)) {
        starts.push_back(KeyStart(record));
    }
    EXPECT_EQ(starts, (std::vector<uint32_t>{0, 8, 16}));
}

// A leaf whose forward link points back to itself or an earlier leaf: the
// searches that step through the matching records of one listing end at the
// link instead of handing the same records out again and again.
TEST_F(HandMadeTree, ContinuedSearchesEndAtALinkBack) {
    class TFileOnly : public kv::TKeyedRecordComparator {
    public:
        TFileOnly() : TKeyedRecordComparator("TFileOnly") {}
        int32_t compare(const TKeyedRecord& r) override {
            const int64_t id = r.keyBE32(4);
            return id == 5 ? 0 : (5 > id ? 1 : -1);
        }
        void dump() override {}
    };
    const struct {
        const char* what;
        uint32_t secondLink;  // the forward link of the second leaf (node 3)
        uint32_t firstLink;   // of the first (node 2)
        std::vector<uint32_t> starts;
    } cases[] = {
        {"back to the first leaf", 2, 3, {0, 8, 16}},
        {"to itself", 3, 3, {0, 8, 16}},
        {"first leaf to itself", 0, 2, {0, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        putNode(2, Node(-1, c.firstLink, {LeafRecord(5, 0), LeafRecord(5, 8)}));
        putNode(3, Node(-1, c.secondLink, {LeafRecord(5, 16)}));
        auto tree = makeTree(2);
        THFSBTreeNode cursor(tree.get(), 2);
        TFileOnly key;
        std::vector<uint32_t> starts;
        TKeyedRecord* record = nullptr;
        // Bounded here so that the loop, if it came back, fails the test.
        while (starts.size() < 50 && cursor.findLeafRecord(key, record)) {
            starts.push_back(KeyStart(record));
        }
        EXPECT_EQ(starts, c.starts);
    }
    EXPECT_EQ(log.sink().Count(TLogLevel::WARNING, "was visited before, B-tree loop"), 3);
}

// A leaf whose forward link ends before the tree's last leaf, in a tree
// whose index cannot tell the next leaf either (one of its children is no
// index or leaf node): the search ends there and the cursor names the leaf,
// so that the folder is named.
TEST_F(HandMadeTree, LeafChainEndingEarlyWithoutAnIndexNamesTheLeaf) {
    putNode(1, Node(0, 0, {IndexRecord(5, 0, 2), IndexRecord(6, 0, 4)}));
    putNode(2, Node(-1, 0, {LeafRecord(5, 0), LeafRecord(5, 8)}));
    putNode(3, Node(-1, 0, {LeafRecord(5, 16)}));
    putNode(4, Node(1, 0, {}));
    auto tree = makeTree(1, 2);
    tree->header.lastLeafNode = 3;
    class TFileOnly : public kv::TKeyedRecordComparator {
    public:
        TFileOnly() : TKeyedRecordComparator("TFileOnly") {}
        int32_t compare(const TKeyedRecord& r) override {
            const int64_t id = r.keyBE32(4);
            return id == 5 ? 0 : (5 > id ? 1 : -1);
        }
        void dump() override {}
    } key;
    THFSBTreeNode cursor(tree.get(), 1);
    std::vector<uint32_t> starts;
    TKeyedRecord* record = nullptr;
    while (starts.size() < 10 && cursor.findLeafRecord(key, record)) {
        starts.push_back(KeyStart(record));
    }
    EXPECT_EQ(starts, (std::vector<uint32_t>{0, 8}));
    EXPECT_EQ(cursor.unreadNode(), 2);
}

// ---- Allocation bitmap --------------------------------------------------------------

TEST_F(HandMadeTree, AllocationBitmapIsReadMostSignificantBitFirst) {
    volume.allocationBitmap = std::make_unique<uint8_t[]>(100);
    volume.allocationBitmapSize = 100;
    volume.allocationBitmap[0] = 0x80;
    volume.allocationBitmap[99] = 0x01;
    EXPECT_TRUE(volume.isAllocationBlockUsed(0));
    EXPECT_FALSE(volume.isAllocationBlockUsed(1));
    EXPECT_TRUE(volume.isAllocationBlockUsed(799));
    EXPECT_FALSE(volume.isAllocationBlockUsed(798));
    EXPECT_FALSE(volume.isAllocationBlockUsed(800));
    EXPECT_TRUE(
        log.sink().Has(TLogLevel::DEBUG, "isAllocationBlockUsed error: index out of range!"));
}
