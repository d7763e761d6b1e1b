/*
 * Checks three kinds of disk that need no real device: one over an image file, one that places an
 * image inside a larger span of zeros, and one that reads as zeros throughout. The image tests
 * write known bytes to a temporary folder, build the disk over the file, read blocks by count,
 * buffer and first block, and compare the result with the bytes written. The file normally has to
 * exist before the disk is built, because the constructor opens it and the block size and count
 * follow from its contents and length. Buffers filled with 0x55 beforehand show that zeros were
 * really delivered.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "disks/fssimdisk.h"
#include "disks/imagedisk.h"
#include "disks/support_disks.h"

using kv::TDiskType;
using kv::TFileSystemSimDisk;
using kv::TImageDisk;
using kv::TLogLevel;
using kv::TSparseDisk;
using kvtest::TLogCapture;
using kvtest::TTempDir;
using kvtest::WriteFile;

namespace {

// Bytes whose value tells their offset in the file.
std::vector<uint8_t> patternFile(size_t size) {
    std::vector<uint8_t> b(size);
    for (size_t i = 0; i < size; ++i) {
        // Block k begins with 41 * k mod 251, because each block adds 512 + 31 = 543, which leaves
        // 41: block 0 begins with 0 and block 1 with 41. As 251 is prime, 251 blocks in a row all
        // begin differently, so a read from the wrong block shows.
        b[i] = static_cast<uint8_t>((i / 512 * 31 + i) % 251);
    }
    return b;
}

int accessMode(int fd) {
    // O_RDONLY is a value of the masked field and not a flag bit, so it has to be compared after
    // masking. If fcntl fails, -1 masked gives O_ACCMODE itself, which is not O_RDONLY, so the
    // checks fail too.
    return ::fcntl(fd, F_GETFL) & O_ACCMODE;
}

}  // namespace

TEST(ImageDisk, IsoImageMadeByXorrisoOpensWith2048ByteBlocks) {
    TTempDir dir;
    const std::string fixture = std::string(KV_FIXTURE_DIR) + "/iso_small/";
    std::ifstream manifest(fixture + "MANIFEST");
    std::string name;
    int64_t size = 0;
    manifest >> name >> size;
    // A manifest that can't be read leaves the name empty, and the test stops here before it
    // unpacks anything.
    ASSERT_EQ(name, "small.iso");
    ASSERT_TRUE(kvtest::UnpackXz(fixture + "small.iso.xz", dir.file(name)));
    ASSERT_EQ(static_cast<int64_t>(std::filesystem::file_size(dir.file(name))), size);

    TImageDisk disk(dir.file(name));
    EXPECT_EQ(disk.getBlockSize(), 2048u);
    EXPECT_EQ(disk.getBlockShift(), 11u);
    EXPECT_EQ(disk.getDiskType(), TDiskType::CD_DVD);
    EXPECT_EQ(disk.getBlockCount(), static_cast<uint64_t>(size / 2048));
    EXPECT_TRUE(disk.isWholePhysicalDisk());
    EXPECT_EQ(disk.getName(), "Image file (small.iso)");
    EXPECT_EQ(disk.getID(), "ImageDisk_small.iso");
    EXPECT_EQ(kv::getDiskClassName(&disk), "TImageDisk");
    EXPECT_EQ(disk.FLockCount(), 1u);  // the constructor's own open

    std::vector<uint8_t> block(2048);
    // Block 16 of 2048 bytes starts at byte 32768, where ISO 9660 puts its first volume
    // descriptor. With 512-byte blocks the same number would mean byte 8192.
    ASSERT_TRUE(disk.readBlocks(1, block.data(), 16));
    EXPECT_EQ(block[0], 1);  // primary volume descriptor
    EXPECT_EQ(std::memcmp(block.data() + 1, "CD001", 5), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block.data()) + 40, 6), "KVTEST");
}

TEST(ImageDisk, ImagesAreOpenedReadOnlyAndRefuseWrites) {
    TTempDir dir;
    WriteFile(dir.file("a.img"), patternFile(8192));
    TImageDisk disk(dir.file("a.img"));
    EXPECT_EQ(accessMode(disk.handle), O_RDONLY);
    std::vector<uint8_t> block(512, 0);
    EXPECT_FALSE(disk.writeBlocks(1, block.data(), 1));
    // The write's reopen for writing still opens the file read-only.
    EXPECT_NE(disk.handle, kv::kInvalidHandle);
    EXPECT_EQ(accessMode(disk.handle), O_RDONLY);
    EXPECT_EQ(kvtest::ReadWholeFile(dir.file("a.img")), patternFile(8192));
    ASSERT_TRUE(disk.readBlocks(1, block.data(), 1));
    // The buffer held zeros for the write, and byte 512 of the pattern is 41, so a match proves
    // both that the read delivered data and that the zeros never reached the file.
    EXPECT_EQ(block[0], patternFile(8192)[512]);
}

TEST(ImageDisk, ATrailingPartialBlockIsNotPartOfTheDisk) {
    TTempDir dir;
    const size_t size = 1048576 + 100;
    const auto bytes = patternFile(size);
    WriteFile(dir.file("odd.img"), bytes);
    TLogCapture log;
    TImageDisk disk(dir.file("odd.img"));
    EXPECT_EQ(disk.getBlockSize(), 512u);
    // 1048676 / 512 is 2048 with 100 bytes left over, so the last readable block is 2047 and those
    // 100 bytes can't be reached.
    ASSERT_EQ(disk.getBlockCount(), 2048u);
    std::vector<uint8_t> block(512);
    ASSERT_TRUE(disk.readBlocks(1, block.data(), 2047));
    EXPECT_EQ(std::memcmp(block.data(), bytes.data() + 2047 * 512, 512), 0);
    // A request past the end is refused by its range, through the public call and the
    // implementation alike. It is not a read error: the error counter and the bad block list stay
    // as they were.
    EXPECT_FALSE(disk.readBlocks(1, block.data(), 2048));
    EXPECT_FALSE(disk.readBlocksImplCaller(1, block.data(), 2048));
    EXPECT_EQ(disk.getErrorCounter(), 0);
    EXPECT_EQ(disk.badBlocks()->getCount(), 0);
    EXPECT_FALSE(log.sink().Has(TLogLevel::ERROR, ""));
}

TEST(ImageDisk, IsoTestNeedsTheWholeProbe) {
    TTempDir dir;
    // "CD001" after the type byte at 32 KiB; a file of 34816 bytes ends one
    // byte short of the 2049-byte probe, one byte more is enough.
    for (size_t size : {size_t{34816}, size_t{34817}}) {
        std::vector<uint8_t> bytes(size, 0);
        std::memcpy(bytes.data() + 32769, "CD001", 5);
        WriteFile(dir.file("probe.img"), bytes);
        TImageDisk disk(dir.file("probe.img"));
        const bool iso = size == 34817;
        EXPECT_EQ(disk.getBlockSize(), iso ? 2048u : 512u) << size;
        EXPECT_EQ(disk.getDiskType(), iso ? TDiskType::CD_DVD : TDiskType::Unknown) << size;
        // The count is rounded down in whichever block size was found: 34816 / 512 is 68, and
        // 34817 / 2048 is 17 with one byte left out.
        EXPECT_EQ(disk.getBlockCount(), size / disk.getBlockSize()) << size;
    }
    // Lower-case "cd001" is not an ISO image.
    std::vector<uint8_t> bytes(40000, 0);
    std::memcpy(bytes.data() + 32769, "cd001", 5);
    WriteFile(dir.file("lower.img"), bytes);
    EXPECT_EQ(TImageDisk(dir.file("lower.img")).getBlockSize(), 512u);
}

TEST(ImageDisk, MissingFileAndShortReads) {
    TTempDir dir;
    TLogCapture log;
    TImageDisk missing(dir.file("none.img"));
    EXPECT_EQ(missing.getBlockCount(), 0u);
    EXPECT_TRUE(log.sink().Has(TLogLevel::ERROR, "image file not found: " + dir.file("none.img")));
    std::vector<uint8_t> buf(8 * 512, 0x55);
    EXPECT_FALSE(missing.readBlocks(1, buf.data(), 0));
    // The failed open of the constructor is not counted: an open reports the
    // failure, and once the file is there an open finds it.
    EXPECT_EQ(missing.FLockCount(), 0u);
    EXPECT_FALSE(missing.open(false));
    WriteFile(dir.file("none.img"), patternFile(1024));
    // Opening again takes the size anew: the disk that had 0 blocks now has 1024 / 512 = 2. This
    // open is the first one counted, so a single close brings the count back to 0.
    ASSERT_TRUE(missing.open(false));
    EXPECT_EQ(missing.getBlockCount(), 2u);
    EXPECT_TRUE(missing.readBlocks(2, buf.data(), 0));
    missing.close();
    EXPECT_EQ(missing.FLockCount(), 0u);

    // A file that shrinks after it was opened: the reads past its new end
    // come back short, are counted, and hand back zeros.
    const auto bytes = patternFile(4096);
    WriteFile(dir.file("shrinks.img"), bytes);
    TImageDisk disk(dir.file("shrinks.img"));
    ASSERT_EQ(disk.getBlockCount(), 8u);
    // The disk keeps the 8 blocks it found at opening while only blocks 0 to 3 are left in the
    // file, so the request passes the range check and fails in the file itself.
    std::filesystem::resize_file(dir.file("shrinks.img"), 2048);
    EXPECT_FALSE(disk.readBlocks(8, buf.data(), 0));
    EXPECT_EQ(std::memcmp(buf.data(), bytes.data(), 2048), 0);
    // Nothing read so far asked for more than the first 1024 bytes of this buffer, so from 2048 on
    // it still held 0x55 and the zeros come from the failed read.
    for (size_t i = 2048; i < buf.size(); ++i) {
        ASSERT_EQ(buf[i], 0) << i;
    }
    EXPECT_EQ(disk.getErrorCounter(), 4);  // the range read and three single blocks
}

TEST(ImageDisk, SameFileNameInTwoFoldersGivesTheSameIdentity) {
    TTempDir dir;
    std::filesystem::create_directories(dir.file("x"));
    std::filesystem::create_directories(dir.file("y"));
    WriteFile(dir.file("x/disk.img"), patternFile(1024));
    WriteFile(dir.file("y/disk.img"), patternFile(2048));
    // The identity is built from the file name without its folder or size, so it can't tell these
    // two different images apart.
    EXPECT_EQ(TImageDisk(dir.file("x/disk.img")).getID(),
              TImageDisk(dir.file("y/disk.img")).getID());
}

TEST(ImageDisk, SparseDiskPlacesTheImageAtTwoGiB) {
    TTempDir dir;
    const auto bytes = patternFile(64 * 512);
    WriteFile(dir.file("part.img"), bytes);
    TSparseDisk disk(dir.file("part.img"));
    EXPECT_EQ(disk.getName(), "Sparse image (part.img)");
    EXPECT_EQ(disk.getID(), "SparseDisk_part.img");
    EXPECT_EQ(kv::getDiskClassName(&disk), "TSparseDisk");
    EXPECT_EQ(disk.imageSize, 64 * 512);
    // 2 GiB / 512 is 4194304. The last block is inclusive, hence 63 and not 64 blocks further on.
    EXPECT_EQ(disk.imageFirstBlock, 4194304);
    EXPECT_EQ(disk.imageLastBlock, 4194304 + 63);
    EXPECT_GE(disk.getSize(), int64_t{2147483648} + 64 * 512);

    std::vector<uint8_t> buf(4 * 512, 0x55);
    // Wholly before the image: zeros.
    ASSERT_TRUE(disk.readBlocks(4, buf.data(), 100));
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0; }));
    // Starting before the image and reaching into it: zeros, then the image.
    std::fill(buf.begin(), buf.end(), 0x55);
    // Blocks 4194302 and 4194303 lie before the image, so its first byte lands at 2 * 512 = 1024
    // in the buffer.
    ASSERT_TRUE(disk.readBlocks(4, buf.data(), 4194302));
    EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + 1024, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(std::memcmp(buf.data() + 1024, bytes.data(), 1024), 0);
    // Starting inside and running past its end: the image part, then zeros.
    std::fill(buf.begin(), buf.end(), 0x55);
    ASSERT_TRUE(disk.readBlocks(4, buf.data(), 4194304 + 62));
    EXPECT_EQ(std::memcmp(buf.data(), bytes.data() + 62 * 512, 1024), 0);
    EXPECT_TRUE(std::all_of(buf.begin() + 1024, buf.end(), [](uint8_t b) { return b == 0; }));

    // A position where the image does not fit is refused.
    disk.setImagePosition(static_cast<int64_t>(disk.getBlockCount()) - 10);
    EXPECT_EQ(disk.imageFirstBlock, 4194304);
    disk.setImagePosition(8);
    EXPECT_EQ(disk.imageFirstBlock, 8);
    EXPECT_EQ(disk.imageLastBlock, 71);
    ASSERT_TRUE(disk.readBlocks(1, buf.data(), 8));
    EXPECT_EQ(std::memcmp(buf.data(), bytes.data(), 512), 0);

    // A full close and reopen keeps the virtual size.
    const uint64_t count = disk.getBlockCount();
    ASSERT_TRUE(disk.open(false));
    ASSERT_TRUE(disk.open(true));
    EXPECT_EQ(disk.getBlockCount(), count);
}

TEST(ImageDisk, FileSystemSimulationDiskReadsZerosUpTo64GiB) {
    TFileSystemSimDisk disk;
    EXPECT_EQ(disk.getName(), "FSSIM");
    EXPECT_EQ(disk.getID(), "FSSIM");
    EXPECT_EQ(kv::getDiskClassName(&disk), "TFileSystemSimDisk");
    EXPECT_FALSE(disk.isWholePhysicalDisk());
    // 64 GiB / 512 is 134217728, so the last block is 134217727: two blocks from 134217726 just
    // fit, and two from 134217727 do not.
    EXPECT_EQ(disk.getBlockCount(), 134217728u);
    // Unlike the image disk, this one is not opened by its constructor, and the reads below
    // succeed without the test opening it.
    EXPECT_EQ(disk.FLockCount(), 0u);
    std::vector<uint8_t> buf(2 * 512, 0x55);
    ASSERT_TRUE(disk.readBlocks(2, buf.data(), 134217726));
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_FALSE(disk.readBlocks(2, buf.data(), 134217727));
    EXPECT_FALSE(disk.readBlocksImplCaller(2, buf.data(), 134217727));
    EXPECT_FALSE(disk.writeBlocks(1, buf.data(), 0));
}
