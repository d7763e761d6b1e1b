/*
 * Starts programs from argument vectors and follows the resulting children. The functions that
 * open or play something and RunCommandLine go through launch(), which either waits in a
 * TSpawnLauncher or, with noWait, creates a TProcessHandle and drops it at once.
 * RunCommandLineProcess instead leaves the handle with its caller. A handle learns of the child's
 * end in reap(), which its queries run first, so a status is collected once and then kept. The
 * process search at the end works from /proc and needs no handle.
 */
#include "foundation_gui/launchers.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/environment.h"
#include "foundation/logging.h"
#include "foundation/logstartup.h"
#include "platform/launcher.h"

extern char** environ;

namespace kv {

namespace {

// Changes the bytes A to Z alone, whatever the locale, so the bytes of UTF-8 letters outside ASCII
// pass through unaltered.
std::string asciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// How the command looks in a log line; the child never sees this text.
std::string displayCommand(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& a : argv) {
        if (!text.empty()) {
            text += ' ';
        }
        // An empty argument is quoted too, so that it stays visible: the arguments "a b" and ""
        // are logged as "a b" "". Quotes inside an argument are not escaped.
        text += a.find_first_of(" \t\"'") == std::string::npos && !a.empty() ? a : "\"" + a + "\"";
    }
    return text;
}

// The error is an errno value, passed in by the caller because posix_spawnp returns its error as a
// result. An empty vector is allowed and gives an empty program name.
[[noreturn]] void raiseStartError(const std::vector<std::string>& argv, int error) {
    throw EProcessError("Cannot start \"" + (argv.empty() ? std::string() : argv[0]) +
                        "\": " + std::strerror(error));
}

// Starts the argument vector; waits (with the time limit) unless noWait.
// Raises EProcessError when it cannot be started.
int32_t launch(const std::vector<std::string>& argv, bool noWait) {
    // The handle dies on return, and its destructor leaves a running child to a background thread.
    // The result is usually 0, since the child has rarely ended by then.
    if (noWait) {
        std::unique_ptr<TProcessHandle> child = TProcessHandle::Start(argv);
        return child->exitStatus();
    }
    TSpawnLauncher launcher;
    const TLaunchResult result = launcher.run(argv, kLaunchWaitSeconds);
    if (!result.started) {
        raiseStartError(argv, result.error);
    }
    if (result.timedOut) {
        globalLogger().LogFmt(TLogLevel::WARNING,
                              "%s did not end within %d seconds and was stopped",
                              displayCommand(argv), kLaunchWaitSeconds);
        return -1;
    }
    // A child ended by a signal has no exit code and gives -1, the same value as a timeout.
    return result.exited ? result.exitStatus : -1;
}

// The first executable file of the name in a folder of PATH; empty when none.
std::string findOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return {};
    }
    std::string_view rest(path);
    while (true) {
        const size_t colon = rest.find(':');
        std::string folder(rest.substr(0, colon));
        // An empty PATH entry means the current folder, as in "/usr/bin::/bin", whose middle entry
        // becomes ".".
        if (folder.empty()) {
            folder = ".";
        }
        const std::string candidate = folder + "/" + program;
        struct stat st {};
        // Folders can carry the execute permission too, so the test for a regular file is needed
        // beside access().
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        // The last entry has no colon after it. Testing this after the lookup lets that entry be
        // tried before the search gives up.
        if (colon == std::string_view::npos) {
            return {};
        }
        rest.remove_prefix(colon + 1);
    }
}

std::string readFirstLine(const std::string& fileName) {
    std::ifstream in(fileName);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

// ---- Command lines -----------------------------------------------------------

std::vector<std::string> SplitCommandLine(std::string_view commandLine) {
    // inArgument is kept apart from the text so that a quoted empty string still counts as an
    // argument. For example, run "b c"d '' splits into run, b cd and an empty argument. Inside one
    // kind of quote the other kind is plain text, backslashes have no special meaning, and an
    // unclosed quote takes in everything up to the end.
    std::vector<std::string> args;
    std::string current;
    bool inArgument = false;
    char quote = 0;
    for (const char c : commandLine) {
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else {
                current += c;
            }
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            inArgument = true;
        } else if (c == ' ' || c == '\t') {
            if (inArgument) {
                args.push_back(std::move(current));
                // A moved-from string has an unspecified value, so it is cleared before the next
                // argument is collected.
                current.clear();
                inArgument = false;
            }
        } else {
            current += c;
            inArgument = true;
        }
    }
    if (inArgument) {
        args.push_back(std::move(current));
    }
    return args;
}

// ---- Process handle ----------------------------------------------------------

std::unique_ptr<TProcessHandle> TProcessHandle::Start(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) {
        raiseStartError(argv, ENOENT);
    }
    // The pointers borrow the strings in argv, which outlives the spawn call. The list must end
    // with a null pointer; the reserved extra slot is for it.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // No console: the child reads nothing from ours.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The file actions are already destroyed here, so raising the error leaks nothing.
    if (rc != 0) {
        raiseStartError(argv, rc);
    }
    // The constructor is private, which std::make_unique could not reach.
    return std::unique_ptr<TProcessHandle>(new TProcessHandle(pid));
}

TProcessHandle::~TProcessHandle() {
    // Collecting a child that has already ended avoids starting a thread for it.
    reap(false);
    if (!ended_) {
        // The child runs on by itself; someone must collect its status when
        // it ends, or it stays a zombie until we exit.
        const pid_t pid = pid_;
        // The thread outlives this object, so it captures a copy of the process id and not the
        // handle.
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
}

void TProcessHandle::reap(bool wait) {
    while (!ended_) {
        int status = 0;
        // With WNOHANG, waitpid answers 0 while the child runs; ended_ then stays false and the
        // method returns. A signal that interrupts the call leads to another try.
        const pid_t r = ::waitpid(pid_, &status, wait ? 0 : WNOHANG);
        if (r == pid_) {
            ended_ = true;
            status_ = status;
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else if (r < 0) {
            // Nothing left to wait for: ended without a status we can read.
            ended_ = true;
            status_ = -1;
        }
        return;
    }
}

bool TProcessHandle::running() {
    reap(false);
    return !ended_;
}

int32_t TProcessHandle::exitStatus() {
    reap(false);
    if (!ended_) {
        return 0;
    }
    // The -1 stored by reap() is a marker and not a wait status, so it is tested before the
    // macros. A child that called exit(3) gives 3; one ended by SIGTERM gives -1.
    if (status_ != -1 && WIFEXITED(status_)) {
        return WEXITSTATUS(status_);
    }
    return -1;
}

bool TProcessHandle::waitFor(int timeoutSeconds) {
    using Clock = std::chrono::steady_clock;
    // The steady clock keeps the limit right when the system time is changed. The child is checked
    // before the deadline, so a timeout of 0 still makes one check.
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    while (running()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool TProcessHandle::terminate(int32_t /*exitCode*/) {
    // running() collects an ended child first. Until its status is collected the process id cannot
    // be reused, so the signal below cannot reach an unrelated process.
    if (!running()) {
        return false;
    }
    return ::kill(pid_, SIGTERM) == 0;
}

// ---- Launchers ---------------------------------------------------------------

bool Launchwebbrowser(const std::string& url, bool noWait) {
    if (url.empty()) {
        globalLogger().Log(TLogLevel::ERROR, "Launchwebbrowser: URL is empty!");
        return false;
    }
    std::string address = url;
    if (address.find("http://") != std::string::npos) {
        std::replace(address.begin(), address.end(), '\\', '/');
    }
    const std::vector<std::string> argv{kOpenerProgram, address};
    try {
        globalLogger().LogFmt(TLogLevel::INFO, "executing: %s",
                              std::string(kOpenerProgram) + " \"" + address + "\"");
        // The opener's exit status is ignored: true means that it was started, not that the page
        // opened.
        launch(argv, noWait);
        return true;
    } catch (...) {
        globalLogger().LogFmt(TLogLevel::ERROR, "Launchwebbrowser: Exception %s occured",
                              DescribeException(std::current_exception()));
        return false;
    }
}

bool OpenDocument(const std::string& fileName, bool noWait) {
    launch({kOpenerProgram, fileName}, noWait);
    return true;
}

bool OpenImage(const std::string& fileName, bool noWait) {
    return OpenDocument(fileName, noWait);
}

bool OpenContainingFolder(const std::string& path) {
    const size_t slash = path.rfind('/');
    // The slash is kept, so "/a/b/c.txt" gives "/a/b/".
    const std::string folder =
        slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    launch({kOpenerProgram, folder}, true);
    return true;
}

bool PlayMedia(const std::string& fileName, bool noWait) {
    std::string player = GetResourceFilePath("mplayer", "", "tools");
    if (player.empty()) {
        player = findOnPath("mplayer");
    }
    if (player.empty()) {
        player = findOnPath("mpv");
    }
    if (player.empty()) {
        launch({kOpenerProgram, fileName}, noWait);
        return true;
    }
    // A name that starts with "-" must not read as a player option.
    const std::string file = !fileName.empty() && fileName[0] == '-' ? "./" + fileName : fileName;
    launch({player, file}, noWait);
    return true;
}

int32_t RunCommandLine(const std::string& commandLine, bool noWait) {
    return launch(SplitCommandLine(commandLine), noWait);
}

int32_t RunCommandLineProcess(const std::string& commandLine, bool noWait,
                              std::unique_ptr<TProcessHandle>& process) {
    int32_t result = -1;
    // A handle left from an earlier call is released before the start, so a failed start leaves
    // the caller with an empty one.
    process.reset();
    try {
        process = TProcessHandle::Start(SplitCommandLine(commandLine));
        if (!noWait && !process->waitFor(kLaunchWaitSeconds)) {
            globalLogger().LogFmt(TLogLevel::WARNING,
                                  "%s did not end within %d seconds and was stopped", commandLine,
                                  kLaunchWaitSeconds);
            process->terminate(0);
            // SIGTERM is a request, so the child gets up to two seconds to end before its status
            // is read.
            process->waitFor(2);
        }
        result = process->exitStatus();
    } catch (const std::exception& e) {
        globalLogger().Log(TLogLevel::ERROR, e.what());
    }
    return result;
}

// ---- Processes ---------------------------------------------------------------

bool isSimiliarProcessRunning(const std::string& searchText, int32_t& pid, std::string& name) {
    pid = 0;
    const std::string search = asciiLower(searchText);
    std::vector<int32_t> pids;
    std::error_code ec;
    // With the error code passed in, a folder that cannot be opened yields an empty loop and no
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string entryName = entry.path().filename().string();
        if (!entryName.empty() && std::all_of(entryName.begin(), entryName.end(),
                                              [](char c) { return c >= '0' && c <= '9'; })) {
            pids.push_back(static_cast<int32_t>(std::strtol(entryName.c_str(), nullptr, 10)));
        }
    }
    // Folder order is not guaranteed to be numeric, and the lowest matching process id has to win.
    std::sort(pids.begin(), pids.end());
    const uid_t me = ::getuid();
    for (const int32_t candidate : pids) {
        const std::string dir = "/proc/" + std::to_string(candidate);
        struct stat st {};
        // A process may end between the listing and this call; the failing stat then skips it. The
        // owner of the folder tells whose process it is.
        if (::stat(dir.c_str(), &st) != 0 || st.st_uid != me) {
            continue;
        }
        std::vector<std::string> names;
        std::error_code linkError;
        const std::filesystem::path exe = std::filesystem::read_symlink(dir + "/exe", linkError);
        if (!linkError && !exe.filename().empty()) {
            names.push_back(exe.filename().string());
        }
        // The kernel's name is tried as well, because for a script the program file is the
        // interpreter. The kernel cuts this name to 15 characters, so a longer search text cannot
        // match it.
        const std::string comm = readFirstLine(dir + "/comm");
        if (!comm.empty()) {
            names.push_back(comm);
        }
        for (const std::string& candidateName : names) {
            // Part of a name is enough: "Play" finds "mplayer". When nothing matches, pid is 0 and
            // name keeps the caller's value.
            if (asciiLower(candidateName).find(search) != std::string::npos) {
                name = candidateName;
                pid = candidate;
                globalLogger().LogFmt(
                    TLogLevel::INFO,
                    "isSimiliarProcessRunning: similiar process %s found (searchStr=%s); pid=%d",
                    name, search, pid);
                return true;
            }
        }
    }
    globalLogger().LogFmt(TLogLevel::INFO,
                          "isSimiliarProcessRunning: similiar process %s not found", search);
    return false;
}

bool TerminateProcessByPID(int32_t pid) {
    globalLogger().LogFmt(TLogLevel::INFO, "TerminateProcessByPID: PID=%d", pid);
    if (pid <= 0) {
        return false;
    }
    // Success means that the signal was sent; the process may still be running when this returns.
    return ::kill(pid, SIGTERM) == 0;
}

}  // namespace kv
