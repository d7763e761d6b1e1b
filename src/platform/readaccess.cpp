#include "platform/readaccess.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/invokinguser.h"

namespace kv {

namespace {

constexpr size_t kMaxDeviceNameLength = 64;

// A kernel's block device name: letters, digits and "-_.:+", not "." or
// "..", nothing that leads out of /dev.
bool isKernelDeviceName(const std::string& name) {
    if (name.empty() || name.size() > kMaxDeviceNameLength || name.front() == '.') {
        return false;
    }
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || std::strchr("-_.:+", c) != nullptr;
        if (!plain) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<TReadAccessRequest> ParseReadAccessRequest(const std::vector<std::string>& args,
                                                         const char* pkexecUid,
                                                         std::string& problem) {
    if (args.size() != 1) {
        problem = "give one device, such as /dev/sdb";
        return std::nullopt;
    }
    const std::string& device = args.front();
    constexpr std::string_view prefix = "/dev/";
    if (!device.starts_with(prefix) || !isKernelDeviceName(device.substr(prefix.size()))) {
        problem = "\"" + device + "\" is not a device node in /dev, such as /dev/sdb";
        return std::nullopt;
    }
    if (pkexecUid == nullptr) {
        problem = "run through pkexec: the user to give read access to is the one who ran it";
        return std::nullopt;
    }
    const std::optional<unsigned> uid = ParseUserNumber(pkexecUid);
    if (!uid) {
        problem = "PKEXEC_UID \"" + std::string(pkexecUid) + "\" is not a user number";
        return std::nullopt;
    }
    return TReadAccessRequest{device, *uid};
}

bool IsBlockDeviceNode(const std::string& path, std::string& problem) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        problem = path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISBLK(st.st_mode)) {
        problem = path + " is not a block device";
        return false;
    }
    return true;
}

std::vector<std::string> ReadAccessAclCommand(const TReadAccessRequest& request) {
    return {kSetfaclPath, "-m", "u:" + std::to_string(request.uid) + ":r", request.device};
}

std::string ReadAccessHelperPath(const std::string& bundleDir) {
    if (bundleDir.empty()) {
        return {};
    }
    std::string path = bundleDir;
    if (path.back() != '/') {
        path += '/';
    }
    path += "libexec/kestralvinox/";
    path += kReadAccessHelperName;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(path.c_str(), X_OK) != 0) {
        return {};
    }
    return path;
}

std::vector<std::string> ReadAccessCommand(const std::string& bundleDir, const std::string& device,
                                           unsigned uid) {
    const std::string helper = ReadAccessHelperPath(bundleDir);
    if (!helper.empty()) {
        return {helper, device};
    }
    return ReadAccessAclCommand({device, uid});
}

}  // namespace kv
