// The HFS+ analyser in the engine's scans: lost partitions from primary
// volume headers, a volume found through its alternate header when the
// primary one is gone, the catalog rebuilt from the leaf nodes met on the
// disk, and damaged or hostile headers and nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "disks/disks.h"
#include "disks/imagedisk.h"
#include "engine/recovery.h"
#include "engine/recoverymounter.h"
#include "foundation/byteorder.h"
#include "fs/hfsplus/hfsanalyser.h"
#include "fs/hfsplus/support_hfs.h"
#include "support/items.h"
#include "support/logcapture.h"
#include "support/lostpartitions.h"
#include "support/tempdir.h"

using namespace kv;
using namespace kvtest;

namespace {

constexpr const char* kVolumeName = "KvHfsTest";
// Where lostdisks.sh puts the HFS+ partition.
constexpr int64_t kPartitionSector = 2048;

// An engine with the HFS+ reader and analyser only, scanning on the test's
// thread.
class THFSScan {
public:
    THFSScan() { registerHFSFileSystem(); }

    void run(TDisk* disk, TScanType type) {
        ASSERT_TRUE(engine.setDisk(disk));
        engine.FScanType = type;
        engine.FFileSystems = fileSystemBit(fsHFS);
        engine.doScan();
    }

    TFileSystemRegistrySnapshot registry;
    TRecovery engine;
};

int64_t PartitionLength() {
    std::istringstream in(FixtureText("hfsplus", "main.partition"));
    int64_t offset = 0, length = 0;
    in >> offset >> length;
    return length;
}

// The catalog nodes of a volume at volumeOfs in image, found through its
// alternate header: byte offset of each node by number.
std::vector<int64_t> CatalogNodes(const std::vector<uint8_t>& image, int64_t volumeOfs,
                                  int64_t volumeLength) {
    const uint8_t* header = image.data() + volumeOfs + volumeLength - 1024;
    const int64_t blockSize = GetBE32(header + 40);
    const int64_t start = volumeOfs + int64_t{GetBE32(header + 272 + 16)} * blockSize;
    const int64_t bytes = static_cast<int64_t>(GetBE64(header + 272));
    const int64_t nodeSize = GetBE16(image.data() + start + 14 + 18);
    std::vector<int64_t> nodes;
    for (int64_t at = start; at < start + bytes; at += nodeSize) {
        nodes.push_back(at);
    }
    return nodes;
}

// A catalog leaf node made by hand: folder and file records of ASCII names.
class TLeafNode {
public:
    explicit TLeafNode(uint32_t size) : bytes(size, 0) { bytes[8] = 0xFF; }

    void folder(uint32_t parentID, const std::string& name, uint32_t folderID) {
        std::vector<uint8_t> data(88, 0);
        PutBE16(data.data(), 1);
        PutBE32(data.data() + 8, folderID);
        add(parentID, name, data);
    }
    void file(uint32_t parentID, const std::string& name, uint32_t fileID) {
        std::vector<uint8_t> data(248, 0);
        PutBE16(data.data(), 2);
        PutBE32(data.data() + 8, fileID);
        add(parentID, name, data);
    }

    std::vector<uint8_t> bytes;

private:
    void add(uint32_t parentID, const std::string& name, const std::vector<uint8_t>& data) {
        const uint16_t index = GetBE16(bytes.data() + 10);
        uint8_t* p = bytes.data() + next_;
        PutBE16(p, static_cast<uint16_t>(6 + 2 * name.size()));
        PutBE32(p + 2, parentID);
        PutBE16(p + 6, static_cast<uint16_t>(name.size()));
        for (size_t i = 0; i < name.size(); ++i) {
            PutBE16(p + 8 + 2 * i, static_cast<uint8_t>(name[i]));
        }
        // A record that runs into the offset table is cut there.
        const size_t table = bytes.size() - 2 * (index + 1);
        const size_t at = next_ + 8 + 2 * name.size();
        std::copy_n(data.begin(), std::min(data.size(), table - at), bytes.begin() + at);
        PutBE16(bytes.data() + bytes.size() - 2 * (index + 1), static_cast<uint16_t>(next_));
        PutBE16(bytes.data() + 10, static_cast<uint16_t>(index + 1));
        next_ += static_cast<uint32_t>(8 + 2 * name.size() + data.size());
    }

    uint32_t next_ = 14;
};

// The rebuilt tree of a volume: every file with its size and MD5, read
// through the volume.
std::map<std::string, std::string> RebuiltFiles(TVolume* volume) {
    TListing listing;
    WalkTree(volume->getRootItem(), "", listing);
    EXPECT_EQ(listing.duplicates, 0);
    return Summarise(listing);
}

}  // namespace

// The MBR entry of the HFS+ partition at sector 2048 was zeroed.
TEST(HfsScan, LostVolumesScanAddsThePartitionOfTheZeroedEntry) {
    TTempDir dir;
    const std::string path = UnpackFixture("hfsplus", "mbrlost.img", dir);
    ASSERT_FALSE(path.empty());
    TImageDisk disk(path);
    TLogCapture log(TLogLevel::INFO);
    THFSScan scan;
    scan.run(&disk, scanLostVolumes);

    // The alternate header at the volume's end adds nothing.
    const auto lost = LostPartitions(disk);
    ASSERT_EQ(lost.size(), 1u);
    TPartition* p = lost.begin()->second;
    EXPECT_EQ(p->firstBlock, kPartitionSector);
    EXPECT_EQ(p->lastBlock, kPartitionSector + PartitionLength() / 512 - 1);
    EXPECT_EQ(p->getName(), kVolumeName);
    EXPECT_TRUE(log.sink().HasAny("adding lost volume at block: 2050"));
    EXPECT_EQ(scan.engine.getStatistic()->TotalVolumesFound, 1);

    // The partition mounts as the volume it stands for, with every file.
    TPartition part("p", &disk, p->firstBlock, p->lastBlock);
    THFSVolume volume(&part, nullptr);
    ASSERT_TRUE(volume.mount(true));
    EXPECT_EQ(volume.getName(), kVolumeName);
    EXPECT_EQ(RebuiltFiles(&volume), Summarise(ReadTreeManifest()));
}

// The primary volume header and the MBR entry are both gone: the alternate
// header at the volume's end gives the volume at its real start, once, and
// the partition mounts through that header.
TEST(HfsScan, LostVolumesScanFindsTheVolumeOfAnAlternateHeader) {
    TTempDir dir;
    std::vector<uint8_t> image = ReadWholeFile(UnpackFixture("hfsplus", "althdr.img", dir));
    ASSERT_FALSE(image.empty());
    std::fill(image.begin() + 446, image.begin() + 510, 0);  // the partition entries
    auto disk = MemDiskFrom(image);
    TLogCapture log(TLogLevel::INFO);
    THFSScan scan;
    scan.run(disk.get(), scanLostVolumes);

    const auto lost = LostPartitions(*disk);
    ASSERT_EQ(lost.size(), 1u);
    TPartition* p = lost.begin()->second;
    EXPECT_EQ(p->firstBlock, kPartitionSector);
    EXPECT_EQ(p->lastBlock, kPartitionSector + PartitionLength() / 512 - 1);
    EXPECT_EQ(p->getName(), kVolumeName);
    EXPECT_TRUE(log.sink().HasAny("the primary header of the volume at 1048576 is gone"));

    TPartition part("p", disk.get(), p->firstBlock, p->lastBlock);
    THFSVolume volume(&part, nullptr);
    ASSERT_TRUE(volume.mount(true));
    EXPECT_TRUE(log.sink().Has(TLogLevel::WARNING, "mounted with the alternate header"));
    EXPECT_EQ(volume.getName(), kVolumeName);
    EXPECT_EQ(RebuiltFiles(&volume), Summarise(ReadTreeManifest()));
}

// On a disk of blocks larger than 1024 bytes (here 2048, as an optical disc
// or an ISO image is read) the primary header of a volume that starts on a
// block lies 1024 bytes into that block.
TEST(HfsScan, LostVolumesScanFindsTheHeaderInsideALargeBlock) {
    TTempDir dir;
    std::vector<uint8_t> image = ReadWholeFile(UnpackFixture("hfsplus", "mbrlost.img", dir));
    ASSERT_FALSE(image.empty());
    constexpr uint32_t kBlock = 2048;
    image.resize((image.size() + kBlock - 1) / kBlock * kBlock);
    TMemDisk disk(image.size() / kBlock, kBlock);
    disk.data = image;
    THFSScan scan;
    scan.run(&disk, scanLostVolumes);

    const auto lost = LostPartitions(disk);
    ASSERT_EQ(lost.size(), 1u);
    TPartition* p = lost.begin()->second;
    EXPECT_EQ(p->firstBlock, kPartitionSector * 512 / kBlock);
    EXPECT_EQ(p->lastBlock, p->firstBlock + (PartitionLength() + kBlock - 1) / kBlock - 1);
    EXPECT_EQ(p->getName(), kVolumeName);
    scan.engine.setDisk(nullptr);

    THFSVolume volume(p, nullptr);
    ASSERT_TRUE(p->open(false));
    ASSERT_TRUE(volume.mount(true));
    EXPECT_EQ(RebuiltFiles(&volume), Summarise(ReadTreeManifest()));
    p->close();
}

// Moved 1024 bytes on, the volume starts in the middle of a 2048-byte block:
// its header is found but no partition can show it.
TEST(HfsScan, VolumeStartingInsideADiskBlockGivesNoPartition) {
    TTempDir dir;
    std::vector<uint8_t> image = ReadWholeFile(UnpackFixture("hfsplus", "mbrlost.img", dir));
    ASSERT_FALSE(image.empty());
    image.insert(image.begin(), 1024, 0);
    image.resize((image.size() + 2047) / 2048 * 2048);
    TMemDisk disk(image.size() / 2048, 2048);
    disk.data = image;
    TLogCapture log(TLogLevel::INFO);
    THFSScan scan;
    scan.run(&disk, scanLostVolumes);
    EXPECT_TRUE(LostPartitions(disk).empty());
    EXPECT_TRUE(log.sink().HasAny(
        Format("volume at byte %d does not start on a disk block", kPartitionSector * 512 + 1024)));
}

// A catalog whose header gives a node size that is not a power of two: no
// node can be read, so the header is not taken for a volume's.
TEST(HfsScan, CatalogNodeSizeThatIsNoPowerOfTwoGivesNoPartition) {
    TTempDir dir;
    std::vector<uint8_t> image = ReadWholeFile(UnpackFixture("hfsplus", "mbrlost.img", dir));
    ASSERT_FALSE(image.empty());
    const int64_t header = CatalogNodes(image, kPartitionSector * 512, PartitionLength()).at(0);
    PutBE16(image.data() + header + 14 + 18, 3000);
    auto disk = MemDiskFrom(image);
    TLogCapture log(TLogLevel::DEBUG);
    THFSScan scan;
    scan.run(disk.get(), scanLostVolumes);
    EXPECT_TRUE(LostPartitions(*disk).empty());
    EXPECT_TRUE(log.sink().HasAny("read error: invalid nodeSize (3000)!"));
}

// The primary volume header was zeroed: the scan meets the catalog's leaf
// nodes first and the alternate header at the volume's end, which opens the
// volume that the items go to.
TEST(HfsScan, LostFilesScanFindsTheVolumeThroughItsAlternateHeader) {
    TTempDir dir;
    const std::string path = UnpackFixture("hfsplus", "althdr.img", dir);
    ASSERT_FALSE(path.empty());
    TImageDisk disk(path);
    TLogCapture log(TLogLevel::INFO);
    THFSScan scan;
    scan.run(&disk, scanLostFiles);

    EXPECT_TRUE(log.sink().HasAny("it is an alternate volume header"));
    ASSERT_EQ(scan.engine.getVolumeCount(), 1u);
    auto* volume = dynamic_cast<THFSVolume*>(scan.engine.getVolume(0));
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->getDiskOffset(), kPartitionSector * 512);
    EXPECT_EQ(volume->volumeHeaderOfs, PartitionLength() - 1024);
    EXPECT_EQ(volume->getName(), kVolumeName);
    ASSERT_NE(volume->getRootItem(), nullptr);
    EXPECT_EQ(volume->getRootItem()->getParent(), scan.engine.getRootItem());

    // Every file back at its path, byte-exact, as lost items (also
    // "Grüße.txt", to which xorriso gave 16, the first catalog node ID of a
    // file); nothing is left without its folder.
    EXPECT_EQ(RebuiltFiles(volume), Summarise(ReadTreeManifest()));
    std::map<std::string, TVolumeItem*> tree;
    CollectTree(volume->getRootItem(), "", tree);
    EXPECT_EQ(tree.count("OrphanedFolders"), 0u);
    ASSERT_EQ(tree.count("nested/level1/level2/level3/deep.txt"), 1u);
    TVolumeItem* deep = tree.at("nested/level1/level2/level3/deep.txt");
    EXPECT_TRUE(deep->isLost());
    EXPECT_EQ(deep->getVolume(), volume);
    EXPECT_EQ(deep->getDateLastWrite(),
              ReadTreeManifest().at("nested/level1/level2/level3/deep.txt").mtime);
    EXPECT_EQ(scan.engine.getStatistic()->TotalVolumesFound, 1);
    EXPECT_EQ(scan.engine.getStatistic()->TotalFilesFound, 311);
}

// Forward links of the catalog's leaves that loop (all to the first leaf,
// or each to itself) do not matter to the scan: it reads nodes in disk
// order and never follows them, and the volume still mounts.
TEST(HfsScan, LoopingLeafLinksDoNotStopTheRebuild) {
    TTempDir dir;
    const std::vector<uint8_t> intact = ReadWholeFile(UnpackFixture("hfsplus", "althdr.img", dir));
    ASSERT_FALSE(intact.empty());
    const int64_t volumeOfs = kPartitionSector * 512;
    const std::vector<int64_t> nodes = CatalogNodes(intact, volumeOfs, PartitionLength());
    for (const bool toSelf : {false, true}) {
        SCOPED_TRACE(toSelf ? "each leaf to itself" : "every leaf to the first");
        std::vector<uint8_t> image = intact;
        int leaves = 0;
        for (size_t n = 1; n < nodes.size(); ++n) {
            if (static_cast<int8_t>(image[nodes[n] + 8]) == -1) {
                PutBE32(image.data() + nodes[n], toSelf ? static_cast<uint32_t>(n) : 2);
                ++leaves;
            }
        }
        ASSERT_GT(leaves, 10);
        auto disk = MemDiskFrom(image);
        THFSScan scan;
        scan.run(disk.get(), scanLostFiles);
        ASSERT_EQ(scan.engine.getVolumeCount(), 1u);
        EXPECT_EQ(RebuiltFiles(scan.engine.getVolume(0)), Summarise(ReadTreeManifest()));
    }
}

// Records of hand-made leaf nodes after a volume whose alternate header was
// zeroed, so that the volume stays current to the scan's end.
TEST(HfsScan, FoundRecordsArePlacedUnderTheirFoldersOrOrphaned) {
    TTempDir dir;
    const std::vector<uint8_t> iso = ReadWholeFile(UnpackFixture("hfsplus", "main.iso", dir));
    ASSERT_FALSE(iso.empty());
    std::istringstream in(FixtureText("hfsplus", "main.partition"));
    int64_t offset = 0, length = 0;
    in >> offset >> length;
    std::vector<uint8_t> image(iso.begin() + offset, iso.begin() + offset + length);
    std::fill_n(image.end() - 1024, 512, 0);

    TLeafNode node(4096);
    node.folder(101, "loopA", 100);  // parent and child of each other
    node.folder(100, "loopB", 101);
    node.file(100, "inA.txt", 400);
    node.file(555, "orph1.txt", 200);  // parent never found
    node.file(555, "orph2.txt", 201);
    node.file(2, "dup.txt", 300);
    node.folder(2, "reserved", 15);  // catalog node IDs up to 15 are no items
    node.file(2, "five.txt", 5);
    // Two copies of the node: the second makes no item.
    for (int copy = 0; copy < 2; ++copy) {
        image.insert(image.end(), node.bytes.begin(), node.bytes.end());
    }
    image.resize(image.size() + 4096, 0);
    auto disk = MemDiskFrom(image);
    TLogCapture log(TLogLevel::INFO);
    THFSScan scan;
    scan.run(disk.get(), scanLostFiles);

    ASSERT_EQ(scan.engine.getVolumeCount(), 1u);
    std::map<std::string, TVolumeItem*> tree;
    CollectTree(scan.engine.getVolume(0)->getRootItem(), "", tree);
    for (const char* shown :
         {"loopB/loopA/inA.txt", "OrphanedFolders/CNID 555/orph1.txt",
          "OrphanedFolders/CNID 555/orph2.txt", "dup.txt", "readme.txt", "many/file299.txt"}) {
        EXPECT_EQ(tree.count(shown), 1u) << shown;
    }
    for (const char* absent : {"reserved", "five.txt", "dup_0001.txt", "loopA"}) {
        EXPECT_EQ(tree.count(absent), 0u) << absent;
    }
    // The second file of parent 555 finds the placeholder folder the first
    // one made, as if its folder had been found.
    EXPECT_TRUE(log.sink().HasAny("orphanedItemCount:    1"));
}

// Leaf nodes without any volume header: their items are dropped, and freed.
// A file record that runs past its node makes no item.
TEST(HfsScan, ItemsWithoutAVolumeHeaderAreDropped) {
    TLeafNode node(512);
    node.file(2, "alone.txt", 100);
    node.file(2, "cut.txt", 101);
    std::vector<uint8_t> image(64 * 1024, 0);
    std::copy(node.bytes.begin(), node.bytes.end(), image.begin() + 8192);
    auto disk = MemDiskFrom(image);
    TLogCapture log(TLogLevel::INFO);
    THFSScan scan;
    scan.run(disk.get(), scanLostFiles);
    EXPECT_EQ(scan.engine.getVolumeCount(), 0u);
    EXPECT_TRUE(
        log.sink().Has(TLogLevel::WARNING, "cannot assign 1 items (no volume header found!)"));
    EXPECT_EQ(scan.engine.getStatistic()->TotalFilesFound, 1);
}

namespace {

// An analyser on an engine that has a disk of zeros.
class HfsAnalyserUnit : public ::testing::Test {
protected:
    HfsAnalyserUnit() : disk(MemDiskFrom(std::vector<uint8_t>(1 << 20, 0))) {
        engine.setDisk(disk.get());
        engine.FScanType = scanLostFiles;
    }

    std::unique_ptr<TMemDisk> disk;
    TRecovery engine;
    THFSAnalyser analyser{&engine};
    TLogCapture log{TLogLevel::DEBUG};
};

}  // namespace

// A header whose block size no volume can have costs no trial mount.
TEST_F(HfsAnalyserUnit, HeaderWithAnImpossibleBlockSizeIsRefusedBeforeAnyMount) {
    for (const uint32_t blockSize : {1000u, 0xFFFFFE00u, 256u, 131072u}) {
        SCOPED_TRACE(blockSize);
        std::vector<uint8_t> header(512, 0);
        PutBE16(header.data(), 0x482B);
        PutBE32(header.data() + 40, blockSize);
        PutBE32(header.data() + 44, 0);
        int64_t volOfs = -1, volHdrOfs = -1;
        EXPECT_FALSE(analyser.checkVolumeHeader(header.data(), 512, 4096, volOfs, volHdrOfs));
        EXPECT_FALSE(log.sink().HasAny("potential hfs volume header"));
        EXPECT_FALSE(log.sink().HasAny("Mount HFS Plus volume header"));
    }
}

TEST_F(HfsAnalyserUnit, LeafNodesAreKnownByKindRecordOffsetsAndSize) {
    struct Row {
        const char* what;
        uint32_t nodeSize;  // where record 0's offset 14 stands: nodeSize - 2
        int8_t kind;
        uint16_t records;
        bool decreasing;  // the second offset below the first
        bool leaf;
    };
    const Row rows[] = {
        {"512-byte leaf", 512, -1, 2, false, true},
        {"8192-byte leaf", 8192, -1, 2, false, true},
        {"index node", 512, 0, 2, false, false},
        {"no records", 512, -1, 0, false, false},
        {"1536 bytes: not a power of two", 1536, -1, 2, false, false},
        {"offsets not increasing", 512, -1, 2, true, false},
        {"larger than the buffer", 65536, -1, 2, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> buffer(32768, 0);
        buffer[8] = static_cast<uint8_t>(r.kind);
        PutBE16(buffer.data() + 10, r.records);
        if (r.nodeSize <= buffer.size()) {
            PutBE16(buffer.data() + r.nodeSize - 2, 14);
            PutBE16(buffer.data() + r.nodeSize - 4, r.decreasing ? 10 : 40);
        }
        uint32_t k = 0;
        EXPECT_EQ(analyser.isLeafNode(buffer.data(), 32768, k), r.leaf);
        if (r.leaf) {
            EXPECT_EQ(k * 512, r.nodeSize);
        }
    }
    EXPECT_TRUE(log.sink().HasAny("leaf node size 1536 is not a power of two: skipped"));
}

TEST(HfsFileKey, NameIDAndParentMakeTheKey) {
    // h = h + h*131 + b over "ab": 97, then 97*132 + 98.
    EXPECT_EQ(HFSFileKey("ab", 0, 0), 97u * 132u + 98u);
    EXPECT_EQ(HFSFileKey("ab", 3, 7), 97u * 132u + 98u + (3ull << 32) + 7u);
    EXPECT_NE(HFSFileKey("ab", 3, 7), HFSFileKey("ba", 3, 7));
}

// An HFSX header 1024 bytes into its volume, whose catalog and bitmap mount.
TEST(HfsAnalyserHeader, HfsxPrimaryHeaderIsFoundWithItsVolumeStart) {
    TTempDir dir;
    const std::vector<uint8_t> hfsx = ReadWholeFile(UnpackFixture("hfsplus", "hfsx.img", dir));
    ASSERT_FALSE(hfsx.empty());
    ASSERT_EQ(GetBE16(hfsx.data() + 1024), 0x4858);
    std::vector<uint8_t> image(65536, 0);
    image.insert(image.end(), hfsx.begin(), hfsx.end());
    auto disk = MemDiskFrom(image);
    TRecovery engine;
    ASSERT_TRUE(engine.setDisk(disk.get()));
    THFSAnalyser analyser(&engine);
    int64_t volOfs = -1, volHdrOfs = -1;
    ASSERT_TRUE(analyser.checkVolumeHeader(image.data() + 65536 + 1024, 512, 65536 + 1024, volOfs,
                                           volHdrOfs));
    EXPECT_EQ(volOfs, 65536);
    EXPECT_EQ(volHdrOfs, 1024);
    // The same bytes one sector later are no header of a volume.
    EXPECT_FALSE(analyser.checkVolumeHeader(image.data() + 65536 + 1024, 512, 65536 + 1536, volOfs,
                                            volHdrOfs));
}
