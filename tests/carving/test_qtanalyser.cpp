// The QuickTime / ISO media box walk on hand-made box chains, hostile sizes
// among them, and JPEG 2000 pictures whose codestream box runs to their end.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "carving/analysers/qtstreamanalyser.h"
#include "carving/sigmatcher.h"
#include "carving/support_media.h"
#include "foundation/byteorder.h"
#include "support/files.h"

using namespace kv;
using namespace kvtest;

namespace {

constexpr int64_t kAt = 4096;
constexpr size_t kDisk = 65536;

// A box of total size bytes (its 32-bit size field says size) filled with
// 0x11, or with payload when one is given.
TBytes Box(const std::string& type, uint32_t size, const TBytes& payload = {}) {
    TBytes b;
    AppendBE32(b, size);
    AppendText(b, type);
    Append(b, payload);
    if (size >= b.size() && size < kDisk) {
        AppendFill(b, size - b.size(), 0x11);
    }
    return b;
}

TBytes Ftyp(const std::string& brand) {
    TBytes payload;
    AppendText(payload, brand);
    AppendBE32(payload, 0x200);
    AppendText(payload, "isomiso2");
    return Box("ftyp", 24, payload);
}

// A box with the 64-bit size form: size field 1, then the real size.
TBytes LargeBox(const std::string& type, uint64_t size, size_t bytes) {
    TBytes b;
    AppendBE32(b, 1);
    AppendText(b, type);
    AppendBE64(b, size);
    AppendFill(b, bytes - b.size(), 0x22);
    return b;
}

TBytes Chain(const std::vector<TBytes>& boxes) {
    TBytes out;
    for (const TBytes& b : boxes) {
        Append(out, b);
    }
    return out;
}

struct TCase {
    const char* name;
    TBytes bytes;
    bool found;
    const char* mime;
    int64_t stop;  // relative to the start; -1: no stop (0)
    bool minimum;
};

}  // namespace

TEST(QTAnalyser, BoxChains) {
    const TBytes ftypIsom = Ftyp("isom");
    const int64_t f = static_cast<int64_t>(ftypIsom.size());
    TBytes moovWithNested = Box("moov", 64);
    // Boxes inside "moov" that would loop or stall a walk that entered
    // them: the walk skips the parent whole.
    PutBE32(moovWithNested.data() + 8, 0);
    PutBE32(moovWithNested.data() + 16, 1);
    const std::vector<TCase> cases = {
        {"ftyp moov mdat", Chain({ftypIsom, Box("moov", 100), Box("mdat", 1000)}), true,
         "video/mp4", f + 1100 - 1, false},
        {"capital brand", Chain({Ftyp("M4A "), Box("mdat", 40)}), true, "audio/m4a", f + 39, false},
        {"unknown brand", Chain({Ftyp("zzzz"), Box("mdat", 40)}), true, "video/quicktime", f + 39,
         false},
        {"3gpp2", Chain({Ftyp("3g2a"), Box("mdat", 40)}), true, "video/3gpp2", f + 39, false},
        {"movie without ftyp", Chain({Box("moov", 300), Box("mdat", 200)}), true, "video/quicktime",
         499, false},
        {"JPEG 2000 picture", Chain({Box("jP  ", 12), Ftyp("jp2 "), Box("jp2h", 45)}), true,
         "image/jp2", 12 + f + 45 - 1, false},
        {"mj2 brand", Chain({Box("jP  ", 12), Ftyp("mjp2"), Box("mdat", 20)}), true, "video/mj2",
         12 + f + 19, false},
        {"ftyp later in the chain", Chain({Box("moov", 20), Ftyp("mp42")}), true, "video/mp4",
         20 + f - 1, false},
        {"capital trailer ends the file", Chain({ftypIsom, Box("mdat", 64), Box("Free", 32)}), true,
         "video/mp4", f + 63, false},
        {"nested boxes are skipped whole", Chain({ftypIsom, moovWithNested}), true, "video/mp4",
         f + 63, false},
        {"64-bit size", Chain({ftypIsom, LargeBox("mdat", 2000, 2000), Box("moov", 16)}), true,
         "video/mp4", f + 2016 - 1, false},
        {"mdat past the disk end", Chain({ftypIsom, Box("moov", 16), Box("mdat", 0x7FFFFFF0)}),
         true, "video/mp4", f + 15, true},
        {"mdat first, past the disk end", Box("mdat", 0x40000000), true, "video/quicktime", -1,
         true},
        {"size 0 runs to the end", Chain({ftypIsom, Box("mdat", 0)}), true, "video/mp4", f - 1,
         true},
        {"size 1 with a 64-bit size of 0", Chain({ftypIsom, LargeBox("mdat", 0, 32)}), true,
         "video/mp4", f - 1, true},
        {"64-bit size below its header", Chain({ftypIsom, LargeBox("mdat", 12, 32)}), true,
         "video/mp4", f - 1, true},
        {"64-bit size with the top bit set",
         Chain({ftypIsom, LargeBox("mdat", 0x8000000000000010ull, 32)}), true, "video/mp4", f - 1,
         true},
        {"64-bit size at the top of the range",
         Chain({ftypIsom, LargeBox("mdat", 0x7FFFFFFFFFFFFFF0ull, 32)}), true, "video/mp4", f - 1,
         true},
        {"32-bit size below the header", Chain({ftypIsom, Box("mdat", 4)}), true, "video/mp4",
         f - 1, true},
        {"first box free", Chain({Box("free", 16), ftypIsom}), false, "", 0, false},
        {"first box wide", Chain({Box("wide", 8), Box("mdat", 64)}), false, "", 0, false},
        {"first box fails the type test", Box("mDat", 64), false, "", 0, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TMediaDisk disk(kDisk);
        disk.Put(kAt, c.bytes);
        TQTStreamAnalyser qt;
        const TAnalysed r = disk.Analyse(qt, kAt);
        ASSERT_EQ(r.found, c.found);
        if (!c.found) {
            continue;
        }
        EXPECT_EQ(r.MimeType, c.mime);
        EXPECT_EQ(r.start, kAt);
        EXPECT_EQ(r.stop, c.stop < 0 ? 0 : kAt + c.stop);
        EXPECT_EQ(r.minimum, c.minimum);
    }
}

TEST(QTAnalyser, BoxEndingAtTheDiskEndIsExact) {
    TMediaDisk disk(8192);
    disk.Put(4096, Chain({Ftyp("qt  "), Box("mdat", 4096 - 24)}));
    TQTStreamAnalyser qt;
    const TAnalysed r = disk.Analyse(qt, 4096);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.MimeType, "video/quicktime");
    EXPECT_EQ(r.stop, 8191);
    EXPECT_FALSE(r.minimum);
}

TEST(QTAnalyser, BrandsSignaturesAndTypes) {
    TQTStreamAnalyser qt;
    EXPECT_EQ(qt.mimeTypeOfBrand("ndxs"), "video/mp4");
    EXPECT_EQ(qt.mimeTypeOfBrand("qt  "), "video/quicktime");
    EXPECT_EQ(qt.mimeTypeOfBrand("kddi"), "video/3gpp2");
    EXPECT_EQ(qt.mimeTypeOfBrand("3gp4"), "video/3gpp");
    EXPECT_EQ(qt.mimeTypeOfBrand("f4b "), "audio/f4b");
    EXPECT_EQ(qt.mimeTypeOfBrand("QT  "), "");
    ASSERT_EQ(qt.getMimeEntryCount(), 18u);
    EXPECT_EQ(qt.getMimeEntry(5).MimeType, "video/mj2");
    EXPECT_EQ(qt.getMimeEntry(5).Description, "QT container: mj2");
    EXPECT_EQ(qt.getMimeEntry(17).Extension, "3g2");

    TSigMatcher matcher;
    qt.RegisterSignatures(matcher, 3);
    matcher.Build();
    for (const char* type : {"ftyp", "mdat", "moov", "skip", "jP  ", "free"}) {
        SCOPED_TRACE(type);
        std::vector<uint8_t> window(600, 0);
        std::memcpy(window.data() + 4, type, 4);
        EXPECT_EQ(matcher.MatchSignatures(window.data()).test(3), std::string(type) != "free");
    }
}

namespace {

// count bytes of 0x5A: bytes that are no box and no codestream marker.
TBytes Filler(size_t count) {
    return TBytes(count, 0x5A);
}

}  // namespace

// A JPEG 2000 picture whose codestream box has the length 0 (it runs to the
// file's end) ends where its codestream does: its end marker after the
// last tile-part, reached by the tile-parts' own lengths. A codestream
// that does not lead to its end marker leaves the file open, as any box of
// length 0 does.
TEST(QTAnalyser, CodestreamBoxOfLengthZeroEndsAtItsEndMarker) {
    TTempDir dir;
    const TBytes one = ReadWholeFile(UnpackFixture("carving/jp2", "one.jp2", dir));
    const TBytes tiles = ReadWholeFile(UnpackFixture("carving/jp2", "tiles.jp2", dir));
    ASSERT_FALSE(one.empty() || tiles.empty());
    // The first SOT of tiles.jp2 and its tile-part length.
    const TBytes sot = {0xFF, 0x90, 0x00, 0x0A};
    const auto first = std::search(tiles.begin(), tiles.end(), sot.begin(), sot.end());
    ASSERT_NE(first, tiles.end());
    const size_t sotAt = static_cast<size_t>(first - tiles.begin());
    TBytes longPart = tiles;
    PutBE32(longPart.data() + sotAt + 6, GetBE32(tiles.data() + sotAt + 6) + 1);
    // The last tile-part's length 0: it runs to the end marker.
    TBytes lastOpen = tiles;
    size_t lastSot = sotAt;
    for (auto it = first; it != tiles.end();
         it = std::search(it + 1, tiles.end(), sot.begin(), sot.end())) {
        lastSot = static_cast<size_t>(it - tiles.begin());
    }
    PutBE32(lastOpen.data() + lastSot + 6, 0);
    const TBytes noEnd(tiles.begin(), tiles.end() - 2);
    const std::string box = "jp2c";
    const int64_t boxAt =
        std::search(tiles.begin(), tiles.end(), box.begin(), box.end()) - tiles.begin() - 4;
    struct TJp2Case {
        const char* name;
        TBytes bytes;
        int64_t stop;  // relative; -1: at least the boxes before the codestream box
    };
    const std::vector<TJp2Case> cases = {
        {"one tile", one, static_cast<int64_t>(one.size()) - 1},
        {"six tile-parts", tiles, static_cast<int64_t>(tiles.size()) - 1},
        {"last tile-part of length 0", lastOpen, static_cast<int64_t>(tiles.size()) - 1},
        {"a tile-part length one too long", longPart, -1},
        {"no end marker", noEnd, -1},
    };
    for (const TJp2Case& c : cases) {
        SCOPED_TRACE(c.name);
        TMediaDisk disk(kDisk);
        TBytes bytes = c.bytes;
        Append(bytes, Filler(2048));
        disk.Put(kAt, bytes);
        TQTStreamAnalyser qt;
        const TAnalysed r = disk.Analyse(qt, kAt);
        ASSERT_TRUE(r.found);
        EXPECT_EQ(r.MimeType, "image/jp2");
        if (c.stop >= 0) {
            EXPECT_EQ(r.stop, kAt + c.stop);
            EXPECT_FALSE(r.minimum);
        } else {
            EXPECT_TRUE(r.minimum);
            EXPECT_EQ(r.stop, kAt + boxAt - 1);
        }
    }
}
