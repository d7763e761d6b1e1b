/*
 * Checks what objects derived from TBaseObject send to the global logger: creation and destruction
 * traces, prefixed messages, raised and caught exceptions, and logged allocations. The fixture
 * installs a callback sink that gathers (level, text) pairs in lines_, and Take hands them over
 * and empties the list, so an expectation covers the time since the previous Take. Tests that need
 * DEBUG or DEBUG2 lines raise the level first and then call Take once to start from an empty list.
 * The logger is shared by the whole process, so it is reset both before and after a test.
 */
#include "foundation/common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "foundation/exceptions.h"
#include "foundation/format.h"
#include "foundation/logging.h"

// A failed allocation must come back as a null block rather than end the
// program, also in the sanitizer build.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}

using namespace kv;
using Line = std::pair<TLogLevel, std::string>;
using ::testing::ElementsAre;

namespace {

// The protected constructor lets a derived class hand its own name down to TBaseObject. A
// TPartition therefore reports as "TPartition" alone, with no extra "TDisk" line for its base
// part.
class TDisk : public TBaseObject {
public:
    TDisk() : TBaseObject("TDisk") {}

protected:
    explicit TDisk(const char* className) : TBaseObject(className) {}
};

class TPartition : public TDisk {
public:
    TPartition() : TDisk("TPartition") {}
};

// Must format the address the way the trace lines do, since the expected texts are built from it.
std::string AddressOf(const TBaseObject& o) {
    return Format("%p", static_cast<const void*>(&o));
}

// Every test starts from a fresh global logger with one capturing sink.
class BaseObject : public ::testing::Test {
protected:
    void SetUp() override {
        ResetGlobalLogger();
        // The callback keeps a pointer to the fixture, so TearDown has to reset the logger before
        // lines_ and lock_ are destroyed.
        globalLogger().AddSink(std::make_unique<TCallbackLogSink>(
            TLogLevel::INFO, [this](TLogLevel level, const std::string& text) {
                std::lock_guard g(lock_);
                lines_.emplace_back(level, text);
            }));
    }
    void TearDown() override { ResetGlobalLogger(); }
    std::vector<Line> Take() {
        std::lock_guard g(lock_);
        // The swap happens under the same lock the sink takes, so a line lands either in the
        // returned list or in the next one.
        return std::exchange(lines_, {});
    }

    std::mutex lock_;
    std::vector<Line> lines_;
};

TEST_F(BaseObject, CreationAndDestructionAreTracedAtDebug2Only) {
    { TPartition quiet; }
    EXPECT_TRUE(Take().empty());

    globalLogger().SetLogLevel(TLogLevel::DEBUG2);
    Take();
    // Kept outside the block because the addresses are still needed after both objects are gone.
    std::string disk, partition;
    {
        TDisk d;
        TPartition p;
        disk = AddressOf(d);
        partition = AddressOf(p);
    }
    // The pointer is written as 16 characters, padded and without "0x".
    ASSERT_EQ(disk.size(), 16u);
    EXPECT_THAT(Take(),
                ElementsAre(Line{TLogLevel::DEBUG2, "TDisk > Created (" + disk + ")"},
                            Line{TLogLevel::DEBUG2, "TPartition > Created (" + partition + ")"},
                            Line{TLogLevel::DEBUG2, "TPartition > Destroyed (" + partition + ")"},
                            Line{TLogLevel::DEBUG2, "TDisk > Destroyed (" + disk + ")"}));
}

TEST_F(BaseObject, LogPutsTheClassNameInFront) {
    TPartition p;
    p.Log(TLogLevel::WARNING, "reading %s at %d", "sda", 5);
    p.Log(TLogLevel::DEBUG, "filtered %s", "x");
    // LogText also goes through the formatter, so "%%" comes out as a single "%".
    p.LogText(TLogLevel::INFO, "100%% plain");
    EXPECT_THAT(Take(), ElementsAre(Line{TLogLevel::WARNING, "TPartition > reading sda at 5"},
                                    Line{TLogLevel::INFO, "TPartition > 100% plain"}));
}

// A directive without an argument makes formatting fail. The line is then logged as WARNING
// whatever level was asked for, and quotes the unformatted text with the class name already in
// front.
TEST_F(BaseObject, TextWithDirectivesBecomesTheBadFormatWarning) {
    TDisk d;
    d.LogText(TLogLevel::INFO, "file%s%n.txt");
    d.LogCaught(EFatalError("cannot open /mnt/%s"));
    EXPECT_THAT(Take(),
                ElementsAre(Line{TLogLevel::WARNING,
                                 "Badly formatted log message -- \"TDisk > file%s%n.txt\"!"},
                            Line{TLogLevel::WARNING,
                                 "Badly formatted log message -- \"TDisk > EFatalError(cannot "
                                 "open /mnt/%s) caught!\"!"}));
}

TEST_F(BaseObject, RaiseErrorStampsTheClassNameEachTime) {
    globalLogger().SetLogLevel(TLogLevel::DEBUG);
    Take();
    TDisk d;
    TPartition p;
    try {
        d.RaiseError(EFatalError("x"));
        FAIL() << "RaiseError returned";
    } catch (const EFatalError& e) {
        EXPECT_EQ(e.Message(), "TDisk > x");
        try {
            // Raising the caught exception again adds a second prefix: "x" became "TDisk > x" and
            // now becomes "TPartition > TDisk > x".
            p.RaiseError(e);
        } catch (const EFatalError& again) {
            EXPECT_EQ(again.Message(), "TPartition > TDisk > x");
        }
    }
    EXPECT_THAT(Take(), ElementsAre(Line{TLogLevel::DEBUG, "TDisk > EFatalError raised!"},
                                    Line{TLogLevel::DEBUG, "TPartition > EFatalError raised!"}));
}

TEST_F(BaseObject, LogCaughtLogsAndLeavesTheException) {
    TDisk d;
    EFatalError fatal("boom");
    d.LogCaught(fatal);
    // The class name goes into the log line only, unlike RaiseError, which changes the message.
    EXPECT_EQ(fatal.Message(), "boom");
    d.LogCaught(std::runtime_error("gone"));
    EXPECT_THAT(Take(),
                ElementsAre(Line{TLogLevel::ERROR, "TDisk > EFatalError(boom) caught!"},
                            Line{TLogLevel::ERROR, "TDisk > std::runtime_error(gone) caught!"}));
}

TEST_F(BaseObject, AllocMemLogged) {
    globalLogger().SetLogLevel(TLogLevel::DEBUG2);
    Take();
    TDisk d;
    // Drops the "Created" line of d.
    Take();
    auto block = d.AllocMemLogged(16);
    ASSERT_NE(block, nullptr);
    block[15] = 1;  // the whole size is usable
    EXPECT_THAT(Take(),
                ElementsAre(Line{TLogLevel::DEBUG2, "TDisk > Allocating memory (16 bytes)"}));

    // A negative size never reaches the allocator; an impossible one fails there.
    for (int64_t size : {int64_t{-1}, int64_t{1} << 50}) {
        const std::string failure = Format("Memory allocation failed (%d bytes)!", size);
        try {
            d.AllocMemLogged(size);
            FAIL() << size;
        } catch (const EOutOfMemory& e) {
            EXPECT_EQ(e.Message(), "TDisk > " + failure);
        }
        // The order is fixed: the attempt, the error, then the raise.
        EXPECT_THAT(Take(), ElementsAre(Line{TLogLevel::DEBUG2,
                                             Format("TDisk > Allocating memory (%d bytes)", size)},
                                        Line{TLogLevel::ERROR, "TDisk > " + failure},
                                        Line{TLogLevel::DEBUG, "TDisk > EOutOfMemory raised!"}));
    }
}

}  // namespace
