// Carving JPEG pictures made by ImageMagick out of tool-made images: a raw
// image without a file system, and a FAT image whose pictures were deleted.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "carving/support_carving.h"
#include "disks/imagedisk.h"

using namespace kv;
using namespace kvtest;

namespace test_carvingimages {

namespace {

const char* const kFolder = "carving";

// Returns the bytes of an unpacked fixture, or an empty vector when UnpackFixture gives an empty
// path, so a caller has to rule out emptiness before it uses the result as a reference.
std::vector<uint8_t> Source(const std::string& name, const TTempDir& dir) {
    const std::string path = UnpackFixture(kFolder, name, dir);
    return path.empty() ? std::vector<uint8_t>() : ReadWholeFile(path);
}

}  // namespace

TEST(CarvingImages, TheEngineMakesTheCarvingAnalyser) {
    TFileSystemRegistrySnapshot keep;
    registerCarvingAnalyser();
    TRecovery engine;
    // The engine hands out a base pointer; the cast proves which analyser it made, and the assert
    // stops the test before a null pointer is used.
    auto* raw = dynamic_cast<TRawAnalyser*>(engine.getRawAnalyser());
    ASSERT_NE(raw, nullptr);
    EXPECT_TRUE(engine.hasOption(ropt_UseSigMatcherInRawAnalyser));
    EXPECT_EQ(raw->SignatureFileName, engine.getSignatureFile());
    ASSERT_GE(raw->getAnalyserCount(), 1u);
    EXPECT_STREQ(raw->getAnalyser(0)->ClassName(), "TJPEGStreamAnalyser");
    EXPECT_EQ(raw->getMimeTypes().getExtension("image/mpo"), "mpo");
    // One row per analyser of the program, each made in the row's order with
    // the types its row lists; the text analyser's row only for an engine
    // with ropt_TextAnalyser, which is off by default.
    std::vector<TStreamAnalyserRow> rows;
    for (const TStreamAnalyserRow& row : builtinStreamAnalysers()) {
        if (!row.needsTextOption) {
            rows.push_back(row);
        }
    }
    // Fatal on a mismatch, because the loop uses one index for both lists. The comparison is by
    // position, so two swapped analysers fail even if the set is complete.
    ASSERT_EQ(raw->getAnalyserCount(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_STREQ(raw->getAnalyser(i)->ClassName(), rows[i].className);
        ASSERT_EQ(raw->getAnalyser(i)->getMimeEntryCount(), rows[i].mimeEntries.size());
        for (size_t e = 0; e < rows[i].mimeEntries.size(); ++e) {
            EXPECT_EQ(raw->getAnalyser(i)->getMimeEntry(e).MimeType,
                      rows[i].mimeEntries[e].mimeType);
        }
    }
}

TEST(CarvingImages, JpegsAtBlocks100And200OfARawImage) {
    TTempDir dir;
    const std::string image = UnpackFixture(kFolder, "jpegs.img", dir);
    ASSERT_FALSE(image.empty());
    const std::vector<uint8_t> a = Source("a.jpg", dir);
    const std::vector<uint8_t> b = Source("b.jpg", dir);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());

    TImageDisk disk(image);
    // The harness is given a pointer to the disk, so the disk is declared first and destroyed
    // last.
    TCarvingHarness h(&disk);
    h.Scan();
    const std::vector<TCarved> carved = h.Carved();
    ASSERT_EQ(carved.size(), 2u);
    // The file name is the block where the picture starts: block 100 is byte 51200 at 512 bytes a
    // block.
    EXPECT_EQ(carved[0].path, "image/jpeg/100.jpg");
    EXPECT_EQ(carved[1].path, "image/jpeg/200.jpg");
    // Equal sizes show that carving stopped at the picture's own end and did not run on into the
    // bytes behind it.
    EXPECT_EQ(carved[0].item->getSize(), static_cast<int64_t>(a.size()));
    EXPECT_EQ(carved[1].item->getSize(), static_cast<int64_t>(b.size()));
    EXPECT_TRUE(ItemBytes(*carved[0].item) == a);
    EXPECT_TRUE(ItemBytes(*carved[1].item) == b);
    EXPECT_EQ(carved[0].item->getMimeType(), "image/jpeg");
    EXPECT_EQ(h.raw().getSigMatchCount(), 2);

    // Without the signature matcher every analyser is asked at every block,
    // with the same result.
    h.raw().UseSigMatcher = false;
    // The second scan has to replace the first one's results: leftovers would give four entries
    // below instead of two.
    h.Scan();
    std::vector<std::string> paths;
    for (const TCarved& c : h.Carved()) {
        paths.push_back(c.path + " " + std::to_string(c.item->getSize()));
    }
    // Path and size are joined into one string, so a single comparison covers count, order, names
    // and sizes.
    EXPECT_EQ(paths, (std::vector<std::string>{"image/jpeg/100.jpg " + std::to_string(a.size()),
                                               "image/jpeg/200.jpg " + std::to_string(b.size())}));
    // The 2 matches counted by the first scan must be gone as well.
    EXPECT_EQ(h.raw().getSigMatchCount() + h.raw().getNoSigMatchCount(), 0);
}

TEST(CarvingImages, DeletedJpegsOfAFatImage) {
    TTempDir dir;
    const std::string image = UnpackFixture(kFolder, "fat_deleted.img", dir);
    ASSERT_FALSE(image.empty());
    std::vector<std::vector<uint8_t>> sources = {Source("a.jpg", dir), Source("b.jpg", dir),
                                                 Source("c.jpg", dir)};

    TImageDisk disk(image);
    TCarvingHarness h(&disk);
    h.Scan();
    const std::vector<TCarved> carved = h.Carved();
    ASSERT_EQ(carved.size(), 3u);
    for (const TCarved& c : carved) {
        SCOPED_TRACE(c.path);
        // rfind with position 0 tests only the start of the path. The block number in the name is
        // left open here.
        EXPECT_EQ(c.path.rfind("image/jpeg/", 0), 0u);
        const std::vector<uint8_t> bytes = ItemBytes(*c.item);
        // Files are paired by content, so the order in which they are carved does not matter.
        const auto match = std::find(sources.begin(), sources.end(), bytes);
        ASSERT_NE(match, sources.end()) << "size " << bytes.size();
        // Each source can be matched once: a second carved copy of a.jpg would find no partner.
        // The assert above also keeps erase from getting the end iterator.
        sources.erase(match);
    }
    EXPECT_TRUE(sources.empty());
}

}  // namespace test_carvingimages
