// The block-map blocks of ext2/3 files among their carved data: a file
// written in one run on a volume of 1 KiB blocks, its indirect block after
// its 12th block, its double indirect block and that one's first indirect
// block after 12 + 256 blocks, and files where no such block lies where the
// layout puts one.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "carving/datastream.h"
#include "carving/indirectblocks.h"
#include "disks/disks.h"
#include "disks/support_disks.h"
#include "foundation/byteorder.h"

using namespace kv;
using namespace kvtest;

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
        cache_->invalidate();
        return carvedFileRuns(*stream_, {0, kBlock}, start, stop, span);
    }

    TMemDisk disk_{2 * 400};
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
