// The JPEG reader: its CMYK formula and greyscale output on ImageMagick's
// pictures, its refusal of oversized headers before decoding starts, and
// empty, foreign and cut-off streams.
#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/tempdir.h"
#include "views/pictures/picturetest.h"

namespace {

using kvtest::Bytes;
using kvtest::Decoded;

Bytes Fixture(const char* name) {
    const kvtest::TTempDir dir;
    return kvtest::ReadFileBytes(kvtest::UnpackFixture("pictures", name, dir));
}

Decoded Decode(const Bytes& bytes, int64_t start = 0) {
    Decoded out;
    kvtest::LoadAs("x.jpg", bytes, out, start);
    return out;
}

void ExpectNear(const kv::TFPColor& got, int r, int g, int b, const char* what) {
    EXPECT_NEAR(got.red, r * 256, 2 * 256) << what;
    EXPECT_NEAR(got.green, g * 256, 2 * 256) << what;
    EXPECT_NEAR(got.blue, b * 256, 2 * 256) << what;
    EXPECT_EQ(got.alpha, 0xFFFF) << what;
}

TEST(JpegReader, CmykSamplesThroughTheFormula) {
    // Blocks of no ink, black ink only, and magenta with yellow; Adobe files
    // store them as samples (255, 255, 255, 255), (255, 255, 255, 0) and
    // (255, 0, 0, 255).
    const Decoded d = Decode(Fixture("cmyk_blocks.jpg"));
    ASSERT_EQ(d.error, "");
    ExpectNear(d.image.Colors(4, 4), 255, 255, 255, "no ink is white");
    ExpectNear(d.image.Colors(12, 4), 0, 0, 0, "black ink is black");
    ExpectNear(d.image.Colors(20, 4), 255, 0, 0, "magenta and yellow are red");
}

TEST(JpegReader, GreyscaleHasEqualChannelsAndFullRange) {
    kv::TFPReaderJPEG reader;
    Decoded d;
    kvtest::Load(reader, Fixture("gray.jpg"), d);
    ASSERT_EQ(d.error, "");
    EXPECT_TRUE(reader.Grayscale());
    EXPECT_FALSE(reader.ProgressiveEncoding());
    for (int y = 0; y < d.image.Height(); ++y) {
        for (int x = 0; x < d.image.Width(); ++x) {
            const kv::TFPColor c = d.image.Colors(x, y);
            ASSERT_EQ(c.red, c.green);
            ASSERT_EQ(c.red, c.blue);
        }
    }
    // The quantised levels come back as grey values, not as their indexes.
    const Decoded levels = Decode(Fixture("gray_levels.jpg"));
    ExpectNear(levels.image.Colors(4, 8), 0, 0, 0, "black");
    ExpectNear(levels.image.Colors(28, 8), 255, 255, 255, "white");

    kv::TFPReaderJPEG progressive;
    Decoded p;
    kvtest::Load(progressive, Fixture("progressive.jpg"), p);
    EXPECT_TRUE(progressive.ProgressiveEncoding());
    EXPECT_EQ(p.image.Width(), 24);
}

// The picture with the width and height of its frame header replaced.
Bytes WithSize(Bytes jpeg, uint16_t width, uint16_t height) {
    for (size_t i = 0; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            jpeg[i + 5] = static_cast<uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<uint8_t>(height);
            jpeg[i + 7] = static_cast<uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<uint8_t>(width);
            break;
        }
    }
    return jpeg;
}

TEST(JpegReader, RefusesHugeHeadersBeforeDecodingStarts) {
    for (const char* name : {"baseline.jpg", "progressive.jpg"}) {
        Decoded d;
        bool started = false;
        d.image.OnProgress = [&](kv::TFPImgProgressStage, int) {
            started = true;
            return true;
        };
        kvtest::LoadAs("x.jpg", WithSize(Fixture(name), 60000, 60000), d);
        EXPECT_EQ(d.error, "JPEG error") << name;
        EXPECT_FALSE(started) << name;
        EXPECT_EQ(d.image.Width(), 0) << name;
    }
    // 2^27 pixels are the most a picture may hold.
    EXPECT_EQ(Decode(WithSize(Fixture("baseline.jpg"), 16385, 8193)).error, "JPEG error");
}

TEST(JpegReader, EmptyForeignAndCutStreams) {
    const Decoded empty = Decode(Bytes{});
    EXPECT_EQ(empty.error, "");
    EXPECT_EQ(empty.image.Width(), 0);

    EXPECT_EQ(Decode(Bytes(500, 'x')).error, "JPEG error");

    const Bytes whole = Fixture("baseline.jpg");
    for (size_t keep : {size_t(2), size_t(200), whole.size() / 2, whole.size() - 3}) {
        const Decoded d = Decode(Bytes(whole.begin(), whole.begin() + static_cast<long>(keep)));
        EXPECT_TRUE(d.error.empty() || d.error == "JPEG error") << keep << ": " << d.error;
    }

    // Read from the stream's position, as for a picture embedded in a file.
    Bytes embedded(100, 0);
    embedded.insert(embedded.end(), whole.begin(), whole.end());
    EXPECT_EQ(Decode(embedded, 100).image.Width(), 24);
}

}  // namespace
