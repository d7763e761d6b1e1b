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
};

// posix_spawnp and waitpid; the child inherits the standard streams.
class TSpawnLauncher : public TProcessLauncher {
public:
    TLaunchResult run(const std::vector<std::string>& argv, int timeoutSeconds) override;
};

}  // namespace kv
