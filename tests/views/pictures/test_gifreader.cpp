// The GIF reader on hand-made files: its size limit, transparency, block
// limits, interlacing, and damaged or hostile LZW data.
#include <gtest/gtest.h>

#include "views/pictures/picturetest.h"

namespace test_gifreader {

namespace {

using kvtest::Bytes;
using kvtest::Decoded;

// LZW data of 8-bit code size that holds only literal codes, with a clear
// code often enough that the codes stay 9 bits wide.
Bytes LiteralLzw(const Bytes& indexes) {
    // Codes are packed from the low bit up. Up to 7 bits wait between calls, so adding 9 never
    // exceeds 16. For the single index 0 the codes 256, 0, 257 become the bytes 00 01 04 04.
    Bytes out;
    uint32_t bits = 0;
    int count = 0;
    const auto put = [&](uint32_t code) {
        bits |= code << count;
        count += 9;
        while (count >= 8) {
            out.push_back(static_cast<uint8_t>(bits));
            bits >>= 8;
            count -= 8;
        }
    };
    for (size_t i = 0; i < indexes.size(); ++i) {
        // After a clear the decoder's table restarts at 258 and grows by at most one entry a code.
        // Two hundred literals stay well below 512, where codes would widen to 10 bits.
        if (i % 200 == 0) {
            put(256);
        }
        put(indexes[i]);
    }
    // Code 257 ends the data; the bits left over go out in a last byte padded with zeros.
    put(257);
    if (count > 0) {
        out.push_back(static_cast<uint8_t>(bits));
    }
    return out;
}

// Splits data into blocks led by a length byte and closes them with a zero length. 300 bytes
// become blocks of 255 and 45; empty data leaves the closing zero alone.
void AddSubBlocks(Bytes& gif, const Bytes& data) {
    for (size_t i = 0; i < data.size(); i += 255) {
        const size_t n = std::min<size_t>(255, data.size() - i);
        gif.push_back(static_cast<uint8_t>(n));
        gif.insert(gif.end(), data.begin() + i, data.begin() + i + n);
    }
    gif.push_back(0);
}

// Width and height serve both the screen and the image, which starts at (0, 0). The default
// codeSize of 8 matches the 9-bit codes of LiteralLzw, so changing it calls for an lzw of its own.
struct GifSpec {
    uint16_t width = 2;
    uint16_t height = 2;
    uint8_t background = 0;
    int colors = 4;  // entry i is (i * 10, 0, 0)
    bool interlaced = false;
    Bytes before;  // extension blocks before the image
    int codeSize = 8;
    Bytes lzw;  // when empty: literal codes of the indexes
    Bytes indexes;
};

Bytes MakeGif(const GifSpec& s) {
    Bytes gif;
    kvtest::AddText(gif, "GIF89a");
    kvtest::AddLE16(gif, s.width);
    kvtest::AddLE16(gif, s.height);
    int bits = 0;
    // The table size is stored as an exponent, so the colour count is rounded up to a power of
    // two: 4 gives bits 1, 16 gives bits 3. The loop below writes the rounded number of entries,
    // keeping the table as long as the flags say.
    while ((2 << bits) < s.colors) {
        ++bits;
    }
    gif.insert(gif.end(), {uint8_t(0x80 | bits), s.background, 0});
    for (int i = 0; i < (2 << bits); ++i) {
        gif.insert(gif.end(), {uint8_t(i * 10), 0, 0});
    }
    gif.insert(gif.end(), s.before.begin(), s.before.end());
    // The image separator, followed by a descriptor of nine bytes: left, top, width, height and
    // the flags, where 0x40 marks interlacing.
    gif.push_back(0x2C);
    kvtest::AddLE16(gif, 0);
    kvtest::AddLE16(gif, 0);
    kvtest::AddLE16(gif, s.width);
    kvtest::AddLE16(gif, s.height);
    gif.push_back(s.interlaced ? 0x40 : 0);
    gif.push_back(static_cast<uint8_t>(s.codeSize));
    AddSubBlocks(gif, s.lzw.empty() ? LiteralLzw(s.indexes) : s.lzw);
    gif.push_back(0x3B);
    return gif;
}

Decoded Decode(const Bytes& bytes) {
    Decoded out;
    kvtest::LoadAs("x.gif", bytes, out);
    return out;
}

// Numbers the pixels row by row, wrapping at colors, so a 2 by 2 picture holds 0 1 over 2 3.
GifSpec Counting(uint16_t width, uint16_t height, int colors = 4) {
    GifSpec s;
    s.width = width;
    s.height = height;
    s.colors = colors;
    for (int i = 0; i < width * height; ++i) {
        s.indexes.push_back(static_cast<uint8_t>(i % colors));
    }
    return s;
}

uint16_t Red(const Decoded& d, int x, int y) {
    return d.image.Colors(x, y).red;
}

TEST(GifReader, SizeLimit) {
    const Decoded wide = Decode(MakeGif(Counting(2000, 3)));
    EXPECT_EQ(wide.error, "");
    ASSERT_EQ(wide.image.Width(), 2000);
    // Pixel 5999 has index 3 and thus red 30, which shows that the last column of a picture at the
    // limit is kept.
    EXPECT_EQ(Red(wide, 1999, 2), ((2 * 2000 + 1999) % 4) * 10 * 257);

    const Decoded tooWide = Decode(MakeGif(Counting(2001, 10)));
    EXPECT_EQ(tooWide.error, "");
    // An oversized picture raises no error here; it is recognised by the image staying unsized.
    EXPECT_EQ(tooWide.image.Width(), 0);
    GifSpec huge = Counting(2, 2);
    // Just the declared width changes; four indexes remain, so the refusal can't depend on the
    // amount of pixel data.
    huge.width = 65535;
    EXPECT_EQ(Decode(MakeGif(huge)).image.Width(), 0);
}

TEST(GifReader, Transparency) {
    GifSpec s = Counting(2, 2);
    // Without a graphic control extension the background index is the transparent one.
    s.background = 2;
    EXPECT_EQ(Decode(MakeGif(s)).image.Colors(0, 1).alpha, 0);  // index 2
    EXPECT_EQ(Decode(MakeGif(s)).image.Colors(1, 1).alpha, 0xFFFF);

    // A graphic control extension decides instead: index 1 transparent.
    s.before = {0x21, 0xF9, 4, 0x01, 0, 0, 1, 0};
    const Decoded d = Decode(MakeGif(s));
    EXPECT_EQ(d.image.Colors(1, 0).alpha, 0);
    EXPECT_EQ(d.image.Colors(0, 1).alpha, 0xFFFF);

    // An index the colour table lacks is ignored.
    s.before = {0x21, 0xF9, 4, 0x01, 0, 0, 200, 0};
    EXPECT_EQ(Decode(MakeGif(s)).image.Colors(1, 0).alpha, 0xFFFF);
}

TEST(GifReader, BlockLimits) {
    GifSpec s = Counting(2, 2);
    // One comment extension of 1,001 one-byte sub-blocks counts as a single block, so the image
    // after it must still be reached.
    s.before = {0x21, 0xFE};
    for (int i = 0; i < 1001; ++i) {
        s.before.insert(s.before.end(), {1, 'x'});
    }
    s.before.push_back(0);
    const Decoded many = Decode(MakeGif(s));
    EXPECT_EQ(many.error, "");
    EXPECT_EQ(Red(many, 1, 1), 30 * 257);

    GifSpec endless = Counting(2, 2);
    // Each zero stands where a block should begin, and the reader is expected to give up before it
    // gets to the image.
    endless.before = Bytes(1000, 0x00);  // a thousand blocks that are neither
    EXPECT_EQ(Decode(MakeGif(endless)).image.Width(), 0);
}

TEST(GifReader, InterlacedRows) {
    GifSpec s = Counting(1, 9, 16);
    s.interlaced = true;
    // Stored order: rows 0, 8 | 4 | 2, 6 | 1, 3, 5, 7.
    s.indexes = {0, 8, 4, 2, 6, 1, 3, 5, 7};
    const Decoded d = Decode(MakeGif(s));
    for (int y = 0; y < 9; ++y) {
        EXPECT_EQ(Red(d, 0, y), y * 10 * 257) << y;
    }
    // Four rows: the passes that start below the picture are empty.
    GifSpec small = Counting(1, 4, 16);
    small.interlaced = true;
    // The pass starting at row 4 has no row here, so row 2 is stored directly after row 0.
    small.indexes = {0, 2, 1, 3};
    const Decoded e = Decode(MakeGif(small));
    for (int y = 0; y < 4; ++y) {
        EXPECT_EQ(Red(e, 0, y), y * 10 * 257) << y;
    }
}

TEST(GifReader, TruncatedAndMisplacedData) {
    const Bytes good = MakeGif(Counting(4, 4));
    // Removes the trailer, the closing zero and four bytes of LZW data: the sub-block announces 21
    // bytes and 17 are left.
    const Bytes cut(good.begin(), good.end() - 6);
    const Decoded d = Decode(cut);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.image.Width(), 4);
    EXPECT_EQ(d.image.Colors(0, 0).alpha, 0);  // sized, nothing written

    // The trailer first: the next nine bytes are the descriptor.
    GifSpec trailer = Counting(2, 2);
    trailer.before = {0x3B};
    Bytes t = MakeGif(trailer);
    // The search starts behind the 13 header bytes and the four-colour table. Erasing the
    // separator leaves the descriptor directly behind the trailer.
    const auto image = std::find(t.begin() + 13 + 12, t.end(), 0x2C);
    t.erase(image);
    EXPECT_EQ(Decode(t).image.Width(), 2);

    Bytes notGif = good;
    // Turns the signature into GIF88a.
    notGif[4] = '8';
    EXPECT_EQ(Decode(notGif).error, "Wrong image format");
}

TEST(GifReader, HostileLzwEndsCleanly) {
    struct Hostile {
        const char* what;
        GifSpec spec;
    };
    std::vector<Hostile> cases;
    // GIF codes begin one bit wider than the code size and may reach 12 bits, so the list takes
    // sizes on both sides of 11 as well as the extremes of the byte.
    for (int size : {0, 1, 11, 12, 13, 16, 255}) {
        GifSpec s = Counting(8, 8);
        s.codeSize = size;
        s.lzw = Bytes(300, 0xA5);
        cases.push_back({"code size", s});
    }
    GifSpec garbage = Counting(40, 40);
    garbage.lzw.resize(3000);
    for (size_t i = 0; i < garbage.lzw.size(); ++i) {
        // 131 is odd, so the sequence runs through all 256 byte values before it repeats.
        garbage.lzw[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    cases.push_back({"codes beyond the table", garbage});
    GifSpec longChains = Counting(64, 64);
    // Code size 2 over zero bytes: literal 0 again and again until the
    // table is full.
    longChains.codeSize = 2;
    longChains.lzw = Bytes(4000, 0x00);
    cases.push_back({"clear codes and zeros", longChains});
    GifSpec unknownCodes = Counting(40, 40);
    unknownCodes.codeSize = 2;
    // With code size 2, clear is 4, end is 5 and the first free entry is 6, so a leading 7 refers
    // to nothing yet.
    unknownCodes.lzw = Bytes(300, 0xFF);  // code 7 before the table holds it, byte after byte
    cases.push_back({"unknown codes in every byte", unknownCodes});
    GifSpec indexBeyondPalette = Counting(2, 2);
    // 200 is a valid literal for code size 8 but lies outside the four-colour table.
    indexBeyondPalette.indexes = {0, 1, 2, 200};
    cases.push_back({"index beyond the palette", indexBeyondPalette});
    GifSpec interlacedBeyond = indexBeyondPalette;
    interlacedBeyond.interlaced = true;
    cases.push_back({"interlaced index beyond the palette", interlacedBeyond});

    for (const Hostile& h : cases) {
        const Decoded d = Decode(MakeGif(h.spec));
        // Damaged data may end quietly or with the palette message; another message fails the
        // test. The width check requires the image to be sized even when decoding its pixels
        // fails.
        EXPECT_TRUE(d.error.empty() || d.error.rfind("Palette index", 0) == 0)
            << h.what << ": " << d.error;
        EXPECT_EQ(d.image.Width(), h.spec.width) << h.what;
    }
}

}  // namespace

}  // namespace test_gifreader
