// The blocks a read hands back in doubt, and why: named by the disk that
// zero-filled them, moved to a partition's block numbers, kept per block by
// the cache, and carried with a reason a disk gives for its own doubts.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "disks/raiddisk.h"
#include "disks/support_disks.h"

using namespace kv;
using kvtest::TMemDisk;

namespace {

std::set<uint64_t> doubtBlocks(const TDisk& disk) {
    std::set<uint64_t> blocks;
    for (const TReadDoubt& d : disk.lastReadDoubts()) {
        EXPECT_EQ(d.reason, "sectors could not be read");
        EXPECT_EQ(d.bytes, "are zeros");
        for (uint64_t b = d.firstBlock; b < d.firstBlock + d.blockCount; ++b) {
            blocks.insert(b);
        }
    }
    return blocks;
}

// The blocks of the buffer that are zeros (a memory disk holds none).
std::set<uint64_t> zeroBlocks(const std::vector<uint8_t>& buffer, uint64_t first) {
    std::set<uint64_t> blocks;
    for (size_t b = 0; b < buffer.size() / 512; ++b) {
        bool zero = true;
        for (size_t i = 0; i < 512 && zero; ++i) {
            zero = buffer[b * 512 + i] == 0;
        }
        if (zero) {
            blocks.insert(first + b);
        }
    }
    return blocks;
}

}  // namespace

// Whatever way a read ends, its doubts name exactly the blocks that are zeros.
TEST(ReadDoubts, NameExactlyTheBlocksHandedBackAsZeros) {
    struct TCase {
        const char* name;
        std::set<uint64_t> failing;
        std::vector<std::pair<int64_t, int64_t>> listed;
        bool result;
    };
    const TCase cases[] = {
        {"healthy", {}, {}, true},
        {"two failing blocks", {37, 38}, {}, true},
        {"a listed bad range is skipped", {}, {{60, 61}}, true},
        {"given up", {34, 35, 37, 39, 40, 42, 44, 46}, {}, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TMemDisk disk(1000);
        disk.failing = c.failing;
        for (const auto& [from, to] : c.listed) {
            disk.badBlocks()->addRange(from, to);
        }
        std::vector<uint8_t> buffer(16 * 512, 0x55);
        const uint64_t first = c.listed.empty() ? 32 : 56;
        EXPECT_EQ(disk.readBlocks(16, buffer.data(), first), c.result);
        EXPECT_EQ(doubtBlocks(disk), zeroBlocks(buffer, first));
        EXPECT_EQ(disk.lastReadWasClean(), disk.lastReadDoubts().empty());
        EXPECT_EQ(disk.lastReadWasClean(), c.failing.empty() && c.listed.empty());
    }
}

// A partition moves the doubts to its own numbers; the cache keeps them per
// block, so a request beside a bad block in the same line is clean, and a
// byte read over several blocks tells of all of them.
TEST(ReadDoubts, PartitionAndCacheHandThemOnPerBlock) {
    TMemDisk disk(1000);
    disk.failing = {107, 108};
    TPartition partition("p", &disk, 100, 899);
    TCachedDisk cache(&partition, 16 * 4096, 4096);  // lines of 8 blocks
    cache.open(false);
    std::vector<uint8_t> buffer(8 * 512);

    EXPECT_TRUE(cache.readBlocks(6, buffer.data(), 0));
    EXPECT_TRUE(cache.lastReadWasClean());
    EXPECT_TRUE(cache.lastReadDoubts().empty());

    EXPECT_TRUE(cache.readBlocks(4, buffer.data(), 6));
    EXPECT_FALSE(cache.lastReadWasClean());
    EXPECT_EQ(doubtBlocks(cache), (std::set<uint64_t>{7, 8}));

    EXPECT_TRUE(cache.read(3 * 512, buffer.data(), 6 * 512 + 100));
    EXPECT_EQ(doubtBlocks(cache), (std::set<uint64_t>{7, 8}));

    EXPECT_TRUE(partition.read(600, buffer.data(), 8 * 512 - 20));
    EXPECT_FALSE(partition.lastReadWasClean());
    EXPECT_EQ(doubtBlocks(partition), (std::set<uint64_t>{7, 8}));
    cache.close();
}

namespace {

// A disk whose raw reads vouch for no block 50: it hands the block back with
// a reason of its own, as a RAID set does for a row whose parity fails.
class TDoubtingDisk : public TMemDisk {
public:
    using TMemDisk::TMemDisk;

protected:
    bool readBlocksImpl(uint32_t count, void* buffer, uint64_t startBlock) override {
        if (startBlock <= 50 && 50 < startBlock + count) {
            noteReadDoubt(50, 1, "sectors lie in a row whose parity does not hold", "may differ");
        }
        return TMemDisk::readBlocksImpl(count, buffer, startBlock);
    }
};

}  // namespace

TEST(ReadDoubts, ADiskGivesItsOwnReason) {
    TDoubtingDisk disk(200);
    TPartition partition("p", &disk, 40, 199);
    TCachedDisk cache(&partition, 8 * 4096, 4096);
    cache.open(false);
    std::vector<uint8_t> buffer(16 * 512);
    EXPECT_TRUE(cache.readBlocks(16, buffer.data(), 0));
    EXPECT_FALSE(cache.lastReadWasClean());
    ASSERT_EQ(cache.lastReadDoubts().size(), 1u);
    const TReadDoubt& d = cache.lastReadDoubts()[0];
    EXPECT_EQ(d.firstBlock, 10u);
    EXPECT_EQ(d.blockCount, 1u);
    EXPECT_EQ(d.reason, "sectors lie in a row whose parity does not hold");
    EXPECT_EQ(d.bytes, "may differ");

    // A raw read that fails after noting drops it: its blocks are read again.
    disk.failing = {52};
    cache.invalidate();
    EXPECT_TRUE(cache.readBlocks(16, buffer.data(), 0));
    std::vector<std::string> reasons;
    for (const TReadDoubt& r : cache.lastReadDoubts()) {
        reasons.push_back(r.reason + "@" + std::to_string(r.firstBlock));
    }
    EXPECT_EQ(reasons,
              (std::vector<std::string>{"sectors lie in a row whose parity does not hold@10",
                                        "sectors could not be read@12"}));
    cache.close();
}

// Blocks a member of a set hands back as zeros are named in the set's own
// numbers, joined end to end or striped.
TEST(ReadDoubts, ASetNamesTheBlocksItsMembersCouldNotRead) {
    struct TCase {
        TRAIDType type;
        int32_t stripe;
        uint64_t setBlock;  // member 1's block 3
    };
    for (const TCase& c : {TCase{TRAIDType::JBOD, 0, 103}, TCase{TRAIDType::RAID0, 8, 11}}) {
        SCOPED_TRACE(static_cast<int>(c.type));
        TMemDisk a(100);
        TMemDisk b(100);
        b.failing = {3};
        TRAIDDisk raid("set");
        raid.setMember(0, &a);
        raid.setMember(1, &b);
        raid.setParameters(TRAIDParameters(c.type, 2, 0, c.stripe, TParityRotation::none));
        std::vector<uint8_t> buffer(32 * 512);
        EXPECT_TRUE(raid.readBlocks(32, buffer.data(), c.setBlock - 5));
        EXPECT_FALSE(raid.lastReadWasClean());
        EXPECT_EQ(doubtBlocks(raid), (std::set<uint64_t>{c.setBlock}));
        EXPECT_EQ(doubtBlocks(raid), zeroBlocks(buffer, c.setBlock - 5));
    }
}
