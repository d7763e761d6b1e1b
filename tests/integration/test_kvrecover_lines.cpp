// What kvrecover shows of the program's log: an error line the engine logs
// reaches the terminal in the user's words, without the class that logged
// it, and a disk that refuses write after write is told once, by the count
// of blocks not written, not a line per failed write.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>

#include "foundation/common.h"
#include "foundation/logging.h"
#include "kvrecover_listener.h"

namespace {

// An object of the program that logs under its class's name.
class TLogged : public kv::TBaseObject {
public:
    explicit TLogged(const char* className) : kv::TBaseObject(className) {}
};

// Standard output and error into strings for the life of the object.
class TCaptured {
public:
    TCaptured() : out_(std::cout.rdbuf(out.rdbuf())), err_(std::cerr.rdbuf(err.rdbuf())) {}
    ~TCaptured() {
        std::cout.rdbuf(out_);
        std::cerr.rdbuf(err_);
    }
    TCaptured(const TCaptured&) = delete;
    TCaptured& operator=(const TCaptured&) = delete;
    std::ostringstream out;
    std::ostringstream err;

private:
    std::streambuf* out_;
    std::streambuf* err_;
};

}  // namespace

TEST(KvRecoverLines, TheTerminalGetsTheUsersWordsOnceWithoutTheProgramsClasses) {
    kv::ResetGlobalLogger();
    kv::globalLogger().SetLogLevel(kv::TLogLevel::DEBUG);
    TCaptured captured;
    kvtool::ShowErrorLogLines();
    const TLogged disk("TMacDisk");
    const TLogged sink("TDiskChunkSink");
    const TLogged engine("TRecovery");
    for (int block = 0; block < 300; ++block) {
        disk.Log(kv::TLogLevel::ERROR, "error writing %d blocks at block %d to %s", 1, block,
                 std::string("/dev/loop0"));
    }
    sink.Log(kv::TLogLevel::ERROR,
             "Error writing to disk at block %d, count=%d. Trying to write single blocks.", 0,
             16384);
    sink.Log(kv::TLogLevel::ERROR, "More than 100 write errors. Stopping operation.");
    engine.Log(kv::TLogLevel::ERROR, "%d blocks of the image could not be written to disk %s", 101,
               std::string("loop0"));
    disk.Log(kv::TLogLevel::ERROR, "Error opening %s (%d)", std::string("/dev/loop0"), 16);
    engine.Log(kv::TLogLevel::ERROR, "error writing image info file \"%s\": %s; it was removed",
               std::string("disk_info.txt"), std::string("No space left on device"));
    engine.Log(kv::TLogLevel::REPORT, "Image md5 hash: %s",
               std::string("0123456789abcdef0123456789abcdef"));

    EXPECT_EQ(captured.err.str(),
              "kvrecover: error: More than 100 write errors. Stopping operation.\n"
              "kvrecover: error: 101 blocks of the image could not be written to disk loop0\n"
              "kvrecover: error: Error opening /dev/loop0 (16)\n"
              "kvrecover: error: error writing image info file \"disk_info.txt\": No space left "
              "on device; it was removed\n");
    EXPECT_EQ(captured.out.str(), "kvrecover: Image md5 hash: 0123456789abcdef0123456789abcdef\n");
    kv::ResetGlobalLogger();
}
