// ISO images through the recovery driver tools/kvrecover (whole image and the
// ISO of a hybrid image, names that clash once made valid), and the ISO
// partition of a hybrid image mounted from its partition table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fs/iso9660/isovolume.h"
#include "fs/iso9660/support_iso.h"
#include "support/files.h"
#include "support/items.h"
#include "support/md5.h"
#include "support/nameclash.h"
#include "support/tempdir.h"

using namespace kv;
using namespace kvtest;
namespace fs = std::filesystem;

namespace {

// Runs kvrecover; its exit code, with its output in output.
int RunKvrecover(const std::vector<std::string>& arguments, const std::string& outputFile,
                 std::string& output) {
    return RunToolOutput(KV_KVRECOVER, arguments, outputFile, output);
}

}  // namespace

TEST(IsoKvrecover, MountsWholeAndHybridImagesAndSavesEveryFile) {
    const auto files = IsoFixtureFiles();
    for (const char* name : {"joliet.iso", "hybrid.iso"}) {
        SCOPED_TRACE(name);
        TTempDir dir;
        const std::string image = UnpackFixture("iso9660", name, dir);
        ASSERT_FALSE(image.empty());
        std::string output;
        // The whole image, read in 2048-byte blocks, not the hybrid's MBR
        // partition.
        ASSERT_EQ(RunKvrecover({image, "--partition", "0", "--save", dir.file("out")},
                               dir.file("run.txt"), output),
                  0)
            << output;
        EXPECT_NE(output.find("files_saved=206 "), std::string::npos) << output;
        EXPECT_NE(output.find(" fs=iso"), std::string::npos) << output;
        for (const auto& [path, info] : files) {
            EXPECT_EQ(Md5Hex(ReadWholeFile(dir.file("out/" + path))), info.md5) << path;
        }
    }
}

// Joliet names that clash once made valid (a blank, a parenthesis, letter
// case): mounted, and found by a lost-files scan, every file is saved with
// its own bytes, the one whose name had to change numbered.
TEST(IsoKvrecover, FilesWhoseNamesClashOnceMadeValidKeepTheirBytes) {
    for (const bool scan : {false, true}) {
        SCOPED_TRACE(scan ? "lost-files scan" : "mounted");
        TTempDir dir;
        const std::string image = UnpackFixture("iso9660", "names.iso", dir);
        ASSERT_FALSE(image.empty());
        std::vector<std::string> arguments = {image, "--save", dir.file("out")};
        if (scan) {
            arguments.insert(arguments.end(), {"--scan", "lost", "--fs", "iso"});
        }
        std::string output;
        ASSERT_EQ(RunKvrecover(arguments, dir.file("run.txt"), output), 0) << output;
        const std::string saved = dir.file(scan ? "out/Volume_1" : "out");
        ExpectClashesSaved(saved,
                           {"a b.txt", "a_b.txt", "p(1).txt", "p[1].txt", "Case.txt", "CASE.TXT"});
        ExpectClashesSaved(saved + "/sub", {"x y", "x_y"});
    }
}

TEST(IsoKvrecover, HybridImagePartitionHoldsItsOwnIsoVolume) {
    // The MBR of a hybrid image counts 512-byte sectors, as on a USB stick.
    TIsoBytesDisk disk(IsoFixture("hybrid.iso"), 512);
    ASSERT_TRUE(disk.open(false));
    disk.scanPartitionTable();
    ASSERT_EQ(disk.getPartitionCount(), 1);
    TDisk* partition = disk.getPartition(0);
    ASSERT_TRUE(partition->open(false));
    TISOVolume volume(partition, nullptr);
    ASSERT_TRUE(volume.mount(true));
    EXPECT_EQ(volume.getName(), "KVHYBRID");
    TVolumeItem* numbers = FindItem(volume.getRootItem(), "docs/numbers.txt");
    ASSERT_NE(numbers, nullptr);
    EXPECT_EQ(ItemMd5(*numbers), IsoFixtureFiles().at("docs/numbers.txt").md5);
    partition->close();
    disk.close();
}

namespace {

// "md5 size path" of the files the zisofs images were made of.
std::map<std::string, std::pair<std::string, int64_t>> ZisofsFiles(
    const std::string& list = "zisofs.files") {
    std::map<std::string, std::pair<std::string, int64_t>> files;
    std::istringstream lines(FixtureText("iso9660", list));
    std::string md5;
    int64_t size = 0;
    std::string path;
    while (lines >> md5 >> size >> path) {
        files[path] = {md5, size};
    }
    return files;
}

// The stored data of the zisofs file of the given uncompressed size: the
// offset of its header in the image.
size_t ZisofsDataOf(const std::vector<uint8_t>& image, uint32_t size) {
    static constexpr uint8_t kMagic[8] = {0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07};
    for (size_t at = 0; at + 16 <= image.size(); at += kIsoBlock) {
        if (std::equal(kMagic, kMagic + 8, image.begin() + static_cast<std::ptrdiff_t>(at)) &&
            GetLE32(image.data() + at + 8) == size) {
            return at;
        }
    }
    return 0;
}

}  // namespace

// Files xorriso stored zisofs-compressed are saved with their own bytes, as
// xorriso -osirrox on -extract gives them: through the Joliet tree, whose
// records carry no Rock Ridge entries (32 KiB blocks), and through the
// primary tree (64 KiB blocks, ISO 9660 names), mounted or found by a
// lost-files scan.
TEST(IsoKvrecover, ZisofsCompressedFilesAreSavedUncompressed) {
    const auto files = ZisofsFiles();
    ASSERT_EQ(files.size(), 5u);
    for (const auto& [name, scan] :
         {std::pair{"zisofs.iso", false}, std::pair{"zisofs-rr.iso", false},
          std::pair{"zisofs-rr.iso", true}}) {
        SCOPED_TRACE(std::string(name) + (scan ? ", lost-files scan" : ""));
        TTempDir dir;
        const std::string image = UnpackFixture("iso9660", name, dir);
        ASSERT_FALSE(image.empty());
        std::vector<std::string> arguments{image, "--save", dir.file("out")};
        if (scan) {
            arguments.insert(arguments.end(), {"--scan", "lost", "--fs", "iso"});
        }
        std::string output;
        ASSERT_EQ(RunKvrecover(arguments, dir.file("run.txt"), output), 0) << output;
        EXPECT_NE(output.find(" incomplete=0 "), std::string::npos) << output;
        const std::string saved = dir.file(scan ? "out/Volume_1" : "out");
        const bool joliet = std::string(name) == "zisofs.iso";
        for (const auto& [listed, file] : files) {
            std::string path = listed;
            if (!joliet) {
                std::transform(path.begin(), path.end(), path.begin(),
                               [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            }
            const std::vector<uint8_t> bytes = ReadWholeFile(saved + "/" + path);
            EXPECT_EQ(static_cast<int64_t>(bytes.size()), file.second) << path;
            EXPECT_EQ(Md5Hex(bytes), file.first) << path;
        }
    }
}

// genisoimage -z gives an empty file the extent of the compressed file
// after it: through the Joliet tree, the empty file does not take that
// file's zisofs entry, and is saved empty with status 0, as are empty files
// stored in zisofs form (a header stating size 0, with one block pointer or
// none); the compressed files are saved uncompressed.
TEST(IsoKvrecover, EmptyFilesBesideZisofsFilesAreSavedEmpty) {
    const auto files = ZisofsFiles("zisofs-geniso.files");
    ASSERT_EQ(files.size(), 6u);
    TTempDir dir;
    const std::string image = UnpackFixture("iso9660", "zisofs-geniso.iso", dir);
    ASSERT_FALSE(image.empty());
    std::string output;
    ASSERT_EQ(RunKvrecover({image, "--save", dir.file("out")}, dir.file("run.txt"), output), 0)
        << output;
    EXPECT_EQ(output.find("not saved"), std::string::npos) << output;
    EXPECT_NE(output.find(" files_saved=6 "), std::string::npos) << output;
    EXPECT_NE(output.find(" incomplete=0 "), std::string::npos) << output;
    for (const auto& [listed, file] : files) {
        const std::string saved = dir.file("out/" + listed);
        EXPECT_TRUE(fs::is_regular_file(saved)) << listed;
        const std::vector<uint8_t> bytes = ReadWholeFile(saved);
        EXPECT_EQ(static_cast<int64_t>(bytes.size()), file.second) << listed;
        EXPECT_EQ(Md5Hex(bytes), file.first) << listed;
    }
}

// A compressed block that does not decode is zeros in the saved file, which
// is named with the bytes concerned; the blocks around it keep their bytes.
// A file whose zisofs header does not hold gives no byte: it is not saved.
TEST(IsoKvrecover, ZisofsDataThatDoesNotDecodeIsNamed) {
    TTempDir dir;
    const std::string image = UnpackFixture("iso9660", "zisofs-rr.iso", dir);
    ASSERT_FALSE(image.empty());
    std::vector<uint8_t> bytes = ReadWholeFile(image);
    const size_t big = ZisofsDataOf(bytes, 200000);
    const size_t exact = ZisofsDataOf(bytes, 65536);
    ASSERT_NE(big, 0u);
    ASSERT_NE(exact, 0u);
    // The middle of big.txt's second block (64 KiB blocks: pointers at 16).
    const uint32_t from = GetLE32(bytes.data() + big + 16 + 4);
    const uint32_t to = GetLE32(bytes.data() + big + 16 + 8);
    ASSERT_LT(from + 8, to);
    for (uint32_t at = from + (to - from) / 2; at < from + (to - from) / 2 + 8; ++at) {
        bytes[big + at] ^= 0x5A;
    }
    bytes[exact] ^= 0xFF;  // the magic
    const std::string damaged = dir.file("damaged.iso");
    WriteFile(damaged, bytes);

    const std::string saved = dir.file("out");
    std::string output;
    EXPECT_EQ(RunKvrecover({damaged, "--save", saved}, dir.file("run.txt"), output), 1) << output;
    EXPECT_NE(output.find("kvrecover: incomplete: " + saved +
                          "/BIG.TXT: zisofs-compressed data that does not decode: bytes "
                          "65536-131071 are zeros\n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("kvrecover: not saved: " + saved +
                          "/EXACT.TXT: its zisofs-compressed data does not decode"),
              std::string::npos)
        << output;
    EXPECT_FALSE(fs::exists(saved + "/EXACT.TXT"));
    // The undamaged image's bytes but for the block that does not decode.
    ASSERT_EQ(RunKvrecover({image, "--save", dir.file("whole")}, dir.file("run2.txt"), output), 0)
        << output;
    std::vector<uint8_t> expected = ReadWholeFile(dir.file("whole/BIG.TXT"));
    ASSERT_EQ(expected.size(), 200000u);
    std::fill(expected.begin() + 65536, expected.begin() + 131072, 0);
    EXPECT_EQ(ReadWholeFile(saved + "/BIG.TXT"), expected);
}

// Files whose data begins with the zisofs magic and no Rock Ridge entry says
// they are compressed (xorriso's filter with Rock Ridge off, or the second
// version of zisofs, which is not decoded here) are saved as stored, as
// xorriso extracts the first too, and named, with the way to read such a
// file where a Rock Ridge tree marks it; the file stored uncompressed is not
// named.
TEST(IsoKvrecover, DataThatBeginsWithTheZisofsMagicWithoutAnEntryIsNamed) {
    const std::string why =
        ": its data begins with the zisofs magic and no Rock Ridge entry read marks it "
        "compressed: saved as stored (xorriso -osirrox on -extract gives it uncompressed where "
        "the disc's Rock Ridge tree marks it so)\n";
    for (const char* name : {"zisofs-bare.iso", "zisofs2.iso"}) {
        SCOPED_TRACE(name);
        TTempDir dir;
        const std::string image = UnpackFixture("iso9660", name, dir);
        ASSERT_FALSE(image.empty());
        const std::string saved = dir.file("out");
        std::string output;
        EXPECT_EQ(RunKvrecover({image, "--save", saved}, dir.file("run.txt"), output), 0) << output;
        for (const char* path : {"big.txt", "exact.txt", "zeros.bin", "sub/small.txt"}) {
            EXPECT_NE(output.find("kvrecover: incomplete: " + saved + "/" + path + why),
                      std::string::npos)
                << path << "\n"
                << output;
        }
        EXPECT_EQ(output.find("rand.bin:"), std::string::npos) << output;
        EXPECT_NE(output.find(" incomplete=4 "), std::string::npos) << output;
    }
}
