// Files with holes on ext2/ext3 volumes made by mke2fs -d from sparse files:
// the save gives every file byte for byte, its holes at the end as in the
// middle, keeps the holes as holes where the destination can (a file of
// 8 GiB with three pieces of data takes a few blocks), writes them as zeros
// where it cannot, and refuses a claim of a terabyte it cannot hold there,
// with the reason.
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/params.h"
#include "fs/ext2/support_ext2.h"
#include "support/tempdir.h"

namespace {

using kvtest::TMountedExt2;

constexpr const char* kFolder = "ext2sparse";
// A save that writes more than this into one file has filled its holes.
constexpr int64_t kMostBlocksWritten = 64 << 20;

struct TFileLine {
    int64_t size = 0;
    std::string md5;
};

// "<size> <md5> <path>" per file.
std::map<std::string, TFileLine> Files(const std::string& image) {
    std::map<std::string, TFileLine> files;
    std::istringstream lines(kvtest::FixtureText(kFolder, image + ".files"));
    TFileLine line;
    std::string path;
    while (lines >> line.size >> line.md5 >> path) {
        files[path] = line;
    }
    return files;
}

struct TPiece {
    int64_t offset = 0;
    int64_t length = 0;
    std::string md5;
};

std::vector<TPiece> Pieces(const std::string& image) {
    std::vector<TPiece> pieces;
    std::istringstream lines(kvtest::FixtureText(kFolder, image + ".pieces"));
    TPiece piece;
    std::string path;
    while (lines >> piece.offset >> piece.length >> piece.md5 >> path) {
        pieces.push_back(piece);
    }
    return pieces;
}

int64_t BytesAllocated(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? int64_t{st.st_blocks} * 512 : -1;
}

int64_t FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? int64_t{st.st_size} : -1;
}

std::vector<uint8_t> ReadAt(const std::string& path, int64_t offset, int64_t length) {
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    const int fd = ::open(path.c_str(), O_RDONLY);
    const ssize_t got = fd >= 0 ? ::pread(fd, bytes.data(), bytes.size(), offset) : -1;
    if (fd >= 0) {
        ::close(fd);
    }
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
}

// The image mounted, and a save of chosen files of its root into a folder.
class TSparseSave {
public:
    explicit TSparseSave(const std::string& image)
        : path_(kvtest::UnpackFixture(kFolder, image, dir_)), disk_(path_), mounted_(disk_) {
        params.DestinationFolder = dir_.file("saved");
        // A save that fills a file's holes with zeros is stopped before it
        // fills the disk.
        params.OnCheckCancel = [](kv::TBaseObject*, kv::TGeneralParams* p) {
            return BytesAllocated(p->CurrentName) > kMostBlocksWritten;
        };
    }
    bool mounted() const { return !path_.empty() && mounted_.mounted; }
    kv::TVolumeItem* item(const std::string& path) {
        return kvtest::FindItem(mounted_.root(), path);
    }
    void save(const std::vector<std::string>& paths) {
        kv::TVolumeItemList list;
        for (const std::string& path : paths) {
            kv::TVolumeItem* found = item(path);
            ASSERT_NE(found, nullptr) << path;
            list.Add(found);
        }
        list.saveItems(params);
    }
    std::string saved(const std::string& path) const { return dir_.file("saved") + path; }

    std::vector<uint8_t> buffer = std::vector<uint8_t>(256 << 10);
    kv::TSaveParams params{buffer.data(), static_cast<int64_t>(buffer.size()), 0};

private:
    kvtest::TTempDir dir_;
    std::string path_;
    kv::TImageDisk disk_;
    TMountedExt2 mounted_;
};

std::string Notes(const std::vector<kv::TSaveFileNote>& notes) {
    std::string text;
    for (const kv::TSaveFileNote& note : notes) {
        text += note.Path + ": " + note.Reason + "\n";
    }
    return text;
}

const std::vector<std::string> kSmallFiles = {"/plain.txt", "/tail.bin", "/middle.bin",
                                              "/leading.bin", "/allhole.bin"};

class Ext2Sparse : public ::testing::TestWithParam<const char*> {};

// Every file exact, holes at the end included; the holes stay holes: the
// file of no data takes no block, the 8 GiB one only its pieces.
TEST_P(Ext2Sparse, SavedFilesAreExactAndKeepTheirHoles) {
    TSparseSave save(GetParam());
    ASSERT_TRUE(save.mounted());
    std::vector<std::string> paths = kSmallFiles;
    paths.push_back("/huge.bin");
    save.save(paths);
    EXPECT_FALSE(save.params.Cancelled) << "a file's holes were written out";
    EXPECT_EQ(save.params.ErrorCount, 0);
    EXPECT_EQ(save.params.ProcessedFiles, static_cast<int64_t>(paths.size()));
    EXPECT_TRUE(save.params.NotSavedFiles.empty()) << Notes(save.params.NotSavedFiles);
    EXPECT_TRUE(save.params.IncompleteFiles.empty()) << Notes(save.params.IncompleteFiles);

    const auto files = Files(GetParam());
    for (const std::string& path : kSmallFiles) {
        SCOPED_TRACE(path);
        EXPECT_EQ(FileSize(save.saved(path)), files.at(path).size);
        EXPECT_EQ(kvtest::Md5Hex(kvtest::ReadWholeFile(save.saved(path))), files.at(path).md5);
    }
    EXPECT_EQ(BytesAllocated(save.saved("/allhole.bin")), 0);

    const std::string huge = save.saved("/huge.bin");
    EXPECT_EQ(FileSize(huge), files.at("/huge.bin").size);
    EXPECT_LT(BytesAllocated(huge), 1 << 20);
    int64_t dataBytes = 0;
    int64_t dataBlocks = 0;
    const int64_t blockSize = save.item("/huge.bin")->getVolume()->getAllocBlockSize();
    for (const TPiece& piece : Pieces(GetParam())) {
        SCOPED_TRACE(piece.offset);
        EXPECT_EQ(kvtest::Md5Hex(ReadAt(huge, piece.offset, piece.length)), piece.md5);
        dataBytes += piece.length;
        dataBlocks += (piece.offset + piece.length - 1) / blockSize - piece.offset / blockSize + 1;
    }
    // The room counted for it: its data blocks, no hole.
    EXPECT_EQ(save.item("/huge.bin")->getDataSize(), dataBlocks * blockSize);
    // What lies in the destination's data outside the pieces is zeros: the
    // data the destination holds is no more than the pieces' blocks.
    const int fd = ::open(huge.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int64_t written = 0;
    for (off_t at = ::lseek(fd, 0, SEEK_DATA); at >= 0; at = ::lseek(fd, at, SEEK_DATA)) {
        const off_t end = ::lseek(fd, at, SEEK_HOLE);
        written += end - at;
        at = end;
    }
    ::close(fd);
    EXPECT_LE(written, dataBytes + 6 * 4096);
}

// Where the destination keeps no holes they are written as zeros: the same
// bytes.
TEST_P(Ext2Sparse, HolesAreWrittenAsZerosWhereTheDestinationKeepsNone) {
    TSparseSave save(GetParam());
    ASSERT_TRUE(save.mounted());
    save.params.DestinationKeepsHoles = 0;
    save.save(kSmallFiles);
    EXPECT_EQ(save.params.ErrorCount, 0) << Notes(save.params.NotSavedFiles);
    const auto files = Files(GetParam());
    for (const std::string& path : kSmallFiles) {
        SCOPED_TRACE(path);
        EXPECT_EQ(kvtest::Md5Hex(kvtest::ReadWholeFile(save.saved(path))), files.at(path).md5);
    }
    EXPECT_GE(BytesAllocated(save.saved("/allhole.bin")), 100000);
}

INSTANTIATE_TEST_SUITE_P(Images, Ext2Sparse,
                         ::testing::Values("sparse-ext2.img", "sparse-ext3.img"),
                         [](const auto& info) {
                             std::string name = info.param;
                             return name.substr(7, 4);
                         });

// An inode that claims 1 TiB and holds only its triple-indirect block, all
// zeros: counted as no data, saved as one hole of 1 TiB where the
// destination keeps holes, and refused with the reason where it keeps none
// and the terabyte does not fit.
TEST(Ext2SparseClaim, ATerabyteOverAnEmptyTreeIsAHoleOrRefusedWithItsReason) {
    constexpr int64_t kTerabyte = int64_t{1} << 40;
    {
        TSparseSave save("sparse-ext3.img");
        ASSERT_TRUE(save.mounted());
        kv::TVolumeItem* claim = save.item("/claim.bin");
        ASSERT_NE(claim, nullptr);
        EXPECT_EQ(claim->getSize(), kTerabyte);
        EXPECT_EQ(claim->getDataSize(), 0);
        kv::TCalcOverAllSizeParams count(0);
        claim->calcOverallSize(count);
        EXPECT_EQ(count.TotalBytes, kTerabyte);
        EXPECT_EQ(count.TotalDataBytes, 0);

        save.save({"/claim.bin"});
        EXPECT_FALSE(save.params.Cancelled) << "the hole was written out";
        EXPECT_EQ(save.params.ProcessedFiles, 1);
        EXPECT_EQ(FileSize(save.saved("/claim.bin")), kTerabyte);
        EXPECT_LT(BytesAllocated(save.saved("/claim.bin")), 1 << 20);
    }
    {
        TSparseSave save("sparse-ext3.img");
        ASSERT_TRUE(save.mounted());
        save.params.DestinationKeepsHoles = 0;
        save.save({"/claim.bin"});
        EXPECT_FALSE(save.params.Cancelled) << "the hole was written out";
        EXPECT_EQ(save.params.ProcessedFiles, 0);
        EXPECT_EQ(save.params.ErrorCount, 1);
        ASSERT_EQ(save.params.NotSavedFiles.size(), 1u);
        EXPECT_EQ(save.params.NotSavedFiles[0].Path, save.saved("/claim.bin"));
        EXPECT_NE(save.params.NotSavedFiles[0].Reason.find("holes"), std::string::npos)
            << save.params.NotSavedFiles[0].Reason;
        EXPECT_EQ(FileSize(save.saved("/claim.bin")), -1);
    }
}

}  // namespace
