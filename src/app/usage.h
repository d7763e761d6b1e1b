// What the program answers on the command line without starting: its
// options (--help) and its version (--version).
#pragma once

#include <iosfwd>
#include <string>

namespace kv {

// The options the program takes, as --help prints them.
std::string CommandLineHelp();

// Prints the help or the version when the command line asks for one and
// answers true: the program then ends without opening a window or a log.
bool AnswerInfoOptions(int argc, const char* const* argv, std::ostream& out);

}  // namespace kv
