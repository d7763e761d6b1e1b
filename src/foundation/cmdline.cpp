/*
 * Keeps one process-wide argument list behind a mutex. Both setters end in the same locked
 * replacement, and readers get copies, so no reference to the list outlives the lock. The option
 * searches scan a copy from Params, which leaves out argument 0.
 */
#include "foundation/cmdline.h"

#include <mutex>

namespace kv {

namespace {

// Written by the start-up before other threads exist, and by tests; the lock
// keeps a test that rebuilds it from racing a reader.
std::mutex& argsLock() {
    static std::mutex lock;
    return lock;
}

std::vector<std::string>& storedArgs() {
    static std::vector<std::string> args;
    return args;
}

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsAsciiNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

void SetCommandLine(int argc, const char* const* argv) {
    std::vector<std::string> args;
    // A null argv stores an empty list; a null entry becomes an empty text, so the later arguments
    // keep their index.
    for (int i = 0; argv && i < argc; ++i) {
        args.emplace_back(argv[i] ? argv[i] : "");
    }
    SetCommandLine(std::move(args));
}

void SetCommandLine(std::vector<std::string> args) {
    std::lock_guard lock(argsLock());
    storedArgs() = std::move(args);
}

void ResetCommandLine() {
    SetCommandLine(std::vector<std::string>{});
}

int ParamCount() {
    std::lock_guard lock(argsLock());
    const auto& args = storedArgs();
    // An empty list also gives 0, not -1; three stored arguments give 2.
    return args.empty() ? 0 : static_cast<int>(args.size()) - 1;
}

std::string ParamStr(int index) {
    std::lock_guard lock(argsLock());
    const auto& args = storedArgs();
    // The sign is tested first because the cast would turn -1 into a huge index.
    if (index < 0 || static_cast<size_t>(index) >= args.size()) {
        return {};
    }
    return args[static_cast<size_t>(index)];
}

std::vector<std::string> Params() {
    std::lock_guard lock(argsLock());
    const auto& args = storedArgs();
    // With nothing stored, begin() + 1 below would step past the end.
    if (args.size() <= 1) {
        return {};
    }
    return {args.begin() + 1, args.end()};
}

bool ParamExists(std::string_view option) {
    for (const auto& p : Params()) {
        if (equalsAsciiNoCase(p, option)) {
            return true;
        }
    }
    return false;
}

bool ParamExistsExact(std::string_view option) {
    for (const auto& p : Params()) {
        if (p == option) {
            return true;
        }
    }
    return false;
}

}  // namespace kv
