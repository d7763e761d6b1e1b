// Pictures made by ImageMagick, a PDF made by Ghostscript and a ustar archive
// made by tar, laid into a raw image at known blocks with zero and random
// gaps, carved by the lost-files scan with every built analyser.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "carving/support_carving.h"
#include "disks/imagedisk.h"

using namespace kv;
using namespace kvtest;

namespace test_carvingpictures {

namespace {

const char* const kFolder = "carving/pictures";

struct TPlaced {
    std::string file;
    int64_t block;
    int64_t size;
};

// The samples in the order of their blocks. Every member header of a tar
// archive has the "ustar" mark; the walk over the headers ends the archive,
// so the scan goes on after it and no member is carved as a tar of its own.
std::vector<TPlaced> Layout() {
    std::istringstream lines(FixtureText(kFolder, "layout.txt"));
    std::vector<TPlaced> placed;
    TPlaced p;
    while (lines >> p.file >> p.block >> p.size) {
        placed.push_back(p);
    }
    return placed;
}

// Where each sample is expected in the result tree.
struct TExpected {
    std::string folder;
    std::string extension;
};

const std::map<std::string, TExpected>& Expected() {
    static const std::map<std::string, TExpected> table = {
        {"small.png", {"image/png", "png"}}, {"big.png", {"image/png", "png"}},
        {"a.gif", {"image/gif", "gif"}},     {"b87.gif", {"image/gif", "gif"}},
        {"v3.bmp", {"image/bitmap", "bmp"}}, {"v4.bmp", {"image/bitmap", "bmp"}},
        {"v5.bmp", {"image/bitmap", "bmp"}}, {"v5a.bmp", {"image/bitmap", "bmp"}},
        {"a.ico", {"image/ico", "ico"}},     {"a.cur", {"image/cur", "cur"}},
        {"rle.psd", {"image/psd", "psd"}},   {"raw.psd", {"image/psd", "psd"}},
        {"a.pdf", {"document/pdf", "pdf"}},  {"a.tar", {"application/x-tar", "tar"}},
    };
    return table;
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& image, int64_t offset, int64_t size) {
    return {image.begin() + offset, image.begin() + offset + size};
}

void CheckCarved(TCarvingHarness& h, const std::vector<uint8_t>& image) {
    const std::vector<TPlaced> layout = Layout();
    ASSERT_EQ(layout.size(), Expected().size());
    const std::vector<TCarved> carved = h.Carved();
    std::vector<std::string> paths;
    for (const TCarved& c : carved) {
        paths.push_back(c.path);
    }
    ASSERT_EQ(carved.size(), layout.size()) << ::testing::PrintToString(paths);
    for (size_t i = 0; i < layout.size(); ++i) {
        const TPlaced& p = layout[i];
        SCOPED_TRACE(p.file);
        const TExpected& e = Expected().at(p.file);
        const TCarved& c = carved[i];
        EXPECT_EQ(c.path, e.folder + "/" + std::to_string(p.block) + "." + e.extension);
        EXPECT_EQ(c.item->getMimeType(), e.folder);
        const std::vector<uint8_t> bytes = ItemBytes(*c.item);
        const std::vector<uint8_t> source = Slice(image, p.block * 512, p.size);
        EXPECT_EQ(c.item->getSize(), p.size);
        EXPECT_TRUE(bytes == source);
    }
}

}  // namespace

TEST(CarvingPictures, EverySampleComesBackWhole) {
    TTempDir dir;
    const std::string path = UnpackFixture(kFolder, "pictures.img", dir);
    ASSERT_FALSE(path.empty());
    const std::vector<uint8_t> image = ReadWholeFile(path);

    TImageDisk disk(path);
    TCarvingHarness h(&disk);
    h.Scan();
    CheckCarved(h, image);

    // Without the signature pre-selection every analyser tries every block:
    // the same files.
    h.raw().UseSigMatcher = false;
    h.Scan();
    CheckCarved(h, image);
}

}  // namespace test_carvingpictures
