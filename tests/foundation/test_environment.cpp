/*
 * Checks how the program finds its folders, expands %name% macros, builds its data folders and
 * reads its command line. The in-process tests redirect HOME and the temporary folder variables
 * into a scratch folder and reset the process-wide values around each test, since InitGlobalOSVars
 * and the folder templates keep global state. The installed-program tests copy a helper executable
 * into a folder tree of its own and run it as a child process. Their results are read from its
 * output, its log file and what it leaves on disk.
 */
#include "foundation/environment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>

#include "foundation/cmdline.h"
#include "foundation/logging.h"
#include "startup_helper_run.h"
#include "support/logcapture.h"

using namespace kv;
namespace fs = std::filesystem;

namespace {

const std::string kHelper = KV_STARTUP_HELPER;

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            // Copied into a string before the variable is changed, because setenv may invalidate
            // the pointer that getenv returned.
            old_ = old;
        }
        set(value);
    }
    ~ScopedEnv() { set(old_); }

private:
    void set(const std::optional<std::string>& v) {
        if (v) {
            ::setenv(name_, v->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    const char* name_;
    std::optional<std::string> old_;
};

// Asks the kernel for the running executable, which does not depend on argument 0 or the current
// folder.
std::string ownExeDir() {
    return fs::read_symlink("/proc/self/exe").parent_path().string();
}

std::string ownExeNameOnly() {
    return fs::read_symlink("/proc/self/exe").stem().string();
}

// Gives each test a private home and temporary root and a fresh set of global values. The members
// initialise in declaration order: tmp must come first, because home() and tempRoot() build on its
// path, and the environment objects after it are undone before the scratch folder goes.
class EnvironmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home());
        fs::create_directories(tempRoot());
        ResetGlobalOSVars();
        ResetDataWritePathTemplates();
        capture_ = std::make_unique<kvtest::TLogCapture>();
        globalLogger().SetLogLevel(TLogLevel::INFO);
        // Drops whatever the set-up itself logged, so that tests can count their lines from zero.
        capture_->sink().Clear();
    }
    void TearDown() override {
        // Also removes the run's private temporary folder, and has to do so while the scratch
        // folder around it still exists.
        ResetGlobalOSVars();
        ResetDataWritePathTemplates();
        capture_.reset();
        ResetCommandLine();
        SetLocaleSource({});
    }

    std::string home() const { return tmp.path() + "/home/anna"; }
    std::string tempRoot() const { return tmp.path() + "/tmp"; }

    // Filters the captured lines by level and keeps their order, which lets tests address messages
    // by index.
    std::vector<std::string> texts(TLogLevel level) const {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            if (l.first == level) {
                out.push_back(l.second);
            }
        }
        return out;
    }

    kvtest::TTempDir tmp;
    ScopedEnv homeEnv{"HOME", home()};
    ScopedEnv tempEnv{"TEMP", std::nullopt};
    ScopedEnv tmpEnv{"TMP", std::nullopt};
    ScopedEnv tmpdirEnv{"TMPDIR", tempRoot()};
    ScopedEnv xdgEnv{"XDG_CONFIG_HOME", std::nullopt};
    std::unique_ptr<kvtest::TLogCapture> capture_;
    // What reached the global logger since the last clear.
    std::vector<std::pair<TLogLevel, std::string>> lines() const {
        return capture_->sink().Lines();
    }
};

}  // namespace

// Macro names must match in case, unknown ones stay as written, and each occurrence is replaced.
// Backslashes in the text turn into slashes first, so "C:\x\%exedir%" starts with "C:/x/".
TEST_F(EnvironmentTest, MacrosExpandCaseSensitivelyAfterBackslashesBecomeSlashes) {
    InitGlobalOSVars(false);
    const struct {
        const char* text;
        std::string expected;
    } cases[] = {
        {"%homedir%/Library/%appid%/", home() + "/Library/kestralvinox/"},
        {"%homedir%/x/%appid%/", home() + "/x/kestralvinox/"},
        {"%HOMEDIR%", "%HOMEDIR%"},
        {"%unknown%/%homedir%", "%unknown%/" + home()},
        {"C:\\x\\%exedir%", "C:/x/" + ownExeDir()},
        {"%executiondir%|%appPath%|%binarypath%",
         ownExeDir() + "|" + ownExeDir() + "|" + ownExeDir()},
        {"%binarynameonly%", ownExeNameOnly()},
        {"%desktopdir%", home() + "/Desktop"},
        {"%globalAppConfigDir%", "/etc/" + ownExeNameOnly()},
        {"%userAppConfigDir%", home() + "/.config/" + ownExeNameOnly()},
        {"%homedir%%homedir%", home() + home()},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReplaceCmdLineVariablesUTF8(c.text), c.expected) << c.text;
    }
    const auto& v = GlobalOSVars();
    EXPECT_EQ(ReplaceCmdLineVariablesUTF8("%exevol%"), v.exeVol);
    EXPECT_EQ(ReplaceCmdLineVariablesUTF8("%date% %time%|%datetime%"),
              v.dateStr + " " + v.timeStr + "|" + v.dateTimeStr);
    // The date has unpadded day and month and a two-digit year; the time is padded and joined with
    // underscores.
    EXPECT_TRUE(std::regex_match(v.dateStr, std::regex(R"(\d{1,2}-\d{1,2}-\d\d)"))) << v.dateStr;
    EXPECT_TRUE(std::regex_match(v.timeStr, std::regex(R"(\d\d_\d\d_\d\d)"))) << v.timeStr;
    EXPECT_EQ(v.dateTimeStr, v.dateStr + "_" + v.timeStr);
    EXPECT_TRUE(v.windir.empty() && v.systemroot.empty());
}

// Macros are replaced one after another in a fixed order, each over the whole text so far. An
// inserted value is thus seen by the later steps only: here "%homedir%" first yields
// "/h/%appid%/%exedir%", and then just the "%appid%" in it is replaced. Changing the order of the
// steps changes such results.
TEST_F(EnvironmentTest, ValuesHoldingMacrosExpandOnlyThroughLaterSteps) {
    ScopedEnv odd("HOME", "/h/%appid%/%exedir%");
    InitGlobalOSVars(false);
    // "%appid%" comes after "%homedir%" and is expanded; "%exedir%" comes
    // before it and stays.
    EXPECT_EQ(ReplaceCmdLineVariablesUTF8("%homedir%"), "/h/kestralvinox/%exedir%");
}

TEST_F(EnvironmentTest, ConfigurationFolderAndLocale) {
    // The two trailing slashes must shrink to the single one before the program name.
    ScopedEnv xdg("XDG_CONFIG_HOME", tmp.path() + "/cfg//");
    SetLocaleSource([] { return std::string("de"); });
    InitGlobalOSVars(false);
    EXPECT_EQ(GlobalOSVars().userAppConfigDir, tmp.path() + "/cfg/" + ownExeNameOnly());
    EXPECT_EQ(ReplaceCmdLineVariablesUTF8("%locale%-%langcodeISO639%"), "de-de");
}

TEST_F(EnvironmentTest, InitGlobalOSVarsLogsItsResultsOnlyWhenAsked) {
    InitGlobalOSVars(false);
    EXPECT_TRUE(lines().empty());
    InitGlobalOSVars(true);
    const auto info = texts(TLogLevel::INFO);
    // The checks below index up to 8, so any other count has to stop the test.
    ASSERT_EQ(info.size(), 9u);
    const auto& v = GlobalOSVars();
    EXPECT_EQ(info[0], "InitGlobalOSVars: appID=kestralvinox, dateStr=" + v.dateStr +
                           ", timeStr=" + v.timeStr + ", dateTimeStr=" + v.dateTimeStr);
    EXPECT_EQ(info[1], "userTempDir=" + v.userTempDir + ", globalTempDir=" + v.userTempDir);
    EXPECT_EQ(info[3], "homeDir=" + home() + ", desktopDir=" + home() + "/Desktop");
    EXPECT_EQ(info[4], "exeDir=" + ownExeDir() + ", exeVol=" + v.exeVol);
    EXPECT_EQ(info[5], "windir=, systemroot=");
    EXPECT_EQ(info[7], "appPath=" + ownExeDir());
    EXPECT_EQ(info[8], "locale=");
}

TEST_F(EnvironmentTest, TemporaryFolderIsPrivateToTheRun) {
    {
        ScopedEnv first("TMP", tmp.path() + "/tmp2/");
        // An empty TEMP counts as not set, so the search moves on to TMP.
        ScopedEnv empty("TEMP", "");
        fs::create_directories(tmp.path() + "/tmp2");
        InitGlobalOSVars(false);
        // A copy, not a reference: the path is needed again after ResetGlobalOSVars has cleared
        // the global values.
        const std::string dir = GlobalOSVars().userTempDir;
        EXPECT_EQ(fs::path(dir).parent_path().string(), tmp.path() + "/tmp2");
        EXPECT_EQ(fs::path(dir).filename().string().rfind("kestralvinox-", 0), 0u) << dir;
        EXPECT_EQ(kvtest::FileMode(dir), 0700u);
        EXPECT_EQ(GlobalOSVars().globalTempDir, dir);

        // A second initialisation keeps the same folder.
        InitGlobalOSVars(false);
        // Paths handed out earlier must stay valid, so a repeated initialisation may not create a
        // second folder.
        EXPECT_EQ(GlobalOSVars().userTempDir, dir);

        const std::string data = GetAllowedDataWritePath(TDataWritePathType::dwptTempData);
        EXPECT_EQ(data, dir + "/kestralvinox/");
        EXPECT_EQ(kvtest::FileMode(data), 0700u);
        ResetGlobalOSVars();
        EXPECT_FALSE(fs::exists(dir)) << "removed with everything in it";
    }
    // Without TEMP and TMP, TMPDIR decides.
    InitGlobalOSVars(false);
    EXPECT_EQ(fs::path(GlobalOSVars().userTempDir).parent_path().string(), tempRoot());
}

TEST_F(EnvironmentTest, HomeFolderFallsBackToTheAccount) {
    ScopedEnv noHome("HOME", std::nullopt);
    const std::string h = GetHomeDir();
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(h.back(), '/');
    // A lone "/" is what an empty home would become once the trailing delimiter is added.
    EXPECT_NE(h, "/") << "the account's home, not an empty value";
}

TEST_F(EnvironmentTest, DataFoldersAreBuiltFromTemplatesAndCreatedPrivately) {
    // Called before InitGlobalOSVars: the values are computed silently.
    ASSERT_TRUE(GlobalOSVars().exeDir.empty());
    EXPECT_EQ(GetAllowedDataWritePath(TDataWritePathType::dwptSave), home() + "/");
    EXPECT_EQ(GlobalOSVars().exeDir, ownExeDir());
    // Exactly one line is expected, which also shows that the implied initialisation logged
    // nothing.
    EXPECT_EQ(texts(TLogLevel::INFO),
              (std::vector<std::string>{
                  "GetAllowedDataWritePath: forType=dwptSave, result=" + home() + "/"}))
        << "the home folder exists, so nothing is created";

    capture_->sink().Clear();
    const std::string logs = GetAllowedDataWritePath(TDataWritePathType::dwptLogging);
    EXPECT_EQ(logs, home() + "/.local/state/kestralvinox/");
    EXPECT_EQ(
        texts(TLogLevel::INFO),
        (std::vector<std::string>{"GetAllowedDataWritePath: forType=dwptLogging, result=" + logs,
                                  "GetAllowedDataWritePath: dir created. Result=1"}));
    // The call creates three missing levels, and each must be closed to other users, not just the
    // innermost.
    for (const auto& f : {logs, home() + "/.local/state", home() + "/.local"}) {
        EXPECT_EQ(kvtest::FileMode(f), 0700u) << f;
    }

    struct {
        TDataWritePathType kind;
        std::string expected;
    } defaults[] = {
        {TDataWritePathType::dwptUserConfig, home() + "/.config/" + ownExeNameOnly() + "/"},
        {TDataWritePathType::dwptSessionData, home() + "/.local/share/kestralvinox/"},
        {TDataWritePathType::dwptDatabase, home() + "/.local/share/kestralvinox/db/"},
    };
    for (const auto& d : defaults) {
        EXPECT_EQ(GetAllowedDataWritePath(d.kind), d.expected);
        EXPECT_TRUE(fs::is_directory(d.expected)) << d.expected;
    }

    // The configuration moves a folder through the table; backslashes count
    // as delimiters and a trailing one is added.
    DataWritePathTemplates()[static_cast<int>(TDataWritePathType::dwptSave)].native =
        "%homedir%\\saved\\%appid%";
    EXPECT_EQ(GetAllowedDataWritePath(TDataWritePathType::dwptSave),
              home() + "/saved/kestralvinox/");

    // A folder that cannot be created still gives its path.
    capture_->sink().Clear();
    // Folders cannot be made under /proc, even by root, so creation fails on any account. The
    // caller gets the path all the same, and the failure shows only as Result=0 in the log.
    DataWritePathTemplates()[static_cast<int>(TDataWritePathType::dwptSave)].native =
        "/proc/kv-no-such/x";
    EXPECT_EQ(GetAllowedDataWritePath(TDataWritePathType::dwptSave), "/proc/kv-no-such/x/");
    EXPECT_EQ(texts(TLogLevel::INFO).back(), "GetAllowedDataWritePath: dir created. Result=0");

    EXPECT_STREQ(DataWritePathTypeName(TDataWritePathType::dwptTempData), "dwptTempData");
    EXPECT_EQ(DataWritePathKey(TDataWritePathType::dwptLogging), "dwptLogging_Linux");
    EXPECT_EQ(DataWritePathWinKey(TDataWritePathType::dwptLogging), "dwptLogging_Win");
}

TEST(CommandLine, ParamExistsIgnoresAsciiCaseOfArgumentsOneToN) {
    SetCommandLine({"-chooselang", "-ChooseLang", "--chooselang"});
    EXPECT_TRUE(ParamExists("-chooselang"));
    EXPECT_TRUE(ParamExists("-CHOOSELANG"));
    // Argument 0 would match exactly but is skipped. The other two differ by an extra dash and an
    // extra letter, so the test also requires whole arguments to match, not a part of them.
    SetCommandLine({"-chooselang", "--chooselang", "-chooselangx"});
    EXPECT_FALSE(ParamExists("-chooselang")) << "argument 0 is the program, not an option";
    EXPECT_FALSE(ParamExistsExact("-ChooseLang"));
    SetCommandLine({"prog", "-\xC3\x84"});
    // The two UTF-8 letters end in 0x84 and 0xA4, which differ by 0x20 just as ASCII upper and
    // lower case do, so folding each byte blindly would make them equal.
    EXPECT_FALSE(ParamExists("-\xC3\xA4")) << "only A to Z are folded";
    EXPECT_EQ(ParamCount(), 1);
    EXPECT_EQ(ParamStr(0), "prog");
    // An index past the last argument gives an empty string, not an error.
    EXPECT_EQ(ParamStr(2), "");
    ResetCommandLine();
    EXPECT_EQ(ParamCount(), 0);
    // Since missing arguments read as empty, a search for an empty string must still not succeed.
    EXPECT_FALSE(ParamExists(""));
}

TEST(PathDelimiters, SlashOrBackslashOrNothing) {
    EXPECT_EQ(SetPathDelimiters("a\\b/c", '/'), "a/b/c");
    EXPECT_EQ(SetPathDelimiters("a\\b/c", '\\'), "a\\b\\c");
    // A delimiter other than the two slashes leaves the text unchanged.
    EXPECT_EQ(SetPathDelimiters("a\\b/c", ':'), "a\\b/c");
}

// ---- An installed copy of a program ---------------------------------------------

namespace {

// Builds root/bin, root/home and root/tmp and runs a copy of the helper as root/bin/kvtool, so the
// folder and name the program finds for itself are known in advance. Its log file goes under
// root/home and is named after the copy.
class InstalledProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The child sees its path with symbolic links resolved. Without canonical() the
        // comparisons would fail where the temporary folder is reached through a link.
        root = fs::canonical(tmp.path()).string() + "/inst";
        fs::create_directories(root + "/bin");
        fs::create_directories(root + "/home");
        fs::create_directories(root + "/tmp");
        program = root + "/bin/kvtool";
        fs::copy_file(kHelper, program);
        fs::permissions(program, fs::perms::owner_all);
    }

    kvtest::HelperResult run(std::map<std::string, std::string> env,
                             const std::string& argv0 = {}) {
        // Set after the caller's entries, so that no test can send the child to the real home or
        // temporary folder.
        env["HOME"] = root + "/home";
        env["TMPDIR"] = root + "/tmp";
        return kvtest::RunHelper(program, {}, env, argv0);
    }

    // The request has the form name|extension|folder. The helper ends its answer with a newline,
    // which is cut off, so a resource that is not found comes back as an empty string.
    std::string resource(const std::string& request, const std::string& argv0 = {}) {
        auto r = run({{"KV_HELPER_ACTION", "resource"}, {"KV_HELPER_RESOURCE", request}}, argv0);
        EXPECT_EQ(r.exitCode, 0);
        if (!r.out.empty() && r.out.back() == '\n') {
            r.out.pop_back();
        }
        return r.out;
    }

    std::vector<kvtest::LogLine> log() const {
        return kvtest::ParseLog(
            kvtest::ReadFile(root + "/home/.local/state/kestralvinox/kvtool_log.txt"));
    }

    static void touch(const std::string& path) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << "x";
    }

    kvtest::TTempDir tmp;
    std::string root;
    std::string program;
};

}  // namespace

TEST_F(InstalledProgramTest, FoldersFollowTheExecutable) {
    const auto r = run(
        {{"KV_HELPER_ACTION", "expand"},
         {"KV_HELPER_TEXT", "%executiondir%|%exevol%|%binaryname%|%binarynameonly%|%appPath%"}});
    ASSERT_EQ(r.exitCode, 0);
    // The volume is the execution folder up to its third "/".
    const std::string bin = root + "/bin";
    // Position 0 holds the first "/", the inner search finds the second and the outer one the
    // third. For "/tmp/x/inst/bin" they are at 0, 4 and 6, so the volume is "/tmp/x".
    const auto third = bin.find('/', bin.find('/', 1) + 1);
    ASSERT_NE(third, std::string::npos);
    EXPECT_EQ(r.out, bin + "|" + bin.substr(0, third) + "|kvtool|kvtool|" + bin + "\n");

    const auto lines = log();
    const auto has = [&](const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const kvtest::LogLine& l) { return l.text == text; });
    };
    EXPECT_TRUE(has("Executable        : " + bin + "/kvtool"));
    EXPECT_TRUE(has("Executable dir    : " + bin + "/"));
}

TEST_F(InstalledProgramTest, ResourcesBesideTheExecutableWinOverTheInstalledOnes) {
    const std::string beside = root + "/bin/images/mainicon.ico";
    const std::string installed = root + "/share/kestralvinox/images/mainicon.ico";
    touch(beside);
    touch(installed);
    EXPECT_EQ(resource("mainicon|ico|images"), beside);
    // Started through PATH, argument 0 is a bare name: still found.
    EXPECT_EQ(resource("mainicon|ico|images", "kvtool"), beside);

    // With the copy beside the program gone, the same request must fall through to the one under
    // share.
    fs::remove(beside);
    EXPECT_EQ(resource("mainicon|ico|images"), installed);

    // Without an extension the bare name is looked for.
    touch(root + "/share/kestralvinox/tools/mplayer");
    EXPECT_EQ(resource("mplayer||tools"), root + "/share/kestralvinox/tools/mplayer");

    EXPECT_EQ(resource("missing|lif|lang"), "");
    const auto lines = log();
    std::vector<std::string> errors;
    for (const auto& l : lines) {
        if (l.level == "ERROR") {
            errors.push_back(l.text);
        }
    }
    // One failed lookup logs one error naming both places in the order tried; the blank at the end
    // belongs to the message.
    EXPECT_EQ(errors, (std::vector<std::string>{"Cannot find resource (missing, lif, lang) at: " +
                                                root + "/bin/lang/missing.lif or: " + root +
                                                "/share/kestralvinox/lang/missing.lif "}));
}

TEST_F(InstalledProgramTest, PrivateTemporaryFolderIsRemovedAtExit) {
    const auto r = run({{"KV_HELPER_ACTION", "tempdir"}});
    ASSERT_EQ(r.exitCode, 0);
    // The helper prints the folder, a blank and its mode. The mode is read while the child still
    // runs, because the folder is gone by the time its output gets here.
    const auto blank = r.out.find(' ');
    ASSERT_NE(blank, std::string::npos) << r.out;
    const std::string dir = r.out.substr(0, blank);
    EXPECT_EQ(fs::path(dir).parent_path().string(), root + "/tmp");
    EXPECT_EQ(r.out.substr(blank + 1), "700\n");
    EXPECT_FALSE(fs::exists(dir));
}
