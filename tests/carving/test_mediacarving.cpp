// Carving media files written by ffmpeg, sox, ImageMagick and netpbm out of
// a raw image, and the damage cases built from them: a movie cut by the
// disk's end and an MPEG recording with a damaged stretch.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "carving/analysers/qtstreamanalyser.h"
#include "carving/support_carving.h"
#include "carving/support_media.h"
#include "disks/imagedisk.h"

using namespace kv;
using namespace kvtest;

namespace test_mediacarving {

namespace {

const char* const kFolder = "carving/media";

TBytes Source(const std::string& name, const TTempDir& dir) {
    const std::string path = UnpackFixture(kFolder, name, dir);
    return path.empty() ? TBytes() : ReadWholeFile(path);
}

// Where each file lies in media.img and what it must be carved as.
struct TPlaced {
    std::string name;
    int64_t block;
};

std::vector<TPlaced> Layout() {
    std::istringstream lines(FixtureText(kFolder, "media.layout"));
    std::vector<TPlaced> placed;
    TPlaced p;
    while (lines >> p.name >> p.block) {
        placed.push_back(p);
    }
    return placed;
}

const std::map<std::string, std::string>& ExpectedTypes() {
    static const std::map<std::string, std::string> types = {
        {"clip.mp4", "video/mp4"},          {"clip.mov", "video/quicktime"},
        {"clip.3gp", "video/3gpp"},         {"clip.3g2", "video/3gpp2"},
        {"clip.f4v", "video/f4v"},          {"tone.m4a", "audio/m4a"},
        {"pic.jp2", "image/jp2"},           {"tone.wav", "audio/wav"},
        {"clip.avi", "video/avi"},          {"tone_rifx.wav", "audio/wav"},
        {"tone.aiff", "application/x-aif"}, {"pic.ilbm", "application/x-iff"},
        {"clip.mpg", "video/mpeg"},         {"clip.vob", "video/mpeg"},
        {"tone.ogg", "audio/ogg"},          {"clip.ts", "video/m2ts"},
        {"clip.m2ts", "video/m2ts"},
    };
    return types;
}

// A disk of zeros with the parts at their byte offsets; the image's length
// is rounded up to whole blocks.
class TPartsDisk {
public:
    TPartsDisk(size_t bytes, const std::vector<std::pair<size_t, TBytes>>& parts)
        : disk_((bytes + 511) / 512) {
        std::fill(disk_.data.begin(), disk_.data.end(), 0x00);
        for (const auto& [offset, part] : parts) {
            std::copy(part.begin(), part.end(),
                      disk_.data.begin() + static_cast<ptrdiff_t>(offset));
        }
    }
    TMemDisk& disk() { return disk_; }

private:
    TMemDisk disk_;
};

std::vector<std::string> Summary(TCarvingHarness& h) {
    std::vector<std::string> out;
    for (const TCarved& c : h.Carved()) {
        out.push_back(c.path + " " + std::to_string(c.item->getSize()));
    }
    return out;
}

}  // namespace

TEST(MediaCarving, EveryContainerOfARawImage) {
    TTempDir dir;
    const std::string image = UnpackFixture(kFolder, "media.img", dir);
    ASSERT_FALSE(image.empty());
    const std::vector<TPlaced> layout = Layout();
    ASSERT_EQ(layout.size(), ExpectedTypes().size());

    TImageDisk disk(image);
    TCarvingHarness h(&disk);
    h.Scan();
    const std::vector<TCarved> carved = h.Carved();
    EXPECT_EQ(carved.size(), layout.size()) << ::testing::PrintToString(Summary(h));
    for (const TPlaced& p : layout) {
        SCOPED_TRACE(p.name);
        const TBytes source = Source(p.name, dir);
        ASSERT_FALSE(source.empty());
        const std::string mime = ExpectedTypes().at(p.name);
        const std::string ext = h.raw().getMimeTypes().getExtension(mime);
        TRawVolumeItem* item = h.Find(mime + "/" + std::to_string(p.block) + "." + ext);
        ASSERT_NE(item, nullptr) << ::testing::PrintToString(Summary(h));
        EXPECT_EQ(item->getMimeType(), mime);
        EXPECT_EQ(item->getSize(), static_cast<int64_t>(source.size()));
        // Also the M2TS file of 192-byte packets, whose first sync byte
        // lies 4 bytes in.
        EXPECT_EQ(item->getStartByte(), p.block * 512);
        EXPECT_TRUE(ItemBytes(*item) == source);
    }
}

TEST(MediaCarving, MovieCutByTheDiskEnd) {
    TTempDir dir;
    const TBytes mp4 = Source("clip.mp4", dir);
    ASSERT_GT(mp4.size(), 8192u);
    // ffmpeg's layout: ftyp, free, mdat, moov. The disk ends inside mdat.
    ASSERT_EQ(std::string(mp4.begin() + 40, mp4.begin() + 44), "mdat");
    const TBytes head(mp4.begin(), mp4.begin() + 4096);
    TPartsDisk parts(12288, {{8192, head}});

    TMediaDisk direct(12288);
    direct.Put(8192, head);
    TQTStreamAnalyser qt;
    const TAnalysed r = direct.Analyse(qt, 8192);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.MimeType, "video/mp4");
    EXPECT_EQ(r.stop, 8192 + 36 - 1);  // the end of "free", the last box skipped whole
    EXPECT_TRUE(r.minimum);

    // The carving analyser takes it as at least that long and lets it run to
    // the disk's end.
    TCarvingHarness h(&parts.disk());
    h.Scan();
    EXPECT_EQ(Summary(h), (std::vector<std::string>{"video/mp4/16.mp4 4096"}));
}

TEST(MediaCarving, MpegGapJoinedOnlyWithTheOption) {
    TTempDir dir;
    const TBytes mpg = Source("clip.mpg", dir);
    ASSERT_GT(mpg.size(), 16384u);
    // Split at a pack header; 10 KiB of damage between the parts.
    const size_t split = 8192;
    ASSERT_EQ(TBytes(mpg.begin() + split, mpg.begin() + split + 4),
              (TBytes{0x00, 0x00, 0x01, 0xBA}));
    TBytes damage;
    uint32_t x = 99;
    for (int i = 0; i < 10240; ++i) {
        x = x * 1103515245u + 12345u;
        damage.push_back(static_cast<uint8_t>(0x80 + ((x >> 16) % 0x7F)));  // no 00, no FF
    }
    const size_t start = 8192;
    const size_t second = start + split + damage.size();
    const size_t total = second + (mpg.size() - split);
    TPartsDisk parts(total + 8192, {{start, TBytes(mpg.begin(), mpg.begin() + split)},
                                    {start + split, damage},
                                    {second, TBytes(mpg.begin() + split, mpg.end())}});
    TCarvingHarness h(&parts.disk());
    h.Scan();
    EXPECT_EQ(Summary(h),
              (std::vector<std::string>{"video/mpeg/16.mpg " + std::to_string(split),
                                        "video/mpeg/" + std::to_string(second / 512) + ".mpg " +
                                            std::to_string(mpg.size() - split)}));

    h.engine().setOption(true, ropt_AutoConcatBrokenVideoStreams);
    h.Scan();
    const std::vector<TCarved> joined = h.Carved();
    ASSERT_EQ(Summary(h),
              (std::vector<std::string>{"video/mpeg/16.mpg " + std::to_string(total - start)}));
    const TBytes bytes = ItemBytes(*joined[0].item);
    EXPECT_TRUE(TBytes(bytes.end() - 4, bytes.end()) == (TBytes{0x00, 0x00, 0x01, 0xB9}));

    // The option belongs to the scan that has it.
    h.engine().setOption(false, ropt_AutoConcatBrokenVideoStreams);
    h.Scan();
    EXPECT_EQ(h.Carved().size(), 2u);
}

// Whole movies followed directly by indented program text: its
// "    skip", "    wide" or "    free" reads as a padding box of 539 MB,
// which runs past the 1 MiB disk's end. It is no box of the movie: each
// movie ends where it does, whole, with no doubt named.
TEST(MediaCarving, IndentedTextAfterAMovieIsNoPaddingBox) {
    TTempDir dir;
    const std::string folder = "carving/movietext";
    const std::string image = UnpackFixture(folder, "movies.img", dir);
    ASSERT_FALSE(image.empty());
    const TBytes disk = ReadWholeFile(image);
    std::istringstream lines(FixtureText(folder, "layout.txt"));
    std::string name;
    int64_t at = 0;
    int64_t size = 0;
    TImageDisk source(image);
    TCarvingHarness h(&source);
    h.Scan();
    int movies = 0;
    while (lines >> name >> at >> size) {
        SCOPED_TRACE(name);
        ++movies;
        const std::string type = name.ends_with(".mov") ? "video/quicktime/" : "video/mp4/";
        TRawVolumeItem* item = h.Find(type + std::to_string(at / 512) + name.substr(1));
        ASSERT_NE(item, nullptr) << ::testing::PrintToString(Summary(h));
        EXPECT_EQ(item->getSize(), size);
        EXPECT_EQ(item->savedDataDoubt(), "");
        EXPECT_TRUE(ItemBytes(*item) == TBytes(disk.begin() + at, disk.begin() + at + size));
    }
    EXPECT_EQ(movies, 3);
}

// Text whose bytes 4 to 7 at a block's start read as a box type (program
// lines " if ftype in" and "    skip_ws = True", a PDF's "\nendstream" after
// the JPEG 2000 picture of its stream) is no movie and no part of the
// picture: the PDF, the picture in it and the PNG after them come out
// exactly, and nothing is carved from the text (the fonts after it are of
// a type the scan does not know).
TEST(MediaCarving, TextThatReadsAsBoxesIsNoMovie) {
    TTempDir dir;
    const std::string folder = "carving/textboxes";
    const std::string image = UnpackFixture(folder, "boxes.img", dir);
    ASSERT_FALSE(image.empty());
    const TBytes disk = ReadWholeFile(image);
    // first byte, size
    std::map<std::string, std::pair<int64_t, int64_t>> placed = FixtureLayout(folder, "layout.txt");
    // The picture is the PDF's stream, 1024 bytes in.
    placed["pic.jp2"] = {placed["doc.pdf"].first + 1024, ManifestSize(folder, "pic.jp2")};
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"doc.pdf", "document/pdf/16.pdf"},
        {"pic.jp2", "image/jp2/18.jp2"},
        {"pic.png", "image/png/24.png"},
    };

    TImageDisk source(image);
    TCarvingHarness h(&source);
    h.Scan();
    EXPECT_EQ(h.Carved().size(), expected.size()) << ::testing::PrintToString(Summary(h));
    for (const auto& [file, path] : expected) {
        SCOPED_TRACE(file);
        TRawVolumeItem* item = h.Find(path);
        ASSERT_NE(item, nullptr) << ::testing::PrintToString(Summary(h));
        const auto [first, bytes] = placed.at(file);
        EXPECT_EQ(item->getStartByte(), first);
        EXPECT_EQ(item->getSize(), bytes);
        EXPECT_TRUE(ItemBytes(*item) == TBytes(disk.begin() + first, disk.begin() + first + bytes));
    }
}

}  // namespace test_mediacarving
