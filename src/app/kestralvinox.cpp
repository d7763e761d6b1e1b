// The program KESTRALVINOX.
#include <cstring>
#include <iostream>

#include "app/mainblock.h"
#include "foundation/startup.h"
#include "kvversion.h"

int main(int argc, char** argv) {
    // Answered before anything starts: no log file, no display needed.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::cout << "kestralvinox " KV_VERSION_TEXT "\n";
        return 0;
    }
    // The foundation starts first (command line, logger, exception reports)
    // and stops last, after every window has gone.
    kv::startup(argc, argv);
    const int result = kv::RunMainBlock(argc, argv);
    kv::shutdown();
    return result;
}
