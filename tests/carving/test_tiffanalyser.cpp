// The TIFF and camera-raw analyser: TIFFs made by ImageMagick, their copies
// given camera makers' tags by exiftool and tiffset, a raw image carved by a
// scan, and hand-made directories for the rules and the damaged cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "carving/analysers/tiffstreamanalyser.h"
#include "carving/support_carving.h"
#include "disks/imagedisk.h"
#include "foundation/byteorder.h"

using namespace kv;
using namespace kvtest;

namespace test_tiffanalyser {

namespace {

const char* const kFolder = "carving/tiff";

enum : uint16_t { tByte = 1, tAscii = 2, tShort = 3, tLong = 4, tUndef = 7 };

// One directory entry as written: the value is stored in the field when it
// fits (a SHORT in the field's first two bytes), else it is the offset.
struct TTag {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint32_t value;
    uint32_t second = 0;  // a second SHORT held in the field
};

// A TIFF laid out by hand in a byte buffer.
class TTiffBytes {
public:
    explicit TTiffBytes(bool little, uint16_t magic = 42, uint32_t firstIFD = 8) : little_(little) {
        bytes = {little ? uint8_t{'I'} : uint8_t{'M'}, little ? uint8_t{'I'} : uint8_t{'M'}};
        Put16(2, magic);
        Put32(4, firstIFD);
    }

    void Dir(uint32_t offset, const std::vector<TTag>& tags) {
        Put16(offset, static_cast<uint16_t>(tags.size()));
        uint32_t at = offset + 2;
        for (const TTag& t : tags) {
            Put16(at, t.tag);
            Put16(at + 2, t.type);
            Put32(at + 4, t.count);
            const bool isShort = t.type == tShort && t.count <= 2;
            if (isShort) {
                Put16(at + 8, static_cast<uint16_t>(t.value));
                Put16(at + 10, static_cast<uint16_t>(t.second));
            } else {
                Put32(at + 8, t.value);
            }
            at += 12;
        }
        Put32(at, 0);
    }
    void Text(uint32_t offset, const std::string& text) {
        Grow(offset + text.size() + 1);
        std::copy(text.begin(), text.end(), bytes.begin() + offset);
    }
    void Put16(uint32_t offset, uint16_t v) {
        Grow(offset + 2);
        little_ ? PutLE16(&bytes[offset], v) : PutBE16(&bytes[offset], v);
    }
    void Put32(uint32_t offset, uint32_t v) {
        Grow(offset + 4);
        little_ ? PutLE32(&bytes[offset], v) : PutBE32(&bytes[offset], v);
    }
    void Grow(size_t size) { bytes.resize(std::max(bytes.size(), size), 0); }

    std::vector<uint8_t> bytes;

private:
    bool little_;
};

// A picture of 100 × 100 RGB samples of 8 bits in one strip.
std::vector<TTag> Picture(uint32_t stripOffset, uint32_t stripBytes, uint32_t width = 100) {
    return {{256, tShort, 1, width},      {257, tShort, 1, 100}, {258, tShort, 1, 8},
            {273, tLong, 1, stripOffset}, {277, tShort, 1, 3},   {279, tLong, 1, stripBytes}};
}

struct TOutcome {
    bool accepted = false;
    std::string mime;
    int64_t start = 0;
    int64_t stop = 0;
    bool minimum = false;
};

class TiffTest : public ::testing::Test {
protected:
    static constexpr uint64_t kDiskSize = 1 << 20;

    void Put(uint64_t offset, const std::vector<uint8_t>& bytes) {
        disk_.Plant(offset, bytes);
        streams_.Refresh();
    }
    TOutcome Analyse(int64_t offset) {
        TComfortDataStream& stream = streams_.stream();
        stream.SetPosition(offset);
        TAnalyseResult result;
        TOutcome out;
        out.accepted = tiff_.Analyse(stream, result);
        EXPECT_TRUE(stream.isLittleEndian());
        out.mime = result.MimeType;
        out.start = result.start;
        out.stop = result.stop;
        out.minimum = result.IsMinimumStop;
        return out;
    }
    TOutcome AnalyseBytes(const std::vector<uint8_t>& bytes, int64_t offset = 4096) {
        Put(static_cast<uint64_t>(offset), bytes);
        return Analyse(offset);
    }
    int ErrorLines() { return log_.sink().Count(TLogLevel::ERROR, ""); }

    TLogCapture log_;
    TSparseDisk disk_{kDiskSize};
    TDiskStreams streams_{&disk_};
    TTiffStreamAnalyser tiff_;
};

// ---- Tool-made files -----------------------------------------------------------------

struct TFixtureCase {
    const char* file;
    const char* mime;  // empty: rejected
    const char* extension;
    uint32_t lastStripEnd;  // 0: no stop expected
};

TEST_F(TiffTest, ToolMadeTiffsAndCameraRaws) {
    const TFixtureCase cases[] = {
        {"le.tif", "image/tiff", "tif", 9224},
        {"be.tif", "image/tiff", "tif", 640},
        {"nef.tif", "image/nef", "nef", 984},
        {"nrw.tif", "image/nrw", "nrw", 9560},
        {"cr2.tif", "image/cr2", "cr2", 9570},
        {"arw.tif", "image/arw", "arw", 9556},
        {"sr2.tif", "image/sr2", "sr2", 9554},
        {"rw2.tif", "image/rw2", "rw2", 9224},
        {"fz50.tif", "image/panasonic", "raw", 9560},
        {"3fr.tif", "image/3fr", "3fr", 0},
        {"fff.tif", "image/fff", "fff", 0},
        {"pef.tif", "image/pef", "pef", 988},
        {"mos.tif", "image/mos", "mos", 9568},
        {"dcr.tif", "image/dcr", "dcr", 9558},
        {"dng.tif", "image/dng", "dng", 9224},
        {"orf.tif", "image/orf", "orf", 9568},
        {"big.tif", "", "", 0},
        {"orfbad.tif", "", "", 0},
    };
    TTempDir dir;
    int64_t offset = 4096;
    for (const TFixtureCase& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = UnpackFixture(kFolder, c.file, dir);
        ASSERT_FALSE(path.empty());
        const std::vector<uint8_t> file = ReadWholeFile(path);
        log_.sink().Clear();
        const TOutcome out = AnalyseBytes(file, offset);
        if (*c.mime == '\0') {
            EXPECT_FALSE(out.accepted);
            EXPECT_TRUE(log_.sink().HasAny("bad TIFF magic"));
        } else {
            ASSERT_TRUE(out.accepted);
            EXPECT_EQ(out.mime, c.mime);
            EXPECT_EQ(out.start, offset);
            bool known = false;
            for (size_t e = 0; e < tiff_.getMimeEntryCount(); ++e) {
                if (tiff_.getMimeEntry(e).MimeType == c.mime) {
                    EXPECT_EQ(tiff_.getMimeEntry(e).Extension, c.extension);
                    known = true;
                }
            }
            EXPECT_TRUE(known);
            if (c.lastStripEnd == 0) {
                EXPECT_EQ(out.stop, 0);
            } else {
                // At least the last strip, at most the file.
                EXPECT_TRUE(out.minimum);
                EXPECT_GE(out.stop, offset + c.lastStripEnd - 1);
                EXPECT_LE(out.stop, offset + static_cast<int64_t>(file.size()) - 1);
            }
        }
        EXPECT_EQ(ErrorLines(), 0);
        offset += 32768;
    }
    EXPECT_TRUE(log_.sink().HasAny("ORF magic found"));
}

TEST(TiffImages, ARawImageIsCarvedIntoItsTiffsAndRaws) {
    TTempDir dir;
    const std::string image = UnpackFixture(kFolder, "tiffs.img", dir);
    ASSERT_FALSE(image.empty());
    TImageDisk disk(image);
    TCarvingHarness h(&disk);
    h.Scan();
    const std::vector<TCarved> carved = h.Carved();
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"image/tiff/100.tif", "le.tif"},
        {"image/tiff/200.tif", "be.tif"},
        {"image/nef/300.nef", "nef.tif"},
        {"image/rw2/400.rw2", "rw2.tif"},
        {"image/orf/500.orf", "orf.tif"}};
    ASSERT_EQ(carved.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        EXPECT_EQ(carved[i].path, expected[i].first);
        // The size the walk finds is a minimum: each file runs on to the next
        // one, 100 blocks further, the last to the disk's end.
        const int64_t start = static_cast<int64_t>(i + 1) * 100 * 512;
        const int64_t end = i + 1 < expected.size() ? start + 100 * 512 : 1 << 20;
        EXPECT_EQ(carved[i].item->getSize(), end - start);
        const std::vector<uint8_t> source =
            ReadWholeFile(UnpackFixture(kFolder, expected[i].second, dir));
        std::vector<uint8_t> bytes = ItemBytes(*carved[i].item);
        bytes.resize(source.size());
        EXPECT_TRUE(bytes == source);
    }
}

// ---- Hand-made files: the rules -----------------------------------------------------------

TEST_F(TiffTest, OneStripGivesAMinimumStopInEitherByteOrder) {
    EXPECT_TRUE(SignatureMatches(tiff_, {'I', 'I', 42, 0}));
    EXPECT_TRUE(SignatureMatches(tiff_, {'M', 'M', 0, 42}));
    EXPECT_FALSE(SignatureMatches(tiff_, {'I', 'M', 42, 0}));
    for (const bool little : {true, false}) {
        SCOPED_TRACE(little ? "II" : "MM");
        TTiffBytes t(little);
        t.Dir(8, Picture(200, 30000));
        const TOutcome out = AnalyseBytes(t.bytes);
        ASSERT_TRUE(out.accepted);
        EXPECT_EQ(out.mime, "image/tiff");
        EXPECT_EQ(out.start, 4096);
        EXPECT_EQ(out.stop, 4096 + 200 + 30000 - 1);
        EXPECT_TRUE(out.minimum);
    }
    // Not a TIFF at all.
    EXPECT_FALSE(AnalyseBytes({'I', 'X', 42, 0, 8, 0, 0, 0}, 8192).accepted);
}

TEST_F(TiffTest, TheMakerAndModelChooseTheType) {
    struct Case {
        const char* make;
        const char* model;
        uint16_t magic;
        const char* mime;  // empty: rejected
        bool hasStop;
    };
    const Case cases[] = {
        {"OLYMPUS OPTICAL", "C5050Z", 0x4F52, "image/orf", true},
        {"Olympus", "E-1", 0, "image/orf", true},
        {"Canon", "X", 0x5352, "", false},
        {"Fuji", "X", 43, "", false},
        {"Panasonic", "DMC-FZ50", 85, "image/panasonic", true},
        {"Panasonic", "DMC-G1", 85, "image/rw2", true},
        {"Hasselblad", "H3D", 42, "image/3fr", false},
        {"SONY", "DSC-R1", 42, "image/sr2", true},
        {"Sony", "NEX-5", 42, "image/arw", true},
        {"KODAK", "DCS Pro SLR/n", 42, "image/dcr", true},
        {"Kodak", "DCS760C", 42, "image/dcs", true},
        {"Kodak", "EasyShare", 42, "image/kdc", true},
        {"NIKON", "COOLPIX P6000", 42, "image/nrw", true},
        {"Mamiya", "ZD", 42, "image/mef", true},
        {"Phase One", "P45", 42, "image/phaseone", true},
        {"SINAR", "Hy6", 42, "image/sti", true},
        {"SEIKO EPSON CORP.", "R-D1", 42, "image/erf", true},
        {"Leica Camera AG", "M8", 42, "image/leica", true},
        {"PENTAX", "K10D", 42, "image/pef", true},
        {"Unknown", "X", 42, "image/tiff", true},
    };
    int64_t offset = 4096;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.make);
        TTiffBytes t(true, c.magic);
        std::vector<TTag> tags = Picture(400, 30000);
        tags.insert(tags.begin() + 3, {{271, tAscii, 32, 200}, {272, tAscii, 32, 300}});
        t.Dir(8, tags);
        t.Text(200, c.make);
        t.Text(300, c.model);
        const TOutcome out = AnalyseBytes(t.bytes, offset);
        offset += 32768;
        if (*c.mime == '\0') {
            EXPECT_FALSE(out.accepted);
            continue;
        }
        ASSERT_TRUE(out.accepted);
        EXPECT_EQ(out.mime, c.mime);
        EXPECT_EQ(out.stop != 0, c.hasStop);
    }
}

namespace {

// A Panasonic RW2 as its cameras lay it out: Panasonic's own tags (below
// 256, among them the preview JPEG at block 1), the maker and model, then
// the raw data of 8248 bytes as the last part, from the block after the
// preview, named by the strip tags and its own offset tag (280). rawBytes
// 0: no byte count.
std::vector<uint8_t> Rw2(const std::vector<uint8_t>& preview, uint32_t rawBytes = 8248) {
    const auto rawAt = static_cast<uint32_t>((512 + preview.size() + 511) / 512 * 512);
    TTiffBytes t(true, 85);
    t.Dir(8, {{0x0002, tShort, 1, 64},
              {0x0003, tShort, 1, 48},
              {0x002E, tUndef, static_cast<uint32_t>(preview.size()), 512},
              {271, tAscii, 10, 400},
              {272, tAscii, 8, 420},
              {273, tLong, 1, rawAt},
              {278, tShort, 1, 48},
              {279, tLong, 1, rawBytes},
              {280, tLong, 1, rawAt}});
    t.Text(400, "Panasonic");
    t.Text(420, "DMC-GH1");
    t.Grow(512 + preview.size());
    std::copy(preview.begin(), preview.end(), t.bytes.begin() + 512);
    t.Grow(rawAt + 8248);
    std::fill(t.bytes.begin() + rawAt, t.bytes.end(), 0x5C);
    return t.bytes;
}

}  // namespace

// A newer Panasonic raw (RW2) is measured to the end of its raw data, where
// its strip tags give it; without a byte count its length stays unknown.
TEST_F(TiffTest, Rw2IsMeasuredToTheEndOfItsRawData) {
    const std::vector<uint8_t> preview(600, 0x77);
    const std::vector<uint8_t> rw2 = Rw2(preview);
    const TOutcome whole = AnalyseBytes(rw2, 8192);
    ASSERT_TRUE(whole.accepted);
    EXPECT_EQ(whole.mime, "image/rw2");
    EXPECT_EQ(whole.stop, 8192 + static_cast<int64_t>(rw2.size()) - 1);
    EXPECT_TRUE(whole.minimum);
    const TOutcome noCount = AnalyseBytes(Rw2(preview, 0), 65536);
    ASSERT_TRUE(noCount.accepted);
    EXPECT_EQ(noCount.mime, "image/rw2");
    EXPECT_EQ(noCount.stop, 0);
}

// Carved from an image, an RW2 holds its raw data: its preview JPEG (at its
// block 1) no longer ends it.
TEST(TiffImages, AnRw2IsCarvedWithItsRawData) {
    TTempDir dir;
    const std::vector<uint8_t> preview = ReadWholeFile(UnpackFixture("carving", "a.jpg", dir));
    ASSERT_FALSE(preview.empty());
    const std::vector<uint8_t> rw2 = Rw2(preview);
    TMemDisk disk(0);
    disk.setCount(256);
    disk.data.assign(256 * 512, 0);
    std::copy(rw2.begin(), rw2.end(), disk.data.begin());
    TCarvingHarness h(&disk);
    h.Scan();
    TRawVolumeItem* raw = h.Find("image/rw2/0.rw2");
    ASSERT_NE(raw, nullptr);
    ASSERT_GE(raw->getSize(), static_cast<int64_t>(rw2.size()));
    std::vector<uint8_t> bytes = ItemBytes(*raw);
    bytes.resize(rw2.size());
    EXPECT_TRUE(bytes == rw2);
}

TEST_F(TiffTest, FormatTagsAndTheirOrder) {
    // The Hasselblad XML tag turns a 3FR into an FFF; its first two bytes
    // do not count.
    TTiffBytes fff(true);
    fff.Dir(8, {{271, tAscii, 11, 200}, {50457, tUndef, 40, 300}});
    fff.Text(200, "Hasselblad");
    fff.Text(300, "xx<xmp>Hasselblad</xmp>");
    EXPECT_EQ(AnalyseBytes(fff.bytes, 4096).mime, "image/fff");
    TTiffBytes notFff(true);
    notFff.Dir(8, {{271, tAscii, 11, 200}, {50457, tUndef, 40, 300}});
    notFff.Text(200, "Hasselblad");
    notFff.Text(300, "Hasselblad<xmp/>");
    EXPECT_EQ(AnalyseBytes(notFff.bytes, 65536).mime, "image/3fr");

    // An XML tag of one byte reads one byte, not the text an earlier tag
    // left in the buffer.
    TTiffBytes stale(true);
    stale.Dir(8, {{270, tAscii, 40, 200}, {50457, tUndef, 1, 300}});
    stale.Text(200, "...Hasselblad...");
    EXPECT_EQ(AnalyseBytes(stale.bytes, 131072).mime, "image/tiff");

    // A later tag overrides the maker's type: DNG after the Make.
    TTiffBytes dng(true);
    dng.Dir(8, {{271, tAscii, 6, 200}, {34310, tLong, 1, 0}, {50706, tByte, 4, 0x00000401}});
    dng.Text(200, "Canon");
    EXPECT_EQ(AnalyseBytes(dng.bytes, 196608).mime, "image/dng");
    TTiffBytes leaf(true);
    leaf.Dir(8, {{271, tAscii, 6, 200}, {34310, tLong, 1, 0}});
    leaf.Text(200, "Canon");
    EXPECT_EQ(AnalyseBytes(leaf.bytes, 262144).mime, "image/mos");
}

TEST_F(TiffTest, SizeFromStripsJpegAndTagData) {
    struct Case {
        const char* name;
        std::vector<TTag> tags;
        int64_t size;  // 0: no stop
    };
    const std::vector<Case> cases = {
        // Larger than 1.2 times the 30000 bytes of the picture.
        {"too large", Picture(8, 36100), 0},
        {"just within", Picture(8, 35992), 36000},
        // Sub-directories: the Exif directory holds the embedded JPEG.
        {"jpeg in exif",
         {{256, tShort, 1, 100}, {257, tShort, 1, 100}, {34665, tLong, 1, 100}},
         20000},
        // Two 16-bit strip offsets and counts in the value fields.
        {"short strips", {{273, tShort, 2, 100, 5000}, {279, tShort, 2, 4000, 2000}}, 7000},
        // The tag data lying furthest: 40 LONGs at 3000.
        {"tag data", {{256, tShort, 1, 100}, {258, tLong, 40, 3000}, {273, tLong, 1, 8}}, 3160},
        // The picture's bit count stored away from the field: 16 bits make
        // 7008 bytes a fair size, 8 would not.
        {"bits per sample",
         {{256, tShort, 1, 100},
          {257, tShort, 1, 10},
          {258, tShort, 3, 600},
          {273, tLong, 1, 8},
          {277, tShort, 1, 3},
          {279, tLong, 1, 7000}},
         7008},
        // A picture of 65536 × 65536 samples: its size in bits does not fit
        // in 32 bits, and must not wrap to a small size.
        {"huge picture",
         {{256, tLong, 1, 65536},
          {257, tLong, 1, 65536},
          {258, tShort, 1, 8},
          {273, tLong, 1, 8},
          {277, tShort, 1, 1},
          {279, tLong, 1, 1000}},
         1008},
    };
    int64_t offset = 4096;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TTiffBytes t(false);
        t.Dir(8, c.tags);
        // The Exif directory of "jpeg in exif", and the bit counts of "bits
        // per sample".
        t.Dir(100, {{513, tLong, 1, 10000}, {514, tLong, 1, 10000}});
        t.Put16(600, 16);
        const TOutcome out = AnalyseBytes(t.bytes, offset);
        ASSERT_TRUE(out.accepted);
        EXPECT_EQ(out.stop, c.size == 0 ? 0 : offset + c.size - 1);
        EXPECT_EQ(out.minimum, c.size != 0);
        offset += 65536;
    }
}

TEST_F(TiffTest, ACountOfZeroEndsTheDirectory) {
    TTiffBytes t(true);
    t.Dir(8, {{256, tShort, 1, 100}, {999, tLong, 0, 0}, {271, tAscii, 6, 200}});
    t.Text(200, "NIKON");
    const TOutcome out = AnalyseBytes(t.bytes);
    ASSERT_TRUE(out.accepted);
    EXPECT_EQ(out.mime, "image/tiff");
    EXPECT_TRUE(log_.sink().HasAny("WARNING: len <= 0: 0"));
}

// ---- Hand-made files: damaged and hostile ---------------------------------------------------

TEST_F(TiffTest, ADirectoryOutOfReachOrTooLarge) {
    TTiffBytes unreachable(true, 42, 0x7FFFFFF0);
    TOutcome out = AnalyseBytes(unreachable.bytes);
    ASSERT_TRUE(out.accepted);
    EXPECT_EQ(out.mime, "image/tiff");
    EXPECT_EQ(out.stop, 0);
    EXPECT_TRUE(log_.sink().HasAny("error: could not seek to ifdofs=2147483632"));

    // 5001 entries: none is read.
    TTiffBytes many(true);
    std::vector<TTag> tags(5001, TTag{273, tLong, 1, 100});
    tags[0] = {279, tLong, 1, 100};
    many.Dir(8, tags);
    out = AnalyseBytes(many.bytes, 65536);
    ASSERT_TRUE(out.accepted);
    EXPECT_EQ(out.stop, 0);
    EXPECT_TRUE(log_.sink().HasAny("warning: entries too high: 5001 -truncating"));
    EXPECT_EQ(ErrorLines(), 0);
}

TEST_F(TiffTest, DirectoriesThatLoopEnd) {
    // Every sub-directory tag points back at the first directory: the walk
    // ends at its depth limit and at its limit of entries per file.
    TTiffBytes t(true);
    t.Dir(8, {{330, tLong, 1, 8},
              {34665, tLong, 2, 300},
              {34853, tLong, 1, 8},
              {40965, tLong, 1, 8},
              {273, tLong, 1, 100},
              {279, tLong, 1, 5000}});
    t.Put32(300, 8);
    t.Put32(304, 8);
    TTiffBytes list(false);
    list.Dir(8, {{330, tLong, 10, 400}, {273, tLong, 1, 100}, {279, tLong, 1, 5000}});
    for (uint32_t i = 0; i < 10; ++i) {
        list.Put32(400 + 4 * i, 8);
    }
    for (const auto& [bytes, offset] : {std::pair{t.bytes, 4096}, std::pair{list.bytes, 65536}}) {
        log_.sink().Clear();
        const TOutcome out = AnalyseBytes(bytes, offset);
        ASSERT_TRUE(out.accepted);
        EXPECT_EQ(out.stop, offset + 5099);
        EXPECT_TRUE(log_.sink().HasAny("warning: level too high: 6"));
        EXPECT_EQ(ErrorLines(), 0);
    }
    EXPECT_TRUE(log_.sink().HasAny("WARNING: totalTagCounter too high: 5001"));
}

TEST_F(TiffTest, ValuesPastTheDiskEndAreNotRead) {
    // A strip table of 4,194,305 offsets that starts 20 bytes before the
    // disk's end, text and sub-directories past it, a directory cut by it.
    const int64_t start = kDiskSize - 4096;
    TTiffBytes t(true);
    t.Dir(8, {{256, tShort, 1, 100},
              {271, tAscii, 32, 0x7FFF0000},
              {273, tLong, 4194305, 4096 - 20},
              {279, tLong, 4194305, 0x10000000},
              {330, tLong, 5, 4096 - 8},
              {34853, tLong, 1, 4096 - 1}});
    t.Put32(4096 - 20 + 8, 3000);
    // The sub-directory list: a directory in the last two bytes (its entry
    // count, 3, is the high half of the second offset) and one past the end.
    t.Put32(4096 - 8, 4096 - 2);
    t.Put32(4096 - 4, 0x00030000);
    TOutcome out = AnalyseBytes(t.bytes, start);
    ASSERT_TRUE(out.accepted);
    EXPECT_EQ(out.mime, "image/tiff");
    EXPECT_TRUE(log_.sink().HasAny("truncating!"));
    // One line says the file runs past the end; the stream logs nothing.
    EXPECT_EQ(ErrorLines(), 0);
    EXPECT_EQ(log_.sink().Count(TLogLevel::WARNING, "past the stream's end"), 1);

    // A header in the disk's last bytes.
    log_.sink().Clear();
    out = AnalyseBytes({'I', 'I', 42, 0, 0xF0, 0xFF, 0xFF}, kDiskSize - 7);
    EXPECT_TRUE(out.accepted);
    out = AnalyseBytes({'M', 'M', 0}, kDiskSize - 3);
    EXPECT_FALSE(out.accepted);
    EXPECT_EQ(ErrorLines(), 0);
}

}  // namespace

}  // namespace test_tiffanalyser
