// A command-line program run from a test (kvrecover): its exit code and all
// it printed, standard output and standard error in the order written, and
// the lines of that output a test looks for.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/tempdir.h"

namespace kvtest {

struct TToolRun {
    int exitCode = -1;
    std::string output;
};

// Runs program with the arguments; its output is kept in dir while it runs.
inline TToolRun RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                           const TTempDir& dir) {
    TToolRun run;
    run.exitCode = RunToolOutput(program, arguments, dir.file("driver.out"), run.output);
    return run;
}

// The first line of the output that begins with prefix; "" when there is none.
inline std::string LineStarting(const std::string& output, const std::string& prefix) {
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(prefix, 0) == 0) {
            return line;
        }
    }
    return "";
}

inline bool HasLine(const std::string& output, const std::string& prefix) {
    return !LineStarting(output, prefix).empty();
}

}  // namespace kvtest
