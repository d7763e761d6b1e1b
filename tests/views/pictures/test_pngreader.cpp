// The PNG reader on hand-made files: its size limits, chunk handling, tRNS,
// filters and interlacing, and damaged or hostile chunks.
#include <gtest/gtest.h>
#include <zlib.h>

#include "views/pictures/picturetest.h"

namespace test_pngreader {

namespace {

using kvtest::Bytes;
using kvtest::Decoded;

// Appends one chunk in PNG order: big-endian length, four type letters, data, CRC. The length
// counts the data alone, while the CRC covers type and data, which is why both are first joined in
// typed. With goodCrc false the lowest CRC bit is flipped, so the stored value is sure to differ
// from the right one.
void AddChunk(Bytes& png, const std::string& type, const Bytes& data, bool goodCrc = true) {
    kvtest::AddBE32(png, static_cast<uint32_t>(data.size()));
    Bytes typed(type.begin(), type.end());
    typed.insert(typed.end(), data.begin(), data.end());
    png.insert(png.end(), typed.begin(), typed.end());
    const uLong crc = crc32(0, typed.data(), static_cast<uInt>(typed.size()));
    kvtest::AddBE32(png, static_cast<uint32_t>(goodCrc ? crc : crc ^ 1));
}

// compressBound gives the worst-case size, so the buffer is large enough before the result is
// known. compress then writes the real length back into size, and the resize drops the unused
// tail, which would otherwise become part of the IDAT data.
Bytes Deflate(const Bytes& raw) {
    uLongf size = compressBound(raw.size());
    Bytes out(size);
    compress(out.data(), &size, raw.data(), raw.size());
    out.resize(size);
    return out;
}

// The defaults describe a 1 x 1 gray picture of 8 bits, but raw starts empty and has to be filled
// to match. Nothing checks the fields against each other, so a test can ask for combinations that
// PNG forbids.
struct PngSpec {
    uint32_t width = 1;
    uint32_t height = 1;
    uint8_t depth = 8;
    uint8_t colorType = 0;
    uint8_t interlace = 0;
    std::vector<std::pair<std::string, Bytes>> before;  // chunks before IDAT
    Bytes raw;                                          // filter bytes and rows
    bool goodCrc = true;
};

// The signature takes 8 bytes and the IHDR chunk 4 + 4 + 13 + 4 = 25, so with an empty before list
// the IDAT chunk starts at offset 33. The tests that cut or patch bytes rely on that number.
Bytes MakePng(const PngSpec& s) {
    Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr;
    kvtest::AddBE32(ihdr, s.width);
    kvtest::AddBE32(ihdr, s.height);
    // The two zeros are the compression and filter methods, for which PNG defines only 0.
    ihdr.insert(ihdr.end(), {s.depth, s.colorType, 0, 0, s.interlace});
    AddChunk(png, "IHDR", ihdr);
    for (const auto& [type, data] : s.before) {
        AddChunk(png, type, data);
    }
    // goodCrc reaches only this chunk; the others get a right CRC whatever the spec says.
    AddChunk(png, "IDAT", Deflate(s.raw), s.goodCrc);
    AddChunk(png, "IEND", {});
    return png;
}

Decoded Decode(const Bytes& bytes) {
    Decoded out;
    kvtest::LoadAs("x.png", bytes, out);
    return out;
}
Decoded Decode(const PngSpec& s) {
    return Decode(MakePng(s));
}

// Each row is a filter byte 0 (None) followed by its pixels. The value x + y is cut to a byte, so
// it repeats after 255. A width of 0 leaves rows made of the filter byte alone.
PngSpec Gray8(uint32_t width, uint32_t height) {
    PngSpec s;
    s.width = width;
    s.height = height;
    for (uint32_t y = 0; y < height; ++y) {
        s.raw.push_back(0);
        for (uint32_t x = 0; x < width; ++x) {
            s.raw.push_back(static_cast<uint8_t>(x + y));
        }
    }
    return s;
}

TEST(PngReader, SizeLimits) {
    const Decoded full = Decode(Gray8(2000, 2000));
    EXPECT_EQ(full.error, "");
    ASSERT_EQ(full.image.Width(), 2000);
    // 1999 + 1999 = 3998, which is 158 as a byte. An 8-bit sample v becomes v * 257 in 16 bits, so
    // 0 stays 0 and 255 becomes 65535.
    EXPECT_EQ(full.image.Colors(1999, 1999).red, static_cast<uint8_t>(3998) * 257);

    // One column over 2000 gives no message but an image of width 0, so an empty error alone
    // doesn't mean that there is a picture. The widths 4000 and 0 below are refused with a message
    // instead.
    const Decoded wide = Decode(Gray8(2001, 10));
    EXPECT_EQ(wide.error, "");
    EXPECT_EQ(wide.image.Width(), 0);

    EXPECT_EQ(Decode(Gray8(4000, 10)).error, "Wrong image format");
    EXPECT_EQ(Decode(Gray8(0, 10)).error, "Wrong image format");
}

TEST(PngReader, ChunksTheReaderSkipsOrRefuses) {
    PngSpec s = Gray8(2, 2);
    // A wrong IDAT checksum does not stop the reader: pixel (1, 1) still has its value 1 + 1 = 2.
    s.goodCrc = false;
    EXPECT_EQ(Decode(s).image.Colors(1, 1).red, 2 * 257);

    // In PNG a lower-case first letter marks a chunk as ancillary, so an unknown one may be
    // skipped. An upper-case one, as in ZZZZ below, marks it as critical, and the reader has to
    // refuse what it doesn't know.
    PngSpec ancillary = Gray8(2, 2);
    ancillary.before = {{"zzZZ", {1, 2, 3}}};
    EXPECT_EQ(Decode(ancillary).error, "");

    PngSpec critical = Gray8(2, 2);
    critical.before = {{"ZZZZ", {1, 2, 3}}};
    EXPECT_EQ(Decode(critical).error, "Critical chunk ZZZZ not recognized");

    PngSpec second = Gray8(2, 2);
    second.before = {{"IHDR", Bytes(13, 0)}};
    EXPECT_EQ(Decode(second).error, "Second IHDR chunk found");
}

// Makes a 4 x 1 picture whose pixels use the indexes 0 to 3, with entry i having red 10 * i. Fewer
// than four entries therefore leave pixels without a colour, which the tests of bad indexes use.
PngSpec Palette(int entries, const Bytes& trns) {
    PngSpec s;
    s.width = 4;
    s.colorType = 3;
    Bytes plte;
    for (int i = 0; i < entries; ++i) {
        plte.insert(plte.end(), {uint8_t(10 * i), 0, 0});
    }
    // tRNS has to follow PLTE because its bytes are the alpha values of the palette entries, in
    // order. It is written even when trns is empty, as a chunk of length 0.
    s.before = {{"PLTE", plte}, {"tRNS", trns}};
    s.raw = {0, 0, 1, 2, 3};
    return s;
}

TEST(PngReader, PaletteTransparency) {
    const Decoded d = Decode(Palette(4, {0x00, 0x80, 0xFF}));
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.image.Colors(0, 0).alpha, 0);
    EXPECT_EQ(d.image.Colors(1, 0).alpha, 0x8080);
    EXPECT_EQ(d.image.Colors(2, 0).alpha, 0xFFFF);
    // Three alpha values serve four entries; the entry left over is opaque.
    EXPECT_EQ(d.image.Colors(3, 0), (kv::TFPColor{30 * 257, 0, 0, 0xFFFF}));

    // Indexes 2 and 3 are outside this palette too, but tRNS comes before the pixel data, so its
    // message is the one reported.
    EXPECT_EQ(Decode(Palette(2, {1, 2, 3})).error, "To much alpha values for palette");
    EXPECT_EQ(Decode(Palette(4, {})).error, "");
}

TEST(PngReader, GrayWithAlphaAndSixteenBitFilters) {
    PngSpec ga;
    ga.colorType = 4;
    // One filter byte, then gray 0x80 and alpha 0xFF. The gray value must appear in all three
    // colour channels.
    ga.raw = {0, 0x80, 0xFF};
    EXPECT_EQ(Decode(ga).image.Colors(0, 0), (kv::TFPColor{0x8080, 0x8080, 0x8080, 0xFFFF}));

    // Two rows of one 16-bit RGB pixel, stored plain and with the Up filter.
    PngSpec plain;
    plain.height = 2;
    plain.depth = 16;
    plain.colorType = 2;
    plain.raw = {0, 1, 2, 3, 4, 5, 6, 0, 7, 9, 11, 13, 15, 17};
    PngSpec up = plain;
    // Filter 2 (Up) stores each byte as its difference from the byte above. The first row has
    // zeros above it and keeps its values; in the second 6 + 1 = 7, 7 + 2 = 9, and so on to 11 + 6
    // = 17, the bytes of the plain picture.
    up.raw = {2, 1, 2, 3, 4, 5, 6, 2, 6, 7, 8, 9, 10, 11};
    const Decoded a = Decode(plain);
    const Decoded b = Decode(up);
    EXPECT_EQ(a.image.Colors(0, 1), (kv::TFPColor{0x0709, 0x0B0D, 0x0F11, 0xFFFF}));
    EXPECT_EQ(b.image.Colors(0, 1), a.image.Colors(0, 1));
}

TEST(PngReader, SmallInterlacedPictures) {
    PngSpec one;
    one.interlace = 1;
    // A single pixel belongs to pass 1. The six empty passes add nothing to the data, not even a
    // filter byte.
    one.raw = {0, 77};
    EXPECT_EQ(Decode(one).image.Colors(0, 0).red, 77 * 257);

    // 4 x 8: pass 2 is empty; passes 1, 3, 4, 5, 6, 7 hold 1, 1, 2, 4, 8, 16 pixels.
    PngSpec s;
    s.width = 4;
    s.height = 8;
    s.interlace = 1;
    // Row and pixel counts of the seven Adam7 passes at this size. Pass 2 starts at column 4,
    // outside a width of 4, so both its counts are 0. The others add up to 32 pixels, the whole
    // picture.
    const int rows[7] = {1, 0, 1, 2, 2, 4, 4};
    const int widths[7] = {1, 0, 1, 1, 2, 2, 4};
    const int startX[7] = {0, 4, 0, 2, 0, 1, 0}, startY[7] = {0, 0, 4, 0, 2, 0, 1};
    const int stepX[7] = {8, 8, 4, 4, 2, 2, 1}, stepY[7] = {8, 8, 8, 4, 4, 2, 2};
    for (int p = 0; p < 7; ++p) {
        for (int r = 0; r < rows[p]; ++r) {
            s.raw.push_back(0);
            for (int c = 0; c < widths[p]; ++c) {
                const int x = startX[p] + c * stepX[p], y = startY[p] + r * stepY[p];
                // The value names its position: pass 6 with r = 1 and c = 1 gives x = 3, y = 2 and
                // so 23. The largest is 73, so no two pixels share a value and a misplaced one
                // shows.
                s.raw.push_back(static_cast<uint8_t>(10 * y + x));
            }
        }
    }
    const Decoded d = Decode(s);
    EXPECT_EQ(d.error, "");
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 4; ++x) {
            EXPECT_EQ(d.image.Colors(x, y).red, (10 * y + x) * 257) << x << "," << y;
        }
    }
}

TEST(PngReader, HostileChunksEndCleanly) {
    const Bytes good = MakePng(Gray8(3, 3));
    struct Hostile {
        const char* what;
        Bytes bytes;
        const char* error;
    };
    const auto cut = [&](size_t n) { return Bytes(good.begin(), good.begin() + n); };
    // Overwrites bytes in a copy of the good file without changing its length or mending any CRC.
    // At offset 33 it hits the length field of IDAT.
    const auto patched = [&](size_t at, std::initializer_list<uint8_t> with) {
        Bytes b = good;
        std::copy(with.begin(), with.end(), b.begin() + at);
        return b;
    };
    PngSpec zeroTrnsGray = Gray8(3, 3);
    zeroTrnsGray.before = {{"tRNS", {}}};
    PngSpec zeroTrnsRgb;
    zeroTrnsRgb.colorType = 2;
    zeroTrnsRgb.raw = {0, 1, 2, 3};
    zeroTrnsRgb.before = {{"tEXt", Bytes(40, 'a')}, {"tRNS", {}}};
    PngSpec shortTrns = zeroTrnsRgb;
    // An RGB tRNS needs six bytes, three 16-bit samples. These two match the pixel's red value of
    // 1 and say nothing of green and blue.
    shortTrns.before = {{"tRNS", {0, 1}}};
    PngSpec gray3 = Gray8(3, 3);
    gray3.depth = 3;
    PngSpec palette16 = Palette(4, {});
    palette16.depth = 16;
    PngSpec noPlte = Palette(4, {});
    // Drops the tRNS chunk along with PLTE, since both are in this list.
    noPlte.before.clear();
    PngSpec bigIndex = Palette(2, {});
    PngSpec badFilter = Gray8(2, 1);
    // raw[0] is the filter byte of the first row; PNG defines only the types 0 to 4.
    badFilter.raw[0] = 9;
    PngSpec badPlte = Palette(2, {});
    badPlte.before = {{"PLTE", {1, 2, 3, 4}}};

    // The error is the expected beginning of the message. The two patched lengths lie on either
    // side of the reader's limit: 0x10000000 is refused as a length, while 0x05E00000, about 99
    // million, passes that check and is then measured against the stream.
    const Hostile cases[] = {
        {"cut inside the IDAT header", cut(33 + 4), "Stream read error"},
        {"cut inside the IDAT data", cut(33 + 10), "Chunk length exceeds stream length"},
        {"cut inside the IEND CRC", cut(good.size() - 2), "Stream read error"},
        {"chunk length above the limit", patched(33, {0x10, 0, 0, 0}), "Invalid chunklength"},
        {"99 MB chunk in a small file", patched(33, {0x05, 0xE0, 0, 0}),
         "Chunk length exceeds stream length"},
        {"zero-length tRNS, gray", MakePng(zeroTrnsGray), ""},
        {"zero-length tRNS after a longer chunk, RGB", MakePng(zeroTrnsRgb), ""},
        {"two-byte tRNS, RGB", MakePng(shortTrns), ""},
        {"gray of depth 3", MakePng(gray3), "Illegal combination of colour type 0 and bit depth 3"},
        {"palette of depth 16", MakePng(palette16), "Illegal combination"},
        {"palette picture without PLTE", MakePng(noPlte), "Palette index 0 out of range"},
        {"index beyond the palette", MakePng(bigIndex), "Palette index 2 out of range"},
        {"filter type 9", MakePng(badFilter), ""},
        {"PLTE of 4 bytes", MakePng(badPlte), "Impossible length for PLTE-chunk"},
    };
    for (const Hostile& h : cases) {
        const Decoded d = Decode(h.bytes);
        // rfind from position 0 matches only at the start. An empty expectation matches every
        // message, so those cases require just that decoding returns.
        EXPECT_EQ(d.error.rfind(h.error, 0), 0u) << h.what << ": " << d.error;
    }
    // A tRNS too short for its value makes nothing transparent.
    EXPECT_EQ(Decode(MakePng(zeroTrnsRgb)).image.Colors(0, 0).alpha, 0xFFFF);
    EXPECT_EQ(Decode(MakePng(shortTrns)).image.Colors(0, 0).alpha, 0xFFFF);
}

TEST(PngReader, DamagedCompressedDataKeepsTheRowsBeforeIt) {
    PngSpec s = Gray8(4, 4);
    Bytes png = MakePng(s);
    // The zlib data begins after the 8-byte IDAT header at offset 33.
    const size_t data = 33 + 8;
    // Two bytes of zlib header come first, so this inverts the fifth byte of the deflate stream.
    png[data + 6] ^= 0xFF;  // damage inside the deflate stream
    const Decoded d = Decode(png);
    // Damaged bits may still decode to something, so both outcomes are accepted. The picture must
    // have its size either way; the pixel values are not compared.
    EXPECT_TRUE(d.error.empty() || d.error.rfind("Decompression error", 0) == 0) << d.error;
    EXPECT_EQ(d.image.Width(), 4);
}

}  // namespace

}  // namespace test_pngreader
