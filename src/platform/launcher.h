// Starting outside programs (pkexec, udisksctl): always with an argument
// vector, never through a shell, and never waiting longer than a limit.
#pragma once

#include <string>
#include <vector>

namespace kv {

struct TLaunchResult {
    bool started = false;  // false: error holds the errno of the start
    int error = 0;
    bool exited = false;  // ended by itself; exitStatus holds its status
    int exitStatus = -1;
    bool timedOut = false;  // stopped by us after the time limit
};

class TProcessLauncher {
public:
    virtual ~TProcessLauncher() = default;
    // Runs argv[0] (looked up in PATH) with the arguments and waits for it.
    virtual TLaunchResult run(const std::vector<std::string>& argv, int timeoutSeconds) = 0;
    // As run, with the program's standard output a socket over which it may
    // send one open descriptor (SCM_RIGHTS): descriptor gets it, -1 when it
    // sent none. The base runs the program and receives nothing.
    virtual TLaunchResult runReceivingDescriptor(const std::vector<std::string>& argv,
                                                 int timeoutSeconds, int& descriptor) {
        descriptor = -1;
        return run(argv, timeoutSeconds);
    }
};

// posix_spawnp and waitpid; the child inherits the standard streams.
class TSpawnLauncher : public TProcessLauncher {
public:
    TLaunchResult run(const std::vector<std::string>& argv, int timeoutSeconds) override;
    TLaunchResult runReceivingDescriptor(const std::vector<std::string>& argv, int timeoutSeconds,
                                         int& descriptor) override;
};

}  // namespace kv
