// The TIFF reader on hand-made files: directory chains, the tag checks and
// their messages, sample layouts, strips, and hostile counts and LZW data.
#include <gtest/gtest.h>

#include "foundation/byteorder.h"
#include "views/pictures/tiffcodecs.h"
#include "views/pictures/tifftest.h"

namespace test_tiffreader {

namespace {

using kvtest::Ascii;
using kvtest::Bytes;
using kvtest::Decoded;
using kvtest::Long;
using kvtest::Short;
using kvtest::TiffEntry;
using kvtest::TiffWriter;

// The entries of an 8-bit RGB picture in one strip at stripOffset.
std::vector<TiffEntry> RgbEntries(uint32_t width, uint32_t height, uint32_t stripOffset,
                                  uint32_t byteCount, uint32_t compression = 1) {
    // The tags ascend, as TIFF wants them in a directory. Tag 278, the rows per strip, equals the
    // height, which makes it one strip. Compression is the entry at index 3, and a later test
    // replaces it by that index.
    return {Long(256, {width}),        Long(257, {height}), Short(258, {8, 8, 8}),
            Short(259, {compression}), Short(262, {2}),     Long(273, {stripOffset}),
            Short(277, {3}),           Long(278, {height}), Long(279, {byteCount})};
}

// width x height RGB pixels whose red is x + 10 y.
Bytes RgbPixels(uint32_t width, uint32_t height) {
    Bytes b;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // Red is cut to a byte, so tall pictures wrap: (49, 49) gives 539, stored as 27.
            b.insert(b.end(), {uint8_t(x + 10 * y), 1, 2});
        }
    }
    return b;
}

Bytes RgbTiff(uint32_t width, uint32_t height, bool bigEndian = false) {
    TiffWriter t(bigEndian);
    const Bytes pixels = RgbPixels(width, height);
    // The pixels go in first because the directory needs their offset. Single bytes have no byte
    // order, so they are the same in both kinds of file.
    const uint32_t strip = t.AddData(pixels);
    t.AddIfd(RgbEntries(width, height, strip, static_cast<uint32_t>(pixels.size())));
    return t.bytes;
}

// start is where the TIFF header lies within bytes, for a picture inside a larger file.
Decoded Decode(const Bytes& bytes, int64_t start = 0) {
    Decoded out;
    kvtest::LoadAs("x.tif", bytes, out, start);
    return out;
}

// A picture made from RgbEntries with some entries replaced or added.
Bytes Variant(std::vector<TiffEntry> changes, const Bytes& pixels = RgbPixels(2, 2),
              uint32_t width = 2, uint32_t height = 2) {
    // The strip's byte count follows from pixels, so encoded data needs no change to tag 279
    // unless a test wants a wrong count. width and height have to fit the pixels, as nothing here
    // compares them.
    TiffWriter t;
    const uint32_t strip = t.AddData(pixels);
    std::vector<TiffEntry> entries =
        RgbEntries(width, height, strip, static_cast<uint32_t>(pixels.size()));
    for (TiffEntry& c : changes) {
        // Replacing by tag keeps each tag single in the directory; a tag that isn't there yet goes
        // to the end.
        const auto same = std::find_if(entries.begin(), entries.end(),
                                       [&](const TiffEntry& e) { return e.tag == c.tag; });
        if (same != entries.end()) {
            *same = c;
        } else {
            entries.push_back(c);
        }
    }
    // Added entries stand at the end until this sort puts the tags back in ascending order.
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.tag < b.tag; });
    // Type 0 is the mark that Removed sets. Such entries replaced the real ones above and are
    // dropped here, so they never reach the file.
    entries.erase(
        std::remove_if(entries.begin(), entries.end(), [](auto& e) { return e.type == 0; }),
        entries.end());
    t.AddIfd(entries);
    return t.bytes;
}
// Passed to Variant as a change, this takes the tag out of the directory.
TiffEntry Removed(uint16_t tag) {
    return {tag, 0, {}, {}};
}

// The file with the value count of the first directory's entry tag
// replaced (a little-endian file).
Bytes WithCount(Bytes file, uint16_t tag, uint32_t count) {
    // The header holds the first directory's offset at byte 4. A directory is a 2-byte entry count
    // followed by entries of 12 bytes, each with its tag at 0, its type at 2 and its value count
    // at 4.
    const uint32_t ifd = kv::GetLE32(&file[4]);
    const uint16_t entries = kv::GetLE16(&file[ifd]);
    for (uint32_t i = 0; i < entries; ++i) {
        uint8_t* entry = &file[ifd + 2 + 12 * i];
        if (kv::GetLE16(entry) == tag) {
            // Only the claimed count changes. The values stay as they were, so the file can claim
            // millions of values without growing.
            kv::PutLE32(entry + 4, count);
        }
    }
    return file;
}

uint16_t Red(const Decoded& d, int x, int y) {
    return d.image.Colors(x, y).red;
}

TEST(TiffReader, ByteOrdersAndSizeLimits) {
    for (bool bigEndian : {false, true}) {
        const Decoded d = Decode(RgbTiff(3, 2, bigEndian));
        EXPECT_EQ(d.error, "");
        // Red is 2 + 10 * 1 = 12. Green and blue are the constants 1 and 2, so swapped channels
        // would show as well.
        EXPECT_EQ(d.image.Colors(2, 1), (kv::TFPColor{12 * 257, 257, 2 * 257, 0xFFFF}));
    }
    const Decoded wide = Decode(RgbTiff(8000, 1));
    EXPECT_EQ(wide.error, "");
    EXPECT_EQ(wide.image.Width(), 8000);
    // One column above the limit gives an empty image and no message, as with the PNG reader.
    const Decoded tooWide = Decode(RgbTiff(8001, 10));
    EXPECT_EQ(tooWide.error, "");
    EXPECT_EQ(tooWide.image.Width(), 0);
}

TEST(TiffReader, ReducedResolutionFirstThenTheFullPicture) {
    TiffWriter t;
    const Bytes small = RgbPixels(1, 1), full = RgbPixels(3, 3);
    const uint32_t s = t.AddData(small), f = t.AddData(full);
    std::vector<TiffEntry> preview = RgbEntries(1, 1, s, 3);
    // Tag 254 with bit 0 set marks a reduced-resolution picture. It has to go in front because it
    // is lower than the other tags.
    preview.insert(preview.begin(), Long(254, {1}));
    const uint32_t first = t.AddIfd(preview);
    // AddIfd makes only the first directory it writes the file's first, so the preview stays at
    // the head of the chain and the full picture follows. Its strip is 3 * 3 * 3 = 27 bytes.
    t.SetNext(first, t.AddIfd(RgbEntries(3, 3, f, 27)));
    const Decoded d = Decode(t.bytes);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.image.Width(), 3);
    EXPECT_EQ(Red(d, 2, 2), 22 * 257);

    // Two full pages: the first is shown, the second still checked.
    TiffWriter pages;
    const uint32_t a = pages.AddData(small), b = pages.AddData(full);
    const uint32_t one = pages.AddIfd(RgbEntries(1, 1, a, 3));
    std::vector<TiffEntry> second = RgbEntries(3, 3, b, 27);
    const uint32_t two = pages.AddIfd(second);
    pages.SetNext(one, two);
    const Decoded p = Decode(pages.bytes);
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(p.image.Width(), 1);
    // Index 3 is Compression. The changed directory is appended and linked in place of the old
    // second one, whose bytes remain in the file but are no longer reached.
    second[3] = Short(259, {8});
    pages.SetNext(one, pages.AddIfd(second));
    // The first page is still valid, yet the load reports the error of the second.
    EXPECT_EQ(Decode(pages.bytes).error.rfind("expected Compression, but found 8 at position ", 0),
              0u);
}

TEST(TiffReader, DirectoryChainsThatLoop) {
    TiffWriter back;
    const uint32_t strip = back.AddData(RgbPixels(1, 1));
    const uint32_t one = back.AddIfd(RgbEntries(1, 1, strip, 3));
    const uint32_t two = back.AddIfd(RgbEntries(1, 1, strip, 3));
    back.SetNext(one, two);
    // Both directories are valid by themselves; only this link back to the first closes the loop.
    back.SetNext(two, one);
    EXPECT_EQ(Decode(back.bytes).error.rfind("endless loop in Image File Descriptors", 0), 0u);

    TiffWriter self;
    const uint32_t s = self.AddData(RgbPixels(1, 1));
    const uint32_t ifd = self.AddIfd(RgbEntries(1, 1, s, 3));
    // The shortest loop: a directory that names itself as the next one.
    self.SetNext(ifd, ifd);
    EXPECT_EQ(Decode(self.bytes).error.rfind("endless loop in Image File Descriptors", 0), 0u);
}

TEST(TiffReader, RefusalsNameTheirFault) {
    struct Refusal {
        const char* what;
        Bytes bytes;
        std::string message;
    };
    TiffWriter bigLzw(true);
    const uint32_t strip = bigLzw.AddData(Bytes(12, 0));
    bigLzw.AddIfd(RgbEntries(2, 2, strip, 12, 5));
    // Two 12-bit pixels take 3 bytes a row, so 8 bytes are more than enough and only the sample
    // size is left to refuse.
    const Bytes gray12 = Variant({Short(258, {12}), Short(262, {1}), Short(277, {1})}, Bytes(8, 0));
    const Bytes extra24 =
        Variant({Short(258, {8, 8, 8, 24}), Short(277, {4}), Short(338, {0})}, Bytes(24, 0));
    // Without the end code the decoder runs out of input while it still expects a code.
    const Bytes noEnd = kvtest::LiteralTiffLzw(RgbPixels(2, 2), false);
    // Each case departs from a valid 2 x 2 RGB picture, whose strip needs 2 * 2 * 3 = 12 bytes;
    // hence the 11 in the short strip. A missing SamplesPerPixel counts as 0, which then disagrees
    // with the single sample size given.
    const Refusal cases[] = {
        {"big-endian LZW RGB", bigLzw.bytes, "BigEndian not working"},
        {"compression 7", Variant({Short(259, {7})}), "compression 7 not supported yet"},
        {"compression 8", Variant({Short(259, {8})}), "expected Compression, but found 8"},
        {"palette", Variant({Short(262, {3}), Short(258, {8}), Short(277, {1})}),
         "PhotometricInterpretation=3 not supported"},
        {"12-bit gray", gray12, "Only samples of 8 and 16 bit supported"},
        {"24-bit extra sample", extra24, "SampleBits unsupported: 24"},
        {"no SamplesPerPixel", Variant({Removed(277), Short(258, {8}), Short(262, {1})}),
         "Samples=1 <> SamplesPerPixel=0"},
        {"no PhotometricInterpretation", Variant({Removed(262)}),
         "missing PhotometricInterpretation"},
        {"no StripOffsets", Variant({Removed(273)}), "invalid EntryType 42"},
        {"strip one byte short", Variant({Long(279, {11})}),
         "TFPReaderTiff.ReadImage Strip too short ByteCnt=11 y=0 expected=12"},
        {"orientation 9", Variant({Short(274, {9})}), "expected Orientation, but found 9"},
        {"two counts for one strip", Variant({Long(279, {6, 6})}),
         "number of StripByteCounts is wrong"},
        {"gray with three samples", Variant({Short(262, {1})}),
         "gray images expect one sample per pixel, but found 3"},
        {"LZW without the end code",
         Variant({Short(259, {5}), Long(279, {static_cast<uint32_t>(noEnd.size())})}, noEnd),
         "LZW stream overrun"},
    };
    for (const Refusal& r : cases) {
        const Decoded d = Decode(r.bytes);
        // Adding the position text makes the expected message complete up to that point, so a
        // longer or different wording fails. The number itself is left open because it depends on
        // the file's layout.
        EXPECT_EQ(d.error.rfind(r.message + " at position ", 0), 0u) << r.what << ": " << d.error;
    }
    // The palette picture is sized before its first pixel is refused.
    EXPECT_EQ(Decode(Variant({Short(262, {3}), Short(258, {8}), Short(277, {1})})).image.Width(),
              2);
}

TEST(TiffReader, ExtraSamplesTextsAndOrientation) {
    Bytes rgba;
    for (int i = 0; i < 4; ++i) {
        // Pixel i has red i and alpha 100 + i, so alpha taken for a colour, or one pixel for
        // another, can't go unnoticed.
        rgba.insert(rgba.end(), {uint8_t(i), 0, 0, uint8_t(100 + i)});
    }
    // kind is the value of ExtraSamples. With 0 the fourth sample has no stated meaning and the
    // pixel stays opaque; with 2 it is plain alpha, so pixel 1 gets 101 * 257.
    const auto withExtra = [&](uint32_t kind) {
        return Decode(
            Variant({Short(258, {8, 8, 8, 8}), Short(277, {4}), Short(338, {kind})}, rgba));
    };
    const Decoded skipped = withExtra(0);
    EXPECT_EQ(skipped.image.Colors(1, 0), (kv::TFPColor{257, 0, 0, 0xFFFF}));
    const Decoded alpha = withExtra(2);
    EXPECT_EQ(alpha.image.Colors(1, 0), (kv::TFPColor{257, 0, 0, 101 * 257}));

    // With its closing zero "abc" takes 4 bytes and fits into the entry itself, while the longer
    // text is stored elsewhere and reached by offset. The two cover both places a value can be.
    const Decoded texts = Decode(Variant({Ascii(315, "abc"), Ascii(270, "a longer description")}));
    EXPECT_EQ(texts.image.Extras().at("TiffArtist"), "abc");
    EXPECT_EQ(texts.image.Extras().at("TiffImageDescription"), "a longer description");
    EXPECT_EQ(texts.image.Extras().at("TiffRedBits"), "8");

    // Orientation 6: 4 x 3 stored, 3 x 4 shown; the first stored row is the last column.
    const Decoded turned = Decode(Variant({Short(274, {6})}, RgbPixels(4, 3), 4, 3));
    ASSERT_EQ(turned.image.Width(), 3);
    ASSERT_EQ(turned.image.Height(), 4);
    // Here x is the stored column, which becomes the shown row. Stored row 0 ends up in shown
    // column 2 and stored row 2, with its red values from 20 up, in column 0.
    for (int x = 0; x < 4; ++x) {
        EXPECT_EQ(Red(turned, 2, x), x * 257);
        EXPECT_EQ(Red(turned, 0, x), (x + 20) * 257);
    }
}

TEST(TiffReader, OffsetsCountFromWhereTheHeaderBegins) {
    // The filler pushes the header to 4096 while the offsets inside the TIFF still count from its
    // own start. Taken from the start of the bytes they would land in the filler.
    Bytes inside(4096, 0xEE);
    const Bytes tiff = RgbTiff(2, 2);
    inside.insert(inside.end(), tiff.begin(), tiff.end());
    EXPECT_EQ(Red(Decode(inside, 4096), 1, 1), 11 * 257);

    Bytes bad(4096, 0xEE);
    const Bytes refused = Variant({Short(259, {7})});
    bad.insert(bad.end(), refused.begin(), refused.end());
    const std::string error = Decode(bad, 4096).error;
    // The expected ending is 19 characters long, and substr throws if the message is shorter. A
    // different start offset with more or fewer digits needs a different length here.
    EXPECT_EQ(error.substr(error.size() - 19), "(TiffPosition=4096)") << error;
    EXPECT_EQ(Decode(refused).error.find("TiffPosition"), std::string::npos);
}

TEST(TiffReader, HostileCountsAndStripsEndCleanly) {
    const Bytes pixels = RgbPixels(50, 50);
    // An LZW strip of strings that grow by one byte a code, table after
    // table: over 40 MB of output from 40 KB, where 30,000 bytes are due.
    kvtest::LzwCodeWriter bomb;
    // Finish returns a padded copy and leaves the writer's state alone, so it can serve as a size
    // check between rounds.
    while (bomb.Finish().size() < 40000) {
        bomb.Code(256);
        bomb.Code(0);
        // Stopping at 3800 entries keeps the highest code at 258 + 3799 = 4057, within 12 bits,
        // before the next clear code starts a new table.
        while (bomb.Entries() < 3800) {
            // This names the entry that the decoder is just about to make: the previous string
            // plus its own first byte. Each code thus yields one byte more than the last, and a
            // round gives 1 + 2 + ... + 3801, over 7 million bytes.
            bomb.Code(static_cast<uint32_t>(258 + bomb.Entries()));
        }
    }
    bomb.Code(257);
    const Bytes bombStrip = bomb.Finish();

    struct Hostile {
        const char* what;
        Bytes bytes;
        const char* error;  // how the message begins
    };
    // The 7500 pixel bytes are all there; only the byte count reaches far past the end of the
    // file. The resize then pads the file to its 10 KB.
    Bytes tenKb = Variant({Long(279, {0x7FFFFFFF})}, pixels, 50, 50);
    tenKb.resize(10240, 0);
    // The encoded strip ends with an end code, so decoding can stop before it meets the padding
    // zeros.
    Bytes tenKbLzw = Variant({Short(259, {5}), Long(279, {0x7FFFFFFF})},
                             kvtest::LiteralTiffLzw(RgbPixels(20, 20)), 20, 20);
    tenKbLzw.resize(10240, 0);
    // The bytes for the bad LZW code read, 9 bits at a time, as 256 (clear), 255 and 384, when the
    // table has no entry that high. In the PackBits case 0x7F announces 128 literal bytes and one
    // follows. The counts 25000000 and 25000001 lie on either side of the array limit, so the
    // first gets as far as the comparison with the strip count.
    const Hostile cases[] = {
        {"LZW bomb strip",
         Variant({Short(259, {5}), Long(279, {static_cast<uint32_t>(bombStrip.size())})}, bombStrip,
                 100, 100),
         ""},
        {"2 GB byte count in a 10 KB file", tenKb, ""},
        {"2 GB LZW byte count in a 10 KB file", tenKbLzw, ""},
        {"negative byte count", Variant({Long(279, {0x80000000})}), ""},
        {"strip offset beyond the stream", Variant({Long(273, {0x7FFFFFF0})}),
         "Offset outside of stream"},
        {"first directory beyond the stream", Bytes{'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F},
         "Offset outside of stream"},
        {"four strip offsets for one strip", Variant({Long(273, std::vector<uint32_t>(4, 8))}),
         "number of StripCounts is wrong"},
        {"25 million strip offsets claimed", WithCount(Variant({}), 273, 25000000),
         "number of StripCounts is wrong"},
        {"a count beyond the array limit", WithCount(Variant({}), 279, 25000001),
         "invalid bytecount"},
        {"samples per pixel 5000",
         Variant({Short(277, {5000}), Short(258, std::vector<uint32_t>(5000, 8))}),
         "Samples=5000 not supported"},
        {"LZW code beyond the table",
         Variant({Short(259, {5}), Long(279, {4})}, Bytes{0x80, 0x3F, 0xF0, 0}),
         "LZW code out of bounds"},
        {"PackBits literal past the strip",
         Variant({Short(259, {32773}), Long(279, {2})}, Bytes{0x7F, 1}),
         "TFPReaderTiff.ReadImage Strip too short"},
        {"header only", Bytes{'I', 'I', 42, 0}, "Wrong image format"},
        {"directory cut short", Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 9, 0, 1}, "Stream read error"},
    };
    for (const Hostile& h : cases) {
        const Decoded d = Decode(h.bytes);
        // As in the PNG test, an empty expectation accepts every message; the checks after the
        // loop look at the pictures of some of these cases.
        EXPECT_EQ(d.error.rfind(h.error, 0), 0u) << h.what << ": " << d.error;
    }
    const Decoded bombed =
        Decode(Variant({Short(259, {5}), Long(279, {static_cast<uint32_t>(bombStrip.size())})},
                       bombStrip, 100, 100));
    EXPECT_EQ(bombed.image.Width(), 100);
    // Without a limit the strip must really unfold to over 40 MB; otherwise the limited call below
    // would prove nothing.
    EXPECT_GT(kv::DecodeTiffLZW(bombStrip.data(), bombStrip.size(), UINT64_MAX).size(), 40000000u);
    // The picture needs 100 * 100 * 3 = 30000 bytes. The decoder may finish the string that
    // crosses the limit, and the allowance of 4096 covers one string from the table.
    EXPECT_LT(kv::DecodeTiffLZW(bombStrip.data(), bombStrip.size(), 30000).size(), 30000u + 4096);
    // 49 + 490 = 539 is 27 as a byte; the 209 of the next check fits without wrapping. Both are
    // the last pixel, so the whole strip has to be read in spite of its false byte count.
    EXPECT_EQ(Decode(tenKb).image.Colors(49, 49).red, static_cast<uint8_t>(49 + 490) * 257);
    EXPECT_EQ(Decode(tenKbLzw).image.Colors(19, 19).red, static_cast<uint8_t>(19 + 190) * 257);
}

}  // namespace

}  // namespace test_tiffreader
