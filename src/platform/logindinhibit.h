// Keeping the machine awake on Linux: a logind inhibitor lock ("sleep:idle",
// mode "block") taken over the system D-Bus. logind keeps the lock while we
// hold the file descriptor it hands back; closing it releases the lock.
#pragma once

#include <memory>
#include <string>

#include "foundation/powermng.h"

namespace kv {

class TLogindInhibitorBackend : public TSleepInhibitorBackend {
public:
    // How long a call to logind may take before we give up on it.
    static constexpr uint64_t kCallTimeoutMicroseconds = 2000000;

    // Without a system bus or logind: nil, and one log line for the first
    // such failure of this backend.
    std::unique_ptr<TSleepInhibitor> Inhibit(const std::string& who,
                                             const std::string& why) override;

private:
    bool failureLogged_ = false;
};

// Makes logind the keeper of powerManagement's activity.
void registerLogindInhibitor();

}  // namespace kv
