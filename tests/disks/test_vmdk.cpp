// VMDK disks made by qemu-img read back byte for byte as the raw image they
// were made from; hand-written descriptors over flat extents show how
// extents are found and named.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "disks/disks.h"
#include "disks/support_disks.h"
#include "disks/vmdkdisk.h"
#include "support/fixtures.h"

namespace test_vmdk {

namespace {

constexpr const char* kFolder = "vmdk";
constexpr uint64_t kMiB = 1048576;

class VmdkFixtures : public ::testing::Test {
protected:
    // Unpacks the named fixture files; the path of the first.
    std::string unpack(std::initializer_list<const char*> names) {
        std::string first;
        for (const char* n : names) {
            const std::string path = kvtest::UnpackFixture(kFolder, n, dir_);
            if (first.empty()) {
                first = path;
            }
        }
        return first;
    }
    std::vector<uint8_t> raw() { return kvtest::ReadWholeFile(unpack({"raw.img"})); }

    // Reads sectors first..first+count-1 in requests of step sectors
    // through the public block read, which must succeed cleanly.
    static std::vector<uint8_t> readAll(kv::TDisk& disk, uint64_t first, uint64_t count,
                                        uint32_t step) {
        std::vector<uint8_t> out(count * 512);
        for (uint64_t s = 0; s < count; s += step) {
            const auto n = static_cast<uint32_t>(std::min<uint64_t>(step, count - s));
            EXPECT_TRUE(disk.readBlocks(n, out.data() + s * 512, first + s)) << first + s;
            EXPECT_TRUE(disk.lastReadWasClean()) << first + s;
        }
        return out;
    }

    kvtest::TTempDir dir_;
    kvtest::TLogCapture log_;
};

TEST_F(VmdkFixtures, MonolithicSparseReadsAsItsRawSource) {
    const std::vector<uint8_t> source = raw();
    kv::TVmdkDisk disk(unpack({"sparse.vmdk"}));
    ASSERT_EQ(disk.getBlockCount(), source.size() / 512);
    EXPECT_EQ(disk.getBlockSize(), 512u);
    EXPECT_EQ(disk.getID(), "VMDKDisk_sparse.vmdk");
    EXPECT_EQ(disk.getName(), "VMDK file (sparse.vmdk)");
    EXPECT_EQ(disk.descriptor->createType, "monolithicSparse");
    EXPECT_TRUE(log_.sink().Has(kv::TLogLevel::INFO, "embedded descriptor"));
    // Requests of 7 sectors cross every grain boundary at another place.
    EXPECT_TRUE(readAll(disk, 0, disk.getBlockCount(), 7) == source);
    EXPECT_EQ(disk.getErrorCounter(), 0);
}

// A single-file sparse VMDK names its own file in its embedded descriptor,
// under the name it was made with. Renamed, it is still read from itself:
// not from nothing, and not from another disk that now has that name.
TEST_F(VmdkFixtures, RenamedMonolithicSparseReadsItself) {
    const std::vector<uint8_t> source = raw();
    const std::string renamed = dir_.file("renamed.vmdk");
    std::filesystem::rename(unpack({"sparse.vmdk"}), renamed);
    const auto readsSource = [&] {
        kv::TVmdkDisk disk(renamed);
        EXPECT_EQ(disk.getBlockCount(), source.size() / 512);
        return readAll(disk, 0, disk.getBlockCount(), 64) == source;
    };
    EXPECT_TRUE(readsSource()) << "alone in its folder";
    // child.vmdk holds other bytes than raw.img where it was written.
    std::filesystem::rename(unpack({"child.vmdk"}), dir_.file("sparse.vmdk"));
    EXPECT_TRUE(readsSource()) << "beside a disk of its old name";
}

TEST_F(VmdkFixtures, SplitSparseDiskReadsAcrossItsExtents) {
    const std::vector<uint8_t> source = raw();
    kv::TVmdkDisk disk(unpack({"twogb.vmdk", "twogb-s001.vmdk", "twogb-s002.vmdk"}));
    ASSERT_EQ(disk.descriptor->extents.size(), 2u);
    const auto firstExtent = static_cast<uint64_t>(disk.descriptor->extents[0]->sectors);
    ASSERT_EQ(firstExtent * 512, 2048 * kMiB);
    ASSERT_EQ(disk.getBlockCount(), (2048 + 8) * kMiB / 512);

    // raw.img lies at 2 GiB - 4 MiB, across the boundary of the extents.
    const uint64_t at = (2048 - 4) * kMiB / 512;
    EXPECT_TRUE(readAll(disk, at, source.size() / 512, 100) == source);
    // A request that holds the last sector of one extent and the first of
    // the next.
    std::vector<uint8_t> two(1024);
    ASSERT_TRUE(disk.readBlocks(2, two.data(), firstExtent - 1));
    const size_t ofs = (firstExtent - 1 - at) * 512;
    EXPECT_TRUE(std::equal(two.begin(), two.end(), source.begin() + static_cast<long>(ofs)));
    // Elsewhere the disk was never written.
    const std::vector<uint8_t> zeros(512 * 64, 0);
    EXPECT_TRUE(readAll(disk, 0, 64, 64) == zeros);
    EXPECT_TRUE(readAll(disk, disk.getBlockCount() - 64, 64, 64) == zeros);
}

TEST_F(VmdkFixtures, DeltaDisksReadTheirParentsWhereTheyHoldNothing) {
    std::vector<uint8_t> expected = raw();
    kv::TVmdkDisk disk(unpack({"grandchild.vmdk", "child.vmdk", "parent.vmdk"}));
    ASSERT_TRUE(disk.parentVmdk);
    ASSERT_TRUE(disk.parentVmdk->parentVmdk);
    EXPECT_FALSE(disk.parentVmdk->parentVmdk->parentVmdk);
    EXPECT_EQ(disk.parentVmdk->getID(), "VMDKDisk_child.vmdk");

    // What qemu-io wrote into child and grandchild (see make.sh).
    std::fill_n(expected.begin() + kMiB, 65536, 0xAB);
    std::fill_n(expected.begin() + 5 * kMiB + 512, 1024, 0xCD);
    std::vector<uint8_t> childView = expected;
    std::fill_n(expected.begin() + 6 * kMiB, 4096, 0xEF);

    EXPECT_TRUE(readAll(disk, 0, disk.getBlockCount(), 64) == expected);
    EXPECT_TRUE(readAll(*disk.parentVmdk, 0, disk.getBlockCount(), 64) == childView);
}

TEST_F(VmdkFixtures, StreamOptimizedIsRefused) {
    kv::TVmdkDisk disk(unpack({"stream.vmdk"}));
    EXPECT_EQ(disk.getBlockCount(), 0u);
    EXPECT_TRUE(log_.sink().Has(kv::TLogLevel::ERROR, "createType not supported: streamOptimized"));
    std::vector<uint8_t> sector(512);
    EXPECT_FALSE(disk.readBlocks(1, sector.data(), 0));
    // The refused open is not counted: a user's open reports it.
    EXPECT_EQ(disk.FLockCount(), 0u);
    EXPECT_FALSE(disk.open(false));
}

// ---- Hand-written descriptors over flat extents ----------------------------

// count sectors whose bytes all tell their sector and file (tag).
std::vector<uint8_t> FlatData(uint64_t count, uint8_t tag) {
    std::vector<uint8_t> data(count * 512);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(kvtest::PatternByte(i / 512, i % 512) ^ tag);
    }
    return data;
}

void WriteText(const std::string& path, const std::string& text) {
    kvtest::WriteFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

class FlatDescriptors : public ::testing::Test {
protected:
    kvtest::TTempDir dir_;
    kvtest::TLogCapture log_;
};

TEST_F(FlatDescriptors, TwoExtentsReadAsTheirConcatenation) {
    const std::vector<uint8_t> first = FlatData(100, 0x00);
    const std::vector<uint8_t> second = FlatData(50, 0x5A);
    std::filesystem::create_directory(dir_.file("sub"));
    kvtest::WriteFile(dir_.file("sub/part one.bin"), first);
    kvtest::WriteFile(dir_.file("part-two.bin"), second);
    WriteText(dir_.file("flat.vmdk"),
              "# Disk DescriptorFile\n"
              "version=1\n"
              "CID=fffffffe\n"
              "parentCID=ffffffff\n"
              "createType=\"twoGbMaxExtentFlat\"\n"
              "\n"
              "RW 100 FLAT \"sub/part one.bin\" 0\n"
              "RDONLY 50 FLAT \"part-two.bin\" 0\n"
              "ddb.geometry.cylinders = \"3\"\n");
    // A name without folder is the descriptor's folder's, not the current
    // folder's.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path("/");
    kv::TVmdkDisk disk(dir_.file("flat.vmdk"));
    std::filesystem::current_path(cwd);

    ASSERT_EQ(disk.getBlockCount(), 150u);
    EXPECT_EQ(disk.descriptor->contentID, 0xFFFFFFFEu);
    EXPECT_EQ(disk.descriptor->geometryCylinders, 3);
    ASSERT_EQ(disk.descriptor->extents.size(), 2u);
    EXPECT_EQ(disk.descriptor->extents[1]->access, "RDONLY");

    std::vector<uint8_t> whole = first;
    whole.insert(whole.end(), second.begin(), second.end());
    std::vector<uint8_t> got(150 * 512);
    ASSERT_TRUE(disk.readBlocks(150, got.data(), 0));
    EXPECT_TRUE(got == whole);
    // Across the boundary in one request.
    std::vector<uint8_t> part(10 * 512);
    ASSERT_TRUE(disk.readBlocks(10, part.data(), 95));
    EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + 95 * 512));
    EXPECT_FALSE(disk.readBlocks(1, part.data(), 150));
}

// Two extents over one file, each from its own offset: the second half of a
// volume must not read as the first half's bytes.
TEST_F(FlatDescriptors, ExtentsReadFromTheirOffsetInTheirFile) {
    const std::vector<uint8_t> file = FlatData(300, 0x33);
    kvtest::WriteFile(dir_.file("disk.raw"), file);
    WriteText(dir_.file("two.vmdk"),
              "# Disk DescriptorFile\n"
              "createType=\"monolithicFlat\"\n"
              "RW 100 FLAT \"disk.raw\" 200\n"
              "RW 64 FLAT \"disk.raw\" 16\n");
    kv::TVmdkDisk disk(dir_.file("two.vmdk"));
    ASSERT_EQ(disk.getBlockCount(), 164u);
    std::vector<uint8_t> got(164 * 512);
    ASSERT_TRUE(disk.readBlocks(164, got.data(), 0));
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 100 * 512, file.begin() + 200 * 512));
    EXPECT_TRUE(std::equal(got.begin() + 100 * 512, got.end(), file.begin() + 16 * 512));

    // An offset that leaves too little of the file ends the disk where the
    // file ends, not with other bytes: the sectors past it are refused.
    WriteText(dir_.file("past.vmdk"),
              "# Disk DescriptorFile\n"
              "createType=\"monolithicFlat\"\n"
              "RW 10 FLAT \"disk.raw\" 295\n");
    kv::TVmdkDisk past(dir_.file("past.vmdk"));
    ASSERT_EQ(past.getBlockCount(), 5u);
    std::vector<uint8_t> tail(10 * 512);
    EXPECT_FALSE(past.readBlocks(10, tail.data(), 0));
    ASSERT_TRUE(past.readBlocks(5, tail.data(), 0));
    EXPECT_TRUE(std::equal(tail.begin(), tail.begin() + 5 * 512, file.begin() + 295 * 512));
}

struct TDescriptorCase {
    const char* name;
    std::string text;
    uint64_t blocks;
    const char* logLine;  // at ERROR or WARNING
};

class DescriptorCases : public FlatDescriptors,
                        public ::testing::WithParamInterface<TDescriptorCase> {};

TEST_P(DescriptorCases, GiveTheirSize) {
    kvtest::WriteFile(dir_.file("x.bin"), FlatData(8, 1));
    WriteText(dir_.file("d.vmdk"), GetParam().text);
    kv::TVmdkDisk disk(dir_.file("d.vmdk"));
    EXPECT_EQ(disk.getBlockCount(), GetParam().blocks);
    EXPECT_TRUE(log_.sink().HasAny(GetParam().logLine)) << GetParam().logLine;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptorCases,
    ::testing::Values(
        TDescriptorCase{"NotText",
                        "version=1\ncreateType=\"monolithicFlat\"\nRW 8 FLAT \"x.bin\" 0\n", 0,
                        "not a text descriptor"},
        TDescriptorCase{"CreateTypeCase",
                        "#\ncreateType=\"MonolithicFlat\"\nRW 8 FLAT \"x.bin\" 0\n", 0,
                        "createType not supported: MonolithicFlat"},
        TDescriptorCase{"CutAt10000",
                        "#\ncreateType=\"monolithicFlat\"\nRW 8 FLAT \"x.bin\" 0\n# " +
                            std::string(10000, 'c') + "\nRW 8 FLAT \"x.bin\" 0\n",
                        8, "createType"},
        TDescriptorCase{"UnknownLines",
                        "#\ncreateType=\"monolithicFlat\"\nddb.uuid = \"1\"\nRW 8 FLAT x.bin\n"
                        "garbage line\n",
                        8, "Unknown descriptor line: garbage line"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VmdkTokens, QuotesKeepBlanksInsideOneToken) {
    std::string line = "  RW 4096 FLAT \"my disk-flat.vmdk\" 0";
    std::vector<std::string> tokens;
    std::string token;
    while (!line.empty()) {
        kv::nextToken(line, ' ', token);
        tokens.push_back(token);
    }
    EXPECT_EQ(tokens,
              (std::vector<std::string>{"RW", "4096", "FLAT", "\"my disk-flat.vmdk\"", "0"}));
}

TEST_F(FlatDescriptors, MissingFileGivesAnEmptyDisk) {
    kv::TVmdkDisk disk(dir_.file("none.vmdk"));
    EXPECT_EQ(disk.getBlockCount(), 0u);
    EXPECT_TRUE(
        log_.sink().Has(kv::TLogLevel::ERROR, "VMDK file not found: " + dir_.file("none.vmdk")));
    EXPECT_FALSE(disk.open(false));
}

}  // namespace

}  // namespace test_vmdk
