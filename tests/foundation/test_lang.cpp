/*
 * Tests the language lookup of TLanguage and the global functions built on it. The fixture writes
 * small .lif files into a temporary folder, clears the locale variables and captures the log, so
 * the language chosen depends only on what a test sets. A test then sets variables or a command
 * line first and the language folder second, because the choice is made when the folder is set.
 * Some tests load the shipped en.lif instead, one of them from two processes at once. The last
 * test stands apart from the fixture and scans the program's sources for keys that have no English
 * text.
 */
#include "foundation/lang.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "foundation/cmdline.h"
#include "foundation/environment.h"
#include "foundation/generalutils.h"
#include "foundation/logging.h"
#include "foundation/unicodestream.h"
#include "support/files.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

using namespace kv;

namespace {

// Sets the locale variables for one test and puts the old values back.
class LocaleEnv {
public:
    // Only variables that exist are saved, so the destructor can tell an absent one from an empty
    // one. All four are then cleared, and the test starts with no language preference.
    LocaleEnv() {
        for (const char* name : kNames) {
            if (const char* v = std::getenv(name)) {
                saved_[name] = v;
            }
            ::unsetenv(name);
        }
    }
    ~LocaleEnv() {
        // Each variable is unset first and set again only if it had a value before, so one that a
        // test introduced does not outlive it.
        for (const char* name : kNames) {
            ::unsetenv(name);
            if (auto it = saved_.find(name); it != saved_.end()) {
                ::setenv(name, it->second.c_str(), 1);
            }
        }
    }
    // Only the names in kNames are put back. Any other variable set here would leak into later
    // tests.
    void set(const char* name, const char* value) { ::setenv(name, value, 1); }

private:
    static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    // Holds copies, because the pointer from getenv may no longer be valid once the environment
    // changes.
    std::map<std::string, std::string> saved_;
};

class LanguageTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(base_ + "/lang");
        // Written out of order: the list comes sorted whatever the folder says.
        kvtest::WriteTextFile(lif("fr"), "[main]\nhello=Bonjour\n");
        // A doubled backslash here puts a backslash and the letter n into the file, two characters
        // that stay within one ini line. A single "\n" ends the line.
        kvtest::WriteTextFile(
            lif("en"),
            "; English\n[main]\nhello=Hello\nonly_en=English only\nempty_de=Filled\n"
            "lines=a\\nb\\nc\nproduct=%globalproductnameshort% by %globalcompanyname%, "
            "%globalproductnameshort%\nx_of_y={0} of {1}\nfiles=%d files\n"
            "mixed={0} %d\nratio={0}\nswap={0} and {1}\nbad=%d items\nbig={0} bytes\n"
            "other_x_of_y=%s of %s\n[Other]\nKey=Other section\n");
        // German with a byte-order mark.
        kvtest::WriteTextFile(
            lif("de"), "\xEF\xBB\xBF[main]\nhello=Hallo\nempty_de=\nother_x_of_y=%s von %s\n");
        kvtest::WriteTextFile(lif("cz"), "[main]\nhello=Ahoj\n");
        kvtest::WriteTextFile(lif("zh_cn"), "[main]\nhello=Ni hao\n");
        // log_ points into capture_, so it is good only until TearDown resets capture_. Each test
        // starts with an empty count.
        capture_ = std::make_unique<kvtest::TLogCapture>();
        log_ = &capture_->sink();
        // A command line of the program name alone, so no -lang option is in force unless a test
        // sets its own.
        SetCommandLine({"prog"});
    }
    void TearDown() override {
        capture_.reset();
        ResetCommandLine();
        // Tests reset the global translator or point it at the temporary folder, so a fresh one is
        // left for whatever runs next.
        globalLanguage = std::make_unique<TLanguage>();
    }
    std::string lif(const std::string& code) const { return base_ + "/lang/" + code + ".lif"; }

    kvtest::TTempDir temp_;
    // Taken from temp_, which must therefore be declared first: members are initialised in the
    // order of their declaration.
    std::string base_ = temp_.path();
    std::unique_ptr<kvtest::TLogCapture> capture_;
    kvtest::TCaptureSink* log_ = nullptr;
    LocaleEnv env_;
};

}  // namespace

TEST_F(LanguageTest, ChosenLanguageFallsBackToEnglishThenToTheKey) {
    env_.set("LANGUAGE", "de:en");
    TLanguage lang;
    lang.setLanguageFolder(base_, "lang");
    EXPECT_EQ(lang.locale(), "de");
    EXPECT_FALSE(lang.localeFixed());
    EXPECT_EQ(lang.availableLocales(), (std::vector<std::string>{"cz", "de", "en", "fr", "zh_cn"}));

    EXPECT_EQ(lang.translate("main", "HELLO"), "Hallo") << "keys ignore case; the BOM is skipped";
    EXPECT_EQ(lang.translate("main", "only_en"), "English only");
    // de.lif does have this key, but with nothing after the equals sign, so the lookup goes on to
    // the English "Filled".
    EXPECT_EQ(lang.translate("main", "empty_de"), "Filled") << "an empty text counts as missing";
    EXPECT_EQ(lang.translate("other", "key"), "Other section");
    // Falling back to English is no cause for a warning. Only the key that English lacks too,
    // looked up next, logs one.
    EXPECT_EQ(log_->CountStarting("WARNING"), 0u);

    EXPECT_EQ(lang.translate("main", "no_such_key"), "no_such_key");
    EXPECT_EQ(log_->CountStarting("WARNING: translate: not defined section=main, key=no_such_key"),
              1u);
}

TEST_F(LanguageTest, LineBreaksAndProductTexts) {
    TLanguage lang;
    lang.setLanguageFolder(base_, "lang");
    EXPECT_EQ(lang.translate("main", "lines"), "a\r\nb\r\nc");
    // These are process-wide globals, put back at the end by hand. The check between uses EXPECT,
    // since a failing ASSERT would leave before that.
    const std::string oldShort = globalProductNameShort;
    const std::string oldCompany = globalCompanyName;
    globalProductNameShort = "KV";
    globalCompanyName = "ACME";
    // The short name stands twice in the text, so this also shows that every occurrence is
    // replaced and not just the first.
    EXPECT_EQ(lang.translate("main", "product"), "KV by ACME, KV");
    globalProductNameShort = oldShort;
    globalCompanyName = oldCompany;
}

TEST_F(LanguageTest, FormattedLookups) {
    TLanguage lang;
    lang.setLanguageFolder(base_, "lang");
    EXPECT_EQ(lang.translateFmt("main", "x_of_y", 3, "ten"), "3 of ten");
    EXPECT_EQ(lang.translateFmt("main", "files", 5), "5 files");
    EXPECT_EQ(lang.translateFmt("main", "mixed", 7), "7 %d") << "directives stay beside markers";
    EXPECT_EQ(lang.translateFmt("main", "ratio", 2.5), "2.50");
    // An argument's own text is never searched for markers.
    EXPECT_EQ(lang.translateFmt("main", "swap", "{1}", "x"), "{1} and x");
    // The first argument brings its own "{0}". Filling markers again in the finished text would
    // replace it too, so the result shows that inserted text is left alone.
    EXPECT_EQ(lang.translateFmt("main", "swap", "a{0}", std::string("b")), "a{0} and b");
    EXPECT_EQ(log_->CountStarting("WARNING"), 0u);

    // An argument that does not fit its directive costs the formatting, not the text: the
    // translation comes back as it stands and the warning names the key.
    EXPECT_EQ(lang.translateFmt("main", "bad", "text"), "%d items");
    EXPECT_EQ(log_->CountStarting("WARNING: Badly formatted translation string -- \"bad\"!"), 1u);
    // 1 << 40 does not fit in 32 bits, and a 64-bit integer is no accepted marker argument. The
    // marker stays in the text.
    EXPECT_EQ(lang.translateFmt("main", "big", int64_t{1} << 40), "{0} bytes");
    EXPECT_EQ(log_->CountStarting("WARNING: unknown argument type in translation string: big"), 1u);
}

TEST_F(LanguageTest, PreferredLocaleFollowsTheLocaleVariables) {
    TLanguage lang;
    const std::vector<std::string> codes = {"cz", "de", "en", "fr", "iw", "zh_cn"};
    struct Case {
        const char* variable;
        const char* value;
        const char* want;
    };
    // Charset and modifier are cut off and case is ignored: "zh_CN.UTF-8@pinyin" gives zh_cn. A
    // region without a file falls back to its language, fr_CA to fr. The codes cs and he map to
    // the file names cz and iw. With no match at all the answer is en.
    const Case cases[] = {
        {"LANGUAGE", "de:en", "de"},
        {"LANGUAGE", "pt_BR:fr", "fr"},
        {"LANG", "cs_CZ.UTF-8", "cz"},
        {"LC_ALL", "he_IL.utf8", "iw"},
        {"LC_MESSAGES", "zh_CN.UTF-8@pinyin", "zh_cn"},
        {"LANG", "fr_CA", "fr"},
        {"LANG", "C.UTF-8", "en"},
        {"LANG", "ja_JP", "en"},
    };
    for (const Case& c : cases) {
        // A new guard for each case clears the variables again, so the value of one case cannot
        // decide the next.
        LocaleEnv scoped;
        scoped.set(c.variable, c.value);
        EXPECT_EQ(lang.getPreferredLocale(codes), c.want) << c.variable << "=" << c.value;
    }
    LocaleEnv scoped;
    scoped.set("LC_ALL", "xx_XX");
    scoped.set("LANG", "de_DE.UTF-8");
    EXPECT_EQ(lang.getPreferredLocale(codes), "de") << "the walk goes on past a missing language";
    // One line for each call: eight table cases and the walk above make nine. Index 5 is the last
    // of the six codes.
    EXPECT_EQ(log_->CountStarting("INFO: TLanguage.getPreferredLocale: getPref - list[5]=zh_cn"),
              9u);
}

TEST_F(LanguageTest, CommandLineFixesTheLocale) {
    env_.set("LANG", "de_DE.UTF-8");
    {
        // LANG alone would give de, so fr shows two things: the option beats the environment, and
        // the last of several -lang options counts.
        SetCommandLine({"prog", "-lang", "de", "-lang", "fr"});
        TLanguage lang;
        lang.setLanguageFolder(base_, "lang");
        EXPECT_EQ(lang.locale(), "fr");
        EXPECT_TRUE(lang.localeFixed());
        EXPECT_EQ(lang.translate("main", "hello"), "Bonjour");
    }
    {
        // File names are exact: "zh_CN" is not "zh_cn.lif". English stays in
        // force rather than showing bare keys.
        SetCommandLine({"prog", "-lang", "zh_CN"});
        TLanguage lang;
        lang.setLanguageFolder(base_, "lang");
        // The locale counts as fixed because the option was given, even though its file could not
        // be loaded.
        EXPECT_TRUE(lang.localeFixed());
        EXPECT_EQ(lang.locale(), "en");
        EXPECT_EQ(lang.translate("main", "hello"), "Hello");
        EXPECT_EQ(log_->CountStarting("ERROR: TLanguage.setLocale: " + lif("zh_CN") +
                                      " not found. Locale=en"),
                  1u);
    }
    {
        // Neither option counts: the name must be in lower case, and the last one has no value
        // after it. The choice falls back to LANG, which says de.
        SetCommandLine({"prog", "-LANG", "fr", "-lang"});
        TLanguage lang;
        lang.setLanguageFolder(base_, "lang");
        EXPECT_FALSE(lang.localeFixed());
        EXPECT_EQ(lang.locale(), "de");
    }
}

TEST_F(LanguageTest, SetLocaleKeepsTheCurrentLanguageOnFailure) {
    TLanguage lang;
    lang.setLanguageFolder(base_, "lang");
    ASSERT_TRUE(lang.setLocale("de"));
    EXPECT_FALSE(lang.setLocale("xx"));
    EXPECT_EQ(lang.locale(), "de");
    EXPECT_EQ(lang.translate("main", "hello"), "Hallo");
    // After a failure the file name is that of the attempt, while locale and texts still belong to
    // de.
    EXPECT_EQ(lang.fileName(), lif("xx"));
    ASSERT_TRUE(lang.setLocale("fr"));
    EXPECT_EQ(lang.translate("main", "only_en"), "English only") << "English stays the fallback";
}

// Language files are only read: readers share them, only a writer is refused.
// Two windows starting together, or test programs run side by side, load the
// same en.lif at once.
TEST_F(LanguageTest, ReadersShareTheLanguageFileAndAWriterLeavesEnglishInForce) {
    const std::string shipped = std::string(KV_SOURCE_DIR) + "/resources";
    {
        // Stays open through the whole block, so the load below meets a reader that denies
        // writing.
        TFileStreamUNC otherReader(shipped + "/lang/en.lif", fmOpenRead | fmShareDenyWrite);
        TLanguage lang;
        lang.setLanguageFolder(shipped, "lang");
        EXPECT_EQ(lang.translate("main", "gui_OK"), "OK");
        EXPECT_EQ(log_->CountStarting("ERROR"), 0u);
    }
    {
        // Another process loads it in a loop meanwhile.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child reports only through its exit status and leaves with _exit, so it neither
            // returns into the test runner nor runs the fixture's cleanup, which would remove the
            // folder the parent still uses.
            int bad = 0;
            for (int i = 0; i < 40; ++i) {
                TLanguage lang;
                lang.setLanguageFolder(shipped, "lang");
                bad += lang.translate("main", "gui_OK") != "OK";
            }
            ::_exit(bad == 0 ? 0 : 1);
        }
        // The same loop runs here before the wait, so that the loads of both processes can
        // overlap.
        int bad = 0;
        for (int i = 0; i < 40; ++i) {
            TLanguage lang;
            lang.setLanguageFolder(shipped, "lang");
            bad += lang.translate("main", "gui_OK") != "OK";
        }
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process";
        EXPECT_EQ(bad, 0);
    }
    {
        // A file that a writer holds is not read: the ERROR line says so and
        // English stays, never an empty language.
        TLanguage lang;
        lang.setLanguageFolder(base_, "lang");
        // Opened only after the folder is set, so English is already loaded and just the switch to
        // de meets the lock.
        TFileStreamUNC writer(lif("de"), fmOpenReadWrite | fmShareExclusive);
        EXPECT_FALSE(lang.setLocale("de"));
        EXPECT_EQ(lang.locale(), "en");
        EXPECT_EQ(lang.translate("main", "hello"), "Hello");
        EXPECT_EQ(log_->CountStarting("ERROR: TLanguage.setLocale: " + lif("de") +
                                      " could not be read. Locale=en"),
                  1u);
    }
}

TEST_F(LanguageTest, LanguageNames) {
    EXPECT_EQ(TLanguage::getLanguageName("de"), "German");
    EXPECT_EQ(TLanguage::getLanguageName("ZH_TW"), "Chinese (Taiwan)");
    EXPECT_EQ(TLanguage::getLanguageName("iw"), "Hebrew");
    EXPECT_EQ(TLanguage::getLanguageName("cz"), "Czech");
    // A code without a known name comes back exactly as given, case included.
    EXPECT_EQ(TLanguage::getLanguageName("Xy"), "Xy");
}

TEST_F(LanguageTest, GlobalLookupsWorkWithoutFilesAndWithoutTranslator) {
    // Two states are covered: a translator that has loaded nothing, and then no translator at all.
    // In both the key itself is the answer.
    globalLanguage = std::make_unique<TLanguage>();
    EXPECT_EQ(tr("hello"), "hello");
    EXPECT_EQ(trFmt("files", 3), "files");
    globalLanguage.reset();
    EXPECT_EQ(trSection("main", "hello"), "hello");
    // Without a translation the arguments are not applied, so the directive stays in the text.
    EXPECT_EQ(trSectionFmt("main", "%d files", 3), "%d files");
    EXPECT_EQ(FormatProgressText(512, 1024), "512.00B of 1.00K (50.00 %)");
    EXPECT_EQ(log_->CountStarting("WARNING"), 0u);
}

TEST_F(LanguageTest, GlobalLookupsAndProgressTextUseTheChosenLanguage) {
    env_.set("LANGUAGE", "de");
    globalLanguage = std::make_unique<TLanguage>();
    globalLanguage->setLanguageFolder(base_, "lang");
    EXPECT_EQ(tr("hello"), "Hallo");
    EXPECT_EQ(trFmt("x_of_y", 1, 2), "1 of 2");
    EXPECT_EQ(trSection("other", "key"), "Other section");
    EXPECT_EQ(trSectionFmt("main", "files", 4), "4 files");
    // Only the joining word comes from the language file: de.lif has "%s von %s" under
    // other_x_of_y. The sizes and the percentage are formatted as before.
    EXPECT_EQ(FormatProgressText(512, 1024), "512.00B von 1.00K (50.00 %)");
}

TEST_F(LanguageTest, ShippedLanguageFolderIsFoundBesideTheProgram) {
    TLanguage lang;
    lang.setliffoldername("lang");
    EXPECT_EQ(lang.baseFolder(), GetExecutionDir());
    // "lang/" is appended directly, so the execution folder must end in a slash.
    EXPECT_EQ(lang.fileName(), GetExecutionDir() + "lang/" + lang.locale() + ".lif");
    EXPECT_EQ(lang.translate("main", "other_x_of_y"), "%s of %s");
}

// The matches of key in text, as std::sregex_iterator gives them, for a key
// that begins with "tr" followed by "(", "F" or "S" (tr, trFmt, trSection,
// trSectionFmt): tried only at those places, because std::regex searching
// every source file from each of its bytes costs a minute unoptimised.
template <typename Add>
void ForEachTrCall(const std::string& text, const std::regex& key, Add add) {
    size_t at = 0;
    while ((at = text.find("tr", at)) != std::string::npos) {
        // A "tr" at the very end of the text has no next character. The zero stands in for it and
        // rules out a match.
        const char next = at + 2 < text.size() ? text[at + 2] : '\0';
        // match_prev_avail lets \b look at the character before the start, so the "tr(" inside
        // "str(" is refused. At position 0 there is no such character to look at.
        const auto flags = at == 0 ? std::regex_constants::match_continuous
                                   : std::regex_constants::match_continuous |
                                         std::regex_constants::match_prev_avail;
        std::smatch m;
        if ((next == '(' || next == 'F' || next == 'S') &&
            std::regex_search(text.cbegin() + static_cast<std::ptrdiff_t>(at), text.cend(), m, key,
                              flags)) {
            add(m);
            // Goes on behind the match, as the iterator would. A match is never empty here, so the
            // loop always moves forward.
            at += static_cast<size_t>(m.length(0));
        } else {
            ++at;
        }
    }
}

// Every key that the code looks up by a literal text must have its English
// text, so no user ever sees a bare key.
TEST(LanguageFiles, EnglishHasEveryKeyTheCodeUses) {
    const std::string source = KV_SOURCE_DIR;
    TMemIniFile english(kvtest::ReadTextFile(source + "/resources/lang/en.lif"));
    ASSERT_TRUE(english.SectionExists("main"));

    // Only whole literal keys count: a key built at run time ("other_" + name)
    // cannot be checked here.
    const std::regex mainKey(R"re(\b(?:tr|trFmt)\(\s*"([^"\\]*)"\s*[,)])re");
    // The \s* parts also span line breaks, so a call wrapped over two lines is found. A comma or
    // bracket must follow the literal, which leaves out keys joined with +.
    const std::regex sectionKey(
        R"re(\b(?:trSection|trSectionFmt)\(\s*"([^"\\]*)"\s*,\s*"([^"\\]*)"\s*[,)])re");
    std::set<std::pair<std::string, std::string>> used;
    // Keys that the general utilities look up through the translation hook.
    used.insert({"main", "other_x_of_y"});
    // Guards against a wrong source path: with no file scanned the set would be nearly empty and
    // the test would pass without checking anything.
    size_t filesScanned = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(source + "/src")) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) {
            continue;
        }
        ++filesScanned;
        const std::string text = kvtest::ReadTextFile(entry.path().string());
        ForEachTrCall(text, mainKey, [&](const std::smatch& m) {
            used.insert({"main", m[1].str()});
        });
        ForEachTrCall(text, sectionKey, [&](const std::smatch& m) {
            used.insert({m[1].str(), m[2].str()});
        });
    }
    ASSERT_GT(filesScanned, 0u);
    for (const auto& [section, key] : used) {
        // The default is empty, so a key that is missing and one that has no text fail alike.
        EXPECT_NE(english.ReadString(section, key, ""), "")
            << "resources/lang/en.lif lacks [" << section << "] " << key;
    }
}
