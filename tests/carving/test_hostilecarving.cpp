// Disks built to make the carving scan search the same bytes again and
// again: many starts of a file whose end marker or directory never comes.
// The scan must read each block of such a disk a bounded number of times,
// and still carve every start it found.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "carving/analysers/tarwalk.h"
#include "carving/support_carving.h"
#include "engine/recoveryutils.h"

using namespace kv;
using namespace kvtest;

namespace test_hostilecarving {

namespace {

using TBytes = std::vector<uint8_t>;

constexpr uint64_t kDiskBytes = 12 << 20;
constexpr uint64_t kSpacing = 64 << 10;
// Bigger than the engine's read cache, so a search that goes over the
// same bytes again reaches the disk again.
static_assert(kDiskBytes > 8 << 20);

TBytes Bytes(std::string_view text) {
    return TBytes(text.begin(), text.end());
}

// A JPEG head: start of image, a JFIF segment and the start of a scan; the
// scan's data and the end of image never come.
TBytes TruncatedJpeg() {
    TBytes b =
        Bytes(std::string_view("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01"
                               "\x00\x00\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00",
                               30));
    b.insert(b.end(), 64, 0x5A);
    return b;
}

// A local header of an entry with nothing stored; no central directory.
TBytes LonelyZipEntry(uint16_t nameLength = 1) {
    TBytes b = Bytes(std::string_view("PK\x03\x04\x14\x00\x00\x00\x00\x00", 10));
    b.resize(30, 0x00);
    b[26] = static_cast<uint8_t>(nameLength);
    b[27] = static_cast<uint8_t>(nameLength >> 8);
    b.insert(b.end(), nameLength, 'a');
    return b;
}

// A Sigma RAW header whose directory never comes.
TBytes HeadlessX3f() {
    TBytes b = Bytes("FOVb");
    b.insert(b.end(), {0x00, 0x00, 0x02, 0x00});
    b.resize(64, 0x11);
    return b;
}

struct TLayout {
    const char* name;
    TBytes head;
    const char* mimeType;
};

uint64_t BlocksRead(const TMemDisk& disk) {
    uint64_t blocks = 0;
    for (const TMemDisk::Call& call : disk.reads) {
        blocks += call.count;
    }
    return blocks;
}

}  // namespace

TEST(HostileCarving, RepeatedStartsWithoutAnEndAreReadABoundedNumberOfTimes) {
    const std::vector<TLayout> layouts = {
        {"JPEG without end of image", TruncatedJpeg(), "image/jpeg"},
        {"ZIP entries without a central directory", LonelyZipEntry(), "application/zip-compressed"},
        {"X3F without a directory", HeadlessX3f(), nullptr},
    };
    for (const TLayout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        TMemDisk disk(kDiskBytes / 512);
        std::fill(disk.data.begin(), disk.data.end(), 0x00);
        uint64_t starts = 0;
        for (uint64_t at = kSpacing; at + kSpacing <= kDiskBytes; at += kSpacing) {
            std::copy(layout.head.begin(), layout.head.end(),
                      disk.data.begin() + static_cast<ptrdiff_t>(at));
            ++starts;
        }
        TCarvingHarness h(&disk);
        disk.reads.clear();
        h.Scan();
        const uint64_t read = BlocksRead(disk);
        // One pass of the scan, one search to the disk's end, and the
        // read-ahead around both.
        EXPECT_LE(read, 3 * disk.getBlockCount()) << read << " blocks read";

        size_t carved = 0;
        for (const TCarved& c : h.Carved()) {
            carved += layout.mimeType != nullptr && c.item->getMimeType() == layout.mimeType;
        }
        EXPECT_EQ(carved, layout.mimeType != nullptr ? starts : 0);
    }
}

TEST(HostileCarving, AChainOfTarHeadersWithoutAnEndIsReadABoundedNumberOfTimes) {
    // A valid member header in every block, each of an empty member, and no
    // end blocks: every header starts a tar whose walk never ends.
    TMemDisk disk(kDiskBytes / 512);
    for (uint64_t block = 0; block < disk.getBlockCount(); ++block) {
        TBytes h(512, 0);
        const std::string name = "m" + std::to_string(block);
        std::copy(name.begin(), name.end(), h.begin());
        std::copy_n("00000000000", 11, h.begin() + 124);
        h[156] = '0';
        std::copy_n(
            "ustar\0"
            "00",
            8, h.begin() + 257);
        std::fill_n(h.begin() + 148, 8, ' ');
        unsigned sum = 0;
        for (const uint8_t b : h) {
            sum += b;
        }
        std::snprintf(reinterpret_cast<char*>(h.data()) + 148, 8, "%06o", sum);
        std::copy(h.begin(), h.end(), disk.data.begin() + static_cast<ptrdiff_t>(block * 512));
    }
    TCarvingHarness h(&disk);
    disk.reads.clear();
    h.Scan();
    const uint64_t read = BlocksRead(disk);
    EXPECT_LE(read, 3 * disk.getBlockCount()) << read << " blocks read";
    size_t carved = 0;
    for (const TCarved& c : h.Carved()) {
        carved += c.item->getMimeType() == "application/x-tar";
    }
    // The members a walk read continue its archive: one archive per walk of
    // at most MaxMembers headers, not one per header.
    EXPECT_EQ(carved, (disk.getBlockCount() + TTarWalk::MaxMembers - 1) / TTarWalk::MaxMembers);
}

namespace {

constexpr uint64_t kNoisyDiskBytes = 4 << 20;
constexpr uint64_t kStartSpacing = 4 << 10;

// Pseudo-random bytes from a seed, with the head planted every 4 KiB.
void FillNoiseWithStarts(TMemDisk& disk, const TBytes& head, uint64_t seed) {
    std::mt19937_64 random(seed);
    for (size_t i = 0; i + 8 <= disk.data.size(); i += 8) {
        const uint64_t word = random();
        std::memcpy(disk.data.data() + i, &word, 8);
    }
    for (uint64_t at = 0; at + head.size() <= disk.data.size(); at += kStartSpacing) {
        std::copy(head.begin(), head.end(), disk.data.begin() + static_cast<ptrdiff_t>(at));
    }
}

void PutLE32(TBytes& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// A WAV header whose RIFF and data chunk claim a file of the size.
TBytes WavHead(uint32_t size) {
    TBytes b =
        Bytes(std::string_view("RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x02\0"
                               "\x44\xAC\0\0\x10\xB1\x02\0\x04\0\x10\0data\0\0\0\0",
                               44));
    PutLE32(b, 4, size - 8);
    PutLE32(b, 40, size - 44);
    return b;
}

// A 24-bit bitmap header whose sizes agree on a file of about the size.
TBytes BmpHead(uint32_t size) {
    TBytes b(54, 0);
    b[0] = 'B';
    b[1] = 'M';
    const uint32_t width = 512;
    const uint32_t rowBytes = width * 3;
    const uint32_t height = (size - 54) / rowBytes;
    PutLE32(b, 2, 54 + rowBytes * height);
    PutLE32(b, 10, 54);
    PutLE32(b, 14, 40);
    PutLE32(b, 18, width);
    PutLE32(b, 22, height);
    b[26] = 1;
    b[28] = 24;
    PutLE32(b, 34, rowBytes * height);
    return b;
}

int64_t CarvedBytes(TCarvingHarness& h, const char* mimeType, size_t* count) {
    int64_t bytes = 0;
    *count = 0;
    for (const TCarved& c : h.Carved()) {
        bytes += c.item->getSize();
        *count += c.item->getMimeType() == mimeType;
    }
    return bytes;
}

}  // namespace

TEST(HostileCarving, StartsEveryFewBlocksDoNotMultiplyTheOutput) {
    // Each start would claim (or, for the JPEG, search its end marker) far
    // past the next ones: a picture runs through every later start to an
    // end marker the noise holds by chance, a header claims a MiB.
    const struct {
        const char* name;
        TBytes head;
        const char* mimeType;
        // Planted once, 3 MiB in.
        TBytes once;
        // The length its header states; a file cut shorter is named so.
        int64_t stated = 0;
    } layouts[] = {
        {"JPEG heads over noise", TruncatedJpeg(), "image/jpeg", {}},
        {"WAV headers claiming 1 MiB", WavHead(1 << 20), "audio/wav", {}, 1 << 20},
        {"bitmap headers claiming 1 MiB", BmpHead(1 << 20), "image/bitmap", {}, 54 + 1536 * 682},
        // A directory signature among the noise, whose header names no
        // local header: every archive before it would claim up to it. Each
        // entry fills its sector, as the last entry of a fragment does (an
        // entry followed by noise in its sector is no archive's).
        {"ZIP entries and a stray directory signature", LonelyZipEntry(512 - 30),
         "application/zip-compressed", Bytes(std::string_view("PK\x01\x02", 4))},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        TMemDisk disk(kNoisyDiskBytes / 512);
        FillNoiseWithStarts(disk, layout.head, 78);
        std::copy(layout.once.begin(), layout.once.end(), disk.data.begin() + (3 << 20) + 512);
        TCarvingHarness h(&disk);
        h.Scan();
        size_t count = 0;
        const int64_t bytes = CarvedBytes(h, layout.mimeType, &count);
        // Each file ends before the next start of its own type: the files
        // together hold the disk about once, and the analysers' own rules
        // do it, not the last guard.
        EXPECT_LE(bytes, static_cast<int64_t>(kNoisyDiskBytes + (1 << 20))) << bytes;
        EXPECT_EQ(h.engine().getStatistic()->CarvedFilesLeftOut, 0);
        EXPECT_EQ(count, kNoisyDiskBytes / kStartSpacing);
        size_t cutUntold = 0;
        for (const TCarved& c : h.Carved()) {
            cutUntold += c.item->getSize() < layout.stated && c.item->getBroken().empty();
        }
        EXPECT_EQ(cutUntold, 0u);
    }
}

TEST(HostileCarving, TheOutputLimitLeavesOutWhatExceedsTwiceTheScannedSizeAndCountsIt) {
    // A type without a rule of its own: every 4 KiB an exact claim of 1 MiB.
    TMemDisk disk(kNoisyDiskBytes / 512);
    const TBytes head = FakeHeader("FAKE", 0, 'X', 1 << 20);
    for (uint64_t at = 0; at < kNoisyDiskBytes; at += kStartSpacing) {
        std::copy(head.begin(), head.end(), disk.data.begin() + static_cast<ptrdiff_t>(at));
    }
    TCarvingHarness h(&disk, {FakeRow("FAKE", {"test/claim"})});
    h.Scan();
    size_t count = 0;
    const int64_t bytes = CarvedBytes(h, "test/claim", &count);
    EXPECT_LE(bytes, static_cast<int64_t>(2 * kNoisyDiskBytes));
    // The files that fit come first; the rest are counted, not dropped
    // silently.
    const TRecoveryStatistic& statistic = *h.engine().getStatistic();
    const int64_t starts = kNoisyDiskBytes / kStartSpacing;
    EXPECT_GT(count, 0u);
    EXPECT_EQ(statistic.CarvedFilesLeftOut, starts - static_cast<int64_t>(count));
    EXPECT_GT(statistic.CarvedBytesLeftOut, 0);
    EXPECT_EQ(h.raw().getOutputLimit().carvedBytes(), bytes);
}

TEST(HostileCarving, AThumbnailBeforeTheScanDoesNotEndItsPicture) {
    // A picture whose APP1 segment holds a whole JPEG starting on a block
    // boundary, as an EXIF thumbnail may: it is carved as a file of its own
    // and the outer picture still runs to its own end marker.
    TMemDisk disk(64);
    TBytes outer = Bytes(std::string_view("\xFF\xD8\xFF\xE1\x04\x00", 6));
    outer.resize(512, 0x20);
    const TBytes thumb = [] {
        TBytes t = TruncatedJpeg();
        t.push_back(0xFF);
        t.push_back(0xD9);
        return t;
    }();
    outer.insert(outer.end(), thumb.begin(), thumb.end());
    outer.resize(4 + 0x400, 0x20);
    const TBytes scan = Bytes(std::string_view("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10));
    outer.insert(outer.end(), scan.begin(), scan.end());
    outer.resize(outer.size() + 3000, 0x5A);
    outer.push_back(0xFF);
    outer.push_back(0xD9);
    const size_t at = 2048;
    std::copy(outer.begin(), outer.end(), disk.data.begin() + at);
    TCarvingHarness h(&disk);
    h.Scan();
    TRawVolumeItem* picture = nullptr;
    TRawVolumeItem* thumbnail = nullptr;
    for (const TCarved& c : h.Carved()) {
        (c.item->getStartByte() == at ? picture : thumbnail) = c.item;
    }
    ASSERT_NE(picture, nullptr);
    ASSERT_NE(thumbnail, nullptr);
    EXPECT_EQ(picture->getSize(), static_cast<int64_t>(outer.size()));
    EXPECT_EQ(thumbnail->getStartByte(), static_cast<int64_t>(at + 512));
    EXPECT_EQ(thumbnail->getSize(), static_cast<int64_t>(thumb.size()));
}

}  // namespace test_hostilecarving
