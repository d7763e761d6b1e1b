// The item search: the edit distance, the fuzzy thresholds, plain and fuzzy
// matching over a result tree, the results folder, and where the walk ends.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/itemsearch.h"
#include "engine/recovery.h"
#include "engine/recoverythreads.h"
#include "engine/volumes.h"
#include "support_engine.h"
#include "support_fakes.h"
#include "support_threads.h"

using namespace kv;
using kvtest::TFakeItem;

namespace {

TEST(EditDistance, Cases) {
    struct Case {
        const char* pattern;
        const char* text;
        int32_t expected;
    };
    const Case cases[] = {
        {"abc", "", NoEditMatch},
        {"a", "xyz", NoEditMatch},
        {"y", "xyz", 0},
        {"report", "my_report_2020.doc", 0},
        {"report", "my_rport.doc", 1},    // one letter left out
        {"report", "my_rexort.doc", 1},   // one changed
        {"report", "my_reXXrt.doc", 2},   // two changed
        {"report", "my_repoort.doc", 1},  // one added
        {"abcd", "zzzz", 4},
        {"ab", "b", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EditDistance(c.pattern, c.text), c.expected) << c.pattern << " in " << c.text;
    }
    // Only the first 255 bytes take part.
    EXPECT_EQ(EditDistance("xy", std::string(255, 'a') + "xy"), 2);
}

TEST(EditDistance, Thresholds) {
    const int32_t expected[] = {0, 0, 1, 1, 1, 2, 2, 2, 2};
    for (size_t length = 0; length < std::size(expected); ++length) {
        EXPECT_EQ(FuzzySearchThreshold(length), expected[length]) << length;
    }
}

class ItemSearch : public ::testing::Test {
protected:
    ItemSearch() {
        engine.setListener(&listener);
        auto root = std::make_unique<TFakeItem>("root", &volume, true);
        root->setStatus(IS_FS_ROOT, true);
        TVolumeItem* r = root.get();
        engine.setRootItem(std::move(root));
        TVolumeItem* docs = add(r, "Docs", true);
        add(docs, "Annual_Report.pdf");
        add(docs, "photo.JPG");
        TVolumeItem* sub = add(docs, "sub", true);
        add(sub, "reprt_draft.txt");  // "report" with a letter left out
        add(sub, "rapurt.txt");       // two letters changed
        add(r, "readme.md");
        add(r, "\xC3\x89T\xC3\x89.txt");  // "ÉTÉ.txt" in UTF-8
    }
    TVolumeItem* add(TVolumeItem* parent, const std::string& name, bool folder = false) {
        return parent->addNewChild(std::make_unique<TFakeItem>(name, &volume, folder));
    }
    std::vector<std::string> hits(const std::string& text, bool fuzzy) {
        engine.setOption(fuzzy, ropt_FuzzySearch);
        engine.doSearchItems(text);
        std::vector<std::string> names;
        TVolumeItem* folder = engine.SearchResultsFolder;
        for (uint32_t i = 0; folder != nullptr && i < folder->getChildCount(true); ++i) {
            names.push_back(folder->getChild(i, true)->getName());
        }
        return names;
    }
    using Names = std::vector<std::string>;

    kvtest::TManualClock clock;
    kvtest::TRecordingListener listener;
    kvtest::TPatternDisk disk{16};
    kvtest::TFakeVolume volume{&disk};
    TRecovery engine{clock.clock()};
};

TEST_F(ItemSearch, SubstringIgnoresAsciiCaseOnly) {
    EXPECT_EQ(hits("REPORT", false), (Names{"Annual_Report.pdf"}));
    EXPECT_EQ(hits(".jpg", false), (Names{"photo.JPG"}));
    // An accented capital does not match its small form.
    EXPECT_EQ(hits("\xC3\xA9t\xC3\xA9", false), Names{});
    EXPECT_EQ(hits("\xC3\x89t\xC3\x89", false), (Names{"\xC3\x89T\xC3\x89.txt"}));
    EXPECT_EQ(engine.SearchText, "\xC3\x89t\xC3\x89");
    EXPECT_EQ(engine.SearchResultsFolder->getName(), "core_SearchResults");
}

TEST_F(ItemSearch, FuzzyFindsNamesCloseToTheText) {
    // 6 bytes: threshold 2, so two changed letters still match.
    EXPECT_EQ(hits("report", true), (Names{"Annual_Report.pdf", "reprt_draft.txt", "rapurt.txt"}));
    // 4 bytes: threshold 1; one changed letter matches, two do not.
    EXPECT_EQ(hits("pxxt", true), Names{});
    EXPECT_EQ(hits("phxt", true), (Names{"photo.JPG"}));
}

TEST_F(ItemSearch, OneCharacterMatchesEveryNameHoldingIt) {
    EXPECT_EQ(hits("m", false), (Names{"readme.md"}));
    EXPECT_EQ(hits("h", false), (Names{"photo.JPG"}));
    EXPECT_EQ(hits("h", true), (Names{"photo.JPG"}));
}

TEST_F(ItemSearch, EachSearchEmptiesTheResultsFirst) {
    EXPECT_EQ(hits("readme", false).size(), 1u);
    EXPECT_EQ(hits("photo", false), (Names{"photo.JPG"}));
    EXPECT_EQ(hits("", false), Names{});
    // The hits stay owned by the tree: the results folder frees none.
    EXPECT_EQ(engine.getRootItem()->getChild(0, true)->getChild(1, true)->getName(), "photo.JPG");
}

TEST_F(ItemSearch, TheResultsFolderIsPassedOverNotAnEnd) {
    hits("readme", false);
    // Items after the results folder (the views sort the root's children,
    // so it need not stand last) are searched; the folder's own children,
    // the earlier hits, are not found a second time.
    add(engine.getRootItem(), "readme_late.md");
    EXPECT_EQ(hits("readme", false), (Names{"readme.md", "readme_late.md"}));
    EXPECT_EQ(hits("readme", false), (Names{"readme.md", "readme_late.md"}));
    EXPECT_FALSE(engine.SearchResultsFolder->hasStatus(SKIPFOREACH));
}

TEST_F(ItemSearch, CancelKeepsTheHitsSoFar) {
    kvtest::TManualClock stepping;
    stepping.step = 3000000;
    TRecovery timed{stepping.clock()};
    listener.progressAnswer = false;
    timed.setListener(&listener);
    auto root = std::make_unique<TFakeItem>("root", &volume, true);
    TVolumeItem* r = root.get();
    timed.setRootItem(std::move(root));
    add(r, "hit1");
    add(r, "hit2");
    timed.doSearchItems("hit");
    ASSERT_NE(timed.SearchResultsFolder, nullptr);
    EXPECT_EQ(timed.SearchResultsFolder->getChildCount(true), 1u);
    EXPECT_FALSE(listener.itemsAdded.empty());
}

TEST_F(ItemSearch, RunsOnTheSearchThread) {
    TRecoveryThread* thread = engine.startSearchItems("photo");
    ASSERT_NE(thread, nullptr);
    engine.waitForActiveRecoveryThread();
    ASSERT_NE(engine.SearchResultsFolder, nullptr);
    EXPECT_EQ(engine.SearchResultsFolder->getChildCount(true), 1u);
}

}  // namespace
