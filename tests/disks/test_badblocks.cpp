/*
 * Checks a list of bad block ranges, from text file to lookup. Ranges enter through addRange or
 * loadFromFile and are held merged and in ascending order, with both ends inclusive. The tests
 * read them back as pairs and compare the whole list, so a wrong order or a missed merge fails as
 * surely as a wrong number. The later tests cover the changed and sorted flags, single-block
 * lookup and the cutting of a read run where good and bad blocks meet.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "disks/disks.h"
#include "disks/support_disks.h"

using kv::TBadBlockMan;
using kvtest::ReadWholeFile;
using kvtest::TTempDir;
using kvtest::WriteFile;

namespace {

using Ranges = std::vector<std::pair<int64_t, int64_t>>;

Ranges entries(const TBadBlockMan& list) {
    Ranges r;
    for (int i = 0; i < list.getCount(); ++i) {
        r.emplace_back(list.getEntry(i)->fromBlock, list.getEntry(i)->toBlock);
    }
    return r;
}

// Lets a literal be compared with a file's raw content, so line endings count too.
std::vector<uint8_t> bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

// The saved header ends its lines with a bare \n while the entries end with \r\n; getAsText uses
// \r\n for both.
const std::string kHeader =
    "Quintavell Intl. - KESTRALVINOX v5.0 - bad block list\nfromBlock;toBlock;\n";

}  // namespace

TEST(BadBlockList, SavesThePartsFileFormatAndReloadsIt) {
    TTempDir dir;
    TBadBlockMan list(nullptr);
    list.addRange(100, 199);
    list.addRange(5000, 5000);
    list.saveToFile(dir.file("bad.txt"));
    EXPECT_EQ(ReadWholeFile(dir.file("bad.txt")), bytes(kHeader + "100;199;\r\n5000;5000;\r\n"));
    EXPECT_EQ(list.getAsText(),
              "Quintavell Intl. - KESTRALVINOX v5.0 - bad block list\r\nfromBlock;toBlock;\r\n"
              "100;199;\r\n5000;5000;\r\n");

    TBadBlockMan loaded(nullptr);
    loaded.addRange(7, 7);  // a load replaces what was there
    loaded.loadFromFile(dir.file("bad.txt"));
    EXPECT_EQ(entries(loaded), (Ranges{{100, 199}, {5000, 5000}}));

    // An empty list: the two header lines only; getAsText gives nothing.
    TBadBlockMan empty(nullptr);
    empty.saveToFile(dir.file("empty.txt"));
    EXPECT_EQ(ReadWholeFile(dir.file("empty.txt")), bytes(kHeader));
    EXPECT_EQ(empty.getAsText(), "");
    // The list still holds two ranges here, so a count of zero shows that a file with no entries
    // empties it.
    loaded.loadFromFile(dir.file("empty.txt"));
    EXPECT_EQ(loaded.getCount(), 0);
}

TEST(BadBlockList, LoadSkipsBlankAndGarbledLinesAndIgnoresTheHeaderText) {
    TTempDir dir;
    // Three lines survive: 300..310, 100..199 and 150..250. The last two overlap and become
    // 100..250, which goes before 300 although it was read later.
    WriteFile(dir.file("edited.txt"), bytes("some other title\nwhatever\n"
                                            "300;310;\r\n"
                                            "\r\n"
                                            "abc;def;\n"
                                            "-5;10;\n"
                                            "20;10;\n"
                                            "100;199;\n"
                                            "150;250;\n"
                                            "\n"));
    TBadBlockMan list(nullptr);
    list.loadFromFile(dir.file("edited.txt"));
    // No 0..0 entry from the blank lines, no negative or inverted range, and
    // the out-of-order, overlapping lines are merged into order.
    EXPECT_EQ(entries(list), (Ranges{{100, 250}, {300, 310}}));
    EXPECT_FALSE(list.isBadBlock(0));
}

TEST(BadBlockList, LoadAndSaveFailuresAreLoggedAndChangeNothing) {
    kvtest::TLogCapture log;
    TTempDir dir;
    TBadBlockMan list(nullptr);
    list.addRange(1, 2);
    // A failed load must leave the old ranges in place, so the list may not be emptied before the
    // file is open.
    list.loadFromFile(dir.file("missing.txt"));
    EXPECT_TRUE(
        log.sink().Has(kv::TLogLevel::ERROR, "Could not open file " + dir.file("missing.txt")));
    EXPECT_EQ(entries(list), (Ranges{{1, 2}}));
    list.saveToFile(dir.file("no/such/folder/x.txt"));
    EXPECT_TRUE(log.sink().Has(kv::TLogLevel::ERROR, "Could not create file "));
}

TEST(BadBlockList, AddRangeMergesAndKeepsOrder) {
    struct Case {
        const char* what;
        Ranges adds;
        Ranges expected;
        bool changedAfterLast;
    };
    // Ranges merge when they overlap or touch. In "joining three", 3..19 touches 2 and 20 and
    // covers 10..12, giving 1..22; in "gap of one stays", block 3 is in neither range, so both
    // remain.
    const Case cases[] = {
        {"adjoining after", {{10, 20}, {21, 30}}, {{10, 30}}, true},
        {"adjoining before", {{10, 20}, {21, 30}, {5, 9}}, {{5, 30}}, true},
        {"already covered", {{10, 20}, {12, 15}}, {{10, 20}}, false},
        {"containing an entry", {{10, 20}, {5, 25}}, {{5, 25}}, true},
        {"inverted is ignored", {{30, 20}}, {}, false},
        {"out of order",
         {{500, 600}, {100, 200}, {300, 300}},
         {{100, 200}, {300, 300}, {500, 600}},
         true},
        {"bridging neighbours", {{100, 100}, {103, 103}, {100, 115}}, {{100, 115}}, true},
        {"joining three", {{1, 2}, {10, 12}, {20, 22}, {3, 19}}, {{1, 22}}, true},
        {"gap of one stays", {{1, 2}, {4, 5}}, {{1, 2}, {4, 5}}, true},
    };
    for (const auto& c : cases) {
        TBadBlockMan list(nullptr);
        for (const auto& [from, to] : c.adds) {
            list.addRange(from, to);
        }
        EXPECT_EQ(entries(list), c.expected) << c.what;
        // Nothing resets the flag between adds, so it speaks of the last call only: "already
        // covered" expects false although its first add stored a range.
        EXPECT_EQ(list.changed, c.changedAfterLast) << c.what;
        // False even where the entries are in order: the flag records a call of sort(), not the
        // order itself.
        EXPECT_FALSE(list.sorted) << c.what;
    }
}

TEST(BadBlockList, RemoveSortClearAndEntries) {
    TBadBlockMan list(nullptr);
    list.addRange(100, 199);
    list.addRange(300, 399);
    list.sort();
    EXPECT_TRUE(list.sorted);
    // Cleared by hand because the adds set it; the checks below then see only what removeRange
    // does.
    list.changed = false;
    list.removeRange(100, 150);  // not an exact entry: nothing happens
    EXPECT_EQ(list.getCount(), 2);
    EXPECT_FALSE(list.changed);
    list.removeRange(100, 199);
    EXPECT_EQ(entries(list), (Ranges{{300, 399}}));
    EXPECT_TRUE(list.changed);
    EXPECT_FALSE(list.sorted);
    EXPECT_EQ(list.getEntry(-1), nullptr);
    // One entry is left, so index 1 is just past the end.
    EXPECT_EQ(list.getEntry(1), nullptr);
    list.clear();
    EXPECT_EQ(list.getCount(), 0);
}

TEST(BadBlockList, LookupsAndRunSplitting) {
    TBadBlockMan list(nullptr);
    EXPECT_FALSE(list.isBadBlock(0));
    int64_t start = 5;
    int64_t stop = 10;
    // With no ranges the run counts as good and stop keeps its value.
    EXPECT_TRUE(list.splitAtBadRanges(start, stop, 5, 10));
    EXPECT_EQ(stop, 10);

    list.addRange(300, 399);  // added out of order on purpose
    list.addRange(100, 199);
    for (int64_t b : {100, 150, 199, 300, 399}) {
        EXPECT_TRUE(list.isBadBlock(b)) << b;
    }
    // 99, 200 and 400 lie directly beside a range and catch an end that is off by one.
    for (int64_t b : {0, 99, 200, 250, 400}) {
        EXPECT_FALSE(list.isBadBlock(b)) << b;
    }

    struct Case {
        int64_t start, stop, requestEnd;
        bool result;
        int64_t newStop;
    };
    // True means the run from start up to the new stop is good, false that it is bad. For 150..350
    // the bad part ends at 199, but a request ending at 180 lowers stop to 180.
    const Case cases[] = {
        {50, 350, 350, true, 99},     // cut before the nearest bad range
        {150, 350, 350, false, 199},  // start is bad: the run is the bad part
        {150, 350, 180, false, 180},  // ... at most the request's end
        {200, 250, 250, true, 250},   // between the ranges: untouched
        {450, 500, 500, true, 500},   // after the last range
        {0, 50, 50, true, 50},        // before the first range
        {250, 399, 399, true, 299},   // stop inside a range
    };
    for (const auto& c : cases) {
        int64_t s = c.start;
        int64_t e = c.stop;
        EXPECT_EQ(list.splitAtBadRanges(s, e, c.start, c.requestEnd), c.result) << c.start;
        EXPECT_EQ(e, c.newStop) << c.start << ".." << c.stop;
        // start is handed over as a variable too, yet only stop may move.
        EXPECT_EQ(s, c.start);
    }
}
