/*
 * Checks a request for read access to a disk, opens the device and sends the descriptor to the
 * program that asked. The helper calls ParseReadAccessRequest, LookAtBlockDeviceNode and
 * HandOverReadAccess in that order, each step using what came before. The node's identity noted by
 * the second is compared with what the third really opened, so a different node is refused. On the
 * asking side, ReadAccessCommand finds the helper and builds its command line. Failures in the
 * three steps leave a readable reason in problem.
 */
#include "platform/readaccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "foundation/printablename.h"
#include "platform/descriptorpass.h"
#include "platform/invokinguser.h"

namespace kv {

namespace {

constexpr size_t kMaxDeviceNameLength = 64;

// A kernel's block device name: letters, digits and "-_.:+", not "." or
// "..", nothing that leads out of /dev.
bool isKernelDeviceName(const std::string& name) {
    // The slash is not among the allowed characters, so "mapper/x" is refused; refusing a leading
    // dot rules out "..".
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
        problem =
            "\"" + PrintableName(device) + "\" is not a device node in /dev, such as /dev/sdb";
        return std::nullopt;
    }
    if (pkexecUid == nullptr) {
        problem = "run through pkexec: the user to give read access to is the one who ran it";
        return std::nullopt;
    }
    const std::optional<unsigned> uid = ParseUserNumber(pkexecUid);
    if (!uid) {
        problem = "PKEXEC_UID \"" + PrintableName(pkexecUid) + "\" is not a user number";
        return std::nullopt;
    }
    return TReadAccessRequest{device, *uid};
}

std::optional<TDeviceNodeSeen> LookAtBlockDeviceNode(const std::string& path,
                                                     std::string& problem) {
    struct stat st {};
    // lstat does not follow links, so a link to a disk fails the block device test below.
    if (::lstat(path.c_str(), &st) != 0) {
        problem = PrintableName(path) + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISBLK(st.st_mode)) {
        problem = PrintableName(path) + " is not a block device";
        return std::nullopt;
    }
    // These two numbers identify the node in its file system, not the disk it stands for, which
    // would be st_rdev.
    return TDeviceNodeSeen{st.st_dev, st.st_ino};
}

bool HandOverReadAccess(const TReadAccessRequest& request, const TDeviceNodeSeen& seen, int socket,
                        std::string& problem) {
    const std::string shown = PrintableName(request.device);
    struct stat st {};
    // Tested before the open, so the device is not touched when there is no socket to send it
    // over.
    if (::fstat(socket, &st) != 0 || !S_ISSOCK(st.st_mode)) {
        problem =
            "the standard output is no socket: the helper hands the opened disk to the "
            "program that runs it";
        return false;
    }
    // The node may have been swapped since it was looked at: a FIFO opened
    // for reading would wait for a writer for ever, so nothing here waits.
    const int fd = ::open(request.device.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        problem = shown + ": " + std::strerror(errno);
        return false;
    }
    // fstat on the descriptor describes what was opened, whatever the path names by now.
    const bool block = ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
    const bool same = block && st.st_dev == seen.device && st.st_ino == seen.inode;
    // The program reads the disk as a disk is read, waiting for its blocks.
    const int flags = same ? ::fcntl(fd, F_GETFL) : -1;
    // Status flags belong to the open file that sender and receiver share, so clearing O_NONBLOCK
    // here clears it for the receiver too. The chain stops at the first failure, and a flags value
    // of -1 keeps a wrong node from being sent.
    const bool sent =
        flags != -1 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 && SendDescriptor(socket, fd);
    // The reason is put together before the close, which could change errno.
    if (!sent) {
        problem = !block  ? shown + " is not a block device"
                  : !same ? shown + " is another node than the one looked at a moment before"
                          : shown + ": " + std::strerror(errno);
    }
    ::close(fd);
    return sent;
}

// Looks first below bundleDir: "/usr" and "/usr/" both lead to /usr/libexec/kestralvinox/. An
// empty result means no runnable helper was found.
std::string ReadAccessHelperPath(const std::string& bundleDir) {
    const auto runnable = [](const std::string& path) {
        struct stat st {};
        // A directory can carry the execute bit too, hence the test for a regular file.
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
               ::access(path.c_str(), X_OK) == 0;
    };
    if (!bundleDir.empty()) {
        std::string path = bundleDir;
        if (path.back() != '/') {
            path += '/';
        }
        path += "libexec/kestralvinox/";
        path += kReadAccessHelperName;
        if (runnable(path)) {
            return path;
        }
    }
#if defined(KV_BUILT_GRANT_READ) && defined(KV_BUILD_FOLDER)
    // A program run from the build folder that made it: the helper built
    // there (never for a program installed elsewhere).
    const std::string build = KV_BUILD_FOLDER;
    // The prefix must end at a path boundary: with "/b/out" as the build folder, "/b/out/x"
    // matches and "/b/output" does not.
    if (!bundleDir.empty() && bundleDir.rfind(build, 0) == 0 &&
        (bundleDir.size() == build.size() || bundleDir[build.size()] == '/') &&
        runnable(KV_BUILT_GRANT_READ)) {
        return KV_BUILT_GRANT_READ;
    }
#endif
    return {};
}

std::vector<std::string> ReadAccessCommand(const std::string& bundleDir,
                                           const std::string& device) {
    const std::string helper = ReadAccessHelperPath(bundleDir);
    // An empty command tells the caller that there is no helper to run.
    if (helper.empty()) {
        return {};
    }
    return {helper, device};
}

}  // namespace kv
