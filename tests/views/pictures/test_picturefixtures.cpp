// Every reader over pictures made by ImageMagick: each decodes to the pixels
// ImageMagick reads from the same file, by the readers' own rules where they
// differ (the BMP fourth byte, the CMYK formulas, JPEG's fast transform).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/byteorder.h"
#include "support/fixtures.h"
#include "support/tempdir.h"
#include "views/pictures/picturetest.h"

namespace {

using kvtest::Bytes;

enum class Rule {
    exact,
    bmpAlpha,    // the fourth byte counts as transparency: 255 - opacity
    bmp555,      // five bits a channel, placed in the top bits of a byte
    jpeg,        // fast transform: a few levels off
    jpegGray,    // and ordered dithering over 236 grey levels
    jpegCmyk,    // Adobe's inverted samples through the reader's formula
    tiffCmyk,    // 65535 - ink - black, at least 0
    keyedAlpha,  // transparent pixels compare by their opacity only
};

struct Case {
    const char* name;
    Rule rule;
};

constexpr Case kCases[] = {
    {"bmp1.bmp", Rule::exact},
    {"bmp4.bmp", Rule::exact},
    {"bmp8.bmp", Rule::exact},
    {"bmp8rle.bmp", Rule::exact},
    {"bmp16.bmp", Rule::bmp555},
    {"bmp24.bmp", Rule::exact},
    {"bmp32.bmp", Rule::bmpAlpha},
    {"gray1.png", Rule::exact},
    {"gray2.png", Rule::exact},
    {"gray4.png", Rule::exact},
    {"gray8.png", Rule::exact},
    {"gray16.png", Rule::exact},
    {"graya8.png", Rule::exact},
    {"rgb8.png", Rule::exact},
    {"rgb16.png", Rule::exact},
    {"rgba8.png", Rule::exact},
    {"rgba16.png", Rule::exact},
    {"palette_trns.png", Rule::keyedAlpha},
    {"adam7_rgba8.png", Rule::exact},
    {"adam7_gray2.png", Rule::exact},
    {"plain.gif", Rule::exact},
    {"interlaced.gif", Rule::exact},
    {"transparent.gif", Rule::keyedAlpha},
    {"transparent_interlaced.gif", Rule::keyedAlpha},
    {"baseline.jpg", Rule::jpeg},
    {"progressive.jpg", Rule::jpeg},
    {"gray.jpg", Rule::jpegGray},
    {"cmyk.jpg", Rule::jpegCmyk},
    {"none.tif", Rule::exact},
    {"lzw.tif", Rule::exact},
    {"lzw_large.tif", Rule::exact},
    {"packbits.tif", Rule::exact},
    {"predictor.tif", Rule::exact},
    {"rgb16.tif", Rule::exact},
    {"predictor16.tif", Rule::exact},
    {"gray8.tif", Rule::exact},
    {"bigendian.tif", Rule::exact},
    {"alpha.tif", Rule::exact},
    {"cmyk.tif", Rule::tiffCmyk},
    {"cmyk16.tif", Rule::tiffCmyk},
    {"orient6.tif", Rule::exact},
};

// Four 16-bit samples of pixel i of a dump.
struct Samples {
    int v[4];
};
Samples At(const Bytes& dump, size_t i) {
    Samples s{};
    for (int c = 0; c < 4; ++c) {
        s.v[c] = kv::GetBE16(&dump[8 * i + 2 * c]);
    }
    return s;
}

int To5Bits(int v16) {
    return (v16 * 31 + 32767) / 65535;
}

// The colour the reader's rule makes of ImageMagick's samples, and how far
// each channel may be from it.
kv::TFPColor Expected(Rule rule, const Samples& s, int& tolerance) {
    const auto u = [](int v) { return static_cast<uint16_t>(v); };
    tolerance = 0;
    switch (rule) {
        case Rule::bmpAlpha:
            return {u(s.v[0]), u(s.v[1]), u(s.v[2]), u(65535 - s.v[3])};
        case Rule::bmp555:
            return {u((To5Bits(s.v[0]) << 3) * 257), u((To5Bits(s.v[1]) << 3) * 257),
                    u((To5Bits(s.v[2]) << 3) * 257), 65535};
        case Rule::jpeg:
            // The fast transform and plain upsampling against ImageMagick's
            // accurate decoding of a noisy picture: up to 8 levels apart.
            tolerance = 10 * 256;
            return {u(s.v[0] & 0xFF00), u(s.v[1] & 0xFF00), u(s.v[2] & 0xFF00), 65535};
        case Rule::jpegGray:
            tolerance = 10 * 256;
            return {u(s.v[0] & 0xFF00), u(s.v[1] & 0xFF00), u(s.v[2] & 0xFF00), 65535};
        case Rule::jpegCmyk: {
            // The formula subtracts two decoded samples, doubling their error.
            tolerance = 16 * 256;
            int raw[4];
            for (int c = 0; c < 4; ++c) {
                raw[c] = 255 - s.v[c] / 257;
            }
            int n = std::min({raw[0], raw[1], raw[2]});
            if (n + raw[3] > 255) {
                n = 255 - raw[3];
            }
            return {u((raw[0] - n) * 256), u((raw[1] - n) * 256), u((raw[2] - n) * 256), 65535};
        }
        case Rule::tiffCmyk:
            return {u(std::max(0, 65535 - s.v[0] - s.v[3])),
                    u(std::max(0, 65535 - s.v[1] - s.v[3])),
                    u(std::max(0, 65535 - s.v[2] - s.v[3])), 65535};
        default:
            return {u(s.v[0]), u(s.v[1]), u(s.v[2]), u(s.v[3])};
    }
}

class PictureFixtures : public ::testing::TestWithParam<Case> {};

TEST_P(PictureFixtures, DecodesToTheExpectedPixels) {
    const Case& c = GetParam();
    const kvtest::TTempDir dir;
    const std::string dumpKind =
        c.rule == Rule::jpegCmyk || c.rule == Rule::tiffCmyk ? ".cmyk" : ".rgba";
    const std::string picture = kvtest::UnpackFixture("pictures", c.name, dir);
    const std::string dumpPath =
        kvtest::UnpackFixture("pictures", std::string(c.name) + dumpKind, dir);
    ASSERT_FALSE(picture.empty());
    ASSERT_FALSE(dumpPath.empty());
    const Bytes dump = kvtest::ReadFileBytes(dumpPath);

    kvtest::Decoded out;
    kvtest::LoadAs(c.name, kvtest::ReadFileBytes(picture), out);
    ASSERT_EQ(out.error, "");
    const int w = out.image.Width();
    const int h = out.image.Height();
    ASSERT_GT(w, 0);
    ASSERT_EQ(dump.size(), size_t(8) * w * h);
    int worst = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int tolerance = 0;
            const kv::TFPColor want = Expected(c.rule, At(dump, size_t(y) * w + x), tolerance);
            const kv::TFPColor got = out.image.Colors(x, y);
            if (c.rule == Rule::keyedAlpha && want.alpha == 0) {
                ASSERT_EQ(got.alpha, 0) << "at " << x << "," << y;
                continue;
            }
            const int diffs[4] = {got.red - want.red, got.green - want.green, got.blue - want.blue,
                                  got.alpha - want.alpha};
            for (int d : diffs) {
                worst = std::max(worst, std::abs(d));
            }
            ASSERT_LE(std::abs(diffs[0]), tolerance) << "red at " << x << "," << y;
            ASSERT_LE(std::abs(diffs[1]), tolerance) << "green at " << x << "," << y;
            ASSERT_LE(std::abs(diffs[2]), tolerance) << "blue at " << x << "," << y;
            ASSERT_LE(std::abs(diffs[3]), tolerance) << "alpha at " << x << "," << y;
        }
    }
    RecordProperty("worst", worst);
}

INSTANTIATE_TEST_SUITE_P(Pictures, PictureFixtures, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (char& ch : n) {
                                 if (ch == '.')
                                     ch = '_';
                             }
                             return n;
                         });

// A caller's lower pixel limit: a picture one pixel over it is refused with
// no pixel stored, one exactly at it reads as without the limit.
TEST_P(PictureFixtures, ALowerPixelLimitRefusesLargerPicturesBeforeStoringPixels) {
    const Case& c = GetParam();
    const kvtest::TTempDir dir;
    const std::string picture = kvtest::UnpackFixture("pictures", c.name, dir);
    ASSERT_FALSE(picture.empty());
    const Bytes bytes = kvtest::ReadFileBytes(picture);
    kvtest::Decoded whole;
    kvtest::LoadAs(c.name, bytes, whole);
    const int64_t pixels = int64_t{whole.image.Width()} * whole.image.Height();
    ASSERT_GT(pixels, 1);

    kvtest::Decoded over;
    over.image.SetMaxPixels(pixels - 1);
    kvtest::LoadAs(c.name, bytes, over);
    EXPECT_EQ(over.image.Width() * over.image.Height(), 0);

    kvtest::Decoded at;
    at.image.SetMaxPixels(pixels);
    kvtest::LoadAs(c.name, bytes, at);
    EXPECT_EQ(at.error, whole.error);
    ASSERT_EQ(at.image.Width(), whole.image.Width());
    ASSERT_EQ(at.image.Height(), whole.image.Height());
    EXPECT_EQ(at.image.Colors(at.image.Width() - 1, at.image.Height() - 1),
              whole.image.Colors(whole.image.Width() - 1, whole.image.Height() - 1));
}

}  // namespace
