// Runs the start-up helper program in a clean environment and collects what
// it wrote to standard output and how it ended.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace kvtest {

struct HelperResult {
    int exitCode = -1;  // the exit status, or -1 when ended by a signal
    int signal = 0;     // the ending signal, or 0
    std::string out;    // standard output
};

// Runs the program with the arguments; the environment holds only PATH, the
// given variables and sanitizer options that let the program's own crash
// handler run. Argument 0 is the program's path unless argv0 is given (as a
// shell gives the bare name of a program found through PATH).
inline HelperResult RunHelper(const std::string& program, const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env,
                              const std::string& argv0 = {}) {
    std::map<std::string, std::string> all = {
        {"PATH", "/usr/bin:/bin"},
        {"ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:detect_leaks=1"},
        {"UBSAN_OPTIONS", "print_stacktrace=1"},
    };
    for (const auto& [k, v] : env) {
        all[k] = v;
    }
    std::vector<std::string> envText;
    for (const auto& [k, v] : all) {
        envText.push_back(k + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& e : envText) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argText = {argv0.empty() ? program : argv0};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argText) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    HelperResult result;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    pid_t pid = 0;
    const int rc =
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc == 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0) {
            result.out.append(buffer, static_cast<size_t>(n));
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (WIFEXITED(status)) {
            result.exitCode = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            result.signal = WTERMSIG(status);
        }
    }
    ::close(pipeFds[0]);
    return result;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline unsigned FileMode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return 0;
    }
    return st.st_mode & 07777;
}

// One line of the log file split into its level and its text.
struct LogLine {
    std::string level;
    std::string text;
};

// "hh:nn:ss  TTTTTTTT  LEVEL   : text" in the log file; the detailed console
// line has two blanks after the colon. Continuation lines of a message are
// appended to its text.
constexpr size_t kFileTextColumn = 30;
constexpr size_t kConsoleTextColumn = 31;
inline std::vector<LogLine> ParseLog(const std::string& content,
                                     size_t textColumn = kFileTextColumn) {
    std::vector<LogLine> lines;
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() >= textColumn && line[2] == ':' && line[28] == ':') {
            std::string level = line.substr(20, 8);
            while (!level.empty() && level.back() == ' ') {
                level.pop_back();
            }
            lines.push_back({level, line.substr(textColumn)});
        } else if (!lines.empty()) {
            lines.back().text += "\n" + line;
        }
    }
    return lines;
}

}  // namespace kvtest
