// The launchers against fake programs on PATH that write down the arguments
// they got, and the process search and termination on a child of ours.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation_gui/launchers.h"
#include "foundation_gui/support_logcapture.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Runs the launchers against small shell scripts in a temporary folder at the front of PATH, so
// programs are really looked up and started while nothing opens on the desktop. Each fake writes
// its arguments to a file under the same root, and the test reads them back as a vector to see
// where one argument ends and the next begins. Later tests start the real sh and a copy of sleep
// to check exit statuses, the collection of ended children and termination by pid. PATH and the
// log capture are shared by the whole process, so SetUp prepares both before each test.
class Launchers : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the name it chose over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/kvlaunchXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        bin_ = root_ / "bin";
        fs::create_directories(bin_);
        oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        // The fake folder comes first so that its xdg-open wins over an installed one; the old
        // PATH stays behind it because sh must still be found.
        setenv("PATH", (bin_.string() + ":" + oldPath_).c_str(), 1);
        test::LogCapture::instance().clear();
    }
    void TearDown() override {
        setenv("PATH", oldPath_.c_str(), 1);
        fs::remove_all(root_);
    }

    // A program on PATH that writes its arguments, each ended by a zero byte,
    // to <root>/<name>.args.
    void fakeProgram(const std::string& name) {
        const fs::path script = bin_ / name;
        // The script writes to a .tmp file and renames it when complete, so argsOf, which polls
        // for the final name, cannot read half a list. mv is called by its full path because some
        // tests leave only the fake folder on PATH.
        std::ofstream(script) << "#!/bin/sh\n"
                                 "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \""
                              << (root_ / (name + ".args")).string() << ".tmp\"\n"
                              << "/bin/mv \"" << (root_ / (name + ".args")).string() << ".tmp\" \""
                              << (root_ / (name + ".args")).string() << "\"\n";
        fs::permissions(script, fs::perms::owner_all);
    }
    // Looks once and does not wait, unlike argsOf.
    bool ran(const std::string& name) const { return fs::exists(root_ / (name + ".args")); }
    // The arguments the fake got; waits for a child started without waiting.
    std::vector<std::string> argsOf(const std::string& name) const {
        const fs::path file = root_ / (name + ".args");
        // Gives up after 1000 waits of 10 ms, about ten seconds; a file that never came then reads
        // as an empty vector and fails the comparison instead of hanging the test.
        for (int i = 0; i < 1000 && !fs::exists(file); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::ifstream in(file, std::ios::binary);
        std::vector<std::string> args;
        std::string arg;
        // Splitting at the zero byte keeps spaces, quotes and newlines inside an argument, and an
        // empty argument still counts as one element.
        while (std::getline(in, arg, '\0')) {
            args.push_back(arg);
        }
        return args;
    }

    fs::path root_;
    fs::path bin_;
    std::string oldPath_;
};

TEST_F(Launchers, OpenDocumentHandsTheNameOverAsOneArgument) {
    fakeProgram("xdg-open");
    // A leading dash, both kinds of quotes, a semicolon and a command substitution: a shell on the
    // way would split or run parts of this, so getting it back as one element shows that none
    // interpreted it.
    const std::string name = "-x it's a \"quoted\" name; $(rm -rf x).txt";
    EXPECT_TRUE(OpenDocument(name, false));
    EXPECT_EQ(argsOf("xdg-open"), std::vector<std::string>{name});
}

TEST_F(Launchers, OpenImageAndFolderUseTheOpener) {
    fakeProgram("xdg-open");
    EXPECT_TRUE(OpenContainingFolder("/home/anna/Documents/report.txt"));
    EXPECT_EQ(argsOf("xdg-open"), std::vector<std::string>{"/home/anna/Documents/"});
    // Without this, argsOf would return at once with the arguments of the previous call.
    fs::remove(root_ / "xdg-open.args");
    EXPECT_TRUE(OpenImage("/media/card/DCIM/img 1.jpg", false));
    EXPECT_EQ(argsOf("xdg-open"), std::vector<std::string>{"/media/card/DCIM/img 1.jpg"});
}

TEST_F(Launchers, WebAddresses) {
    fakeProgram("xdg-open");
    EXPECT_FALSE(Launchwebbrowser("", false));
    EXPECT_TRUE(test::LogCapture::instance().contains("Launchwebbrowser: URL is empty!"));
    EXPECT_FALSE(ran("xdg-open"));

    // In an http address the backslashes become slashes and the space stays within the single
    // argument; the quotes appear only in the log line.
    EXPECT_TRUE(Launchwebbrowser("http://example.org\\help\\bad blocks.html", false));
    EXPECT_EQ(argsOf("xdg-open"),
              std::vector<std::string>{"http://example.org/help/bad blocks.html"});
    EXPECT_TRUE(test::LogCapture::instance().contains(
        "executing: xdg-open \"http://example.org/help/bad blocks.html\""));

    fs::remove(root_ / "xdg-open.args");
    // A file address keeps its backslashes.
    EXPECT_TRUE(Launchwebbrowser("file:///C:\\help\\index.html", false));
    EXPECT_EQ(argsOf("xdg-open"), std::vector<std::string>{"file:///C:\\help\\index.html"});
}

TEST_F(Launchers, MissingOpener) {
    // Only the fake folder on PATH, without an opener.
    setenv("PATH", bin_.string().c_str(), 1);
    // The two report a missing opener differently: OpenDocument throws, Launchwebbrowser catches
    // the failure and returns false.
    EXPECT_THROW(OpenDocument("/tmp/x", false), EProcessError);
    EXPECT_FALSE(Launchwebbrowser("http://example.org", false));
}

TEST_F(Launchers, PlayMediaPrefersAPlayer) {
    fakeProgram("xdg-open");
    fakeProgram("mplayer");
    EXPECT_TRUE(PlayMedia("/tmp/my song's \"best\".mp3", false));
    EXPECT_EQ(argsOf("mplayer"), std::vector<std::string>{"/tmp/my song's \"best\".mp3"});
    fs::remove(root_ / "mplayer.args");
    // A name the player would take for an option.
    EXPECT_TRUE(PlayMedia("-v clip.avi", false));
    // The "./" in front still names the same relative file but no longer starts with a dash.
    EXPECT_EQ(argsOf("mplayer"), std::vector<std::string>{"./-v clip.avi"});
    EXPECT_FALSE(ran("xdg-open"));
}

TEST_F(Launchers, PlayMediaWithoutPlayerOpensTheFile) {
    fakeProgram("xdg-open");
    // Keeps a player installed on the machine from being found before the fallback is reached.
    setenv("PATH", bin_.string().c_str(), 1);
    EXPECT_TRUE(PlayMedia("/tmp/a b.wav", false));
    EXPECT_EQ(argsOf("xdg-open"), std::vector<std::string>{"/tmp/a b.wav"});
}

TEST(SplitCommandLine, QuotesGroupAndAreRemoved) {
    struct Case {
        const char* line;
        std::vector<std::string> args;
    };
    // Quotes group without ending the argument, so a"b c"d gives the one argument "ab cd"; the
    // other kind of quote inside a pair is plain text, '' yields an empty argument, and an
    // unterminated quote runs to the end of the line.
    const Case cases[] = {
        {"", {}},
        {"  ", {}},
        {"vnc -viewonly host", {"vnc", "-viewonly", "host"}},
        {"  a   b  ", {"a", "b"}},
        {"\"/Applications/My Tool/run\" 'x y' z", {"/Applications/My Tool/run", "x y", "z"}},
        {"a\"b c\"d", {"ab cd"}},
        {"say \"it's\" ''", {"say", "it's", ""}},
        {"open 'unterminated quote", {"open", "unterminated quote"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
    }
}

TEST_F(Launchers, RunCommandLineGivesTheExitStatus) {
    EXPECT_EQ(RunCommandLine("sh -c \"exit 3\"", false), 3);
    // The shell kills itself, so there is no exit code to report and -1 stands for the end by a
    // signal.
    EXPECT_EQ(RunCommandLine("sh -c 'kill -9 $$'", false), -1);
    EXPECT_THROW(RunCommandLine("kv-no-such-program --x", false), EProcessError);

    std::unique_ptr<TProcessHandle> process;
    EXPECT_EQ(RunCommandLineProcess("sh -c 'exit 7'", false, process), 7);
    ASSERT_NE(process, nullptr);
    EXPECT_FALSE(process->running());

    test::LogCapture::instance().clear();
    // Here a failed start is logged and returned as -1 instead of thrown. The handle still holds
    // the process of the previous call, so the null check below shows that it is cleared.
    EXPECT_EQ(RunCommandLineProcess("kv-no-such-program", true, process), -1);
    EXPECT_EQ(process, nullptr);
    EXPECT_FALSE(test::LogCapture::instance().lines().empty());
}

TEST_F(Launchers, ChildrenStartedWithoutWaitingLeaveNoZombie) {
    std::vector<pid_t> pids;
    for (int i = 0; i < 5; ++i) {
        std::unique_ptr<TProcessHandle> process;
        RunCommandLineProcess("sh -c \"sleep 0.2\"", true, process);
        ASSERT_NE(process, nullptr);
        // The pid is noted now because the handle is destroyed at the end of each round, while its
        // child is still sleeping.
        pids.push_back(process->pid());
    }
    // Each handle is gone; the children end by themselves and are collected.
    for (const pid_t pid : pids) {
        // An ended child keeps its /proc entry until its parent collects it, so the entry's
        // disappearance is the proof that no zombie is left.
        const std::string proc = "/proc/" + std::to_string(pid);
        for (int i = 0; i < 1000 && fs::exists(proc); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_FALSE(fs::exists(proc)) << "child " << pid << " not collected";
    }
}

TEST_F(Launchers, FindsAndEndsAProcessOfTheUser) {
    // A program with a name nobody else runs.
    const fs::path sleeper = bin_ / "kvSleeper42";
    // Copying sleep under another name gives the process that name, so the search cannot hit an
    // unrelated sleep.
    fs::copy_file("/bin/sleep", sleeper);
    fs::permissions(sleeper, fs::perms::owner_all);
    std::unique_ptr<TProcessHandle> process;
    RunCommandLineProcess(sleeper.string() + " 60", true, process);
    ASSERT_NE(process, nullptr);

    int32_t pid = 0;
    std::string name;
    bool found = false;
    // The child needs a moment before its program shows.
    for (int i = 0; i < 500 && !found; ++i) {
        // Differs in case from the program's name and is only a part of it, so both the case-blind
        // and the partial match are needed to find it.
        found = isSimiliarProcessRunning("SLEEPER42", pid, name);
        if (!found) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(pid, process->pid());
    EXPECT_EQ(name, "kvSleeper42");
    EXPECT_TRUE(test::LogCapture::instance().contains(
        "isSimiliarProcessRunning: similiar process kvSleeper42 found (searchStr=sleeper42); pid=" +
        std::to_string(pid)));

    EXPECT_TRUE(TerminateProcessByPID(pid));
    // Waits for the end first, as the search below could otherwise still find the process.
    EXPECT_TRUE(process->waitFor(30));
    EXPECT_EQ(process->exitStatus(), -1);  // ended by the signal
    EXPECT_FALSE(isSimiliarProcessRunning("SLEEPER42", pid, name));
    // A search without a hit resets the pid, so the old one is not left for a caller to signal.
    EXPECT_EQ(pid, 0);
    EXPECT_TRUE(test::LogCapture::instance().contains(
        "isSimiliarProcessRunning: similiar process sleeper42 not found"));
}

TEST(TerminateProcessByPID, RefusesProcessGroupIds) {
    // For kill, 0 means the caller's own process group and -1 every process it may signal, so
    // neither may get through.
    EXPECT_FALSE(TerminateProcessByPID(0));
    EXPECT_FALSE(TerminateProcessByPID(-1));
}

}  // namespace
}  // namespace kv
