// What kvrecover prints of names and labels read from a medium: every byte
// that could act on a terminal, split a line or not be UTF-8 is written as
// an escape, so one item stays one line a script can split.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "kvrecover_names.h"
#include "support/fixtures.h"
#include "support/tempdir.h"
#include "support/toolrun.h"

namespace {

TEST(KvrecoverNames, EscapesWhatActsOnATerminalAndKeepsText) {
    const struct {
        std::string raw;
        std::string printed;
    } cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"a\\b", "a\\\\b"},
        {"esc\x1b[2J", "esc\\x1b[2J"},
        {"cr\rlf\ntab\t", "cr\\rlf\\ntab\\t"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7f"},
        {"\xff\xfe", "\\xff\\xfe"},
        // C1 control U+009B (CSI), written as the code point it is.
        {"c1\xc2\x9b", "c1\\u009b"},
        // Right-to-left override, isolate, mark, line separator.
        {"\xe2\x80\xae"
         "exe.txt",
         "\\u202eexe.txt"},
        {"\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"},
        {"\xe2\x80\x8f", "\\u200f"},
        {"\xe2\x80\xa8", "\\u2028"},
        // Valid UTF-8 text stays: accents, CJK, an emoji.
        {"caf\xc3\xa9 \xe6\x96\x87 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x96\x87 \xf0\x9f\x98\x80"},
        // Not UTF-8: a cut sequence, an overlong form, a surrogate, past
        // U+10FFFF, a lone continuation byte.
        {"cut\xe6\x96", "cut\\xe6\\x96"},
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"\x80x", "\\x80x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kvtool::PrintableName(c.raw), c.printed) << c.printed;
    }
}

// Output lines that begin with prefix.
std::vector<std::string> LinesStarting(const std::string& output, const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(prefix, 0) == 0) {
            found.push_back(line);
        }
    }
    return found;
}

bool HasRawControl(const std::string& output) {
    for (const char c : output) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\n') || byte == 0x7f) {
            return true;
        }
    }
    return false;
}

TEST(KvrecoverNames, ListSaveAndLabelLinesPrintNamesEscaped) {
    kvtest::TTempDir dir;
    const std::string ext2 = kvtest::UnpackFixture("hostilenames", "names-ext2.img", dir);
    // A destination whose own name holds a line feed: the lines that name
    // saved files show it escaped too.
    const kvtest::TToolRun list =
        kvtest::RunProgram(KV_KVRECOVER, {ext2, "--list", "--save", dir.file("out\nx")}, dir);
    EXPECT_FALSE(HasRawControl(list.output)) << list.output;
    const std::vector<std::string> items = LinesStarting(list.output, "kvrecover: item ");
    // lost+found and the ten files, one line each.
    EXPECT_EQ(items.size(), 11u) << list.output;
    for (const char* name :
         {"/esc\\x1b[2Jclear.txt", "/cr\\rkvrecover: forged.txt", "/lf\\nsplit.txt",
          "/tab\\there.txt", "/del\\x7f.txt", "/bad\\xff\\xfeutf8.txt", "/c1\\u009bcsi.txt",
          "/bidi\\u202etxt.exe", "/back\\\\slash.txt", "/broken\\n\\x1b[31mred"}) {
        bool listed = false;
        for (const std::string& line : items) {
            listed = listed || (line.rfind("kvrecover: item F live ", 0) == 0 &&
                                line.ends_with(std::string(" ") + name));
        }
        EXPECT_TRUE(listed) << name << "\n" << list.output;
    }
    // The file whose block lies past the volume is named on one line.
    std::vector<std::string> told = LinesStarting(list.output, "kvrecover: incomplete: ");
    for (const std::string& line : LinesStarting(list.output, "kvrecover: not saved: ")) {
        told.push_back(line);
    }
    ASSERT_EQ(told.size(), 1u) << list.output;
    EXPECT_NE(told[0].find("/out\\nx/broken"), std::string::npos) << told[0];

    const std::string ntfs = kvtest::UnpackFixture("hostilenames", "label-ntfs.img", dir);
    const kvtest::TToolRun scan =
        kvtest::RunProgram(KV_KVRECOVER, {ntfs, "--scan", "deleted"}, dir);
    EXPECT_FALSE(HasRawControl(scan.output)) << scan.output;
    const std::string volume = kvtest::LineStarting(scan.output, "kvrecover: volume ");
    EXPECT_NE(volume.find("lab\\x1b[2J\\rkvrecover: x\\n\\u202ey"), std::string::npos)
        << scan.output;
}

}  // namespace
