// A save destination whose files' closes fail: the FUSE test tool shows a
// backing folder, takes every write and fails the close of each file whose
// name holds the marker (the file's bytes are lost), as a network share that
// reports errors only at close. Mounted for the life of the object; needs
// root, FUSE and the test tool, and says why when it cannot be had.
#pragma once

#include <signal.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/support_spawn.h"
#include "support/tempdir.h"

namespace kvtest {

class TCloseFailingFolder {
public:
    TCloseFailingFolder(const TTempDir& dir, const std::string& marker)
        : point_(dir.file("closefail")) {
#ifdef KV_CLOSEFAIL_FUSE
        const std::string backing = dir.file("closefail-backing");
        std::filesystem::create_directory(point_);
        std::filesystem::create_directory(backing);
        helper_ = spawn({KV_CLOSEFAIL_FUSE, point_, backing, marker});
        for (int i = 0; i < 100 && !mounted(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!mounted()) {
            why = "the FUSE file system did not come up";
        }
#else
        (void)marker;
        why = "the FUSE test tool was not built (no libfuse3)";
#endif
    }
    ~TCloseFailingFolder() {
        if (helper_ <= 0) {
            return;
        }
        wait(spawn({"fusermount3", "-u", point_}), 100);
        if (!wait(helper_, 100)) {
            ::kill(helper_, SIGKILL);
            wait(helper_, -1);
        }
    }
    TCloseFailingFolder(const TCloseFailingFolder&) = delete;
    TCloseFailingFolder& operator=(const TCloseFailingFolder&) = delete;

    const std::string& path() const {
        return point_;
    }
    // Empty when the folder is mounted.
    std::string why;

private:
    bool mounted() const {
        constexpr long kFuseMagic = 0x65735546;
        struct statfs st {};
        return ::statfs(point_.c_str(), &st) == 0 && st.f_type == kFuseMagic;
    }
    // Waits for the program's end, at most tries times 50 ms (-1: for ever).
    static bool wait(pid_t pid, int tries) {
        if (pid <= 0) {
            return false;
        }
        for (int i = 0; tries < 0 || i < tries; ++i) {
            int status = 0;
            if (::waitpid(pid, &status, tries < 0 ? 0 : WNOHANG) == pid) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::string point_;
    pid_t helper_ = -1;
};

}  // namespace kvtest
