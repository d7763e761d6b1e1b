// The end of a tar archive from its member headers, on hand-made archives.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "carving/analysers/tarwalk.h"
#include "carving/support_carving.h"

using namespace kv;
using namespace kvtest;

namespace test_tarwalk {

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int64_t kBlock = TTarWalk::BlockSize;

// A ustar member header with its checksum.
Bytes Header(const std::string& name, int64_t size, char type = '0') {
    Bytes h(kBlock, 0);
    std::copy(name.begin(), name.end(), h.begin());
    std::snprintf(reinterpret_cast<char*>(h.data()) + 124, 12, "%011llo",
                  static_cast<unsigned long long>(size));
    h[156] = static_cast<uint8_t>(type);
    std::copy_n("ustar", 6, h.begin() + 257);
    std::copy_n("00", 2, h.begin() + 263);
    std::fill_n(h.begin() + 148, 8, ' ');
    unsigned sum = 0;
    for (const uint8_t b : h) {
        sum += b;
    }
    std::snprintf(reinterpret_cast<char*>(h.data()) + 148, 8, "%06o", sum);
    return h;
}

void Member(Bytes& archive, const Bytes& header, int64_t dataBlocks) {
    archive.insert(archive.end(), header.begin(), header.end());
    archive.insert(archive.end(), static_cast<size_t>(dataBlocks * kBlock), 0x61);
}

// A file of 700 bytes, a folder whose size field is not 0 (no data follows
// a folder's header), an empty file, the two end blocks: 7 blocks.
Bytes Archive() {
    Bytes a;
    Member(a, Header("a.txt", 700), 2);
    Member(a, Header("dir/", 4096, '5'), 0);
    Member(a, Header("dir/empty", 0), 0);
    a.insert(a.end(), 2 * kBlock, 0);
    return a;
}

}  // namespace

TEST(TarWalk, EndsWithTheEndBlocksAndTheRecordsPadding) {
    const int64_t at = 8 * kBlock;
    struct Case {
        const char* what;
        int64_t disk;   // disk size in blocks
        int64_t limit;  // the largest size taken
        bool padded;    // zeros after the end blocks up to the record's end
        int corrupt;    // a byte of the second header changed (-1: none)
        int64_t size;
    };
    const int64_t bare = static_cast<int64_t>(Archive().size());
    const Case cases[] = {
        {"padded to the record", 64, 1 << 30, true, -1, TTarWalk::RecordSize},
        {"other bytes after the end blocks", 64, 1 << 30, false, -1, bare},
        {"a record past the disk's end", 8 + 12, 1 << 30, true, -1, bare},
        {"a broken checksum", 64, 1 << 30, true, 3 * kBlock + 10, 0},
        {"larger than the limit", 64, 4 * kBlock, true, -1, 0},
        {"the end blocks past the disk's end", 8 + 5, 1 << 30, true, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TMemDisk disk(static_cast<uint64_t>(c.disk));
        std::fill(disk.data.begin(), disk.data.end(), c.padded ? 0x00 : 0x7E);
        Bytes archive = Archive();
        if (c.corrupt >= 0) {
            archive[static_cast<size_t>(c.corrupt)] ^= 0x01;
        }
        const size_t fits = std::min(archive.size(), disk.data.size() - static_cast<size_t>(at));
        std::copy_n(archive.begin(), fits, disk.data.begin() + at);
        TDiskStreams streams(&disk);
        TTarWalk walk;
        EXPECT_EQ(walk.archiveSize(streams.stream(), at, c.limit), c.size);
    }
}

TEST(TarWalk, HeadersOfAWalkThatDidNotEndAreNotWalkedAgain) {
    // A chain of empty members that runs into the disk's end.
    TMemDisk disk(64);
    for (int64_t block = 0; block < 64; ++block) {
        const Bytes h = Header("m" + std::to_string(block), 0);
        std::copy(h.begin(), h.end(), disk.data.begin() + block * kBlock);
    }
    TDiskStreams streams(&disk);
    TTarWalk walk;
    EXPECT_EQ(walk.archiveSize(streams.stream(), 0, 1 << 30), 0);
    // The archive is at least as long as the members read: all but the
    // last, whose header has no room for the two end blocks.
    EXPECT_EQ(walk.walkedSize(), 63 * kBlock);
    disk.reads.clear();
    streams.Refresh();
    for (int64_t block = 1; block < 64; ++block) {
        EXPECT_EQ(walk.archiveSize(streams.stream(), block * kBlock, 1 << 30), 0);
        EXPECT_EQ(walk.walkedSize(), 0);
    }
    EXPECT_TRUE(disk.reads.empty());
}

}  // namespace test_tarwalk
