// The program's command line, stored once by the start-up so that any module
// can look at the options the user gave (ParamExists, the logger's options,
// "-lang", "-nomemstats", "-nocrcvalidation") without access to main's
// arguments. Argument 0 is the program as started; the options are 1 to n.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv {

// Replaces the stored command line; the start-up calls it first of all.
void SetCommandLine(int argc, const char* const* argv);
void SetCommandLine(std::vector<std::string> args);
// Forgets the stored command line (tests rebuild it).
void ResetCommandLine();

// The number of options (arguments 1 to n).
int ParamCount();
// Argument i (0 is the program); an empty text outside 0..ParamCount().
std::string ParamStr(int index);
// Arguments 1 to n.
std::vector<std::string> Params();

// True when one of the arguments 1 to n equals the option once the letters A
// to Z of both are turned to lower case; "-ChooseLang" matches "-chooselang".
bool ParamExists(std::string_view option);
// The same with exact, case-sensitive comparison.
bool ParamExistsExact(std::string_view option);

}  // namespace kv
