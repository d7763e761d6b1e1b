/*
 * Tests the logger and its file, console and callback sinks: the line layout, level filtering,
 * throttling, reopening, threads and the cleaning of message text. The fixture gives each test its
 * own folder and a reset global logger. Most tests build a TLogger, hand it sinks, log, and then
 * compare what arrived. File contents go through ReadLines and Bodies, which drop the time and
 * thread columns that change from run to run, while Captured collects what a callback sink
 * receives. A file is read only after a flush, after the logger is gone, or under constant flush,
 * since lines may otherwise still be buffered.
 */
#include "foundation/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/format.h"
#include "foundation/generalutils.h"

using namespace kv;
using ::testing::ElementsAre;

namespace {

// Time, thread and level take the first 20 + 10 characters of a head line.
constexpr size_t kLevelColumn = 20;

bool IsDigit(char c) {
    // Compares plain ASCII, so it ignores the locale and takes any char value, which std::isdigit
    // does not for negative ones.
    return c >= '0' && c <= '9';
}

// "hh:mm:ss  TTTTTTTT  LEVEL   : " at the start: two-digit time fields, the
// thread in eight upper-case hex digits, a level name padded to eight. Checked
// a character at a time: a regex per line (its matcher allocates for each
// call) took most of the time of the tests that read long logs.
bool IsHeadLine(const std::string& line) {
    static const char* const kLevels[] = {"REPORT  ", "ERROR   ", "WARNING ",
                                          "INFO    ", "DEBUG   ", "DEBUG2  "};
    // Twenty characters of time and thread plus ten of level and ": " make 30. Checking this first
    // keeps all the fixed positions below inside the line.
    if (line.size() < kLevelColumn + 10) {
        return false;
    }
    for (const size_t i : {0, 1, 3, 4, 6, 7}) {
        if (!IsDigit(line[i])) {
            return false;
        }
    }
    for (size_t i = 10; i < 18; ++i) {
        if (!IsDigit(line[i]) && (line[i] < 'A' || line[i] > 'F')) {
            return false;
        }
    }
    // Colons stand at 2 and 5, and two spaces close the time at 8 and the thread at 18. The level
    // fills 20 to 27, so ": " must be at 28.
    if (line[2] != ':' || line[5] != ':' || line.compare(8, 2, "  ") != 0 ||
        line.compare(18, 2, "  ") != 0 || line.compare(28, 2, ": ") != 0) {
        return false;
    }
    return std::any_of(std::begin(kLevels), std::end(kLevels), [&](const char* level) {
        return line.compare(kLevelColumn, 8, level) == 0;
    });
}

// "thread T line N of a message long enough to matter", T one digit and N
// digits: gives T and N.
bool ParseThreadLine(const std::string& text, int& thread, int& number) {
    const std::string head = "thread ";
    const std::string middle = " line ";
    const std::string tail = " of a message long enough to matter";
    size_t i = head.size();
    // The length test comes before text[i], since a text that ends right after "thread " has no
    // digit to read.
    if (text.compare(0, i, head) != 0 || i >= text.size() || !IsDigit(text[i])) {
        return false;
    }
    // Written before the rest is checked, so thread may have changed even when the result is
    // false.
    thread = text[i++] - '0';
    if (text.compare(i, middle.size(), middle) != 0) {
        return false;
    }
    i += middle.size();
    const size_t digits = i;
    while (i < text.size() && IsDigit(text[i])) {
        ++i;
    }
    // i still at digits means that no number was there. The tail must match to the end of the
    // text, so two lines run together are refused.
    if (i == digits || text.compare(i, std::string::npos, tail) != 0) {
        return false;
    }
    // stoi throws on a number too large for int. The texts parsed here count up to 9999.
    number = std::stoi(text.substr(digits, i - digits));
    return true;
}

bool IsContinuationLine(const std::string& line) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that does not scan the line.
    return line.rfind("  ", 0) == 0;
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    // Binary mode keeps every byte, so a stray carriage return would show up in a comparison. A
    // file that cannot be opened gives an empty list.
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

void WriteFile(const std::string& path, const std::string& content) {
    // The unnamed stream is closed at the end of the statement, so the content is in the file on
    // return. An old file is replaced.
    std::ofstream(path, std::ios::binary) << content;
}

// The level columns and text of each head line, continuation lines whole.
std::vector<std::string> Bodies(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        // Lines that are no head line, such as "old line" from an earlier file, pass through
        // unchanged, so the tests can expect them as written.
        out.push_back(IsHeadLine(l) ? l.substr(kLevelColumn) : l);
    }
    return out;
}

// Collects what a callback sink receives. The sink keeps a pointer to this object, so the object
// must stay alive and in place for as long as anything is logged through it.
struct Captured {
    std::mutex lock;
    std::vector<std::pair<TLogLevel, std::string>> messages;

    std::unique_ptr<TCallbackLogSink> Sink(TLogLevel level) {
        return std::make_unique<TCallbackLogSink>(level, [this](TLogLevel l, const std::string& t) {
            std::lock_guard g(lock);
            messages.emplace_back(l, t);
        });
    }
    std::vector<std::string> Texts() {
        // Gives out a copy made under the lock, so the caller can compare it while other threads
        // may still log.
        std::lock_guard g(lock);
        std::vector<std::string> out;
        for (const auto& m : messages) {
            out.push_back(m.second);
        }
        return out;
    }
};

class Logging : public ::testing::Test {
protected:
    void SetUp() override {
        ResetGlobalLogger();
        // A writable array, because mkdtemp puts the real name in place of the X characters.
        char pattern[] = "/tmp/kv_logging_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/test_log.txt";
    }
    void TearDown() override {
        // The logger is reset before the folder goes, since a test may have given it a file sink
        // in there.
        ResetGlobalLogger();
        std::filesystem::remove_all(dir_);
    }
    std::unique_ptr<TTextFileLogSink> FileSink(TLogLevel level, bool append = false,
                                               bool constantFlush = false) {
        return std::make_unique<TTextFileLogSink>(level, path_, append, constantFlush);
    }

    std::string dir_;
    std::string path_;
};

TEST_F(Logging, FileLinesHaveFixedColumnsAndBadFormatsBecomeWarnings) {
    TLogger log;
    log.AddSink(FileSink(TLogLevel::DEBUG2));
    // Levels are numbered from 1, REPORT, to 6, DEBUG2, and LogLevelNames is indexed by the same
    // number.
    for (int l = 1; l <= 6; ++l) {
        log.Log(static_cast<TLogLevel>(l), std::string(LogLevelNames[l]) + " line");
    }
    log.LogFmt(TLogLevel::INFO, "%d of %s", 3, "x");
    // A format that does not fit its arguments loses its own level too: this INFO and the ERROR
    // below both arrive as warnings that quote the format.
    log.LogFmt(TLogLevel::INFO, "%d", "text");
    log.LogFmt(TLogLevel::ERROR, "%s%n");
    log.Log(TLogLevel::INFO, "first\nsecond");
    log.FlushFileSinks();

    const auto lines = ReadLines(path_);
    EXPECT_THAT(
        Bodies(lines),
        ElementsAre("REPORT  : REPORT line", "ERROR   : ERROR line", "WARNING : WARNING line",
                    "INFO    : INFO line", "DEBUG   : DEBUG line", "DEBUG2  : DEBUG2 line",
                    "INFO    : 3 of x", "WARNING : Badly formatted log message -- \"%d\"!",
                    "WARNING : Badly formatted log message -- \"%s%n\"!", "INFO    : first",
                    "  second"));
    // The column holds the kernel's id of the logging thread, filled with zeros to eight hex
    // digits. Continuation lines carry none and are skipped.
    const std::string tid = Format("%.8x", static_cast<uint32_t>(gettid()));
    for (const auto& l : lines) {
        if (!IsContinuationLine(l)) {
            ASSERT_TRUE(IsHeadLine(l)) << l;
            EXPECT_EQ(l.substr(10, 8), tid);
        }
    }
}

TEST_F(Logging, FileLineShowsLocalTime) {
    const char* oldTz = std::getenv("TZ");
    // Copied, because the pointer from getenv may not survive the setenv below.
    const std::string savedTz = oldTz ? oldTz : "";
    // Three hours east of UTC, so a line stamped in UTC would show.
    setenv("TZ", "KVT-3", 1);
    tzset();
    {
        // The inner block destroys the logger, so the line is in the file before it is read.
        TLogger log;
        log.AddSink(FileSink(TLogLevel::INFO));
        log.Log(TLogLevel::INFO, "now");
    }
    // Taken after the line was written, so it can only be equal or later, and the difference below
    // counts forward.
    const time_t now = std::time(nullptr);
    // The time zone is put back before the first ASSERT, which could leave the test early.
    if (oldTz) {
        setenv("TZ", savedTz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();

    const auto lines = ReadLines(path_);
    ASSERT_EQ(lines.size(), 1u);
    const int stamped = std::stoi(lines[0].substr(0, 2)) * 3600 +
                        std::stoi(lines[0].substr(3, 2)) * 60 + std::stoi(lines[0].substr(6, 2));
    // Seconds since local midnight. At 22:00 UTC, 79200 + 10800 = 90000, and modulo 86400 that is
    // 3600, or 01:00.
    const int expected = static_cast<int>((now + 3 * 3600) % 86400);
    // Adding a day before the modulo handles midnight: stamped 86399 and expected 1 give 2, not a
    // large negative number.
    const int diff = (expected - stamped + 86400) % 86400;
    EXPECT_LE(diff, 5) << lines[0];
}

TEST_F(Logging, SetLogLevelLogsAgainstTheOldLevelThenSetsAllSinks) {
    struct Case {
        TLogLevel from, to;
        bool announced;
    };
    // The announcement is an INFO message tested against the old level. From INFO to ERROR it
    // still appears, while from WARNING to DEBUG it is dropped although the new level would let it
    // through.
    const Case cases[] = {
        {TLogLevel::DEBUG, TLogLevel::INFO, true},
        {TLogLevel::INFO, TLogLevel::DEBUG2, true},
        {TLogLevel::INFO, TLogLevel::ERROR, true},
        {TLogLevel::WARNING, TLogLevel::DEBUG, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(LogLevelName(c.from) + std::string(" -> ") + LogLevelName(c.to));
        TLogger log;
        Captured cap;
        auto sink = cap.Sink(c.from);
        // The logger takes ownership below. The raw pointer stays good while log lives and shows
        // that the sink's own level was changed as well.
        TLogSink* raw = sink.get();
        log.AddSink(std::move(sink));
        EXPECT_EQ(log.level(), c.from);  // taken from the first sink
        log.SetLogLevel(c.to);
        EXPECT_EQ(log.level(), c.to);
        EXPECT_EQ(raw->level(), c.to);
        for (int l = 1; l <= 6; ++l) {
            log.Log(static_cast<TLogLevel>(l), LogLevelNames[l]);
        }
        std::vector<std::string> want;
        if (c.announced) {
            want.push_back(std::string("setting loglevel=") + LogLevelName(c.to));
        }
        // Each message logged above whose level number is not above the new level must arrive, in
        // order.
        for (int l = 1; l <= static_cast<int>(c.to); ++l) {
            want.push_back(LogLevelNames[l]);
        }
        EXPECT_EQ(cap.Texts(), want);
    }
}

TEST_F(Logging, SinksFilterOnTheirOwnAndAreFoundByExactClassName) {
    TLogger log;
    Captured warnings, all, off;
    log.AddSink(warnings.Sink(TLogLevel::WARNING));
    log.AddSink(all.Sink(TLogLevel::DEBUG));
    // Switched off, this sink gets no messages, yet its DEBUG2 level still raises the logger's
    // level.
    auto disabled = off.Sink(TLogLevel::DEBUG2);
    disabled->setEnabled(false);
    log.AddSink(std::move(disabled));
    log.AddSink(std::make_unique<TConsoleLogSink>(TLogLevel::REPORT, false));
    EXPECT_EQ(log.level(), TLogLevel::DEBUG2);  // raised, never lowered by the REPORT sink

    log.Log(TLogLevel::WARNING, "w");
    // Passes the logger's level, which is DEBUG2, and is then dropped by the WARNING sink's own
    // filter.
    log.Log(TLogLevel::INFO, "i");
    EXPECT_EQ(warnings.Texts(), std::vector<std::string>{"w"});
    EXPECT_EQ(all.Texts(), (std::vector<std::string>{"w", "i"}));
    EXPECT_TRUE(off.Texts().empty());

    log.AddSink(FileSink(TLogLevel::INFO));
    auto* file = dynamic_cast<TTextFileLogSink*>(log.FindSinkByClassName("TTextFileLogSink"));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->fileName(), path_);
    // The name must match in case and be that of the sink's own class, so the base class name
    // finds nothing.
    EXPECT_EQ(log.FindSinkByClassName("ttextfilelogsink"), nullptr);
    EXPECT_EQ(log.FindSinkByClassName("TLogSink"), nullptr);

    // The first callback sink in order of addition is the WARNING one.
    auto* first = log.FindSinkByClassName("TCallbackLogSink");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->level(), TLogLevel::WARNING);
}

TEST_F(Logging, ThrottleSwallowsTheFirstCallAndSharesOneInterval) {
    TLogger log;
    Captured cap;
    log.AddSink(cap.Sink(TLogLevel::INFO));
    int64_t now = 0;
    // The throttle reads this clock, which counts microseconds, so the test moves time by hand and
    // needs no waiting.
    log.SetThrottleClock([&] { return now; });
    auto at = [&](double seconds, const char* text) {
        now = static_cast<int64_t>(seconds * 1e6);
        log.LogFmtThrottled(TLogLevel::INFO, 5, "%s", text);
    };
    // With an interval of 5 the call at 0 only starts the watch. At 6 it writes, 8 is 2 s later
    // and dropped, and 12 writes. At 20 only 3.4 s have passed since 16.6, so the last one is
    // dropped.
    at(0, "first");
    at(6, "six");
    at(8, "eight");
    at(12, "twelve");     // 6 s after the last written one
    at(16.6, "sixteen");  // 4.6 s rounds to 5
    at(20, "twenty");
    EXPECT_EQ(cap.Texts(), (std::vector<std::string>{"six", "twelve", "sixteen"}));
}

TEST_F(Logging, ThrottledErrorRunsTheThrottleBelowTheLoggersLevel) {
    int64_t now = 0;
    auto at = [&](TLogger& log, double seconds, TLogLevel level, const char* text) {
        now = static_cast<int64_t>(seconds * 1e6);
        log.LogFmtThrottled(level, 5, "%s", text);
    };
    {
        TLogger log;
        Captured cap;
        log.AddSink(cap.Sink(TLogLevel::REPORT));
        log.SetThrottleClock([&] { return now; });
        at(log, 0, TLogLevel::ERROR, "starts the watch");
        // The message is lost, yet the watch restarts at 6. That is why 8 is too early and 11,
        // exactly 5 s later, is written.
        at(log, 6, TLogLevel::ERROR, "passes the throttle, dropped by the level");
        log.SetLogLevel(TLogLevel::INFO);
        at(log, 8, TLogLevel::INFO, "2 s after the restart");
        at(log, 11, TLogLevel::INFO, "written");
        EXPECT_EQ(cap.Texts(), std::vector<std::string>{"written"});
    }
    {
        // Any other filtered level does not touch the throttle at all.
        TLogger log;
        Captured cap;
        log.AddSink(cap.Sink(TLogLevel::REPORT));
        log.SetThrottleClock([&] { return now; });
        // Had this call started the watch, the one at 6 would be written. Instead 6 is the first
        // to count and is swallowed, and 12 is written.
        at(log, 0, TLogLevel::WARNING, "filtered");
        log.SetLogLevel(TLogLevel::INFO);
        at(log, 6, TLogLevel::INFO, "first throttled call");
        at(log, 12, TLogLevel::INFO, "written");
        EXPECT_EQ(cap.Texts(), std::vector<std::string>{"written"});
    }
}

TEST_F(Logging, ConsoleSinkPlainAndDetailed) {
    TLogger log;
    log.AddSink(std::make_unique<TConsoleLogSink>(TLogLevel::INFO, false));
    testing::internal::CaptureStdout();
    log.Log(TLogLevel::WARNING, "hello");
    // The escape character appears as # and its decimal code. The line break stays, but the text
    // after it is indented by two spaces, so it cannot pass for a line of its own level.
    log.Log(TLogLevel::INFO, "a\x1b[2Jb\nREPORT: forged");
    log.Log(TLogLevel::DEBUG, "filtered");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "WARNING: hello\nINFO: a#27[2Jb\n  REPORT: forged\n");

    TLogger detailed;
    detailed.AddSink(std::make_unique<TConsoleLogSink>(TLogLevel::INFO, true));
    testing::internal::CaptureStdout();
    detailed.Log(TLogLevel::INFO, "hello");
    const std::string out = testing::internal::GetCapturedStdout();
    // The detailed console line uses the file's columns but has two spaces after the colon.
    EXPECT_TRUE(
        std::regex_match(out, std::regex(R"(\d\d:\d\d:\d\d  [0-9A-F]{8}  INFO    :  hello\n)")))
        << out;
}

TEST_F(Logging, FileSinkInAMissingFolderIsDisabledAndOthersStillWrite) {
    TLogger log;
    const std::string missing = dir_ + "/missing/log.txt";
    // The folder is missing, so the file cannot be opened. The constructor does not throw but
    // leaves the sink disabled, and the logger accepts it like any other.
    auto sink = std::make_unique<TTextFileLogSink>(TLogLevel::INFO, missing, true, true);
    EXPECT_FALSE(sink->enabled());
    log.AddSink(std::move(sink));
    Captured cap;
    log.AddSink(cap.Sink(TLogLevel::INFO));
    log.Log(TLogLevel::INFO, "still logged");
    log.FlushFileSinks();
    log.ReopenFileSinks();  // the file is still missing: stays disabled
    log.Log(TLogLevel::INFO, "again");
    EXPECT_EQ(cap.Texts(), (std::vector<std::string>{"still logged", "again"}));
    EXPECT_FALSE(log.FindSinkByClassName("TTextFileLogSink")->enabled());
    // Neither the constructor nor the reopening creates the missing folder.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/missing"));
}

TEST_F(Logging, FileSinkCreatesAppendsAndWarnsAboutConstantFlush) {
    struct Case {
        const char* name;
        const char* existing;  // null: no file beforehand
        bool append, constantFlush;
        std::vector<std::string> want;
    };
    const std::string flushWarning =
        "WARNING : constant flush is active! consider to turn it off if speed is an issue!";
    const Case cases[] = {
        {"append, no file", nullptr, true, false, {"REPORT  : new"}},
        {"append, old file", "old line\n", true, false, {"old line", "REPORT  : new"}},
        {"create, old file", "old line\n", false, false, {"REPORT  : new"}},
        {"constant flush", nullptr, false, true, {flushWarning, "REPORT  : new"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts without the file that the last one left.
        std::filesystem::remove(path_);
        if (c.existing) {
            WriteFile(path_, c.existing);
        }
        {
            TLogger log;
            // A REPORT sink: the flush warning is written without a level test.
            log.AddSink(FileSink(TLogLevel::REPORT, c.append, c.constantFlush));
            auto* sink =
                dynamic_cast<TTextFileLogSink*>(log.FindSinkByClassName("TTextFileLogSink"));
            ASSERT_NE(sink, nullptr);
            EXPECT_TRUE(sink->enabled());
            // append() tells what was done, not what was asked for: with no file to continue it is
            // false even if appending was requested.
            EXPECT_EQ(sink->append(), c.append && c.existing != nullptr);
            log.Log(TLogLevel::REPORT, "new");
            if (c.constantFlush) {
                // Forced to disk line by line: readable before the sink goes.
                EXPECT_EQ(Bodies(ReadLines(path_)), c.want);
            }
        }
        // The logger and its sink are gone by now, so buffered lines have reached the file in the
        // other cases too.
        EXPECT_EQ(Bodies(ReadLines(path_)), c.want);
        if (!c.existing) {
            struct stat st {};
            ASSERT_EQ(::stat(path_.c_str(), &st), 0);
            // A newly created log may be read and written by its owner only.
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
    }
}

TEST_F(Logging, ReopenContinuesAtTheEndOfTheFileNowUnderTheName) {
    TLogger log;
    log.AddSink(FileSink(TLogLevel::INFO));
    log.Log(TLogLevel::INFO, "before");
    const std::string moved = dir_ + "/moved.txt";
    // Renaming does not affect a file that is already open: "before" stays with the moved file,
    // and only the reopening turns the sink to the file now under path_.
    std::filesystem::rename(path_, moved);
    WriteFile(path_, "someone else's line\n");
    // Continues behind the other line instead of emptying the file, although the sink was made
    // without append.
    log.ReopenFileSinks();
    log.Log(TLogLevel::INFO, "after");
    log.FlushFileSinks();
    EXPECT_EQ(Bodies(ReadLines(moved)), std::vector<std::string>{"INFO    : before"});
    EXPECT_EQ(Bodies(ReadLines(path_)),
              (std::vector<std::string>{"someone else's line", "INFO    : after"}));
}

TEST_F(Logging, ConcurrentThreadsWriteWholeLines) {
    constexpr int kThreads = 8;
    constexpr int kLines = 10000;
    TLogger log;
    log.AddSink(FileSink(TLogLevel::INFO));
    // Atomic, since several threads log at once and the count must not depend on how the sinks are
    // called.
    std::atomic<int> callbacks{0};
    log.AddSink(std::make_unique<TCallbackLogSink>(
        TLogLevel::INFO, [&](TLogLevel, const std::string&) { ++callbacks; }));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, because the loop changes it while earlier threads are still
        // running.
        threads.emplace_back([&log, t] {
            for (int i = 0; i < kLines; ++i) {
                log.LogFmt(TLogLevel::INFO, "thread %d line %d of a message long enough to matter",
                           t, i);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    log.FlushFileSinks();

    const auto lines = ReadLines(path_);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    EXPECT_EQ(callbacks.load(), kThreads * kLines);
    // The line number expected next from each thread. Threads may mix in the file, but no thread
    // may lose, repeat or reorder its own lines.
    std::vector<int> next(kThreads, 0);
    std::map<int, std::string> idOfThread;
    for (const auto& l : lines) {
        ASSERT_TRUE(IsHeadLine(l)) << l;
        int t = 0;
        int number = 0;
        // The message starts at column 30, behind the 20 characters of time and thread and the 10
        // of the level.
        ASSERT_TRUE(ParseThreadLine(l.substr(30), t, number)) << l;
        EXPECT_EQ(number, next[t]++);  // each thread's lines in its own order
        // emplace keeps the id from the thread's first line, so each later line is compared with
        // that one.
        auto [it, inserted] = idOfThread.emplace(t, l.substr(10, 8));
        EXPECT_EQ(it->second, l.substr(10, 8));
    }
    std::set<std::string> distinct;
    for (const auto& [t, id] : idOfThread) {
        distinct.insert(id);
    }
    // The set holds equal ids once, so eight entries mean that no two threads were logged under
    // the same id.
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
}

TEST_F(Logging, CallbackThatLogsAgainNeitherDeadlocksNorRecurses) {
    // The global logger, because the callback must log back into the very logger that is calling
    // it.
    TLogger& log = globalLogger();
    // Added first, so in the file each message stands before the echo it causes.
    log.AddSink(FileSink(TLogLevel::INFO));
    std::atomic<int> calls{0};
    log.AddSink(std::make_unique<TCallbackLogSink>(
        TLogLevel::INFO, [&](TLogLevel, const std::string& text) {
            ++calls;
            globalLogger().Log(TLogLevel::INFO, "echo: " + text);
            // Lacks its argument on purpose: the warning that the logger makes itself must also
            // get through from inside a callback.
            globalLogger().LogFmt(TLogLevel::WARNING, "%d");
            globalLogger().FlushFileSinks();
        }));
    // A callback that fails must not keep the message from the later sinks.
    log.AddSink(std::make_unique<TCallbackLogSink>(
        TLogLevel::INFO,
        [](TLogLevel, const std::string&) { throw std::runtime_error("receiver gone"); }));
    Captured last;
    log.AddSink(last.Sink(TLogLevel::INFO));

    std::thread other([] { globalLogger().Log(TLogLevel::INFO, "from a worker"); });
    // Waiting here fixes the order: the worker's lines are complete before the main thread logs.
    other.join();
    log.Log(TLogLevel::INFO, "from main");
    // A formatted line is handed to the sinks as formatted: the lines the
    // callback logs meanwhile do not overwrite it for the sinks after it.
    log.LogFmt(TLogLevel::INFO, "formatted %s", "from main");
    log.FlushFileSinks();

    // One call for each of the three outer messages. What the callback logs goes to the file sink
    // but to no callback sink, neither this one nor the last, which ends the recursion.
    EXPECT_EQ(calls.load(), 3);
    EXPECT_EQ(last.Texts(),
              (std::vector<std::string>{"from a worker", "from main", "formatted from main"}));
    EXPECT_THAT(
        Bodies(ReadLines(path_)),
        ElementsAre("INFO    : from a worker", "INFO    : echo: from a worker",
                    "WARNING : Badly formatted log message -- \"%d\"!", "INFO    : from main",
                    "INFO    : echo: from main", "WARNING : Badly formatted log message -- \"%d\"!",
                    "INFO    : formatted from main", "INFO    : echo: formatted from main",
                    "WARNING : Badly formatted log message -- \"%d\"!"));
}

TEST_F(Logging, MessagesCannotForgeLinesOrCarryControlCharacters) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    // A break starts an indented line, even an empty one at the end, and "\r\n" counts as one
    // break. Other control characters become # and their decimal code, including the two-byte C2
    // 9B as #155, while C2 A0 and bytes that are not valid UTF-8 stay. The length 10 is given
    // because that text contains a zero byte, where a plain literal would end.
    const Case cases[] = {
        {"name\nREPORT  : forged", {"INFO    : name", "  REPORT  : forged"}},
        {"x\n00:00:00  00000000  REPORT  : forged",
         {"INFO    : x", "  00:00:00  00000000  REPORT  : forged"}},
        {"a\r\nb\n", {"INFO    : a", "  b", "  "}},
        {"a\rb", {"INFO    : a#13b"}},
        {std::string("a\tb\x1b[2Jc\0d", 10), {"INFO    : a#9b#27[2Jc#0d"}},
        {"\x7f\xc2\x9b\xc2\xa0", {"INFO    : #127#155\xc2\xa0"}},
        {"\xc3\xa4\xe3\x83\x98 \xff\xfe", {"INFO    : \xc3\xa4\xe3\x83\x98 \xff\xfe"}},
    };
    for (const auto& c : cases) {
        // The text is made printable first, since it would otherwise put raw control characters
        // into the test output.
        SCOPED_TRACE(ToPrintable(c.text));
        std::filesystem::remove(path_);
        TLogger log;
        log.AddSink(FileSink(TLogLevel::INFO));
        Captured cap;
        log.AddSink(cap.Sink(TLogLevel::INFO));
        log.Log(TLogLevel::INFO, c.text);
        log.FlushFileSinks();
        const auto lines = ReadLines(path_);
        EXPECT_EQ(Bodies(lines), c.lines);
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(IsHeadLine(lines[0]));
        for (size_t i = 1; i < lines.size(); ++i) {
            EXPECT_TRUE(IsContinuationLine(lines[i])) << lines[i];
            // The cast is needed because isdigit is undefined for negative char values. With no
            // digit in front, no continuation line can look like the time of a head line.
            EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(lines[i][0]))) << lines[i];
        }
        // The callback receives the message as logged.
        EXPECT_EQ(cap.Texts(), std::vector<std::string>{c.text});
    }
}

TEST_F(Logging, HexDumpOnlyAtDebug) {
    const char data[] = "ABCDEFGHIJKLMNOPQRST";
    TLogger log;
    Captured cap;
    log.AddSink(cap.Sink(TLogLevel::INFO));
    // Twenty letters, so the zero that ends the array is left out. At INFO the dump is dropped
    // whole, header included.
    log.LogHexDump("header", data, 20);
    EXPECT_TRUE(cap.Texts().empty());
    log.SetLogLevel(TLogLevel::DEBUG);
    log.LogHexDump("header", data, 20);
    const auto texts = cap.Texts();
    // Three texts, because the first is the announcement of the new level. The header and the dump
    // follow as two messages.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[1], "header");
    EXPECT_EQ(texts[2], HexDump(data, 20));
    EXPECT_EQ(texts[2].rfind("Len: 20 Bytes\n", 0), 0u);
    EXPECT_EQ(cap.messages[2].first, TLogLevel::DEBUG);
}

}  // namespace
