// The recovery driver's --text: text files have no magic bytes, so only a
// scan whose carving analyser holds the text analyser and tries it at every
// block finds them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;

namespace {

// Every saved file's bytes, as text.
std::multiset<std::string> SavedTexts(const std::string& folder) {
    std::multiset<std::string> texts;
    if (!fs::exists(folder)) {
        return texts;
    }
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            const std::vector<uint8_t> bytes = kvtest::ReadWholeFile(entry.path().string());
            texts.emplace(bytes.begin(), bytes.end());
        }
    }
    return texts;
}

}  // namespace

TEST(KvRecoverText, TextCarvesTheTextFilesOfATextOnlyImage) {
    kvtest::TTempDir dir;
    const std::string image = kvtest::UnpackFixture("carving/text", "text.img", dir);
    ASSERT_FALSE(image.empty());
    for (const bool text : {false, true}) {
        SCOPED_TRACE(text ? "--text" : "signatures only");
        const std::string saved = dir.file(text ? "with" : "without");
        std::vector<std::string> arguments{image, "--scan", "lost", "--fs", "raw", "--save", saved};
        if (text) {
            arguments.push_back("--text");
        }
        std::string output;
        // Without --text nothing on it is recognised: no success.
        ASSERT_EQ(kvtest::RunToolOutput(KV_KVRECOVER, arguments, dir.file("out.txt"), output),
                  text ? 0 : 1)
            << output;
        const std::multiset<std::string> texts = SavedTexts(saved);
        if (!text) {
            EXPECT_TRUE(texts.empty()) << output;
            continue;
        }
        ASSERT_EQ(texts.size(), 2u) << output;
        // Each saved file begins with its text; the scan measures by blocks.
        std::vector<std::string> heads = {"                    GNU GENERAL PUBLIC LICENSE",
                                          "#include <stdio.h>"};
        for (const std::string& head : heads) {
            bool found = false;
            for (const std::string& t : texts) {
                found = found || t.rfind(head, 0) == 0;
            }
            EXPECT_TRUE(found) << head;
        }
    }
}

// Documents that carry no length end one line end after their end mark, a
// gzip where its compressed data and trailer end, and a text before the
// zeros that follow it: each file of the image is saved whole and no more,
// with and without --text. Blocks of a document's own bytes that read as
// text (a gzip's deflate data, a PDF's objects, the body of an HTML or XML
// file) are part of it, not text files.
TEST(KvRecoverText, DocumentsGzipAndTextsEndWhereTheyEnd) {
    kvtest::TTempDir dir;
    const std::string folder = "carving/textinside";
    const std::string image = kvtest::UnpackFixture(folder, "inside.img", dir);
    ASSERT_FALSE(image.empty());
    const std::vector<uint8_t> disk = kvtest::ReadWholeFile(image);
    for (const bool text : {true, false}) {
        SCOPED_TRACE(text ? "--text" : "signatures only");
        const std::string saved = dir.file(text ? "with" : "without");
        std::vector<std::string> arguments{image, "--scan", "lost", "--fs", "raw", "--save", saved};
        if (text) {
            arguments.push_back("--text");
        }
        std::string output;
        ASSERT_EQ(kvtest::RunToolOutput(KV_KVRECOVER, arguments, dir.file("out.txt"), output), 0)
            << output;
        // Saved files by their first block (the stem of their names).
        std::map<std::string, std::vector<uint8_t>> byBlock;
        for (const auto& entry : fs::recursive_directory_iterator(saved)) {
            if (entry.is_regular_file()) {
                byBlock[entry.path().stem().string()] =
                    kvtest::ReadWholeFile(entry.path().string());
            }
        }
        std::istringstream lines(kvtest::FixtureText(folder, "layout.txt"));
        std::string name;
        int64_t block = 0;
        int64_t size = 0;
        size_t files = 0;
        while (lines >> name >> block >> size) {
            if (!text && name.starts_with("after-")) {
                continue;
            }
            SCOPED_TRACE(name);
            ++files;
            const auto found = byBlock.find(std::to_string(block));
            ASSERT_NE(found, byBlock.end()) << output;
            const auto first = disk.begin() + block * 512;
            EXPECT_EQ(found->second, std::vector<uint8_t>(first, first + size));
        }
        EXPECT_EQ(byBlock.size(), files) << output;
    }
}
