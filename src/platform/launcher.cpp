/*
 * Runs a program to its end or to a time limit and reports which of the two happened, blocking the
 * calling thread meanwhile. Both public methods go through spawnAndWait, which starts the child,
 * polls it with reap and stops it when the limit passes. The descriptor variant adds a socket
 * pair, makes one end the child's standard output and reads the other after the child has ended.
 */
#include "platform/launcher.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/descriptorpass.h"

extern char** environ;

namespace kv {

namespace {

// Reaps the child; true when there is nothing left to wait for. A child
// that cannot be waited for counts as ended without a status, never as a
// success.
bool reap(pid_t pid, int& status, bool wait) {
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, wait ? 0 : WNOHANG);
        if (r == pid) {
            return true;
        }
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            status = -1;
            return true;
        }
        return false;
    }
}

// Starts the program (with the file actions when given) and waits for it
// within the time limit.
TLaunchResult spawnAndWait(const std::vector<std::string>& argv, int timeoutSeconds,
                           const posix_spawn_file_actions_t* files) {
    TLaunchResult result;
    if (argv.empty()) {
        result.error = EINVAL;
        return result;
    }
    // The pointers borrow argv's strings, which outlive the call; the list must end with a null
    // pointer.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], files, nullptr, args.data(), environ);
    if (rc != 0) {
        // posix_spawnp returns its error number instead of setting errno.
        result.error = rc;
        return result;
    }
    result.started = true;

    using Clock = std::chrono::steady_clock;
    // steady_clock is not moved by changes to the system time, so the limit stays a true duration.
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    bool ended = reap(pid, status, false);
    while (!ended && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ended = reap(pid, status, false);
    }
    if (!ended) {
        // The child is not reaped yet, so pid still names it. It gets two seconds after SIGTERM;
        // SIGKILL cannot be caught, so the last wait may block. Even a child that ends within the
        // grace period leaves exited false.
        result.timedOut = true;
        ::kill(pid, SIGTERM);
        const auto grace = Clock::now() + std::chrono::seconds(2);
        while (!(ended = reap(pid, status, false)) && Clock::now() < grace) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!ended) {
            ::kill(pid, SIGKILL);
            reap(pid, status, true);
        }
        return result;
    }
    // A child ended by a signal leaves exited false and exitStatus at -1.
    if (status != -1 && WIFEXITED(status)) {
        result.exited = true;
        result.exitStatus = WEXITSTATUS(status);
    }
    return result;
}

}  // namespace

TLaunchResult TSpawnLauncher::run(const std::vector<std::string>& argv, int timeoutSeconds) {
    return spawnAndWait(argv, timeoutSeconds, nullptr);
}

TLaunchResult TSpawnLauncher::runReceivingDescriptor(const std::vector<std::string>& argv,
                                                     int timeoutSeconds, int& descriptor) {
    descriptor = -1;
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        TLaunchResult result;
        result.error = errno;
        return result;
    }
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // dup2 clears close-on-exec on the copy, so of the pair the child keeps just its standard
    // output.
    posix_spawn_file_actions_adddup2(&files, ends[1], STDOUT_FILENO);
    const TLaunchResult result = spawnAndWait(argv, timeoutSeconds, &files);
    posix_spawn_file_actions_destroy(&files);
    ::close(ends[1]);
    // What the child sent stays queued in the socket after it ends, so a read that does not wait
    // finds it.
    if (result.exited && result.exitStatus == 0) {
        descriptor = ReceiveDescriptor(ends[0]);
    }
    ::close(ends[0]);
    return result;
}

}  // namespace kv
