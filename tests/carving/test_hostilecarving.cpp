// Disks built to make the carving scan search the same bytes again and
// again: many starts of a file whose end marker or directory never comes.
// The scan must read each block of such a disk a bounded number of times,
// and still carve every start it found.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "carving/analysers/tarwalk.h"
#include "carving/support_carving.h"

using namespace kv;
using namespace kvtest;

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
TBytes LonelyZipEntry() {
    TBytes b = Bytes(std::string_view("PK\x03\x04\x14\x00\x00\x00\x00\x00", 10));
    b.resize(30, 0x00);
    b[26] = 1;  // a one-byte name
    b.push_back('a');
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
