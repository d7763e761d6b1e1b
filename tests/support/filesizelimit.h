// Limits the size of files this process (and the programs it starts) may
// write, so that a write comes back short as on a full volume; lifted again
// at the latest when it goes.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace kvtest {

class TFileSizeLimit {
public:
    // With SIG_DFL for whenExceeded, a program started meanwhile is killed
    // by the system when it writes past the limit (as a crash would end it).
    explicit TFileSizeLimit(rlim_t bytes, void (*whenExceeded)(int) = SIG_IGN) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        previousHandler_ = std::signal(SIGXFSZ, whenExceeded);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~TFileSizeLimit() {
        lift();
        std::signal(SIGXFSZ, previousHandler_);
    }
    TFileSizeLimit(const TFileSizeLimit&) = delete;
    TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;
    void lift() { setrlimit(RLIMIT_FSIZE, &saved_); }

private:
    rlimit saved_{};
    void (*previousHandler_)(int) = nullptr;
};

}  // namespace kvtest
