// A small program that starts up like the application and then does what the
// test asks through the environment, so the tests can look at the log file
// of a whole start-up, of an uncaught exception and of a crash.
//
//   KV_HELPER_ACTION  ""          start up and shut down
//                     "throw"     leave an EFatalError uncaught
//                     "segv"      write to an unmapped address
//                     "resource"  print GetResourceFilePath of KV_HELPER_RESOURCE
//                                 ("name|extension|folder")
//                     "expand"    InitGlobalOSVars(true), then print the
//                                 expansion of KV_HELPER_TEXT
//                     "tempdir"   InitGlobalOSVars(true), then print the user
//                                 temporary folder and its mode in octal
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/environment.h"
#include "foundation/exceptions.h"
#include "foundation/startup.h"

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

void crash() {
    // Address 16: not null (so no sanitizer check intervenes), never mapped.
    // Read from a volatile, so an optimised build neither warns about the
    // constant address nor reasons the write away.
    volatile uintptr_t address = 16;
    volatile int* p = reinterpret_cast<volatile int*>(address);
    *p = 1;
}

}  // namespace

int main(int argc, char** argv) {
    kv::startup(argc, argv);
    const std::string action = env("KV_HELPER_ACTION");
    if (action == "throw") {
        throw kv::EFatalError("boom");
    }
    if (action == "segv") {
        crash();
    }
    if (action == "resource") {
        std::string request = env("KV_HELPER_RESOURCE");
        const auto a = request.find('|');
        const auto b = request.find('|', a + 1);
        const std::string path = kv::GetResourceFilePath(
            request.substr(0, a), request.substr(a + 1, b - a - 1), request.substr(b + 1));
        std::printf("%s\n", path.c_str());
    }
    if (action == "expand") {
        kv::InitGlobalOSVars(true);
        std::printf("%s\n", kv::ReplaceCmdLineVariablesUTF8(env("KV_HELPER_TEXT")).c_str());
    }
    if (action == "tempdir") {
        kv::InitGlobalOSVars(true);
        const std::string dir = kv::GlobalOSVars().userTempDir;
        struct stat st {};
        ::stat(dir.c_str(), &st);
        std::printf("%s %o\n", dir.c_str(), static_cast<unsigned>(st.st_mode & 07777));
    }
    kv::shutdown();
    return 0;
}
