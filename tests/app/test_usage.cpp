// What the program answers on the command line before it starts: its options
// and its version, as the manual page lists them.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "app/usage.h"

namespace kv::test_usage {
namespace {

std::string manualPage() {
    std::ifstream in(KV_SOURCE_DIR "/resources/desktop/kestralvinox.1.in");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Usage, HelpAndVersionAnswerWithoutStartingOtherOptionsStart) {
    struct Case {
        std::vector<const char*> argv;
        bool answered;
        std::string startsWith;
    };
    const Case cases[] = {
        {{"kestralvinox", "--help"}, true, "Usage: kestralvinox [options]\n"},
        {{"kestralvinox", "-h"}, true, "Usage: kestralvinox [options]\n"},
        {{"kestralvinox", "--version"}, true, "kestralvinox "},
        {{"kestralvinox"}, false, ""},
        {{"kestralvinox", "-chooselang"}, false, ""},
        {{"kestralvinox", "-lang", "en"}, false, ""},
        // Asked among other options, the program starts as it always did.
        {{"kestralvinox", "-console", "--help"}, false, ""},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        EXPECT_EQ(AnswerInfoOptions(static_cast<int>(c.argv.size()), c.argv.data(), out),
                  c.answered)
            << c.argv.back();
        EXPECT_EQ(out.str().rfind(c.startsWith, 0), 0u) << out.str();
        EXPECT_EQ(out.str().empty(), !c.answered);
    }
}

// Each option the help prints is an entry of the manual page, and the page
// has no entry the help leaves out.
TEST(Usage, HelpListsTheOptionsOfTheManualPage) {
    const std::string man = manualPage();
    std::istringstream lines(CommandLineHelp());
    std::string line;
    int listed = 0;
    while (std::getline(lines, line)) {
        std::smatch option;
        if (!std::regex_search(line, option, std::regex(R"(^  (-{1,2}[a-z]+)( [A-Z]+)?  )"))) {
            continue;
        }
        std::string name = std::regex_replace(option[1].str(), std::regex("-"), "\\-");
        const std::string entry = option[2].matched ? ".TP\n\\fB" + name + "\\fR \\fI" +
                                                          option[2].str().substr(1) + "\\fR\n"
                                                    : ".TP\n.B " + name + "\n";
        EXPECT_NE(man.find(entry), std::string::npos) << entry;
        ++listed;
    }
    const std::string options =
        man.substr(man.find(".SH OPTIONS"), man.find(".SH FILES") - man.find(".SH OPTIONS"));
    int entries = 0;
    for (size_t at = options.find(".TP\n"); at != std::string::npos;
         at = options.find(".TP\n", at + 1)) {
        ++entries;
    }
    EXPECT_EQ(listed, entries);
}

}  // namespace
}  // namespace kv::test_usage
