// Live files whose cluster chains are broken (chains.img: mkfs.fat and
// mtools, the chains then edited in both FATs with dd). A read stops where
// the chain stops being the file's own (a loop, a link out of the data area,
// a cluster another live chain holds) or goes on with a guess (a free or bad
// link); either way the save names the file with the reason.
#include <gtest/gtest.h>

#include <filesystem>

#include "disks/imagedisk.h"
#include "fs/fat/support_fat.h"

using namespace kv;
using namespace kvtest;

namespace {

// The content the fixture script wrote for a tag: numbered lines.
std::string writtenContent(const std::string& tag, size_t size) {
    std::string text;
    char line[64];
    for (int i = 1; text.size() < size; ++i) {
        std::snprintf(line, sizeof line, "%s %09d\n", tag.c_str(), i);
        text += line;
    }
    text.resize(size);
    return text;
}

class BrokenChains : public ::testing::Test {
protected:
    void SetUp() override {
        path = UnpackImage("chains.img", dir);
        ASSERT_FALSE(path.empty());
        info = FixtureInfo("chains.img");
    }
    TMounted mount(TGeneralParams* params = nullptr) {
        TMounted m = MountDisk(std::make_unique<TImageDisk>(path), params);
        EXPECT_TRUE(m.ok);
        return m;
    }
    std::string at(const std::string& key) { return info.at(key); }

    TTempDir dir;
    std::string path;
    std::map<std::string, std::string> info;
};

}  // namespace

TEST_F(BrokenChains, SaveKeepsWhatIsTheFilesAndNamesEachWithItsReason) {
    struct TCase {
        std::string name;
        std::string tag;
        int64_t size;
        // Bytes saved and whose they are: the file's own up to own, then
        // those of the file runs into ("" when all are its own).
        int64_t saved;
        int64_t own;
        std::string runsInto;
        // How the save names it: the reason ends its line ("" for a file
        // saved clean).
        std::string reason;
    };
    const std::vector<TCase> cases = {
        {"LOOP.BIN", "loop", 40000, 26624, 26624, "",
         "its cluster chain loops at cluster " + at("loop_at")},
        {"A.BIN", "cross-a", 20000, 10240, 10240, "",
         "shares cluster " + at("shared") + " with /B.BIN"},
        {"B.BIN", "cross-b", 20000, 10240, 10240, "",
         "shares cluster " + at("shared") + " with /A.BIN"},
        {"FREE.BIN", "broken-FREE", 10000, 10000, 4096, "gap-FREE",
         "its chain breaks at cluster " + at("free_at") + "; the rest is guessed as contiguous"},
        {"BAD.BIN", "broken-BAD", 10000, 10000, 4096, "gap-BAD",
         "its chain breaks at cluster " + at("bad_at") + "; the rest is guessed as contiguous"},
        {"END.BIN", "end", 20000, 10240, 10240, "", "its chain breaks at cluster " + at("end_at")},
        {"GAPFREE.BIN", "gap-FREE", 6000, 6000, 6000, "", ""},
        {"GAPBAD.BIN", "gap-BAD", 6000, 6000, 6000, "", ""},
    };
    TMounted m = mount();
    std::vector<uint8_t> buffer(65536);
    TSaveParams params(buffer.data(), static_cast<int64_t>(buffer.size()), 0);
    params.DestinationFolder = dir.file("out");
    params.CurrentFolder = params.DestinationFolder + "/";
    std::filesystem::create_directories(params.DestinationFolder);
    std::map<std::string, std::string> named;
    for (const TCase& c : cases) {
        TVolumeItem* item = FindItem(m.root(), c.name);
        ASSERT_NE(item, nullptr) << c.name;
        item->saveItem(params);
    }
    for (const auto* list : {&params.IncompleteFiles, &params.NotSavedFiles}) {
        for (const TSaveFileNote& note : *list) {
            named[std::filesystem::path(note.Path).filename()] = note.Reason;
        }
    }
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string said = named.count(c.name) != 0 ? named[c.name] : "";
        EXPECT_TRUE(said.size() >= c.reason.size() &&
                    said.compare(said.size() - c.reason.size(), c.reason.size(), c.reason) == 0 &&
                    said.empty() == c.reason.empty())
            << said;
        std::string expected = writtenContent(c.tag, static_cast<size_t>(c.size));
        if (!c.runsInto.empty()) {
            expected = expected.substr(0, static_cast<size_t>(c.own)) +
                       writtenContent(c.runsInto, static_cast<size_t>(c.size - c.own));
        }
        expected.resize(static_cast<size_t>(c.saved));
        const std::vector<uint8_t> saved = ReadWholeFile(params.CurrentFolder + c.name);
        EXPECT_EQ(saved.size(), expected.size());
        EXPECT_TRUE(std::string(saved.begin(), saved.end()) == expected) << "content differs";
    }
    EXPECT_EQ(params.ProcessedFiles, 2);
}

// The clusters two live chains share are found whichever file is read first
// and however the table of live files for deleted reads is set, and files
// in a folder that share nothing read whole.
TEST_F(BrokenChains, SharedClustersAreFoundWithOrWithoutTheReverseTable) {
    for (const TRecoveryOptions options :
         {TRecoveryOptions{0}, ropt_DisableFATReverseLookupTable}) {
        SCOPED_TRACE(options);
        TGeneralParams params(options);
        TMounted m = mount(&params);
        std::vector<uint8_t> content;
        TVolumeItem* b = FindItem(m.root(), "B.BIN");
        ASSERT_NE(b, nullptr);
        EXPECT_FALSE(ReadAll(b, content));
        EXPECT_EQ(b->readFailureReason(), "shares cluster " + at("shared") + " with /A.BIN");
        TVolumeItem* other = FindItem(m.root(), "Sub/OTHER.BIN");
        ASSERT_NE(other, nullptr);
        ASSERT_TRUE(ReadAll(other, content));
        EXPECT_TRUE(std::string(content.begin(), content.end()) == writtenContent("other", 9000));
        EXPECT_EQ(other->savedDataDoubt(), "");
    }
}
