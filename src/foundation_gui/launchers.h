// Opening web pages, files and folders with the user's default applications
// (through "xdg-open"), playing media, running configured command lines, and
// finding and ending other processes of the user.
//
// Programs are always started from an argument vector, never through a
// shell: a file name is handed over as exactly one argument whatever it holds
// (blanks, quotes, a leading "-"). A caller that waits for the child waits at
// most kLaunchWaitSeconds; a child started without waiting runs on by itself
// and is reaped in the background when it ends. Main thread only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/exceptions.h"

namespace kv {

// A program that could not be started.
KV_DECLARE_EXCEPTION(EProcessError, Exception)

// The program that opens URLs, files and folders with the registered
// application.
inline constexpr const char* kOpenerProgram = "xdg-open";
// The longest wait for a child the caller waits for; then it is stopped.
inline constexpr int kLaunchWaitSeconds = 300;

// Splits a command line into the program and its arguments at blanks; a text
// between double quotes or between apostrophes is one argument (or part of
// one) with the quotes removed.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

// A started child process. The owner may watch it and end it; freeing the
// handle does not end the child (a child still running is then reaped in the
// background when it ends).
class TProcessHandle {
public:
    // Starts argv[0], looked up on PATH, with the arguments; standard input
    // reads from /dev/null. Raises EProcessError when it cannot be started.
    static std::unique_ptr<TProcessHandle> Start(const std::vector<std::string>& argv);
    ~TProcessHandle();
    TProcessHandle(const TProcessHandle&) = delete;
    TProcessHandle& operator=(const TProcessHandle&) = delete;

    pid_t pid() const { return pid_; }
    // True while the child has not ended.
    bool running();
    // The exit status as known now: 0 while the child runs, its exit code
    // once it ended, -1 when a signal ended it.
    int32_t exitStatus();
    // Waits until the child ends, at most the given time; true when it ended.
    bool waitFor(int timeoutSeconds);
    // Asks the child to end (SIGTERM). The exit code cannot be chosen for
    // another process on this system and is ignored. True when the request
    // was delivered.
    bool terminate(int32_t exitCode);

private:
    explicit TProcessHandle(pid_t pid) : pid_(pid) {}
    // Collects the child's status when it has ended; with wait, blocks until
    // then.
    void reap(bool wait);

    pid_t pid_;
    bool ended_ = false;
    int status_ = 0;
};

// Opens the address with the default application. An empty address is logged
// ("Launchwebbrowser: URL is empty!") and answers false; in an address that
// holds "http://", backslashes become "/". A failure to start is logged and
// answers false.
bool Launchwebbrowser(const std::string& url, bool noWait);
// Opens the file with its default application; true when started. A failure
// to start raises EProcessError.
bool OpenDocument(const std::string& fileName, bool noWait);
bool OpenImage(const std::string& fileName, bool noWait);
// Opens the folder part of the path (up to and including its last "/") in the
// file browser, without waiting.
bool OpenContainingFolder(const std::string& path);
// Plays the file with "mplayer" from the "tools" resource folder, else with
// "mplayer" or "mpv" found on PATH, else opens it with the default
// application.
bool PlayMedia(const std::string& fileName, bool noWait);
// Runs the command line (split by SplitCommandLine). Waiting: the child's exit
// status (-1 when a signal ended it or it was stopped after the longest
// wait); not waiting: the status known right after the start. Raises
// EProcessError when the program cannot be started.
int32_t RunCommandLine(const std::string& commandLine, bool noWait);
// Like RunCommandLine, and hands the child's handle to the caller. A failure
// is logged at ERROR with its message and answers -1 (process then empty).
int32_t RunCommandLineProcess(const std::string& commandLine, bool noWait,
                              std::unique_ptr<TProcessHandle>& process);

// Looks for a running process of this user whose name contains the search
// text (ASCII letters compared in lower case); the first by process id wins.
// The name is the program file's name, or the kernel's process name when the
// program file cannot be read.
bool isSimiliarProcessRunning(const std::string& searchText, int32_t& pid, std::string& name);
// Asks the process to end (SIGTERM); true when the request was delivered. A
// process id of 0 or below (which would address process groups) is refused.
bool TerminateProcessByPID(int32_t pid);

}  // namespace kv
