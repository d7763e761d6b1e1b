// The block-map blocks of ext2/3 files among their carved data: a file
// written in one run on a volume of 1 KiB blocks, its indirect block after
// its 12th block, its double indirect block and that one's first indirect
// block after 12 + 256 blocks, and files where no such block lies where the
// layout puts one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "carving/blockmapindex.h"
#include "carving/datastream.h"
#include "carving/indirectblocks.h"
#include "disks/disks.h"
#include "disks/support_disks.h"
#include "foundation/byteorder.h"

using namespace kv;
using namespace kvtest;

namespace test_indirectblocks {

namespace {

constexpr int64_t kBlock = 1024;
constexpr int64_t kPerBlock = kBlock / 4;

// A volume of 1 KiB blocks at byte 0 of a memory disk.
class BlockMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        cache_ = std::make_unique<TCachedDisk>(&disk_, 65536, 0);
        ASSERT_TRUE(cache_->open(false));
        diskStream_ = std::make_unique<TDiskDataStream>(cache_.get());
        stream_ = std::make_unique<TComfortDataStream>(diskStream_.get());
        std::fill(disk_.data.begin(), disk_.data.end(), 0x5A);
    }
    // Block number at: a list of count block numbers from first on.
    void List(int64_t at, int64_t first, int64_t count, int64_t step = 1) {
        uint8_t* block = disk_.data.data() + at * kBlock;
        std::fill(block, block + kBlock, 0);
        for (int64_t i = 0; i < count; ++i) {
            PutLE32(block + 4 * i, static_cast<uint32_t>(first + i * step));
        }
    }
    std::vector<TDiskRun> Runs(int64_t start, int64_t stop, bool span) {
        return Layout(start, stop, span).runs;
    }
    TFileLayout Layout(int64_t start, int64_t stop, bool span, int64_t blocksPerGroup = 0) {
        return Layout(start, stop, span, TBlockMapGeometry{0, kBlock, 0, blocksPerGroup});
    }
    TFileLayout Layout(int64_t start, int64_t stop, bool span, const TBlockMapGeometry& geometry) {
        cache_->invalidate();
        return carvedFileLayout(*stream_, geometry, start, stop, span);
    }
    // Sets block at to the block numbers given (the rest zeros).
    void Entries(int64_t at, const std::vector<int64_t>& numbers) {
        uint8_t* block = disk_.data.data() + at * kBlock;
        std::fill(block, block + kBlock, 0);
        for (size_t i = 0; i < numbers.size(); ++i) {
            PutLE32(block + 4 * i, static_cast<uint32_t>(numbers[i]));
        }
    }
    static std::vector<int64_t> Range(int64_t first, int64_t count) {
        std::vector<int64_t> numbers;
        for (int64_t i = 0; i < count; ++i) {
            numbers.push_back(first + i);
        }
        return numbers;
    }

    TMemDisk disk_{2 * 1000};
    std::unique_ptr<TCachedDisk> cache_;
    std::unique_ptr<TDiskDataStream> diskStream_;
    std::unique_ptr<TComfortDataStream> stream_;
};

}  // namespace

TEST_F(BlockMapTest, IndirectBlocksAreLeftOutOfTheRuns) {
    // A file of 12 + 256 + 20 blocks from block 10: its indirect block at
    // 22, the double indirect block at 279 and its first indirect block at
    // 280.
    const int64_t start = 10 * kBlock;
    List(22, 23, kPerBlock);
    List(279, 280, 2, kPerBlock + 1);  // the second indirect block comes after 256 data blocks
    List(280, 281, 20);
    const int64_t end = 301 * kBlock;  // one past the file's last block
    const std::vector<TDiskRun> expected = {
        {start, 12 * kBlock}, {23 * kBlock, kPerBlock * kBlock}, {281 * kBlock, 20 * kBlock}};
    // The file as a span of the disk (an end mark found at its last byte).
    EXPECT_EQ(Runs(start, end - 1, true), expected);
    // The file by its length: its data bytes, whatever lies between them.
    EXPECT_EQ(Runs(start, start + (12 + kPerBlock + 20) * kBlock - 1, false), expected);
    // A file that ends within its 12th block keeps its one run.
    EXPECT_EQ(Runs(start, start + 12 * kBlock - 1, true),
              (std::vector<TDiskRun>{{start, 12 * kBlock}}));
}

TEST_F(BlockMapTest, WithoutABlockMapWhereTheLayoutPutsOneTheFileIsOneRun) {
    const int64_t start = 10 * kBlock;
    const int64_t stop = start + 40 * kBlock - 1;
    struct Case {
        const char* what;
        int64_t listAt;
        int64_t first;
        int64_t step;
        int64_t start;
    };
    const std::vector<Case> cases = {
        {"data at the 13th block", -1, 0, 1, start},
        {"a list of other blocks", 22, 500, 1, start},
        {"a list that does not ascend", 22, 23, -1, start},
        {"a file that starts off a block", 22, 23, 1, start + 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::fill(disk_.data.begin(), disk_.data.end(), 0x5A);
        if (c.listAt >= 0) {
            List(c.listAt, c.first, 20, c.step);
        }
        EXPECT_EQ(Runs(c.start, stop, true),
                  (std::vector<TDiskRun>{{c.start, stop - c.start + 1}}));
    }
}

// A file the kernel wrote: its data goes on from the 12th block to the 16th
// (100..115), then lies in another run (300..571), while its indirect block
// (50, listing 112 on) and its double indirect block (51, beside it) lie
// apart, the indirect block that one lists (70, listing 552 on) elsewhere
// again, as in the journal's copies. The indirect block is found among the
// blocks the scan noted by its first entry: of an older copy noted with the
// same first entry (40, listing fewer blocks) and a decoy that is no map
// (60), the one listing the most. The double indirect block beside it is
// known by the map it lists, which goes on at the block after the file's
// last. Not noted, no map lies where mke2fs puts one: the file is one run.
TEST_F(BlockMapTest, MapsTheKernelPlacesApartAreFoundByTheirFirstEntry) {
    const int64_t start = 100 * kBlock;
    const int64_t stop = start + 288 * kBlock - 1;
    std::vector<int64_t> single = Range(112, 4);
    const std::vector<int64_t> after = Range(300, 252);
    single.insert(single.end(), after.begin(), after.end());
    Entries(50, single);
    Entries(51, {70});
    Entries(70, Range(552, 20));
    Entries(40, Range(112, 4));
    // A decoy: a list starting at 112 whose entries run past the volume.
    Entries(60, {112, 113, 5000});
    for (const bool noted : {true, false}) {
        SCOPED_TRACE(noted ? "maps noted" : "maps not noted");
        TBlockMapIndex index;
        if (noted) {
            for (const int64_t block : {40, 50, 60}) {
                index.add(112, block * kBlock);
            }
        }
        TBlockMapGeometry geometry{0, kBlock, 1000, 0};
        geometry.mapIndex = &index;
        const TFileLayout layout = Layout(start, stop, false, geometry);
        if (noted) {
            EXPECT_EQ(layout.runs,
                      (std::vector<TDiskRun>{{start, 16 * kBlock}, {300 * kBlock, 272 * kBlock}}));
            EXPECT_EQ(layout.mapBlocks,
                      (std::vector<TDiskRun>{
                          {50 * kBlock, kBlock}, {51 * kBlock, kBlock}, {70 * kBlock, kBlock}}));
            EXPECT_EQ(layout.doubt, "");
        } else {
            EXPECT_EQ(layout.runs, (std::vector<TDiskRun>{{start, stop - start + 1}}));
        }
    }
}

// The kernel writes a file's indirect blocks apart, so its double indirect
// block lists them far from one another and is not noted as a block that
// may be a map: below it, each indirect block that lists the file's next
// data block first is followed, one after another, to the file's end.
TEST_F(BlockMapTest, IndirectBlocksBelowADoubleIndirectBlockNotFoundAreFollowedInTurn) {
    const int64_t start = 100 * kBlock;
    const int64_t stop = start + 534 * kBlock - 1;
    std::vector<int64_t> first = Range(112, 4);
    const std::vector<int64_t> after = Range(120, 252);
    first.insert(first.end(), after.begin(), after.end());
    Entries(50, first);
    Entries(60, {61, 64});
    Entries(61, Range(372, 256));
    Entries(64, Range(628, 10));
    TBlockMapIndex index;
    index.add(112, 50 * kBlock);
    index.add(372, 61 * kBlock);
    index.add(628, 64 * kBlock);
    TBlockMapGeometry geometry{0, kBlock, 1000, 0};
    geometry.mapIndex = &index;
    const TFileLayout layout = Layout(start, stop, false, geometry);
    EXPECT_EQ(layout.runs,
              (std::vector<TDiskRun>{{start, 16 * kBlock}, {120 * kBlock, 518 * kBlock}}));
    EXPECT_EQ(layout.mapBlocks,
              (std::vector<TDiskRun>{
                  {50 * kBlock, kBlock}, {61 * kBlock, kBlock}, {64 * kBlock, kBlock}}));
    EXPECT_EQ(layout.doubt, "");
}

// The entries of the block maps tell where the data lies, wherever that is:
// a hole (entry 0) reads as a block of zeros, data past a block group's own
// blocks is found where the entries put it, the double indirect block lists
// indirect blocks wherever they lie, and zeros after the last entry end the
// file.
TEST_F(BlockMapTest, TheBlockMapsEntriesTellWhereTheDataLies) {
    const int64_t start = 10 * kBlock;
    // Indirect block at 22: 23..122, a hole, then 200..354 (a group's own
    // blocks 123..199 skipped); the double indirect block after the last
    // data block, at 355, lists 356, which lists 357..366.
    std::vector<int64_t> single = Range(23, 100);
    single.push_back(0);
    const std::vector<int64_t> rest = Range(200, 155);
    single.insert(single.end(), rest.begin(), rest.end());
    ASSERT_EQ(static_cast<int64_t>(single.size()), kPerBlock);
    Entries(22, single);
    Entries(355, {356});
    Entries(356, Range(357, 10));
    const std::vector<TDiskRun> expected = {{start, 12 * kBlock},
                                            {23 * kBlock, 100 * kBlock},
                                            {kHoleRun, kBlock},
                                            {200 * kBlock, 155 * kBlock},
                                            {357 * kBlock, 10 * kBlock}};
    const int64_t bytes = (12 + kPerBlock + 10) * kBlock;
    const TFileLayout byLength = Layout(start, start + bytes - 1, false);
    EXPECT_EQ(byLength.runs, expected);
    EXPECT_EQ(byLength.mapBlocks,
              (std::vector<TDiskRun>{
                  {22 * kBlock, kBlock}, {355 * kBlock, kBlock}, {356 * kBlock, kBlock}}));
    EXPECT_EQ(byLength.doubt, "");
    // As a span to the disk's end: the map's end is the file's.
    EXPECT_EQ(Runs(start, 400 * kBlock - 1, true), expected);
    // A length past what the map lists: zeros in the blocks its last map
    // block leaves unlisted (a hole at the file's end, or a file cut), and
    // why.
    const TFileLayout longer = Layout(start, start + bytes + 5 * kBlock - 1, false);
    std::vector<TDiskRun> zerosAfter = expected;
    zerosAfter.push_back({kHoleRun, 5 * kBlock});
    EXPECT_EQ(longer.runs, zerosAfter);
    EXPECT_NE(longer.doubt.find("ends after 284672 bytes of the 289792 its format states: the "
                                "rest is saved as zeros"),
              std::string::npos)
        << longer.doubt;
    // An indirect block the double indirect block lists that is none: the
    // rest is read as it lies, and why.
    Entries(355, {356, 613});
    Entries(356, Range(357, kPerBlock));
    const int64_t past = (12 + 2 * kPerBlock + 20) * kBlock;
    const TFileLayout lost = Layout(start, start + past - 1, false);
    EXPECT_EQ(lost.runs.back(), (TDiskRun{357 * kBlock, (kPerBlock + 20) * kBlock}));
    EXPECT_NE(lost.doubt.find("could not be followed past byte"), std::string::npos) << lost.doubt;
}

// A block group that begins among a file's 12 direct blocks: the rest of
// them lie past the group's own blocks, right before the indirect block,
// which is found there; an indirect block that the layout puts at a
// group's start lies past its own blocks too.
TEST_F(BlockMapTest, DataPastABlockGroupsOwnBlocksIsFollowed) {
    // Groups of 100 blocks from block 1: one begins at 101, its own blocks
    // 101..120.
    const int64_t start = 95 * kBlock;
    Entries(127, Range(128, 5));
    const TFileLayout direct = Layout(start, start + 17 * kBlock - 1, false, 100);
    EXPECT_EQ(direct.runs, (std::vector<TDiskRun>{{95 * kBlock, 6 * kBlock},
                                                  {121 * kBlock, 6 * kBlock},
                                                  {128 * kBlock, 5 * kBlock}}));
    EXPECT_EQ(direct.doubt, "");
    // Without the groups known, the file is one run from its 13th block.
    EXPECT_EQ(Layout(start, start + 17 * kBlock - 1, false).runs,
              (std::vector<TDiskRun>{{start, 17 * kBlock}}));
    // The 12th block the last of its group: the indirect block past the
    // next group's own blocks.
    std::fill(disk_.data.begin(), disk_.data.end(), 0x5A);
    const int64_t before = 89 * kBlock;
    Entries(121, Range(122, 5));
    EXPECT_EQ(Layout(before, before + 17 * kBlock - 1, false, 100).runs,
              (std::vector<TDiskRun>{{before, 12 * kBlock}, {122 * kBlock, 5 * kBlock}}));
}

// After a hole the file system may put the rest in free blocks earlier on
// the volume: the indirect block lists them, and they are followed there.
TEST_F(BlockMapTest, DataBackInEarlierFreeBlocksIsFollowed) {
    const int64_t start = 100 * kBlock;
    std::vector<int64_t> single = Range(113, 200);
    single.insert(single.end(), {0, 0});
    const std::vector<int64_t> earlier = Range(30, 54);
    single.insert(single.end(), earlier.begin(), earlier.end());
    Entries(112, single);
    const std::vector<TDiskRun> expected = {{start, 12 * kBlock},
                                            {113 * kBlock, 200 * kBlock},
                                            {kHoleRun, 2 * kBlock},
                                            {30 * kBlock, 54 * kBlock}};
    EXPECT_EQ(Runs(start, start + (12 + kPerBlock) * kBlock - 1, false), expected);
    // A file that goes on: mke2fs put its double indirect block at the
    // first free block after the indirect block (313, past the data that
    // followed it), not after the last data block (83, where another
    // file's data may follow).
    Entries(313, {314});
    Entries(314, Range(315, 10));
    const int64_t bytes = (12 + kPerBlock + 10) * kBlock;
    std::vector<TDiskRun> further = expected;
    further.push_back({315 * kBlock, 10 * kBlock});
    const TFileLayout layout = Layout(start, start + bytes - 1, false);
    EXPECT_EQ(layout.runs, further);
    EXPECT_EQ(layout.doubt, "");
    EXPECT_EQ(Runs(start, 400 * kBlock - 1, true), further);
}

// A file of no more than 12 blocks has no indirect block to tell where its
// data goes on past a block group's start: it goes on right after the
// group's own blocks, which the superblock tells (with sparse copies, a
// superblock copy in groups 1 and 3, none in group 2).
TEST_F(BlockMapTest, ASmallFileGoesOnPastAGroupsOwnBlocks) {
    TBlockMapGeometry geometry{0, kBlock, 0, 100};
    geometry.superCopyBlocks = 5;
    geometry.superCopies.sparse = true;
    geometry.groupTableBlocks = 15;
    const struct {
        int64_t first;   // the file's first block
        int64_t before;  // its blocks before the group's start
        int64_t past;    // the first block after the group's own blocks
    } cases[] = {{95, 6, 121}, {197, 4, 216}, {290, 11, 321}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const int64_t start = c.first * kBlock;
        const int64_t bytes = 12 * kBlock - 100;
        const std::vector<TDiskRun> expected = {{start, c.before * kBlock},
                                                {c.past * kBlock, bytes - c.before * kBlock}};
        EXPECT_EQ(Layout(start, start + bytes - 1, false, geometry).runs, expected);
        // As a span: no indirect block follows the 12th block, and the
        // file ends where its end was found.
        const int64_t end = (c.past + 12 - c.before) * kBlock - 100;
        EXPECT_EQ(Layout(start, end - 1, true, geometry).runs, expected);
    }
    // With the group's own blocks not known, the data is read as it lies.
    EXPECT_EQ(Layout(95 * kBlock, 105 * kBlock - 1, false, 100).runs,
              (std::vector<TDiskRun>{{95 * kBlock, 10 * kBlock}}));
}

// Where the Linux kernel wrote the volume, the block maps of its files
// follow a group's own blocks, where mke2fs puts data: a small file across
// the group's start goes on past them, which is a guess and told as one.
// Data there (as mke2fs lays a file) is the file's, as before.
TEST_F(BlockMapTest, ASmallFileAcrossAGroupStartGoesOnPastTheMapsThere) {
    TBlockMapIndex index;
    TBlockMapGeometry geometry{0, kBlock, 0, 100};
    geometry.superCopyBlocks = 5;
    geometry.superCopies.sparse = true;
    geometry.groupTableBlocks = 15;
    geometry.mapIndex = &index;
    const int64_t start = 95 * kBlock;
    const int64_t bytes = 12 * kBlock - 100;
    const int64_t end = (121 + 6) * kBlock - 100;
    for (const bool maps : {true, false}) {
        SCOPED_TRACE(maps ? "maps past the group's own blocks" : "data there");
        if (maps) {
            List(121, 500, 10);
            List(122, 600, 40);
        }
        const int64_t past = maps ? 123 : 121;
        const std::vector<TDiskRun> expected = {{start, 6 * kBlock},
                                                {past * kBlock, bytes - 6 * kBlock}};
        for (const bool span : {false, true}) {
            const TFileLayout layout = Layout(
                start, span ? end + (past - 121) * kBlock - 1 : start + bytes - 1, span, geometry);
            EXPECT_EQ(layout.runs, expected) << span;
            EXPECT_EQ(layout.doubt.find("block maps follow the group's own blocks: its bytes "
                                        "from byte 6144 on") != std::string::npos,
                      maps)
                << layout.doubt;
        }
        std::fill(disk_.data.begin() + 121 * kBlock, disk_.data.begin() + 123 * kBlock, 0x5A);
    }
}

// A file whose last blocks are zeros that its map lists as holes (a tar
// archive's end blocks and padding, never written): saved as a span of the
// disk it ends with its data, but a walk over its bytes reads on into
// those zeros, within the indirect block's reach and no further than it
// may walk, where it would meet the end of its runs.
TEST_F(BlockMapTest, AWalkReadsTheZerosItsMapEndsWith) {
    const int64_t start = 10 * kBlock;
    Entries(22, Range(23, 5));
    const int64_t far = start + 400 * kBlock - 1;
    const std::vector<TDiskRun> data = {{start, 12 * kBlock}, {23 * kBlock, 5 * kBlock}};
    EXPECT_EQ(Layout(start, far, true).runs, data);
    cache_->invalidate();
    std::vector<TDiskRun> walked = data;
    walked.push_back({kHoleRun, (kPerBlock - 5) * kBlock});
    EXPECT_EQ(carvedFileRuns(*stream_, TBlockMapGeometry{0, kBlock, 0, 0}, start, far, true),
              walked);
    // No further than the walk may go.
    const int64_t near = start + 20 * kBlock - 1;
    walked.back().length = 3 * kBlock;
    EXPECT_EQ(carvedFileRuns(*stream_, TBlockMapGeometry{0, kBlock, 0, 0}, start, near, true),
              walked);
}

}  // namespace test_indirectblocks
