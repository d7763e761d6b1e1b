// Read access to one disk, granted through pkexec: the program runs the
// read-access helper (installed in <prefix>/libexec/kestralvinox/, where the
// polkit action that describes the request names it) as administrator, and
// the helper gives the user who ran pkexec a read-only ACL entry on the one
// block device node named, "/dev/<kernel name>", with setfacl. Write access
// is never given. The helper checks everything it is handed: pkexec passes
// on whatever the caller wrote.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kv {

inline constexpr const char* kReadAccessHelperName = "kestralvinox-grant-read";
inline constexpr const char* kSetfaclPath = "/usr/bin/setfacl";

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

// True when path is itself a block device node (a link to one is refused);
// otherwise false with the problem.
bool IsBlockDeviceNode(const std::string& path, std::string& problem);

// setfacl's argument vector for the request: the user's read-only entry.
std::vector<std::string> ReadAccessAclCommand(const TReadAccessRequest& request);

// The installed helper under the installation folder bundleDir (the
// executable's folder's parent); empty when it is not there (a build
// folder), where the ACL is asked for with setfacl itself.
std::string ReadAccessHelperPath(const std::string& bundleDir);

// What pkexec is to run for read access to device for the user uid: the
// helper with the device when there is one, else setfacl with the user's
// entry.
std::vector<std::string> ReadAccessCommand(const std::string& bundleDir, const std::string& device,
                                           unsigned uid);

}  // namespace kv
