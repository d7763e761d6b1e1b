// The deflate walk against zlib: the same end and the same inflated length
// for streams of every block type, and a refusal of broken streams; a gzip
// member that inflates to far more than its size is carved by the walk, and
// one inflated in one call or chunk by chunk ends at its trailer.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "carving/analysers/deflatewalk.h"
#include "carving/support_carving.h"

using namespace kv;
using namespace kvtest;

namespace {

using Bytes = std::vector<uint8_t>;

// A raw deflate stream (no header) of data at level and strategy.
Bytes Deflate(const Bytes& data, int level, int strategy = Z_DEFAULT_STRATEGY) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, strategy), Z_OK);
    Bytes out(deflateBound(&z, data.size()) + 64);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Text, random bytes and long runs mixed.
Bytes Mixed(size_t size) {
    std::mt19937 random(7);
    Bytes data;
    const std::string words = "the quick brown fox jumps over the lazy dog ";
    while (data.size() < size) {
        switch (random() % 3) {
            case 0:
                data.insert(data.end(), words.begin(), words.end());
                break;
            case 1:
                for (int i = 0; i < 300; ++i) {
                    data.push_back(static_cast<uint8_t>(random()));
                }
                break;
            default:
                data.insert(data.end(), random() % 2000, static_cast<uint8_t>(random()));
        }
    }
    data.resize(size);
    return data;
}

TDeflateWalk::TResult Walk(const Bytes& stream, int64_t at, size_t diskBlocks = 2048) {
    TMemDisk disk(diskBlocks);
    std::fill(disk.data.begin(), disk.data.end(), 0xA5);
    const size_t fits = std::min(stream.size(), disk.data.size() - static_cast<size_t>(at));
    std::copy_n(stream.begin(), fits, disk.data.begin() + at);
    TDiskStreams streams(&disk);
    TDeflateWalk walk;
    return walk.walk(streams.stream(), at, 1 << 30);
}

}  // namespace

TEST(DeflateWalk, EndsWhereZlibEndsAndCountsWhatItInflatesTo) {
    const Bytes mixed = Mixed(300000);
    const Bytes zeros(400000, 0);
    struct TCase {
        const char* what;
        Bytes data;
        int level;
        int strategy;
    };
    const std::vector<TCase> cases = {
        {"stored blocks", mixed, 0, Z_DEFAULT_STRATEGY},
        {"fixed codes", mixed, 6, Z_FIXED},
        {"dynamic codes, fast", mixed, 1, Z_DEFAULT_STRATEGY},
        {"dynamic codes, best", mixed, 9, Z_DEFAULT_STRATEGY},
        {"runs only", mixed, 9, Z_RLE},
        {"literals only", mixed, 6, Z_HUFFMAN_ONLY},
        {"zeros", zeros, 9, Z_DEFAULT_STRATEGY},
        {"zeros, fixed codes", zeros, 9, Z_FIXED},
        {"nothing", {}, 6, Z_DEFAULT_STRATEGY},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes stream = Deflate(c.data, c.level, c.strategy);
        const TDeflateWalk::TResult walked = Walk(stream, 1000);
        EXPECT_TRUE(walked.ended);
        EXPECT_EQ(walked.end, 1000 + static_cast<int64_t>(stream.size()));
        EXPECT_EQ(walked.inflated, c.data.size());
    }
}

TEST(DeflateWalk, BrokenStreamsDoNotEnd) {
    const Bytes stream = Deflate(Mixed(100000), 6);
    Bytes reserved = stream;
    reserved[0] = 0x07;  // the last block, of the reserved type 3
    Bytes storedLength = Deflate(Mixed(1000), 0);
    storedLength[3] ^= 0x01;  // the length's complement no longer matches
    // Fixed codes: a match of 3 bytes at distance 1 before any byte.
    const Bytes farBack = {0x03, 0x02, 0x00};
    struct TCase {
        const char* what;
        Bytes bytes;
        size_t diskBlocks;
    };
    const std::vector<TCase> cases = {
        {"reserved block type", reserved, 2048},
        {"stored length and complement differ", storedLength, 2048},
        {"a distance before the first byte", farBack, 2048},
        {"cut by the disk's end", stream, 8},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(Walk(c.bytes, 1000, c.diskBlocks).ended);
    }
}

namespace {

// A gzip file of data (header, raw deflate, trailer).
Bytes Gzip(const Bytes& data) {
    Bytes file = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 2, 3};
    const Bytes stream = Deflate(data, 9);
    file.insert(file.end(), stream.begin(), stream.end());
    const uLong crc = crc32(0L, data.data(), static_cast<uInt>(data.size()));
    const auto size = static_cast<uint32_t>(data.size());
    for (int i = 0; i < 4; ++i) {
        file.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    }
    for (int i = 0; i < 4; ++i) {
        file.push_back(static_cast<uint8_t>(size >> (8 * i)));
    }
    return file;
}

}  // namespace

// 64 MiB of zeros in some 64 KiB: walked by its symbols, the gzip ends at its
// trailer and is whole when the trailer's length is right, named when not.
TEST(DeflateWalk, AGzipThatInflatesFarPastItsSizeIsEndedByItsSymbols) {
    const Bytes bomb = Gzip(Bytes(64 << 20, 0));
    Bytes wrongLength = bomb;
    wrongLength[wrongLength.size() - 1] ^= 0x01;
    TSparseDisk disk(1 << 20);
    disk.Plant(16 * 512, bomb);
    disk.Plant(512 * 512, wrongLength);
    TCarvingHarness h(&disk);
    h.Scan();
    TRawVolumeItem* whole = h.Find("application/x-gzip/16.gz");
    TRawVolumeItem* wrong = h.Find("application/x-gzip/512.gz");
    ASSERT_NE(whole, nullptr);
    ASSERT_NE(wrong, nullptr);
    EXPECT_EQ(whole->getSize(), static_cast<int64_t>(bomb.size()));
    EXPECT_EQ(whole->savedDataDoubt(), "");
    EXPECT_EQ(wrong->getSize(), static_cast<int64_t>(bomb.size()));
    EXPECT_NE(wrong->savedDataDoubt().find("does not inflate to its end"), std::string::npos);
}

// A member is ended at its trailer whether it is inflated in one call (small,
// its data in the first chunk) or chunk by chunk (data longer than a chunk,
// output past a MiB at a low ratio); a small member whose trailer's check
// value is wrong, its length right, is named, not taken as whole.
TEST(DeflateWalk, GzipMembersEndAtTheirTrailerWhicheverWayTheyAreInflated) {
    std::mt19937 random(11);
    Bytes noise(200000);
    std::generate(noise.begin(), noise.end(), [&] { return static_cast<uint8_t>(random()); });
    const Bytes small = Gzip(Mixed(20000));
    Bytes wrongCheck = small;
    wrongCheck[wrongCheck.size() - 8] ^= 0x01;
    const Bytes longData = Gzip(noise);
    const Bytes large = Gzip(Mixed(3 << 20));
    ASSERT_GT(longData.size(), 65536u);
    // Not so compressible that it is walked by its symbols instead.
    ASSERT_GT(large.size() * 16, size_t{3} << 20);
    struct TCase {
        const char* what;
        const Bytes& bytes;
        int64_t sector;
        bool whole;
    };
    const std::vector<TCase> cases = {
        {"small", small, 16, true},
        {"small, wrong check value", wrongCheck, 128, false},
        {"data longer than a chunk", longData, 256, true},
        {"inflating past a MiB", large, 1024, true},
    };
    TSparseDisk disk(4 << 20);
    for (const TCase& c : cases) {
        disk.Plant(c.sector * 512, c.bytes);
    }
    TCarvingHarness h(&disk);
    h.Scan();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        TRawVolumeItem* item = h.Find("application/x-gzip/" + std::to_string(c.sector) + ".gz");
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->getSize(), static_cast<int64_t>(c.bytes.size()));
        EXPECT_EQ(item->savedDataDoubt().find("does not inflate to its end") != std::string::npos,
                  !c.whole);
    }
}
