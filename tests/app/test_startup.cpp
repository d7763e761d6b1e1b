// The program's start-up and shut-down, run as a process of its own (the
// program with test hooks) in a temporary installation: the ordered log
// lines, the end after a failed configuration check and the choice of the
// language.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "foundation/encryptedinifile.h"
#include "foundation/unicodestream.h"

extern char** environ;

namespace kv::test_startup {
namespace {

namespace fs = std::filesystem;

const char* const kClosedLine = "---------------------application closed-------------------";

struct RunResult {
    bool exited = false;  // ended by itself within the time limit
    int status = -1;
    std::vector<std::string> log;  // the messages of the log file, in order
};

class StartUp : public ::testing::Test {
protected:
    void SetUp() override {
        // Beside the program, so that it can be linked rather than copied.
        std::string pattern =
            (fs::path(KV_HOOKRUNNER).parent_path().parent_path() / "startupXXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        install_ = pattern;
        home_ = install_ / "home";
        fs::create_directories(home_);
        std::error_code ec;
        fs::create_hard_link(KV_HOOKRUNNER, install_ / "kestralvinox", ec);
        if (ec) {
            fs::copy_file(KV_HOOKRUNNER, install_ / "kestralvinox");
        }
        fs::copy_file(fs::path(KV_BUILD_RESOURCES) / "kestralvinox.ini",
                      install_ / "kestralvinox.ini");
        fs::create_directories(install_ / "lang");
        fs::copy_file(fs::path(KV_SOURCE_DIR) / "resources/lang/en.lif", install_ / "lang/en.lif");
        std::ofstream(install_ / "lang/de.lif") << "[main]\n";
        fs::copy(fs::path(KV_SOURCE_DIR) / "resources/images", install_ / "images");
    }
    void TearDown() override { fs::remove_all(install_); }

    // The default configuration replaced by its unsealed source: its
    // checksum entry does not fit its content.
    void useUnsealedDefaults() {
        std::ifstream in(fs::path(KV_SOURCE_DIR) / "resources/kestralvinox.ini.in");
        std::stringstream text;
        text << in.rdbuf();
        fs::remove(install_ / "kestralvinox.ini");
        TEncryptedIniFile ini((install_ / "kestralvinox.ini").string(), fmCreate, 0, true);
        ini.SetText(text.str());
        ini.UpdateFile();
    }
    fs::path userFile() const { return home_ / ".config/kestralvinox/kestralvinox.ini"; }
    void storeLocale(const std::string& code) {
        fs::create_directories(userFile().parent_path());
        TEncryptedIniFile ini(userFile().string(), fmCreate, 0, true);
        ini.WriteString("lang", "locale", code);
        ini.UpdateFile();
    }
    // The stored locale; "(none)" when the user file has no entry.
    std::string storedLocale() const {
        if (!fs::exists(userFile())) {
            return "(none)";
        }
        TEncryptedIniFile ini(userFile().string(), fmOpenRead, 0, true);
        return ini.ValueExists("lang", "locale") ? ini.ReadString("lang", "locale", "") : "(none)";
    }

    RunResult run(std::vector<std::string> args, const std::map<std::string, std::string>& env) {
        const std::string logFile = (install_ / "log.txt").string();
        fs::remove(logFile);
        std::vector<std::string> argv{(install_ / program_).string(), "-logfile", logFile};
        argv.insert(argv.end(), args.begin(), args.end());

        std::map<std::string, std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            const size_t eq = entry.find('=');
            if (eq != std::string::npos) {
                environment[entry.substr(0, eq)] = entry.substr(eq + 1);
            }
        }
        environment.erase("XDG_CONFIG_HOME");
        environment["HOME"] = home_.string();
        environment["QT_QPA_PLATFORM"] = "offscreen";
        environment["LANGUAGE"] = "en";
        for (const auto& [name, value] : env) {
            environment[name] = value;
        }
        std::vector<std::string> envStrings;
        for (const auto& [name, value] : environment) {
            envStrings.push_back(name + "=" + value);
        }
        std::vector<char*> argvPtrs;
        for (std::string& a : argv) {
            argvPtrs.push_back(a.data());
        }
        argvPtrs.push_back(nullptr);
        std::vector<char*> envPtrs;
        for (std::string& e : envStrings) {
            envPtrs.push_back(e.data());
        }
        envPtrs.push_back(nullptr);

        RunResult result;
        const pid_t pid = fork();
        if (pid == 0) {
            execve(argvPtrs[0], argvPtrs.data(), envPtrs.data());
            _exit(127);
        }
        // The program must end by itself; a sanitizer build starts slowly.
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::seconds(180);
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "the program did not end by itself";
                return result;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        result.exited = WIFEXITED(status);
        result.status = result.exited ? WEXITSTATUS(status) : -1;
        std::ifstream log(logFile);
        std::string line;
        while (std::getline(log, line)) {
            // "hh:nn:ss  thread    LEVEL   : message"; continuation lines
            // start with two blanks.
            if (line.size() >= 30 && line.compare(28, 2, ": ") == 0) {
                result.log.push_back(line.substr(30));
            }
        }
        return result;
    }

    // A message the window showed (the hook logs each) starts with the text.
    static bool shownMessage(const RunResult& r, const std::string& start) {
        return std::any_of(r.log.begin(), r.log.end(), [&start](const std::string& line) {
            return line.rfind("test hook: message: " + start, 0) == 0;
        });
    }
    static bool has(const RunResult& r, const std::string& message) {
        return std::find(r.log.begin(), r.log.end(), message) != r.log.end();
    }
    static size_t indexOf(const RunResult& r, const std::string& message) {
        return static_cast<size_t>(std::find(r.log.begin(), r.log.end(), message) - r.log.begin());
    }
    // The messages appear in this order (others may come between).
    static void expectInOrder(const RunResult& r, const std::vector<std::string>& messages) {
        auto at = r.log.begin();
        for (const std::string& m : messages) {
            at = std::find(at, r.log.end(), m);
            ASSERT_NE(at, r.log.end()) << "missing or out of order: " << m;
            ++at;
        }
    }

    fs::path install_;
    fs::path home_;
    std::string program_ = "kestralvinox";
};

TEST_F(StartUp, StartAndShutDownLogTheirPhasesInOrder) {
    const RunResult r = run({"-nocrcvalidation", "-lang", "en"}, {});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    const std::string icon =
        "Setting mainicon.ico from " + (install_ / "images/mainicon.ico").string();
    expectInOrder(
        r, {"initializing config", icon, "icon setting done", "Creating language form",
            "Creating main, language form", "TForm1.FormCreate", "Form1.FormCreate done",
            "Creating forms", "InitGlobalOSVars", "waiting for splash timeout", "showing main",
            "TForm1.FormActivate", "test hook: closing the main window", "FormCloseQuery",
            "TForm1.FormClose", "Exiting...", "freeing config", kClosedLine, "TForm1.FormDestroy"});
    EXPECT_FALSE(has(r, "CRC error in CFG => exiting"));
    // Every picture the windows ask for at the start is there (the options
    // window's buttons once had none).
    for (const std::string& line : r.log) {
        EXPECT_EQ(line.find("does not exist!"), std::string::npos) << line;
        EXPECT_EQ(line.find("Could not load the"), std::string::npos) << line;
    }
    // The locale came from the command line: no question, nothing stored.
    EXPECT_FALSE(has(r, "Setting locale by user selection..."));
    // An installed program starts and closes without a message to answer.
    EXPECT_FALSE(shownMessage(r, ""));
    // After the closing line only the windows' own destruction is logged.
    EXPECT_LT(indexOf(r, kClosedLine), indexOf(r, "TForm1.FormDestroy"));
    EXPECT_LT(indexOf(r, "freeing config"), indexOf(r, kClosedLine));
}

TEST_F(StartUp, ExceptionOfAnEventHandlerIsLoggedAndTheProgramGoesOn) {
    const RunResult r = run({"-nocrcvalidation", "-lang", "en"}, {{"KV_TESTHOOK_THROW", "1"}});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    expectInOrder(r, {"EXCEPTION (app): test hook exception (EInvalidOperation)", "  Stack trace:",
                      "test hook: closing the main window", "Exiting...", kClosedLine});
}

TEST_F(StartUp, FailedConfigurationCheckEndsTheProgramByItself) {
    useUnsealedDefaults();
    const RunResult r = run({}, {{"KV_TESTHOOK_LANGUAGE", "de"}});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    expectInOrder(r, {"TForm1.FormCreate", "CRC error in CFG => exiting", "Form1.FormCreate done",
                      "Creating forms", "showing main", "Exiting...", "freeing config", kClosedLine,
                      "TForm1.FormDestroy"});
    // The application loop never ran, and no window waited for the user.
    EXPECT_FALSE(has(r, "test hook: closing the main window"));
    EXPECT_FALSE(has(r, "test hook: language window open"));
}

// With one language file there is nothing to choose: the first start takes
// it without asking and keeps it; -chooselang still shows the window.
TEST_F(StartUp, OneLanguageIsTakenWithoutAQuestion) {
    fs::remove(install_ / "lang/de.lif");
    fs::remove_all(home_);
    fs::create_directories(home_);
    RunResult r = run({"-nocrcvalidation"}, {});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(has(r, "test hook: language window open"));
    EXPECT_TRUE(has(r, "Setting locale to the only language: en"));
    EXPECT_EQ(storedLocale(), "en");
    EXPECT_TRUE(has(r, kClosedLine));

    r = run({"-nocrcvalidation", "-chooselang"}, {});
    ASSERT_TRUE(r.exited);
    EXPECT_TRUE(has(r, "test hook: language window open"));
}

TEST_F(StartUp, LanguageIsChosenByTheUserOrTakenFromTheConfiguration) {
    struct Case {
        const char* what;
        std::string stored;  // "" = nothing stored yet
        std::vector<std::string> args;
        const char* picked;  // the language the user picks in the window
        bool windowShown;
        std::string storedAfter;
    };
    const Case cases[] = {
        {"first start", "", {}, "de", true, "de"},
        {"-chooselang", "de", {"-chooselang"}, "en", true, "en"},
        {"stored locale", "de", {}, "en", false, "de"},
        {"-lang fixes it", "", {"-lang", "xx", "-chooselang"}, "de", false, "(none)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(home_);
        fs::create_directories(home_);
        if (!c.stored.empty()) {
            storeLocale(c.stored);
        }
        std::vector<std::string> args{"-nocrcvalidation"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = run(args, {{"KV_TESTHOOK_LANGUAGE", c.picked}});
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(has(r, "test hook: language window open"), c.windowShown);
        EXPECT_EQ(has(r, "Setting locale by user selection..."), c.windowShown);
        if (c.windowShown) {
            EXPECT_TRUE(has(r, "user selected/writing to cfg: " + std::string(c.picked)));
        } else if (!c.stored.empty()) {
            EXPECT_TRUE(has(r, "Setting locale by cfg value: " + c.stored));
        }
        EXPECT_EQ(storedLocale(), c.storedAfter);
        EXPECT_TRUE(has(r, kClosedLine));
        // A language asked for and not installed is said in the window, not
        // only on standard error and in the log.
        const bool missing = std::find(c.args.begin(), c.args.end(), "xx") != c.args.end();
        EXPECT_EQ(shownMessage(r, "The language \"xx\" that -lang asks for is not installed"),
                  missing);
    }
}

// A copy of the program under another name, away from its installed files:
// it names itself, speaks English, and says what it did not find.
TEST_F(StartUp, ACopyAwayFromItsFilesUsesItsBuiltInTextsAndSaysWhatIsMissing) {
    fs::remove_all(install_ / "lang");
    fs::remove_all(install_ / "images");
    fs::remove(install_ / "kestralvinox.ini");
    fs::rename(install_ / "kestralvinox", install_ / "myrec");
    program_ = "myrec";
    const RunResult r = run({"-nocrcvalidation"}, {});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(shownMessage(r,
                             "Some of the program's files were not found: myrec.ini, "
                             "lang/en.lif, images/. They were looked for in " +
                                 install_.string()));
    std::string shown;
    for (const std::string& line : r.log) {
        if (line.rfind("test hook: title: ", 0) == 0) {
            shown = line;
        }
    }
    EXPECT_EQ(shown.find("global"), std::string::npos) << shown;
    EXPECT_NE(shown.find("KESTRALVINOX Data Recovery (0."), std::string::npos) << shown;
    EXPECT_NE(shown.find("| KESTRALVINOX;"), std::string::npos) << shown;
    EXPECT_NE(shown.find("; languages: en; continue: Continue >"), std::string::npos) << shown;
    EXPECT_TRUE(has(r, kClosedLine));
}

}  // namespace
}  // namespace kv::test_startup
