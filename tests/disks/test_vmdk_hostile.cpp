// VMDK files made to hurt: names that reach outside the descriptor's folder,
// sparse headers with zero or huge numbers, truncated extents, parent chains
// that loop. Each ends cleanly, with zeros and a failed read where data are
// missing, and opens nothing outside the folder.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "disks/disks.h"
#include "disks/support_disks.h"
#include "disks/vmdkdisk.h"
#include "support/bytes.h"

namespace {

using kv::TVmdkDisk;

using kvtest::PutLE32;
using kvtest::PutLE64;

struct THeader {
    uint32_t magic = 0x564D444B;
    uint64_t grainSize = 1;
    uint32_t numGTEsPerGT = 4;
    uint64_t gdOffset = 1;
    uint64_t descriptorOffset = 0;
    uint64_t descriptorSize = 0;
};

std::vector<uint8_t> HeaderSector(const THeader& h) {
    std::vector<uint8_t> s(512, 0);
    PutLE32(s.data(), h.magic);
    PutLE32(s.data() + 4, 1);
    PutLE64(s.data() + 12, 8);
    PutLE64(s.data() + 20, h.grainSize);
    PutLE64(s.data() + 28, h.descriptorOffset);
    PutLE64(s.data() + 36, h.descriptorSize);
    PutLE32(s.data() + 44, h.numGTEsPerGT);
    PutLE64(s.data() + 56, h.gdOffset);
    return s;
}

// A sparse extent of 8 one-sector grains, four to a grain table: the grain
// directory at sector 1 points at one table (sector 2) for grains 0..3 and
// has 0 for grains 4..7; the table maps grain 0 past the file's end, grain 1
// to zeros, grain 2 to sector 3 (0x77 bytes) and leaves grain 3 unallocated.
std::vector<uint8_t> SmallSparseExtent(const THeader& h = {}) {
    // Sized first and the header copied in: GCC 12 takes growing the
    // header's vector for a write past it (a false -Warray-bounds).
    std::vector<uint8_t> file(4 * 512, 0);
    const std::vector<uint8_t> header = HeaderSector(h);
    std::copy(header.begin(), header.end(), file.begin());
    PutLE32(file.data() + 512, 2);
    PutLE32(file.data() + 1024, 1000);
    PutLE32(file.data() + 1024 + 4, 1);
    PutLE32(file.data() + 1024 + 8, 3);
    std::memset(file.data() + 3 * 512, 0x77, 512);
    return file;
}

std::string Descriptor(const std::string& extentLines, const std::string& more = "",
                       const char* createType = "monolithicSparse") {
    return std::string("# Disk DescriptorFile\nversion=1\ncreateType=\"") + createType + "\"\n" +
           more + extentLines;
}

class HostileVmdk : public ::testing::Test {
protected:
    void text(const std::string& name, const std::string& content) {
        kvtest::WriteFile(dir_.file(name), std::vector<uint8_t>(content.begin(), content.end()));
    }
    void bytes(const std::string& name, const std::vector<uint8_t>& content) {
        kvtest::WriteFile(dir_.file(name), content);
    }
    // Reads one sector; the result and whether the bytes are all `fill`.
    static bool readSector(TVmdkDisk& disk, int64_t sector, uint8_t fill, bool& allFill) {
        std::vector<uint8_t> buffer(512, 0xEE);
        const bool ok = disk.readSector(sector, buffer.data());
        allFill = std::all_of(buffer.begin(), buffer.end(), [&](uint8_t b) { return b == fill; });
        return ok;
    }

    kvtest::TTempDir dir_;
    kvtest::TLogCapture log_;
};

TEST_F(HostileVmdk, GrainTableEntriesGiveDataZerosOrFailures) {
    bytes("x.bin", SmallSparseExtent());
    text("d.vmdk", Descriptor("RW 8 SPARSE \"x.bin\"\n"));
    TVmdkDisk disk(dir_.file("d.vmdk"));
    ASSERT_EQ(disk.getBlockCount(), 8u);
    struct {
        int64_t sector;
        bool ok;
        uint8_t fill;
    } const expected[] = {
        {0, false, 0},    // grain past the end of the file
        {1, true, 0},     // grain table entry 1: zeros
        {2, true, 0x77},  // data
        {3, true, 0},     // unallocated, no parent
        {5, true, 0},     // directory entry 0: no table, not the header
        {8, false, 0},    // outside every extent
        {-1, false, 0},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.sector);
        bool allFill = false;
        EXPECT_EQ(readSector(disk, e.sector, e.fill, allFill), e.ok);
        EXPECT_TRUE(allFill);
    }
    EXPECT_TRUE(log_.sink().Has(kv::TLogLevel::WARNING, "sector out of range: 8"));

    // Through the public read: the failing grain is zero-filled, counted and
    // listed as bad; the rest is read.
    std::vector<uint8_t> all(8 * 512, 0xEE);
    EXPECT_TRUE(disk.readBlocks(8, all.data(), 0));
    EXPECT_FALSE(disk.lastReadWasClean());
    EXPECT_GT(disk.getErrorCounter(), 0);
    EXPECT_TRUE(disk.badBlocks()->isBadBlock(0));
    EXPECT_TRUE(std::all_of(all.begin(), all.begin() + 1024, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(all[2 * 512], 0x77);
}

struct TBrokenHeader {
    const char* name;
    THeader header;
    size_t fileSectors;  // the file is cut after these
};

class BrokenHeaders : public HostileVmdk, public ::testing::WithParamInterface<TBrokenHeader> {};

TEST_P(BrokenHeaders, ReadZerosAndFailWithoutDividing) {
    std::vector<uint8_t> file = SmallSparseExtent(GetParam().header);
    file.resize(GetParam().fileSectors * 512);
    bytes("x.bin", file);
    text("d.vmdk", Descriptor("RW 8 SPARSE \"x.bin\"\n"));
    TVmdkDisk disk(dir_.file("d.vmdk"));
    ASSERT_EQ(disk.getBlockCount(), 8u);
    for (int64_t s = 0; s < 8; ++s) {
        bool zeros = false;
        EXPECT_FALSE(readSector(disk, s, 0, zeros)) << s;
        EXPECT_TRUE(zeros) << s;
    }
    std::vector<uint8_t> all(8 * 512, 0xEE);
    disk.readBlocks(8, all.data(), 0);
    EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_GT(disk.getErrorCounter(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenHeaders,
    ::testing::Values(TBrokenHeader{"ZeroGrainSize", {.grainSize = 0}, 4},
                      TBrokenHeader{"ZeroTableSize", {.numGTEsPerGT = 0}, 4},
                      TBrokenHeader{"HugeGrainSize", {.grainSize = uint64_t{1} << 40}, 4},
                      TBrokenHeader{"HugeDirectoryOffset", {.gdOffset = ~uint64_t{0}}, 4},
                      TBrokenHeader{"BadMagic", {.magic = 0x12345678}, 4},
                      TBrokenHeader{"TruncatedAfterHeader", {}, 1},
                      TBrokenHeader{"EmptyFile", {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostileVmdk, TruncatedFlatExtentEndsTheDiskWhereItsFileEnds) {
    // The disk ends where the file's whole sectors end, and says what the
    // descriptor claimed; nothing past it is read (a scan of 2^41 claimed
    // sectors over a small file would read on for days).
    std::vector<uint8_t> data(10 * 512 + 100, 0x42);
    bytes("flat.bin", data);
    for (const auto& [claimed, text] : std::vector<std::pair<std::string, std::string>>{
             {"20", "the VMDK claims 10 KiB; its files hold 5 KiB"},
             {"17179869184", "the VMDK claims 8 TiB; its files hold 5 KiB"}}) {
        SCOPED_TRACE(claimed);
        this->text("d.vmdk",
                   Descriptor("RW " + claimed + " FLAT \"flat.bin\" 0\n", "", "monolithicFlat"));
        TVmdkDisk disk(dir_.file("d.vmdk"));
        ASSERT_EQ(disk.getBlockCount(), 10u);
        EXPECT_EQ(disk.shortfallNotice(), text);
        bool filled = false;
        for (int64_t s : {9, 3}) {
            EXPECT_TRUE(readSector(disk, s, 0x42, filled));
            EXPECT_TRUE(filled);
        }
        EXPECT_FALSE(readSector(disk, 10, 0, filled));
    }
    // A file that holds what is claimed: nothing to tell.
    text("d.vmdk", Descriptor("RW 10 FLAT \"flat.bin\" 0\n", "", "monolithicFlat"));
    EXPECT_EQ(TVmdkDisk(dir_.file("d.vmdk")).shortfallNotice(), "");
}

TEST_F(HostileVmdk, UnsupportedExtentTypeFailsAndSaysSoOnce) {
    bytes("x.bin", std::vector<uint8_t>(4096, 0x42));
    text("d.vmdk", Descriptor("RW 8 VMFS \"x.bin\"\n", "", "monolithicFlat"));
    TVmdkDisk disk(dir_.file("d.vmdk"));
    for (int64_t s = 0; s < 3; ++s) {
        bool zeros = false;
        EXPECT_FALSE(readSector(disk, s, 0, zeros));
        EXPECT_TRUE(zeros);
    }
    EXPECT_EQ(log_.sink().Count(kv::TLogLevel::WARNING, "extentType not supported: VMFS"), 1);
}

// ---- Names -------------------------------------------------------------------

struct TBadName {
    const char* name;
    std::string extent;  // as the descriptor names it
};

class RefusedNames : public HostileVmdk, public ::testing::WithParamInterface<TBadName> {};

TEST_P(RefusedNames, ExtentOutsideTheFolderIsNotOpened) {
    // The descriptor lives in d/; beside d/ lies a file it must not reach.
    std::filesystem::create_directory(dir_.file("d"));
    std::filesystem::create_directory(dir_.file("d/folder"));
    bytes("outside.bin", std::vector<uint8_t>(8192, 0x42));
    bytes("d/inside.bin", std::vector<uint8_t>(8192, 0x43));
    std::filesystem::create_symlink("/dev/zero", dir_.file("d/zero"));
    ASSERT_EQ(::mkfifo(dir_.file("d/fifo").c_str(), 0600), 0);
    text("d/d.vmdk",
         Descriptor("RW 8 FLAT \"" + GetParam().extent + "\" 0\n", "", "monolithicFlat"));

    TVmdkDisk disk(dir_.file("d/d.vmdk"));
    ASSERT_EQ(disk.descriptor->extents.size(), 1u);
    EXPECT_FALSE(disk.descriptor->extents[0]->fileUsable);
    EXPECT_TRUE(log_.sink().Has(kv::TLogLevel::ERROR, "extent file name refused"));
    bool zeros = false;
    EXPECT_FALSE(readSector(disk, 0, 0, zeros));
    EXPECT_TRUE(zeros);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedNames,
                         ::testing::Values(TBadName{"EtcHostname", "/etc/hostname"},
                                           TBadName{"Climb", "../x"},
                                           TBadName{"ClimbToFile", "../outside.bin"},
                                           TBadName{"ClimbInside", "folder/../inside.bin"},
                                           TBadName{"Device", "/dev/zero"},
                                           TBadName{"LinkToDevice", "zero"},
                                           TBadName{"Pipe", "fifo"}, TBadName{"Folder", "folder"},
                                           TBadName{"Empty", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// Linked clones and snapshot chains name their parent outside the child's
// folder: a climbing or absolute hint is followed when it names a regular
// file; a device, a folder or a missing file gives no parent.
TEST_F(HostileVmdk, ParentHintsOutsideTheFolderNameRegularFiles) {
    std::filesystem::create_directory(dir_.file("d"));
    bytes("d/x.bin", SmallSparseExtent());
    bytes("p.bin", std::vector<uint8_t>(4096, 0x42));
    text("p.vmdk", Descriptor("RW 8 FLAT \"p.bin\" 0\n", "", "monolithicFlat"));
    const struct {
        std::string hint;
        bool opened;
    } cases[] = {
        {"../p.vmdk", true},
        {dir_.file("p.vmdk"), true},
        {"../d/../p.vmdk", true},
        {"/dev/zero", false},
        {"..", false},
        {"../missing.vmdk", false},
        {dir_.file("d"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hint);
        text("d/d.vmdk",
             Descriptor("RW 8 SPARSE \"x.bin\"\n", "parentFileNameHint=\"" + c.hint + "\"\n"));
        TVmdkDisk disk(dir_.file("d/d.vmdk"));
        EXPECT_EQ(disk.parentVmdk != nullptr, c.opened);
        // Grain 3 is unallocated in the child: the parent's bytes, or a failed
        // read of zeros when the parent is not to be had.
        bool filled = false;
        EXPECT_EQ(readSector(disk, 3, c.opened ? 0x42 : 0, filled), c.opened);
        EXPECT_TRUE(filled);
    }
    EXPECT_EQ(log_.sink().Count(kv::TLogLevel::ERROR, "parent file name refused"), 4);
}

// ---- Parent chains -----------------------------------------------------------

TEST_F(HostileVmdk, ParentChainsThatLoopOrRunDeepEnd) {
    bytes("x.bin", SmallSparseExtent());
    const auto delta = [&](const std::string& name, const std::string& parent) {
        text(name,
             Descriptor("RW 8 SPARSE \"x.bin\"\n", "parentFileNameHint=\"" + parent + "\"\n"));
    };
    delta("self.vmdk", "self.vmdk");
    delta("a.vmdk", "b.vmdk");
    delta("b.vmdk", "./a.vmdk");
    delta("e.vmdk", dir_.file("f.vmdk"));
    delta("f.vmdk", "../" + std::filesystem::path(dir_.file("")).parent_path().filename().string() +
                        "/e.vmdk");
    for (int i = 0; i < 40; ++i) {
        delta("c" + std::to_string(i) + ".vmdk", "c" + std::to_string(i + 1) + ".vmdk");
    }

    const auto chainLength = [](const TVmdkDisk& disk) {
        int n = 0;
        for (const TVmdkDisk* d = disk.parentVmdk.get(); d; d = d->parentVmdk.get()) {
            ++n;
        }
        return n;
    };
    TVmdkDisk self(dir_.file("self.vmdk"));
    EXPECT_EQ(chainLength(self), 0);
    TVmdkDisk a(dir_.file("a.vmdk"));
    EXPECT_EQ(chainLength(a), 1);
    EXPECT_EQ(log_.sink().Count(kv::TLogLevel::ERROR, "parent chain loops back"), 2);
    TVmdkDisk e(dir_.file("e.vmdk"));  // by an absolute path and back by ".."
    EXPECT_EQ(chainLength(e), 1);
    EXPECT_EQ(log_.sink().Count(kv::TLogLevel::ERROR, "parent chain loops back"), 3);
    TVmdkDisk c(dir_.file("c0.vmdk"));
    EXPECT_EQ(chainLength(c), TVmdkDisk::kMaxParentDepth);
    EXPECT_TRUE(log_.sink().Has(kv::TLogLevel::ERROR, "parent chain deeper than"));

    // An unallocated grain whose parent is cut off by the loop cannot be read.
    bool zeros = false;
    EXPECT_FALSE(readSector(a, 3, 0, zeros));
    EXPECT_TRUE(zeros);
}

// ---- Numbers -----------------------------------------------------------------

TEST_F(HostileVmdk, NumbersThatDoNotConvertRaise) {
    for (const std::string more :
         {"CID=zz\n", "ddb.geometry.heads = \"16x\"\n", "parentCID=1ffffffff\n"}) {
        text("d.vmdk", Descriptor("", more));
        EXPECT_THROW(TVmdkDisk disk(dir_.file("d.vmdk")), kv::EConvertError) << more;
    }
    for (const std::string line : {"RW -8 FLAT \"x.bin\" 0\n", "RW 8x FLAT \"x.bin\" 0\n"}) {
        text("d.vmdk", Descriptor(line, "", "monolithicFlat"));
        EXPECT_THROW(TVmdkDisk disk(dir_.file("d.vmdk")), kv::EConvertError) << line;
    }
}

TEST_F(HostileVmdk, HugeExtentSizesKeepTheDiskSizeInRange) {
    bytes("x.bin", std::vector<uint8_t>(4096, 0x42));
    const std::string huge = "RW 9223372036854775807 FLAT \"x.bin\" 0\n";
    text("d.vmdk", Descriptor(huge + huge + huge, "", "monolithicFlat"));
    TVmdkDisk disk(dir_.file("d.vmdk"));
    EXPECT_EQ(disk.getTotalSectors(), INT64_MAX >> 9);
    EXPECT_GT(disk.getSize(), 0);
    bool filled = false;
    EXPECT_TRUE(readSector(disk, 1, 0x42, filled));
    EXPECT_FALSE(readSector(disk, disk.getTotalSectors() - 1, 0, filled));
    EXPECT_TRUE(filled);
}

TEST_F(HostileVmdk, HugeExtentAfterAnotherIsFoundWithoutOverflow) {
    bytes("x.bin", std::vector<uint8_t>(10 * 512, 0x41));
    bytes("y.bin", std::vector<uint8_t>(64 * 512, 0x42));
    text("d.vmdk", Descriptor("RW 10 FLAT \"x.bin\" 0\nRW 9223372036854775807 FLAT \"y.bin\" 0\n",
                              "", "monolithicFlat"));
    TVmdkDisk disk(dir_.file("d.vmdk"));
    bool filled = false;
    EXPECT_TRUE(readSector(disk, 9, 0x41, filled));
    EXPECT_TRUE(filled);
    EXPECT_TRUE(readSector(disk, 20, 0x42, filled));
    EXPECT_TRUE(filled);
    EXPECT_FALSE(readSector(disk, INT64_MAX, 0, filled));
}

TEST_F(HostileVmdk, EmbeddedDescriptorSizeIsBounded) {
    // A monolithic sparse file whose header claims a descriptor of 2^60 sectors.
    THeader h;
    h.descriptorOffset = 4;
    h.descriptorSize = uint64_t{1} << 60;
    std::vector<uint8_t> file = SmallSparseExtent(h);
    const std::string desc = Descriptor("RW 8 SPARSE \"self.vmdk\"\n");
    file.insert(file.end(), desc.begin(), desc.end());
    file.resize(file.size() + 512, 0);
    bytes("self.vmdk", file);
    TVmdkDisk disk(dir_.file("self.vmdk"));
    EXPECT_EQ(disk.getBlockCount(), 8u);
    bool filled = false;
    EXPECT_TRUE(readSector(disk, 2, 0x77, filled));
    EXPECT_TRUE(filled);
}

}  // namespace
