/*
 * Checks what a program logs while it starts up and when it dies, mostly by running a helper
 * executable as a child process. The StartupTest fixture starts the helper with chosen arguments
 * and environment in a temporary home folder, and the tests then parse the log file or the
 * captured output into lines and compare them. A child process lets them see exit codes, fatal
 * signals and handlers that act on a whole process. The later tests call the functions in this
 * process instead, and those that change global state, such as the exception handler, the command
 * line or HOME, reset it at the end.
 */
#include "foundation/logstartup.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "foundation/cmdline.h"
#include "foundation/environment.h"
#include "foundation/exceptions.h"
#include "foundation/unicodestream.h"
#include "startup_helper_run.h"
#include "support/logcapture.h"

using namespace kv;
using kvtest::LogLine;

namespace test_logstartup {

namespace {

const std::string kHelper = KV_STARTUP_HELPER;
// defaultLog() uses this name unchanged, while the program lowers its own name and drops an
// ".exe". The two agree only while the helper's file name is lower case and has no ".exe" in it.
const std::string kHelperName = std::filesystem::path(kHelper).filename().string();

// GoogleTest builds a new fixture for each test, so no test sees a log left by another. Runs
// within one test share the folder, and a test that needs a fresh start has to delete home() or
// part of it itself.
class StartupTest : public ::testing::Test {
protected:
    std::string home() const { return tmp.path() + "/home"; }
    std::string logFolder() const { return home() + "/.local/state/kestralvinox"; }
    std::string defaultLog() const { return logFolder() + "/" + kHelperName + "_log.txt"; }

    // Both folders are made before each start, so a test may delete home() between two runs. HOME
    // and TMPDIR are set last and replace entries of the same name in env, which points the child
    // at folders below tmp and away from the user's own.
    kvtest::HelperResult run(const std::vector<std::string>& args,
                             std::map<std::string, std::string> env = {},
                             const std::string& program = kHelper) {
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(tmp.path() + "/tmp");
        env["HOME"] = home();
        env["TMPDIR"] = tmp.path() + "/tmp";
        return kvtest::RunHelper(program, args, env);
    }

    // Drops the levels, so that a log can be compared with a plain list of strings.
    static std::vector<std::string> texts(const std::vector<LogLine>& lines) {
        std::vector<std::string> out;
        for (const auto& l : lines) {
            out.push_back(l.text);
        }
        return out;
    }

    // Gives the first line whose whole text matches, or -1. The result is signed for that reason:
    // callers must check it for >= 0 before the cast to size_t, where -1 would turn into a huge
    // index.
    static ptrdiff_t indexOf(const std::vector<LogLine>& lines, const std::string& text) {
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].text == text) {
                return static_cast<ptrdiff_t>(i);
            }
        }
        return -1;
    }

    kvtest::TTempDir tmp;
};

}  // namespace

TEST_F(StartupTest, FreshLogBeginsWithLevelStartAndArgsThenTheFactsBlock) {
    // An old log is emptied by the start-up.
    std::filesystem::create_directories(logFolder());
    { std::ofstream(defaultLog()) << "old line\n"; }
    // The temporary stream above is closed at the end of its statement, so the old text is in the
    // file before the helper opens it.
    ASSERT_EQ(run({}).exitCode, 0);
    EXPECT_EQ(kvtest::ReadFile(defaultLog()).find("old line"), std::string::npos);

    // A first start creates the folders for the user alone, and the file too.
    std::filesystem::remove_all(home() + "/.local");
    ASSERT_EQ(run({}).exitCode, 0);
    // The whole chain from .local downwards was removed and run() makes only home(), so these
    // modes are the ones the start-up itself gave. 0600 lets the owner read and write, 0700 lets
    // the owner enter the folder, and nobody else gets any access.
    EXPECT_EQ(kvtest::FileMode(defaultLog()), 0600u);
    EXPECT_EQ(kvtest::FileMode(logFolder()), 0700u);
    EXPECT_EQ(kvtest::FileMode(home() + "/.local/state"), 0700u);
    EXPECT_EQ(kvtest::FileMode(home() + "/.local"), 0700u);

    const std::string content = kvtest::ReadFile(defaultLog());
    const auto lines = kvtest::ParseLog(content);
    // Stops here if the log is too short for the fixed indexes below, and prints what was written.
    ASSERT_GE(lines.size(), 10u) << content;
    EXPECT_EQ(lines[0].level, "INFO");
    EXPECT_EQ(lines[0].text, "setting loglevel=INFO");
    EXPECT_EQ(lines[1].text, "-----------------------logger started--------------------------");
    // Each argument is followed by a space, so without arguments only the prefix with its own
    // space is left.
    EXPECT_EQ(lines[2].text, "args: ");
    EXPECT_EQ(lines[3].level, "REPORT");
    EXPECT_EQ(lines[3].text, "-----------------------Compiler info--------------------------");

    // Looks for an exact pair of level and text at any position, for lines whose place in the log
    // is not part of the check.
    const auto has = [&](const std::string& level, const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const LogLine& l) { return l.level == level && l.text == text; });
    };
    EXPECT_TRUE(has("REPORT", "Target OS         : Linux"));
    // GetExecutionDir() runs here in the test process, so this holds only if it gives the same
    // folder in the helper as in the test.
    EXPECT_TRUE(has("REPORT", "Executable dir    : " + GetExecutionDir()));
    EXPECT_TRUE(has("REPORT", "-----------------------OS runtime info------------------------"));
    EXPECT_TRUE(has("REPORT", "Free disk space:"));
    EXPECT_TRUE(has("INFO", "Logfile encoding: UTF8"));
    EXPECT_TRUE(has("INFO",
                    "TLogger.installExceptionHandler (exceptions not catched are routed to "
                    "logger now)"));
    // The non-ASCII characters are written as UTF-8 bytes, so the expected text does not depend on
    // the encoding in which the compiler reads this source.
    EXPECT_TRUE(
        has("INFO",
            "UTF8: (load with UTF8 encoding for correct representation): TestString "
            "GERMAN: \"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\" JAPANESE: "
            "\"\xE3\x83\x98\xE3\x83\xAB\xE3\x83\x97\xE3\x81\xAE\xE8\xB5\xB7\xE5\x8B\x95\""));

    // One "Vol" line per mount point, in the order of the list, after the
    // heading and before the thread lines.
    const auto volumes = GetMountedVolumePaths();
    // With an empty list the loop below would pass without looking at a single line.
    ASSERT_FALSE(volumes.empty());
    const ptrdiff_t heading = indexOf(lines, "Free disk space:");
    ASSERT_GE(heading, 0);
    for (size_t i = 0; i < volumes.size(); ++i) {
        // The volume lines follow the heading without a gap. With the heading at index 20 and
        // three volumes they are at 21, 22 and 23, and the first thread line is at 24.
        const auto& l = lines[static_cast<size_t>(heading) + 1 + i];
        EXPECT_EQ(l.level, "REPORT");
        // rfind with position 0 tries only the start of the text, so a result of 0 means "begins
        // with". %-7s pads on the right to seven characters: "/" is followed by six spaces before
        // the colon, and a longer path is not cut.
        EXPECT_EQ(l.text.rfind(Format("Vol %-7s: ", volumes[i]), 0), 0u) << l.text;
        EXPECT_NE(l.text.find(" of "), std::string::npos) << l.text;
    }
    EXPECT_EQ(lines[static_cast<size_t>(heading) + 1 + volumes.size()].text.rfind("ThreadID", 0),
              0u);
}

TEST_F(StartupTest, CommandLineOptions) {
    // Only as many lines as firstLines holds are compared, which leaves the rest of the log open.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> firstLines;  // of the default log file
    };
    // Each list begins with the INFO line because that level is set before "-log" takes effect. A
    // known level, in upper or lower case, then adds a second line, so "debug2" is reported as
    // DEBUG2. The args line repeats the arguments as they were typed, including those that were
    // ignored.
    const Case cases[] = {
        {{"-log", "debug2"},
         {"setting loglevel=INFO", "setting loglevel=DEBUG2",
          "-----------------------logger started--------------------------", "args: -log debug2 "}},
        {{"-log", "DEBUG"},
         {"setting loglevel=INFO", "setting loglevel=DEBUG",
          "-----------------------logger started--------------------------", "args: -log DEBUG "}},
        // No level of that name, and "-log" as the last argument: ignored.
        {{"-log", "loud", "-log"},
         {"setting loglevel=INFO",
          "-----------------------logger started--------------------------",
          "args: -log loud -log "}},
        // "-logfile" as the last argument is ignored.
        {{"-logfile"},
         {"setting loglevel=INFO",
          "-----------------------logger started--------------------------", "args: -logfile "}},
        // Options are case-sensitive: "-LOGFILE" names no file.
        {{"-LOGFILE", "x.txt"},
         {"setting loglevel=INFO",
          "-----------------------logger started--------------------------",
          "args: -LOGFILE x.txt "}},
    };
    for (const auto& c : cases) {
        // Makes sure that the log read below was written by this case and not by the one before.
        std::filesystem::remove_all(home());
        const auto r = run(c.args, {}, kHelper);
        ASSERT_EQ(r.exitCode, 0);
        const auto lines = kvtest::ParseLog(kvtest::ReadFile(defaultLog()));
        // Guards the iterator range below, which would run past the end of a shorter log.
        ASSERT_GE(lines.size(), c.firstLines.size()) << c.args[0];
        const auto all = texts(lines);
        const std::vector<std::string> got(all.begin(), all.begin() + c.firstLines.size());
        EXPECT_EQ(got, c.firstLines);
    }
    // Works because "-LOGFILE" is the last case: each pass of the loop starts by deleting home(),
    // so only the files of the final run are still there.
    EXPECT_FALSE(std::filesystem::exists(home() + "/x.txt"));

    // DEBUG2 passes object traces and the memory warning; NONE stops
    // everything after its own line.
    std::filesystem::remove_all(home());
    ASSERT_EQ(run({"-log", "NONE"}).exitCode, 0);
    // The whole log is compared here, not just its beginning, since the point is that neither the
    // start line nor the args line follows.
    EXPECT_EQ(texts(kvtest::ParseLog(kvtest::ReadFile(defaultLog()))),
              (std::vector<std::string>{"setting loglevel=INFO", "setting loglevel=NONE"}));
}

TEST_F(StartupTest, LogFileOptionAndConstantFlush) {
    const std::string custom = tmp.path() + "/custom.log";
    // Two different files are named so that the test can tell which pair counts. The default file
    // must not appear either, because "-logfile" replaces it.
    ASSERT_EQ(
        run({"-logfile", tmp.path() + "/first.log", "-constantflush", "-logfile", custom}).exitCode,
        0);
    EXPECT_FALSE(std::filesystem::exists(defaultLog()));
    EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/first.log")) << "the last pair wins";
    EXPECT_EQ(kvtest::FileMode(custom), 0600u);
    const auto lines = kvtest::ParseLog(kvtest::ReadFile(custom));
    ASSERT_GE(lines.size(), 3u);
    // The warning stands even before the first level line, so constant flush has to be switched on
    // before the level is set.
    EXPECT_EQ(lines[0].level, "WARNING");
    EXPECT_EQ(lines[0].text,
              "constant flush is active! consider to turn it off if speed is an issue!");
    EXPECT_EQ(lines[1].text, "setting loglevel=INFO");

    // A folder that does not exist: no log file anywhere, and the program runs.
    const std::string missing = tmp.path() + "/no/such/folder/x.log";
    EXPECT_EQ(run({"-logfile", missing}).exitCode, 0);
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_FALSE(std::filesystem::exists(defaultLog()));
}

TEST_F(StartupTest, NoLogFileWithConsoleWritesDetailedLinesToStandardOutputOnly) {
    const auto r = run({"-nologfile", "-console"});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_FALSE(std::filesystem::exists(defaultLog()));
    // Console output is parsed with a text column of its own, where the file logs use the default
    // of ParseLog.
    const auto lines = kvtest::ParseLog(r.out, kvtest::kConsoleTextColumn);
    ASSERT_GE(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0].text, "setting loglevel=INFO");
    EXPECT_EQ(lines[1].text, "-----------------------logger started--------------------------");
    EXPECT_EQ(lines[2].text, "args: -nologfile -console ");
    EXPECT_EQ(lines[2].level, "INFO");
    // The console got the level INFO with the logger.
    for (const auto& l : lines) {
        EXPECT_NE(l.level, "DEBUG") << l.text;
    }
}

TEST_F(StartupTest, ExecutableNameIsLoweredAndLosesItsFirstExe) {
    const std::string bin = tmp.path() + "/bin";
    std::filesystem::create_directories(bin);
    // The log name comes from the file that is started, so the helper is copied under a telling
    // name. "Tool.EXE.exe" is lowered to "tool.exe.exe" and loses one ".exe", which leaves
    // "tool.exe" and the log "tool.exe_log.txt". Removing both would give "tool_log.txt".
    const std::string copy = bin + "/Tool.EXE.exe";
    std::filesystem::copy_file(kHelper, copy);
    // The copy must be executable for its owner, or it could not be started.
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    ASSERT_EQ(run({}, {}, copy).exitCode, 0);
    EXPECT_TRUE(std::filesystem::exists(logFolder() + "/tool.exe_log.txt"));
}

TEST_F(StartupTest, UncaughtExceptionIsLoggedWithStackTrace) {
    const auto r = run({}, {{"KV_HELPER_ACTION", "throw"}});
    // An exception that nobody catches ends in std::terminate. After the report the process must
    // still die by abort, so the parent sees a signal and not a normal exit.
    EXPECT_EQ(r.signal, SIGABRT);
    const auto lines = kvtest::ParseLog(kvtest::ReadFile(defaultLog()));
    const ptrdiff_t e = indexOf(lines, "EXCEPTION (global): boom (EFatalError)");
    ASSERT_GE(e, 0) << kvtest::ReadFile(defaultLog());
    EXPECT_EQ(lines[static_cast<size_t>(e)].level, "ERROR");
    // The heading and at least one frame must follow the report before they are read by index.
    ASSERT_GT(lines.size(), static_cast<size_t>(e) + 2);
    EXPECT_EQ(lines[static_cast<size_t>(e) + 1].text, "  Stack trace:");
    EXPECT_EQ(lines[static_cast<size_t>(e) + 2].text.rfind("  $", 0), 0u);
    // The frames lead back to the program's main.
    EXPECT_TRUE(std::any_of(lines.begin() + e, lines.end(), [](const LogLine& l) {
        // A frame line starts with two spaces and a dollar sign, and two more spaces separate the
        // address from the name. Looking for "  main" with these spaces avoids a match inside a
        // longer word.
        return l.text.rfind("  $", 0) == 0 && l.text.find("  main") != std::string::npos;
    }));
    // Reported once: the abort that follows is not a second report.
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const LogLine& l) { return l.text.rfind("EXCEPTION (global)", 0) == 0; }),
        1);
}

TEST_F(StartupTest, CrashIsLoggedWithStackTraceAndStillEndsTheProcess) {
    const auto r = run({}, {{"KV_HELPER_ACTION", "segv"}});
    // Logging the crash must not swallow it: the parent still has to see SIGSEGV as the cause of
    // death.
    EXPECT_EQ(r.signal, SIGSEGV);
    const auto lines = kvtest::ParseLog(kvtest::ReadFile(defaultLog()));
    // The address is printed with sixteen hex digits, so 0x10 becomes 0000000000000010. The
    // helper's "segv" action therefore has to touch exactly that address.
    const ptrdiff_t e = indexOf(
        lines, "EXCEPTION (global): Access violation at address 0000000000000010 (SIGSEGV)");
    ASSERT_GE(e, 0) << kvtest::ReadFile(defaultLog());
    ASSERT_GT(lines.size(), static_cast<size_t>(e) + 2);
    EXPECT_EQ(lines[static_cast<size_t>(e) + 1].text, "  Stack trace:");
    EXPECT_EQ(lines[static_cast<size_t>(e) + 2].text.rfind("  $", 0), 0u);
}

// ---- In-process parts -------------------------------------------------------------

TEST(OSVersion, ParsesTheKernelRelease) {
    const std::pair<const char*, const char*> cases[] = {
        {"6.1.0-18-amd64", "6.1.0"},
        {"5.15.133.1-microsoft-standard-WSL2", "5.15.133"},
        {"4.19", "4.19.0"},
        {"3.10.0", "3.10.0"},
        {"", "error"},
        {"linux", "error"},
        {"7", "error"},
    };
    for (const auto& [release, expected] : cases) {
        EXPECT_EQ(OSVersionFromRelease(release), expected) << release;
    }
    // The running kernel differs between machines, so only the form is checked: three parts, which
    // means two dots.
    const std::string own = GetOSVersionString();
    EXPECT_NE(own, "error");
    EXPECT_EQ(std::count(own.begin(), own.end(), '.'), 2);
}

TEST(ExceptionReports, DescribeAndRouteApplicationExceptions) {
    // make_exception_ptr lets an exception be described without a throw. The type follows the
    // message in brackets, and the standard type keeps its std:: prefix.
    EXPECT_EQ(DescribeException(std::make_exception_ptr(EFatalError("x"))), "x (EFatalError)");
    EXPECT_EQ(DescribeException(std::make_exception_ptr(std::runtime_error("y"))),
              "y (std::runtime_error)");
    // An int carries no message and a null pointer holds no exception, so both end in the same
    // fallback text.
    EXPECT_EQ(DescribeException(std::make_exception_ptr(42)), "Unknown");
    EXPECT_EQ(DescribeException(nullptr), "Unknown");

    kvtest::TLogCapture capture;
    // The installation line is logged at INFO, so a stricter level left by another test would hide
    // it.
    globalLogger().SetLogLevel(TLogLevel::INFO);

    // The handler belongs to the whole process, so the test first clears whatever an earlier one
    // installed. Otherwise the first install below might already count as a repeat and log
    // nothing.
    ResetApplicationExceptionHandler();
    EXPECT_TRUE(ApplicationShowsExceptionDialogs());
    installExceptionHandler(globalLogger());
    installExceptionHandler(globalLogger());
    EXPECT_FALSE(ApplicationShowsExceptionDialogs());
    std::vector<std::string> lines = capture.sink().Texts();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "TLogger.installExceptionHandler (exceptions not catched are routed to "
                         "logger now)"),
              1)
        << "installed at most once";

    // Removes the installation line, so that the report starts at index 0.
    capture.sink().Clear();
    // Nothing is thrown here, yet the report must come with a stack trace. It is marked "(app)",
    // where an uncaught exception is marked "(global)".
    ApplicationExceptionHandler(std::make_exception_ptr(EReadError("disk gone")));
    lines = capture.sink().Texts();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "EXCEPTION (app): disk gone (EReadError)");
    EXPECT_EQ(lines[1], "  Stack trace:");
    EXPECT_EQ(lines[2].rfind("  $", 0), 0u);

    ResetApplicationExceptionHandler();
}

TEST(ExceptionReports, StackFrameText) {
    // A frame in a shared library is named; an address nothing covers is
    // the address alone.
    const std::string named = FormatStackFrame(reinterpret_cast<const void*>(&::malloc));
    EXPECT_EQ(named.rfind("  $", 0), 0u);
    // Two spaces, the dollar sign and sixteen digits take 19 characters, so the separator before
    // the name is at 19 and 20. The size check keeps substr from throwing on a shorter text.
    EXPECT_EQ(named.size() > 19 ? named.substr(19, 2) : "", "  ") << named;
    EXPECT_EQ(FormatStackFrame(reinterpret_cast<const void*>(static_cast<uintptr_t>(0x10))),
              "  $0000000000000010");
}

TEST(InitLoggerInProcess, WithoutAnySinkTheLoggerStillEndsAtInfo) {
    kvtest::TTempDir tmp;
    const char* oldHome = std::getenv("HOME");
    // Copied at once, because setenv may invalidate the text that getenv points to.
    const std::string savedHome = oldHome ? oldHome : "";
    ::setenv("HOME", tmp.path().c_str(), 1);
    // Has to come after the change of HOME, so that the log path below is built from the temporary
    // folder.
    ResetGlobalOSVars();
    // "-nologfile" prevents the file sink, and "-log" stands last without a value, so it is
    // ignored and the level stays at INFO.
    SetCommandLine({"/x/Prog", "-nologfile", "-log"});

    InitLogger(false);
    EXPECT_EQ(globalLogger().level(), TLogLevel::INFO);
    EXPECT_EQ(globalLogger().FindSinkByClassName("TTextFileLogSink"), nullptr);
    // The name comes from the running binary and not from "/x/Prog" in the command line.
    // LogFileName() gives the full path even though no file is opened.
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    EXPECT_EQ(LogFileName(), tmp.path() + "/.local/state/kestralvinox/" + exe + "_log.txt");
    // Finalizing has to undo the start-up: the name is cleared and the level goes back to NONE.
    FinalizeLoggingModule();
    EXPECT_EQ(LogFileName(), "");
    EXPECT_EQ(globalLogger().level(), TLogLevel::NONE);

    ResetCommandLine();
    ResetGlobalOSVars();
    ::setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace test_logstartup
