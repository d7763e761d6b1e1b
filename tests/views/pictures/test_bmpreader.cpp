// The BMP reader on hand-made bitmaps: its size cap, RLE runs and deltas,
// the fourth-byte transparency, and damaged headers and runs.
#include <gtest/gtest.h>

#include <climits>

#include "views/pictures/picturetest.h"

namespace {

using kvtest::Bytes;
using kvtest::Decoded;

// Describes a bitmap by the header fields the tests vary. Nothing ties the fields together: pixels
// must already hold whole rows padded to 4 bytes, in stored order, and a negative height makes
// that order top-down. The defaults describe one 24-bit uncompressed pixel.
struct BmpSpec {
    int32_t width = 1;
    int32_t height = 1;
    uint16_t bits = 24;
    uint32_t compression = 0;
    uint32_t colorsUsed = 0;
    Bytes palette;  // 4 bytes an entry, or the three masks
    Bytes pixels;
};

// Writes the 14-byte file header and the 40-byte info header, then the palette and pixels as
// given. No value is checked, so a test can declare sizes that its data doesn't match. The signed
// sizes go out as their two's-complement bits, so a height of -2 becomes FE FF FF FF.
Bytes MakeBmp(const BmpSpec& s) {
    Bytes b;
    kvtest::AddText(b, "BM");
    kvtest::AddLE32(b, 0);
    kvtest::AddLE32(b, 0);
    // Pixel data starts after 14 + 40 bytes and the palette: 54 with no palette, 66 with three
    // masks, 1,078 with 256 entries.
    kvtest::AddLE32(b, 54 + static_cast<uint32_t>(s.palette.size()));
    kvtest::AddLE32(b, 40);
    kvtest::AddLE32(b, static_cast<uint32_t>(s.width));
    kvtest::AddLE32(b, static_cast<uint32_t>(s.height));
    kvtest::AddLE16(b, 1);
    kvtest::AddLE16(b, s.bits);
    kvtest::AddLE32(b, s.compression);
    for (int i = 0; i < 3; ++i) {
        kvtest::AddLE32(b, 0);
    }
    kvtest::AddLE32(b, s.colorsUsed);
    kvtest::AddLE32(b, 0);
    b.insert(b.end(), s.palette.begin(), s.palette.end());
    b.insert(b.end(), s.pixels.begin(), s.pixels.end());
    return b;
}

// An exception from the reader ends up in the result's error, so a test can inspect both the
// message and whatever size the image had reached.
Decoded Decode(const BmpSpec& s) {
    Decoded out;
    kvtest::LoadAs("x.bmp", MakeBmp(s), out);
    return out;
}

// A grey palette: entry i is (i, i, i), opaque.
Bytes GreyPalette(int n) {
    Bytes p;
    for (int i = 0; i < n; ++i) {
        // The order is blue, green, red, then the fourth byte. The casts wrap above 255, so n
        // should stay at 256 or less.
        p.insert(p.end(), {uint8_t(i), uint8_t(i), uint8_t(i), 0});
    }
    return p;
}

// An 8-bit level v comes back as v * 257, which stretches 255 to exactly 65535; the expectations
// below are written in that form.
uint16_t Red(const Decoded& d, int x, int y) {
    return d.image.Colors(x, y).red;
}

TEST(BmpReader, KeepsTheFirstStoredRowsOfAPictureTallerThanTheCap) {
    BmpSpec s;
    s.height = 3000;
    for (int row = 0; row < 3000; ++row) {
        // Taking the row number modulo 251 keeps it within a byte and gives neighbouring rows
        // different reds.
        s.pixels.insert(s.pixels.end(), {0, 0, uint8_t(row % 251), 0});  // 3 bytes + padding
    }
    const Decoded d = Decode(s);
    EXPECT_EQ(d.error, "");
    ASSERT_EQ(d.image.Height(), 2000);
    EXPECT_EQ(Red(d, 0, 1999), 0);  // the first stored row is the bottom one
    // The top line is stored row 1999, whose red is 1999 - 7 * 251 = 242. Had the last 2,000 rows
    // been kept instead, both ends would show other values.
    EXPECT_EQ(Red(d, 0, 0), (1999 % 251) * 257);
}

TEST(BmpReader, RefusesAnRleRunBeyondTheCappedWidth) {
    BmpSpec s;
    s.width = 2100;
    s.bits = 8;
    s.compression = 1;
    s.palette = GreyPalette(256);
    for (int i = 0; i < 9; ++i) {
        // Eight runs of 250 fill the 2,000 kept columns exactly, so the ninth is refused at column
        // 2000 although the header declares 2,100.
        s.pixels.insert(s.pixels.end(), {250, 7});  // 2,250 pixels
    }
    const Decoded d = Decode(s);
    // rfind with position 0 matches at the start of the string alone, which makes this a prefix
    // test that leaves the rest of the message open.
    EXPECT_EQ(d.error.rfind("Bad BMP RLE chunk at row 0, col 2000, file offset $00000000", 0), 0u)
        << d.error;
    EXPECT_EQ(d.image.Width(), 2000);
}

TEST(BmpReader, TopDownPictures) {
    BmpSpec rle;
    rle.height = -2;
    rle.bits = 8;
    rle.compression = 1;
    rle.palette = GreyPalette(256);
    EXPECT_EQ(Decode(rle).error, "Top-down bitmaps cannot be compressed");

    BmpSpec plain;
    plain.height = -2;
    // Two rows of one pixel plus a padding byte, with red third. The negative height puts the
    // first stored row at y = 0.
    plain.pixels = {0, 0, 10, 0, 0, 0, 20, 0};
    const Decoded d = Decode(plain);
    EXPECT_EQ(Red(d, 0, 0), 10 * 257);
    EXPECT_EQ(Red(d, 0, 1), 20 * 257);
}

TEST(BmpReader, ATwoBitPictureIsSizedWithoutPixels) {
    BmpSpec s;
    s.width = 4;
    s.bits = 2;
    s.pixels = {0xFF, 0xFF, 0xFF, 0xFF};
    const Decoded d = Decode(s);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.image.Width(), 4);
    // Alpha 0 tells an untouched pixel from a decoded black one, which would be opaque.
    EXPECT_EQ(d.image.Colors(0, 0), (kv::TFPColor{0, 0, 0, 0}));
}

TEST(BmpReader, RleDeltasFillWithIndexZero) {
    BmpSpec s;
    s.width = 6;
    s.height = 4;
    s.bits = 8;
    s.compression = 1;
    s.palette = GreyPalette(256);
    // A count of 0 introduces an escape: 0 0 ends the row, 0 1 ends the picture, and 0 2 dx dy
    // moves right and up the image. The first delta skips columns 2 to 4; the second goes from
    // column 1 of row 2 to column 1 of row 0.
    s.pixels = {2, 9, 0, 2, 3, 0, 1, 9, 0, 0,  // row 3: 9 9 0 0 0 9
                1, 8, 0, 2, 0, 2,              // row 2: 8, then down two rows
                2, 7, 0, 1};                   // row 0 from column 1: 7 7
    const Decoded d = Decode(s);
    EXPECT_EQ(d.error, "");
    const int row3[6] = {9, 9, 0, 0, 0, 9};
    for (int x = 0; x < 6; ++x) {
        EXPECT_EQ(Red(d, x, 3), row3[x] * 257) << x;
        EXPECT_EQ(Red(d, x, 1), 0) << x;
    }
    EXPECT_EQ(Red(d, 0, 2), 8 * 257);
    EXPECT_EQ(Red(d, 5, 2), 0);
    EXPECT_EQ(Red(d, 0, 0), 0);
    EXPECT_EQ(Red(d, 1, 0), 7 * 257);
    EXPECT_EQ(Red(d, 2, 0), 7 * 257);
}

TEST(BmpReader, Rle4RunsAndAbsoluteRuns) {
    BmpSpec s;
    s.width = 7;
    s.bits = 4;
    s.compression = 2;
    s.palette = GreyPalette(16);
    // An encoded RLE4 run alternates the two nibbles of its byte, so 3, 0x12 gives 1 2 1. In the
    // absolute run the last low nibble is filler, and its two data bytes need no padding to an
    // even length.
    s.pixels = {3, 0x12, 0, 3, 0xAB, 0xC0, 0, 0};  // 1 2 1, then A B C
    const Decoded d = Decode(s);
    EXPECT_EQ(d.error, "");
    const int want[6] = {1, 2, 1, 10, 11, 12};
    for (int x = 0; x < 6; ++x) {
        EXPECT_EQ(Red(d, x, 0), want[x] * 257) << x;
    }
}

TEST(BmpReader, TheFourthByteOf32BitPixelsIsTransparency) {
    BmpSpec s;
    s.width = 2;
    s.bits = 32;
    // Bytes are blue, green, red and transparency, so a fourth byte of 0 gives alpha 65535 and 255
    // gives alpha 0.
    s.pixels = {1, 2, 3, 0, 1, 2, 3, 255};
    const Decoded d = Decode(s);
    EXPECT_EQ(d.image.Colors(0, 0), (kv::TFPColor{3 * 257, 2 * 257, 257, 65535}));
    EXPECT_EQ(d.image.Colors(1, 0).alpha, 0);
}

TEST(BmpReader, SixteenBitsWithAndWithoutMasks) {
    BmpSpec plain;
    plain.bits = 16;
    // The little-endian word is 0x7C1F. Five bits move to the top of a byte without filling the
    // low bits, so 31 becomes 31 << 3 = 248, not 255.
    plain.pixels = {0x1F, 0x7C, 0, 0};  // 5-5-5: red 31, green 0, blue 31
    EXPECT_EQ(Decode(plain).image.Colors(0, 0), (kv::TFPColor{248 * 257, 0, 248 * 257, 65535}));

    BmpSpec masked = plain;
    masked.compression = 3;
    // The masks travel in the palette field because they sit directly behind the info header. Six
    // green bits shift by two: 63 << 2 = 252.
    for (uint32_t m : {0xF800u, 0x07E0u, 0x001Fu}) {
        kvtest::AddLE32(masked.palette, m);
    }
    masked.pixels = {0xE0, 0x07, 0, 0};  // 5-6-5: green 63 only
    EXPECT_EQ(Decode(masked).image.Colors(0, 0), (kv::TFPColor{0, 252 * 257, 0, 65535}));
}

TEST(BmpReader, DamagedHeadersAndRunsEndCleanly) {
    struct Hostile {
        const char* what;
        BmpSpec spec;
        const char* error;  // how the message begins
    };
    BmpSpec negativeWidth;
    negativeWidth.width = -5;
    BmpSpec minHeight;
    // INT_MIN has no positive counterpart in an int, so it can't be negated like other top-down
    // heights.
    minHeight.height = INT_MIN;
    BmpSpec hugeWidth;
    hugeWidth.width = INT_MAX;
    hugeWidth.pixels = Bytes(64, 0x55);
    BmpSpec runPastRow;
    runPastRow.width = 4;
    runPastRow.bits = 8;
    runPastRow.compression = 1;
    runPastRow.palette = GreyPalette(256);
    // The first run covers columns 0 and 1; the second needs three columns where two are left,
    // hence the error at column 2.
    runPastRow.pixels = {2, 1, 3, 1};
    BmpSpec absolutePastRow = runPastRow;
    // Nine literal indexes plus a padding byte, for a row of four.
    absolutePastRow.pixels = {0, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0};
    BmpSpec deltaPastRow = runPastRow;
    deltaPastRow.pixels = {0, 2, 200, 0, 1, 5, 0, 1};
    BmpSpec rle4PastRow = runPastRow;
    rle4PastRow.bits = 4;
    rle4PastRow.compression = 2;
    rle4PastRow.palette = GreyPalette(16);
    rle4PastRow.pixels = {9, 0x11};
    BmpSpec truncatedRle = runPastRow;
    truncatedRle.height = 50;
    // A run count whose value byte is absent, with 50 rows still to come.
    truncatedRle.pixels = {2};
    BmpSpec indexPastColours;
    indexPastColours.bits = 8;
    indexPastColours.colorsUsed = 2;
    indexPastColours.palette = GreyPalette(2);
    indexPastColours.pixels = {200, 0, 0, 0};
    BmpSpec badCompression;
    badCompression.compression = 4;

    const Hostile cases[] = {
        {"negative width", negativeWidth, "Bad BMP size"},
        {"height without magnitude", minHeight, "Bad BMP size"},
        {"huge width, short data", hugeWidth, ""},
        {"RLE8 run past the row", runPastRow, "Bad BMP RLE chunk at row 0, col 2"},
        {"absolute run past the row", absolutePastRow, "Bad BMP RLE chunk at row 0, col 0"},
        {"delta past the row", deltaPastRow, ""},
        {"RLE4 run past the row", rle4PastRow, "Bad BMP RLE chunk at row 0, col 0"},
        {"stream ends inside RLE", truncatedRle, ""},
        {"index beyond the colours used", indexPastColours, ""},
        {"compression 4", badCompression, "Bad BMP compression mode"},
    };
    for (const Hostile& h : cases) {
        const Decoded d = Decode(h.spec);
        // An empty expected prefix matches whatever message comes back, so those cases assert just
        // that the load returns; the checks after the loop look at three of their images.
        EXPECT_EQ(d.error.rfind(h.error, 0), 0u) << h.what << ": " << d.error;
    }
    // The picture cut to 2,000 pixels keeps its stored rows' size.
    EXPECT_EQ(Decode(hugeWidth).image.Width(), 2000);
    EXPECT_EQ(Decode(deltaPastRow).image.Colors(3, 0).red, 0);
    EXPECT_EQ(Decode(indexPastColours).image.Colors(0, 0), (kv::TFPColor{0, 0, 0, 65535}));
}

TEST(BmpReader, RefusesWhatIsNotABitmap) {
    Decoded d;
    // One byte is too short for the signature, while the 14 bytes below fill a whole file header
    // with the wrong one.
    kvtest::LoadAs("x.bmp", Bytes{'B'}, d);
    EXPECT_EQ(d.error, "Wrong image format");
    Decoded e;
    kvtest::LoadAs("x.bmp", Bytes(14, 'X'), e);
    EXPECT_EQ(e.error, "Wrong image format");
}

}  // namespace
