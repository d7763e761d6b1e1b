// TPartition as a view on its parent, the disk's partition list, and the
// stream over a disk.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "disks/disks.h"
#include "disks/imagedisk.h"
#include "disks/support_disks.h"

using kv::TDiskStream;
using kv::TPartition;
using kv::TSeekOrigin;
using kvtest::PatternByte;
using kvtest::TMemDisk;

namespace {

// Records which read path a stream takes.
class TPathDisk : public TMemDisk {
public:
    using TMemDisk::TMemDisk;
    bool readBlocks(uint32_t count, void* buffer, uint64_t startBlock) override {
        ++blockReads;
        return TMemDisk::readBlocks(count, buffer, startBlock);
    }
    bool read(size_t size, void* buffer, uint64_t byteOffset) override {
        ++byteReads;
        const int before = blockReads;
        const bool r = TMemDisk::read(size, buffer, byteOffset);
        blockReads = before;  // the byte read's own block reads do not count
        return r;
    }
    int blockReads = 0;
    int byteReads = 0;
};

}  // namespace

TEST(PartitionView, MapsItsBlocksOntoTheParent) {
    TMemDisk parent(8192);
    parent.setDevicePath("/dev/sdz");
    parent.setName("Parent");
    TPartition part("Part00", &parent, 2048, 4095);
    EXPECT_EQ(part.getBlockCount(), 2048u);
    EXPECT_EQ(part.getBlockSize(), 512u);
    EXPECT_EQ(part.parentBaseBlock(), 2048);
    EXPECT_EQ(part.parentDisk(), &parent);
    EXPECT_EQ(part.getID(), parent.getID() + "_Partition_Part00_2048_4095_512");
    EXPECT_EQ(kv::getDiskClassName(&part), "TDisk");

    std::vector<uint8_t> buf(2 * 512);
    ASSERT_TRUE(part.readBlocks(1, buf.data(), 0));
    EXPECT_EQ(buf[0], PatternByte(2048, 0));
    EXPECT_EQ(parent.reads.back().start, 2048u);
    // Past the partition's end but inside the parent: the parent's blocks.
    ASSERT_TRUE(part.readBlocks(2, buf.data(), 2048));
    EXPECT_EQ(buf[512], PatternByte(4097, 0));
    EXPECT_FALSE(part.readBlocks(1, buf.data(), 6144));  // past the parent's end
    // The byte read goes through the partition's blocks.
    ASSERT_TRUE(part.read(10, buf.data(), 515));
    EXPECT_EQ(buf[0], PatternByte(2049, 3));

    // Bad blocks and errors are the parent's, in parent block numbers.
    parent.failing = {2050};
    ASSERT_TRUE(part.readBlocks(1, buf.data(), 2));
    EXPECT_EQ(parent.badBlocks()->getCount(), 1);
    EXPECT_EQ(parent.badBlocks()->getEntry(0)->fromBlock, 2050);
    EXPECT_EQ(part.getErrorCounter(), parent.getErrorCounter());
    EXPECT_EQ(part.getErrorCounter(), 1);

    // Writes stay inside the partition.
    std::vector<uint8_t> block(512, 0xAB);
    EXPECT_TRUE(part.writeBlocks(1, block.data(), 2047));
    EXPECT_EQ(parent.data[4095 * 512], 0xAB);
    EXPECT_FALSE(part.writeBlocks(1, block.data(), 2048));
    EXPECT_EQ(parent.data[4096 * 512], PatternByte(4096, 0));
}

TEST(PartitionView, OpensItsParentAndGivesBackOnlyItsOwnOpen) {
    TMemDisk parent(100);
    {
        TPartition part("p", &parent, 10, 19);
        EXPECT_TRUE(part.open(false));
        EXPECT_TRUE(part.open(false));
        EXPECT_EQ(parent.FLockCount(), 1u);  // one open on the parent
        part.close();
        EXPECT_EQ(parent.FLockCount(), 1u);
    }  // destroyed while still open once: its open on the parent goes back
    EXPECT_EQ(parent.FLockCount(), 0u);
    EXPECT_EQ(parent.closes, 1);

    // A partition never opened leaves another user's open alone.
    EXPECT_TRUE(parent.open(false));
    { TPartition unused("q", &parent, 10, 19); }
    EXPECT_EQ(parent.FLockCount(), 1u);
    parent.close();
}

TEST(PartitionView, FreeingAPartitionLeavesTheImageFileOpen) {
    kvtest::TTempDir dir;
    kvtest::WriteFile(dir.file("disk.img"), std::vector<uint8_t>(8192 * 512, 7));
    kv::TImageDisk image(dir.file("disk.img"));
    {
        // One partition in use, one never opened.
        std::unique_ptr<kv::TDisk> used =
            std::make_unique<TPartition>("Part00", &image, 2048, 4095);
        std::unique_ptr<kv::TDisk> idle =
            std::make_unique<TPartition>("Part01", &image, 4096, 8191);
        ASSERT_TRUE(used->open(false));
        EXPECT_EQ(image.FLockCount(), 2u);
        ASSERT_TRUE(image.addPartition(used));
        ASSERT_TRUE(image.addPartition(idle));
    }
    image.clearPartitionList();
    EXPECT_EQ(image.FLockCount(), 1u);  // only the image's own open is left
    std::vector<uint8_t> buf(512);
    EXPECT_TRUE(image.readBlocks(1, buf.data(), 0));
    EXPECT_EQ(buf[0], 7);
}

TEST(PartitionView, ThePartitionListRefusesKnownIdentities) {
    kvtest::TLogCapture log;
    TMemDisk disk(10000);
    disk.setName("d");
    std::unique_ptr<kv::TDisk> b = std::make_unique<TPartition>("B", &disk, 5000, 5999);
    std::unique_ptr<kv::TDisk> a = std::make_unique<TPartition>("A", &disk, 100, 199);
    a->setSystemVolume(true);
    auto* aRaw = a.get();
    ASSERT_TRUE(disk.addPartition(b));
    ASSERT_TRUE(disk.addPartition(a));
    EXPECT_EQ(a, nullptr);  // the list owns it now
    EXPECT_FALSE(aRaw->isWholePhysicalDisk());
    EXPECT_TRUE(disk.isSystemVolume());

    std::unique_ptr<kv::TDisk> again = std::make_unique<TPartition>("A", &disk, 100, 199);
    EXPECT_FALSE(disk.addPartition(again));
    ASSERT_NE(again, nullptr);  // refused: the caller keeps it
    EXPECT_TRUE(log.sink().Has(kv::TLogLevel::WARNING,
                               "addPartition - partition already in list ID=" + again->getID()));
    EXPECT_EQ(disk.getPartitionCount(), 2);
    EXPECT_EQ(disk.findPartitionByID(aRaw->getID()), aRaw);
    EXPECT_EQ(disk.findPartitionByID("nothing"), nullptr);

    disk.sortPartitionList();
    EXPECT_EQ(disk.getPartition(0), aRaw);
    EXPECT_TRUE(log.sink().Has(kv::TLogLevel::INFO, "TDisk.sortPartitionList"));
    EXPECT_THROW(disk.getPartition(2), kv::EBadIndex);
    disk.clearPartitionList();
    EXPECT_EQ(disk.getPartitionCount(), 0);
    EXPECT_TRUE(log.sink().Has(kv::TLogLevel::INFO, "TDisk.clearPartitionList"));
}

TEST(DiskStream, RoutesReadsAndClampsPositions) {
    TPathDisk disk(16);
    {
        TDiskStream stream(&disk);
        EXPECT_EQ(disk.FLockCount(), 1u);
        EXPECT_EQ(stream.Size(), 8192);
        std::vector<uint8_t> buf(2048, 0x55);

        // Aligned position and size: the block read.
        ASSERT_EQ(stream.Seek(512, TSeekOrigin::soBeginning), 512);
        EXPECT_EQ(stream.Read(buf.data(), 1024), 1024);
        EXPECT_EQ(disk.blockReads, 1);
        EXPECT_EQ(disk.byteReads, 0);
        EXPECT_EQ(buf[0], PatternByte(1, 0));
        EXPECT_EQ(stream.Position(), 1536);

        // Unaligned: the byte read.
        stream.Seek(10, TSeekOrigin::soBeginning);
        EXPECT_EQ(stream.Read(buf.data(), 100), 100);
        EXPECT_EQ(disk.byteReads, 1);
        EXPECT_EQ(buf[0], PatternByte(0, 10));

        // Near the end only the bytes up to the end; at the end nothing.
        EXPECT_EQ(stream.Seek(-100, TSeekOrigin::soEnd), 8092);
        EXPECT_EQ(stream.Read(buf.data(), 1000), 100);
        EXPECT_EQ(buf[99], PatternByte(15, 511));
        EXPECT_EQ(stream.Read(buf.data(), 10), 0);
        EXPECT_EQ(stream.Read(buf.data(), 0), 0);

        // Seeking to the size is allowed, beyond it or below 0 is not.
        EXPECT_EQ(stream.Seek(0, TSeekOrigin::soEnd), 8192);
        EXPECT_EQ(stream.Seek(1, TSeekOrigin::soEnd), -1);
        EXPECT_EQ(stream.Position(), 8192);
        EXPECT_EQ(stream.Seek(-8193, TSeekOrigin::soCurrent), -1);
        EXPECT_EQ(stream.Seek(-192, TSeekOrigin::soCurrent), 8000);
        EXPECT_EQ(stream.Write(buf.data(), 10), 0);

        // A failing read gives 0 and leaves the position.
        disk.failing = {3};
        disk.setReadCredit(0);
        stream.Seek(1500, TSeekOrigin::soBeginning);
        EXPECT_EQ(stream.Read(buf.data(), 200), 0);
        EXPECT_EQ(stream.Position(), 1500);
    }
    EXPECT_EQ(disk.FLockCount(), 0u);
}

TEST(DiskStream, LargeUnalignedReadsAreNotMistakenForTheEnd) {
    TMemDisk disk(40000);  // about 19.5 MiB
    TDiskStream stream(&disk);
    std::vector<uint8_t> buf(9 * 1024 * 1024 + 3);
    stream.Seek(7, TSeekOrigin::soBeginning);
    ASSERT_EQ(stream.Read(buf.data(), static_cast<int64_t>(buf.size())),
              static_cast<int64_t>(buf.size()));
    const size_t last = buf.size() - 1;
    EXPECT_EQ(buf[last], PatternByte((7 + last) / 512, (7 + last) % 512));
}
