// The program KESTRALVINOX.
#include "app/mainblock.h"
#include "foundation/startup.h"

int main(int argc, char** argv) {
    // The foundation starts first (command line, logger, exception reports)
    // and stops last, after every window has gone.
    kv::startup(argc, argv);
    const int result = kv::RunMainBlock(argc, argv);
    kv::shutdown();
    return result;
}
