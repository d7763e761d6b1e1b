// Read access to one disk, asked for through pkexec: the program runs the
// read-access helper (installed in <prefix>/libexec/kestralvinox/, where the
// polkit action that describes the request names it) as administrator; the
// helper opens the one block device node named, "/dev/<kernel name>",
// read-only and hands the open descriptor to the program over its standard
// output, a socket. Nothing about the node changes (no owner, mode or ACL
// entry): the access lasts as long as the program keeps the descriptor, and
// ends with it, also when the program crashes. Write access is never given.
// The helper checks everything it is handed: pkexec passes on whatever the
// caller wrote.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kv {

inline constexpr const char* kReadAccessHelperName = "kestralvinox-grant-read";

struct TReadAccessRequest {
    std::string device;  // "/dev/<name>"
    unsigned uid = 0;
};

// The request from the helper's arguments (after the program's name) and
// the value of pkexec's PKEXEC_UID (nullptr when it is not set); nullopt
// with the problem, a line for the user, when it is not one.
std::optional<TReadAccessRequest> ParseReadAccessRequest(const std::vector<std::string>& args,
                                                         const char* pkexecUid,
                                                         std::string& problem);

// The node a path named when it was looked at: the one the helper may open.
struct TDeviceNodeSeen {
    dev_t device = 0;
    ino_t inode = 0;
};

// What path is when it is itself a block device node (a link to one is
// refused); otherwise nullopt with the problem.
std::optional<TDeviceNodeSeen> LookAtBlockDeviceNode(const std::string& path, std::string& problem);

// Opens the request's node read-only (never through a link, never waiting
// on whatever else may stand there now) and, when it is still the block
// device node seen, sends the descriptor over the socket; false with the
// problem, a line for the user.
bool HandOverReadAccess(const TReadAccessRequest& request, const TDeviceNodeSeen& seen, int socket,
                        std::string& problem);

// The helper under the installation folder bundleDir (the executable's
// folder's parent), or the one a build folder made; empty when there is
// none.
std::string ReadAccessHelperPath(const std::string& bundleDir);

// What pkexec is to run for read access to device: the helper with the
// device; empty when there is no helper.
std::vector<std::string> ReadAccessCommand(const std::string& bundleDir, const std::string& device);

}  // namespace kv
