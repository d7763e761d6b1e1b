// Carving in a deleted-files scan of an ext2/3 volume: the blocks its
// bitmaps leave free are carved, the volume's own structures never, whatever
// its bitmaps say.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/fixtures.h"
#include "support/tempdir.h"

using namespace kvtest;

namespace {

constexpr int64_t kBlock = 1024;

void Write(std::vector<uint8_t>& bytes, int64_t offset, const std::vector<uint8_t>& part) {
    ASSERT_LE(static_cast<size_t>(offset) + part.size(), bytes.size());
    std::copy(part.begin(), part.end(), bytes.begin() + offset);
}

}  // namespace

// ext3 of 1 KiB blocks, two groups; group 1 holds the superblock copy at
// block 8193, its descriptors at 8194, the reserved descriptor blocks at
// 8195-8257, its bitmaps at 8258 and 8259 and its inode table at 8260-8515.
// Its block bitmap is zeroed (damage: every block of the group reads free)
// and a "toc" signature written into a reserved descriptor block (4 sectors
// into the group) and into a data block.
TEST(DeletedCarving, AnExt2VolumesOwnStructuresAreNotCarved) {
    TTempDir dir;
    const std::string fixture = UnpackFixture("ext2", "ext3-1k.img", dir);
    ASSERT_FALSE(fixture.empty());
    std::vector<uint8_t> bytes = ReadWholeFile(fixture);
    ASSERT_EQ(bytes.size(), 16u << 20);
    const std::vector<uint8_t> toc = {0x2A, 0, 0, 0, 0, 0, 0, 0};
    Write(bytes, 8258 * kBlock, std::vector<uint8_t>(kBlock, 0));
    Write(bytes, 8195 * kBlock, toc);
    Write(bytes, 12000 * kBlock, toc);
    const std::string image = dir.file("damaged.img");
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));

    std::string output;
    ASSERT_EQ(RunToolOutput(KV_KVRECOVER, {image, "--scan", "deleted", "--list"},
                            dir.file("out.txt"), output),
              0)
        << output;
    // Items are named by their first 512-byte sector.
    EXPECT_NE(output.find("/application/x-toc/24000.toc\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("/application/x-toc/16390.toc"), std::string::npos) << output;
}
