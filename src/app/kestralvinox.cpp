// The program KESTRALVINOX.
#include <iostream>

#include "app/mainblock.h"
#include "app/usage.h"
#include "foundation/startup.h"

int main(int argc, char** argv) {
    // Answered before anything starts: no log file, no display needed.
    if (kv::AnswerInfoOptions(argc, argv, std::cout)) {
        return 0;
    }
    // The foundation starts first (command line, logger, exception reports)
    // and stops last, after every window has gone.
    kv::startup(argc, argv);
    const int result = kv::RunMainBlock(argc, argv);
    kv::shutdown();
    return result;
}
