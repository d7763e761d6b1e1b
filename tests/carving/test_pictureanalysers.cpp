// The PNG, GIF, BMP, ICO and PSD analysers on hand-made byte layouts: the
// structures' edge cases and hostile headers.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "carving/analysers/bmpstreamanalyser.h"
#include "carving/analysers/gifstreamanalyser.h"
#include "carving/analysers/icostreamanalyser.h"
#include "carving/analysers/pngstreamanalyser.h"
#include "carving/analysers/psdstreamanalyser.h"
#include "carving/support_carving.h"
#include "foundation/byteorder.h"
#include "support/append.h"

using namespace kv;
using namespace kvtest;

namespace {

using Bytes = std::vector<uint8_t>;

void Append(Bytes& b, std::string_view text) {
    b.insert(b.end(), text.begin(), text.end());
}

void PngChunk(Bytes& b, std::string_view type, uint32_t length, uint8_t fill = 0x11) {
    AppendBE32(b, length);
    Append(b, type);
    b.insert(b.end(), length, fill);
    AppendBE32(b, 0xC0FFEE00);  // CRC, not checked
}

Bytes PngStart() {
    Bytes b;
    Append(b, std::string_view("\x89PNG\r\n\x1A\n", 8));
    PngChunk(b, "IHDR", 13);
    return b;
}

// A PNG with one IDAT chunk of the given length.
Bytes Png(uint32_t idat) {
    Bytes b = PngStart();
    PngChunk(b, "IDAT", idat);
    PngChunk(b, "IEND", 0);
    return b;
}

Bytes Bmp(uint32_t headerSize, uint16_t bits, uint32_t compression, uint32_t pixelOffset,
          uint32_t imageSize) {
    Bytes b;
    Append(b, "BM");
    AppendLE32(b, pixelOffset + imageSize);
    AppendLE32(b, 0);
    AppendLE32(b, pixelOffset);
    AppendLE32(b, headerSize);
    AppendLE32(b, 0x80000000u);  // width: ignored, however large
    AppendLE32(b, 0);            // height: ignored
    AppendLE16(b, 1);
    AppendLE16(b, bits);
    AppendLE32(b, compression);
    AppendLE32(b, imageSize);
    return b;
}

struct TIcoImage {
    uint8_t reserved;
    uint16_t planes;
    uint32_t size;
    uint32_t offset;
};

Bytes Ico(uint16_t reserved, uint16_t type, const std::vector<TIcoImage>& images) {
    Bytes b;
    AppendLE16(b, reserved);
    AppendLE16(b, type);
    AppendLE16(b, static_cast<uint16_t>(images.size()));
    for (const TIcoImage& image : images) {
        b.insert(b.end(), {16, 16, 0, image.reserved});
        AppendLE16(b, image.planes);
        AppendLE16(b, 32);
        AppendLE32(b, image.size);
        AppendLE32(b, image.offset);
    }
    return b;
}

// A PSD header with its three sections (lengths 0, 6 and 0) and the
// compression word; for compression 1 the row counts follow.
// width 0x80000000 is beyond any PSD: the size cannot come from it.
Bytes Psd(uint16_t channels, uint32_t height, uint16_t compression,
          const std::vector<uint16_t>& rowCounts, uint32_t width = 0x80000000u) {
    Bytes b;
    Append(b, std::string_view("8BPS\x00\x01\x00\x00\x00\x00\x00\x00", 12));
    AppendBE16(b, channels);
    AppendBE32(b, height);
    AppendBE32(b, width);
    AppendBE16(b, 8);
    AppendBE16(b, 3);
    AppendBE32(b, 0);
    AppendBE32(b, 6);
    b.insert(b.end(), 6, 0x22);
    AppendBE32(b, 0);
    AppendBE16(b, compression);
    for (const uint16_t count : rowCounts) {
        AppendBE16(b, count);
    }
    return b;
}

// What an analyser answered (TAnalyseResult cannot be copied).
struct TOutcome {
    std::string MimeType;
    int64_t stop;
    bool IsMinimumStop;
};

class PictureTest : public ::testing::Test {
protected:
    void SetUp() override {
        cache_ = std::make_unique<TCachedDisk>(&disk_, 65536, 0);
        ASSERT_TRUE(cache_->open(false));
        diskStream_ = std::make_unique<TDiskDataStream>(cache_.get());
        stream_ = std::make_unique<TComfortDataStream>(diskStream_.get());
    }
    void Put(uint64_t offset, const Bytes& bytes) {
        ASSERT_LE(offset + bytes.size(), disk_.data.size());
        std::memcpy(disk_.data.data() + offset, bytes.data(), bytes.size());
        cache_->invalidate();
    }
    int64_t DiskSize() const { return static_cast<int64_t>(disk_.data.size()); }
    // The analyser's answer at the offset; nothing when it declined. The
    // stream must be left little-endian either way.
    std::optional<TOutcome> Run(TStreamAnalyser& analyser, int64_t offset) {
        stream_->SetPosition(offset);
        TAnalyseResult result;
        const bool found = analyser.Analyse(*stream_, result);
        EXPECT_TRUE(stream_->isLittleEndian()) << analyser.ClassName();
        if (!found) {
            return std::nullopt;
        }
        EXPECT_EQ(result.analyser, &analyser);
        EXPECT_EQ(result.start, offset);
        return TOutcome{result.MimeType, result.stop, result.IsMinimumStop};
    }

    TLogCapture log_{TLogLevel::DEBUG};
    TMemDisk disk_{2048};  // 1 MiB
    std::unique_ptr<TCachedDisk> cache_;
    std::unique_ptr<TDiskDataStream> diskStream_;
    std::unique_ptr<TComfortDataStream> stream_;
};

}  // namespace

TEST_F(PictureTest, PngEndsWithTheCrcOfIend) {
    TPNGStreamAnalyser png;
    // 2 KiB, and 100 KiB whose pixel data carries the chain far past the
    // first 4 KiB: both measured exactly.
    for (const uint32_t idat : {2000u, 100000u}) {
        SCOPED_TRACE(idat);
        const Bytes file = Png(idat);
        Put(4096, file);
        const auto r = Run(png, 4096);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->MimeType, "image/png");
        EXPECT_EQ(r->stop, 4096 + static_cast<int64_t>(file.size()) - 1);
        EXPECT_FALSE(r->IsMinimumStop);
    }
}

TEST_F(PictureTest, PngWithABrokenChainIsOpenEnded) {
    TPNGStreamAnalyser png;
    Bytes bad = PngStart();
    PngChunk(bad, std::string_view("ID\x80T", 4), 10);  // a type byte above 0x7F
    Put(0, bad);
    Bytes far = PngStart();
    PngChunk(far, "IDAT", 0);
    AppendBE32(far, 0xFFFFFFF0u);  // a length past the disk's end
    Append(far, "IDAT");
    Put(8192, far);
    for (const int64_t offset : {0, 8192}) {
        const auto r = Run(png, offset);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->stop, 0);
        EXPECT_TRUE(r->IsMinimumStop);
    }
    Put(16384, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x00});
    EXPECT_FALSE(Run(png, 16384));
}

TEST_F(PictureTest, PngChainThatNeverEndsStops) {
    // Empty chunks from here to the disk's end, none of them IEND: the walk
    // ends at the disk's end, or at MaxStreamSize.
    Bytes endless = PngStart();
    while (endless.size() + 12 <= static_cast<size_t>(DiskSize() - 512)) {
        PngChunk(endless, "tEXt", 0);
    }
    Put(512, endless);
    TPNGStreamAnalyser png;
    auto r = Run(png, 512);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stop, 0);
    png.MaxStreamSize = 4096;
    r = Run(png, 512);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stop, 0);
    EXPECT_FALSE(log_.sink().Has(TLogLevel::ERROR, "getData"));
}

TEST_F(PictureTest, GifWalksItsBlocksToTheTrailer) {
    Bytes gif;
    Append(gif, "GIF89a");
    AppendLE16(gif, 10);
    AppendLE16(gif, 10);
    gif.insert(gif.end(), {0xF7, 0, 0});
    gif.insert(gif.end(), 768, 0x33);                            // 256-colour global table
    gif.insert(gif.end(), {0x21, 0xF9, 4, 1, 2, 3, 4, 0});       // graphic control extension
    gif.insert(gif.end(), {0x2C, 0, 0, 0, 0, 10, 0, 10, 0, 0});  // image descriptor
    gif.push_back(8);                                            // LZW minimum code size
    for (const uint8_t size : {255, 255, 17}) {
        gif.push_back(size);
        gif.insert(gif.end(), size, 0x44);
    }
    gif.push_back(0);
    const size_t beforeTrailer = gif.size();
    gif.push_back(0x3B);
    Put(1024, gif);
    TGIFStreamAnalyser analyser;
    auto r = Run(analyser, 1024);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->MimeType, "image/gif");
    EXPECT_EQ(r->stop, 1024 + static_cast<int64_t>(gif.size()) - 1);
    EXPECT_FALSE(r->IsMinimumStop);

    // Broken off inside the image data: the rest of the disk is zeros.
    Bytes cut(gif.begin(), gif.begin() + static_cast<long>(beforeTrailer) - 20);
    Put(65536, cut);
    r = Run(analyser, 65536);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stop, 0);
    EXPECT_TRUE(r->IsMinimumStop);

    // A sub-block that claims more bytes than the disk has.
    Bytes past(gif.begin(), gif.begin() + 6 + 7 + 768);
    Put(DiskSize() - static_cast<int64_t>(past.size()) - 2, past);
    Put(DiskSize() - 2, {0x21, 0xFE});
    r = Run(analyser, DiskSize() - static_cast<int64_t>(past.size()) - 2);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stop, 0);

    Put(200000, {'G', 'I', 'F', '8', '8', 'a'});
    EXPECT_FALSE(Run(analyser, 200000));
}

TEST_F(PictureTest, BmpHeaderForms) {
    struct Case {
        uint32_t headerSize;
        uint16_t bits;
        uint32_t compression;
        bool detected;
    };
    const Case cases[] = {
        {40, 24, 0, true},   {108, 24, 0, true}, {124, 32, 3, true}, {52, 16, 3, true},
        {56, 8, 1, true},    {12, 24, 0, false}, {64, 24, 0, false}, {40, 24, 3, false},
        {124, 24, 4, false}, {40, 2, 0, false},  {40, 24, 5, false},
    };
    TBMPStreamAnalyser bmp;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.headerSize << " " << c.bits << " " << c.compression);
        Put(4096, Bmp(c.headerSize, c.bits, c.compression, 54, 3000));
        const auto r = Run(bmp, 4096);
        ASSERT_EQ(r.has_value(), c.detected);
        if (r) {
            EXPECT_EQ(r->MimeType, "image/bitmap");
            // The pixel data's last byte, a minimum.
            EXPECT_EQ(r->stop, 4096 + 54 + 3000 - 1);
            EXPECT_TRUE(r->IsMinimumStop);
        }
    }
    Bytes planes = Bmp(40, 24, 0, 54, 0);
    planes[26] = 2;
    Put(8192, planes);
    EXPECT_FALSE(Run(bmp, 8192));
    Bytes reserved = Bmp(40, 24, 0, 54, 0);
    reserved[6] = 1;
    Put(8192, reserved);
    EXPECT_FALSE(Run(bmp, 8192));
}

TEST_F(PictureTest, BmpEndsWhereItsFileSizeSaysWhenTheHeadersAgree) {
    // 10 × 4 pixels of 24 bits: rows of 32 bytes, 128 bytes of pixels.
    struct Case {
        const char* what;
        uint32_t headerSize;
        uint32_t pixelOffset;
        uint32_t imageSize;
        int32_t height;
        uint16_t bits;
        uint32_t compression;
        uint32_t fileSize;
        bool final;
    };
    const Case cases[] = {
        {"stated sizes", 40, 54, 128, 4, 24, 0, 182, true},
        {"image size 0, rows from the dimensions", 40, 54, 0, 4, 24, 0, 182, true},
        {"top-down rows", 40, 54, 0, -4, 24, 0, 182, true},
        {"colour profile after the pixels", 124, 138, 128, 4, 24, 0, 138 + 128 + 3000, true},
        {"file size 0", 40, 54, 128, 4, 24, 0, 0, false},
        {"file size inside the pixels", 40, 54, 128, 4, 24, 0, 150, false},
        {"file size far past the pixels", 40, 54, 128, 4, 24, 0, 182 + (2u << 20), false},
        {"run-length rows without an image size", 40, 1078, 0, 4, 8, 1, 1078 + 128, false},
        {"pixels inside the headers", 40, 20, 128, 4, 24, 0, 148, false},
    };
    TBMPStreamAnalyser bmp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes file = Bmp(c.headerSize, c.bits, c.compression, c.pixelOffset, c.imageSize);
        PutLE32(file.data() + 2, c.fileSize);
        PutLE32(file.data() + 18, 10);
        PutLE32(file.data() + 22, static_cast<uint32_t>(c.height));
        Put(8192, file);
        const auto r = Run(bmp, 8192);
        ASSERT_TRUE(r);
        if (c.final) {
            EXPECT_EQ(r->stop, 8192 + int64_t{c.fileSize} - 1);
            EXPECT_FALSE(r->IsMinimumStop);
        } else {
            EXPECT_EQ(r->stop, 8192 + int64_t{c.pixelOffset} + c.imageSize - 1);
            EXPECT_TRUE(r->IsMinimumStop);
        }
    }
}

TEST_F(PictureTest, IcoDirectory) {
    TICOStreamAnalyser ico;
    Put(0, Ico(0, 1, {{0, 1, 962, 38}, {0, 1, 2000, 1000}}));
    auto r = Run(ico, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->MimeType, "image/ico");
    EXPECT_EQ(r->stop, 2999);
    EXPECT_FALSE(r->IsMinimumStop);
    EXPECT_TRUE(log_.sink().Has(TLogLevel::DEBUG, "ICO found, ImgCount=2"));

    // A cursor with a reserved word 0xFF and any planes value.
    Put(8192, Ico(0xFF, 2, {{0, 7, 300, 22}}));
    r = Run(ico, 8192);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->MimeType, "image/cur");
    EXPECT_EQ(r->stop, 8192 + 321);

    struct Refused {
        const char* why;
        Bytes bytes;
    };
    const Refused refused[] = {
        {"no image", Ico(0, 1, {})},
        {"type 3", Ico(0, 3, {{0, 1, 100, 22}})},
        {"reserved byte", Ico(0, 1, {{1, 1, 100, 22}})},
        {"icon planes", Ico(0, 1, {{0, 2, 100, 22}})},
        {"beyond 512 KiB", Ico(0, 1, {{0, 1, 524288, 22}})},
        // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits.
        {"wrapping end", Ico(0, 1, {{0, 1, 0x20, 0xFFFFFFF0u}})},
        {"past the disk", Ico(0, 1, {{0, 1, 300000, 200000}})},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.why);
        Put(DiskSize() - 4096, Bytes(4096, 0));
        Put(DiskSize() - 4096, c.bytes);
        EXPECT_FALSE(Run(ico, DiskSize() - 4096));
    }
    // A directory of 65535 entries running off the disk's end.
    Bytes huge = Ico(0, 1, {{0, 1, 100, 22}});
    huge[4] = 0xFF;
    huge[5] = 0xFF;
    Put(DiskSize() - 64, huge);
    EXPECT_FALSE(Run(ico, DiskSize() - 64));
}

TEST_F(PictureTest, PsdSizeFromItsRowCounts) {
    TPSDStreamAnalyser psd;
    const std::vector<uint16_t> counts = {10, 20, 30, 40, 50, 60};
    const Bytes rle = Psd(3, 2, 1, counts);
    Put(512, rle);
    auto r = Run(psd, 512);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->MimeType, "image/psd");
    // Header and sections, the compression word, 12 bytes of counts, the rows.
    EXPECT_EQ(r->stop, 512 + static_cast<int64_t>(rle.size()) + 210 - 1);
    EXPECT_FALSE(r->IsMinimumStop);

    // Uncompressed: 3 channels of 2 rows of 5 bytes after the compression
    // word; a width no PSD has leaves the end open.
    const Bytes raw = Psd(3, 2, 0, {}, 5);
    Put(65536, raw);
    r = Run(psd, 65536);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stop, 65536 + static_cast<int64_t>(raw.size()) + 30 - 1);
    EXPECT_FALSE(r->IsMinimumStop);
    Put(65536, Psd(3, 2, 0, {}));
    r = Run(psd, 65536);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stop, 0);
    EXPECT_TRUE(r->IsMinimumStop);

    // The largest table the header allows, running off the disk's end: the
    // size stays unknown.
    Put(DiskSize() - 4096, Psd(24, 100000, 1, {}));
    r = Run(psd, DiskSize() - 4096);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stop, 0);

    for (const uint32_t height : {200000u, 0x80000000u}) {
        Put(131072, Psd(3, height, 1, counts));
        EXPECT_FALSE(Run(psd, 131072)) << height;
    }
    Put(131072, Psd(25, 2, 1, counts));
    EXPECT_FALSE(Run(psd, 131072));
}

TEST(CarvingPictureScan, BmpFillingItsLastBlockKeepsTheNextFile) {
    // A bitmap of exactly two blocks, a PNG in the very next block: the jump
    // over the bitmap must not swallow the PNG.
    TSparseDisk disk(64 * 512);
    Bytes bmp = Bmp(40, 24, 0, 54, 1024 - 54);
    bmp.resize(1024, 0x55);
    disk.Plant(4 * 512, bmp);
    disk.Plant(6 * 512, Png(300));
    TCarvingHarness h(&disk, {bmpStreamAnalyserRow(), pngStreamAnalyserRow()});
    h.Scan();
    std::vector<std::string> paths;
    for (const TCarved& c : h.Carved()) {
        paths.push_back(c.path + " " + std::to_string(c.item->getSize()));
    }
    EXPECT_EQ(paths,
              (std::vector<std::string>{"image/bitmap/4.bmp 1024",
                                        "image/png/6.png " + std::to_string(Png(300).size())}));
}
